// The remote-link alerts across restarts that the page makes, against a
// real relay (the independent relay peer): a link that was up comes back
// without an alert, a first link raises "Remote access online". And the
// link as the window shows it: the Shares card follows it pass by pass,
// and the dashboard calls the tunnel secure only for an https:// link.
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

describe("the remote link as the window shows it", () => {
  let relay;
  before(async () => {
    relay = await startRelayPeer();
  });
  after(async () => relay && (await relay.close()));

  const REGISTER = 0x01;
  const REGISTERED = 0x02;
  let registering = null;
  // The host runs with one remote share, its tunnel open and its REGISTER
  // sent, unanswered until the test answers it.
  const remoteHost = {
    settings: (home) => ({ shares: [share("Anywhere", home.folder("Anywhere"), { scope: "remote" })] }),
    before: async (fixture) => {
      registering = relay.nextEvent((event) => event.event === "frame" && event.kind === REGISTER);
      await startHostFirst(fixture);
    },
  };
  async function answerRegister(app, publicUrl) {
    const register = JSON.parse(Buffer.from((await registering).payload, "base64").toString("utf8"));
    const answer = { slug: register.desired_slug ?? "", public_url: publicUrl };
    await relay.command({ cmd: "frame", kind: REGISTERED, id: 0, payload: Buffer.from(JSON.stringify(answer)).toString("base64") });
    for (let i = 0; i < 100; i++) {
      if ((await app.fixture.call("host_status")).value?.publicUrl === publicUrl) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("the host did not take the public URL");
  }
  // One app on that host, the relay answering REGISTER only when told.
  async function withRegisterHeld(body) {
    await relay.command({ cmd: "upgrade", mode: "accept" });
    await relay.command({ cmd: "register", mode: "manual" });
    try {
      await withApp(env, { ...remoteHost, relayUrl: relay.wsUrl }, body);
    } finally {
      await relay.command({ cmd: "register", mode: "auto" });
    }
  }
  const reachOf = (app) => app.page.textContent('[data-card]:has(.share-title:text("Anywhere")) .share-foot-reach');

  test("the Shares card turns from Connecting… to the link within one pass, the focus kept", async () => {
    await withRegisterHeld(async (app) => {
      await app.idle();
      await app.page.click('#nav [data-tab="shares"]');
      await app.idle();
      await registering;
      await app.statusPass();
      assert.equal((await reachOf(app)).trim(), "Connecting…");
      const scope = '[data-card]:has(.share-title:text("Anywhere")) [data-scope="local"]';
      await app.page.focus(scope);
      await app.page.evaluate(() => {
        document.activeElement.seenBefore = "before the pass";
      });

      const link = "https://anywhere.relay.invalid/h/attic";
      await answerRegister(app, link);
      await app.statusPass();
      assert.match(await reachOf(app), /Anywhere\s*https:\/\/anywhere\.relay\.invalid\/h\/attic/);
      assert.equal(await app.page.locator("[data-card] .amber-note").count(), 0);
      assert.deepEqual(
        await app.page.evaluate(() => [document.activeElement.dataset.scope, document.activeElement.seenBefore ?? null]),
        ["local", "before the pass"],
        "the same scope button keeps the focus",
      );
      assert.equal(await app.page.textContent("#tab-title"), "Shares", "the tab never changed");

      // Its copy button is wired: it copies the link.
      await app.page.click('[data-card] .share-foot-reach button[data-copy]');
      await app.idle();
      assert.deepEqual(app.clipboard, [link]);
    });
  });

  const shieldLine = "🛡 Secure tunnel — same PIN/password required. Local folders are never exposed here.";
  const remoteDetail = (app) => app.page.locator("#tab-content .remote-detail");

  test("the dashboard's shield line stands under an https:// link", async () => {
    await withRegisterHeld(async (app) => {
      await app.idle();
      await answerRegister(app, "https://anywhere.relay.invalid/h/attic");
      await app.statusPass();
      assert.equal(await remoteDetail(app).locator(".copy-text").textContent(), "https://anywhere.relay.invalid/h/attic");
      assert.deepEqual(await remoteDetail(app).locator(".small-text").allTextContents(), [shieldLine]);
    });
  });

  test("and not under a plain http:// one, the rest of the card as it was", async () => {
    await withRegisterHeld(async (app) => {
      await app.idle();
      await answerRegister(app, relay.publicUrl);
      await app.statusPass();
      assert.equal(await remoteDetail(app).locator(".copy-text").textContent(), relay.publicUrl);
      assert.equal(await remoteDetail(app).locator(".label").textContent(), "Remote link");
      assert.equal(await remoteDetail(app).locator(".small-text").count(), 0);
      assert.doesNotMatch(await app.page.textContent("#tab-content"), /Secure tunnel/);
      assert.match(await app.page.textContent("#remote-row"), /Remote access\s*ONLINE/);
    });
  });
});
