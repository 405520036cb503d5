// The Shares tab on a running host: cards with their statistics, scope
// changes and removals that restart the host, the folder QR with "New
// code", the missing-folders modal and the add-folder modal, which refuses
// a folder already shared.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { renameSync, rmSync } from "node:fs";
import { alreadyHosting, withApp, withBrowser, startHostFirst } from "../harness/app.js";
import { share } from "../harness/host_setup.js";
import { pairWithPin, waitForHost } from "../harness/host_api.js";

const env = withBrowser(before, after);

const card = (app, name) => app.page.locator(`[data-card]:has(.share-title:text("${name}"))`);

async function openShares(app) {
  await app.idle();
  await app.page.click('#nav [data-tab="shares"]');
  await app.idle();
}

describe("Shares tab", () => {
  test("cards: tags, pills, people, reach, and statistics fetched one share after another", async () => {
    let videos;
    let docs;
    await withApp(
      env,
      {
        settings: (home) => {
          videos = share("Home videos", home.folder("Videos", { "a.mp4": "0123456789", "sub/b.mkv": "01234567890123456789" }), {
            scope: "remote",
          });
          docs = share("Docs", home.folder("Docs", { "x.txt": "x" }), { password: "pw", readOnly: true });
          return { shares: [videos, docs] };
        },
        before: async (fixture, { port }) => {
          const status = await startHostFirst(fixture);
          await waitForHost(`http://127.0.0.1:${port}`);
          await pairWithPin(port, docs.id, status.pin, "Pixel 9");
        },
      },
      async (app) => {
        await app.idle();
        const first = app.fixture.hold("share_stats");
        await app.page.click('#nav [data-tab="shares"]');
        const call = await first.arrived;
        assert.deepEqual(call.args, { shareId: videos.id });
        // While the first walk is under way, no second one starts.
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(app.fixture.count("share_stats"), 1);
        assert.equal(await card(app, "Home videos").locator("[data-stats]").textContent(), videos.path);
        first.release();
        await app.waitForCalls("share_stats", 2);
        await app.idle();
        assert.equal(await card(app, "Home videos").locator("[data-stats]").textContent(), `${videos.path} · 2 items · 30 B`);
        assert.equal(await card(app, "Docs").locator("[data-stats]").textContent(), `${docs.path} · 1 item · 1 B`);

        assert.equal(await app.page.textContent(".tab-lead p"), "Share several folders at once — give each its own scope and password.");
        const vid = card(app, "Home videos");
        assert.equal(await vid.locator(".share-title .tag").textContent(), "WEB TV");
        assert.equal(await vid.locator("[data-scope].active").textContent(), "Anywhere");
        assert.equal(await vid.locator(".person-chip").textContent(), "Everyone at home · Web TV");
        const status = app.answersOf("host_status").at(-1).value;
        assert.equal(await vid.locator(".amber-note").textContent(), status.remoteNote || "Finishing the secure tunnel…");

        const doc = card(app, "Docs");
        assert.deepEqual(await doc.locator(".share-title .pill").allTextContents(), ["password", "read-only"]);
        assert.equal(await doc.locator("[data-scope].active").textContent(), "Local");
        assert.deepEqual(await doc.locator(".person-chip").allTextContents(), ["Pixel 9"]);
        assert.match(await doc.locator(".share-foot-reach").textContent(), /Wi-Fi only\s*Paired devices connect automatically/);
        assert.equal(await doc.locator("[data-qr]").getAttribute("title"), "Show QR for this folder");
        assert.equal(await doc.locator("[data-remove]").getAttribute("title"), "Remove");

        // The statistics are kept: drawing the tab again asks nothing.
        await app.page.click('#nav [data-tab="dashboard"]');
        await app.page.click('#nav [data-tab="shares"]');
        await app.idle();
        assert.equal(app.fixture.count("share_stats"), 2);
        assert.match(await card(app, "Docs").locator("[data-stats]").textContent(), / · 1 item · /);
      },
    );
  });

  test("a scope change and a removal restart the host and the shell stays hosting", async () => {
    let videos;
    let docs;
    await withApp(
      env,
      {
        settings: (home) => {
          videos = share("Home videos", home.folder("Videos"));
          docs = share("Docs", home.folder("Docs"));
          return { shares: [videos, docs] };
        },
        before: (fixture) => startHostFirst(fixture),
      },
      async (app) => {
        await openShares(app);
        await card(app, "Docs").locator('[data-scope="anywhere"]').click();
        await app.waitForCalls("set_share_scope", 1);
        await app.settle();
        assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "set_share_scope").args, { id: docs.id, remote: true });
        assert.equal(await card(app, "Docs").locator("[data-scope].active").textContent(), "Anywhere");
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing/);
        assert.match(await app.page.textContent("#scope-chip"), /Local \+ Remote/);
        // The scope already chosen is still sent (it restarts the host).
        await card(app, "Docs").locator('[data-scope="anywhere"]').click();
        await app.waitForCalls("set_share_scope", 2);
        await app.settle();

        // A "no" leaves the share; the question names it exactly.
        app.answerAsks(false, true);
        await card(app, "Home videos").locator("[data-remove]").click();
        await app.idle();
        assert.equal(app.fixture.count("remove_share"), 0);
        await card(app, "Home videos").locator("[data-remove]").click();
        await app.waitForCalls("remove_share", 1);
        await app.settle();
        const question = {
          dialog: "ask",
          message:
            "Disconnect “Home videos”?\n\nIt will stop being shared and any devices currently connected to it will be alerted that it’s no longer available.",
          title: "Disconnect folder",
          kind: "warning",
        };
        assert.deepEqual(app.dialogs, [question, question]);
        assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "remove_share").args, { id: videos.id });
        assert.deepEqual(await app.page.$$eval(".share-title", (t) => t.map((x) => x.firstChild.textContent.trim())), ["Docs"]);
        assert.equal(await app.page.textContent("#shares-badge"), "1");
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing.*1 folder/s);

        await app.page.click('#nav [data-tab="activity"]');
        await app.waitForCalls("list_activity", 1);
        await app.idle();
        assert.match(await app.page.textContent("#tab-content .list-row"), /Host disconnected\s*Home videos/);
      },
    );
  });

  test("New code sets a six-digit password and the QR shows the restarted host's code", async () => {
    let photos;
    await withApp(
      env,
      {
        settings: (home) => {
          photos = share("Photos", home.folder("Photos"));
          return { shares: [photos] };
        },
        before: (fixture) => startHostFirst(fixture),
      },
      async (app) => {
        await openShares(app);
        await card(app, "Photos").locator("[data-qr]").click();
        await app.waitForCalls("share_qr", 1);
        await app.idle();
        const qr = app.page.locator(".qr-card");
        const pin = app.answersOf("host_status").at(-1).value.pin;
        const boxes = () => qr.locator("[data-code] .pin-box").allTextContents();
        assert.equal((await boxes()).join(""), pin);
        assert.equal(await qr.locator("[data-qr] svg").count(), 1);
        assert.equal(await qr.locator(".card-title").textContent(), "Photos");
        assert.equal(await qr.locator("p.muted").textContent(), "Scan to pair a device with this folder.");
        assert.equal(await qr.locator("[data-link]").textContent(), "Wi-Fi only · same network");
        assert.equal(await qr.locator(".label").textContent(), "This folder's code");

        const hold = app.fixture.hold("set_share_password");
        await qr.locator("[data-new-code]").click();
        await hold.arrived;
        assert.equal(await qr.locator("[data-new-code]").isDisabled(), true);
        assert.equal((await qr.locator("[data-new-code]").textContent()).trim(), "Updating…");
        hold.release();
        await app.settle();
        await app.waitForCalls("share_qr", 2);
        await app.idle();
        const set = app.fixture.calls.find((c) => c.cmd === "set_share_password");
        assert.equal(set.args.shareId, photos.id);
        assert.match(set.args.password, /^\d{6}$/);
        assert.equal(app.answersOf("share_qr")[1].ok, true);
        assert.equal((await boxes()).join(""), set.args.password);
        assert.equal(await qr.locator("[data-qr] svg").count(), 1);
        assert.equal((await qr.locator("[data-new-code]").textContent()).trim(), "New code");
        assert.equal(await qr.locator("[data-new-code]").isDisabled(), false);
        // The card behind was drawn again from the new host.
        assert.deepEqual(await card(app, "Photos").locator(".share-title .pill").allTextContents(), ["password"]);
        await qr.locator("[data-done]").click();
        assert.equal(await app.page.locator(".qr-card").count(), 0);
      },
    );
  });

  test("missing folders, the add-folder modal, and a QR with the host stopped", async () => {
    let photos;
    let old;
    let usb;
    let projects;
    await withApp(
      env,
      {
        settings: (home) => {
          photos = share("Photos", home.folder("Photos"));
          old = share("Old drive", `${home.home}/unplugged`);
          usb = share("USB", `${home.home}/usb`);
          projects = home.folder("Projects");
          return { shares: [photos, old, usb] };
        },
        before: (fixture) => startHostFirst(fixture),
      },
      async (app) => {
        await app.waitForCalls("missing_shares", 1);
        await app.idle();
        const modal = app.page.locator(".missing-card");
        assert.deepEqual(await modal.locator(".row-title").allTextContents(), ["Old drive", "USB"]);
        assert.deepEqual(await modal.locator(".list-row .mono").allTextContents(), [old.path, usb.path]);
        await modal.locator(`[data-remove="${old.id}"]`).click();
        await app.waitForCalls("remove_share", 1);
        await app.settle();
        assert.deepEqual(await modal.locator(".row-title").allTextContents(), ["USB"]);
        await modal.locator("[data-done]").click();
        assert.equal(await app.page.locator(".missing-card").count(), 0);

        await openShares(app);
        await app.page.click("#add-folder");
        const add = app.page.locator(".add-folder-card");
        assert.equal(await add.locator("[data-add]").isDisabled(), true);
        assert.equal(await add.locator("#add-folder-name").getAttribute("placeholder"), "e.g. Projects");
        // "/" has no segment to name it by: the field stays empty.
        app.answerFolders("/");
        await add.locator("[data-choose]").click();
        await app.idle();
        assert.equal(await add.locator("[data-path]").textContent(), "/");
        assert.equal(await add.locator("[data-hint]").textContent(), "Ready to share");
        assert.equal(await add.locator("#add-folder-name").inputValue(), "");
        assert.equal(await add.locator("[data-add]").isDisabled(), false);
        app.answerFolders(projects);
        await add.locator("[data-choose]").click();
        await app.idle();
        assert.equal(await add.locator("#add-folder-name").inputValue(), "Projects");
        // A name the user typed stays.
        await add.locator("#add-folder-name").fill("Work");
        app.answerFolders(`${projects}-gone`);
        await add.locator("[data-choose]").click();
        await app.idle();
        assert.equal(await add.locator("#add-folder-name").inputValue(), "Work");
        await add.locator("[data-add]").click();
        await app.waitForCalls("add_share", 1);
        await app.idle();
        assert.equal(await add.locator("[data-error]").textContent(), `folder not found: ${projects}-gone`);
        assert.equal((await add.locator("[data-add]").textContent()).trim(), "Add folder");

        app.answerFolders(projects);
        await add.locator("[data-choose]").click();
        await add.locator("#add-folder-password").fill("secret");
        await add.locator('[data-scope="anywhere"]').click();
        await add.locator("[data-readonly]").click();
        await add.locator("[data-add]").click();
        await app.waitForCalls("add_share", 2);
        await app.settle();
        assert.deepEqual(app.fixture.calls.filter((c) => c.cmd === "add_share")[1].args, {
          share: { path: projects, name: "Work", password: "secret", remote: true, readOnly: true },
        });
        assert.equal(await app.page.locator(".add-folder-card").count(), 0);
        assert.deepEqual(await card(app, "Work").locator(".share-title .pill").allTextContents(), ["password", "read-only"]);
        // The status lists every saved share, the missing USB drive too.
        assert.equal(await app.page.textContent("#shares-badge"), "3");

        // Stopped, the cards are drawn from the saved shares and the QR
        // cannot be made.
        await app.page.click("#sidebar-stop");
        await app.waitForCalls("stop_host", 1);
        await app.idle();
        await app.page.click("#join-device");
        await openShares(app);
        await card(app, "Photos").locator("[data-qr]").click();
        await app.idle();
        assert.equal(await app.page.textContent(".qr-card [data-qr]"), "QR");
      },
    );
  });
});

