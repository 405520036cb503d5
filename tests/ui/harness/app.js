// One browser per test file, one app per test: a fresh configuration
// folder, a real command_fixture with a real host behind it, the real ui
// files with the real policy, and window.quillet defined in the page. The
// page's calls travel page -> harness (a Playwright binding) -> fixture;
// dialogs, clipboard and notifications are answered and recorded here.
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CommandFixture } from "./command_fixture.js";
import { freePort, makeHome, writeSettings } from "./host_setup.js";
import { policyFor } from "./policy.js";
import { startRefusingProxy } from "./refusing_proxy.js";
import { startUiServer } from "./ui_server.js";

// True inside a network namespace that holds nothing but loopback (as
// tests/ui/run makes), where an mDNS browse cannot reach any network.
// Whether this process runs in a network namespace that tests/ui/run made
// for the tier (it passes the inode of the one it was started in): only
// there may a case browse mDNS, since what it sends stays inside.
export function inTiersOwnNamespace() {
  const caller = process.env.QUILLET_MDNS_CALLER_NETNS;
  if (!caller) return false;
  try {
    return String(statSync("/proc/self/ns/net").ino) !== caller;
  } catch {
    return false;
  }
}

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const UI_ROOT = join(REPO_ROOT, "ui");
export const POLICY_FILE = join(REPO_ROOT, "desktop/shell/content_security_policy.txt");
export const PRODUCT_URL = "https://zephlet.invalid";
export const START_TIME = new Date("2026-12-14T12:00:00Z");

const CHROMIUM = process.env.QUILLET_CHROMIUM ?? "/usr/bin/chromium";
// Keeps Chromium off the network; the proxy refuses whatever else it tries.
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-default-apps",
  "--disable-domain-reliability",
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
];

export function commandFixtureBinary() {
  const build = process.env.QUILLET_BUILD_DIR ?? join(REPO_ROOT, "build");
  const binary = process.env.QUILLET_COMMAND_FIXTURE ?? join(build, "tests/tools/command_fixture/command_fixture");
  if (!existsSync(binary)) throw new Error(`command_fixture is not built: ${binary}`);
  return binary;
}

export async function launchBrowser() {
  const proxy = await startRefusingProxy();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    // Loopback goes direct (the harness's own servers); everything else
    // goes to the refusing proxy, and no name is ever resolved.
    proxy: { server: proxy.server, bypass: "127.0.0.1,[::1]" },
  });
  return {
    browser,
    proxy,
    close: async () => {
      await browser.close();
      await proxy.close();
    },
  };
}

// The page side of the bridge, run in the top frame before the page's own
// script. The harness's bindings do the work.
function defineBridge(config) {
  if (window.top !== window) return;
  const call = (name, ...args) => window[name](...args);
  const invoke = async (cmd, args) => {
    const envelope = await call("__quilletInvoke", cmd, args ?? {});
    if (envelope.ok) return envelope.value;
    throw new Error(envelope.error);
  };
  window.quillet = Object.freeze({
    invoke,
    convertFileSrc: (path) => `${location.origin}/__file?path=${encodeURIComponent(path)}`,
    dialog: Object.freeze({
      openFolder: (options) => call("__quilletDialog", "openFolder", null, options ?? {}),
      ask: (message, options) => call("__quilletDialog", "ask", message, options ?? {}),
      message: (message, options) => call("__quilletDialog", "message", message, options ?? {}).then(() => undefined),
    }),
    clipboard: Object.freeze({ writeText: (text) => call("__quilletClipboard", String(text)).then(() => undefined) }),
    notification: Object.freeze({
      isPermissionGranted: () => call("__quilletNotify", "isPermissionGranted", null),
      requestPermission: () => call("__quilletNotify", "requestPermission", null),
      send: (options) => {
        call("__quilletNotify", "send", options).catch(() => {});
      },
    }),
    config: Object.freeze({ ...config }),
  });
}

export class App {
  constructor(fields) {
    Object.assign(this, fields);
  }

  // Folder dialogs answer these paths in turn (null: cancelled).
  answerFolders(...paths) {
    this.folderAnswers.push(...paths);
  }

  // From the welcome card into the viewer shell, which opens on Connect.
  async openViewer() {
    await this.idle();
    await this.page.click("#join-device");
    await this.idle();
  }

  // Yes/no questions answer these in turn (no once they run out).
  answerAsks(...answers) {
    this.askAnswers.push(...answers);
  }

