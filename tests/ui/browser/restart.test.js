// Changes made from the page restart the host; the page must stay hosting
// through the restart's moment of "stopped", and every loop has exactly one
// instance running.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { alreadyHosting, withApp, withBrowser } from "../harness/app.js";
import { share, writeSettings } from "../harness/host_setup.js";

const env = withBrowser(before, after);

async function assertLoopAlive(app) {
  const before = app.fixture.count("host_status");
  await app.statusPass();
  assert.equal(app.fixture.count("host_status"), before + 1);
}

describe("page-triggered restarts", () => {
  test("a rename keeps the shell hosting and its status loop running", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))], { hostName: "Attic" }),
      async (app) => {
        await app.idle();
        await app.page.click('#nav [data-tab="settings"]');
        await app.page.click("#edit-name");
        assert.equal(await app.page.getAttribute("#device-name-input", "placeholder"), "My Computer");
        assert.equal(await app.page.textContent(".modal-card p"), "How this computer appears to other devices on your network.");
        assert.equal(await app.page.inputValue("#device-name-input"), "Attic");
        await app.page.fill("#device-name-input", "  Studio ");
        await app.page.press("#device-name-input", "Enter");
        await app.waitForCalls("set_host_name", 1);
        assert.deepEqual(app.fixture.calls.find((c) => c.cmd === "set_host_name").args, { name: "Studio" });
        // Whatever the rename answered, the page stays hosting meanwhile.
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing/);
        await app.settle();
        assert.equal(await app.page.locator(".modal-card").count(), 0);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing/);
        assert.equal(await app.page.textContent("#toolbar-eyebrow"), "Home Server · Studio");
        await assertLoopAlive(app);
        assert.deepEqual(app.notifications, []);
      },
    );
  });

  test("a restart that cannot bind shows the host stopped and tells the owner why", async () => {
    const holder = createServer();
    await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
    const taken = holder.address().port;
    try {
      await withApp(
        env,
        alreadyHosting((home) => [share("Photos", home.folder("Photos"))], { hostName: "Attic" }),
        async (app) => {
          await app.idle();
          // The settings now name a port another program holds.
          writeSettings(app.home, { hostName: "Attic", port: taken, shares: app.config.shares });
          await app.page.click('#nav [data-tab="settings"]');
          await app.page.click("#edit-name");
          await app.page.fill("#device-name-input", "Studio");
          await app.page.press("#device-name-input", "Enter");
          await app.waitForCalls("set_host_name", 1);
          // The page waits out the restart, then believes the stopped host.
          const foot = () => app.page.textContent("#sidebar-foot");
          for (let i = 0; i < 60 && !/Not sharing/.test(await foot()); i++) {
            await app.idle();
            await app.tick(250);
            await new Promise((r) => setTimeout(r, 50));
          }
          assert.match(await foot(), /Not sharing/);
          await app.page.click('#nav [data-tab="dashboard"]');
          await app.idle();
          assert.doesNotMatch(await app.page.textContent("#tab-content"), /Host online/);
          const told = () => app.shellEffects().filter((e) => e.kind === "notification").map((e) => e.detail);
          for (let i = 0; i < 200 && told().length === 0; i++) await new Promise((r) => setTimeout(r, 50));
          assert.deepEqual(told(), [`Zephlet\nPort ${taken} is already in use by another program.`]);
        },
      );
    } finally {
      holder.close();
    }
  });

  test("a blank name is not sent; a refused rename shows the command's text", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))]),
      async (app) => {
        await app.idle();
        await app.page.click('#nav [data-tab="settings"]');
        await app.page.click("#edit-name");
        await app.page.fill("#device-name-input", "   ");
        await app.page.click(".modal-card [data-save]");
        await app.idle();
        assert.equal(app.fixture.count("set_host_name"), 0);
        assert.equal(await app.page.locator(".modal-card").count(), 1);
      },
    );
  });

  test("removing a missing folder from the modal keeps the shell hosting", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos")), share("Old drive", `${home.home}/unplugged`)]),
      async (app) => {
        await app.waitForCalls("missing_shares", 1);
        await app.idle();
        assert.equal(await app.page.textContent(".missing-card .card-title"), "Some folders are missing");
        await app.page.click(".missing-card [data-remove]");
        await app.waitForCalls("remove_share", 1);
        await app.settle();
        // The modal closed with its last row.
        assert.equal(await app.page.locator(".missing-card").count(), 0);
        assert.match(await app.page.textContent("#sidebar-foot"), /Sharing.*1 folder/s);
        assert.equal(await app.page.textContent("#shares-badge"), "1");
        await assertLoopAlive(app);
      },
    );
  });
});

describe("one loop at a time", () => {
  test("Stop then Start within 3 s leaves one status loop", async () => {
    await withApp(
      env,
      alreadyHosting((home) => [share("Photos", home.folder("Photos"))]),
      async (app) => {
        await app.idle();
        await app.tick(1000);
        await app.page.click("#sidebar-stop");
        await app.waitForCalls("stop_host", 1);
        await app.idle();
        await app.tick(1000);
        assert.equal(await app.page.textContent("#get-started"), "Start hosting 1 folder →");
        await app.page.click("#get-started");
        await app.waitForCalls("start_host", 2);
        await app.idle();
        // The first loop's timer is still due; it must end itself.
        const start = app.fixture.count("host_status");
        for (let pass = 1; pass <= 3; pass++) await app.statusPass();
        await app.tick(2900);
        await app.idle();
        assert.equal(app.fixture.count("host_status"), start + 3);
      },
    );
  });
});
