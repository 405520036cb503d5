// The first-folder setup end to end, with the folder dialog scripted, and a
// retry after a failed start that does not save the folder twice.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { withApp, withBrowser } from "../harness/app.js";

const env = withBrowser(before, after);

async function openSetup(app, folder) {
  await app.idle();
  await app.page.click("#get-started");
  app.answerFolders(folder);
  await app.page.click("#choose-folder");
  await app.idle();
}

describe("first-folder setup", () => {
  test("a chosen folder is shared under the typed name and hosting starts", async () => {
    let folder;
    await withApp(
      env,
      {
        settings: (home) => {
          folder = home.folder("Holiday photos", { "beach.jpg": "jpeg" });
          return {};
        },
        // Old enough and often enough opened for the rating prompt.
        storage: { "zp-launch-count": "4", "zp-first-seen": String(Date.parse("2026-12-01T00:00:00Z")) },
      },
      async (app) => {
        await openSetup(app, null);
        // A cancelled dialog changes nothing.
        assert.equal(await app.page.textContent("#folder-path"), "No folder selected");
        assert.equal(await app.page.isDisabled("#start-sharing"), true);
        app.answerFolders(folder);
        await app.page.click("#choose-folder");
        await app.idle();
        assert.equal(await app.page.textContent("#folder-path"), folder);
        assert.equal(await app.page.textContent("#folder-hint"), "Ready to share");
        assert.equal(await app.page.getAttribute("#hostname-input", "placeholder"), "My Computer");
        await app.page.fill("#hostname-input", "Beach");
        await app.page.click('#scope-seg [data-scope="anywhere"]');
        await app.page.click('#scope-seg [data-scope="local"]');
        await app.page.click("#readonly-toggle");

        const hold = app.fixture.hold("start_host");
        await app.page.click("#start-sharing");
        await hold.arrived;
        // While the start is under way the button is busy.
        assert.equal(await app.page.isDisabled("#start-sharing"), true);
        assert.equal((await app.page.textContent("#start-sharing")).trim(), "Starting…");
        hold.release();
        await app.waitForCalls("pairing_qr", 1);
        await app.idle();

        const add = app.fixture.calls.find((c) => c.cmd === "add_share");
        assert.deepEqual(add.args, { share: { path: folder, name: "Beach", remote: false, readOnly: true } });
        assert.equal(await app.page.textContent("#toolbar-eyebrow"), "Home Server · Test Host");
        const status = app.fixture.calls.find((c) => c.cmd === "start_host").answer.value;
        assert.equal(status.running, true);
        assert.deepEqual(status.shares.map((s) => [s.name, s.readOnly, s.scope]), [["Beach", true, "local"]]);

        // The rating gate passed: the prompt opens 700 ms later, and even
        // "Maybe later" restarts the five-day pause.
        assert.equal(await app.page.locator(".rate-card").count(), 0);
        await app.tick(700);
        assert.equal(await app.page.textContent(".rate-card .card-title"), "Enjoying Zephlet?");
        await app.page.click('.rate-card [data-rate="later"]');
        const storage = await app.page.evaluate(() => ({ ...localStorage }));
        assert.equal(storage["zp-rate-last"], String(Date.parse("2026-12-14T12:00:00Z")));
        assert.equal(storage["zp-rate-done"], undefined);
      },
    );
  });

  test("a retry after a failed start does not add the same folder again", async () => {
    let folder;
    await withApp(
      env,
      {
        settings: (home) => {
          folder = home.folder("Music");
          // Not an address literal: every start fails after the share is saved.
          return { bind: "localhost" };
        },
      },
      async (app) => {
        await openSetup(app, folder);
        await app.page.click("#start-sharing");
        await app.waitForCalls("start_host", 1);
        await app.idle();
        assert.equal(await app.page.textContent("#setup-error"), "invalid bind address");
        assert.equal(await app.page.isDisabled("#start-sharing"), false);
        assert.equal((await app.page.textContent("#start-sharing")).trim(), "Start sharing");

        await app.page.click("#start-sharing");
        await app.waitForCalls("start_host", 2);
        await app.idle();
        assert.equal(app.fixture.count("add_share"), 1);
        const saved = await app.fixture.call("list_shares");
        assert.deepEqual(saved.value.map((s) => s.path), [folder]);
        assert.equal(await app.page.textContent("#setup-error"), "invalid bind address");
      },
    );
  });

  test("a folder that cannot be added shows the command's text", async () => {
    await withApp(env, {}, async (app) => {
      await openSetup(app, "/nonexistent/quillet-test-folder");
      await app.page.click("#start-sharing");
      await app.waitForCalls("add_share", 1);
      await app.idle();
      assert.equal(await app.page.textContent("#setup-error"), "folder not found: /nonexistent/quillet-test-folder");
      assert.equal(app.fixture.count("start_host"), 0);
    });
  });

  test("skipping the setup opens the viewer shell", async () => {
    await withApp(env, {}, async (app) => {
      await app.idle();
      await app.page.click("#get-started");
      await app.page.click("#skip-folder");
      await app.idle();
      assert.equal(await app.page.textContent("#toolbar-eyebrow"), "Zephlet · viewer");
      assert.equal(await app.page.textContent("#tab-title"), "Connect to devices");
    });
  });
});
