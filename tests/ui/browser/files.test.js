// The Files tab on real shares of a running host: navigation, the filter,
// previews with their failure texts, and listings that arrive out of order.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { UI_ROOT, alreadyHosting, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";

const env = withBrowser(before, after);

const PREVIEW_LIMIT = 2 * 1024 * 1024;

let photos;
let music;
const tree = (home) => {
  photos = share(
    "Photos",
    home.folder("Photos", {
      "b.txt": "bee",
      "a.txt": "a",
      "A/inner.md": "# Inner",
      "Trip/2024/": "",
      "notes.md": "# Notes\n- one\n- two\n[bad](javascript:alert(1)) [good](https://example.org/x)\n<script>window.hacked = 1</script>",
      "log.txt": "<b>not bold</b>\nline two",
      "big.txt": "x".repeat(PREVIEW_LIMIT + 1),
      "bad.txt": Buffer.from([0x41, 0xff, 0xfe]),
      README: "plain",
      "notes.docx": "docx",
      "mark.png": readFileSync(join(UI_ROOT, "logo-mark.png")),
      "song.mp3": "mp3",
    }),
  );
  music = share("Music", home.folder("Music", { "track.wav": "wav" }));
  return [photos, music];
};

const rowNames = (app) => app.page.$$eval("#file-rows .file-row .file-name", (rows) => rows.map((r) => r.textContent));
const crumb = (app) => app.page.textContent("#files-crumb");

async function openFiles(app) {
  await app.idle();
  await app.page.click('#nav [data-tab="files"]');
  await app.waitForCalls("list_dir", 1);
  await app.idle();
}

async function openRow(app, name) {
  const calls = app.fixture.count("list_dir");
  await app.page.click(`#file-rows .file-row:has(.file-name:text-is("${name}"))`);
  await app.waitForCalls("list_dir", calls + 1);
  await app.idle();
}

