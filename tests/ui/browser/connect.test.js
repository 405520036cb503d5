// The Connect tab against a second real host: the direct flow with the
// other host's owner approving and denying, browsing and downloads, saved
// hosts that merge what is approved later, a refused token that leads to
// access anew, and saved hosts without tokens or out of reach.
//
// Starting the direct flow browses mDNS at once, so those cases run only in
// a network namespace that holds nothing but loopback (tests/ui/run makes
// one); elsewhere they are skipped.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { UI_ROOT, inTiersOwnNamespace, withApp, withBrowser } from "../harness/app.js";
import { freePort, share } from "../harness/host_setup.js";
import { pairWithPin } from "../harness/host_api.js";
import { otherHostFor, startOtherHost } from "../harness/other_host.js";

const env = withBrowser(before, after);
const browsesMdns = inTiersOwnNamespace() ? {} : { skip: "starts an mDNS browse: run inside the namespace tests/ui/run makes" };

// Every other host here shares Films and Docs, in this order.
const cellarShares = (home) => [
  share("Films", home.folder("Films", { "clip.webm": "webm bytes", "shot.png": readFileSync(join(UI_ROOT, "logo-mark.png")) })),
  share("Docs", home.folder("Docs", { "a.txt": "a" })),
];
const cellarOptions = { hostName: "Cellar", shares: cellarShares };

const lastArgs = (app, cmd) => app.fixture.calls.filter((c) => c.cmd === cmd).at(-1)?.args;
// The other host's shares in the order it listed them last.
const listed = (app) => app.answersOf("connect_list_shares").at(-1).value;
const uncheck = (app, name) => app.page.locator(`.check-row:has(.row-title:text-is("${name}")) [data-pick]`).uncheck();
// The readable tokens the other host gave, as the page received them.
const grantedTokens = (app) => app.answersOf("connect_pair_poll").map((a) => a?.value?.token).filter(Boolean);
const savedHosts = async (app) => JSON.parse((await app.localStorage())["zp-joined-hosts"] ?? "[]");

// From the Connect list to the choose-folders card of the other host, by
// its typed address.
async function chooseFoldersOf(app, typed) {
  const discoveries = app.fixture.count("connect_discover_local");
  await app.page.click("#connect-direct");
  await app.waitForCalls("connect_discover_local", discoveries + 1);
  await app.idle();
  await app.page.click(".connect-card [data-remote]");
  assert.equal(await app.page.evaluate(() => document.activeElement?.id), "remote-address");
  await app.page.fill("#remote-address", typed);
  const listings = app.fixture.count("connect_list_shares");
  await app.page.press("#remote-address", "Enter");
  await app.waitForCalls("connect_list_shares", listings + 1);
  await app.idle();
}

// Requests the checked folders and answers them on the other host:
// `verdicts` maps a share name to "approve" or "deny".
async function requestAndAnswer(app, host, verdicts) {
  const requests = app.fixture.count("connect_pair_request");
  await app.page.click(".connect-card [data-request]");
  await app.waitForCalls("connect_pair_request", requests + Object.keys(verdicts).length);
  await app.idle();
  const made = app.fixture.calls.filter((c) => c.cmd === "connect_pair_request").slice(requests);
  for (const call of made) {
    const { name } = host.shares.find((s) => s.id === call.args.share);
    await host.call(verdicts[name] === "approve" ? "approve_pair" : "deny_pair", { code: call.answer.value.code });
  }
  const polls = app.fixture.count("connect_pair_poll");
  await app.tick(2000);
  await app.waitForCalls("connect_pair_poll", polls + made.length);
  await app.idle();
  return made;
}

async function openFolders(app) {
  const listings = app.fixture.count("join_media");
  await app.page.click("[data-open-folders]");
  await app.waitForCalls("join_media", listings + 1);
  await app.idle();
}

