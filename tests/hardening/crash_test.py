#!/usr/bin/python3
"""Crash safety: the test host is killed with SIGKILL in the middle of a
burst of uploads and pairings, twenty times over one state database.

After every kill the database passes PRAGMA integrity_check, every file
under its final name holds exactly the bytes of the upload that named it,
and left-over temporary files carry only names no upload can take; after
every restart the host serves again and every pairing that was answered 200
before any kill still opens its share.
"""

import argparse
import contextlib
import os
import random
import sys
import threading
import time
import unittest
import uuid
from concurrent.futures import ThreadPoolExecutor

import fixture_host as fh

ROUNDS = 20
UPLOADERS = 6
UPLOADS_PER_UPLOADER = 4  # per round
PAIRERS = 4
PAIRINGS_PER_PAIRER = 5  # per round
REQUESTERS = 2
REQUESTS_PER_REQUESTER = 3  # per round
KILL_AFTER = (0.15, 1.2)  # seconds into the burst, drawn per round
BURST_LIMIT = 20.0  # the burst's threads give up by then at the latest

ARGS = None


class Ledger:
    """What the host was sent and what it answered, across all rounds."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}  # file name -> bytes of every upload attempted
        self.answered = set()  # names whose upload was answered 200
        self.tokens = []  # (round, how, token) of pairings answered 200
        self.unexpected = []

    def note(self, text):
        with self.lock:
            if len(self.unexpected) < 100:
                self.unexpected.append(text)


class Burst:
    def __init__(self, host, share_id, token, ledger, round_no, rng):
        self.host = host
        self.host_token = token
        self.share_id = share_id
        self.ledger = ledger
        self.round_no = round_no
        self.rng = rng
        self.killed = threading.Event()
        self.give_up = time.monotonic() + BURST_LIMIT

    def running(self):
        return not self.killed.is_set() and time.monotonic() < self.give_up

    def guarded(self, what, step):
        """Runs `step` until it reports it is done; a failed request after
        the kill is expected, before it a finding."""
        client = fh.Client(self.host.port, timeout=10)
        try:
            while self.running():
                try:
                    if not step(client):
                        return
                except Exception as error:  # noqa: BLE001
                    client.close()
                    if not self.killed.is_set():
                        self.ledger.note(f"round {self.round_no} {what}: {error!r} before the kill")
                    return
        finally:
            client.close()

    def uploader(self, index):
        rng = random.Random(self.rng.random())
        done = [0]

        def step(client):
            if done[0] >= UPLOADS_PER_UPLOADER:
                return False
            name = f"r{self.round_no:02d}-u{index}-{done[0]}.bin"
            content = rng.randbytes(rng.randint(16 * 1024, 1536 * 1024))
            with self.ledger.lock:
                self.ledger.sent[name] = content
            content_type, body = fh.multipart([(name, content)])
            headers = {"Content-Type": content_type}
            headers.update(fh.bearer(self.host_token))
            answer = client.request("POST", fh.api(self.share_id, "/files/upload"), body=body, headers=headers)
            done[0] += 1
            if answer.status == 200 and answer.json() == {"uploaded": [name]}:
                with self.ledger.lock:
                    self.ledger.answered.add(name)
            elif not self.killed.is_set():
                self.ledger.note(f"round {self.round_no} upload {name}: {answer!r}")
            return True

        self.guarded(f"uploader {index}", step)

    def pairer(self, index):
        done = [0]

        def step(client):
            if done[0] >= PAIRINGS_PER_PAIRER:
                return False
            done[0] += 1
            started = client.post_json(fh.api(self.share_id, "/pair/start"), {})
            if started.status != 200:
                self.ledger.note(f"round {self.round_no} pair/start: {started!r}")
                return False
            confirmed = client.post_json(fh.api(self.share_id, "/pair/confirm"),
                                         {"pairingId": started.json()["pairingId"], "pin": self.host.pin,
                                          "clientName": f"r{self.round_no}-p{index}"})
            if confirmed.status == 200:
                with self.ledger.lock:
                    self.ledger.tokens.append((self.round_no, "pin", confirmed.json()["token"]))
            else:
                self.ledger.note(f"round {self.round_no} pair/confirm: {confirmed!r}")
            return True

        self.guarded(f"pairer {index}", step)

    def requester(self, index):
        done = [0]

        def step(client):
            if done[0] >= REQUESTS_PER_REQUESTER:
                return False
            done[0] += 1
            asked = client.post_json(fh.api(self.share_id, "/pair/request"),
                                     {"clientName": f"r{self.round_no}-q{index}"})
            if asked.status != 200:
                self.ledger.note(f"round {self.round_no} pair/request: {asked!r}")
                return False
            approved = client.post_json("/api/v1/_admin/pairs/approve", {"code": asked.json()["code"]})
            if approved.status != 200:
                self.ledger.note(f"round {self.round_no} approve: {approved!r}")
                return False
            poll = client.get(fh.api(self.share_id, "/pair/poll?requestId=" + fh.quote(asked.json()["requestId"])))
            if poll.status == 200 and poll.json().get("status") == "approved":
                # The approval was answered, so the client behind this
                # token was saved before the answer left.
                with self.ledger.lock:
                    self.ledger.tokens.append((self.round_no, "request", poll.json()["token"]))
            else:
                self.ledger.note(f"round {self.round_no} poll: {poll!r}")
            return True

        self.guarded(f"requester {index}", step)

    def run(self, kill_after):
        threads = [threading.Thread(target=self.uploader, args=(i,)) for i in range(UPLOADERS)]
        threads += [threading.Thread(target=self.pairer, args=(i,)) for i in range(PAIRERS)]
        threads += [threading.Thread(target=self.requester, args=(i,)) for i in range(REQUESTERS)]
        for thread in threads:
            thread.start()
        time.sleep(kill_after)
        self.killed.set()
        self.host.kill()
        for thread in threads:
            thread.join(max(0.0, self.give_up + 15 - time.monotonic()))
        return [t for t in threads if t.is_alive()]


def check_share_files(root, ledger):
    """Problems with the files under the share after a kill; removes what
    it checked, so the share does not fill the disk over the rounds."""
    problems = []
    leftovers = 0
    present = set()
    with os.scandir(os.fsencode(root)) as entries:
        for entry in entries:
            name = entry.name
            if fh.UPLOAD_TEMP_NAME.match(name):
                leftovers += 1
                os.unlink(entry.path)
                continue
            text = os.fsdecode(name)
            if not entry.is_file(follow_symlinks=False):
                problems.append(f"unexpected entry {text!r} in the share")
                continue
            with open(entry.path, "rb") as f:
                content = f.read()
            sent = ledger.sent.get(text)
            if sent is None:
                problems.append(f"{text!r} was never uploaded")
            elif content != sent:
                problems.append(f"{text!r} holds {len(content)} bytes that differ from the {len(sent)} sent"
                                f" ({'answered 200' if text in ledger.answered else 'unanswered'})")
            present.add(text)
            os.unlink(entry.path)
    missing = sorted(ledger.answered - present)
    if missing:
        problems.append(f"uploads answered 200 are gone: {missing[:10]}")
    # Names are never reused, so what this kill left is settled: the next
    # round starts afresh.
    ledger.answered.clear()
    ledger.sent.clear()
    return problems, leftovers


def tokens_refused(host, share_id, tokens):
    """The tokens that no longer open the share."""
    def check(chunk):
        client = fh.Client(host.port)
        refused = []
        try:
            for round_no, how, token in chunk:
                answer = client.get(fh.api(share_id, "/files"), fh.bearer(token))
                if answer.status != 200:
                    refused.append(f"{how} pairing of round {round_no}: {answer!r}")
        finally:
            client.close()
        return refused

    chunks = [tokens[i::8] for i in range(8)]
    with ThreadPoolExecutor(8) as pool:
        return [item for found in pool.map(check, chunks) for item in found]


class CrashTest(unittest.TestCase):
    def test_kill_during_uploads_and_pairings(self):
        seed = int(os.environ.get("QUILLET_CRASH_SEED", random.randrange(1 << 30)))
        print(f"seed {seed} (QUILLET_CRASH_SEED reproduces the kill times and contents)")
        rng = random.Random(seed)
        with fh.temp_folder("crash") as work:
            root = os.path.join(work, "drop")
            os.makedirs(root)
            db = os.path.join(work, "state", "quillet-state.db")
            os.makedirs(os.path.dirname(db))
            # A fixed id: tokens belong to a share id, and the host draws a
            # new one at every start for a share configured without.
            shares = [{"id": str(uuid.UUID(int=rng.getrandbits(128), version=4)), "name": "Drop", "path": root,
                       "scope": "local", "readOnly": False, "password": None}]
            ledger = Ledger()
            problems = []
            leftovers = 0
            with fh.Host(ARGS.serve_fixture, work, shares, state_db=db) as host:
                for round_no in range(ROUNDS + 1):
                    host.start()
                    share_id = host.share_id("Drop")
                    refused = tokens_refused(host, share_id, ledger.tokens)
                    problems += [f"after kill {round_no}: {r}" for r in refused]
                    if round_no == ROUNDS:
                        break
                    setup = fh.Client(host.port)
                    token = fh.pair_with_pin(setup, share_id, host.pin, f"uploader-{round_no}")
                    setup.close()
                    ledger.tokens.append((round_no, "pin", token))
                    burst = Burst(host, share_id, token, ledger, round_no, rng)
                    hung = burst.run(rng.uniform(*KILL_AFTER))
                    if hung:
                        problems.append(f"round {round_no}: {len(hung)} burst threads still running")

                    rows, tables = fh.integrity_of_copy(db, os.path.join(work, "check"))
                    if rows != ["ok"]:
                        problems.append(f"after kill {round_no + 1}: integrity_check says {rows[:5]}")
                    if not tables:
                        problems.append(f"after kill {round_no + 1}: the database holds no table")
                    found, left = check_share_files(root, ledger)
                    leftovers += left
                    problems += [f"after kill {round_no + 1}: {p}" for p in found]
                code = host.stop()
                if code != 0:
                    problems.append(f"the last start exited with {code} after SIGTERM")
                store_warnings = host.log_lines("WARN", "quillet_server::state")
                errors = host.log_lines("ERROR")
            rows, _ = fh.integrity_of_copy(db, os.path.join(work, "check"))
            if rows != ["ok"]:
                problems.append(f"after the clean stop: integrity_check says {rows[:5]}")
            print(f"{len(ledger.tokens)} pairings answered before kills and checked after each restart;"
                  f" {leftovers} temporary upload files left by kills")
            problems += [f"state database: {line}" for line in store_warnings[:10]]
            problems += [f"log: {line}" for line in errors[:10]]
            problems += ledger.unexpected
            self.assertFalse(problems, "\n".join(problems))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve-fixture", required=True)
    parser.add_argument("--sanitized", action="store_true")
    ARGS, rest = parser.parse_known_args()
    fh.install_sigterm_cleanup()
    with contextlib.suppress(AttributeError):
        sys.stdout.reconfigure(line_buffering=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
