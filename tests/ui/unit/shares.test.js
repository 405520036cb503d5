import { test } from "node:test";
import assert from "node:assert/strict";
import { isMediaShare, genCode, folderNameOf, shareColor } from "../../../ui/shares.js";

test("media shares by name and path", () => {
  const cases = [
    [{ name: "Home videos", path: "/home/me/v" }, true],
    [{ name: "TV shows", path: "/srv/a" }, true],
    [{ name: "Shows", path: "/srv/TV" }, true],
    [{ name: "Family", path: "/mnt/Films" }, true],
    [{ name: "MOVIES", path: "/x" }, true],
    [{ name: "Social Media", path: "/x" }, true],
    [{ name: "Stvx", path: "/home/me/stvx" }, false],
    [{ name: "tvshows", path: "/x" }, false],
    [{ name: "Photos", path: "/home/me/Pictures" }, false],
    // Joined by a space: the end of the name and the start of the path make no word.
    [{ name: "t", path: "v" }, false],
  ];
  for (const [share, media] of cases) assert.equal(isMediaShare(share), media, `${share.name} ${share.path}`);
});

// Hands out the given bytes in order, then the next ones on the next call.
function scriptedCrypto(bytes) {
  let at = 0;
  return {
    getRandomValues(array) {
      for (let i = 0; i < array.length; i++) array[i] = bytes[at++ % bytes.length];
      return array;
    },
  };
}

test("genCode skips the bytes that would favour low digits", () => {
  // 250 to 255 are rejected; the rest give their last decimal digit.
  assert.equal(genCode(scriptedCrypto([255, 250, 1, 249, 252, 13, 100, 7, 251, 88, 0, 0])), "193078");
  // A run of rejected bytes only draws again.
  const crypto = scriptedCrypto([...Array(12).fill(253), 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0]);
  assert.equal(genCode(crypto), "456789");
});

test("genCode gives every digit as often over every byte value", () => {
  const counts = Array(10).fill(0);
  const crypto = scriptedCrypto([...Array(256).keys()]);
  // Three rounds of all 256 byte values accept 750 bytes: 75 of each digit.
  for (let i = 0; i < 125; i++) for (const digit of genCode(crypto)) counts[Number(digit)] += 1;
  assert.deepEqual(counts, Array(10).fill(75));
  const code = genCode();
  assert.match(code, /^\d{6}$/);
});

test("a chosen folder names the share by its last segment, the root by nothing", () => {
  const cases = [
    ["/home/me/Projects", "Projects"],
    ["/home/me/Projects/", "Projects"],
    ["/", ""],
    ["//", ""],
    ["", ""],
  ];
  for (const [path, name] of cases) assert.equal(folderNameOf(path), name, path);
});

test("share colours cycle by position", () => {
  assert.equal(shareColor(0), "var(--accent)");
  assert.equal(shareColor(1), "#2E7DF6");
  assert.equal(shareColor(5), "var(--accent)");
});
