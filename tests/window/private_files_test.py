"""What the real desktop program keeps of its own, kept from other users:
the instance files never in a runtime folder that others may enter, and the
page's website data (the hosts it joined) and cache in folders only the user
can enter, closed too when an earlier version left them open, and all that
WebKit makes in them the user's alone, while a program the window launches
keeps the user's own file-creation mask. Run under x_server.py;
QUILLET_DESKTOP names the program."""

import json
import os
import stat
import unittest

from desktop_window import X11Window, eventually
from window_test import ProgramCase

INSTANCE_FILES = ["app.morvane.quillet.lock", "app.morvane.quillet.sock", "app.morvane.quillet.png"]


def mode(path):
    return oct(stat.S_IMODE(os.lstat(path).st_mode))


class PrivateFilesTest(ProgramCase):
    def test_a_runtime_folder_others_may_enter_holds_no_instance_file(self):
        self.home.runtime.chmod(0o755)
        first = self.start()
        self.assertIsNotNone(X11Window.find(pid=first.process.pid), first.stderr())
        folder = self.home.root / "cache" / "quillet" / "run"
        self.assertTrue(eventually(lambda: all((folder / name).exists() for name in INSTANCE_FILES)),
                        sorted(p.name for p in folder.iterdir()) if folder.exists() else "no folder")
        self.assertEqual(mode(folder), "0o700")
        self.assertEqual(sorted(p.name for p in self.home.runtime.iterdir()), [])
        self.assertEqual(mode(self.home.runtime), "0o755")
        # The second launch finds the first where it put its files.
        second = self.start()
        self.assertEqual(second.wait(), 0, second.stderr())
        self.assertIsNone(first.process.poll())

    def test_website_data_and_cache_are_the_users_alone_even_when_left_open(self):
        data = self.home.root / "data" / "quillet" / "web-data"
        cache = self.home.root / "cache" / "quillet" / "web-cache"
        # As an earlier version left them: open to all, a file readable by all.
        for folder in (data, cache):
            folder.mkdir(parents=True)
            folder.chmod(0o755)
        kept = data / "localstorage"
        kept.mkdir()
        kept.chmod(0o755)
        (kept / "left-by-an-earlier-run").write_text("hosts")
        (kept / "left-by-an-earlier-run").chmod(0o644)
        page = self.drive()
        page.run("localStorage.setItem('joined', 'a host')")
        # WebKit writes local storage to its database in the background: the
        # folder is looked at once the value is on the disk (UTF-16 text).
        self.assertTrue(eventually(lambda: self.home.stored("a host")), "the value reaches the disk")
        page.close()
        self.assertEqual((mode(data), mode(cache)), ("0o700", "0o700"))
        self.assertEqual((mode(kept), mode(kept / "left-by-an-earlier-run")), ("0o700", "0o600"))
        made = [p for p in data.rglob("*")]
        self.assertTrue(made)
        self.assertEqual([p for p in made if os.lstat(p).st_uid != os.geteuid()], [])
        # Still the page's data: it is there after a restart.
        again = self.drive()
        self.assertEqual(again.run("return localStorage.getItem('joined')"), "a host")

    def test_what_webkit_makes_is_the_users_alone_and_a_launched_program_keeps_the_users_mask(self):
        previous = os.umask(0o022)
        self.addCleanup(os.umask, previous)
        launches = self.home.record_launches()
        page = self.drive()
        page.run("localStorage.setItem('joined', 'a host')")
        self.assertTrue(eventually(lambda: self.home.stored("a host")), "the value reaches the disk")
        self.assertIn("value", page.invoke("open_url", {"url": "https://example.invalid/help"}))
        recorded = eventually(lambda: sorted(launches.glob("*.json")))
        self.assertTrue(recorded, "the link was opened")
        self.assertEqual(json.loads(recorded[0].read_text())["umask"], "0022")
        page.close()
        data = self.home.root / "data" / "quillet" / "web-data"
        cache = self.home.root / "cache" / "quillet" / "web-cache"
        made = [p for folder in (data, cache) for p in folder.rglob("*") if not p.is_symlink()]
        self.assertTrue([p for p in made if p.is_file() and p.parent.name == "localstorage"], sorted(map(str, made)))
        # Folders the user alone may enter, files the user alone may read.
        opened = {str(p): mode(p) for p in made if mode(p) != ("0o700" if p.is_dir() else "0o600")}
        self.assertEqual(opened, {})


if __name__ == "__main__":
    unittest.main()
