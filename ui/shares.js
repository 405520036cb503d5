// Pure helpers of the share cards and the folder QR window.
import { baseName } from "./toolkit.js";

export const SHARE_COLORS = Object.freeze(["var(--accent)", "#2E7DF6", "var(--live)", "var(--amber)", "var(--cyan)"]);

// The colour of the card (or chip) at `position`, cycling through the five.
export function shareColor(position) {
  return SHARE_COLORS[position % SHARE_COLORS.length];
}

// A media share: its name and path, joined by a space, speak of films or
// video, or hold "tv" as a word of its own (so "TV shows", not "Stvx").
export function isMediaShare(share) {
  const text = `${share?.name ?? ""} ${share?.path ?? ""}`;
  return /movie|video|film|media/i.test(text) || /\btv\b/i.test(text);
}

export const CODE_LENGTH = 6;

// A six-digit code from the platform's cryptographic generator. A byte is
// taken only when it is below 250, the largest multiple of ten that fits,
// so every digit is equally likely (byte % 10 alone favours 0-5).
export function genCode(crypto = globalThis.crypto) {
  const digits = [];
  const byte = new Uint8Array(1);
  while (digits.length < CODE_LENGTH) {
    crypto.getRandomValues(byte);
    if (byte[0] < 250) digits.push(byte[0] % 10);
  }
  return digits.join("");
}

// The last path segment of a chosen folder, to name a share by, or "" for
// a folder that has none (the root "/"): the server then names it itself.
export function folderNameOf(path) {
  // baseName answers the path itself when it has no segment.
  const name = baseName(path);
  return name.includes("/") ? "" : name;
}
