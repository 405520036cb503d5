"""A desktop file manager's D-Bus face for the tests: owns
org.freedesktop.FileManager1 on the session bus, prints "ready", then one JSON
line per ShowItems call ({"uris": [...], "startup": "..."}). Run with
Debian's /usr/bin/python3 (python3-dbus, python3-gi)."""

import json

import sys

import dbus.service

sys.dont_write_bytecode = True  # the shared module is imported from the source tree
from bus_service import serve  # noqa: E402

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup):
        print(json.dumps({"uris": [str(u) for u in uris], "startup": str(startup)}), flush=True)


if __name__ == "__main__":
    serve(NAME, "/org/freedesktop/FileManager1", FileManager)
