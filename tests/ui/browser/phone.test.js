// The Connect tab's phone flow against a local pairing service and a second
// real host standing in for the phone's: a claim at the third poll, a code
// that is never claimed, one that expires at once, a claim that arrives
// after the user left the tab, and a pairing service that cannot be reached.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { UI_ROOT, withApp, withBrowser } from "../harness/app.js";
import { freePort, share } from "../harness/host_setup.js";
import { pairWithPin } from "../harness/host_api.js";
import { otherHostFor } from "../harness/other_host.js";
import { startPairingService } from "../harness/pairing_service.js";

const env = withBrowser(before, after);

// The phone's host: one share of media.
const phoneOptions = {
  hostName: "Pixel",
  shares: (home) => [
    share(
      "Camera",
      home.folder("Camera", {
        "clip.webm": "webm",
        "shot.png": readFileSync(join(UI_ROOT, "logo-mark.png")),
        "song.wav": "wav",
        "notes.bin": "bin",
      }),
    ),
  ],
};

const claimedRecord = (phone, relayBase) => ({
  name: "Pixel",
  localBase: phone.host.base,
  relayBase,
  token: null,
  shares: [{ id: phone.camera.id, name: "Camera", scope: "local", token: phone.token }],
});

const waiting = { status: 200, body: { status: "waiting", host: null } };

// Moves the page's clock through `n` polls, each answered before the next.
async function polls(app, n) {
  for (let i = 0; i < n; i++) {
    const before = app.fixture.count("tv_pair_poll");
    await app.tick(2000);
    await app.waitForCalls("tv_pair_poll", before + 1);
  }
  await app.idle();
}

