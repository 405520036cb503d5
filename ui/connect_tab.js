// The Connect tab: this computer as a viewer of other hosts. A phone hands
// over its host through the pairing service (the phone flow); another
// computer is asked for access folder by folder (the direct flow); a
// connected host's media are browsed on shelves, previewed from its stream
// address and downloaded by the native side. Saved hosts keep only
// protected tokens.
import { TEXTS, THIS_MACHINE, fill } from "./texts.js";
import { esc, fillHtml, fmtSize, fileIcon, folderCount, deviceCount } from "./toolkit.js";
import { openPreview, noPreviewBlock, previewFailedBlock, pinBoxes, pill, emptyBlock, busyLine } from "./dom.js";
import { icon } from "./icons.js";
import {
  normaliseRemoteAddress,
  joinStreamUrl,
  needsAccessAnew,
  hostFromClaim,
  firstBase,
  requestableShares,
  approvedShares,
  applyPollAnswer,
  mediaShelves,
} from "./join.js";
import { loadJoinedHosts, writeJoinedHosts, forgetJoinedHost, isSameHost, saveJoinedHost, unprotectShares } from "./joined_hosts.js";

const POLL_MS = 2000;
// About five minutes of 2 s polls.
const POLL_LIMIT = 151;

export function connectTab(page) {
  const { state, store } = page;

  // The phone pairing and the connected host. `gen` changes whenever a flow
  // ends or a new one begins, so an answer of an ended flow draws nothing.
  // A connected host is {name, base, shares, key}: `key` names the saved
  // entry it belongs to.
  const join = { gen: 0, session: null, polling: false, polls: 0, host: null, activeShare: null, mediaGen: 0 };
  // The direct flow: the computer asked and its access requests.
  const direct = { gen: 0, base: "", name: "", savedKey: null, polling: false, ticks: 0, requests: [], bodyGen: 0 };

  const protect = (token) => page.invoke("protect_token", { token });
  const unprotect = (token) => page.invoke("unprotect_token", { token });
  const onTab = () => state.tab === "connect";
  const bold = (text) => `<b>${esc(text)}</b>`;

  // Draws into the tab, only while it is selected; answers the content.
  function show(html) {
    if (!onTab()) return null;
    const content = document.getElementById("tab-content");
    content.innerHTML = html;
    return content;
  }

  const drawBusy = (text) => show(`<div class="card connect-card">${busyLine(text)}</div>`);

  // A card with one text and "Back".
  function drawMessageCard(text, back) {
    const content = show(`<div class="card connect-card"><p>${esc(text)}</p>
      <div class="button-row"><button type="button" class="btn" data-back>${esc(TEXTS.back)}</button></div></div>`);
    content?.querySelector("[data-back]").addEventListener("click", back);
  }

  // The host name this computer goes by for others.
  async function ownHostName() {
    if (state.status?.hostName) return state.status.hostName;
    try {
      return (await page.invoke("host_status"))?.hostName || null;
    } catch {
      return null;
    }
  }

  function connectedHost() {
    return join.host ? { name: join.host.name, base: join.host.base } : null;
  }

  // ---- leaving ---------------------------------------------------------------

  function stopJoin() {
    const hadHost = join.host !== null;
    join.gen += 1;
    join.session = null;
    join.polling = false;
    join.host = null;
    join.activeShare = null;
    join.mediaGen += 1;
    direct.gen += 1;
    direct.polling = false;
    direct.requests = [];
    if (hadHost) page.updateShell();
  }

  function leaveJoin() {
    stopJoin();
    if (state.tab !== "connect") page.selectTab("connect");
    else renderConnect();
  }

  // Draws what the tab holds now: a connected host, a waiting phone code,
  // the approval card, or the list of saved hosts.
  function renderConnectTab() {
    if (join.host) renderJoinBrowse();
    else if (join.session && join.polling) renderJoinPairing();
    else if (direct.requests.length) renderDirectApproval();
    else renderConnect();
  }

  // ---- saved hosts -----------------------------------------------------------

  function connectHostCard(host, index) {
    const remote = host.shares.some((share) => share.scope === "remote");
    return `<div class="card host-card" data-host="${index}">
      <span class="icon-square accent">${icon("devices")}</span>
      <div class="row-main">
        <div class="row-title">${esc(host.name)} ${remote ? pill(TEXTS.pillRemote, "accent", "globe") : pill(TEXTS.pillLocal, "muted", "wifi")}</div>
        <div class="mono muted ellipsis">${esc(fill(TEXTS.hostLine, { base: host.base, count: folderCount(host.shares.length) }))}</div>
      </div>
      <button type="button" class="btn small" data-open>${icon("play")}<span>${esc(TEXTS.open)}</span></button>
      <button type="button" class="btn small icon-btn danger" data-forget title="${esc(TEXTS.forget)}">${icon("trash")}</button>
    </div>`;
  }

  function renderConnect() {
    const hosts = loadJoinedHosts(store);
    const content = show(`
      <div class="tab-lead"><p class="muted">${esc(TEXTS.connectLead)}</p>
        <div class="button-row">
          <button type="button" class="btn" id="connect-direct">${icon("devices")}<span>${esc(TEXTS.connectDirect)}</span></button>
          <button type="button" class="btn primary" id="connect-phone">${icon("phone")}<span>${esc(TEXTS.connectPhone)}</span></button>
        </div></div>
      ${hosts.length ? hosts.map(connectHostCard).join("") : emptyBlock([TEXTS.connectEmpty], true)}`);
    if (!content) return;
    content.querySelector("#connect-direct").addEventListener("click", () => startDirectConnect());
    content.querySelector("#connect-phone").addEventListener("click", () => startJoin());
    for (const card of content.querySelectorAll("[data-host]")) {
      const host = hosts[Number(card.dataset.host)];
      card.querySelector("[data-open]").addEventListener("click", () => openSavedHost(host.name, host.base));
      card.querySelector("[data-forget]").addEventListener("click", () => forgetHost(host));
    }
  }

  async function forgetHost(host) {
    if (!(await page.ask(TEXTS.forgetQuestion, TEXTS.forgetTitle, "warning"))) return;
    writeJoinedHosts(store, forgetJoinedHost(loadJoinedHosts(store), host.name, host.base));
    page.updateShell();
    if (onTab() && !join.host && !join.session && !direct.requests.length) renderConnect();
  }

  async function openSavedHost(name, base) {
    const entry = loadJoinedHosts(store).find((h) => isSameHost(h, name, base));
    if (!entry) return;
    stopJoin();
    const gen = join.gen;
    drawBusy(fill(TEXTS.connectingTo, { name: entry.name }));
    let chosen = null;
    try {
      // A phone's host was saved with both of its addresses.
      chosen = await page.invoke("join_pick_base", { localBase: entry.localBase || entry.base, relayBase: entry.relayBase || null });
    } catch {
      chosen = null;
    }
    if (gen !== join.gen) return;
    if (!chosen) {
      page.message(TEXTS.reachThisDeviceAgain, entry.name, "warning");
      renderConnect();
      return;
    }
    const shares = await unprotectShares(entry.shares, unprotect);
    if (gen !== join.gen) return;
    const key = { name: entry.name, base: entry.base };
    if (!shares.some((share) => share.token)) {
      directConnectAndRequest(chosen, entry.name, key);
      return;
    }
    join.host = { name: entry.name, base: chosen, shares, key };
    join.activeShare = shares[0].id;
    page.updateShell();
    renderJoinBrowse();
  }

  // ---- phone flow ------------------------------------------------------------

  async function startJoin() {
    stopJoin();
    const gen = join.gen;
    drawBusy(TEXTS.preparingCode);
    const deviceName = (await ownHostName()) || THIS_MACHINE.machine;
    if (gen !== join.gen) return;
    let answer;
    try {
      answer = await page.invoke("tv_pair_start", { deviceName });
    } catch (err) {
      if (gen === join.gen) renderJoinFailure(page.errorText(err));
      return;
    }
    if (gen !== join.gen) return;
    join.session = { sessionId: answer.sessionId, code: answer.code, qrSvg: answer.qrSvg };
    join.polling = true;
    join.polls = 0;
    renderJoinPairing();
    setTimeout(() => pollJoin(gen), POLL_MS);
  }

  function renderJoinPairing() {
    const session = join.session;
    const step = (n, template, key, text) =>
      `<li><span class="step-number">${n}</span><span>${fillHtml(template, { [key]: bold(text) })}</span></li>`;
    const content = show(`<div class="card connect-card phone-card">
      <h2 class="card-title">${esc(TEXTS.phoneTitle)}</h2>
      <p class="muted">${esc(TEXTS.phoneLead)}</p>
      <div class="phone-pair">
        <div class="qr-box">${session.qrSvg}</div>
        <ol class="steps">
          ${step(1, TEXTS.phoneStepOpen, "open", TEXTS.phoneStepOpenBold)}
          ${step(2, TEXTS.phoneStepScan, "scan", TEXTS.phoneStepScanBold)}
          ${step(3, TEXTS.phoneStepChoose, "choose", TEXTS.phoneStepChooseBold)}
        </ol>
      </div>
      <div class="label">${esc(TEXTS.orEnterCode)}</div>
      <div data-code>${pinBoxes(session.code)}</div>
      ${busyLine(TEXTS.waitingForDevice)}
      <div class="button-row"><button type="button" class="btn" data-cancel>${esc(TEXTS.cancel)}</button></div>
    </div>`);
    content?.querySelector("[data-cancel]").addEventListener("click", leaveJoin);
  }

  function renderJoinFailure(text) {
    const content = show(`<div class="card connect-card failure-card">
      <span class="icon-square danger big">${icon("devices")}</span>
      <h2 class="card-title">${esc(TEXTS.couldntConnect)}</h2>
      <p class="muted">${esc(text || TEXTS.somethingWrong)}</p>
      <div class="button-row">
        <button type="button" class="btn" data-back>${esc(TEXTS.back)}</button>
        <button type="button" class="btn primary" data-retry>${esc(TEXTS.tryAgain)}</button>
      </div></div>`);
    if (!content) return;
    content.querySelector("[data-back]").addEventListener("click", leaveJoin);
    content.querySelector("[data-retry]").addEventListener("click", () => startJoin());
  }

  // Saves the host a phone published, with both of its addresses.
  async function saveClaim(record, base) {
    const host = hostFromClaim(record);
    await saveJoinedHost(store, { name: host.name, base, shares: host.shares }, {
      protect,
      unprotect,
      localBase: record.localBase || null,
      relayBase: record.relayBase || null,
    });
    page.updateShell();
  }

  async function pollJoin(gen) {
    if (gen !== join.gen || !join.polling || !join.session) return;
    if (join.polls >= POLL_LIMIT) {
      join.polling = false;
      renderJoinFailure(TEXTS.codeExpired);
      return;
    }
    join.polls += 1;
    const { sessionId, code } = join.session;
    let answer = null;
    try {
      answer = await page.invoke("tv_pair_poll", { sessionId, code });
    } catch {
      answer = null;
    }
    const claimed = answer?.status === "claimed" && answer.host ? answer.host : null;
    if (gen !== join.gen || !join.polling) {
      // The user left meanwhile: the phone's host is kept for later, but
      // nothing connects and nothing is drawn.
      if (claimed && firstBase(claimed)) await saveClaim(claimed, firstBase(claimed)).catch(() => {});
      return;
    }
    if (claimed) {
      join.polling = false;
      joinConnect(claimed, gen);
      return;
    }
    if (answer?.status === "expired") {
      join.polling = false;
      renderJoinFailure(TEXTS.codeExpired);
      return;
    }
    setTimeout(() => pollJoin(gen), POLL_MS);
  }

  async function joinConnect(record, gen) {
    drawBusy(TEXTS.connecting);
    let base = null;
    try {
      base = await page.invoke("join_pick_base", { localBase: record.localBase || null, relayBase: record.relayBase || null });
    } catch {
      base = null;
    }
    if (gen !== join.gen) {
      const keep = base || firstBase(record);
      if (keep) await saveClaim(record, keep).catch(() => {});
      return;
    }
    if (!base) {
      renderJoinFailure(TEXTS.reachThatDevice);
      return;
    }
    const host = hostFromClaim(record);
    join.session = null;
    join.host = { name: host.name, base, shares: host.shares, key: { name: host.name, base } };
    join.activeShare = host.shares[0].id;
    saveClaim(record, base).catch(() => {});
    page.updateShell();
    renderJoinBrowse();
  }

  // ---- browsing --------------------------------------------------------------

  function renderJoinBrowse() {
    const host = join.host;
    const chips =
      host.shares.length > 1
        ? `<div class="share-chips">${host.shares
            .map(
              (share) => `<button type="button" class="share-chip${share.id === join.activeShare ? " active" : ""}" data-share="${esc(share.id)}">
                ${icon("folder")}<span>${esc(share.name)}</span></button>`,
            )
            .join("")}</div>`
        : "";
    const content = show(`<div class="card browse-bar">
        <span class="icon-square accent">${icon("devices")}</span>
        <div class="row-main"><div class="label">${esc(TEXTS.connectedTo)}</div><div class="row-title">${esc(host.name)}</div></div>
        <button type="button" class="btn small" data-disconnect>${esc(TEXTS.disconnect)}</button>
      </div>
      ${chips}
      <div id="join-media">${emptyBlock([TEXTS.loading])}</div>`);
    if (!content) return;
    content.querySelector("[data-disconnect]").addEventListener("click", leaveJoin);
    for (const chip of content.querySelectorAll("[data-share]")) {
      chip.addEventListener("click", () => {
        join.activeShare = chip.dataset.share;
        renderJoinBrowse();
      });
    }
    loadJoinMedia();
  }

  function mediaTile(item, index, shelfIcon) {
    return `<button type="button" class="media-tile" data-item="${index}" title="${esc(item.name)}">
      <span class="icon-square tile-icon" style="color:${fileIcon(item.name)}">${icon(shelfIcon)}</span>
      <span class="tile-name ellipsis">${esc(item.name)}</span>
      <span class="mono muted tile-size">${esc(fmtSize(item.size))}</span></button>`;
  }

  async function loadJoinMedia() {
    const host = join.host;
    const share = host?.shares.find((s) => s.id === join.activeShare);
    if (!share) return;
    const gen = ++join.mediaGen;
    let items = null;
    let failure = null;
    try {
      items = await page.invoke("join_media", { base: host.base, share: share.id, token: share.token || null });
    } catch (err) {
      failure = page.errorText(err);
    }
    if (gen !== join.mediaGen || join.host !== host || join.activeShare !== share.id || !onTab()) return;
    const box = document.getElementById("join-media");
    if (!box) return;
    if (failure !== null) {
      if (needsAccessAnew(failure)) {
        // The token was refused: ask that host for access anew.
        const { base, name, key } = host;
        stopJoin();
        directConnectAndRequest(base, name, key);
      } else {
        box.innerHTML = emptyBlock([failure]);
      }
      return;
    }
    const list = Array.isArray(items) ? items : [];
    if (!list.length) {
      box.innerHTML = emptyBlock([TEXTS.folderEmpty]);
      return;
    }
    const tiles = [];
    box.innerHTML = mediaShelves(list)
      .map(
        (shelf) => `<section class="shelf"><h3 class="shelf-title">${esc(shelf.title)}</h3><div class="media-grid">${shelf.items
          .map((item) => mediaTile(item, tiles.push(item) - 1, shelf.icon))
          .join("")}</div></section>`,
      )
      .join("");
    for (const tile of box.querySelectorAll("[data-item]")) {
      tile.addEventListener("click", () => joinPreview(host, share, tiles[Number(tile.dataset.item)]));
    }
  }

  function joinPreview(host, share, item) {
    const url = joinStreamUrl(host.base, share, item);
    const modal = openPreview(item.name, [
      `<button type="button" class="btn small primary" data-download>${esc(TEXTS.download)}</button>`,
      url ? `<button type="button" class="btn small" data-browser>${esc(TEXTS.openInBrowser)}</button>` : "",
      `<button type="button" class="btn small" data-close>${esc(TEXTS.close)}</button>`,
    ]);
    const card = modal.card;
    card.querySelector("[data-close]").addEventListener("click", modal.close);
    card.querySelector("[data-browser]")?.addEventListener("click", () => page.openUrl(url));
    const src = esc(url);
    const bodies = {
      video: `<video class="preview-media" src="${src}" controls autoplay></video>`,
      image: `<img class="preview-media" src="${src}" alt="${esc(item.name)}">`,
      audio: `<div class="audio-band"><audio src="${src}" controls autoplay></audio></div>`,
    };
    if (!url) modal.setBody(previewFailedBlock());
    else modal.setBody(bodies[item.type] ?? noPreviewBlock(TEXTS.useOpenInBrowser, TEXTS.openInBrowser));
    const download = card.querySelector("[data-download]");
    download.addEventListener("click", async () => {
      download.disabled = true;
      download.textContent = TEXTS.downloading;
      let path;
      try {
        path = await page.invoke("connect_download", {
          base: host.base,
          share: share.id,
          token: share.token || "",
          path: item.path,
          filename: item.name,
        });
      } catch (err) {
        download.disabled = false;
        download.textContent = TEXTS.download;
        const text = err instanceof Error ? err.message : typeof err === "string" ? err : "";
        page.sendAlert({ title: TEXTS.alertDownloadFailed, body: text || TEXTS.alertDownloadFailedBody });
        return;
      }
      download.textContent = TEXTS.downloaded;
      const saved = fill(TEXTS.savedTo, { path });
      page.sendAlert({ title: TEXTS.alertDownloadComplete, body: saved });
      if (!card.querySelector(".saved-line")) {
        card.querySelector(".preview-head").insertAdjacentHTML("afterend", `<div class="saved-line">${esc(saved)}</div>`);
      }
    });
  }

  // ---- direct flow -----------------------------------------------------------

  function startDirectConnect() {
    stopJoin();
    const content = show(`<div class="card connect-card">
      <h2 class="card-title">${esc(TEXTS.connectDirect)}</h2>
      <p class="muted">${esc(TEXTS.directLead)}</p>
      <div class="button-row">
        <button type="button" class="btn primary" data-wifi>${icon("wifi")}<span>${esc(TEXTS.onMyWifi)}</span></button>
        <button type="button" class="btn" data-remote>${icon("globe")}<span>${esc(TEXTS.remoteAddress)}</span></button>
      </div>
      <div class="direct-body" id="direct-body"></div>
      <div class="button-row"><button type="button" class="btn" data-cancel>${esc(TEXTS.cancel)}</button></div>
    </div>`);
    if (!content) return;
    content.querySelector("[data-wifi]").addEventListener("click", () => directDiscover());
    content.querySelector("[data-remote]").addEventListener("click", () => directRemoteForm());
    content.querySelector("[data-cancel]").addEventListener("click", leaveJoin);
    directDiscover();
  }

  async function directDiscover() {
    const body = document.getElementById("direct-body");
    if (!body) return;
    const gen = ++direct.bodyGen;
    body.innerHTML = busyLine(TEXTS.lookingForDevices);
    let hosts = null;
    let failure = null;
    try {
      hosts = await page.invoke("connect_discover_local");
    } catch (err) {
      failure = page.errorText(err);
    }
    // The body was left for the remote form, or for another screen.
    if (gen !== direct.bodyGen || !body.isConnected) return;
    if (failure !== null) {
      body.innerHTML = emptyBlock([failure]);
      return;
    }
    const found = Array.isArray(hosts) ? hosts : [];
    const rescan = (text) => `<button type="button" class="link-btn inline" data-rescan>${esc(text)}</button>`;
    body.innerHTML = found.length
      ? `<div class="found-line">${esc(fill(TEXTS.foundDevices, { count: deviceCount(found.length) }))} ${rescan(TEXTS.rescan)}</div>
        ${found
          .map(
            (host, i) => `<button type="button" class="list-row found-row" data-found="${i}">
              <span class="icon-square accent">${icon("devices")}</span>
              <span class="row-main"><span class="row-title">${esc(host.name)}</span><span class="mono muted ellipsis">${esc(host.base)}</span></span>
              ${host.scope === "remote" ? pill(TEXTS.pillAnywhere, "accent") : pill(TEXTS.pillLocal)}</button>`,
          )
          .join("")}`
      : `<div class="empty">${fillHtml(TEXTS.noDevicesFound, { scan: rescan(TEXTS.scanAgain) })}</div>`;
    body.querySelector("[data-rescan]").addEventListener("click", () => directDiscover());
    for (const row of body.querySelectorAll("[data-found]")) {
      const host = found[Number(row.dataset.found)];
      row.addEventListener("click", () => directChooseFolders(host.base, host.name));
    }
  }

  function directRemoteForm() {
    const body = document.getElementById("direct-body");
    if (!body) return;
    direct.bodyGen += 1;
    body.innerHTML = `<label class="field-label" for="remote-address">${esc(TEXTS.remoteAddress)}</label>
      <input class="field mono" id="remote-address" type="text" autocomplete="off" spellcheck="false" placeholder="${esc(TEXTS.remotePlaceholder)}">
      <p class="muted hint">${esc(TEXTS.remoteHint)}</p>
      <button type="button" class="btn primary" data-continue>${esc(TEXTS.continue)}</button>`;
    const field = body.querySelector("#remote-address");
    const go = () => {
      const address = normaliseRemoteAddress(field.value);
      if (address) directChooseFolders(address.base, address.name);
    };
    body.querySelector("[data-continue]").addEventListener("click", go);
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") go();
    });
    field.focus();
  }

  // Starts one step of the direct flow against `base`: an earlier step's
  // answers and its poll end here.
  function beginDirect(base, name, savedKey) {
    direct.gen += 1;
    direct.polling = false;
    direct.requests = [];
    direct.base = base;
    direct.name = name;
    direct.savedKey = savedKey;
    return direct.gen;
  }

  // The shares of `base`, or null once a card says why there are none (or
  // the flow moved on).
  async function listSharesFor(gen, name, back) {
    let shares = null;
    let failure = null;
    try {
      shares = await page.invoke("connect_list_shares", { base: direct.base });
    } catch (err) {
      failure = page.errorText(err);
    }
    if (gen !== direct.gen || !onTab()) return null;
    if (failure !== null) {
      drawMessageCard(failure, back);
      return null;
    }
    const list = requestableShares(Array.isArray(shares) ? shares : []);
    if (!list.length) {
      drawMessageCard(fill(TEXTS.notSharingFolders, { name }), back);
      return null;
    }
    return list;
  }

  async function directChooseFolders(base, name) {
    const gen = beginDirect(base, name, null);
    drawBusy(fill(TEXTS.loadingFolders, { name }));
    const shares = await listSharesFor(gen, name, () => startDirectConnect());
    if (!shares) return;
    const content = show(`<div class="card connect-card">
      <h2 class="card-title">${esc(TEXTS.chooseFolders)}</h2>
      <p class="muted">${fillHtml(TEXTS.pickWhatToOpen, { name: bold(name) })}</p>
      ${shares
        .map(
          (share, i) => `<label class="list-row check-row"><input type="checkbox" checked data-pick="${i}">
            <span class="icon-square accent">${icon("folder")}</span><span class="row-main row-title">${esc(share.name)}</span>
            ${share.scope === "remote" ? pill(TEXTS.pillAnywhere, "accent") : pill(TEXTS.pillLocal)}</label>`,
        )
        .join("")}
      <div class="button-row">
        <button type="button" class="btn" data-back>${esc(TEXTS.back)}</button>
        <button type="button" class="btn primary" data-request>${esc(TEXTS.requestAccess)}</button>
      </div></div>`);
    if (!content) return;
    content.querySelector("[data-back]").addEventListener("click", () => startDirectConnect());
    content.querySelector("[data-request]").addEventListener("click", () => {
      const chosen = [...content.querySelectorAll("[data-pick]")].filter((box) => box.checked).map((box) => shares[Number(box.dataset.pick)]);
      directRequest(chosen, gen);
    });
  }

  // Access anew for a saved host without tokens, or one whose token was
  // refused: every folder is asked for, without the picker, and what is
  // approved is merged into the saved entry `savedKey`.
  async function directConnectAndRequest(base, name, savedKey) {
    const gen = beginDirect(base, name, savedKey);
    drawBusy(fill(TEXTS.connectingTo, { name }));
    const shares = await listSharesFor(gen, name, leaveJoin);
    if (shares) directRequest(shares, gen);
  }

  async function directRequest(chosen, gen) {
    if (!chosen.length) {
      page.message(TEXTS.pickAtLeastOne, TEXTS.nothingSelected);
      return;
    }
    drawBusy(TEXTS.requesting);
    const clientName = (await ownHostName()) || THIS_MACHINE.machine;
    const requests = [];
    // One request after another, not in parallel.
    for (const share of chosen) {
      if (gen !== direct.gen) return;
      try {
        const answer = await page.invoke("connect_pair_request", { base: direct.base, share: share.id, clientName });
        requests.push({ ...share, requestId: answer.requestId, code: answer.code, token: null, status: "pending" });
      } catch (err) {
        requests.push({ ...share, requestId: "", code: "", token: null, status: "error", error: page.errorText(err) });
      }
    }
    if (gen !== direct.gen) return;
    direct.requests = requests;
    direct.polling = true;
    direct.ticks = 0;
    renderDirectApproval();
    setTimeout(() => directPoll(gen), POLL_MS);
  }

  function requestState(request) {
    switch (request.status) {
      case "approved":
        return `<span class="req-state ok">${icon("check")}${esc(TEXTS.approved)}</span>`;
      case "denied":
        return `<span class="req-state bad">${esc(TEXTS.denied)}</span>`;
      case "error":
        return `<span class="req-state bad">${esc(request.error || TEXTS.failed)}</span>`;
      default:
        return `<span class="req-state"><span class="spinner small" aria-hidden="true"></span>${esc(TEXTS.waiting)}</span>`;
    }
  }

  function renderDirectApproval() {
    const requests = direct.requests;
    const pending = requests.some((r) => r.status === "pending");
    const canOpen = !pending && requests.some((r) => r.status === "approved");
    const codes = requests.length > 1 ? TEXTS.theseCodes : TEXTS.thisCode;
    const content = show(`<div class="card connect-card">
      <h2 class="card-title">${esc(TEXTS.waitingApproval)}</h2>
      <p class="muted">${fillHtml(TEXTS.approveOn, { name: bold(direct.name), devices: bold(TEXTS.navDevices), codes: esc(codes) })}</p>
      ${requests
        .map(
          (request) => `<div class="list-row request-row">
            <span class="icon-square accent">${icon("folder")}</span><span class="row-main row-title">${esc(request.name)}</span>
            ${pinBoxes(request.code, { small: true })}${requestState(request)}</div>`,
        )
        .join("")}
      <div class="button-row">
        <button type="button" class="btn" data-cancel>${esc(TEXTS.cancel)}</button>
        ${canOpen ? `<button type="button" class="btn primary" data-open-folders>${icon("play")}<span>${esc(TEXTS.openFolders)}</span></button>` : ""}
      </div></div>`);
    if (!content) return;
    content.querySelector("[data-cancel]").addEventListener("click", leaveJoin);
    content.querySelector("[data-open-folders]")?.addEventListener("click", () => directOpen());
  }

  async function directPoll(gen) {
    if (gen !== direct.gen || !direct.polling || !onTab()) return;
    if (direct.ticks >= POLL_LIMIT) {
      // The card stays as drawn.
      direct.polling = false;
      return;
    }
    direct.ticks += 1;
    let changed = false;
    for (const request of direct.requests) {
      if (request.status !== "pending") continue;
      let answer = null;
      try {
        answer = await page.invoke("connect_pair_poll", { base: direct.base, share: request.id, requestId: request.requestId });
      } catch {
        answer = null;
      }
      if (gen !== direct.gen || !direct.polling) return;
      if (applyPollAnswer(request, answer)) changed = true;
    }
    const pending = direct.requests.some((r) => r.status === "pending");
    if (changed || !pending) renderDirectApproval();
    if (!pending) {
      direct.polling = false;
      return;
    }
    setTimeout(() => directPoll(gen), POLL_MS);
  }

  function directOpen() {
    const shares = approvedShares(direct.requests);
    const key = direct.savedKey ?? { name: direct.name, base: direct.base };
    const { name, base } = direct;
    stopJoin();
    if (!shares.length) {
      renderConnect();
      return;
    }
    join.host = { name, base, shares, key };
    join.activeShare = shares[0].id;
    // Merged into the saved entry by share id: the folders approved before
    // keep their tokens.
    saveJoinedHost(store, { name, base, shares }, { protect, unprotect, merge: true, key })
      .then(() => page.updateShell())
      .catch(() => {});
    page.updateShell();
    renderJoinBrowse();
  }

  return { renderConnectTab, stopJoin, connectedHost };
}
