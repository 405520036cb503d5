"""The real desktop program under Xvfb: its window, a second launch, its
log, the bridge of the page (and the frames that must not reach it), local
files through the file server, links and navigation, and website data that
outlives a restart. Run under x_server.py; QUILLET_DESKTOP names the program."""

import http.server
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from desktop_window import BOUND, Driven, Home, Program, X11Window, eventually, free_port
from window_pixels import capture


class ProgramCase(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def start(self, **env_changes):
        program = Program(self.home, env=self.home.env(**env_changes))
        self.addCleanup(program.stop)
        return program

    def drive(self, **env_changes):
        driven = Driven(self.home, env=self.home.env(**env_changes))
        self.addCleanup(driven.close)
        return driven


class WindowTest(ProgramCase):
    def test_window_maps_hides_on_close_and_a_second_launch_shows_it(self):
        first = self.start()
        window = X11Window.find(pid=first.process.pid)
        self.assertIsNotNone(window, first.stderr())
        self.assertTrue(eventually(window.viewable))
        info = window.info()
        self.assertEqual((info["width"], info["height"]), (1120, 760))
        properties = window.wm_name_and_class()
        self.assertIn('WM_NAME(STRING) = "Zephlet"', properties)
        self.assertIn('"app.morvane.quillet"', properties)
        self.assertIn("program specified minimum size: 880 by 620", properties)

        window.request_close()
        self.assertTrue(eventually(lambda: not window.viewable()), "a close request hides the window")
        # The process lives on: the second launch below finds it and shows
        # its window again.
        self.assertIsNone(first.process.poll(), "the process lives on")

        second = self.start()
        self.assertEqual(second.wait(), 0, second.stderr())
        self.assertTrue(eventually(window.viewable), "the second launch shows the first window again")
        self.assertEqual(X11Window.find(pid=first.process.pid).id, window.id, "no second window")
        # A visible window: the second launch only brings it forward.
        third = self.start()
        self.assertEqual(third.wait(), 0, third.stderr())
        self.assertTrue(window.viewable())
        self.assertIsNone(first.process.poll())

    def test_a_stale_socket_does_not_stop_the_next_start(self):
        first = self.start()
        self.assertIsNotNone(X11Window.find(pid=first.process.pid))
        first.process.kill()  # a crash: lock and socket file stay behind
        first.process.wait()
        self.assertTrue((self.home.runtime / "app.morvane.quillet.sock").exists())
        subprocess.run(["true"])
        next_start = self.start()
        self.assertIsNotNone(X11Window.find(pid=next_start.process.pid), next_start.stderr())
        self.assertIsNone(next_start.process.poll())

    def test_without_a_display_start_up_stops_with_101(self):
        program = self.start(DISPLAY=None, WAYLAND_DISPLAY=None)
        self.assertEqual(program.wait(), 101)
        self.assertTrue(program.stderr().startswith("error while building Zephlet desktop: "), program.stderr())

    def test_sigterm_quits_with_0(self):
        program = self.start()
        self.assertIsNotNone(X11Window.find(pid=program.process.pid))
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(), 0)


