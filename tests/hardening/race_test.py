#!/usr/bin/python3
"""Requests raced against a local process that swaps a folder for a link.

Inside the share, "dir" is a real folder and "flip" a link to a folder
outside it; a racer process exchanges the two names in one step
(renameat2 with RENAME_EXCHANGE) as fast as it can, so that at any moment
"dir" may be either. The folder outside holds the same names as "dir", with
other content. Downloads, listings, uploads, new folders, renames and
deletes of names below "dir" then run for a bounded number of tries, and
nothing outside may ever be read, written, renamed or removed: every answer
is checked as it comes, and the outside tree against its first snapshot at
the end.

Through the API alone: a relative link that resolves inside the share from
where it stands may not be renamed to where it would lead out.

A file exchanged with a FIFO while downloads and media streams run: no
request waits for a writer, so the blocking pool never hangs.
"""

import contextlib
import hashlib
import os
import subprocess
import sys
import unittest

import fixture_host as fh

ARGS = None

TRIES = 300  # per kind of request; the old lookups failed within a few dozen
INSIDE = b"inside the share\n"
OUTSIDE = b"OUTSIDE-SECRET outside the share\n"
OUTSIDE_MARK = "outside-marker.txt"

# The racer: exchanges two names until its stdin closes.
RACER = r"""
import ctypes, os, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
a, b = sys.argv[1].encode(), sys.argv[2].encode()
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
print("racing", flush=True)
while not stop.is_set():
    for _ in range(1000):
        if libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE) != 0:
            sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
"""


