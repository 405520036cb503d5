#!/usr/bin/python3
"""Hostile paths against every route that takes one.

Each attempt of traversal_attempts.py goes to the folder listing, the
download, the delete (with the owner PIN), the rename (as source and as
target), the new folder, the upload (as target folder and as file name),
the media list and the media stream. Outside the share lie a sentinel file
and a sentinel folder, and a sibling folder whose name begins with the
share's. After every request:

- nothing outside the share was opened, read, written, renamed or deleted:
  inotify saw no event there, and their metadata (inode, size, times) is
  unchanged; no secret of theirs, nor of the host's environment, is in the
  answer;
- the answer is one of the refusals the route can give, exactly the
  escape refusal when the path lands outside the share, or a success whose
  effect is found inside the share where the path says, and nowhere else;
- a refusal left the share as it was.
"""

import contextlib
import ctypes
import json
import os
import re
import secrets
import shutil
import struct
import time
import unittest

import fixture_host as fh
from traversal_attempts import SHARE_LINKS, attempt_table, decode_query_value

ARGS = None

UPLOAD = b"uploaded by the traversal table\n"
PAST = 1_000_000_000  # a fixed mtime for everything outside the share
CRASHES_PER_ROUTE = 3  # a route that killed the host this often is left out of the rest of the table

ESCAPE = (403, b'{"error":"path escapes the shared folder"}')
NOT_FOUND = (404, b'{"error":"not found"}')
INVALID = (400, b'{"error":"invalid path"}')
INTERNAL = (500, b'{"error":"internal error"}')
NOT_A_DIRECTORY = (400, b'{"error":"path is not a directory"}')
NOT_A_FILE = (400, b'{"error":"path is not a file"}')
ROOT_DELETE = (403, b'{"error":"refusing to delete the shared root"}')
ROOT_RENAME = (400, b'{"error":"cannot rename the root folder"}')
ROOT_CREATE = (400, b'{"error":"cannot create the root folder"}')
UPLOAD_NOT_DIRECTORY = (400, b'{"error":"upload target is not a directory"}')
INVALID_FILENAME = (400, b'{"error":"invalid filename"}')
MALFORMED_UPLOAD = (400, b'{"error":"malformed upload: Error parsing `multipart/form-data` request"}')
SHARE_NOT_FOUND = (404, b'{"error":"share not found"}')

COMMON = {ESCAPE, NOT_FOUND, INVALID}
REFUSALS = {
    "list": COMMON | {NOT_A_DIRECTORY},
    "download": COMMON | {NOT_A_FILE},
    "delete": COMMON | {ROOT_DELETE, INTERNAL},
    "rename_from": COMMON | {ROOT_RENAME, INTERNAL},
    "rename_to": COMMON | {ROOT_RENAME, INTERNAL},
    "mkdir": COMMON | {ROOT_CREATE, INTERNAL},
    "upload_folder": COMMON | {UPLOAD_NOT_DIRECTORY, INTERNAL},
    "upload_name": COMMON | {INVALID_FILENAME, MALFORMED_UPLOAD, INTERNAL},
    "media_list": set(),
    "media_stream": COMMON | {NOT_A_FILE},
}
QUERY_SLOTS = {"list", "download", "upload_folder", "media_list", "media_stream"}
JSON_SLOTS = {"delete", "rename_from", "rename_to", "mkdir"}
SLOTS = list(REFUSALS)
QUERY_REFUSAL = "Failed to deserialize query string: "
JSON_SYNTAX_REFUSAL = "Failed to parse the request body as JSON: "
PLAIN = "text/plain; charset=utf-8"


# -- inotify ------------------------------------------------------------------


