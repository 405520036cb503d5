// The pair banner with requests made over HTTP, as a device makes them:
// approve, deny, and an approval that comes too late.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHostFirst, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { pollPairing, requestPairing } from "../harness/host_api.js";

const env = withBrowser(before, after);

let photos;
const hosting = {
  settings: (home) => {
    photos = share("Photos", home.folder("Photos"));
    return { hostName: "Attic", shares: [photos] };
  },
  before: (fixture) => startHostFirst(fixture),
};

describe("pair banner", () => {
  test("a request made over HTTP is approved from the banner and the device is listed", async () => {
    await withApp(env, hosting, async (app) => {
      await app.idle();
      assert.equal(await app.page.innerHTML("#pair-banner"), "");
      const { code, requestId } = await requestPairing(app.port, photos.id, "Pixel 9");
      await app.statusPass();
      assert.equal(await app.page.textContent("#pair-banner .row-title"), "Pixel 9 wants to pair");
      const boxes = await app.page.$$eval("#pair-banner .pin-box", (b) => b.map((x) => x.textContent).join(""));
      assert.equal(boxes, code);

      await app.page.click(`#pair-banner [data-approve="${code}"]`);
      await app.waitForCalls("approve_pair", 1);
      await app.idle();
      assert.equal(app.dialogs.length, 0);
      assert.equal(await app.page.innerHTML("#pair-banner"), "");
      assert.equal((await pollPairing(app.port, photos.id, requestId)).status, "approved");
      assert.equal(await app.page.textContent("#devices-badge"), "1");

      await app.page.click('#nav [data-tab="devices"]');
      await app.waitForCalls("list_devices", 1);
      await app.idle();
      assert.equal(await app.page.textContent("#tab-content .list-row .row-title"), "Pixel 9");
      assert.match(await app.page.textContent("#tab-content .list-row"), /Photos · paired just now/);

      await app.page.click('#nav [data-tab="activity"]');
      await app.waitForCalls("list_activity", 1);
      await app.idle();
      assert.match(await app.page.textContent("#tab-content"), /Pixel 9 paired\s*paired this device/);
    });
  });

  test("a denied request leaves the banner and the device learns it", async () => {
    await withApp(env, hosting, async (app) => {
      await app.idle();
      const first = await requestPairing(app.port, photos.id, "");
      const second = await requestPairing(app.port, photos.id, "Tablet");
      await app.statusPass();
      // The host names a device that gave no name "Device"; the banner
      // lists them in the host's order, by request id, not as they came.
      assert.deepEqual(
        (await app.page.$$eval("#pair-banner .pair-card .row-title", (t) => t.map((x) => x.textContent))).sort(),
        ["Device wants to pair", "Tablet wants to pair"],
      );
      await app.page.click(`#pair-banner [data-deny="${first.code}"]`);
      await app.waitForCalls("deny_pair", 1);
      await app.idle();
      assert.equal(await app.page.locator("#pair-banner .pair-card").count(), 1);
      assert.equal((await pollPairing(app.port, photos.id, first.requestId)).status, "denied");
      assert.equal((await pollPairing(app.port, photos.id, second.requestId)).status, "pending");
    });
  });

  test("approving a request that was handled meanwhile says it is no longer waiting", async () => {
    await withApp(env, hosting, async (app) => {
      await app.idle();
      const { code } = await requestPairing(app.port, photos.id, "Laptop");
      await app.statusPass();
      // Someone else denies it before the owner clicks.
      assert.equal((await app.fixture.call("deny_pair", { code })).value, true);
      await app.page.click(`#pair-banner [data-approve="${code}"]`);
      await app.waitForCalls("approve_pair", 1);
      await app.idle();
      assert.deepEqual(app.dialogs, [
        { dialog: "message", message: "That request is no longer waiting.", title: "Approve failed", kind: "warning" },
      ]);
      assert.equal(await app.page.innerHTML("#pair-banner"), "");
      assert.equal(await app.page.textContent("#devices-badge"), "0");
    });
  });
});
