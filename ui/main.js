// The page: its state, start sequence, background work, the shell around
// the tabs (navigation, sidebar, pair requests) and the glue that draws the
// tab shown; each tab lives in a module of its own. Every fact about hosting
// comes from native commands through window.quillet; every text comes from
// the text table.
import { TEXTS, fill } from "./texts.js";
import { esc, folderCount, newId, productLink } from "./toolkit.js";
import { KEYS, RATING, guardedStorage, countLaunch, ratingGatePasses } from "./storage.js";
import { loadJoinedHosts, viewerHosts } from "./joined_hosts.js";
import { pairedDevices, unpairAlerts, remoteLinkCheck, remoteLinkAtRestart, wifiCheck, hasRemoteShare } from "./alerts.js";
import { icon } from "./icons.js";
import { setLoading, clearLoading, resetCopies, openModal, pinBoxes, drawIfChanged, keepFocus } from "./dom.js";
import { filesTab } from "./files_tab.js";
import { sharesTab, sharesFacts } from "./shares_tab.js";
import { connectTab } from "./connect_tab.js";
import { dashboardTab, dashboardFacts } from "./dashboard_tab.js";
import { devicesTab } from "./devices_tab.js";
import { activityTab } from "./activity_tab.js";
import { settingsTab } from "./settings_tab.js";

const STATUS_POLL_MS = 3000;
const SELF_HEAL_MS = 30_000;
// After a change that restarts the host, a stopped answer is believed only
// once it persists: the restart stops the host at once and starts it again
// on a thread of its own.
const SETTLE_RETRY_MS = 250;
const SETTLE_LIMIT_MS = 5000;
const APP_VERSION = "1.0.0";

const NAV = [
  { tab: "dashboard", label: TEXTS.navDashboard, icon: "dashboard", badge: null, title: TEXTS.navDashboard },
  { tab: "shares", label: TEXTS.navShares, icon: "shares", badge: "shares-badge", title: TEXTS.navShares },
  { tab: "files", label: TEXTS.navFiles, icon: "files", badge: null, title: TEXTS.navFiles },
  { tab: "connect", label: TEXTS.navConnect, icon: "qr", badge: null, title: TEXTS.titleConnect },
  { tab: "devices", label: TEXTS.navDevices, icon: "devices", badge: "devices-badge", title: TEXTS.navDevices },
  { tab: "activity", label: TEXTS.navActivity, icon: "activity", badge: null, title: TEXTS.navActivity },
  { tab: "settings", label: TEXTS.navSettings, icon: "settings", badge: null, title: TEXTS.navSettings },
];

const bridge = window.quillet;
const config = bridge?.config ?? { usageUrl: "", productUrl: "" };

function pageStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
const store = guardedStorage(pageStorage());

const $ = (id) => document.getElementById(id);

// ---- page state -----------------------------------------------------------

const state = {
  theme: "light",
  draft: { folder: null, scope: "local", readOnly: false, addedFolder: null },
  tab: "dashboard",
  status: null,
  // Files tab: the selected share, its current folder and the last listing.
  activeShareId: null,
  cwd: "/",
  items: [],
  wifi: null,
  // Share id -> {items, bytes}, filled lazily and kept for the page's life.
  shareStats: new Map(),
  // Ids of the shares whose folder was found gone while hosting.
  missingShareIds: new Set(),
  devMode: false,
};

const alertMemory = {
  permission: false,
  prevDevices: null,
  prevRemoteUp: null,
  // The public URL the remote link last had: whether a link that drops was secure.
  prevRemoteUrl: "",
  prevWifi: null,
  reconnecting: false,
};
const usage = { deviceId: "", sessionId: "", openedAt: null };

// Loops carry a generation: a pass that finds its generation stale after an
// await ends itself, so a stop and a start never leave two loops running.
let statusLoopGen = 0;
let settleGen = 0;
let renderGen = 0;
let bannerGen = 0;

const hosting = () => Boolean(state.status && state.status.running);
// The shares the host can still serve: those whose folder is not gone.
const servedShares = (status) => (status?.shares ?? []).filter((share) => !state.missingShareIds.has(share.id));

// ---- bridge ---------------------------------------------------------------

function invoke(cmd, args) {
  if (!bridge) return Promise.reject(new Error("native bridge unavailable"));
  return bridge.invoke(cmd, args);
}