describe("Files tab", () => {
  test("navigation through folders, the .. rules and the filter", async () => {
    await withApp(env, alreadyHosting(tree), async (app) => {
      await openFiles(app);
      assert.deepEqual(
        await app.page.$$eval(".share-chip", (chips) => chips.map((c) => [c.textContent.trim(), c.classList.contains("active")])),
        [["Photos", true], ["Music", false]],
      );
      assert.equal(await crumb(app), "Photos /");
      assert.deepEqual(await rowNames(app), [
        "A", "Trip", "a.txt", "b.txt", "bad.txt", "big.txt", "log.txt", "mark.png", "notes.docx", "notes.md", "README", "song.mp3",
      ]);
      const row = (name) => app.page.locator(`#file-rows .file-row:has(.file-name:text-is("${name}"))`);
      assert.equal(await row("A").locator(".chevron").textContent(), "›");
      assert.equal(await row("A").locator(".mono").textContent(), "");
      assert.match(await row("a.txt").textContent(), /a\.txt\s*1 B\s*\d{4}-\d\d-\d\d/);
      assert.match(await row("big.txt").textContent(), /2\.0 MB/);
      assert.equal(await row("song.mp3").locator("[data-preview]").getAttribute("title"), "Play");
      assert.equal(await row("mark.png").locator("[data-preview]").getAttribute("title"), "View");

      await openRow(app, "Trip");
      assert.equal(await crumb(app), "Photos /Trip");
      assert.deepEqual(await rowNames(app), ["..", "2024"]);
      await openRow(app, "2024");
      assert.equal(await crumb(app), "Photos /Trip/2024");
      // An empty sub-folder shows only "..".
      assert.deepEqual(await rowNames(app), [".."]);
      assert.equal(await app.page.locator("#file-rows .empty").count(), 0);
      assert.deepEqual(app.fixture.calls.filter((c) => c.cmd === "list_dir").at(-1).args, { shareId: photos.id, path: "/Trip/2024" });
      await openRow(app, "..");
      assert.equal(await crumb(app), "Photos /Trip");
      await app.page.fill("#files-search", "zzz");
      assert.deepEqual(await rowNames(app), [".."]);
      await openRow(app, "..");
      assert.equal(await crumb(app), "Photos /");

      // The filter works on the loaded listing, without a command.
      const calls = app.fixture.calls.length;
      await app.page.fill("#files-search", "TXT");
      assert.deepEqual(await rowNames(app), ["a.txt", "b.txt", "bad.txt", "big.txt", "log.txt"]);
      await app.page.fill("#files-search", "zzz");
      assert.deepEqual(await rowNames(app), []);
      assert.equal(await app.page.textContent("#file-rows .empty"), "This folder is empty.");
      assert.equal(app.fixture.calls.length, calls);

      // Refresh reads the folder again.
      await app.page.fill("#files-search", "");
      writeFileSync(join(photos.path, "new.txt"), "new");
      const listings = app.fixture.count("list_dir");
      await app.page.click("#files-refresh");
      await app.waitForCalls("list_dir", listings + 1);
      await app.idle();
      assert.ok((await rowNames(app)).includes("new.txt"));

      // Another share opens at its root; the tab returns to the same place.
      await app.page.click('.share-chip:has-text("Music")');
      await app.idle();
      assert.equal(await crumb(app), "Music /");
      assert.deepEqual(await rowNames(app), ["track.wav"]);
      await app.page.click('#nav [data-tab="dashboard"]');
      await app.page.click('#nav [data-tab="files"]');
      await app.idle();
      assert.equal(await crumb(app), "Music /");
    });
  });

  test("previews: Markdown, text, media from the file server, and each failure in its own words", async () => {
    await withApp(env, alreadyHosting(tree), async (app) => {
      await openFiles(app);
      const preview = async (name) => {
        await app.page.click(`#file-rows .file-row:has(.file-name:text-is("${name}"))`);
        await app.idle();
        assert.equal(await app.page.getAttribute(".preview-card .preview-name", "title"), name);
      };
      const body = () => app.page.locator(".preview-card .preview-body");

      await preview("notes.md");
      assert.equal(await body().locator("h1").textContent(), "Notes");
      assert.deepEqual(await body().locator("li").allTextContents(), ["one", "two"]);
      assert.deepEqual(await body().locator("a").evaluateAll((a) => a.map((x) => [x.textContent, x.href, x.target, x.rel])), [
        ["good", "https://example.org/x", "_blank", "noopener noreferrer"],
      ]);
      assert.match(await body().textContent(), /\[bad\]\(javascript:alert\(1\)\)/);
      assert.match(await body().textContent(), /<script>window\.hacked = 1<\/script>/);
      assert.equal(await app.page.evaluate(() => window.hacked), undefined);
      await app.page.keyboard.press("Escape");
      assert.equal(await app.page.locator(".preview-card").count(), 0);

      await preview("log.txt");
      assert.equal(await body().locator("pre.text-body").textContent(), "<b>not bold</b>\nline two");
      assert.equal(await body().locator("b").count(), 0);
      await app.page.click(".preview-card [data-close]");

      for (const [name, reason] of [
        ["big.txt", "file too large to preview"],
        ["bad.txt", "stream did not contain valid UTF-8"],
      ]) {
        await preview(name);
        assert.deepEqual(await body().locator(".preview-failed div").allTextContents(), ["Couldn't preview this file.", reason]);
        await app.page.click(".modal-overlay", { position: { x: 5, y: 5 } });
        assert.equal(await app.page.locator(".preview-card").count(), 0);
      }

      for (const name of ["README", "notes.docx"]) {
        await preview(name);
        assert.deepEqual(await body().locator(".empty div").allTextContents(), [
          "No in-app preview for this file type.",
          "Use Open externally to view it.",
        ]);
        assert.equal(await body().locator(".empty b").textContent(), "Open externally");
        await app.page.keyboard.press("Escape");
      }
      assert.equal(app.fixture.count("file_path"), 0);

      // An image comes from the shell's file server and is drawn.
      await app.page.click('#file-rows .file-row:has(.file-name:text-is("mark.png")) [data-preview]');
      await app.page.waitForFunction(() => document.querySelector(".preview-card img.preview-media")?.naturalWidth > 0);
      const file = app.fixture.calls.find((c) => c.cmd === "file_path");
      assert.deepEqual(file.args, { shareId: photos.id, path: "/mark.png" });
      assert.equal(file.answer.value, join(photos.path, "mark.png"));
      assert.equal(await body().locator("img").getAttribute("src"), app.ui.fileUrl(file.answer.value));

      // Open externally hands the file to the system; a file gone since the
      // listing says why in a message box.
      await app.page.click(".preview-card [data-external]");
      await app.waitForCalls("open_external", 1);
      assert.equal(app.answersOf("open_external")[0].ok, true);
      await app.page.keyboard.press("Escape");
      rmSync(join(photos.path, "song.mp3"));
      await app.page.click('#file-rows .file-row:has(.file-name:text-is("song.mp3"))');
      await app.idle();
      await app.page.click(".preview-card [data-external]");
      await app.waitForCalls("open_external", 2);
      await app.idle();
      assert.deepEqual(app.dialogs, [
        { dialog: "message", message: "path not found inside shared folder", title: "Could not open", kind: "error" },
      ]);
      assert.deepEqual(await body().locator(".preview-failed div").allTextContents(), [
        "Couldn't preview this file.",
        "path not found inside shared folder",
      ]);
    });
  });

  test("a slower, older listing never replaces the folder opened after it", async () => {
    await withApp(env, alreadyHosting(tree), async (app) => {
      await openFiles(app);
      const slow = app.fixture.hold("list_dir");
      await app.page.click('#file-rows .file-row:has(.file-name:text-is("A"))');
      const slowCall = await slow.arrived;
      assert.equal(slowCall.args.path, "/A");
      // The root's rows are still shown and act on the root, not on /A.
      await app.page.click('#file-rows .file-row:has(.file-name:text-is("Trip"))');
      await app.waitForAnswer("list_dir", 3);
      assert.equal(app.fixture.calls.filter((c) => c.cmd === "list_dir")[2].args.path, "/Trip");
      await app.page.waitForFunction(() => document.getElementById("files-crumb").textContent.endsWith("/Trip"));
      assert.deepEqual(await rowNames(app), ["..", "2024"]);
      slow.release();
      await app.idle();
      assert.equal(await crumb(app), "Photos /Trip");
      assert.deepEqual(await rowNames(app), ["..", "2024"]);
      await openRow(app, "..");
      assert.equal(await crumb(app), "Photos /");
    });
  });

  test("with the host stopped the listing says so; a removed share gives way to the first one", async () => {
    await withApp(env, alreadyHosting(tree), async (app) => {
      await openFiles(app);
      await app.page.click('.share-chip:has-text("Music")');
      await app.idle();
      assert.equal(await crumb(app), "Music /");
      // Music goes away from elsewhere; the next drawing shows Photos' root.
      assert.equal((await app.fixture.call("remove_share", { id: music.id })).ok, true);
      await app.hostRunning();
      await app.statusPass();
      await app.page.click('#nav [data-tab="dashboard"]');
      await app.page.click('#nav [data-tab="files"]');
      await app.idle();
      assert.equal(await crumb(app), "Photos /");
      assert.deepEqual(await app.page.$$eval(".share-chip", (c) => c.map((x) => x.textContent.trim())), ["Photos"]);

      await app.page.click("#sidebar-stop");
      await app.waitForCalls("stop_host", 1);
      await app.openViewer();
      await openFiles(app);
      assert.equal(await app.page.textContent("#file-rows .empty"), "host is not running");
    });
  });
});