  // What the native side's shell did: one {kind, detail} for each address
  // opened, clipboard text and notification (the fixture's --record).
  shellEffects() {
    if (!existsSync(this.shellRecord)) return [];
    return readFileSync(this.shellRecord, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  }

  // Origins besides the harness's own that the page may load from (another
  // host's media, for example).
  allowOrigin(origin) {
    this.allowedOrigins.push(origin);
  }

  async localStorage() {
    return this.page.evaluate(() => ({ ...localStorage }));
  }

  // The answers the fixture gave to `cmd`, in call order.
  answersOf(cmd) {
    return this.fixture.calls.filter((c) => c.cmd === cmd).map((c) => c.answer);
  }

  // Moves the page's clock on, firing its timers.
  tick(ms) {
    return this.page.clock.runFor(ms);
  }

  // Lets one status pass run (3 s of page time) and waits until its calls,
  // the pair banner's included, are answered.
  async statusPass() {
    const passes = this.fixture.count("host_status");
    await this.tick(3000);
    await this.waitForCalls("host_status", passes + 1);
    await this.idle();
  }

  // After a change that restarts the host: moves time on in the page's
  // 250 ms retry steps until a host_status has answered running again.
  async settle() {
    for (let i = 0; i < 30; i++) {
      await this.idle();
      if (this.answersOf("host_status").at(-1)?.value?.running) return;
      await this.tick(250);
    }
    throw new Error("the host did not come back");
  }

  // Waits in real time until the host answers running, after a change made
  // behind the page's back (through the fixture).
  async hostRunning(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if ((await this.fixture.call("host_status")).value?.running) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the host did not come back");
  }

  // Waits until `cmd` was called at least `n` times and every call so far
  // has been answered to the page.
  async waitForCalls(cmd, n, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.fixture.count(cmd) >= n && this.fixture.allDelivered()) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`expected ${n} calls of ${cmd}, saw ${this.fixture.count(cmd)}: ${this.callNames().join(", ")}`);
  }

  // Waits until the n-th call of `cmd` has had its answer handed to the
  // page, whatever other calls are still held back.
  async waitForAnswer(cmd, n, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.fixture.calls.filter((c) => c.cmd === cmd)[n - 1]?.delivered) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`call ${n} of ${cmd} was not answered: ${this.callNames().join(", ")}`);
  }

  // Waits until every call made so far is answered and the page is quiet:
  // a whole `ms` passes after the last answer went out with no new call, so
  // the page has had the time to act on that answer. The calls are the
  // command table's and the shell's own (dialogs, clipboard, notifications):
  // a page that waits for its notification permission is not quiet.
  async idle(ms = 150) {
    const made = () => this.fixture.calls.length + this.shellCalls.made;
    const answered = () => this.fixture.allDelivered() && this.shellCalls.answered === this.shellCalls.made;
    for (;;) {
      const seen = made();
      const wasAnswered = answered();
      await new Promise((r) => setTimeout(r, ms));
      if (wasAnswered && answered() && seen === made()) return;
    }
  }

  callNames() {
    return this.fixture.calls.map((c) => c.cmd);
  }

  // Requests the page made that went anywhere but the harness's own servers.
  foreignRequests() {
    const allowed = [this.ui.origin, ...(this.usageOrigin ? [this.usageOrigin] : []), ...this.allowedOrigins];
    return this.requests.filter((url) => !url.startsWith("data:") && !allowed.some((origin) => url.startsWith(`${origin}/`)));
  }

  async close() {
    await this.context.close();
    const exit = await this.fixture.stop();
    await this.ui.close();
    this.home.remove();
    return exit;
  }
}