describe("adding a folder that is already shared", () => {
  test("is refused in the modal with a plain sentence, and the settings stay as they were", async () => {
    let docs;
    await withApp(
      env,
      alreadyHosting((home) => {
        docs = share("Docs", home.folder("Docs"));
        return [docs];
      }),
      async (app) => {
        await openShares(app);
        const before = await app.fixture.call("list_shares");
        await app.page.click("#add-folder");
        const add = app.page.locator(".add-folder-card");
        // The same folder by another path, under another name.
        app.answerFolders(`${docs.path}/.`);
        await add.locator("[data-choose]").click();
        await add.locator("#add-folder-name").fill("Docs again");
        await add.locator("[data-add]").click();
        await app.waitForCalls("add_share", 1);
        await app.idle();
        assert.equal(await add.locator("[data-error]").textContent(), "This folder is already shared.");
        assert.equal((await add.locator("[data-add]").textContent()).trim(), "Add folder");
        assert.deepEqual(await app.fixture.call("list_shares"), before);
        assert.equal((await app.fixture.call("list_shares")).value.length, 1);
        await add.locator("[data-cancel]").click();
        await app.statusPass();
        assert.equal(await app.page.locator("[data-card]").count(), 1);
        assert.equal(await app.page.textContent("#shares-badge"), "1");
      },
    );
  });
});

