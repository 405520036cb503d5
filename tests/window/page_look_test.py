"""The page as its user sees it in the real window under Xvfb: styled, its
script running, every screen drawn (a screenshot of each, and pixels that
an unstyled or blank page would not have), and the main path from the
welcome card through the real folder chooser to a running host. Run under
x_server.py; QUILLET_DESKTOP names the program, QUILLET_SCREENS_DIR the
folder the screenshots go to."""

import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.request
import json
from pathlib import Path

from desktop_window import BOUND, X11Window, eventually, free_port
from window_pixels import blend, capture, near, rgb
from window_test import PageCase

# The page's light theme, as its style sheet defines it.
TOKENS = {name: rgb(value) for name, value in {
    "panel": "#fafafc", "surface": "#ffffff", "sidebar": "#f7f7fa", "accent": "#6d5bff",
    "accent-soft": "#f0edff", "live-soft": "#e6f7f0", "red-soft": "#fdecec", "bg": "#ffffff",
}.items()}
BACKDROP = (16, 16, 30)  # the modal overlay's rgba(16, 16, 30, 0.45)
WHITE = (255, 255, 255)


def focus(window):
    """Gives `window` the keyboard focus, as a click of the user's would (no
    window manager runs under Xvfb to do it)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(int(window.id, 16))], check=True, timeout=BOUND)


def screens_folder():
    folder = os.environ.get("QUILLET_SCREENS_DIR")
    if folder:
        path = Path(folder)
    else:
        path = Path(tempfile.mkdtemp(prefix="quillet-screens-"))
    path.mkdir(parents=True, exist_ok=True)
    return path


class LookCase(PageCase):
    def setUp(self):
        super().setUp()
        self.screens = screens_folder()
        print(f"\nscreenshots: {self.screens}", flush=True)

    def open_window(self, **env):
        page = self.drive(**env)
        window = X11Window.find(pid=page.program_pid())
        self.assertIsNotNone(window)
        self.assertTrue(eventually(window.viewable))
        return page, window

    def wait_page(self, page, script, *args, limit=BOUND):
        """Waits until `script` (an expression) holds in the page."""
        found = eventually(lambda: page.run(f"return {script};", *args), limit, step=0.1)
        self.assertTrue(found, f"the page never had {script}")
        return found

    def rect(self, page, css):
        rect = page.run("const e = document.querySelector(arguments[0]);"
                        "if (!e) return null; const r = e.getBoundingClientRect();"
                        "return { x: r.left, y: r.top, w: r.width, h: r.height };", css)
        self.assertIsNotNone(rect, f"no element {css}")
        self.assertGreater(rect["w"] * rect["h"], 0, f"{css} is not drawn")
        return rect

    def look(self, window, name, checks, drawn=()):
        """Captures the window until every check holds (the X server shows a
        redraw a moment after the page made it), then writes the screenshot.
        `checks`: (label, x, y, expected colour) with window coordinates;
        `drawn`: (label, rect[, share]) of pictures (a QR code, an image, a
        title) on a white surface: at least `share` (a fifth unless given) of
        their pixels must be far from white, not an empty box. The window has the
        focus first, as the user's window does: WebKit may leave the window
        of an unfocused view unpainted."""
        focus(window)
        drawn = [(label, rect, share[0] if share else 0.2) for label, rect, *share in drawn]

        def holds(pixels):
            return (all(near(pixels.at(x, y), colour) for _, x, y, colour in checks) and
                    all(pixels.drawn_share(rect, TOKENS["surface"]) > share for _, rect, share in drawn))
        pixels = eventually(lambda: (lambda p: p if holds(p) else None)(capture(window.id)), limit=BOUND, step=0.2)
        last = pixels or capture(window.id)
        path = last.save(self.screens / f"{name}.png")
        for label, x, y, colour in checks:
            self.assertTrue(near(last.at(x, y), colour),
                            f"{name}: {label} at ({x:.0f}, {y:.0f}) is {last.at(x, y)}, not {colour}; see {path}")
        for label, rect, share in drawn:
            self.assertGreater(last.drawn_share(rect, TOKENS["surface"]), share, f"{name}: {label} is not drawn; see {path}")
        self.assertGreater(last.distinct_colours(), 8, f"{name}: a blank window; see {path}")
        return last

    def inside(self, page, css, dx=3):
        """A point just inside the left edge of `css`, half way down: its own
        background, clear of text and of rounded corners."""
        r = self.rect(page, css)
        return r["x"] + dx, r["y"] + r["h"] / 2

    def app_checks(self, page, tab):
        sidebar = self.rect(page, ".sidebar")
        return [("sidebar", sidebar["x"] + 6, sidebar["y"] + sidebar["h"] * 0.55, TOKENS["sidebar"]),
                ("active tab", *self.inside(page, f'#nav [data-tab="{tab}"].active'), TOKENS["accent-soft"])]

    def title_drawn(self, page):
        """The toolbar's title, drawn (a frame of the window may lag behind
        the page in parts)."""
        return [("tab title", self.rect(page, "#tab-title"), 0.04)]

    def select_tab(self, page, tab):
        page.click(f'#nav [data-tab="{tab}"]')
        self.wait_page(page, "document.querySelector(arguments[0]).classList.contains('active')",
                       f'#nav [data-tab="{tab}"]')


class PageLookTest(LookCase):
    def test_the_page_is_styled_and_its_script_runs(self):
        page, window = self.open_window()
        # The module script ran: it placed the welcome card's texts.
        self.wait_page(page, "document.getElementById('get-started').textContent === 'Get started →'")
        facts = page.run_async("""
            document.fonts.load('700 28px "Space Grotesk"').then((faces) => {
              const style = (css, property) => getComputedStyle(document.querySelector(css)).getPropertyValue(property).trim();
              const rendered = (e) => e.getClientRects().length > 0;
              done({
                rules: document.styleSheets.length ? document.styleSheets[0].cssRules.length : 0,
                bodyFont: style('body', 'font-family'),
                titleFont: style('.onboard-title', 'font-family'),
                titleFaces: faces.map((f) => f.family + ' ' + f.weight + ' ' + f.status),
                manrope: document.fonts.check('14px Manrope'),
                accentToken: style('html', '--accent'),
                startBackground: style('#get-started', 'background-color'),
                sidebarBackground: style('.sidebar', 'background-color'),
                hidden: [...document.querySelectorAll('.hidden')].map((e) => [e.id || e.className, rendered(e)]),
                welcomeShown: rendered(document.getElementById('view-welcome')),
                setupShown: rendered(document.getElementById('view-folder')),
                appShown: rendered(document.getElementById('view-app')),
              });
            }, (error) => done({ error: String(error) }));""")
        self.assertGreater(facts["rules"], 100, facts)
        self.assertEqual(facts["bodyFont"].replace('"', ""), "Manrope, system-ui, sans-serif")
        self.assertTrue(facts["manrope"], "Manrope is the system's font of the page")
        self.assertTrue(facts["titleFont"].replace('"', "").startswith("Space Grotesk"), facts)
        self.assertIn("Space Grotesk 700 loaded", facts["titleFaces"], "the page's own font file was taken")
        self.assertEqual(facts["accentToken"], "#6d5bff")
        self.assertEqual(facts["startBackground"], "rgb(109, 91, 255)")
        self.assertEqual(facts["sidebarBackground"], "rgb(247, 247, 250)")
        self.assertIn(["view-folder", False], facts["hidden"])
        self.assertIn(["view-app", False], facts["hidden"])
        self.assertEqual([name for name, shown in facts["hidden"] if shown], [], "an element marked hidden is drawn")
        self.assertEqual((facts["welcomeShown"], facts["setupShown"], facts["appShown"]), (True, False, False))
        # And the window shows it: the card on the onboarding backdrop, the
        # main button in the accent colour.
        card = self.rect(page, ".onboard-card")
        self.look(window, "welcome-styled", [
            ("main button", *self.inside(page, "#get-started", dx=4), TOKENS["accent"]),
            ("card", card["x"] + card["w"] / 2, card["y"] + 6, TOKENS["surface"]),
        ])
        backdrop = capture(window.id).at(4, window.info()["height"] / 2)
        self.assertFalse(near(backdrop, WHITE, 2), f"the onboarding backdrop is {backdrop}, plain white")



def shared_folder(home, name="Shared"):
    """A folder to share with a picture and a note in it."""
    folder = home.home / name
    folder.mkdir(parents=True)
    shutil.copy(Path(os.environ["QUILLET_SOURCE_DIR"], "ui", "logo-mark.png"), folder / "mark.png")
    (folder / "notes.md").write_text("# Notes\n\nKept here.\n")
    return folder


def host_api(port, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1{path}", method="POST" if body else "GET",
                                     data=json.dumps(body).encode() if body else None,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=BOUND) as answer:
        return json.load(answer)


class ScreenWalkTest(LookCase):
    """Every screen a user reaches, one after the other, each written as a
    screenshot and held to pixels of its own."""

    def test_every_screen_is_drawn_styled(self):
        port = free_port()
        self.home.write_settings(port, shares=[])
        page, window = self.open_window()

        self.wait_page(page, "document.getElementById('get-started').textContent === 'Get started →'")
        card = self.rect(page, ".onboard-card")
        self.look(window, "01-welcome", [
            ("main button", *self.inside(page, "#get-started", dx=4), TOKENS["accent"]),
            ("card", card["x"] + card["w"] / 2, card["y"] + 6, TOKENS["surface"]),
        ])

        page.click("#get-started")
        self.wait_page(page, "document.getElementById('view-folder').getClientRects().length > 0")
        bar = self.rect(page, ".step-bar.on")
        self.look(window, "02-setup", [
            ("step marker", bar["x"] + bar["w"] / 2, bar["y"] + bar["h"] / 2, TOKENS["accent"]),
            ("card", *self.inside(page, "#view-folder .onboard-card", dx=6), TOKENS["surface"]),
        ])

        # Only viewing: the Connect tab, and a dashboard that shows no host.
        page.click("#skip-folder")
        self.wait_page(page, "document.getElementById('tab-title').textContent === 'Connect to devices'")
        self.look(window, "02-viewer-connect", self.app_checks(page, "connect") + [
            ("share a folder", *self.inside(page, "#share-folder", dx=4), TOKENS["accent"]),
        ], drawn=self.title_drawn(page))
        self.select_tab(page, "dashboard")
        self.wait_page(page, "document.querySelector('#tab-content .grey-dot') !== null")
        self.look(window, "02-viewer-dashboard", self.app_checks(page, "dashboard") + [
            ("stat tile", *self.inside(page, ".stat-tile"), TOKENS["surface"]),
        ], drawn=self.title_drawn(page))

        # Hosting, as a start of the program with a share saved and its
        # host already running: the page opens on the dashboard.
        folder = shared_folder(self.home)
        self.assertIn("value", page.invoke("add_share", {"share": {"path": str(folder), "name": "Docs"}}))
        self.assertIn("value", page.invoke("start_host"))
        page.run("location.reload();")
        self.wait_page(page, "document.getElementById('tab-title') && "
                             "document.getElementById('tab-title').textContent === 'Dashboard'")
        self.wait_page(page, "document.querySelector('#dash-qr svg') !== null")
        self.look(window, "03-dashboard", self.app_checks(page, "dashboard") + [
            ("sharing card", *self.inside(page, ".foot-card.live"), TOKENS["live-soft"]),
            ("stat tile", *self.inside(page, ".stat-tile"), TOKENS["surface"]),
        ], drawn=[("pairing QR code", self.rect(page, "#dash-qr svg"))] + self.title_drawn(page))

        self.select_tab(page, "shares")
        self.wait_page(page, "document.querySelector('#tab-content .share-card') !== null")
        self.look(window, "04-shares", self.app_checks(page, "shares") + [
            ("add folder", *self.inside(page, "#add-folder", dx=4), TOKENS["accent"]),
        ], drawn=self.title_drawn(page))

        self.select_tab(page, "files")
        index = self.wait_page(page, "(() => { const rows = [...document.querySelectorAll('#file-rows .file-row')];"
                                     " const i = rows.findIndex((r) => r.textContent.includes('mark.png'));"
                                     " return i >= 0 ? String(rows[i].dataset.index) : null; })()")
        page.click(f'#file-rows .file-row[data-index="{index}"] [data-preview]')
        self.wait_page(page, "(() => { const img = document.querySelector('.preview-body img');"
                             " return img !== null && img.complete && img.naturalWidth > 0; })()")
        sidebar = self.rect(page, ".sidebar")
        self.look(window, "05-files-preview", [
            ("sidebar under the backdrop", sidebar["x"] + 6, sidebar["y"] + sidebar["h"] * 0.55,
             blend(TOKENS["sidebar"], BACKDROP, 0.45)),
            ("preview card", *self.inside(page, ".modal-card.preview-card"), TOKENS["surface"]),
        ], drawn=[("the picture", self.rect(page, ".preview-body img"))])
        page.run("document.querySelector('.modal-overlay').click();")
        self.wait_page(page, "document.querySelector('.modal-overlay') === null")

        self.select_tab(page, "connect")
        self.wait_page(page, "document.getElementById('connect-phone') !== null")
        self.look(window, "06-connect", self.app_checks(page, "connect") + [
            ("scan a phone", *self.inside(page, "#connect-phone", dx=4), TOKENS["accent"]),
        ], drawn=self.title_drawn(page))

        # A device asks to pair: the banner shows it on the next status pass.
        share_id = page.invoke("list_shares")["value"][0]["id"]
        host_api(port, f"/shares/{share_id}/pair/request", {"clientName": "Kitchen iPad"})
        self.select_tab(page, "devices")
        self.wait_page(page, "document.querySelector('#pair-banner [data-approve]') !== null")
        self.look(window, "07-devices-waiting-request", self.app_checks(page, "devices") + [
            ("approve", *self.inside(page, "#pair-banner [data-approve]", dx=4), TOKENS["accent"]),
        ], drawn=self.title_drawn(page))
        page.click("#pair-banner [data-approve]")
        self.wait_page(page, "document.querySelector('#pair-banner [data-approve]') === null")

        self.select_tab(page, "activity")
        self.wait_page(page, "document.querySelector('#tab-content .list-row') !== null && "
                             "document.getElementById('tab-content').textContent.includes('Kitchen iPad paired')")
        self.look(window, "08-activity", self.app_checks(page, "activity") + [
            ("card", *self.inside(page, "#tab-content .card"), TOKENS["surface"]),
        ], drawn=self.title_drawn(page))

        self.select_tab(page, "settings")
        self.wait_page(page, "document.getElementById('stop-sharing') !== null")
        page.run("document.getElementById('stop-sharing').scrollIntoView({ block: 'center' });")
        self.look(window, "09-settings", self.app_checks(page, "settings") + [
            ("stop sharing", *self.inside(page, "#stop-sharing", dx=6), TOKENS["red-soft"]),
        ], drawn=self.title_drawn(page))

        # A start that fails: the folder is gone, a message box says so.
        page.click("#stop-sharing")
        self.wait_page(page, "document.getElementById('view-welcome').getClientRects().length > 0 && "
                             "document.getElementById('get-started').textContent === 'Start hosting 1 folder →'")
        shutil.rmtree(folder)
        page.click("#get-started")
        box = X11Window.find("Could not start host", kind="_NET_WM_WINDOW_TYPE_DIALOG", main=False)
        self.assertIsNotNone(box, "the failed start is told in a message box")
        self.assertTrue(eventually(box.viewable))
        shown = eventually(lambda: (lambda p: p if p.distinct_colours(step=4) > 4 else None)(capture(box.id)),
                           step=0.2)
        self.assertTrue(shown, "the message box is drawn")
        shown.save(self.screens / "10-message-box.png")
        self.wait_page(page, "document.querySelector('.modal-card.missing-card') !== null")
        box.request_close()
        self.assertTrue(eventually(lambda: not box.viewable()))



def type_into(window, *steps):
    """Keys typed into `window` as a user would: the X server's own synthetic
    input (XTEST) to the window that has the focus. Steps: ("key", "ctrl+l")
    or ("type", "text")."""
    focus(window)
    for kind, value in steps:
        command = ["xdotool", "key", "--clearmodifiers", value] if kind == "key" else \
            ["xdotool", "type", "--delay", "15", value]
        subprocess.run(command, check=True, timeout=BOUND)


class MainPathTest(LookCase):
    """The first start as a user takes it: "Get started →", the real folder
    chooser, "Start sharing", and a running host on the dashboard."""

    CHOOSER = "Choose a folder to share"

    def chooser(self, page):
        page.click("#choose-folder")
        dialog = X11Window.find(self.CHOOSER, kind="_NET_WM_WINDOW_TYPE_DIALOG", main=False)
        self.assertIsNotNone(dialog, "Choose… opens the folder chooser")
        self.assertTrue(eventually(dialog.viewable))
        return dialog

    def test_a_folder_picked_in_the_chooser_becomes_the_running_share(self):
        port = free_port()
        self.home.write_settings(port, shares=[])
        folder = shared_folder(self.home, "Pictures/Holiday 2026")
        page, window = self.open_window()
        self.wait_page(page, "document.getElementById('get-started').textContent === 'Get started →'")
        page.click("#get-started")
        self.wait_page(page, "document.getElementById('view-folder').getClientRects().length > 0")
        self.assertEqual(page.run("return document.getElementById('view-welcome').getClientRects().length"), 0)

        # Closing the chooser picks nothing. Its answer goes to the page
        # before the answer of a command asked after it: once that is in,
        # the page has had the chooser's, and shows no folder.
        dialog = self.chooser(page)
        dialog.request_close()
        self.assertTrue(eventually(lambda: not dialog.viewable()), "the chooser closes")
        self.assertIn("value", page.invoke("host_status"))
        self.assertEqual(page.run("return [document.getElementById('folder-path').textContent,"
                                  " document.getElementById('start-sharing').disabled]"),
                         ["No folder selected", True])

        # As a user does it with the keyboard: to the home folder (the
        # chooser opens on Recent), the folder's path typed into the
        # location, Enter to go into it, and Open to pick it.
        dialog = self.chooser(page)
        type_into(dialog, ("key", "alt+Home"), ("key", "ctrl+l"), ("type", f"{folder}/"))
        capture(dialog.id).save(self.screens / "11-folder-chooser.png")
        type_into(dialog, ("key", "Return"))
        type_into(dialog, ("key", "alt+o"))
        picked = eventually(lambda: not dialog.viewable())
        if not picked:
            capture(dialog.id).save(self.screens / "11-folder-chooser-not-closed.png")
        self.assertTrue(picked, "Open picks the folder and closes the chooser")
        self.wait_page(page, "document.getElementById('folder-path').textContent === arguments[0]", str(folder))
        self.assertEqual(page.run("return [document.getElementById('folder-hint').textContent,"
                                  " document.getElementById('start-sharing').disabled]"),
                         ["Ready to share", False])
        self.look(window, "12-setup-folder-chosen", [
            ("start sharing", *self.inside(page, "#start-sharing", dx=4), TOKENS["accent"]),
        ])

        page.click("#start-sharing")
        self.wait_page(page, "document.getElementById('view-app').getClientRects().length > 0 && "
                             "document.getElementById('tab-title').textContent === 'Dashboard' && "
                             "document.getElementById('sidebar-foot').textContent.includes('Sharing')")
        rows = self.wait_page(page, "[...document.querySelectorAll('#tab-content .list-row')].map((r) =>"
                                    " [r.querySelector('.row-title').textContent, r.querySelector('.mono').textContent])")
        self.assertEqual(rows, [["Holiday 2026", str(folder)]])
        self.wait_page(page, "document.querySelector('#dash-qr svg') !== null")
        self.look(window, "13-dashboard-after-setup", self.app_checks(page, "dashboard") + [
            ("sharing card", *self.inside(page, ".foot-card.live"), TOKENS["live-soft"]),
        ], drawn=[("pairing QR code", self.rect(page, "#dash-qr svg"))] + self.title_drawn(page))
        # The host the page started answers with that folder.
        shares = eventually(lambda: self.shares_of(port))
        self.assertEqual([s["name"] for s in shares], ["Holiday 2026"])

    @staticmethod
    def shares_of(port):
        try:
            return host_api(port, "/shares")["shares"]
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
