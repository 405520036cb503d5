// The remote-link alerts across restarts that the page makes, against a
// real relay (the independent relay peer): a link that was up comes back
// without an alert, a first link raises "Remote access online".
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHostFirst, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { startRelayPeer } from "../harness/relay_peer.js";

const env = withBrowser(before, after);

describe("the remote link across a restart made here", () => {
  let relay;
  before(async () => {
    relay = await startRelayPeer();
  });
  after(async () => relay && (await relay.close()));

  const linkUp = (app) => Boolean(app.answersOf("host_status").at(-1)?.value?.publicUrl);
  async function passesUntilUp(app) {
    for (let i = 0; i < 20 && !linkUp(app); i++) await app.statusPass();
    assert.ok(linkUp(app), "the link came up");
  }
  // The host runs and its link is up before the page loads.
  async function hostWithLinkUp(fixture) {
    await startHostFirst(fixture);
    for (let i = 0; i < 100; i++) {
      if ((await fixture.call("host_status")).value?.publicUrl) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the relay link did not come up");
  }
  async function rename(app, name) {
    await app.page.click('#nav [data-tab="settings"]');
    await app.page.click("#edit-name");
    await app.page.fill("#device-name-input", name);
    await app.page.press("#device-name-input", "Enter");
    await app.waitForCalls("set_host_name", 1);
    await app.settle();
  }

  test("a rename while the link is up raises neither offline nor online", async () => {
    await relay.command({ cmd: "upgrade", mode: "accept" });
    await withApp(
      env,
      {
        settings: (home) => ({ shares: [share("Anywhere", home.folder("Anywhere"), { scope: "remote" })] }),
        before: hostWithLinkUp,
        relayUrl: relay.wsUrl,
      },
      async (app) => {
        await app.idle();
        await app.statusPass();
        assert.ok(linkUp(app));
        // The restart's own attempt is refused: the page sees the link down
        // for a while, until the self-heal brings it back.
        await relay.command({ cmd: "upgrade", mode: "404" });
        await rename(app, "Studio");
        await app.statusPass();
        assert.equal(linkUp(app), false);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing/);
        await relay.command({ cmd: "upgrade", mode: "accept" });
        await app.tick(30_000);
        await app.waitForCalls("reconnect_remote", 1);
        await passesUntilUp(app);
        await app.statusPass();
        assert.deepEqual(app.notifications, []);
      },
    );
  });

  test("a share made remote here raises online once its link comes up", async () => {
    await relay.command({ cmd: "upgrade", mode: "accept" });
    await withApp(
      env,
      {
        settings: (home) => ({ shares: [share("Docs", home.folder("Docs"))] }),
        before: (fixture) => startHostFirst(fixture),
        relayUrl: relay.wsUrl,
      },
      async (app) => {
        await app.idle();
        await app.page.click('#nav [data-tab="shares"]');
        await app.idle();
        // The first link comes up after the first accepted status: its
        // attempt is refused, and the self-heal's one succeeds.
        await relay.command({ cmd: "upgrade", mode: "404" });
        await app.page.click('[data-card]:has(.share-title:text("Docs")) [data-scope="anywhere"]');
        await app.waitForCalls("set_share_scope", 1);
        await app.settle();
        await app.statusPass();
        assert.equal(linkUp(app), false);
        await relay.command({ cmd: "upgrade", mode: "accept" });
        await app.tick(30_000);
        await app.waitForCalls("reconnect_remote", 1);
        await passesUntilUp(app);
        await app.statusPass();
        assert.deepEqual(app.notifications, [
          { title: "Remote access online", body: "Your Anywhere folders are reachable from outside your network." },
        ]);
      },
    );
  });
});