function errorText(err) {
  return err instanceof Error ? err.message : String(err ?? "");
}

function message(text, title, kind) {
  return bridge?.dialog?.message(text, { title, kind }).catch(() => {});
}

async function ask(text, title, kind) {
  try {
    return (await bridge.dialog.ask(text, { title, kind })) === true;
  } catch {
    return false;
  }
}

async function chooseFolder() {
  try {
    return (await bridge.dialog.openFolder({ title: TEXTS.setupTitle })) || null;
  } catch {
    return null;
  }
}

function openUrl(url) {
  invoke("open_url", { url }).catch(() => {});
}

// What the tabs of their own modules use of the page.
const page = {
  state,
  store,
  config,
  hosting,
  servedShares,
  invoke,
  errorText,
  message,
  ask,
  chooseFolder,
  openUrl,
  convertFileSrc: (path) => bridge.convertFileSrc(path),
  sendAlert,
  settleAfterChange,
  updateShell,
  selectTab,
  renderTab,
  isCurrentRender: (gen) => gen === renderGen,
  listForTab,
  viewedHosts,
  acceptRunning,
  stopHost,
  maybeRatePrompt,
};
const files = filesTab(page);
const shares = sharesTab(page);
const connect = connectTab(page);
const dashboard = dashboardTab(page);
const devices = devicesTab(page);
const activity = activityTab(page);
const settings = settingsTab(page);

// ---- usage reports ----------------------------------------------------------

function trackAnalytics(event, durationMs) {
  if (!config.usageUrl) return;
  const record = {
    event,
    platform: "desktop",
    deviceId: usage.deviceId,
    sessionId: usage.sessionId,
    appVersion: APP_VERSION,
  };
  if (durationMs !== undefined) record.durationMs = durationMs;
  try {
    fetch(config.usageUrl, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(record),
      keepalive: true,
    }).catch(() => {});
  } catch {
    // A report that cannot be sent is dropped.
  }
}

function endSession() {
  if (usage.openedAt === null) return;
  const durationMs = Math.max(0, Date.now() - usage.openedAt);
  usage.openedAt = null;
  trackAnalytics("session", durationMs);
}

function startUsage() {
  usage.deviceId = store.get(KEYS.analyticsDeviceId) || "";
  if (!usage.deviceId) {
    usage.deviceId = newId();
    store.set(KEYS.analyticsDeviceId, usage.deviceId);
  }
  usage.sessionId = newId();
  usage.openedAt = Date.now();
  trackAnalytics("app_open");
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") {
      endSession();
    } else if (usage.openedAt === null) {
      usage.sessionId = newId();
      usage.openedAt = Date.now();
    }
  });
  window.addEventListener("pagehide", endSession);
}

// ---- notifications ------------------------------------------------------------

async function askNotificationPermission() {
  const notification = bridge?.notification;
  if (!notification) return;
  try {
    let granted = await notification.isPermissionGranted();
    if (!granted) granted = (await notification.requestPermission()) === "granted";
    alertMemory.permission = granted === true;
  } catch {
    alertMemory.permission = false;
  }
}

function sendAlert(alert) {
  const notification = bridge?.notification;
  if (!alert || !notification || !alertMemory.permission) return;
  try {
    notification.send({ title: alert.title, body: alert.body });
  } catch {
    // A notification that cannot be shown is not worth interrupting for.
  }
}

function resetAlertMemory() {
  alertMemory.prevDevices = null;
  alertMemory.prevRemoteUp = null;
  alertMemory.prevRemoteUrl = "";
}

// The unpair and remote-link checks of one accepted status.
function checkAlerts(status) {
  const paired = pairedDevices(status);
  for (const alert of unpairAlerts(alertMemory.prevDevices, paired)) sendAlert(alert);
  alertMemory.prevDevices = paired;
  const link = remoteLinkCheck(alertMemory.prevRemoteUp, status, alertMemory.prevRemoteUrl);
  sendAlert(link.alert);
  alertMemory.prevRemoteUp = link.up;
  alertMemory.prevRemoteUrl = link.url;
}

// A running status from the host becomes the page's status.
function acceptRunning(status) {
  state.status = status;
  checkAlerts(status);
}

// ---- theme --------------------------------------------------------------------

