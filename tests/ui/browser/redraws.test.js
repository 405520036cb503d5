// What the status passes draw again, and what they leave alone: the
// keyboard focus stays on the button it was on, and the dashboard follows
// the status it polls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHostFirst, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { requestPairing } from "../harness/host_api.js";

const env = withBrowser(before, after);

let docs;
const hosting = {
  settings: (home) => {
    docs = share("Docs", home.folder("Docs"));
    return { hostName: "Attic", shares: [docs] };
  },
  before: (fixture) => startHostFirst(fixture),
};

// Marks the focused element (a property of the node, not of its markup), so
// that a later look tells the same node from one drawn in its place.
const markFocused = (app) =>
  app.page.evaluate(() => {
    document.activeElement.seenBefore = "before the pass";
    return document.activeElement.getAttribute("data-approve") ?? document.activeElement.id;
  });
const focused = (app) =>
  app.page.evaluate(() => {
    const element = document.activeElement;
    return { key: element.getAttribute("data-approve") ?? element.id, seen: element.seenBefore ?? null };
  });

describe("status passes", () => {
  test("keep the keyboard on Approve, Deny and Stop, and a request that comes later keeps it too", async () => {
    await withApp(env, hosting, async (app) => {
      await app.idle();
      const first = await requestPairing(app.port, docs.id, "Pixel 9");
      await app.statusPass();
      await app.page.focus(`#pair-banner [data-approve="${first.code}"]`);
      assert.equal(await markFocused(app), first.code);
      await app.statusPass();
      await app.statusPass();
      assert.deepEqual(await focused(app), { key: first.code, seen: "before the pass" }, "the same button keeps the focus");

      // A second request redraws the banner: the focus goes to the new
      // Approve of the same request.
      const second = await requestPairing(app.port, docs.id, "Tablet");
      await app.statusPass();
      assert.equal(await app.page.locator("#pair-banner .pair-card").count(), 2);
      assert.deepEqual(await focused(app), { key: first.code, seen: null });
      await app.page.keyboard.press("Tab");
      assert.equal(await app.page.evaluate(() => document.activeElement.getAttribute("data-deny")), first.code);
      await app.statusPass();
      assert.equal(await app.page.evaluate(() => document.activeElement.getAttribute("data-deny")), first.code);
      await app.page.keyboard.press("Enter");
      await app.waitForCalls("deny_pair", 1);
      await app.idle();
      assert.deepEqual(app.answersOf("deny_pair").length, 1);
      assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "deny_pair").args, { code: first.code });
      assert.equal(await app.page.locator(`#pair-banner [data-approve="${second.code}"]`).count(), 1);

      await app.page.focus("#sidebar-stop");
      assert.equal(await markFocused(app), "sidebar-stop");
      await app.statusPass();
      assert.deepEqual(await focused(app), { key: "sidebar-stop", seen: "before the pass" });
    });
  });

  test("draw the dashboard's remote row from the status they poll", async () => {
    await withApp(env, hosting, async (app) => {
      await app.idle();
      assert.match(await app.page.textContent("#remote-row"), /^Remote access\s*OFF/);
      // The share becomes remote behind the page's back; its relay is a
      // closed port, so the attempt ends with a note of its own.
      const changed = await app.fixture.call("set_share_scope", { id: docs.id, remote: true });
      assert.ok(changed.ok, changed.error);
      await app.hostRunning();
      let status = null;
      for (let i = 0; i < 40; i++) {
        await app.statusPass();
        status = app.answersOf("host_status").at(-1)?.value;
        if (status?.running && status.remoteNote && status.remoteNote !== "Connecting…") break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(status?.remoteNote && status.remoteNote !== "Connecting…", `the attempt ended: ${JSON.stringify(status)}`);
      assert.equal(await app.page.textContent("#tab-title"), "Dashboard", "the tab never changed");
      const row = (await app.page.textContent("#remote-row")).replace(/\s+/g, " ").trim();
      assert.equal(row, `Remote access SETUP ${status.remoteNote}`);
      assert.equal(await app.page.textContent("#tab-content .amber-note"), status.remoteNote);
    });
  });
});
