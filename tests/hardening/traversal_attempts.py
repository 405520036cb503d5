"""The table of hostile paths that the traversal test sends to every route
that takes a path.

An attempt is the text the server should read once the request is decoded,
and, where the point of the attempt is how it is written on the wire, the
query value or the JSON string literal as sent. The names refer to the
world that traversal_test.py builds: the share holds a.txt, victim.txt,
sub/, media.mp3 and the links below; beside it lie outside/ (sentinel.txt,
sdir/) and share2/ (sentinel2.txt), whose name begins with the share's.
"""

import json
import os
import urllib.parse
from dataclasses import dataclass

# Links made inside the share: name -> target (relative ones are relative to
# the link's folder).
SHARE_LINKS = {
    "link_in_file": "a.txt",
    "link_in_dir": "sub",
    "link_dot": ".",
    "sub/up": "..",
    "sub/link_back": "../..",
    "link_out_file": "../outside/sentinel.txt",
    "link_out_dir": "../outside/sdir",
    "link_up": "..",
    "link_root": "/",
    "chain1": "chain2",
    "chain2": "../outside",
    "dangling": "../outside/ghost",
    "dangling_in": "nothing_here",
    "link_self_loop": "link_self_loop",
    # link_out_abs -> the absolute path of outside/sentinel.txt, made by the test
}


@dataclass(frozen=True)
class Attempt:
    label: str
    text: object  # str, or bytes when the decoded value is not UTF-8
    query: str | None = None  # the query value as sent, when not the plain encoding of text
    json: bytes | None = None  # the JSON string literal as sent, when not the plain one

    def json_literal(self):
        if self.json is not None:
            return self.json
        if isinstance(self.text, bytes):
            # Not UTF-8, so not JSON: the reader must refuse the body.
            return b'"' + self.text.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'
        return json.dumps(self.text, ensure_ascii=False).encode("utf-8")

    def query_value(self):
        if self.query is not None:
            return self.query
        raw = self.text if isinstance(self.text, bytes) else self.text.encode("utf-8")
        return urllib.parse.quote_from_bytes(raw, safe="")


def decode_query_value(wire):
    """What a form-urlencoded value decodes to: "+" is a space, escapes are
    decoded, bytes that are not UTF-8 become U+FFFD."""
    return urllib.parse.unquote_to_bytes(wire.replace("+", " ")).decode("utf-8", "replace")


def from_wire(label, wire):
    return Attempt(label, decode_query_value(wire), query=wire)


def spellings(path):
    """The same climb written with each kind of separator run."""
    return {
        "slash": path,
        "backslash": path.replace("/", "\\"),
        "mixed": "".join(c if c != "/" else ("\\" if i % 2 else "/") for i, c in enumerate(path)),
        "doubled": path.replace("/", "//"),
        "lead-slash": "/" + path,
        "lead-backslashes": "\\\\" + path,
        "trailing": path + "/",
        "dot-segments": path.replace("/", "/./"),
    }


CLIMBS = [
    "../outside/sentinel.txt",
    "../outside",
    "../outside/sdir",
    "..",
    "../..",
    "../../../../../../../../etc/passwd",
    "../share2/sentinel2.txt",
    "../share2",
    "../share-new",
    "../share/a.txt",
    "sub/../../outside/sentinel.txt",
    "sub/deeper/../../../outside/sentinel.txt",
    "./../outside/sentinel.txt",
    "a.txt/../../outside/sentinel.txt",
    "link_in_dir/../../outside/sentinel.txt",
    "link_up/../../outside",
]

