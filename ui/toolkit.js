// Small pure helpers of the page: escaping, formats and identifiers. No DOM,
// so the unit tests import them as they are.
import { TEXTS, fill } from "./texts.js";

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// Every text from a command result or the user goes through this before it
// becomes markup.
export function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// A template of the text table filled with markup: the template itself is
// escaped, the values are inserted as given (callers escape what they pass).
export function fillHtml(template, values = {}) {
  return esc(template).replace(/\{(\w+)\}/g, (whole, key) => (key in values ? String(values[key]) : whole));
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function fmtSize(bytes) {
  if (!bytes) return "0 B";
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

// How long ago an RFC 3339 time was, as of `now` (epoch milliseconds).
export function relTime(at, now = Date.now()) {
  if (typeof at !== "string" || at === "") return "";
  const then = Date.parse(at);
  if (Number.isNaN(then)) return "";
  const seconds = Math.max(0, Math.floor((now - then) / 1000));
  if (seconds < 60) return TEXTS.justNow;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return fill(TEXTS.minutesAgo, { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return fill(TEXTS.hoursAgo, { n: hours });
  return fill(TEXTS.daysAgo, { n: Math.floor(hours / 24) });
}

const FILE_COLORS = [
  [["pdf"], "#E5484D"],
  [["png", "jpg", "jpeg", "gif", "raw"], "#2E7DF6"],
  [["mp4", "mov"], "#10B981"],
];

// The icon colour of a file by its extension.
export function fileIcon(name) {
  const text = String(name ?? "");
  const ext = text.slice(text.lastIndexOf(".") + 1).toLowerCase();
  for (const [exts, color] of FILE_COLORS) if (exts.includes(ext)) return color;
  return "#74747F";
}

export function baseName(path) {
  const text = String(path ?? "");
  const segments = text.split("/").filter((s) => s !== "");
  return segments.length ? segments[segments.length - 1] : text;
}

// "1 folder", "2 folders": the one plural form the page uses for counts.
export function countText(n, one, many) {
  const count = Number(n) || 0;
  return `${count} ${count === 1 ? one : many}`;
}

export const folderCount = (n) => countText(n, TEXTS.folderOne, TEXTS.folderMany);
export const deviceCount = (n) => countText(n, TEXTS.deviceOne, TEXTS.deviceMany);
export const itemCount = (n) => countText(n, TEXTS.itemOne, TEXTS.itemMany);

// Escaped text in which the words that must not break at their hyphen
// ("Wi-Fi") are kept whole on one line.
export function unbrokenTerms(escapedText) {
  return String(escapedText ?? "").replace(/Wi[-\u2011]Fi/g, (word) => `<span class="nowrap">${word}</span>`);
}

export function newId(crypto = globalThis.crypto, now = Date.now()) {
  if (crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const part = () => Math.random().toString(36).slice(2);
  return `${now.toString(36)}-${part()}-${part()}`;
}

// Joins the product's web address and a path ("" for its root).
export function productLink(productUrl, path = "") {
  const base = String(productUrl ?? "").replace(/\/+$/, "");
  return path ? `${base}${path}` : base;
}

// Whether a LAN URL names this computer's loopback address: the host found
// no address on any network, and a device that scanned a link to it would
// only reach itself.
export function onLoopbackOnly(url) {
  try {
    return new URL(url).hostname === "127.0.0.1";
  } catch {
    return false;
  }
}
