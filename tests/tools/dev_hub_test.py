#!/usr/bin/env python3
"""tools/dev-hub listens exactly where halvora-relay looks for the hub.

For a few homes and temporary directories the dev hub is started in a temporary HOME
and the real relay is run with one "hello" frame on standard input, then end of
input: the hub must receive the exact hub line, and the relay must end with status 0.
"""

import hashlib
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest

SOURCE_DIR = os.environ.get("HALVORA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
DEV_HUB = os.path.join(SOURCE_DIR, "tools", "dev-hub")
RELAY = os.environ.get("HALVORA_RELAY_BINARY", "")
WAIT_S = 10

PK = "MCowBQYDK2VwAyEA" + "A" * 43 + "="
CNONCE = "n" * 42 + "_"
HELLO = {"v": 2, "t": "hello", "pk": PK, "cnonce": CNONCE, "origin": "https://example.com"}
HELLO_LINE = ('{"v":2,"t":"hello","client":"extension","pk":"' + PK + '","cnonce":"' + CNONCE
              + '","origin":"https://example.com"}')
LONG_TAIL = "/Library/Application Support/Halvora/channel/hub.sock"


def load_dev_hub():
    """The dev hub's functions, from the executable script (which has no .py name)."""
    module = types.ModuleType("dev_hub")
    with open(DEV_HUB, encoding="utf-8") as f:
        exec(compile(f.read(), DEV_HUB, "exec"), module.__dict__)
    return module


def frame(message):
    payload = json.dumps(message).encode()
    return struct.pack("=I", len(payload)) + payload


def padded_dir(parent, length):
    """Creates and returns a directory under parent whose path has exactly length bytes."""
    path = os.path.join(parent, "h")
    path += "x" * (length - len(path))
    os.mkdir(path, 0o700)
    return path


def read_exactly(stream, count):
    """`count` bytes of a pipe, or b"" when it ends or stays silent for WAIT_S seconds."""
    data = b""
    while len(data) < count:
        if not select.select([stream], [], [], WAIT_S)[0]:
            return b""
        chunk = os.read(stream.fileno(), count - len(data))
        if not chunk:
            return b""
        data += chunk
    return data


def remove_if_empty(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


class PathRules(unittest.TestCase):
    """The location rules of the dev hub, on the cases where a port slips easily."""

    hub = load_dev_hub()

    def test_clean_path(self):
        for given, cleaned in [("/", "/"), ("a/./b/../c/", "a/c/"), ("../x", "../x"),
                               ("/../x", "/x"), ("./", "."), ("", "."), ("a//b/", "a/b/"),
                               ("a/..", "."), ("../../a/../..", "../../..")]:
            self.assertEqual(self.hub.clean_path(given), cleaned, given)

    def test_per_user_temp(self):
        for t, expected in [("/var/folders/ab/cd/T", True), ("/private/var/folders/ab/cd/T", True),
                            ("/var/folders/ab/cd/T/x", False), ("/var/folders//cd/T", False),
                            ("/var/folders/ab/./T", False), ("/privatevar/folders/ab/cd/T", False),
                            ("/tmp", False), ("", False), ("var/folders/ab/cd/T", False)]:
            self.assertEqual(self.hub.is_per_user_temp(t), expected, t)

    def test_environment(self):
        env = {b"HOME": b"/Users/a\xffb/", b"TMPDIR": b"", b"TMP": b"/t\xff", b"TEMP": b"/x/"}
        self.assertEqual(self.hub.user_home(env), "/Users/a\ufffdb/")
        self.assertEqual(self.hub.user_temp_dir(env), "/x/")
        self.assertEqual(self.hub.user_temp_dir({}), "/tmp")
        self.assertEqual(self.hub.socket_candidate({b"HOME": b"/Users/user1/"}),
                         ("/Users/user1/Library/Application Support/Halvora/channel",
                          "/Users/user1/Library/Application Support/Halvora/channel/hub.sock",
                          None))


@unittest.skipUnless(os.access(RELAY, os.X_OK), "HALVORA_RELAY_BINARY is not set")
class AgreesWithRelay(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hv-tools-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def per_user_temp(self):
        """A fresh /var/folders/A/B/T of this user; only root may make one here."""
        try:
            if not os.path.isdir("/var/folders"):
                os.makedirs("/var/folders")
                self.addCleanup(remove_if_empty, "/var/folders")
            a = tempfile.mkdtemp(prefix="hv", dir="/var/folders")
        except OSError:
            self.skipTest("cannot create a per-user temporary directory under /var/folders")
        self.addCleanup(shutil.rmtree, a, ignore_errors=True)
        t = os.path.join(a, "b0", "T")
        os.makedirs(t)
        os.chmod(t, 0o700)
        return t

    def check(self, env, expected_path):
        env = {**{k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TMP", "TEMP")},
               **env}
        printed = subprocess.run([sys.executable, DEV_HUB, "--print-path"], env=env,
                                 capture_output=True, text=True, timeout=WAIT_S, check=True)
        self.assertEqual(printed.stdout, expected_path + "\n")

        hub = subprocess.Popen([sys.executable, DEV_HUB, "--once"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(hub.stdout.readline(), f"listening {expected_path}\n")
            relay = subprocess.Popen([RELAY], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            relay.stdin.write(frame(HELLO))
            relay.stdin.flush()
            # The hub's answer comes back through the relay before the browser closes its side;
            # a relay that never connected ends at once, and the read below sees nothing.
            length = read_exactly(relay.stdout, 4)
            reply = read_exactly(relay.stdout, struct.unpack("<I", length)[0]) if length else b""
            relay.stdin.close()
            try:
                relay.wait(timeout=WAIT_S)
                out, err = relay.stdout.read(), relay.stderr.read()
            finally:
                relay.kill()
            if relay.returncode != 0:
                hub.terminate()  # the relay may never have connected
            log, errors = hub.communicate(timeout=WAIT_S)
        finally:
            hub.kill()
            hub.wait()
        self.assertEqual((relay.returncode, out, err), (0, b"", b""))
        self.assertEqual(json.loads(reply)["t"], "offer")
        self.assertIn(f"< 1 {HELLO_LINE}\n", log, errors)
        self.assertFalse(os.path.exists(expected_path), "the hub left its socket behind")

    def test_short_home_uses_long_form(self):
        home = padded_dir(self.root, 30)
        self.check({"HOME": home}, home + LONG_TAIL)

    def test_48_byte_home_without_per_user_temp_stays_long(self):
        home = padded_dir(self.root, 48)
        self.assertEqual(len(home + LONG_TAIL), 101)
        self.check({"HOME": home, "TMPDIR": "/tmp/"}, home + LONG_TAIL)

    def test_48_byte_home_with_per_user_temp_uses_short_form(self):
        home = padded_dir(self.root, 48)
        t = self.per_user_temp()
        digest = hashlib.sha256((home + "/Library/Application Support").encode()).hexdigest()
        self.check({"HOME": home, "TMPDIR": t + "//"}, f"{t}/hv-{digest[:16]}/hub.sock")

    def test_trailing_slash_home_and_skipped_tmpdir(self):
        # The short name hashes the home as given, slash included; an empty TMPDIR
        # is skipped for TMP.
        home = padded_dir(self.root, 48) + "/"
        t = self.per_user_temp()
        digest = hashlib.sha256((home + "/Library/Application Support").encode()).hexdigest()
        self.check({"HOME": home, "TMPDIR": "", "TMP": t}, f"{t}/hv-{digest[:16]}/hub.sock")


if __name__ == "__main__":
    unittest.main(verbosity=2)