describe("a shared folder that vanishes while hosting", () => {
  test("is offered for removal once and no longer counted as shared", async () => {
    let docs;
    await withApp(
      env,
      alreadyHosting((home) => {
        docs = share("Docs", home.folder("Docs"));
        return [share("Photos", home.folder("Photos")), docs];
      }),
      async (app) => {
        await app.statusPass();
        assert.equal(await app.page.locator(".missing-card").count(), 0);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing.*2 folders/s);

        rmSync(docs.path, { recursive: true });
        await app.statusPass();
        const modal = app.page.locator(".missing-card");
        assert.deepEqual(await modal.locator(".row-title").allTextContents(), ["Docs"]);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing.*1 folder\b/s);
        assert.match(await app.page.textContent("#tab-content"), /Sharing 1 folder on /);

        // Closed without removing, it stays closed while the folder stays gone.
        await modal.locator("[data-done]").click();
        await app.statusPass();
        await app.statusPass();
        assert.equal(await app.page.locator(".missing-card").count(), 0);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing.*1 folder\b/s);
      },
    );
  });
});

describe("shared folders that are moved away and back while hosting", () => {
  test("keep their devices paired, and the notice and the counts follow them back", async () => {
    let docs;
    let music;
    let tokens;
    await withApp(
      env,
      {
        settings: (home) => {
          docs = share("Docs", home.folder("Docs", { "note.txt": "hello" }));
          music = share("Music", home.folder("Music"));
          return { shares: [share("Photos", home.folder("Photos")), docs, music] };
        },
        before: async (fixture, { port }) => {
          const status = await startHostFirst(fixture);
          await waitForHost(`http://127.0.0.1:${port}`);
          tokens = [];
          for (const [folder, name] of [[docs, "Pixel 9"], [docs, "iPad"], [music, "Laptop"]]) {
            tokens.push((await pairWithPin(port, folder.id, status.pin, name)).token);
          }
        },
      },
      async (app) => {
        await app.idle();
        await app.statusPass();
        const modal = app.page.locator(".missing-card");
        // What the window says of the folders: the notice's rows, and the
        // three counts of what is shared.
        const shown = async () => ({
          missing: await modal.locator(".row-title").allTextContents(),
          tile: (await app.page.textContent("#stat-folders .stat-value")).trim(),
          online: (await app.page.textContent("#tab-content")).match(/Sharing \d+ folders? on /)?.[0],
          foot: (await app.page.textContent("#sidebar-foot")).match(/\d+ folders?\b/)?.[0],
        });
        const counts = (n) => ({ tile: `${n}`, online: `Sharing ${n} folder${n === 1 ? "" : "s"} on `, foot: `${n} folder${n === 1 ? "" : "s"}` });
        assert.deepEqual(await shown(), { missing: [], ...counts(3) });

        const away = (folder) => renameSync(folder.path, `${folder.path} (away)`);
        const back = (folder) => renameSync(`${folder.path} (away)`, folder.path);
        // Each step, then what the window shows after a status pass.
        const steps = [
          [() => away(docs), ["Docs"], 2],
          [() => away(music), ["Docs", "Music"], 1],
          [() => back(music), ["Docs"], 2],
          [() => back(docs), [], 3],
        ];
        for (const [step, missing, sharing] of steps) {
          step();
          await app.statusPass();
          await app.idle();
          assert.deepEqual(await shown(), { missing, ...counts(sharing) }, `missing: ${missing}`);
        }
        assert.deepEqual(app.notifications, []);
        const status = await app.fixture.call("host_status");
        assert.deepEqual(status.value.shares.map((s) => [...s.devices].sort()), [[], ["Pixel 9", "iPad"], ["Laptop"]]);
        // The pairings held all along: the tokens work again.
        const listing = await fetch(`http://127.0.0.1:${app.port}/api/v1/shares/${docs.id}/files`, {
          headers: { authorization: `Bearer ${tokens[0]}` },
        });
        assert.equal(listing.status, 200);
      },
    );
  });
});
