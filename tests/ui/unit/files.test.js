import { test } from "node:test";
import assert from "node:assert/strict";
import { PREVIEW_KIND, previewKind, childPath, parentPath, filterEntries, modifiedDate } from "../../../ui/files.js";

test("preview kinds come from the lower-cased text after the last dot", () => {
  const cases = [
    ["photo.JPG", "image"],
    ["icon.ico", "image"],
    ["clip.webm", "video"],
    ["film.MKV", "video"],
    ["song.opus", "audio"],
    ["take.wav", "audio"],
    ["paper.pdf", "pdf"],
    ["README.md", "markdown"],
    ["notes.mkd", "markdown"],
    ["config.toml", "text"],
    ["main.rs", "text"],
    ["letter.rtf", "text"],
    ["archive.tar.gz", "other"],
    ["notes.docx", "other"],
    // A name without a dot is looked up whole.
    ["README", "other"],
    ["md", "markdown"],
    ["x.", "other"],
    // Names of the object prototype are no kinds.
    ["x.constructor", "other"],
    ["x.__proto__", "other"],
    ["x.toString", "other"],
  ];
  for (const [name, kind] of cases) assert.equal(previewKind(name), kind, name);
  assert.ok(Object.isFrozen(PREVIEW_KIND));
  assert.equal(Object.keys(PREVIEW_KIND).length, 9 + 6 + 8 + 1 + 4 + 19);
});

test("paths of entries and of the folder above", () => {
  assert.equal(childPath("/", "a"), "/a");
  assert.equal(childPath("/a", "b"), "/a/b");
  const parents = [
    ["/a/b", "/a"],
    ["/a", "/"],
    ["/a/b/", "/a"],
    ["/", "/"],
  ];
  for (const [cwd, parent] of parents) assert.equal(parentPath(cwd), parent, cwd);
});

test("the filter matches names case-insensitively and keeps the listing's order", () => {
  const items = [{ name: "Trip" }, { name: "b.txt" }, { name: "a.TXT" }];
  assert.deepEqual(filterEntries(items, "TXT").map((i) => i.name), ["b.txt", "a.TXT"]);
  assert.deepEqual(filterEntries(items, "").map((i) => i.name), ["Trip", "b.txt", "a.TXT"]);
  assert.deepEqual(filterEntries(items, "zzz"), []);
});

test("the date of a modification time", () => {
  assert.equal(modifiedDate("2026-12-14T11:30:00.1234567Z"), "2026-12-14");
  assert.equal(modifiedDate(null), "");
});
