#!/usr/bin/python3
"""Soak: 256 clients of mixed traffic against one test host for a minute.

Every answer must be the one the route gives for that request; afterwards
the host's log holds no ERROR line, its open file descriptors are back to
their count before the traffic, and its resident memory did not keep
growing over the second half of the run (criterion in rss_growth_failure).
"""

import argparse
import json
import os
import random
import statistics
import sys
import threading
import time
import unittest

import fixture_host as fh

CLIENTS = 256
WATCHERS = 8  # clients that follow the writable share's events for the whole run
DURATION = 60.0
SAMPLE_EVERY = 0.5
FD_SETTLE_LIMIT = 45.0  # connections the clients closed are let go of within this time
REPAIRS_PER_CLIENT = 2
# The host keeps its budgets and caps per peer address, as devices on a LAN
# have addresses of their own: the clients come from this many loopback
# addresses, and every wrong PIN from one more, so that the guessing spends
# that peer's budget and leaves the host PIN open to the clients.
CLIENT_ADDRESSES = 64
GUESSER_ADDRESS = "127.0.0.2"
# Every recorded event rewrites the state database on a worker thread, so
# under this load a request may wait long for its turn; one that waits
# longer than this counts as hung.
REQUEST_TIMEOUT = 120.0
# How much resident memory may grow over the second half of the run (the
# criterion is in rss_growth_failure).
RSS_GROWTH_FRACTION = 0.10
RSS_GROWTH_FLOOR_KIB = 8 * 1024

ARGS = None

NOT_FOUND = b'{"error":"not found"}'
TOO_MANY = b'{"error":"too many attempts, try again later"}'
WRONG_PIN = b'{"error":"invalid pin or password"}'
OWNER_PIN = b'{"error":"this action requires the owner master PIN"}'
TOO_MANY_WAITING = b'{"error":"too many pending requests"}'
UNKNOWN_REQUEST = b'{"error":"unknown request"}'
MADE_ROOM_LOG = "a waiting pairing request was dropped to make room for a newer one"
HEALTH = b'{"app":"Quillet","status":"ok","version":"0.1.0"}'


class Failures:
    LIMIT = 200

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.total = 0

    def add(self, text):
        with self.lock:
            self.total += 1
            if len(self.items) < self.LIMIT:
                self.items.append(text)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.latencies = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def took(self, key, seconds):
        with self.lock:
            self.latencies.setdefault(key, []).append(seconds)

    def latency_lines(self):
        lines = []
        for key, values in sorted(self.latencies.items()):
            values = sorted(values)
            pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]  # noqa: E731
            lines.append(f"{key}: median {pick(0.5) * 1000:.0f} ms, 99th {pick(0.99) * 1000:.0f} ms,"
                         f" max {values[-1] * 1000:.0f} ms")
        return lines


def make_static_tree(root):
    """A read-only share of known bytes; returns relative path -> bytes."""
    rng = random.Random(7)
    files = {
        "empty.bin": b"",
        "one.txt": b"x",
        "page.bin": rng.randbytes(4096),
        "page-plus-one.bin": rng.randbytes(4097),
        "mid.bin": rng.randbytes(100 * 1024),
        "big.bin": rng.randbytes(256 * 1024),
        "Music/a.mp3": rng.randbytes(200 * 1024),
        "Music/Live/b.flac": rng.randbytes(50 * 1024),
        "Photos/c.jpg": rng.randbytes(30 * 1024),
        "Photos/notes.md": b"# notes\n",
        ".hidden.txt": b"hidden",
    }
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
    return files


def static_listing(files, folder):
    names = set()
    prefix = folder + "/" if folder else ""
    for relative in files:
        if relative.startswith(prefix):
            names.add(relative[len(prefix):].split("/", 1)[0])
    return names