// Starts one app. `settings` (or a function of the new home that answers
// them) go to config.db (the port is chosen here);
// `before(fixture)` runs commands before the page loads (for example
// start_host); `storage` seeds the page's local storage (or a function of
// the fixture that answers the entries, run after `before`); `pairingUrl`
// is the pairing service the join commands use, `relayUrl` the relay of
// remote shares.
export async function startApp(env, { settings = {}, usageUrl = "", productUrl = PRODUCT_URL, before, storage, permission = "granted", clock = true, pairingUrl, relayUrl, noNetwork = false } = {}) {
  const home = makeHome();
  const port = await freePort();
  const config = writeSettings(home, { port, ...(typeof settings === "function" ? settings(home) : settings) });
  // Unless a test names them, the relay and the pairing service are a
  // closed loopback port: a remote share's attempts fail at once and
  // resolve no name.
  const closed = `http://127.0.0.1:${await freePort()}`;
  const shellRecord = join(home.root, "shell-record.jsonl");
  const fixture = await CommandFixture.start({
    binary: commandFixtureBinary(),
    home,
    args: ["--record", shellRecord],
    env: { QUILLET_RELAY_URL: relayUrl ?? closed, QUILLET_PAIRING_URL: pairingUrl ?? closed },
    noNetwork,
  });
  if (before) await before(fixture, { home, port, config });
  const seed = typeof storage === "function" ? await storage(fixture, { home, port, config }) : storage;
  const ui = await startUiServer({ uiRoot: UI_ROOT, policy: policyFor(POLICY_FILE, usageUrl), fileRoot: home.home });
  const context = await env.browser.newContext({ viewport: { width: 1120, height: 760 } });
  const app = new App({
    env,
    home,
    port,
    config,
    shellRecord,
    fixture,
    ui,
    context,
    usageOrigin: usageUrl ? new URL(usageUrl).origin : "",
    folderAnswers: [],
    askAnswers: [],
    allowedOrigins: [],
    dialogs: [],
    clipboard: [],
    notifications: [],
    shellCalls: { made: 0, answered: 0 },
    requests: [],
    pageErrors: [],
  });
  await context.exposeBinding("__quilletInvoke", (_source, cmd, args) => fixture.call(cmd, args));
  // The shell's calls are counted as they come and once answered (see idle()).
  const shellCall = (answer) => async (...args) => {
    app.shellCalls.made++;
    try {
      return await answer(...args);
    } finally {
      app.shellCalls.answered++;
    }
  };
  await context.exposeBinding("__quilletDialog", shellCall(async (_source, kind, message, options) => {
    app.dialogs.push({ dialog: kind, message, ...options });
    if (kind === "openFolder") return app.folderAnswers.length ? app.folderAnswers.shift() : null;
    if (kind === "ask") return app.askAnswers.length ? app.askAnswers.shift() === true : false;
    return null;
  }));
  await context.exposeBinding("__quilletClipboard", shellCall(async (_source, text) => {
    app.clipboard.push(text);
  }));
  await context.exposeBinding("__quilletNotify", shellCall(async (_source, op, options) => {
    if (op === "isPermissionGranted") return permission === "granted";
    if (op === "requestPermission") return permission;
    app.notifications.push({ title: options?.title, body: options?.body });
    return null;
  }));
  await context.addInitScript(defineBridge, { usageUrl, productUrl });
  if (seed) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, seed);
  }
  context.on("request", (request) => app.requests.push(request.url()));
  const page = await context.newPage();
  page.on("pageerror", (error) => app.pageErrors.push(error.message));
  page.on("console", (msg) => {
    if (msg.type() === "error") app.pageErrors.push(msg.text());
  });
  app.page = page;
  if (clock) {
    // The page's time stands still at START_TIME; tests move it with tick().
    await page.clock.install({ time: START_TIME.getTime() - 1000 });
    await page.clock.pauseAt(START_TIME);
  }
  await page.goto(`${ui.origin}/index.html`);
  return app;
}

// The options of an app whose host already runs with the shares that
// `shares(home)` answers, plus any other settings.
export function alreadyHosting(shares, settings = {}) {
  return { settings: (home) => ({ ...settings, shares: shares(home) }), before: (fixture) => startHostFirst(fixture) };
}

// Starts the host through the fixture, as an earlier session of the program
// would have left it.
export async function startHostFirst(fixture) {
  const answer = await fixture.call("start_host");
  if (!answer.ok) throw new Error(`start_host failed: ${answer.error}`);
  return answer.value;
}

// One browser for the tests of a file (node:test's before and after).
export function withBrowser(before, after) {
  const env = {};
  before(async () => Object.assign(env, await launchBrowser()));
  after(async () => env.close && (await env.close()));
  return env;
}

// Runs `body` with a started app and always closes it; the page must have
// thrown nothing and asked nothing of another origin.
export async function withApp(env, options, body) {
  const app = await startApp(env, options);
  try {
    await body(app);
    if (app.pageErrors.length) throw new Error(`page errors: ${app.pageErrors.join("; ")}`);
    const foreign = app.foreignRequests();
    if (foreign.length) throw new Error(`requests left the harness: ${foreign.join(", ")}`);
  } finally {
    await app.close();
  }
}
