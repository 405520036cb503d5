// The page's toolkit that needs the DOM: busy buttons, copy buttons,
// modals and the small pieces of markup every screen uses.
import { TEXTS } from "./texts.js";
import { esc, fillHtml, fileIcon } from "./toolkit.js";
import { icon } from "./icons.js";

const COPY_FEEDBACK_MS = 1400;

const loadingContent = new WeakMap();

export function setLoading(button, text) {
  if (!button) return;
  if (!loadingContent.has(button)) loadingContent.set(button, button.innerHTML);
  button.disabled = true;
  button.innerHTML = `<span class="spinner" aria-hidden="true"></span>${esc(text)}`;
}

export function clearLoading(button) {
  if (!button || !loadingContent.has(button)) return;
  button.innerHTML = loadingContent.get(button);
  loadingContent.delete(button);
  button.disabled = false;
}

// Copy buttons keep their raw text in a registry that is emptied whenever a
// tab is drawn again; wireCopies reads it when it wires a button.
let copyTexts = [];

export function resetCopies() {
  copyTexts = [];
}

export function copyBtn(text, { size = 14, compact = false } = {}) {
  const index = copyTexts.push(String(text ?? "")) - 1;
  return `<button type="button" class="copy-btn${compact ? " compact" : ""}" data-copy="${index}" style="font-size:${size}px"><span class="copy-text">${esc(text)}</span><span class="copy-icon">${icon("copy")}</span></button>`;
}

export function wireCopies(root) {
  for (const button of root.querySelectorAll("button[data-copy]")) {
    if (button.dataset.wired) continue;
    button.dataset.wired = "1";
    const text = copyTexts[Number(button.dataset.copy)] ?? "";
    button.addEventListener("click", async () => {
      try {
        await window.quillet.clipboard.writeText(text);
      } catch {
        return;
      }
      const slot = button.querySelector(".copy-icon");
      slot.innerHTML = icon("check");
      setTimeout(() => {
        slot.innerHTML = icon("copy");
      }, COPY_FEEDBACK_MS);
    });
  }
}

// Replaces the content of `element` with `html` only when that would change
// what is there, so a redraw that changes nothing keeps the nodes, their
// handlers and the keyboard focus. Answers whether it replaced them.
export function drawIfChanged(element, html) {
  const parsed = document.createElement("template");
  parsed.innerHTML = html;
  if (parsed.innerHTML === element.innerHTML) return false;
  element.innerHTML = html;
  return true;
}

// After `element` was drawn anew: the keyboard focus goes back to the new
// node that stands where the focused one stood, found by `attribute` (the
// same value of it), when the focus was inside `element` before.
export function keepFocus(element, attribute, draw) {
  const focused = document.activeElement;
  const value = focused && element.contains(focused) ? focused.getAttribute(attribute) : null;
  const changed = draw();
  if (changed && value !== null) {
    const again = [...element.querySelectorAll(`[${attribute}]`)].find((node) => node.getAttribute(attribute) === value);
    again?.focus();
  }
  return changed;
}

// One overlay with one card, appended to the body. A click on the backdrop
// itself closes it, and so does Escape when `closeOnEscape` is set;
// `onClose` runs once, before the overlay goes.
export function openModal(cardHtml, { cardClass = "", closeOnEscape = false, onClose = null } = {}) {
  const overlay = document.createElement("div");
  overlay.className = "modal-overlay";
  overlay.innerHTML = `<div class="modal-card ${cardClass}" role="dialog" aria-modal="true">${cardHtml}</div>`;
  const onKey = (event) => {
    if (event.key === "Escape") close();
  };
  const close = () => {
    if (!overlay.isConnected) return;
    document.removeEventListener("keydown", onKey);
    onClose?.();
    overlay.remove();
  };
  overlay.addEventListener("click", (event) => {
    if (event.target === overlay) close();
  });
  if (closeOnEscape) document.addEventListener("keydown", onKey);
  document.body.appendChild(overlay);
  return { overlay, card: overlay.firstElementChild, close, isOpen: () => overlay.isConnected };
}

// A QR box that says why there is no QR: the host has no network address.
export function noAddressIn(box) {
  if (!box) return;
  box.classList.add("no-address");
  box.textContent = TEXTS.noNetworkAddress;
}

// One box per character of a code; `gapAfter` opens a gap before that box,
// `stagger` lets the boxes appear one after another.
export function pinBoxes(code, { gapAfter = 0, small = false, stagger = false } = {}) {
  const boxes = [...String(code ?? "")].map((digit, i) => {
    const classes = `pin-box${small ? " small" : ""}${gapAfter && i === gapAfter ? " gap" : ""}${stagger ? " reveal" : ""}`;
    const delay = stagger ? ` style="animation-delay:${160 + i * 60}ms"` : "";
    return `<span class="${classes}"${delay}>${esc(digit)}</span>`;
  });
  return `<span class="pin-boxes">${boxes.join("")}</span>`;
}

export const pill = (text, kind = "muted", iconName = null) =>
  `<span class="pill pill-${kind}">${iconName ? icon(iconName, 12) : ""}${esc(text)}</span>`;

export const emptyBlock = (lines, dashed = false) =>
  `<div class="empty${dashed ? " dashed" : ""}">${lines.map((l) => `<div>${esc(l)}</div>`).join("")}</div>`;

// A spinner beside a line of text, for work under way.
export const busyLine = (text) => `<div class="busy-line"><span class="spinner" aria-hidden="true"></span><span>${esc(text)}</span></div>`;

// Stops a media element for good: a removed element would go on loading,
// and one that never reached the page could still play.
function emptyMedia(media) {
  media.pause();
  media.removeAttribute("src");
  media.load();
  media.remove();
}

// A preview card: the file's icon and name, the given buttons, and a body
// that reads "Loading…" until setBody fills it. Escape closes it too, and
// closing stops and empties its media; a body that arrives after the close
// is dropped.
export function openPreview(name, buttons) {
  let body = null;
  const modal = openModal(
    `<div class="preview-head">
      <span class="icon-square" style="color:${fileIcon(name)}">${icon("file")}</span>
      <div class="preview-name ellipsis" title="${esc(name)}">${esc(name)}</div>
      ${buttons.join("")}
    </div>
    <div class="preview-body"><div class="empty">${esc(TEXTS.loading)}</div></div>`,
    {
      cardClass: "preview-card",
      closeOnEscape: true,
      onClose: () => body.querySelectorAll("video, audio").forEach(emptyMedia),
    },
  );
  body = modal.card.querySelector(".preview-body");
  modal.setBody = (html) => {
    if (!modal.isOpen()) return;
    body.innerHTML = html;
    for (const media of body.querySelectorAll("video, audio")) {
      const playing = media.play?.();
      if (playing && typeof playing.catch === "function") playing.catch(() => {});
    }
  };
  return modal;
}

// "Couldn't preview this file." and, when known, why.
export function previewFailedBlock(reason = "") {
  const why = reason ? `<div class="muted">${esc(reason)}</div>` : "";
  return `<div class="preview-failed"><div>${esc(TEXTS.previewFailed)}</div>${why}</div>`;
}

// "No in-app preview for this file type." and a second line that names, in
// bold, the button to use instead.
export function noPreviewBlock(template, button) {
  return `<div class="empty"><div>${esc(TEXTS.noPreview)}</div><div>${fillHtml(template, { open: `<b>${esc(button)}</b>` })}</div></div>`;
}