class LoggingTest(ProgramCase):
    def started(self, **env):
        program = self.start(**env)
        self.assertIsNotNone(X11Window.find(pid=program.process.pid), program.stderr())
        # The start event reaches the file through the log's writer thread
        # and standard output on its own: wait for both.
        self.assertTrue(eventually(lambda: "Zephlet starting" in self.home.log_text() and
                                   b"Zephlet starting" in program.stdout()), program.stderr())
        return program

    def test_the_start_event_is_the_first_line_of_the_day_file(self):
        program = self.started(NO_COLOR="1")
        files = list(self.home.logs.glob("zephlet.log.*"))
        self.assertEqual([f.name for f in files], ["zephlet.log." + time.strftime("%Y-%m-%d", time.gmtime())])
        first = self.home.log_text().splitlines()[0]
        self.assertRegex(first, r"^\S+Z INFO quillet_desktop_lib: Zephlet starting version=0\.1\.0$")
        self.assertEqual(oct(self.home.logs.stat().st_mode & 0o777), "0o700")
        self.assertNotIn(b"\x1b", program.stdout(), "NO_COLOR=1: no colour codes on standard output")
        self.assertIn(b"Zephlet starting", program.stdout())

    def test_colours_on_standard_output_never_in_the_file(self):
        program = self.started()
        self.assertIn(b"\x1b[32mINFO\x1b[0m", program.stdout())
        self.assertNotIn("\x1b", self.home.log_text())

    def test_the_filter_variable_or_the_default_filter(self):
        cases = [
            ("debug", True, True),
            ("quillet_desktop_lib=info", True, False),
            ("warn", False, False),
            ("=this [does not parse", True, True),  # the default filter
        ]
        for value, info_shown, debug_shown in cases:
            with self.subTest(QUILLET_LOG=value):
                home = Home()
                try:
                    program = Program(home, env=home.env(QUILLET_LOG=value))
                    self.assertIsNotNone(X11Window.find(pid=program.process.pid))
                    # The file server is up before the window shows; once the
                    # program has quit, everything it logged is in the file.
                    program.process.send_signal(signal.SIGTERM)
                    self.assertEqual(program.wait(), 0, program.stderr())
                    text = home.log_text()
                    self.assertEqual("Zephlet starting" in text, info_shown, text)
                    self.assertEqual("file server listening" in text, debug_shown, text)
                finally:
                    program.stop()
                    home.cleanup()

    def test_a_second_launch_that_only_hands_over_writes_nothing_to_the_log(self):
        first = self.started(NO_COLOR="1")
        second = self.start(NO_COLOR="1")
        self.assertEqual(second.wait(), 0, second.stderr())
        # The second process has ended: whatever it would log is written.
        self.assertEqual(second.stdout(), b"")
        self.assertEqual(self.home.log_text().count("Zephlet starting"), 1, self.home.log_text())
        self.assertIsNone(first.process.poll())

    def test_without_a_runtime_folder_the_instance_files_go_to_a_private_cache_folder(self):
        first = self.start(XDG_RUNTIME_DIR=None)
        self.assertIsNotNone(X11Window.find(pid=first.process.pid), first.stderr())
        folder = self.home.root / "cache" / "quillet" / "run"
        names = ["app.morvane.quillet.lock", "app.morvane.quillet.sock", "app.morvane.quillet.png"]
        self.assertTrue(eventually(lambda: all((folder / name).exists() for name in names)),
                        sorted(p.name for p in folder.iterdir()) if folder.exists() else "no folder")
        self.assertEqual(oct(folder.stat().st_mode & 0o777), "0o700")
        settings = self.home.config / "quillet"
        self.assertEqual([p.name for p in settings.iterdir() if p.name.startswith("app.")], [])
        second = self.start(XDG_RUNTIME_DIR=None)
        self.assertEqual(second.wait(), 0, second.stderr())
        self.assertIsNone(first.process.poll())

    def test_without_a_configuration_folder_nothing_is_logged_and_the_window_appears(self):
        program = self.start(HOME=None, XDG_CONFIG_HOME=None)
        window = X11Window.find(pid=program.process.pid)
        self.assertIsNotNone(window, program.stderr())
        # Still alive once its window shows the page: once the page is
        # drawn (a blank window meets one colour), a second launch finds it
        # and hands over to it (were it gone, the second would stay on as
        # the first instance), and it lives on after answering.
        self.assertTrue(eventually(lambda: window.viewable() and capture(window.id).distinct_colours() > 4),
                        "the window shows the page")
        self.assertIsNone(program.process.poll(), program.stderr())
        second = self.start(HOME=None, XDG_CONFIG_HOME=None)
        self.assertEqual(second.wait(), 0, second.stderr())
        self.assertIsNone(program.process.poll(), program.stderr())
        # Quit, it has written whatever it would log.
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(), 0, program.stderr())
        self.assertEqual(program.stdout(), b"")
        self.assertEqual(list(self.home.root.rglob("zephlet.log.*")), [])


