"""Shared pieces of the hardening tests.

A test host (serve_fixture) in a subprocess of our own, a small HTTP client
that only ever talks to 127.0.0.1, a reader of server-sent events over a raw
socket, and what /proc tells about the host process. Standard library only.
"""

import argparse
import contextlib
import ctypes
import http.client
import json
import os
import re
import secrets
import select
import signal
import socket
import unittest
import sys
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse

LOOPBACK = "127.0.0.1"
READY_TIMEOUT = 60.0  # a sanitizer build starts slowly on a busy machine
STOP_TIMEOUT = 30.0

# Lines a sanitizer writes when it finds a fault.
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")

# What a fresh upload is written to before it is renamed into place: the
# 0xFF byte keeps it out of reach of every name an upload can be stored under.
UPLOAD_TEMP_NAME = re.compile(rb"\A\.quillet-upload-[0-9a-f]{32}\xff\.part\Z")

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child between fork and exec: should this test die without
    # cleaning up, the kernel ends the host too.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def install_sigterm_cleanup():
    """Turns SIGTERM into SystemExit, so that `with` blocks still remove
    temporary folders and stop the host when the test runner gives up."""

    def handler(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, handler)


@contextlib.contextmanager
def temp_folder(tag):
    with tempfile.TemporaryDirectory(prefix=f"quillet-hardening-{tag}-") as path:
        yield os.path.realpath(path)


class HostFailed(Exception):
    pass


class Host:
    """One serve_fixture process. start() may be called again after a stop
    or a kill; each start writes a log file of its own."""

    def __init__(self, fixture, workdir, shares, state_db=None, pairing_required=True, env=None):
        self.fixture = fixture
        self.workdir = workdir
        self.config = {
            "port": 0,
            "bind": LOOPBACK,
            "pairingRequired": pairing_required,
            "stateDb": state_db,
            "shares": shares,
        }
        self.extra_env = dict(env or {})
        self.starts = 0
        self.proc = None
        self.ready = None
        self.log_path = None
        self.logs = []

    # -- life cycle ---------------------------------------------------------

    def start(self):
        assert self.proc is None, "host already running"
        self.starts += 1
        config_path = os.path.join(self.workdir, "host-config.json")
        with open(config_path, "w", encoding="utf-8") as out:
            json.dump(self.config, out)
        self.log_path = os.path.join(self.workdir, f"host-{self.starts}.log")
        self.logs.append(self.log_path)
        home = os.path.join(self.workdir, "home")
        os.makedirs(home, exist_ok=True)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "QUILLET_LOG": "info",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(self.extra_env)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [self.fixture, "--config", config_path],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=log,
                env=env,
                preexec_fn=_die_with_parent,
            )
        try:
            line = self._read_ready_line()
        except BaseException:
            self.kill()
            raise
        self.ready = json.loads(line)
        return self.ready

    def _read_ready_line(self):
        deadline = time.monotonic() + READY_TIMEOUT
        data = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise HostFailed(f"no ready line within {READY_TIMEOUT} s\n{self.log_text()}")
            readable, _, _ = select.select([fd], [], [], min(left, 0.5))
            if readable:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.proc.wait(timeout=STOP_TIMEOUT)
                    raise HostFailed(
                        f"host exited with {self.proc.returncode} before it listened\n{self.log_text()}")
                data += chunk
        return data.split(b"\n", 1)[0].decode("utf-8")

    def stop(self):
        """SIGTERM, then waits for the exit; returns the exit code (None
        when it had to be killed)."""
        if self.proc is None:
            return None
        proc = self.proc
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = None
        self._forget()
        return code

    def kill(self):
        """SIGKILL to our own child only, then reaps it."""
        if self.proc is None:
            return
        self.proc.kill()
        self.proc.wait()
        self._forget()

    def _forget(self):
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc is not None:
            self.kill()

    # -- facts --------------------------------------------------------------

    @property
    def pid(self):
        return self.proc.pid

    @property
    def port(self):
        return self.ready["port"]

    @property
    def pin(self):
        return self.ready["pin"]

    def share_id(self, name):
        for share in self.ready["shares"]:
            if share["name"] == name:
                return share["id"]
        raise KeyError(name)

    def log_text(self, path=None):
        try:
            with open(path or self.log_path, "rb") as log:
                return log.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_lines(self, level, target_prefix=""):
        """Lines of every start's log at `level` ("ERROR", "WARN", ...) whose
        target begins with `target_prefix`; a line reads
        "<time> LEVEL target: message fields". At level ERROR the reports of
        a sanitizer count too."""
        found = []
        for path in self.logs:
            for line in self.log_text(path).splitlines():
                words = line.split(" ", 3)
                if len(words) >= 3 and words[1] == level and words[2].startswith(target_prefix):
                    found.append(line)
                elif level == "ERROR" and any(mark in line for mark in SANITIZER_MARKS):
                    found.append(line)
        return found


