"""The real desktop program under test: its own folders, a display from
x_server.py, WebKitWebDriver as an independent driver of its window, and the X
server's own view of the window (xwininfo, and a close request sent as a
window manager would)."""

import ctypes
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

PROGRAM = os.environ.get("QUILLET_DESKTOP", "")
BOUND = 20  # seconds: the most any step of a test waits
# Set in the environment of everything a test starts (the program, and
# through it WebKit's processes and what it launches): names the test's folder.
MARKER = "QUILLET_WINDOW_TEST_ROOT"


def eventually(condition, limit=BOUND, step=0.05):
    until = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= until:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Home:
    """A user of the program: home, configuration, data, cache and runtime
    folders of their own under one temporary folder."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quillet-window-")
        self.root = Path(self._dir.name).resolve()
        self.home = self.root / "home"
        self.config = self.root / "config"
        self.runtime = self.root / "run"
        for folder in (self.home, self.config, self.root / "data", self.root / "cache"):
            folder.mkdir()
        self.runtime.mkdir(mode=0o700)

    def cleanup(self):
        stop_processes_of(self)
        self._dir.cleanup()

    def env(self, **changes):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QUILLET_LOG", "NO_COLOR"))}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update(
            HOME=str(self.home),
            XDG_CONFIG_HOME=str(self.config),
            XDG_DATA_HOME=str(self.root / "data"),
            XDG_CACHE_HOME=str(self.root / "cache"),
            XDG_RUNTIME_DIR=str(self.runtime),
            NO_AT_BRIDGE="1",
            GTK_A11Y="none",
        )
        # WebKit's sandbox needs user namespaces, which containers and CI
        # machines often lack: QUILLET_WEBKIT_SANDBOX=1 keeps it on.
        if os.environ.get("QUILLET_WEBKIT_SANDBOX") != "1":
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        for key, value in changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        # Whatever a test takes out of the environment, every process of the
        # program carries this, so the cleanup finds them all.
        env[MARKER] = str(self.root)
        return env

    def stored(self, value):
        """Whether the window's local storage holds `value` on the disk (as
        UTF-16 text, in WebKit's database or its journal)."""
        wanted = value.encode("utf-16-le")
        for path in (self.root / "data" / "quillet" / "web-data" / "localstorage").glob("*"):
            try:
                if wanted in path.read_bytes():
                    return True
            except OSError:  # a journal taken back meanwhile
                continue
        return False

    @property
    def logs(self):
        return self.config / "quillet" / "logs"

    def log_text(self):
        files = sorted(self.logs.glob("zephlet.log.*")) if self.logs.exists() else []
        return "".join(f.read_text() for f in files)

    def write_settings(self, port, shares=None):
        """Settings of a test host, loopback only and without mDNS, sharing
        `shares` (else the one folder Shared as "Docs")."""
        if shares is None:
            shared = self.home / "Shared"
            shared.mkdir(exist_ok=True)
            shares = [{"id": "docs", "name": "Docs", "path": str(shared), "password": None}]
        folder = self.config / "quillet"
        folder.mkdir(parents=True, exist_ok=True)
        settings = {"host_name": "Window Test", "port": port, "shared_folder": None, "mdns_enabled": False,
                    "require_pairing": True, "share_password": None, "device_id": "",
                    "shares": shares, "bind": "127.0.0.1"}
        with sqlite3.connect(folder / "config.db") as db:
            db.execute("CREATE TABLE IF NOT EXISTS config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL)")
            db.execute("INSERT OR REPLACE INTO config (id, data) VALUES (1, ?)", (json.dumps(settings),))

    def exit_code_recorder(self):
        """A program to hand WebKitWebDriver in place of the real one: it
        runs the program and leaves its exit code in the returned file."""
        wrapper = self.root / "record-exit"
        code = self.root / "exit-code"
        # Written whole under another name and renamed: the file appears
        # with its code in it, never empty.
        wrapper.write_text(f'#!/bin/sh\n"{PROGRAM}" "$@"\necho $? > "{code}.new"\nmv "{code}.new" "{code}"\n')
        wrapper.chmod(0o755)
        return wrapper, code

    def record_launches(self):
        """Makes a recorder the default application for http and https
        addresses; each launch leaves the address, the recorder's open
        descriptors and its file-creation mask in a file of launches/."""
        launches = self.root / "launches"
        launches.mkdir()
        recorder = self.root / "recorder.py"
        recorder.write_text(
            "import json, os, sys, time\n"
            "fds = {}\n"
            "for fd in os.listdir('/proc/self/fd'):\n"
            "    try: fds[fd] = os.readlink('/proc/self/fd/' + fd)\n"
            "    except OSError: pass\n"
            "umask = [line.split()[1] for line in open('/proc/self/status') if line.startswith('Umask:')]\n"
            f"path = {str(launches)!r} + '/' + str(time.monotonic_ns())\n"
            "with open(path + '.tmp', 'w') as out:\n"
            "    json.dump({'uri': sys.argv[1:], 'fds': fds, 'umask': umask[0] if umask else ''}, out)\n"
            "os.rename(path + '.tmp', path + '.json')\n")
        applications = self.root / "data" / "applications"
        applications.mkdir(parents=True)
        (applications / "quillet-test-recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec=python3 {recorder} %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n"
            "x-scheme-handler/http=quillet-test-recorder.desktop\n"
            "x-scheme-handler/https=quillet-test-recorder.desktop\n")
        return launches


def processes_of(home):
    """The live processes whose environment carries the test's marker: the
    programs this test started and what they started. A zombie is not
    counted: it has closed its files and holds only its exit status."""
    marker = f"{MARKER}={home.root}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            # The state follows the command name, which may hold ") ".
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if marker in environ and state != "Z":
            found.append(int(entry.name))
    return found