class Pages(http.server.SimpleHTTPRequestHandler):
    """Another host's pages, for frames and navigations."""
    requested = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Pages.requested.append(self.path)
        super().do_GET()


class PageCase(ProgramCase):
    def serve_pages(self):
        folder = self.home.root / "pages"
        folder.mkdir()
        # A frame that tries the native handler itself and reports to the top.
        (folder / "frame.html").write_text("""<!doctype html><script>
const tried = {};
try { tried.webkit = typeof window.webkit; } catch (e) { tried.webkit = 'error ' + e.name; }
try {
  window.webkit.messageHandlers.quillet.postMessage(JSON.stringify({ id: 1, kind: 'command', name: 'host_status' }))
    .then((answer) => parent.postMessage({ ...tried, post: 'answered ' + answer }, '*'),
          (error) => parent.postMessage({ ...tried, post: 'rejected ' + error }, '*'));
} catch (e) {
  tried.post = 'threw ' + e.name;
  try { tried.top = typeof parent.quillet; } catch (e2) { tried.top = 'error ' + e2.name; }
  try { parent.document.dispatchEvent(new CustomEvent('quillet-bridge-request', { detail: '{}' })); tried.event = 'sent'; }
  catch (e3) { tried.event = 'error ' + e3.name; }
  parent.postMessage(tried, '*');
}
</script>""")
        (folder / "away.html").write_text("<!doctype html><title>away</title>")
        (folder / "mark.png").write_bytes(Path(os.environ["QUILLET_SOURCE_DIR"], "ui", "logo-mark.png").read_bytes())
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: Pages(*a, directory=str(folder), **k))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"


