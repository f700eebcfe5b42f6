#!/usr/bin/env python3
"""The project's scripts answer --help with their usage on standard output and status 0, and
refuse an argument they do not know with one line on standard error and status 2, before they
install, build or run anything."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("HALVORA_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WAIT_S = 30

# script, and arguments it must refuse
SCRIPTS = [
    ("scripts/demo", [["--bogus"], ["extra"]]),
    ("scripts/bench", [["--bogus"], ["--rounds", "many"]]),
    ("scripts/fuzz", [["--bogus"], ["ten"], ["0"], ["00"], ["10", "20"]]),
    # An extension a vendor's package cannot name is refused before the build, not in CPack.
    ("scripts/package", [["--bogus"], ["--allow", "abc"],
                         ["--allow", "chrome-extension://epommijhffpellphbaglfeilkinnel/"],
                         ["--allow", "relay-example@halvora.example", "--allow", "{8c3a0b52}"],
                         ["--allow", "a;b@example"]]),
    ("scripts/test", [["--bogus"], ["-R"], ["-R", ""], ["--pass"], ["--pass", "nightly"],
                      ["--pass", "release", "extra"]]),
]


def run(script, *args):
    return subprocess.run([os.path.join(SOURCE_DIR, script), *args], capture_output=True,
                          text=True, timeout=WAIT_S, stdin=subprocess.DEVNULL)


class Scripts(unittest.TestCase):
    def test_help_is_usage_on_standard_output(self):
        for script, _ in SCRIPTS:
            with self.subTest(script=script):
                shown = run(script, "--help")
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                self.assertTrue(shown.stdout.startswith("usage: "), shown.stdout[:80])

    def test_unknown_argument_is_one_line_and_status_2(self):
        for script, refused in SCRIPTS:
            for args in refused:
                with self.subTest(script=script, args=args):
                    shown = run(script, *args)
                    self.assertEqual((shown.returncode, shown.stdout), (2, ""))
                    self.assertEqual(len(shown.stderr.splitlines()), 1, shown.stderr)

    def test_fuzz_skips_with_only_the_tools_every_system_has(self):
        # macOS 11 and 12 have no realpath and no system has nproc but Linux: with clang++
        # missing as well, scripts/fuzz reaches its skip instead of failing on either.
        with tempfile.TemporaryDirectory() as bin_dir:
            for tool in ("bash", "dirname", "getconf"):
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
            shown = subprocess.run([os.path.join(SOURCE_DIR, "scripts/fuzz"), "1"],
                                   capture_output=True, text=True, timeout=WAIT_S,
                                   stdin=subprocess.DEVNULL,
                                   env={"PATH": bin_dir, "HALVORA_FUZZ_SKIP_CODE": "77"})
        self.assertEqual((shown.returncode, shown.stdout), (77, ""), shown.stderr)
        self.assertEqual(shown.stderr, "fuzz: clang++ is not installed; not run\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