class Soak:
    def __init__(self, host, static_files, seed):
        self.host = host
        self.static_files = static_files
        self.seed = seed
        self.failures = Failures()
        self.tally = Tally()
        self.ids = {name: host.share_id(name) for name in ("Static", "Movies", "Decoy")}
        self.media_paths = sorted("/" + p for p in static_files if not os.path.basename(p).startswith("."))
        self.t0 = None
        self.deadline = None
        # The last one to arrive sets the clock, before anyone is released.
        self.barrier = threading.Barrier(CLIENTS + 1, action=self.start_clock, timeout=180)
        self.wrong_pin = "000000" if host.pin != "000000" else "111111"

    def start_clock(self):
        self.t0 = time.monotonic()
        self.deadline = self.t0 + DURATION


class SoakClient(threading.Thread):
    def __init__(self, soak, index):
        super().__init__(name=f"soak-{index}", daemon=True)
        self.soak = soak
        self.index = index
        self.rng = random.Random(soak.seed * 1000 + index)
        self.address = f"127.0.1.{index % CLIENT_ADDRESSES + 1}"
        self.client = fh.Client(soak.host.port, timeout=REQUEST_TIMEOUT, source=self.address)
        # Connects on its first guess.
        self.guesser = fh.Client(soak.host.port, timeout=REQUEST_TIMEOUT, source=GUESSER_ADDRESS)
        self.folder = f"up/c{index}"
        self.files = {}  # own uploads: name -> bytes
        self.folders = set()
        self.repairs = 0
        self.tokens = {}

    # -- helpers ------------------------------------------------------------

    def fail(self, op, text):
        self.soak.failures.add(f"client {self.index} {op}: {text}")

    def expect(self, op, answer, status, body=None):
        if answer.status != status or (body is not None and answer.body != body):
            self.fail(op, f"expected {status} {body!r}, got {answer!r}")
            return False
        return True

    def expect_one_of(self, op, answer, allowed):
        if (answer.status, answer.body) not in allowed:
            self.fail(op, f"expected one of {allowed}, got {answer!r}")
            return False
        return True

    def auth(self, share):
        return fh.bearer(self.tokens[share])

    def target(self, share, rest):
        return fh.api(self.soak.ids[share], rest)

    # -- life ---------------------------------------------------------------

    def run(self):
        try:
            self.tokens["Static"] = fh.pair_with_pin(self.client, self.soak.ids["Static"], self.soak.host.pin,
                                                     f"static-{self.index}")
            self.tokens["Movies"] = fh.pair_with_pin(self.client, self.soak.ids["Movies"], self.soak.host.pin,
                                                     f"movies-{self.index}")
            if self.index >= WATCHERS:
                made = self.client.post_json(self.target("Movies", "/folders"), {"path": self.folder},
                                             self.auth("Movies"))
                self.expect("mkdir", made, 201, json.dumps({"created": "/" + self.folder},
                                                          separators=(",", ":")).encode())
        except Exception as error:  # noqa: BLE001 - every fault is a finding
            self.fail("setup", repr(error))
        try:
            self.soak.barrier.wait()
        except threading.BrokenBarrierError:
            self.fail("setup", "the start barrier broke")
            return
        try:
            if self.index < WATCHERS:
                self.watch()
            else:
                self.traffic()
        except Exception as error:  # noqa: BLE001
            self.fail("run", repr(error))
        finally:
            self.client.close()
            self.guesser.close()

    def watch(self):
        """Follows the writable share's events until the end of the run."""
        events = 0
        try:
            stream = fh.EventStream(self.soak.host.port, self.target("Movies", "/events"), self.tokens["Movies"],
                                    source=self.address)
        except Exception as error:  # noqa: BLE001
            self.fail("watch", f"could not open: {error!r}")
            return
        try:
            if stream.status != 200 or stream.headers.get("content-type") != "text/event-stream":
                self.fail("watch", f"answer {stream.status} {stream.headers}")
                return
            while time.monotonic() < self.soak.deadline:
                for message in stream.messages(min(1.0, max(0.0, self.soak.deadline - time.monotonic()))):
                    event = fh.parse_event_message(message)
                    if event is None:
                        continue
                    events += 1
                    if event["share"] != "Movies" or event["kind"] not in ("upload", "download", "paired"):
                        self.fail("watch", f"foreign event {event}")
        except Exception as error:  # noqa: BLE001
            self.fail("watch", repr(error))
        finally:
            stream.close()
        self.soak.tally.add("watched events", events)
        if events == 0:
            self.fail("watch", "no event of the share reached the stream in the whole run")

    def traffic(self):
        ops = [
            (10, self.list_static),
            (6, self.list_own),
            (14, self.download),
            (14, self.byte_range),
            (12, self.upload),
            (7, self.rename),
            (3, self.mkdir),
            (4, self.short_stream),
            (6, self.wrong_share_pin),
            (2, self.wrong_owner_pin),
            (2, self.owner_transfers),
            (3, self.media_list),
            (2, self.pair_request),
            (1, self.repair),
            (4, self.misc),
        ]
        weights = [w for w, _ in ops]
        while time.monotonic() < self.soak.deadline:
            op = self.rng.choices(ops, weights)[0][1]
            begun = time.monotonic()
            try:
                op()
                self.soak.tally.add(op.__name__)
                self.soak.tally.took(op.__name__, time.monotonic() - begun)
            except Exception as error:  # noqa: BLE001 - a broken connection is a finding too
                self.fail(op.__name__, repr(error))

    # -- operations ---------------------------------------------------------

    def list_static(self):
        folder = self.rng.choice(["", "Music", "Music/Live", "Photos"])
        answer = self.client.get(self.target("Static", "/files?path=" + fh.quote(folder)), self.auth("Static"))
        if self.expect("list_static", answer, 200):
            body = answer.json()
            names = {item["name"] for item in body["items"]}
            if names != static_listing(self.soak.static_files, folder) or body["path"] != "/" + folder:
                self.fail("list_static", f"{folder!r} listed {body}")

    def list_own(self):
        answer = self.client.get(self.target("Movies", "/files?path=" + fh.quote(self.folder)), self.auth("Movies"))
        if self.expect("list_own", answer, 200):
            names = {item["name"] for item in answer.json()["items"]}
            if names != set(self.files) | self.folders:
                self.fail("list_own", f"listed {sorted(names)}, expected {sorted(set(self.files) | self.folders)}")

    def download(self):
        relative = self.rng.choice(list(self.soak.static_files))
        answer = self.client.get(self.target("Static", "/files/download?path=" + fh.quote(relative)),
                                 self.auth("Static"))
        if self.expect("download", answer, 200):
            if answer.body != self.soak.static_files[relative]:
                self.fail("download", f"{relative}: {len(answer.body)} bytes differ from the file")
            disposition = f'attachment; filename="{os.path.basename(relative)}"'
            if answer.header("content-disposition") != disposition:
                self.fail("download", f"disposition {answer.header('content-disposition')!r}")

    def byte_range(self):
        relative = self.rng.choice([p for p, c in self.soak.static_files.items() if c])
        content = self.soak.static_files[relative]
        total = len(content)
        target = "/media/stream?path=" + fh.quote("/" + relative)
        headers = {}
        if self.rng.random() < 0.5:
            headers.update(self.auth("Static"))
        else:
            target += "&token=" + self.tokens["Static"]
        kind = self.rng.randrange(5)
        if kind == 0:
            answer = self.client.get(self.target("Static", target), headers)
            if self.expect("byte_range", answer, 200) and (
                    answer.body != content or answer.header("content-length") != str(total)):
                self.fail("byte_range", f"{relative}: whole body differs")
            return
        if kind == 1:
            headers["Range"] = f"bytes={total}-"
            answer = self.client.get(self.target("Static", target), headers)
            if self.expect("byte_range", answer, 416, b"") and answer.header("content-range") != f"bytes */{total}":
                self.fail("byte_range", f"416 with {answer.header('content-range')!r}")
            return
        if kind == 2:
            n = self.rng.randint(1, total + 10)
            headers["Range"] = f"bytes=-{n}"
            start, end = max(0, total - n), total - 1
        else:
            start = self.rng.randrange(total)
            end = self.rng.randrange(start, total + 100)
            headers["Range"] = f"bytes={start}-{end}" if kind == 3 else f"bytes={start}-"
            end = min(end, total - 1) if kind == 3 else total - 1
        answer = self.client.get(self.target("Static", target), headers)
        if self.expect("byte_range", answer, 206):
            if answer.body != content[start:end + 1] or \
                    answer.header("content-range") != f"bytes {start}-{end}/{total}":
                self.fail("byte_range", f"{relative} {headers['Range']}: "
                                        f"{answer.header('content-range')!r}, {len(answer.body)} bytes")

    def upload(self):
        name = f"f{self.rng.randrange(4)}.bin"
        # Mostly small: every body in flight is buffered whole, and big ones
        # would make the memory level follow the backlog rather than leaks.
        size = self.rng.randint(1, 64 * 1024) if self.rng.random() < 0.98 else self.rng.randint(1, 512 * 1024)
        content = self.rng.randbytes(size)
        content_type, body = fh.multipart([(name, content)], fields=[("note", "soak")])
        headers = {"Content-Type": content_type}
        headers.update(self.auth("Movies"))
        answer = self.client.request("POST", self.target("Movies", "/files/upload?path=" + fh.quote(self.folder)),
                                     body=body, headers=headers)
        if not self.expect("upload", answer, 200, json.dumps({"uploaded": [name]}, separators=(",", ":")).encode()):
            return
        self.files[name] = content
        if self.rng.random() < 0.5:
            back = self.client.get(self.target("Movies", "/files/download?path=" + fh.quote(f"{self.folder}/{name}")),
                                   self.auth("Movies"))
            if self.expect("upload", back, 200) and back.body != content:
                self.fail("upload", f"{name}: read back {len(back.body)} bytes, sent {len(content)}")

    def rename(self):
        source = self.rng.choice(sorted(self.files) + ["missing.bin"])
        target = self.rng.choice([f"g{i}.bin" for i in range(4)] + [f"f{i}.bin" for i in range(4)])
        if target == source:
            return
        body = {"from": f"{self.folder}/{source}", "to": f"{self.folder}/{target}"}
        answer = self.client.send_json("PATCH", self.target("Movies", "/files/rename"), body, self.auth("Movies"))
        if source not in self.files:
            self.expect("rename", answer, 404, NOT_FOUND)
            return
        echoed = json.dumps({"from": "/" + body["from"], "to": "/" + body["to"]}, separators=(",", ":")).encode()
        if self.expect("rename", answer, 200, echoed):
            self.files[target] = self.files.pop(source)

    def mkdir(self):
        top = f"d{self.rng.randrange(3)}"
        path = f"{self.folder}/{top}/e{self.rng.randrange(3)}"
        answer = self.client.post_json(self.target("Movies", "/folders"), {"path": path}, self.auth("Movies"))
        if self.expect("mkdir", answer, 201, json.dumps({"created": "/" + path}, separators=(",", ":")).encode()):
            self.folders.add(top)

    def short_stream(self):
        share = self.rng.choice(["Static", "Movies"])
        stream = fh.EventStream(self.soak.host.port, self.target(share, "/events"), self.tokens[share],
                                source=self.address)
        try:
            if stream.status != 200 or stream.headers.get("content-type") != "text/event-stream" or \
                    stream.headers.get("cache-control") != "no-cache":
                self.fail("short_stream", f"answer {stream.status} {stream.headers}")
                return
            for message in stream.messages(self.rng.uniform(0.3, 1.5)):
                event = fh.parse_event_message(message)
                if event is not None and event["share"] != share:
                    self.fail("short_stream", f"{share} stream carried {event}")
        finally:
            stream.close()

    def wrong_share_pin(self):
        started = self.guesser.post_json(self.target("Decoy", "/pair/start"), {})
        if not self.expect("wrong_share_pin", started, 200):
            return
        answer = self.guesser.post_json(self.target("Decoy", "/pair/confirm"),
                                        {"pairingId": started.json()["pairingId"], "pin": self.soak.wrong_pin,
                                         "clientName": "guesser"})
        if self.expect_one_of("wrong_share_pin", answer, {(401, WRONG_PIN), (429, TOO_MANY)}):
            self.soak.tally.add(f"wrong share pin {answer.status}")

    def wrong_owner_pin(self):
        answer = self.guesser.get("/api/v1/owner/devices", {"x-master-pin": self.soak.wrong_pin})
        if self.expect_one_of("wrong_owner_pin", answer, {(403, OWNER_PIN), (429, TOO_MANY)}):
            self.soak.tally.add(f"wrong owner pin {answer.status}")

    def owner_transfers(self):
        # The guesser spends its own budget, never the owner's way in.
        answer = self.client.get("/api/v1/owner/transfers", {"x-master-pin": self.soak.host.pin})
        if self.expect("owner_transfers", answer, 200):
            transfers = answer.json()["transfers"]
            if len(transfers) > 30 or any(t["direction"] not in ("up", "down") for t in transfers):
                self.fail("owner_transfers", f"{transfers[:3]}… ({len(transfers)})")

    def media_list(self):
        answer = self.client.get(self.target("Static", "/media"), self.auth("Static"))
        if self.expect("media_list", answer, 200):
            paths = [item["path"] for item in answer.json()["items"]]
            if paths != self.soak.media_paths:
                self.fail("media_list", f"paths {paths}")

    def pair_request(self):
        answer = self.client.post_json(self.target("Decoy", "/pair/request"), {"clientName": f"soak-{self.index}"})
        if answer.status == 429:
            self.expect("pair_request", answer, 429, TOO_MANY_WAITING)
            return
        if self.expect("pair_request", answer, 200):
            request_id = answer.json()["requestId"]
            poll = self.client.get(self.target("Decoy", "/pair/poll?requestId=" + fh.quote(request_id)))
            # A full share makes room for a newcomer by dropping a waiting
            # request of an address that holds more than one, and this
            # client's address is shared by others: its request may be gone,
            # but no more of them than the host dropped (counted at the end).
            if self.expect_one_of("pair_request", poll, {(200, b'{"status":"pending"}'), (404, UNKNOWN_REQUEST)}):
                if poll.status == 404:
                    self.soak.tally.add("pair poll unknown")

    def repair(self):
        if self.repairs >= REPAIRS_PER_CLIENT:
            return self.misc()
        self.repairs += 1
        old = self.tokens["Movies"]
        self.tokens["Movies"] = fh.pair_with_pin(self.client, self.soak.ids["Movies"], self.soak.host.pin,
                                                 f"movies-{self.index}")
        # The earlier token of the same device stays valid.
        answer = self.client.get(self.target("Movies", "/files?path=" + fh.quote(self.folder)), fh.bearer(old))
        self.expect("repair", answer, 200)

    def misc(self):
        answer = self.client.get(self.rng.choice(["/health", "/api/v1/health"]))
        self.expect("misc", answer, 200, HEALTH)
        shares = self.client.get("/api/v1/shares")
        if self.expect("misc", shares, 200):
            names = [s["name"] for s in shares.json()["shares"]]
            if names != ["Decoy", "Movies", "Static"]:
                self.fail("misc", f"shares {names}")