def stop_processes_of(home):
    """Ends what is left of the programs this test started, and returns
    once none of them runs any more: a process that is still ending may
    yet write into the test's folders. A process that started meanwhile
    (a helper of one just killed) is found by the next look. Fails when
    they outlast the bound."""
    until = time.monotonic() + BOUND
    while True:
        left = processes_of(home)
        if not left:
            return
        if time.monotonic() >= until:
            raise AssertionError(f"processes of the test still run after {BOUND} s: {left}")
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.05)


class Program:
    """The program started directly, its output in files."""

    def __init__(self, home, env=None, args=()):
        self.home = home
        tag = str(time.monotonic_ns())
        self.stdout_path = home.root / f"stdout-{tag}"
        self.stderr_path = home.root / f"stderr-{tag}"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([PROGRAM, *args], env=env or home.env(), stdout=out, stderr=err,
                                            cwd=home.home, stdin=subprocess.DEVNULL)

    def wait(self, limit=BOUND):
        return self.process.wait(timeout=limit)

    def stdout(self):
        return self.stdout_path.read_bytes()

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class X11Window:
    """The program's top-level window as the X server knows it."""

    def __init__(self, window_id):
        self.id = window_id

    @staticmethod
    def find(title="Zephlet", limit=BOUND, kind="_NET_WM_WINDOW_TYPE_NORMAL", pid=None, main=None):
        """The top-level window called `title` of the program's class (GDK's
        leader window, which bears the same name and class, has no window
        type), of process
        `pid` when given: a window of a program just killed may linger."""
        if main is None:
            main = title == "Zephlet"

        def look():
            found = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
            for line in found.splitlines():
                # The program's own windows carry its class (the tray's
                # stand-in window where no tray host runs does not).
                match = re.match(r'\s*(0x[0-9a-f]+) "' + re.escape(title) + r'": \("app\.morvane\.quillet" ', line)
                if not match:
                    continue
                properties = subprocess.run(
                    ["xprop", "-id", match.group(1), "_NET_WM_WINDOW_TYPE", "_NET_WM_PID", "WM_NORMAL_HINTS"],
                    capture_output=True, text=True).stdout
                # The main window is the one with its minimum size; GTK and
                # WebKit make short-lived windows that bear the name too.
                if main and "program specified minimum size: 880 by 620" not in properties:
                    continue
                if kind in properties and (pid is None or f"_NET_WM_PID(CARDINAL) = {pid}\n" in properties):
                    return match.group(1)
            return None
        window_id = eventually(look, limit)
        return X11Window(window_id) if window_id else None

    def info(self):
        text = subprocess.run(["xwininfo", "-id", self.id], capture_output=True, text=True).stdout
        values = dict(re.findall(r"^\s*([A-Za-z -]+):\s*(.*)$", text, re.M))
        return {"width": int(values.get("Width", 0)), "height": int(values.get("Height", 0)),
                "map_state": values.get("Map State", "")}

    def wm_name_and_class(self):
        return subprocess.run(["xprop", "-id", self.id, "WM_NAME", "WM_CLASS", "WM_NORMAL_HINTS"],
                              capture_output=True, text=True).stdout

    def viewable(self):
        return self.info()["map_state"] == "IsViewable"

    def request_close(self):
        """What a window manager sends for the close button: WM_DELETE_WINDOW."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = x11.XOpenDisplay(None)
        assert display, "no X display"
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(self.id, 16)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(display, int(self.id, 16), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
        x11.XCloseDisplay(display)


class WebDriverError(Exception):
    pass


class Driven:
    """The program started by WebKitWebDriver with --automation: scripts run
    in the page's own world, as the page's would."""

    def __init__(self, home, env=None, binary=None):
        self.home = home
        self.port = free_port()
        self.driver_log = open(home.root / f"driver-{self.port}.log", "wb")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env or home.env(),
                                       stdout=self.driver_log, stderr=subprocess.STDOUT, cwd=home.home)
        eventually(self._listening)
        answer = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary or PROGRAM, "args": ["--automation"]}}}})
        self.session = answer["sessionId"]
        eventually(lambda: self.run("return document.readyState === 'complete' && 'quillet' in window"))

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _call(self, method, path, body=None):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=BOUND + 10) as answer:
                value = json.load(answer)["value"]
        except urllib.error.HTTPError as error:
            value = json.load(error)["value"]
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}")
        return value

    def run(self, script, *args):
        return self._call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        """`script` ends by calling done(value)."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self._call("POST", f"/session/{self.session}/execute/async", {"script": body, "args": list(args)})

    def invoke(self, command, args=None):
        """window.quillet.invoke: {"value": …} or {"error": message}."""
        return self.run_async(
            "window.quillet.invoke(arguments[0], arguments[1]).then("
            "  (value) => done({ value }), (error) => done({ error: error.message, isError: error instanceof Error }));",
            command, args or {})

    def click(self, css):
        """A click as the user's: WebDriver's element click."""
        element = self._call("POST", f"/session/{self.session}/element", {"using": "css selector", "value": css})
        reference = next(iter(element.values()))
        return self._call("POST", f"/session/{self.session}/element/{reference}/click", {})

    def program_pid(self):
        """The pid of the program the driver started (not of a wrapper)."""
        program = os.path.realpath(PROGRAM)
        for pid in processes_of(self.home):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == program:
                    return pid
            except OSError:
                continue
        return None

    def url(self):
        return self._call("GET", f"/session/{self.session}/url")

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}")
        except (WebDriverError, OSError):
            pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        self.driver_log.close()
        stop_processes_of(self.home)