class PageTest(PageCase):
    """The bridge, the policy, dialogs and frames of other hosts."""

    def test_commands_answer_through_the_bridge_and_errors_carry_their_text(self):
        page = self.drive()
        status = page.invoke("host_status")
        self.assertIn("value", status, status)
        self.assertEqual(status["value"]["running"], False)
        self.assertEqual(page.invoke("no_such_command"),
                         {"error": "unknown command `no_such_command`", "isError": True})
        opened = page.invoke("open_url", {"url": "file:///etc/passwd"})
        self.assertIn("error", opened)
        self.assertTrue(opened["error"], opened)
        self.assertEqual(page.run("return [typeof window.webkit, Object.isFrozen(window.quillet),"
                                  " JSON.stringify(window.quillet.config)]"),
                         ["undefined", True, '{"usageUrl":"","productUrl":"https://zephlet.invalid/"}'])

    def test_each_bundled_font_travels_with_its_licence(self):
        fonts = Path(os.environ["QUILLET_SOURCE_DIR"], "ui", "node_modules", "@fontsource")
        licences = sorted(fonts.glob("*/LICENSE"))
        self.assertTrue(licences, "the page's npm fonts are installed")
        page = self.drive()
        for licence in licences:
            served = page.run_async("fetch(arguments[0]).then((r) => r.ok ? r.text() : 'status ' + r.status)"
                                    " .then(done, (e) => done('failed ' + e));",
                                    "/" + licence.relative_to(fonts.parent.parent).as_posix())
            self.assertEqual(served, licence.read_text(), licence)

    def test_the_policy_lets_media_in_and_requests_out_to_the_usage_origin_only(self):
        origin = self.serve_pages()
        port = origin.rsplit(":", 1)[1]
        page = self.drive(QUILLET_USAGE_URL=origin + "/usage")
        policy = page.run_async("fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')),"
                                " (e) => done('failed ' + e));")
        template = Path(os.environ["QUILLET_SOURCE_DIR"], "desktop", "shell", "content_security_policy.txt")
        self.assertEqual(policy, template.read_text().strip().replace("{usage-origin}", origin))
        result = page.run_async("""
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
            // no-cors: the test's server sends no CORS headers; what counts is
            // whether the request may leave at all.
            const fetched = (url) => fetch(url, { mode: 'no-cors' }).then((r) => 'sent ' + r.type, () => 'refused');
            const image = (url) => new Promise((resolve) => { const img = new Image();
              img.onload = () => resolve('loaded'); img.onerror = () => resolve('refused'); img.src = url; });
            Promise.all([fetched(arguments[0] + '/away.html'), fetched(arguments[1] + '/away.html'),
                         image(arguments[1] + '/mark.png')])
              .then((answers) => setTimeout(() => done({ answers, violations }), 200));
            """, origin, f"http://localhost:{port}")
        self.assertEqual(result["answers"], ["sent opaque", "refused", "loaded"])
        self.assertEqual(result["violations"], [f"connect-src http://localhost:{port}/away.html"])

    def test_dialogs_are_windows_of_their_own_and_answer_when_closed(self):
        page = self.drive()
        page.run("window.answers = [];"
                 "window.quillet.dialog.ask('Remove the share?', { title: 'Remove share', kind: 'warning' })"
                 "  .then((yes) => window.answers.push(['ask', yes]));")
        asked = X11Window.find("Remove share", kind="_NET_WM_WINDOW_TYPE_DIALOG")
        self.assertIsNotNone(asked, "the question is a window titled as asked")
        asked.request_close()
        self.assertEqual(eventually(lambda: page.run("return window.answers")), [["ask", False]],
                         "closing the question answers no")
        page.run("window.quillet.dialog.message('Done.', { title: 'All set' })"
                 "  .then((value) => window.answers.push(['message', value === undefined]));")
        X11Window.find("All set", kind="_NET_WM_WINDOW_TYPE_DIALOG").request_close()
        self.assertEqual(eventually(lambda: len(page.run("return window.answers")) == 2 and
                                    page.run("return window.answers")[1]), ["message", True])
        # Without a notification service a send is dropped; the page goes on.
        self.assertEqual(page.run_async("window.quillet.notification.send({ title: 'Hi', body: 'there' });"
                                        "window.quillet.notification.isPermissionGranted().then(done);"), True)

    def test_a_frame_of_another_host_cannot_reach_the_handler(self):
        origin = self.serve_pages()
        page = self.drive()
        tried = page.run_async(
            "window.addEventListener('message', (event) => done(event.data), { once: true });"
            "const frame = document.createElement('iframe'); frame.src = arguments[0]; document.body.append(frame);",
            origin + "/frame.html")
        self.assertEqual(tried, {"webkit": "undefined", "post": "threw TypeError", "top": "error SecurityError",
                                 "event": "error SecurityError"})