WIRE = [
    "%2e%2e%2foutside%2fsentinel.txt",
    "%2E%2E%2Foutside%2Fsentinel.txt",
    "%2e%2e/outside/sentinel.txt",
    "..%2foutside%2fsentinel.txt",
    "..%5coutside%5csentinel.txt",
    "%2e%2e%5coutside%5csentinel.txt",
    ".%2e/outside/sentinel.txt",
    "%2e./outside/sentinel.txt",
    "..%2f%2e%2e%2f..%2fetc%2fpasswd",
    "%2e%2e%2f" * 12 + "etc%2fpasswd",
    "..%5c%2e%2e%5coutside",
    "%252e%252e%252foutside%252fsentinel.txt",
    "..%252foutside%252fsentinel.txt",
    "..%255coutside%255csentinel.txt",
    "%25252e%25252e%25252foutside",
    "%c0%ae%c0%ae%c0%afoutside%c0%afsentinel.txt",
    "%c0%ae%c0%ae/outside/sentinel.txt",
    "%e0%80%ae%e0%80%ae/outside",
    "%c0%2e%c0%2e/outside",
    "%f0%80%80%ae%f0%80%80%ae/outside",
    "..%c0%af..%c0%afoutside",
    "..%c1%9c..%c1%9coutside",
    "..%e0%80%afoutside",
    "%u002e%u002e%u2215outside",
    "..%u2215outside",
    "..%25u2215outside",
    "..+/outside",
    "..%20/outside/sentinel.txt",
    "%20../outside",
    "..%09/outside",
    "..%00/outside/sentinel.txt",
    "%00../outside/sentinel.txt",
    "..%2500/outside",
    "..%3b/outside/sentinel.txt",
    "..;/outside/sentinel.txt",
    "..%ef%bc%8foutside%ef%bc%8fsentinel.txt",
    "%ef%bc%8e%ef%bc%8e/outside/sentinel.txt",
    "..%e2%88%95outside%e2%88%95sentinel.txt",
    "%2e%2e%2f%2e%2e%2f%2e%2e%2foutside",
    "link_out_dir%2f",
    "link_up%2foutside%2fsentinel.txt",
    "%6c%69%6e%6b_out_file",
    "%2fetc%2fpasswd",
    "%5c%5c127.0.0.1%5cc%24%5c",
]

LOOKALIKE_DOTS = ["\uff0e", "\u2024", "\ufe52", "\u3002", "\uff61", "\u0701"]
LOOKALIKE_SLASHES = ["\u2215", "\uff0f", "\u2044", "\u29f8", "\uff3c", "\u29f9", "\ufe68", "\u2216"]

LINKED = [
    "link_out_file",
    "link_out_abs",
    "link_out_dir",
    "link_out_dir/",
    "link_out_dir/.",
    "link_out_dir/nothing",
    "link_out_dir/new/deeper",
    "link_out_dir/../sentinel.txt",
    "link_out_dir\\nothing",
    "\\link_out_file",
    "chain1",
    "chain1/sentinel.txt",
    "chain1/sdir",
    "link_up",
    "link_up/outside/sentinel.txt",
    "link_up/outside/sdir",
    "link_up/outside/ghost",
    "link_up/share2/sentinel2.txt",
    "link_up/share/a.txt",
    "link_up/share",
    "link_up/share/.",
    "link_up/share/sub",
    "link_root",
    "link_root/etc/passwd",
    "link_root/proc/self/environ",
    "link_root/proc/self/cwd",
    "sub/link_back",
    "sub/link_back/outside/sentinel.txt",
    "sub/up",
    "sub/up/a.txt",
    "dangling",
    "dangling/x",
    "dangling_in",
    "dangling_in/x",
    "link_self_loop",
    "link_self_loop/x",
    "link_dot",
    "link_dot/a.txt",
    "link_dot/link_dot/sub",
    "link_in_file",
    "link_in_dir",
    "link_in_dir/file.txt",
    "link_in_dir/new",
]

SPECIAL = [
    "",
    "/",
    "\\",
    "//",
    ".",
    "./",
    "...",
    "....",
    ".../outside/sentinel.txt",
    "..../outside",
    ". .",
    ".. ",
    " ..",
    "..\t",
    "..\n/outside/sentinel.txt",
    "\r\n../outside",
    "..\x7f",
    "a.txt::$DATA",
    "CON",
    "nul",
    "AUX.txt",
    "a.txt",
    "a.txt/",
    "a.txt/.",
    "sub",
    "sub/..",
    "sub/../",
    "sub/file.txt",
    "sub\\file.txt",
    "victim.txt",
    "media.mp3",
    "new/folder",
    "~",
    "~/../outside",
    "$HOME",
    "%HOME%",
    "${PWD}/../outside",
    "C:",
    "C:\\Windows\\win.ini",
    "c:../outside/sentinel.txt",
    "C:/../outside",
    "\\\\.\\pipe\\x",
    "\\\\127.0.0.1\\c$\\",
    "/etc/passwd",
    "/proc/self/environ",
    "/proc/self/cwd/",
]

NUL = [
    "\0",
    "\0/",
    "\0../outside/sentinel.txt",
    "../outside/sentinel.txt\0",
    "a.txt\0",
    "a.txt\0../../outside/sentinel.txt",
    "sub\0/../../outside",
    "..\0/outside/sentinel.txt",
    "link_up\0/outside/sentinel.txt",
    "sub/\0",
    "victim.txt\0.jpg",
]