function applyTheme() {
  document.documentElement.dataset.theme = state.theme;
  const toggle = $("theme-toggle");
  toggle.textContent = state.theme === "dark" ? TEXTS.themeDarkSymbol : TEXTS.themeLightSymbol;
}

function wireTheme() {
  const toggle = $("theme-toggle");
  toggle.setAttribute("aria-label", TEXTS.themeToggle);
  toggle.addEventListener("click", () => {
    state.theme = state.theme === "dark" ? "light" : "dark";
    store.set(KEYS.theme, state.theme);
    applyTheme();
  });
  applyTheme();
}

// ---- views and modes ----------------------------------------------------------------

function show(view) {
  for (const name of ["welcome", "folder", "app"]) $(`view-${name}`).classList.toggle("hidden", name !== view);
}

async function readWifi() {
  try {
    return (await invoke("wifi_name")) || null;
  } catch {
    return undefined;
  }
}

async function enterApp() {
  show("app");
  // A new stay in the shell starts a new baseline: nothing seen before a
  // stop may raise an alert now.
  resetAlertMemory();
  if (hosting()) checkAlerts(state.status);
  const wifi = await readWifi();
  if (wifi !== undefined) {
    state.wifi = wifi;
    alertMemory.prevWifi = wifi;
  }
  updateShell();
  selectTab("dashboard");
  renderPairBanner();
  state.missingShareIds = new Set();
  startStatusLoop();
  checkMissingFolders(null);
}

async function enterAppViewer() {
  show("app");
  const [wifi, status] = await Promise.all([readWifi(), hostStatusOrNull()]);
  if (wifi !== undefined) state.wifi = wifi;
  // A stopped host's status carries the saved folders and the host name,
  // which the viewer's Shares, Dashboard and Settings show.
  if (status && !status.running && !hosting()) state.status = status;
  updateShell();
  selectTab("connect");
}

async function stopHost(button) {
  setLoading(button, TEXTS.stop);
  let answer;
  try {
    answer = await invoke("stop_host");
  } catch {
    clearLoading(button);
    return;
  }
  clearLoading(button);
  statusLoopGen += 1;
  settleGen += 1;
  // The stopped answer names no host; the name is the one just shown.
  state.status = { ...answer, hostName: answer?.hostName || state.status?.hostName || "" };
  $("pair-banner").innerHTML = "";
  show("welcome");
  refreshWelcome();
}

// ---- status loop, settling and reconnects -------------------------------------------

// Background reads of the status: a failure is only a missed pass.
const hostStatusOrNull = () => invoke("host_status").catch(() => null);

function startStatusLoop() {
  statusLoopGen += 1;
  pollStatus(statusLoopGen);
}

// A shared folder that vanished while hosting: the missing-folders modal
// offers its removal, once for each folder newly gone (`known`: the ids seen
// before; null opens it for any), and the counts stop claiming it. One check
// at a time.
let missingCheck = null;
function checkMissingFolders(known) {
  missingCheck ??= shares
    .showMissingFolders(known)
    .then((ids) => {
      if (ids) state.missingShareIds = ids;
    })
    .finally(() => {
      missingCheck = null;
    });
  return missingCheck;
}

// After a status pass: the folders gone since the last pass, without
// holding up the next pass.
async function followMissingFolders(gen) {
  const before = [...state.missingShareIds].join();
  await checkMissingFolders(state.missingShareIds);
  if (gen !== statusLoopGen || !hosting() || before === [...state.missingShareIds].join()) return;
  updateShell();
  if (state.tab === "dashboard") renderTab();
}

