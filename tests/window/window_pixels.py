"""What the X server shows of a window, read as the user's eyes would: its
pixels through GDK (the system's Python has GObject introspection), saved
as PNG screenshots and compared with the page's colour tokens."""

import os
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

_display = None


def _gdk_display():
    global _display
    if _display is None:
        _display = Gdk.Display.open(os.environ["DISPLAY"])
        if _display is None:
            raise RuntimeError("no X display for GDK")
    return _display


def rgb(hex_colour):
    """"#f7f7fa" as (247, 247, 250)."""
    text = hex_colour.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def blend(colour, over, alpha):
    """`over` at `alpha` laid on `colour`, as the page's translucent layers are."""
    return tuple(round(c * (1 - alpha) + o * alpha) for c, o in zip(colour, over))


def near(actual, expected, tolerance=6):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


class Pixels:
    """One capture of a window: its size, its pixels, and a PNG of it."""

    def __init__(self, pixbuf):
        self._pixbuf = pixbuf
        self.width = pixbuf.get_width()
        self.height = pixbuf.get_height()
        self._data = pixbuf.get_pixels()
        self._stride = pixbuf.get_rowstride()
        self._channels = pixbuf.get_n_channels()

    def at(self, x, y):
        x = min(max(int(x), 0), self.width - 1)
        y = min(max(int(y), 0), self.height - 1)
        start = y * self._stride + x * self._channels
        return tuple(self._data[start:start + 3])

    def drawn_share(self, rect, background, step=2, distance=60):
        """The share of a rectangle's pixels (x, y, w, h dict) far from
        `background`: a drawn QR code or picture has many, an empty box none."""
        points = [(x, y) for x in range(int(rect["x"]), int(rect["x"] + rect["w"]), step)
                  for y in range(int(rect["y"]), int(rect["y"] + rect["h"]), step)]
        if not points:
            return 0.0
        far = sum(1 for x, y in points if sum(abs(a - b) for a, b in zip(self.at(x, y), background)) > distance)
        return far / len(points)

    def distinct_colours(self, step=8):
        """How many colours a grid over the capture meets: a blank page meets one."""
        return len({self.at(x, y) for x in range(0, self.width, step) for y in range(0, self.height, step)})

    def save(self, path):
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        self._pixbuf.savev(str(path), "png", [], [])
        return Path(path)


def capture(window_id):
    """The window as the X server holds it now (it must be mapped)."""
    window = GdkX11.X11Window.foreign_new_for_display(_gdk_display(), int(window_id, 16))
    if window is None:
        raise RuntimeError(f"no window {window_id}")
    width, height = window.get_width(), window.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
    if pixbuf is None:
        raise RuntimeError(f"window {window_id} cannot be read")
    return Pixels(pixbuf)