describe("phone flow", () => {
  const host = otherHostFor(before, after, phoneOptions);
  // The phone's host, its share, and the token it grants this computer.
  const phone = { host };
  let relayBase;
  before(async () => {
    [phone.camera] = host.shares;
    ({ token: phone.token } = await pairWithPin(host.port, phone.camera.id, host.status.pin, "Test Host"));
    relayBase = `http://127.0.0.1:${await freePort()}`;
  });

  // The viewer shell with a pairing service that answers `answer`, on the
  // waiting card of a phone pairing just started.
  async function withPairing(answer, body) {
    const service = await startPairingService(answer ? { answer } : {});
    try {
      await withApp(env, { pairingUrl: service.url }, async (app) => {
        await app.openViewer();
        await app.page.click("#connect-phone");
        await app.waitForCalls("tv_pair_start", 1);
        await app.idle();
        await body(app, service);
      });
    } finally {
      await service.close();
    }
  }

  test("a code claimed at the third poll connects, browses, and saves the host with both addresses", async () => {
    const claimAtThird = (poll) => (poll < 3 ? waiting : { status: 200, body: { status: "claimed", host: claimedRecord(phone, relayBase) } });
    await withPairing(claimAtThird, async (app, service) => {
      app.allowOrigin(phone.host.base);
      assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "tv_pair_start").args, { deviceName: "Test Host" });
      const card = app.page.locator(".phone-card");
      assert.equal(await card.locator(".card-title").textContent(), "Connect with your phone");
      assert.deepEqual(await card.locator(".steps li").allTextContents(), [
        "1Open Zephlet on your phone or iPad",
        "2Tap Scan and point it at this code",
        "3Choose a folder and confirm",
      ]);
      assert.deepEqual(await card.locator(".steps b").allTextContents(), ["Open Zephlet", "Scan", "Choose a folder"]);
      assert.equal((await card.locator("[data-code] .pin-box").allTextContents()).join(""), "4821");
      assert.equal(await card.locator(".qr-box svg").count(), 1);
      assert.match(await card.textContent(), /Waiting for your device…/);

      await polls(app, 2);
      assert.equal(await app.page.locator(".phone-card").count(), 1);
      await polls(app, 1);
      await app.waitForCalls("join_media", 1);
      await app.idle();
      assert.deepEqual(service.log.polls, [1, 2, 3]);
      assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "join_pick_base").args, { localBase: phone.host.base, relayBase });
      assert.equal(await app.page.textContent(".browse-bar .row-title"), "Pixel");
      assert.deepEqual(await app.page.$$eval(".shelf", (shelves) => shelves.map((s) => [s.querySelector(".shelf-title").textContent, [...s.querySelectorAll(".tile-name")].map((t) => t.textContent)])), [
        ["Movies", ["clip.webm"]],
        ["Photos", ["shot.png"]],
        ["Music", ["song.wav"]],
        ["Files", ["notes.bin"]],
      ]);
      assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "join_media").args, { base: phone.host.base, share: phone.camera.id, token: phone.token });
      assert.equal(await app.page.textContent("#devices-badge"), "1");

      // The image comes straight from the phone's host, token in the query.
      await app.page.click('.media-tile:has-text("shot.png")');
      await app.page.waitForFunction(() => document.querySelector(".preview-card img.preview-media")?.naturalWidth > 0);
      await app.page.keyboard.press("Escape");

      const [saved] = JSON.parse((await app.localStorage())["zp-joined-hosts"]);
      assert.equal(saved.name, "Pixel");
      assert.equal(saved.base, phone.host.base);
      assert.equal(saved.localBase, phone.host.base);
      assert.equal(saved.relayBase, relayBase);
      assert.deepEqual(saved.shares.map((s) => [s.id, s.name, s.scope]), [[phone.camera.id, "Camera", "local"]]);
      assert.ok(!JSON.stringify(await app.localStorage()).includes(phone.token), "no readable token in local storage");
      assert.equal((await app.fixture.call("unprotect_token", { token: saved.shares[0].token })).value, phone.token);

      // Opened again, both addresses go to join_pick_base.
      await app.page.click(".browse-bar [data-disconnect]");
      await app.idle();
      assert.match(await app.page.textContent(".host-card"), new RegExp(`Pixel\\s*Local.*${phone.host.base} · 1 folder`, "s"));
      await app.page.click(".host-card [data-open]");
      await app.waitForCalls("join_media", 2);
      await app.idle();
      assert.deepEqual(app.fixture.calls.filter((c) => c.cmd === "join_pick_base")[1].args, { localBase: phone.host.base, relayBase });
      assert.equal(app.fixture.calls.filter((c) => c.cmd === "join_media")[1].args.token, phone.token);
      assert.equal(await app.page.textContent(".browse-bar .row-title"), "Pixel");
    });
  });

  test("a code never claimed expires after 151 polls; Try again makes a new one", async () => {
    await withPairing(null, async (app, service) => {
      await polls(app, 151);
      assert.equal(await app.page.locator(".phone-card").count(), 1);
      // The tick after the 151st poll asks nothing and ends the pairing.
      await app.tick(2000);
      await app.idle();
      assert.equal(app.fixture.count("tv_pair_poll"), 151);
      const failure = app.page.locator(".failure-card");
      assert.equal(await failure.locator(".card-title").textContent(), "Couldn’t connect");
      assert.equal(await failure.locator("p").textContent(), "That code expired. Get a new one.");
      await app.tick(10_000);
      await app.idle();
      assert.equal(app.fixture.count("tv_pair_poll"), 151);
      await failure.locator("[data-retry]").click();
      await app.waitForCalls("tv_pair_start", 2);
      await app.idle();
      assert.equal(await app.page.locator(".phone-card").count(), 1);
      assert.equal(service.log.starts, 2);
    });
  });

  test("a session the service calls expired ends at once, by 410 or by its status", async () => {
    // The first session is gone (410), the second says so in its status.
    const expired = (_poll, session) => (session.index === 1 ? { status: 410, body: {} } : { status: 200, body: { status: "expired", host: null } });
    await withPairing(expired, async (app) => {
      await polls(app, 1);
      assert.equal(await app.page.textContent(".failure-card p"), "That code expired. Get a new one.");
      await app.page.click(".failure-card [data-retry]");
      await app.waitForCalls("tv_pair_start", 2);
      await app.idle();
      await polls(app, 1);
      assert.equal(await app.page.textContent(".failure-card p"), "That code expired. Get a new one.");
      await app.tick(4000);
      await app.idle();
      assert.equal(app.fixture.count("tv_pair_poll"), 2);
      await app.page.click(".failure-card [data-back]");
      await app.idle();
      assert.equal(await app.page.locator("#connect-phone").count(), 1);
    });
  });

  test("a claim that arrives after the user left the tab saves the host but neither connects nor draws", async () => {
    await withPairing(() => ({ status: 200, body: { status: "claimed", host: claimedRecord(phone, null) } }), async (app) => {
      const hold = app.fixture.hold("tv_pair_poll");
      await app.tick(2000);
      await hold.arrived;
      await app.page.click('#nav [data-tab="devices"]');
      hold.release();
      await app.waitForCalls("protect_token", 1);
      await app.idle();
      assert.equal(app.fixture.count("join_pick_base"), 0);
      assert.equal(app.fixture.count("join_media"), 0);
      assert.equal(await app.page.textContent("#tab-title"), "Devices");
      assert.equal(await app.page.locator(".browse-bar, .phone-card").count(), 0);
      const [saved] = JSON.parse((await app.localStorage())["zp-joined-hosts"]);
      assert.deepEqual([saved.name, saved.base, saved.relayBase], ["Pixel", phone.host.base, null]);
      assert.equal(await app.page.textContent("#devices-badge"), "1");
      // Drawn again, the Devices tab lists it as saved, not connected.
      await app.page.click('#nav [data-tab="devices"]');
      await app.idle();
      assert.match(await app.page.textContent("#tab-content .card"), new RegExp(`Connected to\\s*1.*Pixel.*${phone.host.base}.*Saved`, "s"));
      await app.tick(10_000);
      await app.idle();
      assert.equal(app.fixture.count("tv_pair_poll"), 1);
    });
  });

  test("a pairing service that cannot be reached shows the failure card with the command's text", async () => {
    await withApp(env, { settings: { hostName: "" } }, async (app) => {
      await app.openViewer();
      await app.page.click("#connect-phone");
      await app.waitForCalls("tv_pair_start", 1);
      await app.idle();
      // Without a host name this computer goes by the word for one.
      assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "tv_pair_start").args, { deviceName: "Computer" });
      const [answer] = app.answersOf("tv_pair_start");
      assert.equal(answer.ok, false);
      assert.equal(await app.page.textContent(".failure-card .card-title"), "Couldn’t connect");
      assert.equal(await app.page.textContent(".failure-card p"), answer.error);
      await app.page.click(".failure-card [data-back]");
      await app.idle();
      assert.equal(await app.page.textContent("#tab-content .empty"), "No connected devices yet — connect a phone by scanning a code, or another Mac/PC directly.");
    });
  });
});