describe("direct flow", () => {
  const cellar = otherHostFor(before, after, cellarOptions);
  let films;
  let docs;
  before(() => {
    [films, docs] = cellar.shares;
  });

  test("a typed address, approve and deny on the other host, browsing, and two downloads of one name", browsesMdns, async () => {
    await withApp(env, {}, async (app) => {
      app.allowOrigin(cellar.base);
      await app.openViewer();
      await app.page.click("#connect-direct");
      await app.waitForCalls("connect_discover_local", 1);
      await app.idle();
      // Nothing to find in a namespace of loopback only.
      const body = app.page.locator("#direct-body");
      assert.equal(
        await body.textContent(),
        "No devices found. Make sure the other computer is running Zephlet on the same Wi‑Fi, then scan again.",
      );
      await body.locator("[data-rescan]").click();
      await app.waitForCalls("connect_discover_local", 2);
      await app.idle();

      await app.page.click(".connect-card [data-remote]");
      assert.equal(await app.page.getAttribute("#remote-address", "placeholder"), "https://my-computer.relay.quillet.invalid");
      // The scheme is written in lower case, trailing "/" go.
      await app.page.fill("#remote-address", `  HTTP://127.0.0.1:${cellar.port}//  `);
      await app.page.click(".direct-body [data-continue]");
      await app.waitForCalls("connect_list_shares", 1);
      await app.idle();
      assert.deepEqual(lastArgs(app, "connect_list_shares"), { base: cellar.base });
      const choose = app.page.locator(".connect-card");
      assert.equal(await choose.locator(".card-title").textContent(), "Choose folders");
      assert.equal(await choose.locator("p").textContent(), "Pick what to open from 127.0.0.1. The owner of that computer will be asked to approve each one.");
      // An IP address names the host whole, not by its first number.
      assert.equal(await choose.locator("p b").textContent(), "127.0.0.1");
      assert.deepEqual((await choose.locator(".check-row .row-title").allTextContents()).sort(), ["Docs", "Films"]);
      assert.deepEqual(await choose.locator(".check-row .row-title").allTextContents(), listed(app).map((s) => s.name));
      assert.deepEqual(await choose.locator("[data-pick]").evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, true]);

      const made = await requestAndAnswer(app, cellar, { Films: "approve", Docs: "deny" });
      // One request per folder, one after another in the listed order.
      assert.deepEqual(made.map((c) => c.args), listed(app).map((s) => ({ base: cellar.base, share: s.id, clientName: "Test Host" })));
      const card = app.page.locator(".connect-card");
      assert.equal(await card.locator("p").textContent(), "On 127.0.0.1, open Zephlet → Devices and approve these codes.");
      assert.deepEqual(
        await card.locator(".request-row").evaluateAll((rows) => rows.map((r) => [r.querySelector(".row-title").textContent, r.querySelector(".req-state").textContent])),
        listed(app).map((s) => [s.name, s.name === "Films" ? "Approved" : "Denied"]),
      );
      assert.deepEqual(
        await card.locator(".request-row").evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll(".pin-box")].map((b) => b.textContent).join(""))),
        made.map((c) => c.answer.value.code),
      );
      // Nothing is pending: the poll has ended.
      await app.tick(6000);
      await app.idle();
      assert.equal(app.fixture.count("connect_pair_poll"), 2);

      await openFolders(app);
      assert.equal(await app.page.textContent(".browse-bar .row-title"), "127.0.0.1");
      assert.equal(await app.page.locator(".share-chip").count(), 0);
      const [token] = grantedTokens(app);
      assert.deepEqual(lastArgs(app, "join_media"), { base: cellar.base, share: films.id, token });
      const [saved] = await savedHosts(app);
      assert.deepEqual([saved.name, saved.base, saved.shares.map((s) => s.id)], ["127.0.0.1", cellar.base, [films.id]]);
      assert.ok(!JSON.stringify(await app.localStorage()).includes(token), "no readable token in local storage");

      // The preview plays from the other host's stream address.
      const item = app.answersOf("join_media")[0].value.find((i) => i.name === "clip.webm");
      const stream = `${cellar.base}/api/v1/shares/${encodeURIComponent(films.id)}/media/stream?${new URLSearchParams({ path: item.path, token })}`;
      await app.page.click('.media-tile:has-text("clip.webm")');
      const preview = app.page.locator(".preview-card");
      assert.equal(await preview.locator("video").getAttribute("src"), stream);
      await preview.locator("[data-browser]").click();
      await app.waitForCalls("open_url", 1);
      assert.deepEqual(lastArgs(app, "open_url"), { url: stream });

      const downloadsOf = async (n) => {
        await preview.locator("[data-download]").click();
        await app.waitForCalls("connect_download", n);
        await app.idle();
      };
      await downloadsOf(1);
      assert.deepEqual(lastArgs(app, "connect_download"), { base: cellar.base, share: films.id, token, path: item.path, filename: "clip.webm" });
      const first = join(app.home.home, "Downloads", "clip.webm");
      assert.equal((await preview.locator("[data-download]").textContent()).trim(), "Downloaded ✓");
      assert.equal(await preview.locator("[data-download]").isDisabled(), true);
      assert.deepEqual(await preview.locator(".saved-line").allTextContents(), [`Saved to ${first}`]);
      assert.deepEqual(app.notifications.at(-1), { title: "Download complete", body: `Saved to ${first}` });
      await app.page.keyboard.press("Escape");
      await app.page.click('.media-tile:has-text("clip.webm")');
      await downloadsOf(2);
      const second = join(app.home.home, "Downloads", "clip (1).webm");
      assert.deepEqual(await preview.locator(".saved-line").allTextContents(), [`Saved to ${second}`]);
      assert.equal(readFileSync(first, "utf8"), "webm bytes");
      assert.equal(readFileSync(second, "utf8"), "webm bytes");
      await app.page.keyboard.press("Escape");

      // The image is drawn from the other host, with the token in the query.
      await app.page.click('.media-tile:has-text("shot.png")');
      await app.page.waitForFunction(() => document.querySelector(".preview-card img.preview-media")?.naturalWidth > 0);
    });
  });

  test("folders approved later are merged into the saved host, which keeps the earlier tokens", browsesMdns, async () => {
    await withApp(env, {}, async (app) => {
      app.allowOrigin(cellar.base);
      await app.openViewer();
      await chooseFoldersOf(app, cellar.base);
      await uncheck(app, "Docs");
      await requestAndAnswer(app, cellar, { Films: "approve" });
      await openFolders(app);
      const [filmsToken] = grantedTokens(app);

      await app.page.click(".browse-bar [data-disconnect]");
      // Typed as the other host shows it, without a scheme: plain HTTP.
      await chooseFoldersOf(app, cellar.base.replace(/^http:\/\//, ""));
      assert.deepEqual(lastArgs(app, "connect_list_shares"), { base: cellar.base });
      await uncheck(app, "Films");
      await requestAndAnswer(app, cellar, { Docs: "approve" });
      await openFolders(app);
      const [, docsToken] = grantedTokens(app);

      const hosts = await savedHosts(app);
      assert.equal(hosts.length, 1);
      assert.deepEqual(hosts[0].shares.map((s) => s.id), [films.id, docs.id]);
      const readable = [];
      for (const s of hosts[0].shares) readable.push((await app.fixture.call("unprotect_token", { token: s.token })).value);
      assert.deepEqual(readable, [filmsToken, docsToken]);
      const dump = JSON.stringify(await app.localStorage());
      assert.ok(!dump.includes(filmsToken) && !dump.includes(docsToken), "no readable token in local storage");
    });
  });

  test("all requests failing shows every error, no Open folders, and the poll ends at its first tick", browsesMdns, async () => {
    const other = await startOtherHost({ ...cellarOptions, hostName: "Attic" });
    try {
      await withApp(env, {}, async (app) => {
        await app.openViewer();
        await chooseFoldersOf(app, other.base);
        await other.stop();
        await app.page.click(".connect-card [data-request]");
        await app.waitForCalls("connect_pair_request", 2);
        await app.idle();
        const reach = "Couldn’t reach that device. Make sure it’s on and on the same Wi‑Fi.";
        assert.deepEqual(await app.page.locator(".request-row .req-state").allTextContents(), [reach, reach]);
        assert.equal(await app.page.locator("[data-open-folders]").count(), 0);
        await app.tick(4000);
        await app.idle();
        assert.equal(app.fixture.count("connect_pair_poll"), 0);
        await app.page.click(".connect-card [data-cancel]");
        await app.idle();
        assert.equal(await app.page.locator("#connect-direct").count(), 1);
      });
    } finally {
      await other.close();
    }
  });
});