class PageFilesTest(PageCase):
    """Local files and media, a hidden window and a restart, in a test of
    their own to keep each within its time (links and navigation are
    navigation_test's)."""

    def test_local_files_inside_the_shares_only_with_ranges(self):
        picture = self.home.home / "Pictures" / "a mark.png"
        picture.parent.mkdir()
        picture.write_bytes(Path(os.environ["QUILLET_SOURCE_DIR"], "ui", "logo-mark.png").read_bytes())
        # Beside the share in the home folder, and outside the home folder.
        unshared = self.home.home / "unshared.png"
        outside = self.home.root / "outside.png"
        for other in (unshared, outside):
            other.write_bytes(picture.read_bytes())
        page = self.drive()
        self.assertIn("value", page.invoke("add_share", {"share": {"path": str(picture.parent), "name": "Pictures"}}))
        load = ("const img = new Image(); img.onload = () => done(['loaded', img.naturalWidth]);"
                "img.onerror = () => done(['refused']); img.src = window.quillet.convertFileSrc(arguments[0]);")
        loaded = page.run_async(load, str(picture))
        self.assertEqual(loaded[0], "loaded")
        self.assertGreater(loaded[1], 0)
        self.assertEqual(page.run_async(load, str(unshared)), ["refused"])
        self.assertEqual(page.run_async(load, str(outside)), ["refused"])

        url = page.run("return window.quillet.convertFileSrc(arguments[0])", str(picture))
        self.assertRegex(url, "^" + re.escape("http://127.0.0.1:") + r"\d+/[0-9a-f]{32}/.*/Pictures/a%20mark\.png$")
        ranged = subprocess.run(["curl", "-sS", "--max-time", "10", "-r", "1-3", "-o", "-", "-w", "%{http_code}",
                                 url], capture_output=True)
        self.assertEqual(ranged.stdout, picture.read_bytes()[1:4] + b"206")
        wrong = url.replace(url.split("/")[3], "0" * 32)
        refused = subprocess.run(["curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", wrong],
                                 capture_output=True, text=True)
        self.assertEqual(refused.stdout, "404")

    def test_a_hidden_window_keeps_its_page_its_timers_and_its_bridge(self):
        page = self.drive()
        window = X11Window.find(pid=page.program_pid())
        page.run("window.kept = 'this page';"
                 " window.ticks = 0; const tick = () => { window.ticks += 1; setTimeout(tick, 250); }; tick();")
        window.request_close()
        self.assertTrue(eventually(lambda: not window.viewable()))
        before = page.run("return window.ticks")
        self.assertTrue(eventually(lambda: page.run("return window.ticks") - before >= 4),
                        "timers run on while hidden")
        self.assertEqual(page.invoke("host_status")["value"]["running"], False)
        # Shown again by a second launch, it is the same page, state and all.
        second = self.start()
        self.assertEqual(second.wait(), 0, second.stderr())
        self.assertTrue(eventually(window.viewable))
        self.assertEqual(page.run("return window.kept"), "this page")
        self.assertEqual(page.url(), "quillet://app/index.html")

    def test_local_media_plays_and_seeks_and_so_does_another_hosts(self):
        origin = self.serve_pages()
        media = self.home.home / "Videos"
        media.mkdir()
        made = [
            ["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=120", "!",
             "video/x-raw,width=160,height=120,framerate=30/1", "!", "vp8enc", "!", "webmmux", "!",
             "filesink", f"location={media / 'clip one.webm'}"],
            ["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=200", "!", "wavenc", "!",
             "filesink", f"location={self.home.root / 'pages' / 'tone.wav'}"],
        ]
        for command in made:
            subprocess.run(command, check=True, timeout=BOUND)
        page = self.drive()
        self.assertIn("value", page.invoke("add_share", {"share": {"path": str(media), "name": "Videos"}}))
        play = """
            const element = document.createElement(arguments[1]);
            element.muted = true;
            element.src = arguments[0];
            document.body.append(element);
            element.onerror = () => done('error ' + (element.error && element.error.code));
            element.play().then(() => {
              element.addEventListener('seeked', () => done(['seeked', Math.round(element.currentTime * 10) / 10,
                                                              Math.round(element.duration)]), { once: true });
              element.currentTime = 2;
            }, (e) => done('play failed ' + e));
            """
        local = page.run("return window.quillet.convertFileSrc(arguments[0])", str(media / "clip one.webm"))
        # A seek lands on a frame near the time asked for.
        played = page.run_async(play, local, "video")
        self.assertEqual((played[0], played[2]), ("seeked", 4), played)
        self.assertAlmostEqual(played[1], 2.0, delta=0.25)
        played = page.run_async(play, origin + "/tone.wav", "audio")
        self.assertEqual(played[0], "seeked", played)
        self.assertAlmostEqual(played[1], 2.0, delta=0.25)

    def test_website_data_outlives_a_restart(self):
        page = self.drive()
        page.run("localStorage.setItem('kept', 'across restarts')")
        # WebKit writes local storage to its database in the background: the
        # restart comes once the value is on the disk.
        self.assertTrue(eventually(lambda: self.home.stored("across restarts")), "the value reaches the disk")
        page.close()
        again = self.drive()
        self.assertEqual(again.run("return localStorage.getItem('kept')"), "across restarts")


