// Reconnect triggers, the self-heal timer and desktop notifications, which
// are raised on transitions only.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { alreadyHosting, startHostFirst, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { pairWithPin } from "../harness/host_api.js";

const env = withBrowser(before, after);

const fire = (app, event) => app.page.evaluate((name) => window.dispatchEvent(new Event(name)), event);

async function passes(app, n) {
  for (let i = 0; i < n; i++) await app.statusPass();
}

describe("reconnect triggers", () => {
  test("focus and online while not hosting make no call; online and offline still notify", async () => {
    await withApp(env, {}, async (app) => {
      await app.idle();
      const calls = app.fixture.calls.length;
      await fire(app, "focus");
      await fire(app, "online");
      await fire(app, "offline");
      await app.tick(31_000);
      await app.idle();
      assert.equal(app.fixture.calls.length, calls);
      assert.deepEqual(app.notifications, [
        { title: "Network reconnected", body: "Back online. Restoring your shares…" },
        { title: "Network lost", body: "You went offline. Shares will reconnect automatically." },
      ]);
    });
  });

  test("focus while hosting reconnects once at a time, then reads the Wi-Fi name", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))]),
      async (app) => {
        await app.idle();
        const wifiReads = app.fixture.count("wifi_name");
        const hold = app.fixture.hold("reconnect_remote");
        await fire(app, "focus");
        await hold.arrived;
        await fire(app, "focus");
        await fire(app, "online");
        hold.release();
        await app.idle();
        assert.equal(app.fixture.count("reconnect_remote"), 1);
        assert.equal(app.fixture.count("wifi_name"), wifiReads + 1);
      },
    );
  });

  test("self-heal reconnects every 30 s only while a remote share has no public URL", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Anywhere", home.folder("Anywhere"), { scope: "remote" })]),
      async (app) => {
        await app.idle();
        assert.match(await app.page.textContent("#scope-chip"), /Local \+ Remote/);
        assert.match(await app.page.textContent("#remote-row"), /SETUP/);
        await app.tick(29_000);
        await app.idle();
        assert.equal(app.fixture.count("reconnect_remote"), 0);
        await app.tick(1000);
        await app.waitForCalls("reconnect_remote", 1);
      },
    );
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))]),
      async (app) => {
        await app.idle();
        await passes(app, 11);
        assert.equal(app.fixture.count("reconnect_remote"), 0);
      },
    );
  });
});

describe("notifications", () => {
  test("a device removed elsewhere raises one alert, with its whole name", async () => {
    let photos;
    let music;
    await withApp(
      env,
      {
        settings: (home) => {
          photos = share("Photos", home.folder("Photos"));
          music = share("Music", home.folder("Music"));
          return { shares: [photos, music] };
        },
        before: async (fixture, { port }) => {
          const status = await startHostFirst(fixture);
          await pairWithPin(port, photos.id, status.pin, "A|B");
        },
      },
      async (app) => {
        await app.idle();
        await passes(app, 1);
        // The first accepted statuses set the baseline only.
        assert.deepEqual(app.notifications, []);
        assert.equal((await app.fixture.call("remove_share", { id: photos.id })).ok, true);
        for (let i = 0; i < 5 && app.notifications.length === 0; i++) await passes(app, 1);
        assert.deepEqual(app.notifications, [
          { title: "Device removed", body: "A|B is no longer paired with this computer." },
        ]);
        await passes(app, 2);
        assert.equal(app.notifications.length, 1);
      },
    );
  });

  test("Stop, a change elsewhere and Start raise no false alert", async () => {
    let photos;
    await withApp(
      env,
      {
        settings: (home) => {
          photos = share("Photos", home.folder("Photos"));
          return { shares: [photos, share("Music", home.folder("Music"))] };
        },
        before: async (fixture, { port }) => {
          const status = await startHostFirst(fixture);
          await pairWithPin(port, photos.id, status.pin, "Phone");
        },
      },
      async (app) => {
        await app.idle();
        await passes(app, 1);
        await app.page.click("#sidebar-stop");
        await app.waitForCalls("stop_host", 1);
        await app.idle();
        assert.equal((await app.fixture.call("remove_share", { id: photos.id })).ok, true);
        await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
        await app.page.click("#get-started");
        await app.waitForCalls("start_host", 2);
        await app.idle();
        await passes(app, 2);
        assert.deepEqual(app.notifications, []);
      },
    );
  });

  test("without permission nothing is sent", async () => {
    await withApp(env, { permission: "denied" }, async (app) => {
      await app.idle();
      await fire(app, "offline");
      await app.idle();
      assert.deepEqual(app.notifications, []);
    });
  });
});
