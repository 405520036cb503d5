#!/usr/bin/python3
"""The LAN listener against clients that hold on to what it gives them.

Heads dripped a line at a time and sockets that send nothing are closed
once their deadline passes; connections past the caps are closed at once,
so the host keeps descriptors for everyone else; many connections sending
2 MiB bodies that would be refused anyway are answered from the head, so
the host's memory stays bounded; a read-only upload is refused before
"100 Continue"; a graceful stop ends with a half-sent head open. The host
runs with short deadlines, set for the test, and /health is asked from a
loopback address of its own throughout.
"""

import contextlib
import http.client
import os
import socket
import threading
import time
import unittest

import fixture_host as fh

ARGS = None

DEADLINE_MS = 600  # head, keep-alive and body-grace deadline of the test host
PER_PEER = 24
OVERALL = 64
# Whatever the machine's load, a deadline of DEADLINE_MS is kept well
# within this.
CLOSE_WITHIN = 20.0
BODY = 2 * 1024 * 1024
BODIES = 120
HEALTH_FROM = "127.0.0.200"  # a peer of its own, beside the crowd from 127.0.0.1


def health(port, source=HEALTH_FROM, timeout=10.0):
    conn = http.client.HTTPConnection(fh.LOOPBACK, port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request("GET", "/health")
        answer = conn.getresponse()
        answer.read()
        return answer.status
    finally:
        conn.close()


def connect(port, source="127.0.0.1"):
    sock = socket.create_connection((fh.LOOPBACK, port), timeout=CLOSE_WITHIN, source_address=(source, 0))
    return sock


def closed_within(sock, seconds):
    """True when the peer closes `sock` (with or without an answer) within
    `seconds`; what it sends first is read and dropped."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, min(1.0, deadline - time.monotonic())))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except ConnectionError:
            return True
    return False


def read_answer_head(sock, seconds=CLOSE_WITHIN):
    """Bytes up to the end of the first answer head, with everything that
    came before it (a "100 Continue" would)."""
    data = b""
    deadline = time.monotonic() + seconds
    while b"\r\n\r\n" not in data.split(b"HTTP/1.1 100 Continue\r\n\r\n")[-1]:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no answer head: {data!r}")
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class ListenerHost(unittest.TestCase):
    """One host per test: a writable share and a read-only one, no pairing
    asked (so that the read-only check is what refuses), short deadlines."""

    def start_host(self, stack, tag, listener=None, pairing_required=False):
        base = stack.enter_context(fh.temp_folder(tag))
        writable = os.path.join(base, "writable")
        read_only = os.path.join(base, "read-only")
        os.makedirs(writable)
        os.makedirs(read_only)
        limits = {
            "headTimeoutMs": DEADLINE_MS,
            "idleTimeoutMs": DEADLINE_MS,
            "bodyRateGraceMs": DEADLINE_MS,
            "bodyMinRate": 64 * 1024,
            "maxConnections": OVERALL,
            "maxConnectionsPerPeer": PER_PEER,
        }
        limits.update(listener or {})
        host = stack.enter_context(fh.Host(ARGS.serve_fixture, base, [
            {"name": "Writable", "path": writable, "readOnly": False, "password": None},
            {"name": "Locked", "path": read_only, "readOnly": True, "password": None},
        ], pairing_required=pairing_required))
        host.config["listener"] = limits
        host.start()
        self.assertEqual(health(host.port), 200)
        return host

    def test_slow_heads_and_idle_sockets_are_let_go(self):
        with contextlib.ExitStack() as stack:
            host = self.start_host(stack, "slow")
            baseline = fh.fd_count(host.pid)
            # Heads dripped a line at a time, as many as one peer may open.
            drippers = [connect(host.port) for _ in range(PER_PEER)]
            for sock in drippers:
                stack.callback(sock.close)
                sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            cut = set()
            started = time.monotonic()
            while len(cut) < len(drippers) and time.monotonic() - started < CLOSE_WITHIN:
                for index, sock in enumerate(drippers):
                    if index in cut:
                        continue
                    try:
                        sock.sendall(b"X-Drip: 1\r\n")
                    except OSError:
                        cut.add(index)
                time.sleep(0.1)
            self.assertEqual(len(cut), len(drippers), "dripped heads still open")
            self.assertEqual(health(host.port), 200)

            # Idle sockets, more than one peer may hold: those past the cap
            # are closed at once, the others once their deadline passes.
            idle = [connect(host.port) for _ in range(PER_PEER * 3)]
            for sock in idle:
                stack.callback(sock.close)
            self.assertLessEqual(fh.fd_count(host.pid), baseline + 2 * PER_PEER + 8)
            self.assertEqual(health(host.port), 200)
            for sock in idle:
                self.assertTrue(closed_within(sock, CLOSE_WITHIN))
                sock.close()

            # Idle sockets from many peers, past the overall cap: the host
            # keeps its descriptors, and recovers once they are gone.
            crowd = []
            for index in range(OVERALL * 2):
                crowd.append(connect(host.port, source=f"127.0.1.{index + 1}"))
                stack.callback(crowd[-1].close)
            self.assertLessEqual(fh.fd_count(host.pid), baseline + 2 * OVERALL + 8)
            for sock in crowd:
                self.assertTrue(closed_within(sock, CLOSE_WITHIN))
                sock.close()
            self.assertTrue(self.eventually_healthy(host))
            self.assertEqual(host.log_lines("ERROR"), [])
            self.assertTrue(any("connection limit reached" in line for line in host.log_lines("WARN")))

    def eventually_healthy(self, host):
        deadline = time.monotonic() + CLOSE_WITHIN
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError, http.client.HTTPException):
                if health(host.port, timeout=2.0) == 200:
                    return True
            time.sleep(0.1)
        return False

    def test_many_large_bodies_keep_memory_bounded(self):
        with contextlib.ExitStack() as stack:
            # Many peers at once, each as many bodies as it may.
            host = self.start_host(stack, "bodies", {"maxConnections": BODIES + 16,
                                                      "maxConnectionsPerPeer": BODIES})
            locked = host.share_id("Locked")
            content_type, _ = fh.multipart([("a.bin", b"")])
            targets = [
                ("POST", "/api/v1/nowhere", "application/octet-stream"),
                ("POST", fh.api(locked, "/files/upload?path="), content_type),
            ]
            before = fh.rss_kib(host.pid)
            peak = [before]
            answers = []
            lock = threading.Lock()
            body = b"x" * BODY

            def send(index):
                method, target, kind = targets[index % len(targets)]
                try:
                    with connect(host.port) as sock:
                        sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Type: {kind}\r\n"
                                     f"Content-Length: {BODY}\r\n\r\n".encode())
                        with contextlib.suppress(OSError):
                            sock.sendall(body)
                        head = read_answer_head(sock)
                        with lock:
                            answers.append(head.split(b"\r\n", 1)[0])
                except OSError as error:
                    with lock:
                        answers.append(repr(error).encode())

            senders = [threading.Thread(target=send, args=(i,)) for i in range(BODIES)]
            for thread in senders:
                thread.start()
            healthy = True
            while any(thread.is_alive() for thread in senders):
                peak.append(fh.rss_kib(host.pid))
                with contextlib.suppress(OSError, http.client.HTTPException):
                    healthy = healthy and health(host.port) == 200
                time.sleep(0.05)
            for thread in senders:
                thread.join()
            peak.append(fh.rss_kib(host.pid))

            statuses = sorted(set(answers))
            self.assertEqual(statuses, [b"HTTP/1.1 403 Forbidden", b"HTTP/1.1 404 Not Found"], statuses)
            self.assertTrue(healthy)
            # Buffered whole, the bodies would have taken BODIES * 2 MiB.
            growth_mib = (max(peak) - before) / 1024
            self.assertLess(growth_mib, BODIES * BODY / (1 << 20) / 4, f"grew by {growth_mib:.0f} MiB")
            self.assertTrue(self.eventually_healthy(host))
            self.assertEqual(host.log_lines("ERROR"), [])

    def test_read_only_upload_is_refused_before_continue(self):
        for pairing_required, status, text in (
                (False, b"403 Forbidden", b'{"error":"permission denied for this operation"}'),
                (True, b"401 Unauthorized", b'{"error":"missing bearer token"}')):
            with self.subTest(pairing_required=pairing_required), contextlib.ExitStack() as stack:
                host = self.start_host(stack, "continue", pairing_required=pairing_required)
                content_type, _ = fh.multipart([("a.bin", b"")])
                with connect(host.port) as sock:
                    sock.sendall(
                        f"POST {fh.api(host.share_id('Locked'), '/files/upload?path=')} HTTP/1.1\r\n"
                        f"Host: x\r\nContent-Type: {content_type}\r\nExpect: 100-continue\r\n"
                        f"Content-Length: {BODY}\r\n\r\n".encode())
                    answer = read_answer_head(sock)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), answer)
                    self.assertNotIn(b"100 Continue", answer)
                    rest = answer.split(b"\r\n\r\n", 1)[1]
                    while len(rest) < len(text):
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        rest += chunk
                    self.assertEqual(rest, text)
                    self.assertTrue(closed_within(sock, CLOSE_WITHIN))

    def test_graceful_stop_ends_with_a_half_sent_head(self):
        with contextlib.ExitStack() as stack:
            host = self.start_host(stack, "stop", {"headTimeoutMs": 3_600_000, "idleTimeoutMs": 3_600_000,
                                                   "stopHeadGraceMs": 500})
            half = connect(host.port)
            stack.callback(half.close)
            half.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Half: ")
            kept = connect(host.port)
            stack.callback(kept.close)
            kept.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            read_answer_head(kept)
            time.sleep(0.3)
            started = time.monotonic()
            self.assertEqual(host.stop(), 0)
            self.assertLess(time.monotonic() - started, CLOSE_WITHIN)
            self.assertTrue(closed_within(half, 1.0))


if __name__ == "__main__":
    fh.run_tests(globals())
