// A relay link that ends while the page runs, against a real relay (the
// independent relay peer): the status drops the public URL at once, and the
// page's own reconnect, 30 s on, registers with the relay again.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHostFirst, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { startRelayPeer } from "../harness/relay_peer.js";

const env = withBrowser(before, after);

// A host with one remote share, its link to `relay` up before the page loads.
const remoteHostOn = (relay) => ({
  settings: (home) => ({ shares: [share("Anywhere", home.folder("Anywhere"), { scope: "remote" })] }),
  before: async (fixture) => {
    await startHostFirst(fixture);
    for (let i = 0; i < 100; i++) {
      if ((await fixture.call("host_status")).value?.publicUrl) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the relay link did not come up");
  },
  relayUrl: relay.wsUrl,
});

describe("a relay link that ends", () => {
  let relay;
  before(async () => {
    relay = await startRelayPeer();
  });
  after(async () => relay && (await relay.close()));

  const linkUp = (app) => Boolean(app.answersOf("host_status").at(-1)?.value?.publicUrl);

  test("is shown down and healed by the page's reconnect within its 30 s", async () => {
    await relay.command({ cmd: "upgrade", mode: "accept" });
    await withApp(
      env,
      remoteHostOn(relay),
      async (app) => {
        await app.idle();
        await app.statusPass();
        assert.ok(linkUp(app));
        const reconnectsBefore = app.answersOf("reconnect_remote").length;

        // The relay drops the connection without a closing handshake.
        await relay.command({ cmd: "terminate" });
        for (let i = 0; i < 20 && linkUp(app); i++) await app.statusPass();
        assert.equal(linkUp(app), false, "the ended link is no longer shown");
        assert.match(app.answersOf("host_status").at(-1).value.remoteNote, /down/);

        await app.tick(30_000);
        await app.waitForCalls("reconnect_remote", reconnectsBefore + 1);
        for (let i = 0; i < 20 && !linkUp(app); i++) await app.statusPass();
        assert.ok(linkUp(app), "the page's reconnect registered again");
      },
    );
  });

  test("a relay that ends and comes back on its address is used again within the page's 30 s", async () => {
    let first = await startRelayPeer();
    const wsPort = first.wsPort;
    let second;
    try {
      await withApp(
        env,
        remoteHostOn(first),
        async (app) => {
          await app.idle();
          await app.statusPass();
          assert.equal(app.answersOf("host_status").at(-1).value.publicUrl.startsWith(first.publicUrl), true);

          // The relay's process ends: its sockets close with it.
          await first.close();
          first = null;
          for (let i = 0; i < 20 && linkUp(app); i++) await app.statusPass();
          assert.equal(linkUp(app), false, "the ended link is no longer shown");

          second = await startRelayPeer({ wsPort });
          const reconnectsBefore = app.answersOf("reconnect_remote").length;
          await app.tick(30_000);
          await app.waitForCalls("reconnect_remote", reconnectsBefore + 1);
          for (let i = 0; i < 20 && !linkUp(app); i++) await app.statusPass();
          assert.ok(linkUp(app), "the relay that came back was not used");
          assert.equal(app.answersOf("host_status").at(-1).value.publicUrl.startsWith(second.publicUrl), true);
        },
      );
    } finally {
      if (first) await first.close();
      if (second) await second.close();
    }
  });
});
