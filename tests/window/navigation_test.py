"""Links and navigation of the real desktop program under Xvfb: an http(s)
link opens with the default application, and the page itself never leaves
the app scheme, whatever the address (another host, about:, file:, data:,
blob:). Run under x_server.py; QUILLET_DESKTOP names the program."""

import json
import unittest

from desktop_window import eventually, free_port
from window_test import PageCase

APP_PAGE = "quillet://app/index.html"


class NavigationTest(PageCase):
    def test_links_open_outside_and_the_page_never_navigates_away(self):
        origin = self.serve_pages()
        launches = self.home.record_launches()
        port = free_port()
        self.home.write_settings(port)
        page = self.drive()
        # Hosting: its listener must not leak into the program a link starts.
        self.assertIn("value", page.invoke("start_host"))
        page.run("const a = document.createElement('a'); a.href = 'https://example.invalid/guide?x=1';"
                 "a.target = '_blank'; a.id = 'outside-link'; a.textContent = 'guide';"
                 "a.style = 'position: fixed; top: 0; left: 0; z-index: 99999; padding: 20px; background: white';"
                 "document.body.append(a);")
        page.click("#outside-link")
        recorded = eventually(lambda: sorted(launches.glob("*.json")))
        self.assertEqual(len(recorded), 1)
        launch = json.loads(recorded[0].read_text())
        self.assertEqual(launch["uri"], ["https://example.invalid/guide?x=1"])
        self.assertEqual([target for target in launch["fds"].values() if target.startswith("socket:")], [],
                         launch["fds"])

        # The page's own state tells a refused navigation from one that
        # happened and came back (a reload of the app page).
        page.run("window.kept = 'still this page';")
        blob = page.run("return URL.createObjectURL(new Blob(['<title>blob</title>'], { type: 'text/html' }));")
        navigations = [
            ("location.href = arguments[0];", origin + "/away.html"),
            ("location.href = arguments[0];", "about:blank"),
            ("location.replace(arguments[0]);", "about:blank"),
            ("location.href = arguments[0];", "file:///etc/passwd"),
            ("location.href = arguments[0];", "data:text/html,<title>x</title>"),
            ("location.href = arguments[0];", blob),
        ]
        # The program tells each navigation it refuses in its log. After each
        # attempt a frame of the page tries a blob: address of no blob, which
        # is refused too: once that refusal is logged, the attempt before it
        # has been decided, so a navigation that happens late is not missed.
        sentinels = iter(range(1, 100))

        def decided():
            mark = f"sentinel-{next(sentinels)}"
            page.run("const f = document.createElement('iframe'); f.style.display = 'none';"
                     "f.src = 'blob:quillet://app/' + arguments[0]; document.body.append(f);", mark)
            self.assertTrue(eventually(lambda: mark in self.home.log_text()), "the page's frame was refused")

        for script, away in navigations:
            with self.subTest(script=script, away=away):
                page.run(script, away)
                if away.startswith("http"):
                    # Refused only once its answer is in: waited for itself.
                    self.assertTrue(eventually(lambda: f"uri={away}" in self.home.log_text()),
                                    "the other host's page is refused")
                decided()
                self.assertEqual(page.url(), APP_PAGE)
                self.assertEqual(page.run("return [typeof window.quillet, window.kept]"),
                                 ["object", "still this page"])

        # A link in the page itself, clicked as the user would.
        page.run("const a = document.createElement('a'); a.href = 'about:blank'; a.id = 'blank-link';"
                 "a.textContent = 'blank';"
                 "a.style = 'position: fixed; top: 80px; left: 0; z-index: 99999; padding: 20px; background: white';"
                 "document.body.append(a);")
        page.click("#blank-link")
        decided()
        self.assertEqual(page.url(), APP_PAGE)
        self.assertEqual(page.run("return window.kept"), "still this page")

        for away in ("file:///etc/passwd", "about:blank"):
            page.run("window.open(arguments[0]);", away)
        decided()
        self.assertEqual(len(list(launches.glob("*.json"))), 1, "a new window for another scheme is refused")
        self.assertEqual(page.url(), APP_PAGE)


if __name__ == "__main__":
    unittest.main()
