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
import unittest

SOURCE_DIR = os.environ.get("HALVORA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
DEV_HUB = os.path.join(SOURCE_DIR, "tools", "dev-hub")
RELAY = os.environ.get("HALVORA_RELAY_BINARY", "")
DOCTOR = os.environ.get("HALVORA_DOCTOR_BINARY", "")
WAIT_S = 10

PK = "MCowBQYDK2VwAyEA" + "A" * 43 + "="
CNONCE = "n" * 42 + "_"
HELLO = {"v": 2, "t": "hello", "pk": PK, "cnonce": CNONCE, "origin": "https://example.com"}
HELLO_LINE = ('{"v":2,"t":"hello","client":"extension","pk":"' + PK + '","cnonce":"' + CNONCE
              + '","origin":"https://example.com"}')
LONG_TAIL = "/Library/Application Support/Halvora/channel/hub.sock"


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


def read_until(stream, end):
    """The bytes of a pipe up to and including `end`, or what came before it stays silent
    for WAIT_S seconds or ends."""
    data = b""
    while not data.endswith(end):
        if not select.select([stream], [], [], WAIT_S)[0]:
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        data += chunk
    return data


def remove_if_empty(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


@unittest.skipUnless(os.access(RELAY, os.X_OK) and os.access(DOCTOR, os.X_OK),
                     "HALVORA_RELAY_BINARY or HALVORA_DOCTOR_BINARY is not set")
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
        printed = subprocess.run([sys.executable, DEV_HUB, "--doctor", DOCTOR, "--print-path"],
                                 env=env,
                                 capture_output=True, text=True, timeout=WAIT_S, check=True)
        self.assertEqual(printed.stdout, expected_path + "\n")

        hub = subprocess.Popen([sys.executable, DEV_HUB, "--doctor", DOCTOR, "--once"], env=env,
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


def run_hub(args, env, **kwargs):
    return subprocess.run([sys.executable, DEV_HUB, "--doctor", DOCTOR, *args], env=env,
                          capture_output=True,
                          text=True, timeout=WAIT_S, **kwargs)


SHORT_KEY = PK[:58] + "="
OFFER_SEED = {"t": "offer-seed", "hub_pk": PK, "device_pk": PK, "snonce": "$nonce"}


@unittest.skipUnless(os.access(DOCTOR, os.X_OK), "HALVORA_DOCTOR_BINARY is not set")
class Explain(unittest.TestCase):
    """--explain answers with the member and the rule, before a browser is involved."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hv-explain-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = padded_dir(self.root, 30)
        self.env = {**{k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TMP", "TEMP")},
                    "HOME": self.home}

    def script(self, replies):
        path = os.path.join(self.root, "replies.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(replies, f)
        return path

    def test_a_bad_reply_script_is_refused_naming_member_and_rule(self):
        path = self.script({"hello": {"t": "offer", "hub_pk": SHORT_KEY, "snonce": "$nonce"},
                            "seed": {"v": 2, "t": "seeded", "result": "joined"},
                            "prove": [{"t": "refuse", "reason": "denied"},
                                      {"t": "refuse", "reason": "busy"}]})
        run = run_hub(["--explain", "--replies", path], self.env)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout, "")  # it never listened
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 3, run.stderr)
        self.assertEqual(lines[0], "dev-hub: the reply script's reply 1 for 'hello' would be "
                                   "refused by the relay: hub_pk: decodes to 43 bytes, at least "
                                   "44 needed")
        self.assertTrue(lines[1].startswith(
            "dev-hub: the reply script's reply 2 for 'prove' would be refused by the relay: "
            "reason: \"busy\" is not a refusal reason (accepted: \"denied\","), lines[1])
        self.assertEqual(lines[2], "dev-hub: the reply script's reply 1 for 'seed' would be "
                                   "refused by the relay: v: 2 is not a version of \"seeded\" "
                                   "(accepted: 3)")
        self.assertFalse(os.path.exists(self.home + LONG_TAIL))

    def test_the_doctor_is_found_or_named_in_one_line(self):
        alone = os.path.join(self.root, "tools")
        os.mkdir(alone)
        shutil.copy(DEV_HUB, alone)
        env = {**self.env, "PATH": "/nonexistent"}
        run = subprocess.run([sys.executable, os.path.join(alone, "dev-hub"), "--explain"],
                             env=env, capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(run.returncode, 1)
        # A fresh clone has no build directory: the command configures one first.
        self.assertEqual(run.stderr, "dev-hub: needs halvora-relay-doctor, which says where the "
                                     "relay looks: it is not beside tools/dev-hub, in build/ or "
                                     "on PATH; build it in the source tree (cmake -S . -B build "
                                     "-DHALVORA_TESTS=OFF -DHALVORA_BENCHMARKS=OFF && cmake "
                                     "--build build --target halvora-relay-doctor) or name it "
                                     "with --doctor PATH\n")
        os.makedirs(os.path.join(self.root, "build"))
        with open(os.path.join(self.root, "build", "CMakeCache.txt"), "w", encoding="utf-8"):
            pass
        run = subprocess.run([sys.executable, os.path.join(alone, "dev-hub"), "--explain"],
                             env=env, capture_output=True, text=True, timeout=WAIT_S)
        self.assertIn("build it in the source tree (cmake --build build --target "
                      "halvora-relay-doctor) or", run.stderr)
        shutil.rmtree(os.path.join(self.root, "build"))
        # Installed side by side, it is found without being named.
        os.symlink(os.path.realpath(DOCTOR), os.path.join(alone, "halvora-relay-doctor"))
        hub = subprocess.Popen([sys.executable, os.path.join(alone, "dev-hub"), "--explain"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(hub.stdout.readline(), f"listening {self.home + LONG_TAIL}\n")
        finally:
            hub.terminate()
            hub.communicate(timeout=WAIT_S)

    def test_a_socket_path_too_long_ends_with_one_line(self):
        home = padded_dir(self.root, 70)
        run = run_hub([], {**self.env, "HOME": home, "TMPDIR": "/tmp"})
        self.assertEqual(run.returncode, 1)
        path = home + LONG_TAIL
        over = len(path) - 103
        # Only macOS's per-user temporary directories can hold the short form.
        fix = ("use a shorter HOME or set TMPDIR to a per-user directory (/var/folders/.../T)"
               if sys.platform == "darwin" else f"use a HOME at least {over} bytes shorter")
        self.assertEqual(run.stderr,
                         f"dev-hub: the socket path {path} is {over} bytes over the "
                         f"103 a Unix socket address holds, so the relay cannot connect: {fix}\n")

    @unittest.skipUnless(os.access(RELAY, os.X_OK), "HALVORA_RELAY_BINARY is not set")
    def test_replies_sent_and_silent_ends_are_explained(self):
        # The reply echoes the request's version: for a version 2 "hello" that makes an
        # "offer-seed" the relay refuses, which the start-up check (version 3) cannot see.
        path = self.script({"hello": OFFER_SEED})
        hub = subprocess.Popen([sys.executable, DEV_HUB, "--explain", "--doctor", DOCTOR,
                                "--replies", path],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(read_until(hub.stdout, b"\n"),
                             f"listening {self.home + LONG_TAIL}\n".encode())
            # The doctor's probe first: it connects, sends nothing and closes.
            probe = subprocess.run([DOCTOR], env=self.env, capture_output=True, timeout=WAIT_S)
            self.assertIn(b"connect: connected (closed at once, nothing sent)", probe.stdout)
            for message in (HELLO, {**HELLO, "origin": "https://example.com/"}):
                relay = subprocess.Popen([RELAY], env=self.env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    relay.stdin.write(frame(message))
                    relay.stdin.flush()
                    self.assertEqual(relay.wait(timeout=WAIT_S), 1)
                finally:
                    relay.kill()
                    relay.wait()
                    for stream in (relay.stdin, relay.stdout, relay.stderr):
                        stream.close()
            log = read_until(hub.stdout, b"close 3\n").decode().splitlines()
        finally:
            hub.terminate()
            _, errors = hub.communicate(timeout=WAIT_S)
            errors = errors.decode()
        self.assertIn('! 2 v: 2 is not a version of "offer-seed" (accepted: 3) '
                      "(the relay ends the run on this reply)", log)
        silent = ("closed before a request was forwarded: halvora-relay-doctor does that (it "
                  "connects and closes at once), and so does a relay whose request from the "
                  "extension broke a rule (it ends silently): check the extension's messages "
                  "with halvora-relay-doctor --check-request FILE")
        lines = errors.splitlines()
        # The probe is named as such where the system tells who connected and the doctor had
        # not ended yet; else it gets the words that cover both.
        self.assertIn(lines[0], ("dev-hub: connection 1 was halvora-relay-doctor's probe (it "
                                 "connects and closes at once, sending nothing)",
                                 "dev-hub: connection 1 " + silent), errors)
        self.assertIn("dev-hub: connection 3 " + silent, lines)
        self.assertFalse(any(line.startswith("dev-hub: connection 2 ") for line in lines), errors)


if __name__ == "__main__":
    unittest.main(verbosity=2)