# -- /proc ------------------------------------------------------------------


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_targets(pid):
    targets = []
    for name in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            targets.append(os.readlink(f"/proc/{pid}/fd/{name}"))
    return sorted(targets)


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Sampler:
    """Resident memory and descriptor counts of a process, taken every
    `every` seconds by sample_process.py until stop(), which gives them as
    (monotonic time, KiB, descriptors)."""

    def __init__(self, pid, every):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_process.py")
        self.proc = subprocess.Popen([sys.executable, script, str(pid), str(every)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def stop(self):
        out, _ = self.proc.communicate(input="", timeout=STOP_TIMEOUT)
        samples = []
        for line in out.splitlines():
            t, rss, fds = line.split()
            samples.append((float(t), int(rss), int(fds)))
        return samples


# -- HTTP -------------------------------------------------------------------


def quote(text):
    """The percent-encoding of every byte but the unreserved ones, so the
    server's query decoding gives `text` back exactly."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogatepass")
    return urllib.parse.quote_from_bytes(text, safe="")


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)

    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        shown = self.body[:200]
        return f"<{self.status} {shown!r}{'…' if len(self.body) > 200 else ''}>"


class Client:
    """Keep-alive HTTP/1.1 to 127.0.0.1:port, from the loopback address
    `source` when given (the host counts its budgets per peer address).
    Errors of the connection are raised to the caller, who decides whether
    they were expected."""

    def __init__(self, port, timeout=30.0, source=None):
        self.port = port
        self.timeout = timeout
        self.source = (source, 0) if source else None
        self.conn = None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, target, body=None, headers=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=self.timeout,
                                                   source_address=self.source)
        try:
            self.conn.putrequest(method, target, skip_accept_encoding=True)
            sent = dict(headers or {})
            if body is not None:
                sent.setdefault("Content-Length", str(len(body)))
            for name, value in sent.items():
                self.conn.putheader(name, value)
            self.conn.endheaders(body)
            response = self.conn.getresponse()
            data = response.read()
            collected = {}
            for name, value in response.getheaders():
                collected.setdefault(name.lower(), []).append(value)
            if response.will_close:
                self.close()
            return Answer(response.status, collected, data)
        except BaseException:
            self.close()
            raise

    def get(self, target, headers=None):
        return self.request("GET", target, headers=headers)

    def post_json(self, target, value, headers=None):
        sent = {"Content-Type": "application/json"}
        sent.update(headers or {})
        body = value if isinstance(value, bytes) else json.dumps(value).encode("utf-8")
        return self.request("POST", target, body=body, headers=sent)

    def send_json(self, method, target, value, headers=None):
        sent = {"Content-Type": "application/json"}
        sent.update(headers or {})
        body = value if isinstance(value, bytes) else json.dumps(value).encode("utf-8")
        return self.request(method, target, body=body, headers=sent)


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def multipart(files, fields=()):
    """A multipart/form-data body. `files` holds (filename, content) pairs,
    the file name as text or raw bytes; quotes and backslashes in it are
    escaped so that the server reads it back unchanged."""
    boundary = "quillet" + secrets.token_hex(12)
    out = bytearray()
    for name, value in fields:
        out += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n".encode()
        out += value.encode() if isinstance(value, str) else value
        out += b"\r\n"
    for filename, content in files:
        raw = filename.encode("utf-8", "surrogatepass") if isinstance(filename, str) else filename
        raw = raw.replace(b"\\", b"\\\\").replace(b'"', b'\\"')
        out += f"--{boundary}\r\n".encode()
        out += b'Content-Disposition: form-data; name="file"; filename="' + raw + b'"\r\n'
        out += b"Content-Type: application/octet-stream\r\n\r\n"
        out += content
        out += b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", bytes(out)


def api(share_id, rest):
    return f"/api/v1/shares/{quote(share_id)}{rest}"


def pair_with_pin(client, share_id, pin, name="Hardening"):
    """PIN pairing; returns the token, or raises with the answer."""
    started = client.post_json(api(share_id, "/pair/start"), {})
    if started.status != 200:
        raise HostFailed(f"pair/start answered {started}")
    confirmed = client.post_json(
        api(share_id, "/pair/confirm"),
        {"pairingId": started.json()["pairingId"], "pin": pin, "clientName": name})
    if confirmed.status != 200:
        raise HostFailed(f"pair/confirm answered {confirmed}")
    return confirmed.json()["token"]


class EventStream:
    """GET …/events over a raw socket: the chunked body is decoded here, so
    reading with a short time-out never loses bytes."""

    def __init__(self, port, target, token, timeout=10.0, source=None):
        # From `source` when given: the host caps open streams per peer address.
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        request = (f"GET {target} HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\n"
                   f"Authorization: Bearer {token}\r\nAccept: text/event-stream\r\n\r\n")
        self.sock.sendall(request.encode())
        self.raw = b""
        self.body = b""
        self.chunked = False
        self.status = None
        self.headers = {}
        self._read_head(time.monotonic() + timeout)

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        self.sock.settimeout(min(left, 1.0))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        if not data:
            raise ConnectionError("event stream closed by the host")
        return data

    def _read_head(self, deadline):
        while b"\r\n\r\n" not in self.raw:
            data = self._recv(deadline)
            if data is None:
                if time.monotonic() >= deadline:
                    raise TimeoutError("no answer head on the event stream")
                continue
            self.raw += data
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"

    def _decode(self):
        if not self.chunked:
            self.body += self.raw
            self.raw = b""
            return
        while True:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end].split(b";")[0], 16)
            if size == 0:
                raise ConnectionError("event stream ended")
            if len(self.raw) < line_end + 2 + size + 2:
                return
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            self.raw = self.raw[line_end + 2 + size + 2:]

    def messages(self, seconds):
        """Reads for `seconds` and returns the complete messages received,
        each the text between two blank lines."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            data = self._recv(deadline)
            if data is not None:
                self.raw += data
                self._decode()
        messages = []
        while b"\n\n" in self.body:
            message, self.body = self.body.split(b"\n\n", 1)
            messages.append(message.decode("utf-8"))
        return messages

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()


EVENT_KEYS = ["at", "kind", "device", "share", "detail"]


def parse_event_message(message):
    """The event of one message ("data: {json}"), None for the keep-alive
    comment; raises ValueError for anything else."""
    if message == ":":
        return None
    if not message.startswith("data: ") or "\n" in message:
        raise ValueError(f"not one data line: {message!r}")
    pairs = json.loads(message[len("data: "):], object_pairs_hook=list)
    if [key for key, _ in pairs] != EVENT_KEYS or not all(isinstance(v, str) for _, v in pairs):
        raise ValueError(f"not an activity event: {message!r}")
    return dict(pairs)


# -- SQLite -----------------------------------------------------------------


def integrity_of_copy(db_path, scratch):
    """PRAGMA integrity_check of a copy of the database and its write-ahead
    log, so that checking does not recover or checkpoint the original before
    the host's own next start does."""
    os.makedirs(scratch, exist_ok=True)
    copy = os.path.join(scratch, "check.db")
    for suffix in ("", "-wal", "-shm"):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(copy + suffix)
        if os.path.exists(db_path + suffix):
            with open(db_path + suffix, "rb") as src, open(copy + suffix, "wb") as dst:
                dst.write(src.read())
    connection = sqlite3.connect(copy)
    try:
        rows = connection.execute("PRAGMA integrity_check").fetchall()
        tables = [row[0] for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table'")]
        for table in tables:
            connection.execute(f'SELECT count(*) FROM "{table}"').fetchall()
    finally:
        connection.close()
    return [row[0] for row in rows], tables


def run_tests(module_globals):
    """Runs the calling test script: its --serve-fixture and --sanitized
    options land in the script's ARGS, the rest goes to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve-fixture", required=True)
    parser.add_argument("--sanitized", action="store_true")
    module_globals["ARGS"], rest = parser.parse_known_args()
    install_sigterm_cleanup()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