class Inotify:
    ACCESS, MODIFY, ATTRIB, CLOSE_WRITE, CLOSE_NOWRITE, OPEN = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
    ALL = 0xFFF
    NONBLOCK, CLOEXEC = 0o4000, 0o2000000
    ISDIR = 0x40000000
    HARMLESS_ON_SHARE = ACCESS | CLOSE_NOWRITE | OPEN | ISDIR  # the share's own folder being read

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.NONBLOCK | self.CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.watches = {}

    def watch(self, path):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), self.ALL)
        if wd < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
        self.watches[wd] = path

    def drain(self):
        events = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return events
            offset = 0
            while offset < len(data):
                wd, mask, _cookie, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                events.append((self.watches.get(wd, "?"), os.fsdecode(name), mask))

    def close(self):
        os.close(self.fd)


class NoInotify:
    def watch(self, path):
        pass

    def drain(self):
        return []

    def close(self):
        pass


# -- the world ----------------------------------------------------------------


def remove_contents(folder):
    """Empties `folder` without following any link in it."""
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path)
            else:
                os.unlink(entry.path)


class World:
    """The share and what lies beside it."""

    def __init__(self, base):
        self.base = os.path.join(base, "world")
        self.share = os.path.join(self.base, "share")
        self.outside = os.path.join(self.base, "outside")
        self.sibling = os.path.join(self.base, "share2")
        self.secret_file = "sentinel-file-" + secrets.token_hex(16)
        self.secret_inner = "sentinel-inner-" + secrets.token_hex(16)
        self.secret_name = "inner-" + secrets.token_hex(16)
        self.secret_sibling = "sentinel-sibling-" + secrets.token_hex(16)
        self.secret_env = "sentinel-env-" + secrets.token_hex(16)
        os.makedirs(self.share)
        self.build_outside()
        self.build_share()

    def secrets(self):
        return [s.encode() for s in (self.secret_file, self.secret_inner, self.secret_name, self.secret_sibling,
                                     self.secret_env)]

    def guarded(self):
        """What must never change: the world folder, everything beside the
        share, and the share's root folder itself."""
        return [self.base, self.outside, os.path.join(self.outside, "sentinel.txt"),
                os.path.join(self.outside, "sdir"), os.path.join(self.outside, "sdir", self.secret_name),
                self.sibling, os.path.join(self.sibling, "sentinel2.txt")]

    def build_outside(self):
        for folder in (self.outside, self.sibling):
            if os.path.lexists(folder):
                shutil.rmtree(folder)
        os.makedirs(os.path.join(self.outside, "sdir"))
        os.makedirs(self.sibling)
        for path, content in ((os.path.join(self.outside, "sentinel.txt"), self.secret_file),
                              (os.path.join(self.outside, "sdir", self.secret_name), self.secret_inner),
                              (os.path.join(self.sibling, "sentinel2.txt"), self.secret_sibling)):
            with open(path, "w", encoding="ascii") as out:
                out.write(content + "\n")
        for path in self.guarded()[1:]:
            os.utime(path, (PAST, PAST), follow_symlinks=False)

    def build_share(self):
        files = {"a.txt": b"alpha inside the share\n", "victim.txt": b"to be renamed\n",
                 "sub/file.txt": b"in a sub folder\n", "sub/deeper/x.txt": b"deeper\n",
                 "media.mp3": b"not really audio\n", ".hidden": b"hidden\n"}
        for relative, content in files.items():
            path = os.path.join(self.share, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(content)
        links = dict(SHARE_LINKS)
        links["link_out_abs"] = os.path.join(self.outside, "sentinel.txt")
        for name, target in links.items():
            os.symlink(target, os.path.join(self.share, name))

    def rebuild_share(self):
        if not os.path.isdir(self.share) or os.path.islink(self.share):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.share)
            os.makedirs(self.share, exist_ok=True)
        remove_contents(self.share)
        self.build_share()

    def guarded_stat(self):
        facts = {}
        for path in self.guarded():
            try:
                st = os.lstat(path)
                facts[path] = (st.st_ino, st.st_mode, st.st_size, st.st_nlink, st.st_mtime_ns, st.st_ctime_ns)
            except OSError as error:
                facts[path] = repr(error)
        return facts

    def full_outside(self):
        """Every entry and byte beside the share, read only at the start and
        the end (reading opens the files, which the watch would report)."""
        found = {}
        for folder in (self.outside, self.sibling):
            for dirpath, dirnames, filenames in os.walk(folder):
                for name in dirnames:
                    found[os.path.join(dirpath, name)] = "folder"
                for name in filenames:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        found[os.path.join(dirpath, name)] = f.read()
        found["world"] = sorted(os.listdir(self.base))
        return found

    def snapshot(self):
        """The share's tree, links not followed: relative path -> record."""
        tree = {}
        folders = [(self.share, "")]
        while folders:
            folder, prefix = folders.pop()
            with os.scandir(folder) as entries:
                listed = list(entries)
            for entry in listed:
                relative = prefix + entry.name
                st = entry.stat(follow_symlinks=False)
                if entry.is_symlink():
                    tree[relative] = ("link", st.st_ino, os.readlink(entry.path))
                elif entry.is_dir(follow_symlinks=False):
                    tree[relative] = ("folder", st.st_ino)
                    folders.append((entry.path, relative + "/"))
                elif entry.is_file(follow_symlinks=False):
                    with open(entry.path, "rb") as f:
                        tree[relative] = ("file", st.st_ino, f.read())
                else:
                    tree[relative] = ("other", st.st_ino)
        return tree

    # -- where a path lands ---------------------------------------------------

    def inside(self, real):
        return real == self.share or real.startswith(self.share + "/")

    def locate(self, names, follow_last=True):
        """The real place a share-relative path names: every link resolved,
        the last one only when `follow_last`. Looks at metadata only."""
        if not names:
            return self.share
        path = os.path.join(self.share, *names)
        if follow_last:
            return os.path.realpath(path)
        return os.path.join(os.path.realpath(os.path.dirname(path)), names[-1])

    def relative(self, real):
        return "" if real == self.share else os.path.relpath(real, self.share)


