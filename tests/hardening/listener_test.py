#!/usr/bin/python3
"""The LAN listener against clients that hold on to what it gives them.

Heads dripped a line at a time and sockets that send nothing are closed
once their deadline passes; connections past the caps are closed at once,
so the host keeps descriptors for everyone else; many connections sending
2 MiB bodies that would be refused anyway are answered from the head, so
the host's memory stays bounded; a read-only upload is refused before
"100 Continue"; a graceful stop ends with a half-sent head open. The host
runs with short deadlines, set for the test, and /health is asked from a
loopback address of its own throughout. At the host's own caps, a few
addresses holding every place with heads they never end leave room for
the others, and a device's kept-alive connections outlast a crowd of
addresses doing the same.
"""

import contextlib
import http.client
import os
import resource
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
# The host's own connection caps, and deadlines no step of those tests
# reaches: a head that is never ended holds its place throughout.
CAPS = {"maxConnections": 1024, "maxConnectionsPerPeer": 128,
        "headTimeoutMs": 3_600_000, "idleTimeoutMs": 3_600_000}
# Sockets of the test and of the host for 1,024 connections each, beside
# the host's own descriptor reserve.
DESCRIPTORS = 4096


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


def dripper(port, source):
    """A connection whose head has begun and goes no further."""
    sock = connect(port, source)
    sock.sendall(b"G")
    return sock


def closed_now(sock):
    """True when the peer has closed `sock`; reads nothing else."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def accepted_from(pid, port, sources):
    """How many connections from the addresses `sources` the process `pid`
    has taken on its listening `port` and read all that came on them so
    far: its sockets whose peer is one of them, nothing left in their
    receive queue."""
    inodes = set()
    for target in fh.fd_targets(pid):
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    peers = {socket.inet_aton(source)[::-1].hex().upper() for source in sources}
    count = 0
    with open(f"/proc/{pid}/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote, queues, inode = fields[1], fields[2], fields[4], fields[9]
            if (int(local.split(":")[1], 16) == port and remote.split(":")[0] in peers and inode in inodes
                    and int(queues.split(":")[1], 16) == 0):
                count += 1
    return count


def ask_health(sock):
    """GET /health on an open connection, kept alive: the answer's status
    line, its body read whole."""
    sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = read_answer_head(sock)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head.split(b"\r\n", 1)[0]


def eventually(condition, seconds=CLOSE_WITHIN):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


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

    def crowd_caps(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = DESCRIPTORS if hard == resource.RLIM_INFINITY else min(hard, DESCRIPTORS)
        if wanted < DESCRIPTORS:
            self.skipTest(f"needs {DESCRIPTORS} descriptors, the hard limit is {hard}")
        # The host inherits the limit, so that its cap is the whole 1,024.
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        return dict(CAPS)

    def test_heads_from_a_few_addresses_leave_room_for_the_others(self):
        with contextlib.ExitStack() as stack:
            host = self.start_host(stack, "crowd", self.crowd_caps())
            crowd = {f"127.0.3.{i}": [] for i in range(1, 9)}
            for source, held in crowd.items():
                for _ in range(128):
                    held.append(dripper(host.port, source))
            stack.callback(lambda: [sock.close() for held in crowd.values() for sock in held])

            def full():
                # Places the host gave up are taken again, as such a crowd does.
                for source, held in crowd.items():
                    for index, sock in enumerate(held):
                        if closed_now(sock):
                            sock.close()
                            held[index] = dripper(host.port, source)
                return accepted_from(host.pid, host.port, crowd) == 1024

            # Every place is held by a head under way; a newcomer from an
            # address of its own still gets its answer, again and again.
            for round in range(9):
                with self.subTest(round=round):
                    self.assertTrue(eventually(full), "the crowd holds every place")
                    self.assertEqual(health(host.port, source=f"127.0.4.{round % 3 + 1}", timeout=CLOSE_WITHIN),
                                     200)
            self.assertEqual(host.log_lines("ERROR"), [])

    def test_a_devices_kept_alive_connections_outlast_a_crowd_of_addresses(self):
        with contextlib.ExitStack() as stack:
            host = self.start_host(stack, "device", self.crowd_caps())
            device = "127.0.5.1"
            kept = []
            for _ in range(20):
                kept.append(connect(host.port, device))
                stack.callback(kept[-1].close)
                self.assertEqual(ask_health(kept[-1]), b"HTTP/1.1 200 OK")
            # A hundred addresses take the rest of the places with heads
            # they never end...
            crowd = [f"127.0.6.{i}" for i in range(1, 101)]
            drippers = []
            for index in range(1024 - len(kept)):
                drippers.append(dripper(host.port, crowd[index % len(crowd)]))
                stack.callback(drippers[-1].close)
            self.assertTrue(eventually(lambda: accepted_from(host.pid, host.port, crowd) == len(drippers)))
            # A second byte, read once the host reads the head itself: each
            # of them is seen reading a head from now on.
            for sock in drippers:
                sock.sendall(b"E")
            self.assertTrue(eventually(lambda: accepted_from(host.pid, host.port, crowd) == len(drippers)))
            # ...and twenty more come for places of their own.
            fresh = [f"127.0.7.{i}" for i in range(1, 21)]
            late = []
            for source in fresh:
                for _ in range(10):
                    late.append(dripper(host.port, source))
                    stack.callback(late[-1].close)
            # Each newcomer is let in or turned away.
            self.assertTrue(eventually(
                lambda: accepted_from(host.pid, host.port, fresh) + sum(map(closed_now, late)) == len(late)))
            self.assertGreater(accepted_from(host.pid, host.port, fresh), 0, "the newcomers got places")
            # The places were the crowd's: the device still holds its own.
            self.assertEqual(accepted_from(host.pid, host.port, [device]), len(kept))
            for sock in kept:
                self.assertFalse(closed_now(sock))
                self.assertEqual(ask_health(sock), b"HTTP/1.1 200 OK")
            self.assertEqual(host.log_lines("ERROR"), [])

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
