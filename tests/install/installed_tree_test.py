#!/usr/bin/env python3
"""An installed tree works on its own: every installed program runs from PREFIX/bin, in a
temporary HOME, with the source tree out of sight (another working directory, no HALVORA_*
variables, a plain PATH), and finds what it needs in the tree: the relay reaches the installed dev
hub, the doctor sees it, the installer names the relay beside it.

    installed_tree_test.py --install BUILD_DIR   installs BUILD_DIR into a temporary prefix first
    installed_tree_test.py PREFIX                checks a tree installed there (a .deb in /usr)
"""

import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

# The hello frame, its hub line and the bounded pipe read of the dev hub's own test.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from dev_hub_test import HELLO, HELLO_LINE, frame, read_exactly  # noqa: E402

WAIT_S = 10
PROGRAMS = ["halvora-relay", "halvora-relay-doctor", "halvora-hub-check", "halvora-dev-hub",
            "halvora-install-host"]
SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHROME_ID = "kcmajolpklocdheeplgjklbhnkdidnbe"
FIREFOX_ID = "relay@halvora.example"

PREFIX = None  # set in main()


class InstalledTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hv-inst-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

    def program(self, name):
        return os.path.join(PREFIX, "bin", name)

    def run_program(self, name, *args, **kwargs):
        return subprocess.run([self.program(name), *args], env=self.env, cwd=self.root,
                              capture_output=True, timeout=WAIT_S, **kwargs)

    def start_hub(self):
        hub = subprocess.Popen([self.program("halvora-dev-hub")], env=self.env, cwd=self.root,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(hub.wait)
        self.addCleanup(hub.kill)
        line = hub.stdout.readline()  # the hub flushes "listening PATH" once it listens
        if not line.startswith("listening "):
            hub.kill()
            self.fail(f"the dev hub did not listen: {line!r} {hub.stderr.read()}")
        return hub, line[len("listening "):-1]

    def doctor_report(self):
        """The installed doctor's --json report (its exit status also counts the manifests)."""
        doctor = self.run_program("halvora-relay-doctor", "--json")
        self.assertIn(doctor.returncode, (0, 1), doctor.stderr)
        return json.loads(doctor.stdout)

    def test_files_are_where_a_user_looks(self):
        for name in PROGRAMS:
            self.assertTrue(os.access(self.program(name), os.X_OK), name)
            page = os.path.join(PREFIX, "share", "man", "man1", name + ".1")
            self.assertTrue(os.path.exists(page) or os.path.exists(page + ".gz"), page)
        doc = os.path.join(PREFIX, "share", "doc", "halvora-relay")
        licence = [os.path.join(doc, n) for n in ("LICENSE", "copyright") if
                   os.path.exists(os.path.join(doc, n))]
        self.assertTrue(licence, f"no licence in {doc}")
        with open(licence[0], encoding="utf-8") as f:
            self.assertIn("MIT License", f.read())
        # The protocol reference (compressed in the .deb) and the example extension, whole.
        reference = os.path.join(doc, "protocol.md")
        self.assertTrue(os.path.exists(reference) or os.path.exists(reference + ".gz"), reference)
        example = os.path.join(doc, "examples", "extension")
        for name in os.listdir(os.path.join(SOURCE_DIR, "examples", "extension")):
            with open(os.path.join(SOURCE_DIR, "examples", "extension", name), "rb") as source, \
                    open(os.path.join(example, name), "rb") as installed:
                self.assertEqual(installed.read(), source.read(), name)

    def test_no_installed_script_or_page_names_the_source_tree(self):
        # Compiled programs are left out: a debug build's symbols name the sources, and they are
        # read by a debugger, not by the program.
        compiled = (b"\x7fELF", b"\xcf\xfa\xed\xfe", b"\xca\xfe\xba\xbe")
        doc = os.path.join(PREFIX, "share/doc/halvora-relay")
        files = [os.path.join(where, name) for where, _, names in os.walk(doc) for name in names]
        for directory in ("bin", "share/man/man1"):
            directory = os.path.join(PREFIX, directory)
            # A shared prefix such as /usr holds other packages' files.
            files += [os.path.join(directory, name) for name in os.listdir(directory)
                      if name.startswith("halvora")]
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            if data.startswith(compiled):
                continue
            self.assertFalse(SOURCE_DIR.encode() in data, f"{path} names {SOURCE_DIR}")

    def test_man_pages_render_without_warnings(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        if sys.platform == "darwin":
            self.skipTest("macOS's man (mandoc's) has no --warnings")
        for name in PROGRAMS:
            page = os.path.join(PREFIX, "share", "man", "man1", name + ".1")
            page = page if os.path.exists(page) else page + ".gz"
            shown = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                   env={**self.env, "MANWIDTH": "80"}, capture_output=True,
                                   timeout=WAIT_S)
            self.assertEqual((shown.returncode, shown.stderr), (0, b""), name)

    def test_relay_reaches_the_installed_dev_hub_and_the_doctor_sees_it(self):
        hub, socket_path = self.start_hub()
        self.assertTrue(socket_path.startswith(self.home + "/"), socket_path)

        report = self.doctor_report()
        self.assertTrue(report["would_connect"], report)
        self.assertEqual(report["socket_path"]["path"], socket_path)

        # The offer comes back through the relay before the browser side closes: a relay whose
        # standard input ends first may end before the hub has answered.
        relay = subprocess.Popen([self.program("halvora-relay")], env=self.env, cwd=self.root,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        self.addCleanup(relay.wait)
        self.addCleanup(relay.kill)
        relay.stdin.write(frame(HELLO))
        relay.stdin.flush()
        prefix = read_exactly(relay.stdout, 4)
        reply = read_exactly(relay.stdout, struct.unpack("<I", prefix)[0]) if prefix else b""
        out, err = relay.communicate(timeout=WAIT_S)  # closes standard input: the browser leaves
        self.assertEqual((relay.returncode, out, err), (0, b"", b""))
        self.assertEqual(json.loads(reply)["t"], "offer")

        hub.terminate()
        log, errors = hub.communicate(timeout=WAIT_S)
        # The doctor's connection is the first, the relay's the second.
        self.assertIn(f"< 2 {HELLO_LINE}\n", log, errors)
        self.assertFalse(os.path.exists(socket_path), "the hub left its socket behind")
        self.assertFalse(self.doctor_report()["would_connect"])

    def test_installed_hub_check_has_the_installed_dev_hub_forward_every_request(self):
        hub, socket_path = self.start_hub()
        checked = self.run_program("halvora-hub-check", "--json", "--timeout", "2")
        self.assertEqual((checked.returncode, checked.stderr), (0, b""), checked.stdout)
        report = json.loads(checked.stdout)
        self.assertEqual(report["socket"], socket_path)
        self.assertEqual([r["type"] for r in report["requests"] if r["replies"]],
                         ["hello", "hello-seed", "prove", "seed"])
        hub.terminate()
        hub.communicate(timeout=WAIT_S)
        # With no hub, the doctor's report, naming the installed dev hub in its fix.
        checked = self.run_program("halvora-hub-check", text=True)
        self.assertEqual(checked.returncode, 1, checked.stdout)
        self.assertIn("; fix: start the hub (for development: halvora-dev-hub)\n", checked.stdout)

    def test_installer_names_the_relay_beside_it(self):
        installed = self.run_program("halvora-install-host", "--all-browsers",
                                     "--chrome-extension-id", CHROME_ID,
                                     "--firefox-extension-id", FIREFOX_ID)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        # The installer writes for the system it runs on: macOS keeps them under Library.
        if sys.platform == "darwin":
            places = ["Library/Application Support/Chromium/NativeMessagingHosts",
                      "Library/Application Support/Mozilla/NativeMessagingHosts"]
        else:
            places = [".config/chromium/NativeMessagingHosts", ".mozilla/native-messaging-hosts"]
        manifests = [os.path.join(self.home, place) for place in places]
        for directory in manifests:
            with open(os.path.join(directory, "com.halvora.relay.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["path"], self.program("halvora-relay"), directory)
        removed = self.run_program("halvora-install-host", "--uninstall")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        for directory in manifests:
            self.assertFalse(os.path.exists(os.path.join(directory, "com.halvora.relay.json")))

    def test_installed_dev_hub_explains_with_the_doctor_beside_it(self):
        # PATH holds neither program: the dev hub finds the doctor in its own bin directory.
        script = os.path.join(self.root, "replies.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"hello": {"t": "refuse", "reason": "busy"}}, f)
        refused = self.run_program("halvora-dev-hub", "--explain", "--replies", script, text=True)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn("reason: \"busy\" is not a refusal reason", refused.stderr)

    def test_installed_tools_and_relay_name_the_project_version(self):
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"^project\(halvora-relay VERSION ([0-9.]+)", f.read(), re.M)[1]
        for name in PROGRAMS[1:]:
            shown = self.run_program(name, "--version")
            self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                             (0, f"{name} {version}\n".encode(), b""), name)
        # The relay says nothing; the doctor reads its version from the file a manifest names,
        # a stripped one too.
        installed = self.run_program("halvora-install-host", "--browser", "chromium",
                                     "--chrome-extension-id", CHROME_ID)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        report = self.doctor_report()
        chromium = [m for m in report["manifests"] if m["browser"] == "Chromium"
                    and m["scope"] == "user"]
        self.assertEqual(chromium[0]["relay_version"], version, chromium)

    def test_installed_doctor_names_the_installed_dev_hub_in_its_fixes(self):
        doctor = self.run_program("halvora-relay-doctor", text=True)
        self.assertEqual(doctor.returncode, 1, doctor.stdout)
        self.assertIn("; fix: start the hub (for development: halvora-dev-hub)\n", doctor.stdout)
        self.assertNotIn("tools/dev-hub", doctor.stdout)
        # And the installed installer, which names the relay beside it, in the manifests' fixes.
        self.assertIn("fix: install one: halvora-install-host --chrome-extension-id ID",
                      doctor.stdout)
        self.assertNotIn("scripts/install-host", doctor.stdout)

    def test_every_tool_answers_help(self):
        for name in PROGRAMS[1:]:
            shown = self.run_program(name, "--help")
            self.assertEqual(shown.returncode, 0, name)
            self.assertIn(b"usage", shown.stdout.lower(), name)

    def test_man_pages_describe_the_options_each_tool_takes(self):
        # The options a tool's --help names (and --help itself) are exactly those its man page's
        # OPTIONS describes. "cmake --install" in a help text is another program's option.
        option = re.compile(r"(?<!cmake )--[a-z][a-z-]*")
        for name in PROGRAMS[1:]:
            with self.subTest(program=name):
                shown = self.run_program(name, "--help", text=True)
                page = os.path.join(PREFIX, "share", "man", "man1", name + ".1")
                opener = (open, page) if os.path.exists(page) else (gzip.open, page + ".gz")
                with opener[0](opener[1], "rt", encoding="utf-8") as f:
                    source = f.read().replace("\\-", "-")
                section = source.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
                tagged = re.findall(r"^\.TP\n(.*)$", section, re.M)
                described = {o for line in tagged for o in option.findall(line)}
                helped = option.findall(" ".join(shown.stdout.split()))  # lines wrap anywhere
                self.assertEqual(described, {"--help", *helped})


def install(build_dir, prefix):
    cmake = os.environ.get("HALVORA_CMAKE", "cmake")  # CTest names the cmake that configured
    subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL, timeout=120, env={**os.environ, "DESTDIR": ""})


def main():
    """PREFIX or --install BUILD_DIR, then unittest's own arguments (test names, -k PATTERN)."""
    global PREFIX
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--install":
        build_dir, rest = args[1], args[2:]
    elif args and not args[0].startswith("-"):
        build_dir, rest = None, args[1:]
    else:
        print("usage: installed_tree_test.py --install BUILD_DIR | PREFIX [TEST...]", file=sys.stderr)
        sys.exit(2)
    scratch = tempfile.mkdtemp(prefix="hv-prefix-", dir="/tmp")
    try:
        if build_dir is None:
            PREFIX = os.path.abspath(args[0])
        else:
            PREFIX = os.path.join(scratch, "prefix")
            install(build_dir, PREFIX)
        result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)

if __name__ == "__main__":
    main()
