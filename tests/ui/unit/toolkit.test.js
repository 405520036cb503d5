import { test } from "node:test";
import assert from "node:assert/strict";
import { esc, fillHtml, fmtSize, relTime, fileIcon, baseName, folderCount, productLink } from "../../../ui/toolkit.js";

test("esc escapes the five markup characters and turns anything into text", () => {
  const cases = [
    [`<img src=x onerror="alert('1')">&`, "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;"],
    ["&amp;", "&amp;amp;"],
    [null, ""],
    [undefined, ""],
    [0, "0"],
    [false, "false"],
    ["plain “text” — ok", "plain “text” — ok"],
  ];
  for (const [input, expected] of cases) assert.equal(esc(input), expected, String(input));
});

test("fillHtml escapes the template but inserts the given markup", () => {
  assert.equal(fillHtml("a < b in {x}.", { x: "<b>Shares</b>" }), "a &lt; b in <b>Shares</b>.");
  assert.equal(fillHtml("{missing} stays"), "{missing} stays");
});

test("fmtSize", () => {
  const cases = [
    [0, "0 B"],
    [null, "0 B"],
    [undefined, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [2 * 1024 * 1024, "2.0 MB"],
    [5.5 * 1024 ** 3, "5.5 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024.0 TB"],
  ];
  for (const [bytes, expected] of cases) assert.equal(fmtSize(bytes), expected, String(bytes));
});

test("relTime rounds down and clamps times in the future", () => {
  const now = Date.parse("2026-12-14T12:00:00Z");
  const cases = [
    ["2026-12-14T12:00:00Z", "just now"],
    ["2026-12-14T11:59:00.5Z", "just now"],
    ["2026-12-14T11:59:00Z", "1m ago"],
    ["2026-12-14T11:00:01Z", "59m ago"],
    ["2026-12-14T11:00:00Z", "1h ago"],
    ["2026-12-13T12:00:01Z", "23h ago"],
    ["2026-12-13T12:00:00Z", "1d ago"],
    ["2026-11-14T12:00:00Z", "30d ago"],
    ["2026-12-14T13:00:00Z", "just now"],
    ["2026-12-14T11:30:00.1234567Z", "29m ago"],
    ["not a time", ""],
    ["", ""],
    [null, ""],
  ];
  for (const [at, expected] of cases) assert.equal(relTime(at, now), expected, String(at));
});

test("fileIcon colours by the lower-cased extension", () => {
  const cases = [
    ["report.PDF", "#E5484D"],
    ["a.b.jpeg", "#2E7DF6"],
    ["clip.mov", "#10B981"],
    ["README", "#74747F"],
    ["archive.tar.gz", "#74747F"],
    ["pdf", "#E5484D"],
  ];
  for (const [name, expected] of cases) assert.equal(fileIcon(name), expected, name);
});

test("baseName takes the last non-empty segment", () => {
  assert.equal(baseName("/home/me/Photos/"), "Photos");
  assert.equal(baseName("Photos"), "Photos");
  assert.equal(baseName("/"), "/");
  assert.equal(baseName(""), "");
});

test("folderCount has one plural form", () => {
  assert.equal(folderCount(0), "0 folders");
  assert.equal(folderCount(1), "1 folder");
  assert.equal(folderCount(2), "2 folders");
});

test("productLink joins the web address and a path", () => {
  assert.equal(productLink("https://zephlet.invalid/", "/privacy"), "https://zephlet.invalid/privacy");
  assert.equal(productLink("https://zephlet.invalid"), "https://zephlet.invalid");
});
