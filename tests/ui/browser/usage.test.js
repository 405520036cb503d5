// Usage reports against a local sink, none without the setting, the policy
// the page is served with, and no request that leaves loopback.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { PRODUCT_URL, alreadyHosting, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { startUsageSink } from "../harness/usage_sink.js";

const env = withBrowser(before, after);
let sink;
before(async () => {
  sink = await startUsageSink();
});
after(() => sink.close());

const setVisibility = (app, state) =>
  app.page.evaluate((value) => {
    Object.defineProperty(document, "visibilityState", { value, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, state);

async function waitForReports(n) {
  for (let i = 0; i < 100 && sink.reports.length < n; i++) await new Promise((r) => setTimeout(r, 30));
}

describe("usage reports", () => {
  test("a load reports app_open; each hidden period ends one session", async () => {
    sink.reports.length = 0;
    await withApp(env, { usageUrl: sink.url }, async (app) => {
      await app.idle();
      await waitForReports(1);
      const policy = (await app.page.request.get(`${app.ui.origin}/index.html`)).headers()["content-security-policy"];
      assert.match(policy, new RegExp(`connect-src 'self' ${new URL(sink.url).origin};`));
      assert.match(policy, /font-src 'self'$/);

      await app.tick(5000);
      await setVisibility(app, "hidden");
      await setVisibility(app, "visible");
      await app.tick(1500);
      await setVisibility(app, "hidden");
      // A page hide after the session ended reports nothing more.
      await app.page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
      await setVisibility(app, "visible");
      await waitForReports(3);
      await new Promise((r) => setTimeout(r, 200));

      const records = sink.reports.map((r) => JSON.parse(r.body));
      assert.deepEqual(sink.reports.map((r) => [r.method, r.path, r.contentType]), Array(3).fill(["POST", "/api/analytics", "application/json"]));
      assert.deepEqual(records.map((r) => r.event), ["app_open", "session", "session"]);
      assert.deepEqual(Object.keys(records[0]), ["event", "platform", "deviceId", "sessionId", "appVersion"]);
      assert.deepEqual(Object.keys(records[1]), ["event", "platform", "deviceId", "sessionId", "appVersion", "durationMs"]);
      assert.deepEqual(records.map((r) => r.durationMs), [undefined, 5000, 1500]);
      assert.equal(records[0].platform, "desktop");
      assert.equal(records[0].appVersion, "1.0.0");
      assert.equal(records[0].sessionId, records[1].sessionId);
      assert.notEqual(records[1].sessionId, records[2].sessionId);
      assert.equal(new Set(records.map((r) => r.deviceId)).size, 1);
      const stored = await app.page.evaluate(() => localStorage.getItem("analytics_device_id"));
      assert.equal(records[0].deviceId, stored);
    });
  });

  test("with the setting empty nothing is sent and the policy names no other origin", async () => {
    sink.reports.length = 0;
    await withApp(env, {}, async (app) => {
      await app.idle();
      const policy = (await app.page.request.get(`${app.ui.origin}/index.html`)).headers()["content-security-policy"];
      assert.equal(
        policy,
        "default-src 'self'; img-src 'self' data: http: https:; media-src 'self' http: https:; object-src 'self' http: https:; frame-src 'self' http: https:; connect-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'",
      );
      await setVisibility(app, "hidden");
      await setVisibility(app, "visible");
      // The policy itself refuses a connection to the sink.
      const refused = await app.page.evaluate((url) => fetch(url, { method: "POST" }).then(() => false, () => true), sink.url);
      assert.equal(refused, true);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(sink.reports.length, 0);
      app.pageErrors.length = 0;
    });
  });
});

describe("staying local", () => {
  test("a whole hosting session asks nothing of any other machine", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))]),
      async (app) => {
        const proxied = env.proxy.attempts.length;
        await app.idle();
        for (const tab of ["devices", "activity", "shares", "files", "connect", "settings", "dashboard"]) {
          await app.page.click(`#nav [data-tab="${tab}"]`);
          await app.idle();
        }
        await app.page.click('#nav [data-tab="settings"]');
        await app.page.click("#get-apps");
        await app.page.click("#open-privacy");
        await app.page.click("#open-terms");
        await app.page.click("#theme-toggle");
        await app.idle();
        const opened = app.fixture.calls.filter((c) => c.cmd === "open_url").map((c) => c.args.url);
        assert.deepEqual(opened, [PRODUCT_URL, `${PRODUCT_URL}/privacy`, `${PRODUCT_URL}/terms`]);
        assert.equal(await app.page.getAttribute("html", "data-theme"), "dark");
        assert.equal(await app.page.textContent("#theme-toggle"), "☀️");
        // Every font and image came from the page's own origin.
        const served = app.ui.served;
        assert.ok(served.some((p) => p.endsWith(".woff2")), served.join(" "));
        assert.ok(served.includes("/logo-mark.png"));
        // The browser's own background attempts, if any, were refused; none
        // of them came from the page.
        const fromPage = env.proxy.attempts.slice(proxied).filter((line) => /zephlet|127\.0\.0\.1/.test(line));
        assert.deepEqual(fromPage, []);
      },
    );
  });
});
