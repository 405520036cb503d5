// The start sequence and the page's modes: welcome with and without saved
// shares, a start that fails, a host already running, the viewer shell.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { alreadyHosting, inTiersOwnNamespace, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";

const env = withBrowser(before, after);

const visibleView = (page) =>
  page.evaluate(() => ["welcome", "folder", "app"].filter((v) => !document.getElementById(`view-${v}`).classList.contains("hidden")));

// Two saved folders that are gone from the disk, and a start from the
// welcome card that fails for it.
const twoGoneFolders = { settings: (home) => ({ shares: [share("Photos", `${home.home}/gone-1`), share("Music", `${home.home}/gone-2`)] }) };
async function startThatFails(app) {
  await app.idle();
  await app.page.click("#get-started");
  await app.waitForCalls("start_host", 1);
  await app.idle();
}

describe("start sequence", () => {
  test("with no share the welcome card offers the setup", async () => {
    await withApp(env, {}, async (app) => {
      await app.idle();
      assert.deepEqual(app.callNames(), ["host_status", "list_shares"]);
      assert.deepEqual(await visibleView(app.page), ["welcome"]);
      assert.equal(await app.page.textContent("#get-started"), "Get started →");
      await app.page.click("#get-started");
      assert.deepEqual(await visibleView(app.page), ["folder"]);
      assert.equal(await app.page.isDisabled("#start-sharing"), true);
      await app.page.click("#back-welcome");
      assert.deepEqual(await visibleView(app.page), ["welcome"]);
      const storage = await app.page.evaluate(() => ({ ...localStorage }));
      assert.equal(storage["zp-launch-count"], "1");
      assert.equal(storage["zp-first-seen"], String(Date.parse("2026-12-14T12:00:00Z")));
    });
  });

  test("two saved shares start hosting from the welcome card", async () => {
    await withApp(
      env,
      { settings: (home) => ({ hostName: "Attic", shares: [share("Photos", home.folder("Photos")), share("Music", home.folder("Music"))] }) },
      async (app) => {
        await app.idle();
        assert.equal(await app.page.textContent("#get-started"), "Start hosting 2 folders →");
        await app.page.click("#get-started");
        await app.waitForCalls("start_host", 1);
        await app.idle();
        assert.deepEqual(await visibleView(app.page), ["app"]);
        assert.equal(await app.page.textContent("#toolbar-eyebrow"), "Home Server · Attic");
        assert.equal(await app.page.textContent("#tab-title"), "Dashboard");
        assert.equal(await app.page.textContent("#shares-badge"), "2");
        const status = app.fixture.calls.find((c) => c.cmd === "start_host").answer.value;
        const pin = await app.page.$$eval("#tab-content .pin-boxes .pin-box", (boxes) => boxes.map((b) => b.textContent).join(""));
        assert.equal(pin, status.pin);
        assert.match(await app.page.innerHTML("#dash-qr"), /<svg/);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing.*2 folders/s);
        // A real host answers on the LAN URL's port.
        const health = await fetch(`http://127.0.0.1:${app.port}/api/v1/health`);
        assert.equal(health.status, 200);
      },
    );
  });

  // A host on a network of loopback alone (started before the network came
  // up, or on none) names 127.0.0.1, which a device that scanned it would
  // only reach itself at: the dashboard and the folder's QR say so instead.
  const noNetwork = inTiersOwnNamespace() ? {} : { skip: "needs the namespace tests/ui/run makes" };
  test("a host without a network address says so in place of its QR codes", noNetwork, async () => {
    const expected = "No network address found. Connect this computer to Wi-Fi or a cable to pair a device.";
    await withApp(
      env,
      { settings: (home) => ({ shares: [share("Photos", home.folder("Photos"))] }), noNetwork: true },
      async (app) => {
        await app.idle();
        await app.page.click("#get-started");
        await app.waitForCalls("start_host", 1);
        await app.idle();
        const status = app.fixture.calls.find((c) => c.cmd === "start_host").answer.value;
        assert.equal(status.lanUrl, `http://127.0.0.1:${app.port}`);
        assert.equal(await app.page.textContent("#dash-qr"), expected);
        assert.equal(app.fixture.count("pairing_qr"), 0, "no QR of a link that cannot work");
        await app.page.click('#nav [data-tab="shares"]');
        await app.idle();
        await app.page.locator("[data-card] [data-qr]").click();
        await app.waitForCalls("share_qr", 1);
        await app.idle();
        assert.equal(await app.page.textContent(".qr-card [data-qr]"), expected);
      },
    );
  });

  test("a failing start shows the command's own text and stays on the welcome card", async () => {
    await withApp(env, twoGoneFolders, async (app) => {
      await startThatFails(app);
      const expected = "Can’t start sharing — the shared folders no longer exist: Photos, Music. Re-add or relocate them in Shares.";
      const box = app.dialogs.find((d) => d.dialog === "message");
      assert.deepEqual(box, { dialog: "message", message: expected, title: "Could not start host", kind: "error" });
      assert.deepEqual(await visibleView(app.page), ["welcome"]);
      assert.equal(await app.page.isDisabled("#get-started"), false);
      assert.equal(await app.page.textContent("#get-started"), "Start hosting 2 folders →");
      // The missing-folders check ran and lists both.
      assert.equal(app.fixture.count("missing_shares"), 1);
      assert.equal(await app.page.locator(".missing-card .list-row").count(), 2);
    });
  });

  test("after a failed start the welcome card follows the folders removed, back to the setup", async () => {
    await withApp(env, twoGoneFolders, async (app) => {
      await startThatFails(app);
      const modal = app.page.locator(".missing-card");
      await modal.locator("[data-remove]").first().click();
      await app.waitForCalls("remove_share", 1);
      await app.idle();
      assert.equal(await app.page.textContent("#get-started"), "Start hosting 1 folder →");
      await modal.locator("[data-remove]").first().click();
      await app.waitForCalls("remove_share", 2);
      await app.idle();
      assert.equal(await app.page.locator(".missing-card").count(), 0);
      assert.equal(await app.page.textContent("#get-started"), "Get started →");
      await app.page.click("#get-started");
      assert.deepEqual(await visibleView(app.page), ["folder"]);
      assert.equal(app.fixture.count("start_host"), 1, "no second start was tried");
    });
  });

  test("a folder saved while the setup shows counts on the welcome card it goes back to", async () => {
    await withApp(env, {}, async (app) => {
      await app.idle();
      await app.page.click("#get-started");
      const saved = await app.fixture.call("add_share", { share: { path: app.home.folder("Photos") } });
      assert.ok(saved.ok, saved.error);
      await app.page.click("#back-welcome");
      await app.idle();
      assert.equal(await app.page.textContent("#get-started"), "Start hosting 1 folder →");
    });
  });

  test("the viewer with the host stopped draws it stopped, with the saved folders and host name", async () => {
    await withApp(
      env,
      { settings: (home) => ({ hostName: "Attic", shares: [share("Photos", home.folder("Photos"))] }) },
      async (app) => {
        await app.openViewer();
        await app.page.click('#nav [data-tab="dashboard"]');
        await app.idle();
        const dashboard = await app.page.textContent("#tab-content");
        for (const claim of ["Host online", "Local network", "PIN / password", "No PIN (pairing off)", "No folders"]) {
          assert.ok(!dashboard.includes(claim), `the stopped dashboard claims “${claim}”: ${dashboard}`);
        }
        assert.deepEqual(await app.page.locator("#tab-content .pill").allTextContents(), ["Local"]);
        assert.equal(await app.page.locator("#tab-content .live-dot").count(), 0);
        assert.equal(await app.page.locator("#dash-qr").count(), 0);
        assert.equal(app.fixture.count("pairing_qr"), 0, "no QR of an empty link");
        assert.match(dashboard, /Not sharing/);
        assert.equal(await app.page.textContent("#tab-content .list-row .row-title"), "Photos");

        await app.page.click('#nav [data-tab="shares"]');
        await app.idle();
        assert.equal(await app.page.locator("#tab-content .share-card .share-title").first().textContent().then((t) => t.trim()), "Photos");
        await app.page.click('#nav [data-tab="settings"]');
        await app.idle();
        assert.match(await app.page.textContent("#tab-content .settings-row"), /Device name\s*Attic/);
      },
    );
  });

  test("a host already running opens the hosting shell at load", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))], { hostName: "Den" }),
      async (app) => {
        await app.idle();
        assert.deepEqual(await visibleView(app.page), ["app"]);
        assert.equal(app.fixture.count("list_shares"), 0);
        assert.equal(await app.page.textContent("#toolbar-eyebrow"), "Home Server · Den");
      },
    );
  });

  test("the viewer shell opens on Connect, and Connect, Shares and Files show their empty states", async () => {
    await withApp(env, {}, async (app) => {
      await app.idle();
      await app.page.click("#join-device");
      await app.idle();
      assert.deepEqual(await visibleView(app.page), ["app"]);
      assert.equal(await app.page.textContent("#toolbar-eyebrow"), "Zephlet · viewer");
      assert.equal(await app.page.textContent("#tab-title"), "Connect to devices");
      assert.match(await app.page.textContent("#scope-chip"), /Not sharing/);
      assert.equal(await app.page.textContent("#net-chip"), "Local network");
      const emptyStates = {
        connect: "No connected devices yet — connect a phone by scanning a code, or another Mac/PC directly.",
        shares: "No folders yet — click “Add folder”.",
        files: "No folders shared yet.",
      };
      for (const [tab, text] of Object.entries(emptyStates)) {
        await app.page.click(`#nav [data-tab="${tab}"]`);
        assert.equal(await app.page.textContent("#tab-content .empty"), text, tab);
      }
      assert.match(await app.page.textContent("#sidebar-foot"), /Not sharing.*Share a folder.*Viewer mode · connect to devices/s);
      // Nothing is polled while only viewing.
      const calls = app.fixture.calls.length;
      await app.tick(10_000);
      await app.idle();
      assert.equal(app.fixture.calls.length, calls);
    });
  });
});
