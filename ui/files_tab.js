// The Files tab: the shared folders one share at a time, and previews of
// their files (media through the shell's file server, text and Markdown
// through read_text_file).
import { TEXTS } from "./texts.js";
import { esc, fmtSize, fileIcon } from "./toolkit.js";
import { emptyBlock, openPreview, noPreviewBlock, previewFailedBlock } from "./dom.js";
import { icon } from "./icons.js";
import { previewKind, isPlayable, childPath, parentPath, filterEntries, modifiedDate } from "./files.js";
import { renderMarkdown } from "./markdown.js";

export function filesTab(page) {
  const { state } = page;
  // Every listing carries a sequence number and the share and folder it was
  // asked for; only the newest request's answer may become the listing.
  let listSeq = 0;
  // The listing the rows show: {shareId, path, items}. Rows act on its own
  // folder, not on a newer one whose answer is still on its way.
  let listing = null;
  let shown = [];

  const $ = (id) => document.getElementById(id);
  const activeShare = () => (state.status?.shares ?? []).find((share) => share.id === state.activeShareId) ?? null;

  function renderFiles(content) {
    const shares = state.status?.shares ?? [];
    listing = null;
    if (!shares.length) {
      content.innerHTML = emptyBlock([TEXTS.filesEmpty]);
      return;
    }
    if (!activeShare()) {
      state.activeShareId = shares[0].id;
      state.cwd = "/";
    }
    const chips = shares
      .map(
        (share) => `<button type="button" class="share-chip${share.id === state.activeShareId ? " active" : ""}" data-share="${esc(share.id)}">
          ${icon("folder")}<span>${esc(share.name)}</span></button>`,
      )
      .join("");
    content.innerHTML = `
      <div class="share-chips">${chips}</div>
      <div class="card files-card">
        <div class="files-head">
          <div class="mono muted ellipsis files-crumb" id="files-crumb"></div>
          <input class="field files-search" id="files-search" type="search" autocomplete="off" placeholder="${esc(TEXTS.searchFolder)}">
          <button type="button" class="btn small" id="files-refresh">${esc(TEXTS.refresh)}</button>
        </div>
        <div class="file-grid file-columns muted"><span></span><span>${esc(TEXTS.columnName)}</span><span>${esc(TEXTS.columnSize)}</span><span>${esc(TEXTS.columnModified)}</span><span></span></div>
        <div id="file-rows"></div>
      </div>`;
    for (const chip of content.querySelectorAll("[data-share]")) {
      chip.addEventListener("click", () => {
        state.activeShareId = chip.dataset.share;
        state.cwd = "/";
        page.renderTab();
      });
    }
    $("files-search").addEventListener("input", renderFileRows);
    $("files-refresh").addEventListener("click", () => loadFiles(state.cwd));
    $("file-rows").addEventListener("click", onRowClick);
    loadFiles(state.cwd);
  }

  async function loadFiles(path) {
    const share = activeShare();
    if (!share) return;
    const request = { seq: ++listSeq, shareId: share.id, path };
    state.cwd = path;
    $("files-crumb").textContent = `${share.name} ${path}`;
    let items = null;
    let failure = null;
    try {
      items = await page.invoke("list_dir", { shareId: request.shareId, path: request.path });
    } catch (err) {
      failure = page.errorText(err);
    }
    if (request.seq !== listSeq || state.activeShareId !== request.shareId || state.cwd !== request.path) return;
    const rows = $("file-rows");
    if (!rows) return;
    if (failure !== null) {
      listing = null;
      state.items = [];
      rows.innerHTML = emptyBlock([failure]);
      return;
    }
    state.items = Array.isArray(items) ? items : [];
    listing = { shareId: request.shareId, path: request.path, items: state.items };
    renderFileRows();
  }

  function fileRow(item, index) {
    const folder = item.type === "folder";
    const kind = previewKind(item.name);
    const square = folder
      ? `<span class="icon-square accent">${icon("folder")}</span>`
      : `<span class="icon-square" style="color:${fileIcon(item.name)}">${icon("file")}</span>`;
    const action = folder
      ? `<span class="muted chevron">${esc(TEXTS.folderChevron)}</span>`
      : `<button type="button" class="btn small icon-btn" data-preview title="${esc(isPlayable(kind) ? TEXTS.play : TEXTS.view)}">${icon(isPlayable(kind) ? "play" : "eye")}</button>`;
    return `<div class="file-grid file-row" data-index="${index}">
      ${square}<span class="file-name ellipsis">${esc(item.name)}</span>
      <span class="mono muted">${folder ? "" : esc(fmtSize(item.size))}</span>
      <span class="muted">${esc(modifiedDate(item.modifiedAt))}</span>${action}</div>`;
  }

  function renderFileRows() {
    const rows = $("file-rows");
    if (!rows || !listing) return;
    shown = filterEntries(listing.items, $("files-search")?.value);
    const atRoot = listing.path === "/";
    const parent = atRoot
      ? ""
      : `<div class="file-grid file-row" data-parent><span class="icon-square muted">${esc(TEXTS.parentArrow)}</span><span class="file-name">${esc(TEXTS.parentName)}</span></div>`;
    const empty = atRoot && shown.length === 0 ? emptyBlock([TEXTS.folderEmpty]) : "";
    rows.innerHTML = parent + empty + shown.map(fileRow).join("");
  }

  function onRowClick(event) {
    const row = event.target.closest(".file-row");
    if (!row || !listing) return;
    if (row.hasAttribute("data-parent")) {
      loadFiles(parentPath(listing.path));
      return;
    }
    const item = shown[Number(row.dataset.index)];
    if (!item) return;
    if (item.type === "folder") loadFiles(childPath(listing.path, item.name));
    else previewFile(listing.shareId, childPath(listing.path, item.name), item.name);
  }

  async function previewFile(shareId, path, name) {
    const kind = previewKind(name);
    const modal = openPreview(name, [
      `<button type="button" class="btn small" data-external>${esc(TEXTS.openExternally)}</button>`,
      `<button type="button" class="btn small" data-close>${esc(TEXTS.close)}</button>`,
    ]);
    modal.card.querySelector("[data-close]").addEventListener("click", modal.close);
    modal.card.querySelector("[data-external]").addEventListener("click", async () => {
      try {
        await page.invoke("open_external", { shareId, path });
      } catch (err) {
        page.message(page.errorText(err), TEXTS.openFailedTitle, "error");
      }
    });
    let body;
    try {
      body = await previewBody(kind, shareId, path, name);
    } catch (err) {
      body = previewFailedBlock(page.errorText(err));
    }
    modal.setBody(body);
  }

  async function previewBody(kind, shareId, path, name) {
    if (kind === "markdown" || kind === "text") {
      const text = String((await page.invoke("read_text_file", { shareId, path })) ?? "");
      return kind === "markdown" ? `<div class="md-body">${renderMarkdown(text)}</div>` : `<pre class="text-body">${esc(text)}</pre>`;
    }
    if (kind === "other") return noPreviewBlock(TEXTS.useOpenExternally, TEXTS.openExternally);
    const src = esc(page.convertFileSrc(await page.invoke("file_path", { shareId, path })));
    switch (kind) {
      case "image":
        return `<img class="preview-media" src="${src}" alt="${esc(name)}">`;
      case "video":
        return `<video class="preview-media" src="${src}" controls autoplay></video>`;
      case "audio":
        return `<div class="audio-band"><audio src="${src}" controls autoplay></audio></div>`;
      default:
        return `<iframe class="pdf-frame" src="${src}" title="${esc(name)}"></iframe>`;
    }
  }

  return { renderFiles };
}