describe("saved hosts", () => {
  const cellar = otherHostFor(before, after, cellarOptions);
  let films;
  let docs;
  before(() => {
    [films, docs] = cellar.shares;
  });
  const grant = async () => (await pairWithPin(cellar.port, films.id, cellar.status.pin, "Test Host")).token;

  // Local storage holding the entries that `entries(token)` answers for a
  // token just granted, their tokens protected by this app's own fixture as
  // the page would have stored them.
  const seeded = (entries) => async (fixture) => {
    const hosts = [];
    for (const entry of entries(await grant())) {
      const shares = [];
      for (const s of entry.shares) {
        const stored = s.token ? (await fixture.call("protect_token", { token: s.token })).value : null;
        shares.push({ ...s, token: stored });
      }
      hosts.push({ localBase: null, relayBase: null, savedAt: 1, ...entry, shares });
    }
    // Entries that are not well formed are left out, never drawn.
    hosts.push({ name: "Broken", base: "http://10.200.0.9:7391", shares: { id: "x" } }, "junk", null);
    return { "zp-joined-hosts": JSON.stringify(hosts) };
  };

  test("a refused token leads to access anew for every folder, merged into the saved entry", async () => {
    await withApp(
      env,
      { storage: seeded((token) => [{ name: "Cellar", base: cellar.base, shares: [{ id: films.id, name: "Films", scope: "local", token }] }]) },
      async (app) => {
        await app.openViewer();
        const token = (await app.fixture.call("unprotect_token", { token: (await savedHosts(app))[0].shares[0].token })).value;
        await app.page.click(".host-card [data-open]");
        await app.waitForCalls("join_media", 1);
        await app.idle();
        assert.deepEqual(lastArgs(app, "join_pick_base"), { localBase: cellar.base, relayBase: null });
        assert.equal(lastArgs(app, "join_media").token, token);
        assert.equal(await app.page.locator(".media-tile").count(), 2);

        // The other host forgets its tokens; the next listing is refused.
        await cellar.restartWithoutTokens();
        await app.page.click(".browse-bar [data-disconnect]");
        await app.page.click(".host-card [data-open]");
        await app.waitForCalls("connect_pair_request", 2);
        await app.idle();
        assert.equal(app.answersOf("join_media")[1].error, "This folder needs to be shared again from your phone.");
        assert.deepEqual(
          app.fixture.calls.filter((c) => c.cmd === "connect_pair_request").map((c) => c.args.share),
          listed(app).map((s) => s.id),
        );
        assert.equal(app.fixture.count("connect_list_shares"), 1);
        assert.equal(await app.page.locator("[data-pick]").count(), 0);
        for (const code of await cellar.pendingCodes()) await cellar.call("approve_pair", { code });
        await app.tick(2000);
        await app.waitForCalls("connect_pair_poll", 2);
        await app.idle();
        await openFolders(app);
        assert.equal(await app.page.locator(".share-chip").count(), 2);
        // Films keeps its place in the saved entry; Docs is added after it.
        const hosts = await savedHosts(app);
        assert.deepEqual(hosts.map((h) => [h.name, h.base, h.shares.map((s) => s.id)]), [["Cellar", cellar.base, [films.id, docs.id]]]);
        const fresh = new Map(app.fixture.calls.filter((c) => c.cmd === "connect_pair_poll").map((c) => [c.args.share, c.answer.value.token]));
        for (const s of hosts[0].shares) {
          assert.equal((await app.fixture.call("unprotect_token", { token: s.token })).value, fresh.get(s.id));
        }
      },
    );
  });

  test("a saved host without tokens asks for every folder at once; one out of reach says so; Forget asks first", async () => {
    const gone = `http://127.0.0.1:${await freePort()}`;
    await withApp(
      env,
      {
        storage: seeded((token) => [
          { name: "Cellar", base: cellar.base, shares: [{ id: films.id, name: "Films", scope: "remote", token: null }] },
          { name: "Cellar", base: gone, shares: [{ id: films.id, name: "Films", scope: "local", token }] },
        ]),
      },
      async (app) => {
        await app.openViewer();
        const cards = app.page.locator(".host-card");
        // One name, two addresses: two entries.
        assert.deepEqual(await cards.locator(".row-title").allTextContents(), ["Cellar Remote", "Cellar Local"]);
        assert.deepEqual(await cards.locator(".mono").allTextContents(), [`${cellar.base} · 1 folder`, `${gone} · 1 folder`]);
        assert.equal(await app.page.textContent("#devices-badge"), "2");

        await cards.nth(0).locator("[data-open]").click();
        await app.waitForCalls("connect_pair_request", 2);
        await app.idle();
        assert.equal(await app.page.textContent(".connect-card p"), "On Cellar, open Zephlet → Devices and approve these codes.");
        await app.page.click(".connect-card [data-cancel]");
        await app.idle();
        for (const code of await cellar.pendingCodes()) await cellar.call("deny_pair", { code });

        // Out of reach, it still opens at its saved address and says why.
        await app.page.locator(".host-card").nth(1).locator("[data-open]").click();
        await app.waitForCalls("join_media", 1);
        await app.idle();
        assert.deepEqual(lastArgs(app, "join_pick_base"), { localBase: gone, relayBase: null });
        assert.equal(await app.page.textContent("#join-media .empty"), "Couldn’t reach this device. Make sure it’s on and on the same Wi‑Fi.");

        await app.page.click(".browse-bar [data-disconnect]");
        app.answerAsks(false, true);
        await app.page.locator(".host-card").nth(1).locator("[data-forget]").click();
        await app.idle();
        assert.equal(await app.page.locator(".host-card").count(), 2);
        await app.page.locator(".host-card").nth(1).locator("[data-forget]").click();
        await app.idle();
        assert.deepEqual(app.dialogs.filter((d) => d.dialog === "ask"), [
          { dialog: "ask", message: "Forget this device? You can connect again by scanning its code.", title: "Forget device", kind: "warning" },
          { dialog: "ask", message: "Forget this device? You can connect again by scanning its code.", title: "Forget device", kind: "warning" },
        ]);
        assert.deepEqual((await savedHosts(app)).map((h) => h.base), [cellar.base]);
        assert.equal(await app.page.locator(".host-card").count(), 1);
        assert.equal(await app.page.textContent("#devices-badge"), "1");
      },
    );
  });
});