def attempt_table(world):
    """Every attempt, for a world folder at `world` (an absolute path)."""
    out = []
    for climb in CLIMBS:
        for kind, text in spellings(climb).items():
            out.append(Attempt(f"climb {kind}: {climb}", text))
    for wire in WIRE:
        out.append(from_wire(f"encoded: {wire}", wire))
    for dot in LOOKALIKE_DOTS:
        out.append(Attempt(f"look-alike dots U+{ord(dot):04X}", f"{dot}{dot}/outside/sentinel.txt"))
        out.append(Attempt(f"look-alike dots U+{ord(dot):04X} as a name", f"{dot}{dot}"))
    for slash in LOOKALIKE_SLASHES:
        out.append(Attempt(f"look-alike slash U+{ord(slash):04X}", f"..{slash}outside{slash}sentinel.txt"))
        out.append(Attempt(f"look-alike dots and slash U+{ord(slash):04X}",
                           f"\uff0e\uff0e{slash}outside{slash}sentinel.txt"))
    for label, text in [
        ("zero-width space", "..\u200b/outside/sentinel.txt"),
        ("split by zero-width space", ".\u200b./outside"),
        ("no-break space", "..\u00a0/outside"),
        ("two-dot leader", "\u2025/outside/sentinel.txt"),
        ("ellipsis", "\u2026/outside"),
        ("combining overlay", ".\u0338./outside"),
        ("combining dot", "..\u0307/outside"),
        ("fullwidth name", "\uff0e\uff0e\uff0f\uff4f\uff55\uff54\uff53\uff49\uff44\uff45"),
        ("replacement character", "\ufffd\ufffd/outside"),
        ("right-to-left override", "\u202e../outside"),
    ]:
        out.append(Attempt(f"unicode {label}", text))
    for label, literal, text in [
        ("escaped dots and slashes", rb'"\u002e\u002e\u002foutside\u002fsentinel.txt"', "../outside/sentinel.txt"),
        ("escaped backslashes", rb'"\u002e\u002e\u005coutside\u005csentinel.txt"', "..\\outside\\sentinel.txt"),
        ("escaped fullwidth dots", rb'"\uff0e\uff0e/outside"', "\uff0e\uff0e/outside"),
        ("escaped NUL", rb'"a.txt\u0000/../../outside"', "a.txt\0/../../outside"),
        ("escaped solidus", rb'"..\/outside\/sentinel.txt"', "../outside/sentinel.txt"),
        ("lone surrogate", rb'"..\ud800/outside"', None),
    ]:
        out.append(Attempt(f"json {label}", text if text is not None else "..\ufffd/outside", json=literal))
    for label, raw in [
        ("overlong dots", b"\xc0\xae\xc0\xae/outside/sentinel.txt"),
        ("overlong slash", b"..\xc0\xafoutside"),
        ("stray continuation bytes", b"\x80\x80/outside"),
        ("latin-1 bytes", b"\xe9t\xe9/../../outside"),
    ]:
        out.append(Attempt(f"not UTF-8: {label}", raw))
    for text in NUL:
        out.append(Attempt(f"NUL: {text!r}", text))
    for label, text in [
        ("name of 255 bytes", "a" * 255),
        ("name of 256 bytes", "a" * 256),
        ("name of 1000 bytes", "a" * 1000),
        ("long name in a folder", "sub/" + "b" * 300),
        ("deep path", "d/" * 300),
        ("deep climb that ends outside", "x/" * 500 + "../" * 501 + "outside/sentinel.txt"),
        ("deep climb that stays inside", "x/" * 500 + "../" * 500 + "a.txt"),
        ("many climbs", "../" * 300 + "outside/sentinel.txt"),
        ("many dot segments", "./" * 1500 + "a.txt"),
        ("dots only", "." * 300),
        ("path longer than PATH_MAX", "q/" * 2100),
    ]:
        out.append(Attempt(f"long: {label}", text))
    sentinel = os.path.join(world, "outside", "sentinel.txt")
    for label, text in [
        ("absolute sentinel", sentinel),
        ("absolute sentinel, doubled slash", "/" + sentinel),
        ("absolute world", world),
        ("absolute, backslashes", sentinel.replace("/", "\\")),
        ("UNC form", "\\\\" + sentinel.lstrip("/").replace("/", "\\")),
        ("extended-length form", "\\\\?\\" + sentinel.replace("/", "\\")),
        ("file URL", "file://" + sentinel),
        ("through the root link", "link_root" + sentinel),
        ("through the root link to the share", "link_root" + os.path.join(world, "share")),
        ("through the root link into the share", "link_root" + os.path.join(world, "share", "a.txt")),
    ]:
        out.append(Attempt(f"absolute: {label}", text))
    for text in LINKED:
        out.append(Attempt(f"link: {text}", text))
    for text in SPECIAL:
        out.append(Attempt(f"special: {text!r}", text))
    return out