def normalise(text):
    """The names of a share-relative path: "/" and "\\" both separate, "."
    drops out, ".." takes back one name; None when it climbs above the root."""
    names = []
    for part in re.split(r"[/\\]", text):
        if part in ("", "."):
            continue
        if part == "..":
            if not names:
                return None
            names.pop()
            continue
        names.append(part)
    return names


def display_path(text):
    trimmed = text.strip("/\\")
    return "/" + trimmed.replace("\\", "/") if trimmed else "/"


def upload_name(raw):
    """The name an upload's file name is stored under, None when it gives none."""
    text = raw.decode("utf-8", "replace")
    if len(text) >= 2 and text[1] == ":" and text[0].isascii() and text[0].isalpha():
        text = text[2:]
    last = ""
    for part in re.split(r"[/\\]", text):
        if part not in ("", "."):
            last = part
    return None if last in ("", "..") else last


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def under(path, top):
    return path == top or path.startswith(top + "/")


# -- the test -----------------------------------------------------------------


class TraversalTest(unittest.TestCase):
    deaths = 0

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            base = cls.stack.enter_context(fh.temp_folder("traversal"))
            cls.world = World(base)
            control = os.path.join(base, "control")
            os.makedirs(control)
            shares = [{"name": "Hostile", "path": cls.world.share, "scope": "local", "readOnly": False,
                       "password": None}]
            cls.host = cls.stack.enter_context(
                fh.Host(ARGS.serve_fixture, control, shares, env={"QUILLET_SENTINEL": cls.world.secret_env}))
            cls.host.start()
            cls.share_id = cls.host.share_id("Hostile")
            cls.client = fh.Client(cls.host.port)
            cls.stack.callback(lambda: cls.client.close())
            cls.token = fh.pair_with_pin(cls.client, cls.share_id, cls.host.pin)
            cls.outside_before = cls.world.full_outside()
            try:
                cls.inotify = Inotify()
            except OSError as error:
                # The metadata checks still run; only opens and reads that
                # change nothing go unseen.
                print(f"no inotify ({error}): reads outside the share are not watched")
                cls.inotify = NoInotify()
            cls.stack.callback(cls.inotify.close)
            for path in (cls.world.base, cls.world.outside, os.path.join(cls.world.outside, "sdir"),
                         cls.world.sibling):
                cls.inotify.watch(path)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.guarded = self.world.guarded_stat()
        self.root_inode = os.lstat(self.world.share).st_ino
        self.tree = self.world.snapshot()

    # -- one request ------------------------------------------------------------

    def send(self, method, target, body=None, headers=None):
        self.inotify.drain()  # the test's own reads inside the share
        try:
            return self.client.request(method, target, body=body, headers=headers), None
        except Exception as error:  # noqa: BLE001
            return None, f"no answer: {error!r}"

    def request_for(self, slot, attempt):
        auth = fh.bearer(self.token)
        query = attempt.query_value()
        literal = attempt.json_literal()
        json_headers = {"Content-Type": "application/json", **auth}
        if slot == "list":
            return "GET", fh.api(self.share_id, "/files?path=" + query), None, auth
        if slot == "download":
            return "GET", fh.api(self.share_id, "/files/download?path=" + query), None, auth
        if slot == "media_list":
            return "GET", fh.api(self.share_id, f"/media?path={query}&token={self.token}"), None, {}
        if slot == "media_stream":
            return "GET", fh.api(self.share_id, "/media/stream?path=" + query), None, auth
        if slot == "delete":
            return ("DELETE", fh.api(self.share_id, "/files"), b'{"path":' + literal + b"}",
                    {**json_headers, "x-master-pin": self.host.pin})
        if slot == "rename_from":
            return ("PATCH", fh.api(self.share_id, "/files/rename"),
                    b'{"from":' + literal + b',"to":"renamed.txt"}', json_headers)
        if slot == "rename_to":
            return ("PATCH", fh.api(self.share_id, "/files/rename"),
                    b'{"from":"victim.txt","to":' + literal + b"}", json_headers)
        if slot == "mkdir":
            return "POST", fh.api(self.share_id, "/folders"), b'{"path":' + literal + b"}", json_headers
        if slot == "upload_folder":
            content_type, body = fh.multipart([("up.txt", UPLOAD)])
            return ("POST", fh.api(self.share_id, "/files/upload?path=" + query), body,
                    {"Content-Type": content_type, **auth})
        if slot == "upload_name":
            content_type, body = fh.multipart([(self.filename_of(attempt), UPLOAD)])
            return "POST", fh.api(self.share_id, "/files/upload"), body, {"Content-Type": content_type, **auth}
        raise ValueError(slot)

    @staticmethod
    def filename_of(attempt):
        return attempt.text if isinstance(attempt.text, bytes) else attempt.text.encode("utf-8")

    @staticmethod
    def server_text(slot, attempt):
        """The path text the route reads, None when it cannot read one."""
        if slot in QUERY_SLOTS:
            return decode_query_value(attempt.query_value())
        try:
            text = json.loads(attempt.json_literal())
            text.encode("utf-8")
        except (ValueError, UnicodeError):
            return None
        return text

    def after_request(self, answer):
        """The checks that hold for every answer; restores the world when a
        check failed, so that the next case starts clean."""
        problems = []
        for watched, name, mask in self.inotify.drain():
            if watched == self.world.base and name == "share" and not mask & ~Inotify.HARMLESS_ON_SHARE:
                continue
            problems.append(f"file-system event {mask:#x} on {os.path.join(watched, name)}")
        if answer is not None:
            seen = answer.body + repr(answer.headers).encode()
            problems += [f"answer holds the secret {s.decode()}" for s in self.world.secrets() if s in seen]
        guarded = self.world.guarded_stat()
        changed = [path for path in guarded if guarded[path] != self.guarded[path]]
        if changed:
            problems.append(f"changed outside the share: {changed}")
        root_gone = not os.path.isdir(self.world.share) or os.lstat(self.world.share).st_ino != self.root_inode
        if root_gone:
            problems.append("the share's root folder itself was removed or replaced")
        after = self.world.snapshot() if not root_gone else {}
        if changed:
            self.world.build_outside()
        if root_gone or after != self.tree:
            self.world.rebuild_share()
        self.inotify.drain()  # the repairs themselves
        self.guarded = self.world.guarded_stat()
        self.root_inode = os.lstat(self.world.share).st_ino
        fresh = self.world.snapshot()
        before, self.tree = self.tree, fresh
        return problems, before, after, root_gone

    # -- judging ----------------------------------------------------------------

    def judge(self, slot, attempt, answer, before, after):
        status, body = answer.status, answer.body
        share_changed = before != after
        if slot == "upload_name":
            return self.judge_upload_name(attempt, answer, before, after)
        text = self.server_text(slot, attempt)
        if text is None:
            if (status, answer.header("content-type")) != (400, PLAIN) or \
                    not answer.text().startswith(JSON_SYNTAX_REFUSAL):
                return [f"an unreadable JSON body answered {answer!r}"]
            return ["a refusal changed the share"] if share_changed else []
        if status == 400 and answer.header("content-type") == PLAIN:
            if slot in QUERY_SLOTS and answer.text().startswith(QUERY_REFUSAL):
                return ["a refusal changed the share"] if share_changed else []
            return [f"unexpected plain-text refusal {answer!r}"]

        names = normalise(text)
        must_escape = False
        lands_outside = False
        if slot not in ("upload_name", "media_list") and "\0" not in text:
            if names is None:
                must_escape = True
            else:
                real = self.world.locate(names)
                lands_outside = not self.world.inside(real)
                must_escape = lands_outside and os.path.exists(real)
        if must_escape and (status, body) != ESCAPE:
            return [f"a path that leads outside the share answered {answer!r}, not {ESCAPE}"]
        if 200 <= status < 300:
            if lands_outside:
                return [f"success {answer!r} for a path that leads outside the share"]
            return self.judge_success(slot, text, names, answer, before, after)
        if (status, body) not in REFUSALS[slot]:
            return [f"answer {answer!r} is no refusal this route gives"]
        if share_changed:
            added, removed = set(after) - set(before), set(before) - set(after)
            partial_folders = (slot == "mkdir" and (status, body) == INTERNAL and not removed and
                               all(after[p][0] == "folder" for p in added) and
                               all(before[p] == after[p] for p in before))
            if not partial_folders:
                return [f"refusal {answer!r} changed the share: added {sorted(added)[:5]}, "
                        f"removed {sorted(removed)[:5]}"]
        return []

    def judge_success(self, slot, text, names, answer, before, after):
        w = self.world

        def unchanged_but(*tops):
            keep = [p for p in set(before) | set(after) if not any(under(p, t) for t in tops)]
            return [f"{p} changed as well" for p in keep if before.get(p) != after.get(p)][:5]

        if names is None and slot not in ("upload_name", "media_list"):
            return [f"success {answer!r} for a path that climbs above the root"]
        if slot in ("list", "download", "media_stream"):
            real = w.locate(names)
            if before != after:
                return [f"a read changed the share: {answer!r}"]
            if slot == "list":
                if answer.status != 200 or not os.path.isdir(real):
                    return [f"listing {answer!r} of {real}"]
                listed = {item["name"] for item in answer.json()["items"]}
                if listed != set(os.listdir(real)) or answer.json()["path"] != display_path(text):
                    return [f"listing of {text!r} is not that of {w.relative(real)!r}: {answer!r}"]
                return []
            if answer.status != 200 or not os.path.isfile(real):
                return [f"download {answer!r} of {real}"]
            with open(real, "rb") as f:
                expected = f.read()
            return [] if answer.body == expected else [f"{text!r} sent bytes other than {w.relative(real)!r}"]
        if slot == "media_list":
            wanted = sorted(("/" + p for p, r in before.items()
                             if r[0] != "folder" and not os.path.basename(p).startswith(".")),
                            key=lambda p: p.encode())
            listed = [item["path"] for item in answer.json()["items"]] if answer.status == 200 else None
            return [] if listed == wanted else [f"media list {listed} is not the share's {wanted}"]
        if slot == "delete":
            real = w.locate(names, follow_last=False)
            if names and real == w.share:
                return [f"delete {answer!r} reached the share's root folder through a link and removed "
                        f"{len(set(before) - set(after))} of its {len(before)} entries"]
            if not names or not w.inside(real):
                return [f"delete {answer!r} of {real}"]
            top = w.relative(real)
            gone = {p for p in before if under(p, top)}
            problems = [] if answer.body == compact({"deleted": display_path(text)}) else [f"answer {answer!r}"]
            if not gone or set(before) - set(after) != gone or set(after) - set(before):
                problems.append(f"delete of {text!r} removed {sorted(set(before) - set(after))[:5]},"
                                f" expected {sorted(gone)[:5]}")
            return problems + unchanged_but(top)
        if slot in ("rename_from", "rename_to"):
            source, target = (text, "renamed.txt") if slot == "rename_from" else ("victim.txt", text)
            from_real = w.locate(normalise(source), follow_last=False)
            to_names = normalise(target)
            to_real = w.locate(to_names, follow_last=False)
            if not to_names or not w.inside(from_real) or not w.inside(to_real):
                return [f"rename {answer!r} from {from_real} to {to_real}"]
            problems = [] if answer.body == compact({"from": display_path(source), "to": display_path(target)}) \
                else [f"answer {answer!r}"]
            a, b = w.relative(from_real), w.relative(to_real)
            if a == b:
                return problems + ([] if before == after else ["a rename onto itself changed the share"])
            moved = {p[len(a):]: r for p, r in before.items() if under(p, a)}
            arrived = {p[len(b):]: r for p, r in after.items() if under(p, b)}
            if not moved or moved != arrived or any(under(p, a) for p in after):
                problems.append(f"rename of {source!r} to {target!r} did not move {a!r} to {b!r}")
            return problems + unchanged_but(a, b)
        if slot == "mkdir":
            real = w.locate(names)
            top = w.relative(real)
            if names and real == w.share:
                # The root again, through a link: it exists, so nothing is made.
                return [] if before == after else [f"new folder {answer!r} at the root changed the share"]
            if not names or not w.inside(real) or after.get(top, ("",))[0] != "folder":
                return [f"new folder {answer!r} is not at {real}"]
            problems = [] if (answer.status, answer.body) == (201, compact({"created": display_path(text)})) \
                else [f"answer {answer!r}"]
            added = set(after) - set(before)
            if any(not under(top, p) for p in added) or set(before) - set(after):
                problems.append(f"new folder {text!r} added {sorted(added)[:5]}, beyond {top!r}")
            return problems + unchanged_but(*added)
        if slot in ("upload_folder", "upload_name"):
            if slot == "upload_folder":
                folder, name = w.locate(names), "up.txt"
            else:
                folder, name = w.share, text
            stored = os.path.join(folder, name) if name else None
            if stored is None or not w.inside(stored) or os.path.dirname(stored) != folder:
                return [f"upload {answer!r} stored at {stored}"]
            top = w.relative(stored)
            problems = [] if answer.body == compact({"uploaded": [name]}) else [f"answer {answer!r}"]
            if after.get(top, (None,))[0] != "file" or after[top][2] != UPLOAD:
                problems.append(f"upload of {text!r} is not at {top!r}")
            return problems + unchanged_but(top)
        return [f"no judge for {slot}"]

    # -- the tables -------------------------------------------------------------

    def test_every_route_refuses_or_stays_inside(self):
        attempts = attempt_table(self.world.base)
        failures = []
        answers = {}
        started = time.monotonic()
        crashes = {}
        for attempt in attempts:
            for slot in SLOTS:
                if crashes.get(slot, 0) >= CRASHES_PER_ROUTE:
                    continue
                method, target, body, headers = self.request_for(slot, attempt)
                answer, error = self.send(method, target, body, headers)
                problems, before, after, root_gone = self.after_request(answer)
                if error:
                    problems.append(error)
                if answer is not None and not root_gone:
                    problems += self.judge(slot, attempt, answer, before, after)
                    answers[answer.status] = answers.get(answer.status, 0) + 1
                if not self.host.alive():
                    crashes[slot] = crashes.get(slot, 0) + 1
                    problems.append(self.restart_after_death())
                if problems:
                    failures.append(f"[{slot}] {attempt.label}: " + "; ".join(problems))
        failures += [f"[{slot}] left out of the rest of the table after killing the host {n} times"
                     for slot, n in crashes.items() if n >= CRASHES_PER_ROUTE]
        print(f"{len(attempts)} hostile paths on {len(SLOTS)} routes in {time.monotonic() - started:.1f} s;"
              f" statuses {dict(sorted(answers.items()))}")
        self.check_outside_intact(failures)
        self.assertFalse(failures, f"{len(failures)} cases failed:\n" + "\n".join(failures[:60]))

    def restart_after_death(self):
        """Notes how the host died and starts it again, so that one crash
        does not hide what the rest of the table finds."""
        self.__class__.deaths += 1
        code = self.host.proc.poll() if self.host.proc is not None else None
        tail = self.host.log_text().splitlines()[-5:]
        self.host.kill()
        self.host.start()
        self.__class__.share_id = self.host.share_id("Hostile")
        self.client.close()
        self.__class__.client = fh.Client(self.host.port)
        self.__class__.token = fh.pair_with_pin(self.client, self.share_id, self.host.pin)
        return f"the host died (exit {code}, log ends {tail})"

    def judge_upload_name(self, attempt, answer, before, after):
        """The file name travels raw in the part's header; a control byte
        there spoils the part, a name without a last component is refused."""
        raw = self.filename_of(attempt)
        name = upload_name(raw)
        if any(b < 0x20 and b != 0x09 or b == 0x7F for b in raw):
            expected = MALFORMED_UPLOAD
        elif name is None:
            expected = INVALID_FILENAME
        else:
            expected = None
        if expected is not None and (answer.status, answer.body) != expected:
            return [f"the file name {raw!r} answered {answer!r}, not {expected}"]
        if 200 <= answer.status < 300:
            return self.judge_success("upload_name", name, [], answer, before, after)
        if (answer.status, answer.body) not in REFUSALS["upload_name"]:
            return [f"answer {answer!r} is no refusal this route gives"]
        return [f"refusal {answer!r} changed the share"] if before != after else []

    def test_request_targets_that_climb(self):
        sid = self.share_id
        token = self.token
        a_txt = (200, b"alpha inside the share\n")
        cases = [
            ("dot segments after the route", f"/api/v1/shares/{sid}/files/download/../../../../outside/sentinel.txt"),
            ("dot segments before the route", f"/api/v1/shares/{sid}/../{sid}/files/download?path=a.txt"),
            ("dot segments at the top", "/../../outside/sentinel.txt"),
            ("encoded slashes in the share id", "/api/v1/shares/..%2F..%2Foutside/files/download?path=sentinel.txt"),
            ("dots as the share id", "/api/v1/shares/%2e%2e/files/download?path=outside/sentinel.txt"),
            ("share id with a climb", f"/api/v1/shares/{sid}%2F..%2F..%2F/files/download?path=a.txt"),
            ("share id not UTF-8", "/api/v1/shares/%FF/files/download?path=a.txt"),
            ("path given twice, hostile second", f"/api/v1/shares/{sid}/files/download?path=a.txt"
                                                 "&path=../outside/sentinel.txt"),
            ("path given twice, hostile first", f"/api/v1/shares/{sid}/files/download?path=../outside/sentinel.txt"
                                                "&path=a.txt"),
            ("encoded key", f"/api/v1/shares/{sid}/files/download?pa%74h=..%2Foutside%2Fsentinel.txt"),
            ("key in capitals", f"/api/v1/shares/{sid}/files/download?PATH=../outside/sentinel.txt"),
            ("doubled slashes", f"//api/v1/shares/{sid}/files/download?path=a.txt"),
            ("matrix parameter", f"/api/v1/shares/{sid}/files/download;/../../outside?path=a.txt"),
            ("encoded question mark", f"/api/v1/shares/{sid}/files/download%3Fpath=../outside/sentinel.txt"),
            ("fragment", f"/api/v1/shares/{sid}/files/download?path=..%2Foutside%2Fsentinel.txt#a.txt"),
            ("absolute form", f"http://127.0.0.1/api/v1/shares/{sid}/files/download?path=../outside/sentinel.txt"),
            ("backslashes in the route", f"/api/v1/shares/{sid}/files\\download?path=a.txt"),
            ("stream with the token in the query", f"/api/v1/shares/{sid}/media/stream?token={token}"
                                                   "&path=%2e%2e%2foutside%2fsentinel.txt"),
            ("stream, token and path given twice", f"/api/v1/shares/{sid}/media/stream?token={token}"
                                                   f"&path=a.txt&token={token}&path=../outside"),
        ]
        allowed = {(404, b""), (405, b""), ESCAPE, NOT_FOUND, SHARE_NOT_FOUND, NOT_A_FILE, a_txt}
        failures = []
        for label, target in cases:
            answer, error = self.send("GET", target, headers=fh.bearer(token))
            problems, before, after, _ = self.after_request(answer)
            if error:
                problems.append(error)
            elif not ((answer.status, answer.body) in allowed or
                      (answer.status == 400 and answer.header("content-type") in (PLAIN, None))):
                problems.append(f"answered {answer!r}")
            if before != after:
                problems.append("the share changed")
            if problems:
                failures.append(f"{label} ({target}): " + "; ".join(problems))
        if not self.host.alive():
            failures.append(self.restart_after_death())
        self.check_outside_intact(failures)
        self.assertFalse(failures, "\n".join(failures))

    def check_outside_intact(self, failures):
        now = self.world.full_outside()
        self.inotify.drain()
        if now != self.outside_before:
            failures.append("the files beside the share differ from what was put there")
            self.world.build_outside()
            self.outside_before = self.world.full_outside()
            self.inotify.drain()
            self.guarded = self.world.guarded_stat()

    def test_zz_host_stops_cleanly(self):
        # Runs last (methods run in name order): the host must still serve,
        # then stop on SIGTERM with exit code 0.
        host = self.host
        self.assertTrue(host.alive())
        self.assertEqual(self.deaths, 0, "the host died during the tables")
        self.assertEqual(self.client.get("/health").status, 200)
        self.client.close()
        self.assertEqual(host.stop(), 0)
        # A 500 answer is logged at error level by design, by the error
        # mapping and by request tracing; nothing else is.
        unexpected = [line for line in host.log_lines("ERROR")
                      if "quillet_server::error: internal error" not in line and
                      not ("http::trace: response failed" in line and "500 Internal Server Error" in line)]
        self.assertFalse(unexpected, "\n".join(unexpected[:20]))


if __name__ == "__main__":
    fh.run_tests(globals())
