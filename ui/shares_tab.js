// The Shares tab: one card per shared folder, and its three modals (add a
// folder, a folder's QR code, folders missing from disk). Every change goes
// through a command and then waits for the host it restarted, so what is
// drawn next is the new host's.
import { TEXTS, fill } from "./texts.js";
import { esc, fillHtml, fmtSize, itemCount, onLoopbackOnly, unbrokenTerms } from "./toolkit.js";
import { setLoading, clearLoading, copyBtn, wireCopies, openModal, pinBoxes, pill, emptyBlock, drawIfChanged, noAddressIn } from "./dom.js";
import { icon } from "./icons.js";
import { shareColor, isMediaShare, genCode, folderNameOf } from "./shares.js";

// What of a status the cards are drawn from, beyond their people and reach
// (which each status pass draws again in place): a pass whose status
// differs in any of these draws the tab again.
export function sharesFacts(status) {
  if (!status) return "";
  return JSON.stringify(
    (status.shares ?? []).map((share) => [share.id, share.name, share.path, share.scope, share.hasPassword, share.readOnly]),
  );
}

// What a card's reach is drawn from.
const reachFacts = (share, status) => JSON.stringify([share.scope, status.publicUrl ?? "", status.remoteNote ?? ""]);

export function sharesTab(page) {
  const { state } = page;

  const statsSubtitle = (share) => {
    const stats = state.shareStats.get(share.id);
    if (!stats) return share.path;
    return fill(TEXTS.shareStatsLine, { path: share.path, items: itemCount(stats.items), size: fmtSize(stats.bytes) });
  };

  function personChips(share) {
    const names = share.devices ?? [];
    if (names.length) {
      return names
        .map((name, j) => `<span class="person-chip"><span class="dot" style="background:${shareColor(j)}"></span>${esc(name)}</span>`)
        .join("");
    }
    if (isMediaShare(share) && share.scope === "remote") {
      return `<span class="person-chip"><span class="dot" style="background:var(--live)"></span>${esc(TEXTS.everyoneAtHome)}</span>`;
    }
    return `<span class="muted">${esc(TEXTS.noDevicesYet)}</span>`;
  }

  function reach(share, status) {
    if (share.scope !== "remote") {
      return `<span class="tag">${icon("wifi")}${unbrokenTerms(esc(TEXTS.tagWifiOnly))}</span><span class="muted small-text">${esc(TEXTS.pairedConnect)}</span>`;
    }
    if (status.publicUrl) {
      return `<span class="tag accent">${icon("globe")}${esc(TEXTS.pillAnywhere)}</span>${copyBtn(status.publicUrl, { size: 12, compact: true })}`;
    }
    return `<div class="amber-note">${esc(status.remoteNote || TEXTS.remoteSetupText)}</div>`;
  }

  const people = (share) => `<span class="label">${esc(TEXTS.sharedWith)}</span>${personChips(share)}`;

  // The reach each card shows, by share id, as last drawn.
  let drawnReach = new Map();

  function shareCard(share, position, status) {
    drawnReach.set(share.id, reachFacts(share, status));
    const scopeButton = (scope, iconName, label) =>
      `<button type="button" data-scope="${scope}" class="${(share.scope === "remote") === (scope === "anywhere") ? "active" : ""}">${icon(iconName)}${esc(label)}</button>`;
    return `<div class="card share-card" data-card="${esc(share.id)}">
      <div class="share-card-main">
        <span class="icon-square big" style="color:${shareColor(position)}">${icon("folder")}</span>
        <div class="row-main">
          <div class="row-title share-title">${esc(share.name)}
            ${isMediaShare(share) ? `<span class="tag accent">${esc(TEXTS.webTv)}</span>` : ""}
            ${share.hasPassword ? pill(TEXTS.pillPassword, "muted", "lock") : ""}
            ${share.readOnly ? pill(TEXTS.pillReadOnlyShare) : ""}</div>
          <div class="mono muted ellipsis share-subtitle" data-stats>${esc(statsSubtitle(share))}</div>
        </div>
        <div class="segmented compact" data-scope-seg>${scopeButton("local", "lock", TEXTS.pillLocal)}${scopeButton("anywhere", "globe", TEXTS.pillAnywhere)}</div>
        <button type="button" class="btn small icon-btn" data-qr title="${esc(TEXTS.showQrTip)}">${icon("qr")}</button>
        <button type="button" class="btn small icon-btn danger" data-remove title="${esc(TEXTS.remove)}">${icon("trash")}</button>
      </div>
      <div class="share-foot" style="--tint:${shareColor(position)}">
        <div class="share-foot-people">${people(share)}</div>
        <div class="share-foot-reach">${reach(share, status)}</div>
      </div>
    </div>`;
  }

  function renderShares(content) {
    drawnReach = new Map();
    const status = state.status ?? {};
    const shares = status.shares ?? [];
    content.innerHTML = `
      <div class="tab-lead"><p class="muted">${esc(TEXTS.sharesLead)}</p>
        <button type="button" class="btn primary" id="add-folder">${icon("plus")}<span>${esc(TEXTS.addFolder)}</span></button></div>
      ${shares.length ? shares.map((share, i) => shareCard(share, i, status)).join("") : emptyBlock([TEXTS.sharesEmpty], true)}`;
    content.querySelector("#add-folder").addEventListener("click", () => addFolderFlow());
    for (const card of content.querySelectorAll("[data-card]")) {
      const share = shares.find((s) => s.id === card.dataset.card);
      const segment = card.querySelector("[data-scope-seg]");
      for (const button of segment.querySelectorAll("[data-scope]")) {
        button.addEventListener("click", () => changeScope(share, button.dataset.scope === "anywhere", segment));
      }
      card.querySelector("[data-qr]").addEventListener("click", () => showShareQr(share.id));
      const remove = card.querySelector("[data-remove]");
      remove.addEventListener("click", () => removeShare(share, remove));
    }
    wireCopies(content);
    fillShareStats();
  }

  // A status pass on the tab: each card's people and reach follow the
  // status, drawn again in place and only when they changed, so that the
  // rest of the card (and the keyboard focus on it) stays as it is.
  function followStatus(content) {
    const status = state.status ?? {};
    for (const card of content.querySelectorAll("[data-card]")) {
      const share = (status.shares ?? []).find((s) => s.id === card.dataset.card);
      if (!share) continue;
      drawIfChanged(card.querySelector(".share-foot-people"), people(share));
      const facts = reachFacts(share, status);
      if (drawnReach.get(share.id) === facts) continue;
      drawnReach.set(share.id, facts);
      const reachBox = card.querySelector(".share-foot-reach");
      reachBox.innerHTML = reach(share, status);
      wireCopies(reachBox);
    }
  }

  // Statistics walk a whole folder tree: one share after another, never two
  // at once, also when the tab is drawn again meanwhile (the running pass
  // then goes round once more).
  let statsRunning = false;
  let statsAgain = false;

  async function fillShareStats() {
    if (statsRunning) {
      statsAgain = true;
      return;
    }
    statsRunning = true;
    do {
      statsAgain = false;
      const tried = new Set();
      for (;;) {
        const share = (state.status?.shares ?? []).find((s) => !state.shareStats.has(s.id) && !tried.has(s.id));
        if (!share) break;
        tried.add(share.id);
        try {
          const stats = await page.invoke("share_stats", { shareId: share.id });
          state.shareStats.set(share.id, { items: stats.items, bytes: stats.bytes });
        } catch {
          continue;
        }
        for (const card of document.querySelectorAll("#tab-content [data-card]")) {
          if (card.dataset.card === share.id) card.querySelector("[data-stats]").textContent = statsSubtitle(share);
        }
      }
    } while (statsAgain);
    statsRunning = false;
  }

  async function changeScope(share, remote, segment) {
    const buttons = [...segment.querySelectorAll("button")];
    for (const button of buttons) button.disabled = true;
    let answer;
    try {
      answer = await page.invoke("set_share_scope", { id: share.id, remote });
    } catch {
      for (const button of buttons) button.disabled = false;
      return;
    }
    await page.settleAfterChange(answer);
  }

  async function removeShare(share, button) {
    const question = fill(TEXTS.disconnectQuestion, { name: share.name || TEXTS.thisFolder });
    if (!(await page.ask(question, TEXTS.disconnectTitle, "warning"))) return;
    setLoading(button, "");
    let answer;
    try {
      answer = await page.invoke("remove_share", { id: share.id });
    } catch (err) {
      clearLoading(button);
      page.message(page.errorText(err), TEXTS.disconnectFailedTitle, "error");
      return;
    }
    await page.settleAfterChange(answer);
  }

  function addFolderFlow() {
    const draft = { folder: null, scope: "local", readOnly: false };
    const modal = openModal(`
      <h2 class="card-title">${esc(TEXTS.addFolderTitle)}</h2>
      <p class="muted">${esc(TEXTS.addFolderText)}</p>
      <div class="folder-picker">
        <span class="icon-square accent">${icon("folder")}</span>
        <div class="row-main"><div class="mono ellipsis" data-path>${esc(TEXTS.noFolderSelected)}</div><div class="muted" data-hint>${esc(TEXTS.pickFolderHint)}</div></div>
        <button type="button" class="btn small" data-choose>${esc(TEXTS.choose)}</button>
      </div>
      <label class="field-label" for="add-folder-name">${esc(TEXTS.folderNameLabel)}</label>
      <input class="field" id="add-folder-name" type="text" autocomplete="off" placeholder="${esc(TEXTS.folderNamePlaceholder)}">
      <label class="field-label" for="add-folder-password">${esc(TEXTS.passwordLabel)}</label>
      <input class="field" id="add-folder-password" type="password" autocomplete="new-password" placeholder="${esc(TEXTS.passwordPlaceholder)}">
      <div class="field-label">${esc(TEXTS.reachLabel)}</div>
      <div class="segmented" data-scope-seg>
        <button type="button" class="active" data-scope="local">${esc(TEXTS.scopeLocal)}</button>
        <button type="button" data-scope="anywhere">${esc(TEXTS.scopeAnywhere)}</button>
      </div>
      <div class="switch-row">
        <div class="row-main"><div class="row-title">${esc(TEXTS.readOnlyLabel)}</div><div class="muted">${esc(TEXTS.addReadOnlyHint)}</div></div>
        <button type="button" class="switch" data-readonly role="switch" aria-checked="false"><span class="knob"></span></button>
      </div>
      <div class="error-line" data-error role="alert"></div>
      <div class="modal-actions">
        <button type="button" class="btn" data-cancel>${esc(TEXTS.cancel)}</button>
        <button type="button" class="btn primary" data-add disabled>${esc(TEXTS.addFolder)}</button>
      </div>`, { cardClass: "add-folder-card" });
    const card = modal.card;
    const nameField = card.querySelector("#add-folder-name");
    const addButton = card.querySelector("[data-add]");
    card.querySelector("[data-choose]").addEventListener("click", async () => {
      const folder = await page.chooseFolder();
      if (!folder) return;
      draft.folder = folder;
      card.querySelector("[data-path]").textContent = folder;
      card.querySelector("[data-hint]").textContent = TEXTS.readyToShare;
      // A typed name stays; "/" has no segment to name it by.
      if (nameField.value === "") nameField.value = folderNameOf(folder);
      addButton.disabled = false;
    });
    for (const button of card.querySelectorAll("[data-scope]")) {
      button.addEventListener("click", () => {
        draft.scope = button.dataset.scope;
        for (const other of card.querySelectorAll("[data-scope]")) other.classList.toggle("active", other === button);
      });
    }
    const toggle = card.querySelector("[data-readonly]");
    toggle.addEventListener("click", () => {
      draft.readOnly = !draft.readOnly;
      toggle.classList.toggle("on", draft.readOnly);
      toggle.setAttribute("aria-checked", String(draft.readOnly));
    });
    card.querySelector("[data-cancel]").addEventListener("click", modal.close);
    addButton.addEventListener("click", async () => {
      if (!draft.folder) return;
      const errorLine = card.querySelector("[data-error]");
      setLoading(addButton, TEXTS.adding);
      errorLine.textContent = "";
      let answer;
      try {
        answer = await page.invoke("add_share", {
          share: {
            path: draft.folder,
            name: nameField.value || undefined,
            password: card.querySelector("#add-folder-password").value || undefined,
            remote: draft.scope === "anywhere",
            readOnly: draft.readOnly,
          },
        });
      } catch (err) {
        errorLine.textContent = page.errorText(err);
        clearLoading(addButton);
        return;
      }
      await page.settleAfterChange(answer);
      modal.close();
      page.maybeRatePrompt();
    });
  }

  const codeBoxes = (code) => (code ? pinBoxes(code, { stagger: true }) : pill(TEXTS.noCode));

  function showShareQr(shareId) {
    const share = (state.status?.shares ?? []).find((s) => s.id === shareId);
    if (!share) return;
    const modal = openModal(`
      <div class="qr-modal-head reveal"><span class="icon-square accent big">${icon("folder")}</span><h2 class="card-title">${esc(share.name)}</h2></div>
      <p class="muted">${fillHtml(TEXTS.scanToPair, { folder: `<b>${esc(TEXTS.thisFolder)}</b>` })}</p>
      <div class="qr-box narrow reveal" data-qr></div>
      <div class="qr-link" data-link></div>
      <div class="label">${esc(TEXTS.folderCode)}</div>
      <div data-code></div>
      <div class="modal-actions">
        <button type="button" class="btn" data-new-code>${icon("plus")}<span>${esc(TEXTS.newCode)}</span></button>
        <button type="button" class="btn primary" data-done>${esc(TEXTS.done)}</button>
      </div>`, { cardClass: "qr-card" });
    const card = modal.card;
    const part = (name) => card.querySelector(`[data-${name}]`);

    async function load() {
      let qr = null;
      try {
        qr = await page.invoke("share_qr", { shareId });
      } catch {
        qr = null;
      }
      if (!modal.isOpen()) return;
      if (!qr) {
        part("qr").textContent = TEXTS.qrFallback;
        return;
      }
      // The SVG is our own command's drawing and is placed as it comes.
      if (!qr.remote && onLoopbackOnly(qr.url)) noAddressIn(part("qr"));
      else part("qr").innerHTML = qr.svg;
      part("code").innerHTML = codeBoxes(qr.code);
      part("link").innerHTML =
        qr.remote && qr.url
          ? `<span class="tag accent">${icon("globe")}${esc(TEXTS.pillAnywhere)}</span><span>${esc(TEXTS.openOrShare)}</span>${copyBtn(qr.url, { size: 13 })}`
          : `<span class="muted qr-local">${icon("wifi")}${esc(TEXTS.wifiOnlySameNetwork)}</span>`;
      wireCopies(part("link"));
    }

    part("done").addEventListener("click", modal.close);
    const newCode = part("new-code");
    newCode.addEventListener("click", async () => {
      newCode.disabled = true;
      newCode.querySelector("span").textContent = TEXTS.updating;
      let answer = null;
      try {
        answer = await page.invoke("set_share_password", { shareId, password: genCode() });
      } catch (err) {
        page.message(page.errorText(err), TEXTS.setCodeFailedTitle, "error");
      }
      if (answer) {
        // The host restarts with the new code; the QR is drawn from it.
        await page.settleAfterChange(answer);
        await load();
      }
      newCode.disabled = false;
      newCode.querySelector("span").textContent = TEXTS.newCode;
    });
    load();
  }

  // The missing-folders modal while it is open.
  let missingModal = null;

  const missingRow = (share) => `
        <div class="list-row" data-id="${esc(share.id)}">
          <span class="icon-square danger">${icon("folder")}</span>
          <div class="row-main"><div class="row-title">${esc(share.name)}</div><div class="mono muted ellipsis">${esc(share.path)}</div></div>
          <button type="button" class="btn small" data-remove="${esc(share.id)}">${esc(TEXTS.remove)}</button>
        </div>`;

  function wireRemove(modal, button) {
    button.addEventListener("click", async () => {
      let shares;
      try {
        shares = await page.invoke("remove_share", { id: button.dataset.remove });
      } catch (err) {
        page.message(page.errorText(err), TEXTS.removeFailedTitle, "error");
        return;
      }
      button.closest(".list-row").remove();
      if (!modal.card.querySelector(".list-row")) modal.close();
      await page.settleAfterChange(shares);
    });
  }

  // The open modal follows the folders: a folder that is back leaves it, one
  // newly gone joins it, and with none missing it closes.
  function followMissing(modal, missing) {
    const rows = modal.card.querySelector(".missing-rows");
    const ids = new Set(missing.map((share) => share.id));
    const shown = new Set();
    for (const row of [...rows.querySelectorAll(".list-row")]) {
      if (ids.has(row.dataset.id)) shown.add(row.dataset.id);
      else row.remove();
    }
    for (const share of missing.filter((share) => !shown.has(share.id))) {
      rows.insertAdjacentHTML("beforeend", missingRow(share));
      wireRemove(modal, rows.lastElementChild.querySelector("button[data-remove]"));
    }
    if (!rows.querySelector(".list-row")) modal.close();
  }

  // Opens the missing-folders modal when some share's folder is gone; with
  // `known` (ids seen missing before), only when one of them is new. A modal
  // already open follows what is missing now. Answers the ids missing now,
  // or null when the command failed.
  async function showMissingFolders(known = null) {
    let missing;
    try {
      missing = await page.invoke("missing_shares");
    } catch {
      return null;
    }
    if (!Array.isArray(missing)) return null;
    const ids = new Set(missing.map((share) => share.id));
    if (missingModal?.isOpen()) {
      followMissing(missingModal, missing);
      return ids;
    }
    if (missing.length === 0 || (known && [...ids].every((id) => known.has(id)))) return ids;
    const modal = openModal(`
      <div class="icon-square danger big">${icon("folder")}</div>
      <h2 class="card-title">${esc(TEXTS.missingTitle)}</h2>
      <p class="muted">${esc(TEXTS.missingText)}</p>
      <div class="missing-rows">${missing.map(missingRow).join("")}</div>
      <div class="modal-actions"><button type="button" class="btn" data-done>${esc(TEXTS.done)}</button></div>`,
      { cardClass: "missing-card" });
    missingModal = modal;
    modal.card.querySelector("[data-done]").addEventListener("click", modal.close);
    for (const button of modal.card.querySelectorAll("button[data-remove]")) wireRemove(modal, button);
    return ids;
  }

  return { renderShares, followStatus, showMissingFolders };
}