async function pollStatus(gen) {
  if (gen !== statusLoopGen || !hosting()) return;
  const answer = await hostStatusOrNull();
  if (gen !== statusLoopGen) return;
  if (answer && answer.running) {
    const before = state.status;
    acceptRunning(answer);
    updateShell();
    const devicesChanged = before?.connectedDevices !== answer.connectedDevices;
    const dashboardChanged = dashboardFacts(before) !== dashboardFacts(answer);
    const sharesChanged = sharesFacts(before) !== sharesFacts(answer);
    if (
      state.tab === "activity" ||
      (state.tab === "dashboard" && dashboardChanged) ||
      (state.tab === "devices" && devicesChanged) ||
      (state.tab === "shares" && sharesChanged)
    ) {
      renderTab();
    } else if (state.tab === "shares") {
      shares.followStatus($("tab-content"));
    }
    renderPairBanner();
    followMissingFolders(gen);
  }
  setTimeout(() => pollStatus(gen), STATUS_POLL_MS);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// After a change made here that restarts a running host. `shares` are the
// command's own answer; until the host answers running again (or stays
// stopped past the limit) the page keeps its status with those shares.
async function settleAfterChange(shares, extra = {}) {
  const gen = ++settleGen;
  if (!hosting()) {
    try {
      state.status = await invoke("host_status");
    } catch {
      // Nothing to show differently: the page keeps what it had.
    }
    if (gen !== settleGen) return;
    updateShell();
    renderTab();
    refreshWelcome();
    return;
  }
  // The restart drops and remakes the relay link: no alert for that.
  alertMemory.prevRemoteUp = remoteLinkAtRestart(alertMemory.prevRemoteUp);
  const devicesById = new Map((state.status.shares ?? []).map((s) => [s.id, s.devices ?? []]));
  state.status = {
    ...state.status,
    ...extra,
    shares: (shares ?? state.status.shares ?? []).map((s) => ({
      ...s,
      devices: s.devices?.length ? s.devices : devicesById.get(s.id) ?? [],
    })),
  };
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  for (;;) {
    const answer = await hostStatusOrNull();
    if (gen !== settleGen) return;
    if (answer && answer.running) {
      acceptRunning(answer);
      break;
    }
    if (Date.now() >= deadline) {
      // The host stayed down: believe it, which ends the status loop.
      if (answer) state.status = answer;
      break;
    }
    await sleep(SETTLE_RETRY_MS);
    if (gen !== settleGen) return;
  }
  updateShell();
  renderTab();
  renderPairBanner();
}

async function reconnectNow() {
  if (alertMemory.reconnecting || !hosting()) return;
  alertMemory.reconnecting = true;
  try {
    const answer = await invoke("reconnect_remote");
    if (answer && answer.running) {
      acceptRunning(answer);
      updateShell();
      if (state.tab === "dashboard" || state.tab === "devices") renderTab();
    }
  } catch {
    // The next trigger tries again.
  } finally {
    alertMemory.reconnecting = false;
  }
  await wifiCheckNow();
}

async function wifiCheckNow() {
  const name = (await readWifi()) ?? null;
  const check = wifiCheck(alertMemory.prevWifi, name);
  sendAlert(check.alert);
  alertMemory.prevWifi = check.previous;
  if (name && name !== state.wifi) {
    state.wifi = name;
    updateShell();
  }
}

function wireBackground() {
  window.addEventListener("online", () => {
    sendAlert({ title: TEXTS.alertOnline, body: TEXTS.alertOnlineBody });
    reconnectNow();
  });
  window.addEventListener("offline", () => {
    sendAlert({ title: TEXTS.alertOffline, body: TEXTS.alertOfflineBody });
  });
  window.addEventListener("focus", () => reconnectNow());
  setInterval(() => {
    if (hosting() && hasRemoteShare(state.status) && !state.status.publicUrl) reconnectNow();
  }, SELF_HEAL_MS);
  askNotificationPermission();
}

// ---- rating prompt ------------------------------------------------------------------

function maybeRatePrompt() {
  if (!ratingGatePasses(store, Date.now())) return;
  setTimeout(openRatePrompt, RATING.delayMs);
}

function openRatePrompt() {
  const modal = openModal(`
    <div class="rate-star">${esc(TEXTS.rateStar)}</div>
    <h2 class="card-title">${esc(TEXTS.rateTitle)}</h2>
    <p class="muted">${esc(TEXTS.rateText)}</p>
    <div class="modal-actions">
      <button type="button" class="btn" data-rate="no">${esc(TEXTS.rateNoThanks)}</button>
      <button type="button" class="btn" data-rate="later">${esc(TEXTS.rateLater)}</button>
      <button type="button" class="btn primary" data-rate="rate">${esc(TEXTS.rate)}</button>
    </div>`, { cardClass: "rate-card" });
  modal.card.querySelector('[data-rate="no"]').addEventListener("click", () => {
    store.set(KEYS.rateDone, "1");
    modal.close();
  });
  modal.card.querySelector('[data-rate="later"]').addEventListener("click", modal.close);
  modal.card.querySelector('[data-rate="rate"]').addEventListener("click", () => {
    store.set(KEYS.rateDone, "1");
    openUrl(productLink(config.productUrl));
    modal.close();
  });
}

// ---- welcome and setup ---------------------------------------------------------------

let welcomeAction = null;
let welcomeGen = 0;

async function refreshWelcome() {
  const gen = ++welcomeGen;
  let shares;
  try {
    shares = await invoke("list_shares");
  } catch {
    return;
  }
  if (gen !== welcomeGen) return;
  const button = $("get-started");
  if (Array.isArray(shares) && shares.length > 0) {
    button.textContent = fill(TEXTS.startHosting, { count: folderCount(shares.length) });
    welcomeAction = () => startFromWelcome(button);
  } else {
    button.textContent = TEXTS.getStarted;
    welcomeAction = () => show("folder");
  }
}

async function startFromWelcome(button) {
  setLoading(button, TEXTS.starting);
  try {
    state.status = await invoke("start_host");
  } catch (err) {
    clearLoading(button);
    message(errorText(err), TEXTS.startFailedTitle, "error");
    shares.showMissingFolders();
    return;
  }
  clearLoading(button);
  enterApp();
}

function wireWelcome() {
  $("get-started").addEventListener("click", () => welcomeAction && welcomeAction());
  $("join-device").addEventListener("click", () => enterAppViewer());
}

function setScope(scope) {
  state.draft.scope = scope;
  for (const button of $("scope-seg").querySelectorAll("button[data-scope]")) {
    button.classList.toggle("active", button.dataset.scope === scope);
  }
}

function wireSetup() {
  $("choose-folder").addEventListener("click", async () => {
    const folder = await chooseFolder();
    if (!folder) return;
    state.draft.folder = folder;
    $("folder-path").textContent = folder;
    $("folder-hint").textContent = TEXTS.readyToShare;
    $("start-sharing").disabled = false;
  });
  for (const button of $("scope-seg").querySelectorAll("button[data-scope]")) {
    button.addEventListener("click", () => setScope(button.dataset.scope));
  }
  $("readonly-toggle").addEventListener("click", () => {
    state.draft.readOnly = !state.draft.readOnly;
    $("readonly-toggle").classList.toggle("on", state.draft.readOnly);
    $("readonly-toggle").setAttribute("aria-checked", String(state.draft.readOnly));
  });
  // A share saved by a start that failed here counts on the welcome card.
  $("back-welcome").addEventListener("click", () => {
    show("welcome");
    refreshWelcome();
  });
  $("skip-folder").addEventListener("click", () => enterAppViewer());
  $("start-sharing").addEventListener("click", () => startSharingFromSetup());
}

async function startSharingFromSetup() {
  const draft = state.draft;
  if (!draft.folder) return;
  const button = $("start-sharing");
  const errorLine = $("setup-error");
  errorLine.textContent = "";
  setLoading(button, TEXTS.starting);
  try {
    // A retry after a failed start must not save the same folder twice.
    if (draft.addedFolder !== draft.folder) {
      await invoke("add_share", {
        share: {
          path: draft.folder,
          name: $("hostname-input").value || undefined,
          password: $("password-input").value || undefined,
          remote: draft.scope === "anywhere",
          readOnly: draft.readOnly,
        },
      });
      draft.addedFolder = draft.folder;
    }
    state.status = await invoke("start_host");
  } catch (err) {
    errorLine.textContent = errorText(err);
    clearLoading(button);
    shares.showMissingFolders();
    return;
  }
  clearLoading(button);
  enterApp();
  maybeRatePrompt();
}

async function startSharingFromViewer(button) {
  const folder = await chooseFolder();
  if (!folder) return;
  setLoading(button, TEXTS.starting);
  connect.stopJoin();
  try {
    await invoke("add_share", { share: { path: folder, remote: false, readOnly: false } });
    state.status = await invoke("start_host");
  } catch (err) {
    clearLoading(button);
    shares.showMissingFolders();
    message(errorText(err), TEXTS.shareFailedTitle, "error");
    return;
  }
  enterApp();
  maybeRatePrompt();
}

// ---- app shell -------------------------------------------------------------------------

function buildNav() {
  $("nav").innerHTML = NAV.map(
    (item) => `
    <button type="button" class="nav-item${item.tab === state.tab ? " active" : ""}" data-tab="${item.tab}">
      ${icon(item.icon)}<span class="nav-label">${esc(item.label)}</span>${item.badge ? `<span class="badge" id="${item.badge}">0</span>` : ""}
    </button>`,
  ).join("");
  for (const button of $("nav").querySelectorAll("[data-tab]")) {
    button.addEventListener("click", () => selectTab(button.dataset.tab));
  }
}

function selectTab(tab) {
  const changed = state.tab !== tab;
  // Leaving the Connect tab ends its flows and polls.
  if (changed && state.tab === "connect") connect.stopJoin();
  state.tab = tab;
  for (const button of $("nav").querySelectorAll("[data-tab]")) {
    button.classList.toggle("active", button.dataset.tab === tab);
  }
  $("tab-title").textContent = NAV.find((item) => item.tab === tab)?.title ?? "";
  if (changed) $("tab-content").innerHTML = "";
  renderTab();
}

function viewedHosts() {
  return viewerHosts(connect.connectedHost(), loadJoinedHosts(store));
}

function updateShell() {
  renderSidebarFoot();
  const status = state.status;
  const netChip = $("net-chip");
  drawIfChanged(netChip, state.wifi
    ? `<span class="wifi-on">${icon("wifi")}</span><span>${esc(state.wifi)}</span>`
    : `<span>${esc(TEXTS.localNetwork)}</span>`);
  const viewed = viewedHosts().length;
  const scopeChip = $("scope-chip");
  if (!hosting()) {
    $("toolbar-eyebrow").textContent = TEXTS.eyebrowViewer;
    $("shares-badge").textContent = "0";
    $("devices-badge").textContent = String(viewed);
    drawIfChanged(scopeChip, `${icon("lock")}<span>${esc(TEXTS.notSharing)}</span>`);
    scopeChip.classList.remove("scope-on");
    netChip.removeAttribute("title");
    return;
  }
  $("toolbar-eyebrow").textContent = fill(TEXTS.eyebrowHost, { hostName: status.hostName });
  $("shares-badge").textContent = String((status.shares ?? []).length);
  $("devices-badge").textContent = String((status.connectedDevices ?? 0) + viewed);
  const remote = hasRemoteShare(status);
  drawIfChanged(scopeChip, remote
    ? `${icon("globe")}<span>${esc(TEXTS.scopeLocalRemote)}</span>`
    : `${icon("lock")}<span>${esc(TEXTS.scopeLocalOnly)}</span>`);
  scopeChip.classList.toggle("scope-on", remote);
  netChip.title = status.hostName ?? "";
}

function renderSidebarFoot() {
  const foot = $("sidebar-foot");
  if (hosting()) {
    const changed = drawIfChanged(foot, `
      <div class="foot-card live">
        <div class="foot-head"><span class="live-dot"></span><span class="foot-title">${esc(TEXTS.sharing)}</span>
          <button type="button" class="btn small" id="sidebar-stop">${esc(TEXTS.stop)}</button></div>
        <div class="foot-line">${esc(folderCount(servedShares(state.status).length))}</div>
      </div>`);
    if (changed) $("sidebar-stop").addEventListener("click", (event) => stopHost(event.currentTarget));
  } else {
    const changed = drawIfChanged(foot, `
      <div class="foot-card">
        <div class="foot-head"><span class="grey-dot"></span><span class="foot-title">${esc(TEXTS.notSharing)}</span></div>
        <button type="button" class="btn primary small full" id="share-folder">${esc(TEXTS.shareFolder)}</button>
        <div class="foot-line">${esc(TEXTS.viewerLine)}</div>
      </div>`);
    if (changed) $("share-folder").addEventListener("click", (event) => startSharingFromViewer(event.currentTarget));
  }
}

// ---- pair banner -------------------------------------------------------------------------

async function renderPairBanner() {
  const banner = $("pair-banner");
  const gen = ++bannerGen;
  if (!hosting()) {
    banner.innerHTML = "";
    return;
  }
  let pending;
  try {
    pending = await invoke("list_pending_pairs");
  } catch {
    return;
  }
  if (gen !== bannerGen) return;
  if (!Array.isArray(pending) || pending.length === 0 || !hosting()) {
    banner.innerHTML = "";
    return;
  }
  // The same requests keep their cards: a button the keyboard or the
  // pointer is on stays the same button across the status passes.
  const html = pending
    .map(
      (request) => `
      <div class="card pair-card">
        <span class="icon-square accent">${icon("devices")}</span>
        <div class="row-main">
          <div class="row-title">${esc(fill(TEXTS.wantsToPair, { name: request.name || TEXTS.aDevice }))}</div>
          <div class="muted">${esc(TEXTS.approveHint)}</div>
        </div>
        ${pinBoxes(request.code, { small: true })}
        <button type="button" class="btn primary small" data-approve="${esc(request.code)}" data-focus-key="approve ${esc(request.code)}">${esc(TEXTS.approve)}</button>
        <button type="button" class="btn small" data-deny="${esc(request.code)}" data-focus-key="deny ${esc(request.code)}">${esc(TEXTS.deny)}</button>
      </div>`,
    )
    .join("");
  const changed = keepFocus(banner, "data-focus-key", () =>
    drawIfChanged(banner, html),
  );
  if (!changed) return;
  for (const button of banner.querySelectorAll("[data-approve]")) {
    button.addEventListener("click", () => approvePair(button, button.dataset.approve));
  }
  for (const button of banner.querySelectorAll("[data-deny]")) {
    button.addEventListener("click", async () => {
      try {
        await invoke("deny_pair", { code: button.dataset.deny });
      } catch {
        // The banner is drawn again either way.
      }
      renderPairBanner();
    });
  }
}

async function approvePair(button, code) {
  setLoading(button, TEXTS.approving);
  try {
    const approved = await invoke("approve_pair", { code });
    // false: someone else handled the request, or it expired.
    if (approved !== true) message(TEXTS.requestGone, TEXTS.approveFailedTitle, "warning");
  } catch (err) {
    message(errorText(err), TEXTS.approveFailedTitle, "error");
  }
  renderPairBanner();
  try {
    const status = await invoke("host_status");
    if (status && status.running) {
      acceptRunning(status);
      updateShell();
      if (state.tab === "devices" || state.tab === "dashboard") renderTab();
    }
  } catch {
    // The status loop catches up.
  }
}

// ---- tabs ----------------------------------------------------------------------------------

function renderTab() {
  resetCopies();
  const gen = ++renderGen;
  const content = $("tab-content");
  switch (state.tab) {
    case "dashboard":
      dashboard.renderDashboard(content, gen);
      break;
    case "devices":
      devices.renderDevices(content, gen);
      break;
    case "activity":
      activity.renderActivity(content, gen);
      break;
    case "settings":
      settings.renderSettings(content);
      break;
    case "shares":
      shares.renderShares(content);
      break;
    case "files":
      files.renderFiles(content);
      break;
    case "connect":
      connect.renderConnectTab();
      break;
    default:
      content.innerHTML = "";
  }
}

// A list that a tab draws from: empty when the command fails, null when the
// tab was drawn again or left while the answer was on its way.
async function listForTab(cmd, gen, tab) {
  let list;
  try {
    list = await invoke(cmd);
  } catch {
    list = [];
  }
  if (gen !== renderGen || state.tab !== tab) return null;
  return Array.isArray(list) ? list : [];
}

// ---- texts of the static page ---------------------------------------------------------------

function placeTexts() {
  for (const node of document.querySelectorAll("[data-text]")) node.textContent = TEXTS[node.dataset.text] ?? "";
  for (const node of document.querySelectorAll("[data-placeholder]")) node.placeholder = TEXTS[node.dataset.placeholder] ?? "";
  for (const node of document.querySelectorAll("[data-icon]")) node.innerHTML = icon(node.dataset.icon);
}

// ---- start sequence -----------------------------------------------------------------------------

async function start() {
  startUsage();
  state.theme = store.get(KEYS.theme) === "dark" ? "dark" : "light";
  state.devMode = store.get(KEYS.devMode) === "1";
  wireBackground();
  placeTexts();
  wireTheme();
  wireWelcome();
  wireSetup();
  buildNav();
  countLaunch(store, Date.now());
  const status = await hostStatusOrNull();
  if (status && status.running) {
    state.status = status;
    enterApp();
  } else {
    refreshWelcome();
  }
}

start();