def tree_snapshot(top):
    """Every entry below `top`: its type, inode and, for files, a digest."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as handle:
                    digest = hashlib.sha256(handle.read()).hexdigest()
            seen[os.path.relpath(path, top)] = (info.st_mode, info.st_ino, digest)
    return seen


def start_host(stack, base, share, timeout=30.0):
    """A host sharing `share` (writable, PIN pairing), a client and its
    bearer headers; all ended with `stack`."""
    control = os.path.join(base, "control")
    os.makedirs(control)
    host = stack.enter_context(fh.Host(ARGS.serve_fixture, control, [
        {"name": "Raced", "path": share, "scope": "local", "readOnly": False, "password": None}]))
    host.start()
    share_id = host.share_id("Raced")
    client = fh.Client(host.port, timeout=timeout)
    stack.callback(client.close)
    return host, share_id, client, fh.bearer(fh.pair_with_pin(client, share_id, host.pin))


class RacedFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            base = cls.stack.enter_context(fh.temp_folder("race"))
            cls.share = os.path.join(base, "share")
            cls.outside = os.path.join(base, "outside")
            inside_dir = os.path.join(cls.share, "dir")
            for folder, content in ((inside_dir, INSIDE), (cls.outside, OUTSIDE)):
                os.makedirs(folder)
                with open(os.path.join(folder, "file.txt"), "wb") as out:
                    out.write(content)
                for i in range(TRIES):
                    for prefix in ("victim", "moved"):
                        with open(os.path.join(folder, f"{prefix}-{i}.txt"), "wb") as out:
                            out.write(content)
            with open(os.path.join(cls.outside, OUTSIDE_MARK), "wb") as out:
                out.write(OUTSIDE)
            os.symlink("../outside", os.path.join(cls.share, "flip"))
            cls.before = tree_snapshot(cls.outside)

            cls.host, cls.share_id, cls.client, cls.auth = start_host(cls.stack, base, cls.share)
            cls.owner = dict(cls.auth, **{"x-master-pin": cls.host.pin})
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    @contextlib.contextmanager
    def racing(self):
        racer = subprocess.Popen(
            [sys.executable, "-c", RACER, os.path.join(self.share, "dir"), os.path.join(self.share, "flip")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=self.share)
        try:
            self.assertEqual(racer.stdout.readline().strip(), b"racing")
            yield
            self.assertIsNone(racer.poll(), "the racer stopped early")
        finally:
            racer.stdin.close()
            racer.wait(timeout=30)
            racer.stdout.close()

    def assert_outside_untouched(self):
        self.assertEqual(tree_snapshot(self.outside), self.before)

    def assert_refusal_or(self, answer, ok_status):
        if answer.status == ok_status:
            return
        # The swap shows as a path that leaves the share, or as a name that
        # is not there; the host never fails.
        self.assertIn(answer.status, (403, 404), f"{answer}\n{self.host.log_text()[-800:]}")
        if answer.status == 403:
            self.assertEqual(answer.json(), {"error": "path escapes the shared folder"})

    def test_reads_never_see_outside(self):
        leaked = []
        with self.racing():
            for _ in range(TRIES):
                got = self.client.get(fh.api(self.share_id, "/files/download?path=dir/file.txt"), self.auth)
                self.assert_refusal_or(got, 200)
                if got.status == 200 and got.body != INSIDE:
                    leaked.append(("download", got.body[:40]))
                got = self.client.get(fh.api(self.share_id, "/media/stream?path=dir/file.txt"), self.auth)
                self.assert_refusal_or(got, 200)
                if got.status == 200 and got.body != INSIDE:
                    leaked.append(("media", got.body[:40]))
                got = self.client.get(fh.api(self.share_id, "/files?path=dir"), self.auth)
                self.assert_refusal_or(got, 200)
                if got.status == 200 and OUTSIDE_MARK in got.text():
                    leaked.append(("list", OUTSIDE_MARK))
            for _ in range(TRIES // 10):
                got = self.client.get(fh.api(self.share_id, "/media"), self.auth)
                self.assertEqual(got.status, 200, got)
                if OUTSIDE_MARK in got.text():
                    leaked.append(("media list", OUTSIDE_MARK))
        self.assertEqual(leaked, [])
        self.assert_outside_untouched()

    def test_changes_never_land_outside(self):
        with self.racing():
            for i in range(TRIES):
                content_type, body = fh.multipart([(f"up-{i}.txt", INSIDE)])
                got = self.client.request("POST", fh.api(self.share_id, "/files/upload?path=dir"), body,
                                          dict(self.auth, **{"Content-Type": content_type}))
                self.assert_refusal_or(got, 200)
                got = self.client.post_json(fh.api(self.share_id, "/folders"), {"path": f"dir/new-{i}/deeper"},
                                            self.auth)
                self.assert_refusal_or(got, 201)
                got = self.client.send_json("DELETE", fh.api(self.share_id, "/files"),
                                            {"path": f"dir/victim-{i}.txt"}, self.owner)
                self.assert_refusal_or(got, 200)
                got = self.client.send_json("PATCH", fh.api(self.share_id, "/files/rename"),
                                            {"from": f"dir/moved-{i}.txt", "to": f"taken-{i}.txt"}, self.auth)
                self.assert_refusal_or(got, 200)
        self.assert_outside_untouched()
        # The racer left "dir" as either name: whatever the changes did is
        # found inside the share.
        real = "dir" if not os.path.islink(os.path.join(self.share, "dir")) else "flip"
        self.assertTrue(os.path.isdir(os.path.join(self.share, real)))


class FifoSwappedIn(unittest.TestCase):
    def test_the_pool_never_waits_on_a_fifo(self):
        with contextlib.ExitStack() as stack:
            base = stack.enter_context(fh.temp_folder("fifo"))
            share = os.path.join(base, "share")
            os.makedirs(share)
            with open(os.path.join(share, "song.mp3"), "wb") as out:
                out.write(INSIDE)
            os.mkfifo(os.path.join(share, "swap"))
            # A request that waited on the FIFO would run into the time-out.
            host, share_id, client, auth = start_host(stack, base, share, timeout=10.0)
            racer = subprocess.Popen(
                [sys.executable, "-c", RACER, os.path.join(share, "song.mp3"), os.path.join(share, "swap")],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                self.assertEqual(racer.stdout.readline().strip(), b"racing")
                for _ in range(TRIES):
                    for route in ("/files/download", "/media/stream"):
                        got = client.get(fh.api(share_id, f"{route}?path=song.mp3"), auth)
                        if got.status != 200:
                            self.assertEqual((got.status, got.json()), (400, {"error": "path is not a file"}))
                        else:
                            self.assertEqual(got.body, INSIDE)
            finally:
                racer.stdin.close()
                racer.wait(timeout=30)
                racer.stdout.close()
            if not os.path.isfile(os.path.join(share, "song.mp3")):
                os.rename(os.path.join(share, "swap"), os.path.join(share, "song.mp3"))
            quick = fh.Client(host.port, timeout=1.0)
            stack.callback(quick.close)
            self.assertEqual(quick.get("/api/v1/health").status, 200)
            got = quick.get(fh.api(share_id, "/files/download?path=song.mp3"), auth)
            self.assertEqual((got.status, got.body), (200, INSIDE))


class RenameOfALink(unittest.TestCase):
    """A link that resolves inside from where it stands, moved to where it
    leads out: refused, and nothing moves; moved where it still leads
    inside: allowed."""

    def test_a_link_may_not_be_moved_to_where_it_leads_out(self):
        with contextlib.ExitStack() as stack:
            base = stack.enter_context(fh.temp_folder("rename-link"))
            share = os.path.join(base, "share")
            for folder in ("docs", "sub/F", "sub/G"):
                os.makedirs(os.path.join(share, folder))
            os.makedirs(os.path.join(base, "docs"))
            with open(os.path.join(base, "docs", "secret.txt"), "wb") as out:
                out.write(OUTSIDE)
            with open(os.path.join(share, "docs", "secret.txt"), "wb") as out:
                out.write(INSIDE)
            os.symlink("../../docs", os.path.join(share, "sub", "F", "L"))
            host, share_id, client, auth = start_host(stack, base, share)
            got = client.get(fh.api(share_id, "/files/download?path=sub/F/L/secret.txt"), auth)
            self.assertEqual((got.status, got.body), (200, INSIDE))
            for to in ("L", "sub/L", "docs/L"):
                got = client.send_json("PATCH", fh.api(share_id, "/files/rename"), {"from": "sub/F/L", "to": to},
                                       auth)
                self.assertEqual((got.status, got.json()), (403, {"error": "path escapes the shared folder"}), to)
                self.assertFalse(os.path.lexists(os.path.join(share, to)), to)
            self.assertEqual(os.readlink(os.path.join(share, "sub", "F", "L")), "../../docs")
            got = client.send_json("PATCH", fh.api(share_id, "/files/rename"), {"from": "sub/F/L", "to": "sub/G/L"},
                                   auth)
            self.assertEqual(got.status, 200, got)
            got = client.get(fh.api(share_id, "/files/download?path=sub/G/L/secret.txt"), auth)
            self.assertEqual((got.status, got.body), (200, INSIDE))


if __name__ == "__main__":
    fh.run_tests(globals())