def rss_growth_failure(samples, t0, duration):
    """None when resident memory stayed flat over the second half, else why.

    The trend is the Theil-Sen slope of the second half's samples: the
    median of the slopes between every pair of them. A leak grows with the
    traffic, steadily, and so moves that median; the peaks that a burst of
    uploads gives (each body is buffered whole) and allocator caches that
    settle come and go, and move a few pairs only, where a maximum or a
    least-squares fit would follow them. The growth the trend gives over the
    second half may not exceed RSS_GROWTH_FRACTION of the level at half
    time, nor RSS_GROWTH_FLOOR_KIB, whichever is more."""
    half = [(t, rss) for t, rss, _ in samples if t >= t0 + duration / 2]
    if len(half) < 10:
        return f"too few memory samples in the second half ({len(half)})"
    slopes = [(b[1] - a[1]) / (b[0] - a[0]) for i, a in enumerate(half) for b in half[i + 1:] if b[0] > a[0]]
    slope = statistics.median(slopes)  # KiB per second
    level = statistics.median(rss for _, rss in half[:max(3, len(half) // 10)])
    growth = slope * (half[-1][0] - half[0][0])
    allowed = max(level * RSS_GROWTH_FRACTION, RSS_GROWTH_FLOOR_KIB)
    print(f"rss: {level:.0f} KiB at half time, trend {slope:+.1f} KiB/s, {growth:+.0f} KiB over the second half"
          f" (allowed {allowed:.0f}); max over the run {max(r for _, r, _ in samples)} KiB")
    if growth > allowed:
        return (f"resident memory kept growing over the second half: {growth:.0f} KiB from {level:.0f} KiB"
                f" ({slope:.1f} KiB/s)")
    return None


class SoakTest(unittest.TestCase):
    def test_mixed_traffic_leaves_no_trace(self):
        seed = int(os.environ.get("QUILLET_SOAK_SEED", random.randrange(1 << 30)))
        print(f"seed {seed} (QUILLET_SOAK_SEED reproduces the traffic)")
        threading.stack_size(512 * 1024)
        with fh.temp_folder("soak") as work:
            roots = {name: os.path.join(work, name.lower()) for name in ("Static", "Movies", "Decoy")}
            for root in roots.values():
                os.makedirs(root)
            static_files = make_static_tree(roots["Static"])
            shares = [
                {"name": "Static", "path": roots["Static"], "scope": "local", "readOnly": True, "password": None},
                {"name": "Movies", "path": roots["Movies"], "scope": "local", "readOnly": False, "password": None},
                {"name": "Decoy", "path": roots["Decoy"], "scope": "local", "readOnly": False, "password": None},
            ]
            # The state's debug lines tell each pairing request the host
            # dropped to make room for another.
            with fh.Host(ARGS.serve_fixture, work, shares, state_db=os.path.join(work, "state.db"),
                         env={"QUILLET_LOG": "info,quillet_server::state=debug"}) as host:
                # Every client comes from 127.0.0.1 here, where on a LAN
                # each device would be a peer of its own.
                host.config["listener"] = {"maxConnectionsPerPeer": 4 * CLIENTS}
                host.start()
                self.run_soak(host, static_files, seed)

    def run_soak(self, host, static_files, seed):
        probe = fh.Client(host.port)
        self.assertEqual(probe.get("/health").status, 200)
        probe.close()
        time.sleep(0.5)
        fd_before = fh.fd_count(host.pid)
        targets_before = fh.fd_targets(host.pid)

        soak = Soak(host, static_files, seed)
        clients = [SoakClient(soak, i) for i in range(CLIENTS)]
        for client in clients:
            client.start()
        sampler = fh.Sampler(host.pid, SAMPLE_EVERY)
        soak.barrier.wait()
        while time.monotonic() < soak.deadline:
            if not host.alive():
                # Ends the run: every client's next request fails anyway.
                soak.deadline = time.monotonic()
                break
            time.sleep(SAMPLE_EVERY)
        samples = sampler.stop()
        join_by = soak.deadline + 90
        for client in clients:
            client.join(max(0.0, join_by - time.monotonic()))
        hung = [c.name for c in clients if c.is_alive()]
        if not host.alive():
            tail = "\n  ".join(host.log_text().splitlines()[-8:])
            self.fail(f"the host died {time.monotonic() - soak.t0:.1f} s into the run with exit code "
                      f"{host.proc.poll()}; its log ends:\n  {tail}\nfirst client failures:\n  " +
                      "\n  ".join(soak.failures.items[:10]))
        print(f"tally: {dict(sorted(soak.tally.counts.items()))}")
        print(f"file descriptors: {fd_before} before, peak {max((f for _, _, f in samples), default=0)} during the run")
        print("latencies:\n  " + "\n  ".join(soak.tally.latency_lines()))

        fd_after = self.settle_descriptors(host, soak, fd_before)
        problems = []
        if hung:
            problems.append(f"{len(hung)} clients still running 90 s after the end: {hung[:5]}")
        if soak.failures.total:
            problems.append(f"{soak.failures.total} unexpected answers, first ones:\n  " +
                            "\n  ".join(soak.failures.items[:40]))
        if soak.tally.counts.get("wrong share pin 429", 0) == 0:
            problems.append("the wrong share PINs never reached the attempt limit")
        if soak.tally.counts.get("wrong owner pin 429", 0) == 0:
            problems.append("the wrong owner PINs never reached the attempt limit")
        if fd_after > fd_before:
            leaked = sorted(set(fh.fd_targets(host.pid)) - set(targets_before))
            problems.append(f"{fd_after} file descriptors open after the clients ended, {fd_before} before: "
                            f"{leaked[:20]}")
        if ARGS.sanitized:
            # The sanitizer's allocator keeps freed blocks in quarantine, so
            # its resident size says nothing about leaks (its leak check at
            # exit does).
            print("rss: not judged in a sanitizer build")
        else:
            growth = rss_growth_failure(samples, soak.t0, DURATION)
            if growth:
                problems.append(growth)
        code = host.stop()
        if code != 0:
            problems.append(f"host exited with {code} after SIGTERM")
        # A poll finds its request unknown only once the host dropped it to
        # make room: more such answers than drops are requests lost.
        unknown = soak.tally.counts.get("pair poll unknown", 0)
        dropped = host.log_text().count(MADE_ROOM_LOG)
        print(f"pairing requests: {unknown} polls found theirs unknown, the host dropped {dropped} to make room")
        if unknown > dropped:
            problems.append(f"{unknown} polls found their pairing request unknown, but the host dropped only "
                            f"{dropped} to make room")
        errors = host.log_lines("ERROR")
        if errors:
            problems.append(f"{len(errors)} ERROR lines in the host's log:\n  " + "\n  ".join(errors[:20]))
        self.assertFalse(problems, "\n".join(problems))

    def settle_descriptors(self, host, soak, fd_before):
        """Waits, bounded, for the descriptors to come back. A stream whose
        client left is only noticed when the host writes to it, so an event
        on each streamed share every half second (a download, an upload)
        gives every dead stream something to write."""
        nudge = fh.Client(host.port)
        token = fh.pair_with_pin(nudge, soak.ids["Static"], host.pin, "nudge")
        movies_token = fh.pair_with_pin(nudge, soak.ids["Movies"], host.pin, "nudge")
        nudge.close()
        give_up = time.monotonic() + FD_SETTLE_LIMIT
        count = fh.fd_count(host.pid)
        while count > fd_before and time.monotonic() < give_up:
            nudge.get(fh.api(soak.ids["Static"], "/files/download?path=one.txt"), fh.bearer(token))
            content_type, body = fh.multipart([("nudge.txt", b"nudge")])
            headers = {"Content-Type": content_type}
            headers.update(fh.bearer(movies_token))
            nudge.request("POST", fh.api(soak.ids["Movies"], "/files/upload"), body=body, headers=headers)
            nudge.close()
            time.sleep(0.5)
            count = fh.fd_count(host.pid)
        return count


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve-fixture", required=True)
    parser.add_argument("--sanitized", action="store_true", help="the host is a sanitizer build")
    ARGS, rest = parser.parse_known_args()
    fh.install_sigterm_cleanup()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
