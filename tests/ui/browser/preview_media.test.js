// Previews of video and audio: closing one stops its media for good, also
// media whose file address arrived after the close.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { alreadyHosting, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";

const env = withBrowser(before, after);

// A playable WAV file: `seconds` of a quiet 440 Hz tone, 8 kHz, 16-bit mono.
function toneWav(seconds) {
  const rate = 8000;
  const samples = rate * seconds;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(800 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return wav;
}

async function openFiles(app) {
  await app.idle();
  await app.page.click('#nav [data-tab="files"]');
  await app.waitForCalls("list_dir", 1);
  await app.idle();
}

describe("media previews", () => {
  test("closing a preview stops and empties its media, also media whose address came after the close", async () => {
    const sounds = (home) => [share("Sounds", home.folder("Sounds", { "long.wav": toneWav(30), "late.wav": toneWav(30) }))];
    await withApp(env, alreadyHosting(sounds), async (app) => {
      await openFiles(app);
      // Every media element the page starts, whether or not it is in the page.
      await app.page.evaluate(() => {
        window.played = [];
        const play = HTMLMediaElement.prototype.play;
        HTMLMediaElement.prototype.play = function () {
          window.played.push(this);
          return play.call(this);
        };
      });
      const played = () =>
        app.page.evaluate(() =>
          window.played.map((m) => ({ paused: m.paused, src: m.getAttribute("src"), emptied: m.readyState === m.HAVE_NOTHING, inPage: m.isConnected })),
        );
      const stopped = { paused: true, src: null, emptied: true, inPage: false };

      await app.page.click('#file-rows .file-row:has(.file-name:text-is("long.wav"))');
      await app.page.waitForFunction(() => window.played.length === 1 && window.played[0].currentTime > 0);
      await app.page.click(".preview-card [data-close]");
      assert.deepEqual(await played(), [stopped]);

      const late = app.fixture.hold("file_path");
      await app.page.click('#file-rows .file-row:has(.file-name:text-is("late.wav"))');
      await late.arrived;
      await app.page.keyboard.press("Escape");
      late.release();
      await app.waitForAnswer("file_path", 2);
      await app.idle();
      assert.deepEqual(await played(), [stopped]);
      assert.equal(await app.page.locator(".preview-card, audio, video").count(), 0);
    });
  });
});
