#!/usr/bin/env python3
"""Shows one relay run end to end: a sample hub in a temporary home, the relay started the way a
browser starts it, a few messages each way printed on both sides, then a rule-breaking message
and the relay's silent exit."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile

KEY = "MCowBQYDK2VwAyEAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
NONCE = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM"
CODE = "Y29kZS1jb2RlLWNvZGUtY29kZS1jb2RlLWNvZGUtY28"
SIG = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="
TIMEOUT = 10


def frame(text):
    data = text.encode()
    return struct.pack("<I", len(data)) + data


def read_exactly(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(stream):
    prefix = read_exactly(stream, 4)
    if prefix is None:
        return None
    return read_exactly(stream, struct.unpack("<I", prefix)[0]).decode()


def main():
    relay = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="hv-demo-") as home:
        channel = os.path.join(home, "Library", "Application Support", "Halvora", "channel")
        os.makedirs(channel)
        os.chmod(channel, 0o700)
        path = os.path.join(channel, "hub.sock")
        hub = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        hub.bind(path)
        hub.listen(1)
        hub.settimeout(TIMEOUT)
        print(f"hub      listening at {path}")

        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        proc = subprocess.Popen([relay, "chrome-extension://demo/"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        conn, _ = hub.accept()
        conn.settimeout(TIMEOUT)
        lines = conn.makefile("rb")
        print("relay    connected (started as a browser starts it)\n")

        def exchange(request, reply):
            text = json.dumps(request, separators=(",", ":"))
            print(f"browser  -> frame {text}")
            proc.stdin.write(frame(text))
            proc.stdin.flush()
            line = lines.readline().decode()
            print(f"hub      <- line  {line.rstrip()}")
            text = json.dumps(reply, separators=(",", ":"))
            print(f"hub      -> line  {text}")
            conn.sendall(text.encode() + b"\n")
            print(f"browser  <- frame {read_frame(proc.stdout)}\n")

        exchange({"t": "hello", "v": 3, "pk": KEY, "cnonce": NONCE,
                  "origin": "https://example.com", "note": "extra members are dropped"},
                 {"v": 3, "t": "offer", "snonce": NONCE, "hub_pk": KEY, "debug": True})
        exchange({"v": 3, "t": "prove", "sig": SIG},
                 {"v": 3, "t": "grant", "code": CODE, "expires_in": 3e2, "sig": SIG})

        bad = {"v": 3, "t": "hello", "pk": KEY, "cnonce": NONCE, "origin": "https://Example.com/"}
        text = json.dumps(bad, separators=(",", ":"))
        print(f"browser  -> frame {text}  (origin not canonical)")
        proc.stdin.write(frame(text))
        proc.stdin.flush()
        status = proc.wait(timeout=TIMEOUT)
        rest = lines.read()
        print(f"hub      <- {rest.decode() if rest else 'nothing'}; the connection closed")
        print(f"relay    exited with status {status}; standard error: "
              f"{proc.stderr.read().decode() or 'empty'}")
        conn.close()
        hub.close()
        return 0 if status == 1 else 1


if __name__ == "__main__":
    sys.exit(main())
