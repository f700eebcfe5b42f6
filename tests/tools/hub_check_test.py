#!/usr/bin/env python3
"""halvora-hub-check against real hubs on real sockets, in a temporary HOME.

Against the development hub (tools/dev-hub) with its built-in replies, every request type must be
forwarded; with reply scripts that break a reply rule, answer late, answer twice, speak first or
close, each fault must be named with its exit status. A small test hub here sends the bytes the
dev hub cannot (no line feed, lines over the limit, ill-formed UTF-8, lines that are not JSON) and
records every byte the check writes, which must be exactly the relay's lines for the requests.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

SOURCE_DIR = os.environ.get("HALVORA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))
DEV_HUB = os.path.join(SOURCE_DIR, "tools", "dev-hub")
HUB_CHECK = os.environ.get("HALVORA_HUB_CHECK_BINARY", "")
DOCTOR = os.environ.get("HALVORA_DOCTOR_BINARY", "")
WAIT_S = 20  # the bound of every run and wait here; the check's own waits are far shorter

KEY = "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
NONCE = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"
SIG = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="
HELLO = json.dumps({"v": 3, "t": "hello", "pk": KEY, "cnonce": NONCE,
                    "origin": "https://example.com", "client": "someone", "debug": True})
PROVE = json.dumps({"v": 2, "t": "prove", "sig": SIG})
OFFER = json.dumps({"v": 3, "t": "offer", "hub_pk": KEY, "snonce": NONCE},
                   separators=(",", ":")).encode()
SEEDED = b'{"v":3,"t":"seeded","result":"joined"}'
CLOSE = object()  # the test hub closes the connection instead of answering


def checker(direction, lines):
    """The doctor's --check-request or --check-reply verdicts on `lines` (bytes, one each)."""
    run = subprocess.run([DOCTOR, "--check-" + direction, "-", "--json"],
                         input=b"".join(line + b"\n" for line in lines),
                         capture_output=True, timeout=WAIT_S)
    return [json.loads(line) for line in run.stdout.splitlines()]


class TestHub:
    """Listens on `path`, serves one connection: records every byte received, and answers
    each request line by the answer its type is given (bytes sent as they are, or CLOSE)."""

    def __init__(self, path, answers):
        self.answers = answers
        self.path = path
        self.received = b""
        self.connections = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1)
        self.sock.settimeout(WAIT_S)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.connections += 1
        with conn:
            conn.settimeout(WAIT_S)
            pending = b""
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                self.received += data
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    answer = self.answers.get(json.loads(line)["t"])
                    if answer is CLOSE:
                        return
                    try:
                        if answer is not None:
                            conn.sendall(answer)
                    except OSError:  # the check stopped reading and closed
                        return

    def close(self):
        if self.sock.fileno() >= 0:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # wakes an accept still waiting
            except OSError:
                pass
            self.sock.close()
            os.unlink(self.path)
        self.thread.join(WAIT_S)


@unittest.skipUnless(os.access(HUB_CHECK, os.X_OK) and os.access(DOCTOR, os.X_OK),
                     "HALVORA_HUB_CHECK_BINARY or HALVORA_DOCTOR_BINARY is not set")
class HubCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="hv-hc-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.env = {**{k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TMP", "TEMP")},
                    "HOME": self.root}
        # Where the relay looks, by its own rules (the dev hub asks the doctor).
        self.path = subprocess.run([sys.executable, DEV_HUB, "--doctor", DOCTOR, "--print-path"],
                                   env=self.env, capture_output=True, text=True, timeout=WAIT_S,
                                   check=True).stdout.strip()

    def file(self, name, content):
        path = os.path.join(self.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        return path

    def check(self, *args, json_out=True, input=None):
        """Runs the check; (status, the JSON report or the text, standard error)."""
        run = subprocess.run([HUB_CHECK, *(["--json"] if json_out else []), *args],
                             env=self.env, capture_output=True, timeout=WAIT_S, input=input)
        out = run.stdout.decode()
        return run.returncode, json.loads(out) if json_out and out else out, run.stderr.decode()

    def dev_hub(self, replies=None):
        args = [sys.executable, DEV_HUB, "--doctor", DOCTOR]
        if replies is not None:
            args += ["--replies", self.file("replies.json", json.dumps(replies))]
        hub = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(hub.stderr.close)
        self.addCleanup(hub.stdout.close)
        self.addCleanup(hub.wait, WAIT_S)
        self.addCleanup(hub.kill)
        self.assertEqual(hub.stdout.readline().decode(), f"listening {self.path}\n")
        return hub

    def start_test_hub(self, answers):
        os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        hub = TestHub(self.path, answers)
        self.addCleanup(hub.close)
        return hub

    def requests(self, *lines):
        return ["--requests", self.file("requests.jsonl", "".join(line + "\n" for line in lines))]

    # ----- Against the development hub

    def test_the_dev_hub_has_every_request_type_forwarded(self):
        self.dev_hub()
        status, report, err = self.check("--timeout", "2")
        self.assertEqual((status, err), (0, ""), report)
        self.assertTrue(report["all_forwarded"])
        self.assertEqual(report["ending"], "finished")
        self.assertEqual([r["type"] for r in report["requests"]],
                         ["hello", "hello-seed", "prove", "forget", "seed"])
        for request in report["requests"]:
            self.assertTrue(request["sent"], request)
            # The dev hub answers "forget" with nothing, which the relay does not mind.
            if request["type"] == "forget":
                self.assertTrue(request["silent"])
                self.assertEqual(request["replies"], [])
                continue
            [reply] = request["replies"]
            self.assertTrue(reply["forwarded"], reply)
            self.assertGreaterEqual(reply["took_us"], 0)
            # The bytes the extension would receive: the relay's rebuilt text, the checker's.
            [verdict] = checker("reply", [reply["text"].encode()])
            self.assertEqual(reply["output"], verdict["output"])
        # Each request is the relay's own line for a valid request: what the checker says the
        # relay writes for it.
        sent = [r["hub_request"].encode() for r in report["requests"]]
        self.assertEqual([v["passes"] for v in checker("request", sent)], [True] * 5)

        status, text, _ = self.check("--timeout", "2", json_out=False)
        self.assertEqual(status, 0)
        self.assertIn("\nverdict: every line the hub sent would be forwarded (5 requests, 4 hub "
                      "lines)\n", text)
        self.assertIn("  no reply within 2 s\n", text)

    def test_each_fault_of_a_dev_hub_reply_script_is_named(self):
        bad_offer = {"t": "offer", "hub_pk": "MCowBQ==", "snonce": "$nonce"}
        offer = {"t": "offer", "hub_pk": KEY, "snonce": "$nonce"}
        cases = [
            # (name, reply script, requests, options, status, what the report must show)
            ("a reply rule", {"hello": bad_offer}, [HELLO], [], 1, "rule"),
            ("a late answer", {"hello": [{"@wait": 3}, offer]}, [HELLO], ["--timeout", "0.5"], 0,
             "silent"),
            ("two answers", {"hello": [offer, offer]}, [HELLO], ["--linger", "2"], 0, "twice"),
            ("a line first", {"@connect": offer}, [HELLO], ["--linger", "2"], 0, "unasked"),
            ("a close", {"prove": [{"@close": True}]}, [HELLO, PROVE, PROVE], [], 1, "closed"),
        ]
        for name, replies, requests, options, status, shows in cases:
            with self.subTest(name):
                hub = self.dev_hub(replies)
                got, report, err = self.check(*options, *self.requests(*requests))
                hub.kill()
                hub.wait(WAIT_S)
                self.assertEqual((got, err), (status, ""), report)
                first = report["requests"][0]
                if shows == "rule":
                    [reply] = first["replies"]
                    [verdict] = checker("reply", [reply["text"].encode()])
                    self.assertFalse(reply["forwarded"])
                    self.assertEqual((reply["member"], reply["reason"]),
                                     ("hub_pk", verdict["reason"]))
                    self.assertIn("hub_pk: " + verdict["reason"], report["faults"][0])
                elif shows == "silent":
                    self.assertTrue(first["silent"])
                    self.assertEqual(first["replies"], [])
                elif shows == "twice":
                    self.assertEqual([r["forwarded"] for r in first["replies"]], [True, True])
                elif shows == "unasked":
                    [line] = report["before_requests"]
                    self.assertIsNone(line["took_us"])
                    self.assertTrue(line["forwarded"])
                elif shows == "closed":
                    self.assertEqual(report["ending"], "hub_closed")
                    self.assertEqual([r["sent"] for r in report["requests"]], [True, True, False])
                    self.assertEqual(report["faults"], ["the hub closed the connection after "
                                                        "request 2 (prove)"])

    # ----- Against a test hub that sends what the dev hub cannot

    def test_each_line_fault_of_a_test_hub_is_named(self):
        cases = [
            # (name, answer to "hello", status, member, reason or the start of it)
            ("no line feed", OFFER, 1, None, None),
            ("a carriage return", OFFER + b"\r\n", 0, None, None),
            # (Read in blocks of 2048 bytes, the line is over the limit once it is whole, or, if
            # the reads end elsewhere, before its line feed has come: either way the relay ends.)
            ("too long", b'{"v":3,"t":"seeded","result":"joined","x":"' + b"x" * 4960 + b'"}\n',
             1, None, "4096"),
            ("too long once repaired",
             b'{"v":3,"t":"seeded","result":"joined","x":"' + b"\xff" * 1500 + b'"}\n', 1, None,
             "is not one JSON value"),
            ("repaired", b'{"v":3,"t":"seeded","result":"joined","x":"\xff\xfe"}\n', 0, None,
             None),
            ("over the limit without a line feed", b"x" * 6000, 1, None, "more than 4096 bytes"),
            ("a reply rule", b'{"v":2,"t":"seeded","result":"joined"}\n', 1, "v", None),
        ]
        for name, answer, status, member, reason in cases:
            with self.subTest(name):
                hub = self.start_test_hub({"hello": answer})
                got, report, err = self.check("--timeout", "2", *self.requests(HELLO))
                hub.close()
                self.assertEqual((got, err), (status, ""), report)
                first = report["requests"][0]
                if name == "no line feed":
                    self.assertTrue(first["silent"])
                    self.assertEqual(first["unterminated_bytes"], len(OFFER))
                    self.assertEqual(report["rest"], OFFER.decode())
                    continue
                [reply] = first["replies"]
                self.assertEqual(reply["forwarded"], status == 0, reply)
                if status == 0:
                    [verdict] = checker("reply", [answer.rstrip(b"\n")])
                    self.assertEqual(reply["output"], verdict["output"])
                    continue
                self.assertEqual(reply["member"], member)
                if reason is not None:
                    self.assertIn(reason, reply["reason"])
                else:
                    [verdict] = checker("reply", [answer.rstrip(b"\n")])
                    self.assertEqual(reply["reason"], verdict["reason"])

    def test_a_broken_line_keeps_the_rest_of_its_read_from_the_extension(self):
        hub = self.start_test_hub({"hello": SEEDED + b"\n{\"v\":3\n" + SEEDED + b"\n"})
        status, report, _ = self.check("--timeout", "2", "--linger", "1", *self.requests(HELLO))
        hub.close()
        self.assertEqual(status, 1)
        lines = report["requests"][0]["replies"]
        self.assertEqual([(r["passes"], r["forwarded"], r.get("spoiled_by")) for r in lines],
                         [(True, False, 2), (False, False, None), (True, False, 2)])

    def test_a_flood_of_lines_is_cut_short(self):
        hub = self.start_test_hub({"hello": (SEEDED + b"\n") * 10500})
        status, report, _ = self.check(*self.requests(HELLO, HELLO))
        hub.close()
        self.assertEqual(status, 1)
        self.assertEqual(report["ending"], "line_limit")
        # The check stops after the read that brings the 10000th line.
        self.assertGreaterEqual(len(report["requests"][0]["replies"]), 10000)
        self.assertLess(len(report["requests"][0]["replies"]), 10500)
        self.assertFalse(report["requests"][1]["sent"])

    def test_only_the_relays_lines_are_written_to_the_hub(self):
        hub = self.start_test_hub({"hello": OFFER + b"\n", "prove": CLOSE})
        status, report, _ = self.check("--timeout", "2", *self.requests(HELLO, HELLO, PROVE))
        hub.close()
        self.assertEqual(status, 1)  # the hub closed
        # Exactly the relay's lines for the requests, each once, in order, and nothing else: the
        # extension's extra members dropped, `client` the relay's own.
        expected = [v["output"].encode() + b"\n" for v in
                    checker("request", [HELLO.encode(), HELLO.encode(), PROVE.encode()])]
        self.assertEqual(hub.received, b"".join(expected))

    def test_a_request_the_relay_would_refuse_is_never_sent(self):
        hub = self.start_test_hub({})
        bad = HELLO.replace("https://example.com", "https://example.com/")
        status, out, err = self.check(*self.requests(HELLO, bad), json_out=False)
        hub.close()
        self.assertEqual((status, out), (2, ""))
        [verdict] = [v for v in checker("request", [bad.encode()])]
        self.assertEqual(err, f"halvora-hub-check: {self.root}/requests.jsonl line 2: origin: "
                              f"{verdict['reason']} (the relay would not forward this request: "
                              f"correct it or leave it out)\n")
        self.assertEqual(hub.connections, 0)

    def test_without_a_hub_the_doctors_report_says_why(self):
        status, report, _ = self.check()
        self.assertEqual(status, 1)
        self.assertFalse(report["connected"])
        self.assertFalse(report["doctor"]["would_connect"])
        self.assertEqual(report["doctor"]["checks"][-1]["path"], self.path)
        status, text, _ = self.check(json_out=False)
        self.assertEqual(status, 1)
        self.assertTrue(text.startswith("halvora-hub-check "), text)
        self.assertIn("\nhalvora-relay-doctor ", text)

    def test_usage_errors_are_one_line_and_status_2(self):
        for args in (["--timeout"], ["--timeout", "0"], ["--timeout", "soon"],
                     ["--linger", "-1"], ["--requests"], ["--requests", "/nonexistent/file"],
                     ["--requests", os.devnull], ["--frames"]):
            with self.subTest(args=args):
                run = subprocess.run([HUB_CHECK, *args], env=self.env, capture_output=True,
                                     text=True, timeout=WAIT_S)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertRegex(run.stderr, r"^halvora-hub-check: [^\n]+\n$")


if __name__ == "__main__":
    unittest.main()
