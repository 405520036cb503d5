// The Dashboard tab: the host's counts, how to pair a device (its QR code
// and PIN), how the shares are reached, and the shared folders. A stopped
// host (the viewer's) shows its saved folders and no claim of a live host.
import { TEXTS, fill } from "./texts.js";
import { esc, fillHtml, folderCount, onLoopbackOnly, unbrokenTerms } from "./toolkit.js";
import { copyBtn, wireCopies, pinBoxes, pill, emptyBlock, noAddressIn } from "./dom.js";
import { icon } from "./icons.js";
import { shareColor } from "./shares.js";
import { hasRemoteShare, isSecureLink } from "./alerts.js";

// What of a status the dashboard shows: a pass whose status differs in any
// of these draws it again.
export function dashboardFacts(status) {
  if (!status) return "";
  return JSON.stringify([
    status.running, status.hostName, status.pin, status.requirePairing, status.lanUrl, status.publicUrl,
    status.remoteNote, status.connectedDevices,
    (status.shares ?? []).map((share) => [share.id, share.name, share.path, share.scope]),
  ]);
}

export function dashboardTab(page) {
  const { state } = page;
  const $ = (id) => document.getElementById(id);

  function remoteState(status) {
    if (!hasRemoteShare(status)) return "off";
    return status.publicUrl ? "online" : "setup";
  }

  function folderRowsOf(shares) {
    return shares.length
      ? shares
          .map(
            (share, i) => `
          <div class="list-row">
            <span class="icon-square" style="color:${shareColor(i)}">${icon("folder")}</span>
            <div class="row-main"><div class="row-title">${esc(share.name)}</div><div class="mono muted ellipsis">${esc(share.path)}</div></div>
            ${share.scope === "remote" ? pill(TEXTS.pillAnywhere, "accent") : pill(TEXTS.pillLocal)}
          </div>`,
          )
          .join("")
      : emptyBlock([TEXTS.noFolders]);
  }

  function foldersCard(shares) {
    return `<div class="card">
          <div class="card-head"><h3 class="card-title">${esc(TEXTS.foldersCard)}</h3>
            <button type="button" class="btn small" id="manage-folders">${esc(TEXTS.manage)}</button></div>
          ${folderRowsOf(shares)}
        </div>`;
  }

  // The dashboard of a stopped host (the viewer's): the saved folders, and no
  // claim of a live host, a PIN or a link to pair with.
  function renderStoppedDashboard(content) {
    const shares = state.status?.shares ?? [];
    content.innerHTML = `
      <div class="stat-row">
        <div class="stat-tile"><div class="stat-label">${esc(TEXTS.statDevices)}</div><div class="stat-value">0</div></div>
        <button type="button" class="stat-tile clickable" id="stat-folders"><div class="stat-label">${esc(TEXTS.statFolders)}</div>
          <div class="stat-value">${shares.length}</div></button>
      </div>
      <div class="dash-grid">
        <div class="card">
          <h3 class="card-title"><span class="grey-dot"></span>${esc(TEXTS.notSharing)}</h3>
          <p class="muted">${esc(TEXTS.viewerLine)}</p>
        </div>
        ${foldersCard(shares)}
      </div>`;
    $("stat-folders").addEventListener("click", () => page.selectTab("shares"));
    $("manage-folders").addEventListener("click", () => page.selectTab("shares"));
  }

  function renderDashboard(content, gen) {
    if (!page.hosting()) {
      renderStoppedDashboard(content);
      return;
    }
    const status = state.status ?? {};
    const shares = status.shares ?? [];
    // What the host serves: a folder that is gone is not shared while it is.
    const served = page.servedShares(status).length;
    const pairing = status.requirePairing !== false;
    const showPin = pairing && status.pin;
    const remote = remoteState(status);
    const remoteBadge = { online: pill(TEXTS.badgeOnline, "live"), setup: pill(TEXTS.badgeSetup, "amber"), off: pill(TEXTS.badgeOff) }[remote];
    const remoteText = {
      online: status.remoteNote || TEXTS.remoteOnlineText,
      setup: status.remoteNote || TEXTS.remoteSetupText,
      off: TEXTS.remoteOffText,
    }[remote];
    let remoteDetail = "";
    if (remote === "online") {
      const secure = isSecureLink(status.publicUrl);
      remoteDetail = `<div class="remote-detail"><div class="label">${esc(TEXTS.remoteLink)}</div>${copyBtn(status.publicUrl, { size: 13 })}
        ${secure ? `<div class="muted small-text">${esc(TEXTS.secureTunnel)}</div>` : ""}</div>`;
    } else if (remote === "setup") {
      remoteDetail = `<div class="amber-note">${esc(status.remoteNote || TEXTS.settingUpTunnel)}</div>`;
    }
    content.innerHTML = `
      <div class="stat-row">
        <div class="stat-tile"><div class="stat-label">${esc(TEXTS.statDevices)}</div>
          <div class="stat-value">${esc(status.connectedDevices ?? 0)}</div><div class="stat-live">${esc(TEXTS.statLive)}</div></div>
        <button type="button" class="stat-tile clickable" id="stat-folders"><div class="stat-label">${esc(TEXTS.statFolders)}</div>
          <div class="stat-value">${served}</div></button>
        <div class="stat-tile"><div class="stat-label">${esc(TEXTS.statPairing)}</div>
          <div class="stat-value small">${esc(pairing ? TEXTS.pairingProtected : TEXTS.pairingOpen)}</div></div>
      </div>
      <div class="dash-grid">
        <div class="card">
          <h3 class="card-title">${esc(TEXTS.addTrustedDevice)}</h3>
          <div class="pair-row">
            <div class="qr-box" id="dash-qr"></div>
            <div class="pair-facts">
              <div class="label">${esc(TEXTS.thisDevice)}</div>
              <div class="row-title">${esc(status.hostName || TEXTS.thisComputer)}</div>
              <div class="label">${esc(TEXTS.masterPin)}</div>
              <div>${showPin ? pinBoxes(status.pin, { gapAfter: 3 }) : pill(TEXTS.noPin)}</div>
            </div>
          </div>
          <p class="muted hint">${fillHtml(TEXTS.scanHint, { shares: `<b>${esc(TEXTS.navShares)}</b>` })}</p>
        </div>
        <div class="card">
          <h3 class="card-title">${esc(TEXTS.shareAccess)}</h3>
          <div class="access-row"><div class="row-main"><div class="row-title">${esc(TEXTS.localNetworkRow)} ${pill(TEXTS.badgeOn, "live")}</div>
            <div class="muted">${unbrokenTerms(esc(TEXTS.localNetworkText))}</div></div><span class="muted">${esc(TEXTS.alwaysOn)}</span></div>
          <div class="access-row" id="remote-row"><div class="row-main"><div class="row-title">${esc(TEXTS.remoteAccess)} ${remoteBadge}</div>
            <div class="muted">${unbrokenTerms(esc(remoteText))}</div></div></div>
          ${remoteDetail}
        </div>
        <div class="card">
          <h3 class="card-title"><span class="live-dot"></span>${esc(TEXTS.hostOnline)}</h3>
          <p>${esc(fill(TEXTS.sharingOn, { count: folderCount(served), network: state.wifi || TEXTS.yourNetwork }))}</p>
        </div>
        ${foldersCard(shares)}
      </div>`;
    $("stat-folders").addEventListener("click", () => page.selectTab("shares"));
    $("manage-folders").addEventListener("click", () => page.selectTab("shares"));
    wireCopies(content);
    fillPairingQr(gen, status);
  }

  async function fillPairingQr(gen, status) {
    if (onLoopbackOnly(status.lanUrl)) {
      noAddressIn($("dash-qr"));
      return;
    }
    let svg = null;
    try {
      svg = await page.invoke("pairing_qr", { url: status.lanUrl ?? "", pin: status.pin ?? "" });
    } catch {
      svg = null;
    }
    const box = $("dash-qr");
    if (!page.isCurrentRender(gen) || !box) return;
    // The SVG is our own command's drawing and is placed as it comes.
    if (typeof svg === "string") box.innerHTML = svg;
    else box.textContent = TEXTS.qrFallback;
  }

  return { renderDashboard };
}
