"""Runs a command under an X server of its own:

    x_server.py [Xvfb options...] -- COMMAND...

Xvfb is started with -noreset, so it keeps running as it is when its last
client disconnects (a test starts the program several times, and a program
that connects while the server resets itself cannot open the display), and
with -displayfd, so the server takes the first display number that no other
server holds and tells it back (a number guessed beforehand, as xvfb-run -a
does, can be taken by another run in the meantime). It listens on its Unix
socket only and lets in only clients with this run's cookie. The command
gets DISPLAY and XAUTHORITY; its exit code is this script's."""

import ctypes
import os
import secrets
import signal
import subprocess
import sys
import tempfile

STOP_BOUND = 10  # seconds the server gets to end once the command has


def add_cookie(authority, display, cookie):
    subprocess.run(["xauth", "-q", "-f", authority, "add", display, "MIT-MAGIC-COOKIE-1", cookie], check=True)


def end_with_parent():
    """In the server's child before exec: ends it when this script ends,
    however this script ends (a test run killed at its time limit too)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def read_display_number(pipe):
    """The line Xvfb writes once it accepts connections; empty when it
    ended first."""
    text = b""
    while not text.endswith(b"\n"):
        chunk = os.read(pipe, 64)
        if not chunk:
            break
        text += chunk
    return text.decode().strip()


def main():
    if "--" not in sys.argv:
        print(__doc__, file=sys.stderr)
        return 2
    separator = sys.argv.index("--")
    server_options, command = sys.argv[1:separator], sys.argv[separator + 1:]
    with tempfile.TemporaryDirectory(prefix="quillet-x-") as folder:
        authority = os.path.join(folder, "Xauthority")
        cookie = secrets.token_hex(16)
        # The server takes every cookie of its file, whatever display the
        # entry names; the client's entry must name the display it opens.
        open(authority, "wb").close()  # xauth warns of a file it has to make
        add_cookie(authority, ":0", cookie)
        log_path = os.path.join(folder, "Xvfb.log")
        ready_read, ready_write = os.pipe()
        with open(log_path, "wb") as log:
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(ready_write), "-noreset", "-nolisten", "tcp", "-auth", authority,
                 *server_options],
                pass_fds=(ready_write,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=end_with_parent)
        os.close(ready_write)
        try:
            number = read_display_number(ready_read)
            os.close(ready_read)
            if not number.isdigit():
                server.wait()
                with open(log_path, errors="replace") as log:
                    print(f"x_server.py: Xvfb did not start (exit {server.returncode}):\n{log.read()}",
                          file=sys.stderr)
                return 1
            add_cookie(authority, f":{number}", cookie)
            env = dict(os.environ, DISPLAY=f":{number}", XAUTHORITY=authority)
            env.pop("WAYLAND_DISPLAY", None)
            code = subprocess.call(command, env=env)
            return 128 - code if code < 0 else code  # a signal's number as a shell gives it
        finally:
            server.terminate()
            try:
                server.wait(timeout=STOP_BOUND)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


if __name__ == "__main__":
    sys.exit(main())
