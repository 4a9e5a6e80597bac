"""Helpers for the host's end-to-end tests: start ovkhost on a free loopback port, read
its output, talk to it with curl, raw sockets and a minimal WebSocket framer, and read
what the stand-in plug-in recorded."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import weakref

import msgpack

OVKHOST = os.environ.get("OVKHOST", "")
FAKEPLUG = os.environ.get("OVK_FAKEPLUG", "")
FAKEPLUG_CORE = os.environ.get("OVK_FAKEPLUG_CORE", "")
FAKEPLUG_NOPROCESS = os.environ.get("OVK_FAKEPLUG_NOPROCESS", "")
PLUGIN = os.environ.get("OVK_PLUGIN", "")
ENGINES_DIR = os.environ.get("OVK_ENGINES_DIR", "")
OVKCTL = os.environ.get("OVKCTL", "")

START_TIMEOUT = 15
# A journal stream's lines begin with their priority.
LISTEN_RE = re.compile(r"^(?:<6>)?ovkhost: listening on http://(?:127\.0\.0\.1|\[::1\]):(\d+)$")


def skip(reason):
    """Exit with the code ctest counts as skipped."""
    print("SKIPPED: " + reason)
    sys.exit(77)


def exports_of(library):
    """The dynamic symbols a library defines."""
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                         text=True, timeout=30)
    if out.returncode != 0:
        return set()
    return {line.split()[-1] for line in out.stdout.splitlines() if line.split()}


class Host:
    """One ovkhost process. Use as a context manager; stop() returns the exit code.
    settings may be a function of the host's directory, for settings that name paths in it:
    the file is complete before the host starts and reads it. journal: "stderr" names the
    standard error in JOURNAL_STREAM, "both" writes both outputs to one file named there
    (as a service manager connects them); "merged" writes both to one file and names none
    (a terminal's view). default_admin: no --admin-socket, so the host takes its default
    place."""

    def __init__(self, plugin=None, args=(), env=None, settings=None, listen="127.0.0.1:0",
                 expect_start=True, journal=None, default_admin=False):
        self.dir = tempfile.mkdtemp(prefix="ovkhost-test-")
        self.record = os.path.join(self.dir, "record.jsonl")
        # The host's output goes to files, not pipes: what it wrote is there to read with no
        # reader to wait for. Its log lines go out through a writer thread, so the line of
        # a request may come just after the answer: wait_lines waits for it.
        self._stdout_path = os.path.join(self.dir, "stdout.log")
        self._stderr_path = os.path.join(self.dir, "stderr.log")
        if journal in ("both", "merged"):
            self._stderr_path = self._stdout_path
        self._last_text = {}
        self.port = None
        self.env = dict(os.environ)
        self.env["FAKEPLUG_RECORD"] = self.record
        self.env["OVK_SETTINGS"] = os.path.join(self.dir, "settings.json")
        # The simulated engine keeps its key and applets here, not in the home directory.
        self.env["TPXSIM_STATE_DIR"] = os.path.join(self.dir, "tpxsim-state")
        if callable(settings):
            settings = settings(self.dir)
        if settings is not None:
            with open(self.env["OVK_SETTINGS"], "w") as f:
                f.write(settings if isinstance(settings, str) else json.dumps(settings))
        if env:
            self.env.update(env)
        cmd = [OVKHOST]
        if plugin is not False:
            cmd += ["--plugin", plugin or FAKEPLUG]
        if listen:
            cmd += ["--listen", listen]
        # Each host its own admin socket, so hosts of parallel tests never meet there.
        self.admin_socket = os.path.join(self.dir, "admin.sock")
        if "--admin-socket" not in args and not default_admin:
            cmd += ["--admin-socket", self.admin_socket]
        cmd += list(args)
        with open(self._stdout_path, "wb") as out, open(self._stderr_path, "ab") as err:
            if journal in ("both", "merged"):
                err = out
            if journal in ("both", "stderr"):
                st = os.fstat(err.fileno())
                self.env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=self.env)
        if expect_start:
            self._wait_for_port()

    def _text(self, path):
        try:
            with open(path, "rb") as f:
                self._last_text[path] = f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            pass  # the directory went with the host; what was read last stays
        return self._last_text.get(path, "")

    @property
    def stdout_lines(self):
        # The last piece is empty or a line still being written.
        return self._text(self._stdout_path).split("\n")[:-1]

    @property
    def stderr_text(self):
        """The standard error as written, whole."""
        return self._text(self._stderr_path)

    @property
    def stderr_lines(self):
        return self.stderr_text.split("\n")

    def _wait_for_port(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            exited = self.proc.poll() is not None
            for line in self.stdout_lines:
                m = LISTEN_RE.match(line)
                if m:
                    self.port = int(m.group(1))
                    return
            if exited or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.kill()
        raise AssertionError("ovkhost did not start:\n" + "\n".join(self.stdout_lines + self.stderr_lines))

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def wait_exit(self, timeout=10):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("ovkhost did not exit within %ss" % timeout)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def records(self, fn=None):
        try:
            with open(self.record) as f:
                # A line without its line feed is still being written.
                items = [json.loads(line) for line in f if line.strip() and line.endswith("\n")]
        except FileNotFoundError:
            items = []
        return [r for r in items if fn is None or r.get("fn") == fn]

    def wait_record(self, fn, count=1, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.records(fn)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        return self.records(fn)

    def wait_line(self, text, timeout=5):
        """True once a line of either output holds text."""
        deadline = time.monotonic() + timeout
        while True:
            if any(text in line for line in self.stdout_lines + self.stderr_lines):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)

    def wait_lines(self, text, count=1, timeout=5):
        """The lines of either output that hold text, once there are count of them (or what
        there is after timeout). The host's writer thread puts a line out just after the
        answer it logs, not before."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.stdout_lines
            if self._stderr_path != self._stdout_path:
                lines += self.stderr_lines
            found = [line for line in lines if text in line]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def output(self):
        return "\n".join(self.stdout_lines + self.stderr_lines)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def ovkctl(host, *args, env=None, timeout=30):
    """Runs ovkctl against host (its admin socket and settings file); returns the
    CompletedProcess with text output."""
    run_env = dict(host.env if host else os.environ)
    if env:
        run_env.update(env)
    cmd = [OVKCTL]
    if host:
        cmd += ["--admin-socket", host.admin_socket, "--settings", host.env["OVK_SETTINGS"]]
    return subprocess.run(cmd + list(args), capture_output=True, text=True, env=run_env,
                          timeout=timeout)


def curl(url, *args, timeout=20):
    """Runs curl; returns (status, headers as a list of (name, value) with names lower
    case, body bytes, curl exit code)."""
    with tempfile.TemporaryDirectory() as d:
        head = os.path.join(d, "head")
        body = os.path.join(d, "body")
        out = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "-D", head, "-o", body,
                              "-w", "%{http_code}", *args, url],
                             capture_output=True, text=True, timeout=timeout + 10)
        headers = []
        if os.path.exists(head):
            with open(head, "rb") as f:
                blocks = f.read().decode("latin-1").split("\r\n\r\n")
            final = [b for b in blocks if b.strip()]
            if final:
                for line in final[-1].split("\r\n")[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers.append((name.strip().lower(), value.strip()))
        data = b""
        if os.path.exists(body):
            with open(body, "rb") as f:
                data = f.read()
        status = int(out.stdout.strip() or 0)
        return status, headers, data, out.returncode


def admin_status(host):
    """GET /status on the host's admin socket, as JSON."""
    status, _, body, code = curl("http://admin/status", "--unix-socket", host.admin_socket)
    if status != 200:
        raise AssertionError("admin /status: %s (curl exit %s) %r" % (status, code, body[:200]))
    return json.loads(body)


def header(headers, name):
    values = [v for n, v in headers if n == name.lower()]
    return values[0] if values else None


def connect(port, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


# Bytes read past the end of a response, kept for the next read on the same socket:
# pipelined answers, or the first WebSocket frame after the upgrade, can come in one piece.
_unread = weakref.WeakKeyDictionary()


def read_response(sock, timeout=10):
    """Reads one HTTP response (head and Content-Length body) from sock; returns
    (status, head text, body bytes) or (None, '', b'') when the connection closed first."""
    sock.settimeout(timeout)
    data = _unread.pop(sock, b"")
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, data.decode("latin-1"), b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    head_text = head.decode("latin-1")
    status = int(head_text.split(" ", 2)[1])
    m = re.search(r"(?im)^content-length:\s*(\d+)", head_text)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    if len(rest) > length:
        _unread[sock] = rest[length:]
    return status, head_text, rest[:length]


def closed_within(sock, seconds):
    """True when the peer closes sock (EOF or reset) within seconds; data read is dropped."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    return False


class RawWebSocket:
    """A minimal client-side WebSocket framer, for the protocol edges a full client hides."""

    def __init__(self, port, protocol="wamp.2.json", origin=None, extra_headers=(), path="/wamp"):
        self.sock = connect(port)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if protocol is not None:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        if origin is not None:
            lines.append("Origin: " + origin)
        lines += list(extra_headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.status, self.head, self.body = read_response(self.sock)
        self.buffer = _unread.pop(self.sock, b"")

    def header(self, name):
        m = re.search(r"(?im)^%s:\s*(.*)$" % re.escape(name), self.head or "")
        return m.group(1).strip() if m else None

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        self.sock.sendall(head + mask + masked)

    def _need(self, n, timeout):
        self.sock.settimeout(timeout)
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("connection closed")
            self.buffer += chunk

    def recv(self, timeout=10):
        """Next message as (opcode, payload bytes), fragments joined; pings are answered
        and skipped."""
        opcode, payload, fin = self._frame(timeout)
        while not fin:
            _, more, fin = self._frame(timeout)
            payload += more
        return opcode, payload

    def _frame(self, timeout):
        while True:
            self._need(2, timeout)
            b0, b1 = self.buffer[0], self.buffer[1]
            n = b1 & 0x7F
            offset = 2
            if n == 126:
                self._need(4, timeout)
                n = struct.unpack("!H", self.buffer[2:4])[0]
                offset = 4
            elif n == 127:
                self._need(10, timeout)
                n = struct.unpack("!Q", self.buffer[2:10])[0]
                offset = 10
            self._need(offset + n, timeout)
            payload = self.buffer[offset:offset + n]
            self.buffer = self.buffer[offset + n:]
            opcode = b0 & 0x0F
            if opcode == 9:
                self.send(payload, opcode=10)
                continue
            return opcode, payload, bool(b0 & 0x80)

    def recv_text(self, timeout=10):
        opcode, payload = self.recv(timeout)
        if opcode != 1:
            raise AssertionError("expected a text frame, got opcode %d %r" % (opcode, payload[:50]))
        return payload.decode()

    def recv_json(self, timeout=10):
        return json.loads(self.recv_text(timeout))

    def recv_msgpack(self, timeout=10):
        opcode, payload = self.recv(timeout)
        if opcode != 2:
            raise AssertionError("expected a binary frame, got opcode %d %r" % (opcode, payload[:50]))
        return msgpack.unpackb(payload, raw=False)

    def send_msgpack(self, message):
        self.send(msgpack.packb(message, use_bin_type=True), opcode=2)

    def expect_close(self, timeout=10):
        """Reads until a close frame; returns its code (None when the socket just ended)."""
        try:
            while True:
                opcode, payload = self.recv(timeout)
                if opcode == 8:
                    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
        except (EOFError, ConnectionResetError):
            return None

    def close(self, code=1000):
        try:
            self.send(struct.pack("!H", code), opcode=8)
        except OSError:
            pass

    def shut(self):
        try:
            self.sock.close()
        except OSError:
            pass


HELLO_DETAILS = {"roles": {"subscriber": {}, "caller": {}}}


def hello(ws, realm="realm1"):
    ws.send(json.dumps([1, realm, HELLO_DETAILS]))
    return ws.recv_json()


def hello_msgpack(ws, realm="realm1"):
    ws.send_msgpack([1, realm, HELLO_DETAILS])
    return ws.recv_msgpack()


def main():
    """unittest's main, with one closing summary line."""
    if not OVKHOST or not os.path.exists(OVKHOST):
        skip("ovkhost is not built")
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    passed = max(0, result.testsRun - failed - len(result.skipped))
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    sys.exit(0 if result.wasSuccessful() else 1)


class WampPeer:
    """A joined WAMP session over RawWebSocket, with the few requests the tests make;
    serialization "json" or "msgpack"."""

    def __init__(self, port, origin=None, serialization="json"):
        self.msgpack = serialization == "msgpack"
        self.ws = RawWebSocket(port, origin=origin, protocol="wamp.2." + serialization)
        if self.ws.status != 101:
            raise AssertionError("upgrade answered %s: %s" % (self.ws.status, self.ws.head))
        self.welcome = hello_msgpack(self.ws) if self.msgpack else hello(self.ws)
        if self.welcome[0] != 2:
            raise AssertionError("no WELCOME: %r" % (self.welcome,))
        self.session = self.welcome[1]
        self._id = 0

    def next_id(self):
        self._id += 1
        return self._id

    def send(self, message):
        if self.msgpack:
            self.ws.send_msgpack(message)
        else:
            self.ws.send(message if isinstance(message, str) else json.dumps(message))

    def recv(self, timeout=10):
        return self.ws.recv_msgpack(timeout) if self.msgpack else self.ws.recv_json(timeout)

    def subscribe(self, topic="ovk.nfc"):
        rid = self.next_id()
        self.send([32, rid, {}, topic])
        reply = self.recv()
        if reply[:2] != [33, rid]:
            raise AssertionError("SUBSCRIBE answered %r" % (reply,))
        return reply[2]

    def call(self, procedure, *rest):
        """Sends a CALL with a fresh request id; returns (request id, answer)."""
        rid = self.next_id()
        self.send([48, rid, {}, procedure, *rest])
        return rid, self.recv()

    def silent_for(self, seconds):
        """True when nothing arrives within seconds."""
        try:
            opcode, payload = self.ws.recv(timeout=seconds)
        except socket.timeout:
            return True
        raise AssertionError("expected nothing, got opcode %d %r" % (opcode, payload[:200]))

    def events(self, count, timeout=10):
        got = []
        for _ in range(count):
            message = self.recv(timeout)
            if message[0] != 36:
                raise AssertionError("expected an EVENT, got %r after %r" % (message, got))
            got.append(message)
        return got

    def close(self):
        self.ws.shut()