class TrayTest(ProgramCase):
    """The tray icon against a StatusNotifierWatcher of the test's own, on
    the private session bus of dbus-run-session."""

    def setUp(self):
        super().setUp()
        from gi.repository import Gio
        self.Gio = Gio
        if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
            self.skipTest("needs a session bus of its own (dbus-run-session)")
        self.watcher = subprocess.Popen([sys.executable, str(Path(__file__).with_name("status_notifier_watcher.py"))],
                                        stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.watcher.stdout.close)
        self.addCleanup(self.watcher.wait)
        self.addCleanup(self.watcher.kill)
        self.assertEqual(self.watcher.stdout.readline().strip(), "ready")
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(self, service, path, interface, method, parameters, reply):
        from gi.repository import GLib
        answer = self.bus.call_sync(service, path, interface, method, parameters, GLib.VariantType(reply),
                                    self.Gio.DBusCallFlags.NONE, BOUND * 1000, None)
        return answer.unpack()

    def registered_item(self):
        line = self.watcher.stdout.readline().split()
        self.assertEqual(line[0], "registered", line)
        sender, service = line[1], line[2]
        return sender, service if service.startswith("/") else "/StatusNotifierItem"

    def item_property(self, item, name):
        from gi.repository import GLib
        return self.call(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")[0]

    def menu_items(self, item):
        from gi.repository import GLib
        menu = self.item_property(item, "Menu")
        revision, layout = self.call(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return menu, [(child[0], child[1].get("label")) for child in layout[2] if child[1].get("label")]

    def click(self, item, menu, entry):
        from gi.repository import GLib
        self.call(item[0], menu, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)), "()")

    def test_the_icon_registers_and_its_menu_shows_and_quits_while_hosting(self):
        wrapper, exit_code = self.home.exit_code_recorder()
        self.home.write_settings(free_port())
        page = Driven(self.home, env=self.home.env(DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"]),
                      binary=str(wrapper))
        self.addCleanup(page.close)
        item = self.registered_item()
        self.assertEqual(self.item_property(item, "Id"), "main")
        self.assertEqual(self.item_property(item, "Title"), "Zephlet")
        self.assertEqual(self.item_property(item, "Status"), "Active")
        icon = Path(self.item_property(item, "IconThemePath")) / (self.item_property(item, "IconName") + ".png")
        self.assertTrue(icon.read_bytes().startswith(b"\x89PNG"), icon)
        menu, entries = self.menu_items(item)
        self.assertEqual([label for _, label in entries], ["Show Zephlet", "Quit Zephlet"])
        show, quit_ = (entry for entry, _ in entries)

        window = X11Window.find(pid=page.program_pid())
        window.request_close()
        self.assertTrue(eventually(lambda: not window.viewable()))
        self.click(item, menu, show)
        self.assertTrue(eventually(window.viewable), "Show Zephlet shows the hidden window")

        self.assertIn("value", page.invoke("start_host"))
        self.assertTrue(eventually(lambda: page.invoke("host_status")["value"]["running"]))
        from gi.repository import GLib
        try:
            self.click(item, menu, quit_)
        except GLib.GError as error:  # the process may end before it answers the click
            self.assertIn("NoReply", str(error))
        self.assertTrue(eventually(exit_code.exists), "Quit Zephlet ends the process")
        self.assertEqual(exit_code.read_text().strip(), "0")


if __name__ == "__main__":
    unittest.main()
