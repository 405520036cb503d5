// How the page lays out what it draws: words that must not break, and a
// modal at the window's minimum size.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startHostFirst, withApp, withBrowser } from "../harness/app.js";
import { share } from "../harness/host_setup.js";

const env = withBrowser(before, after);

const hosting = {
  settings: (home) => ({ shares: [share("Docs", home.folder("Docs"))] }),
  before: (fixture) => startHostFirst(fixture),
};

describe("layout", () => {
  test("“Wi-Fi” in the share-access card stays on one line at every width", async () => {
    await withApp(env, hosting, async (app) => {
      await app.idle();
      const broken = await app.page.evaluate(() => {
        const card = [...document.querySelectorAll("#tab-content .card")].find((c) => c.querySelector("#remote-row"));
        // The lines that "Wi-Fi" of the card's text lies on.
        const linesOfWifi = () => {
          const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
          const nodes = [];
          let text = "";
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            nodes.push([node, text.length]);
            text += node.data;
          }
          const at = text.indexOf("Wi-Fi");
          if (at < 0) return null;
          const locate = (offset) => {
            const [node, start] = nodes.filter(([, s]) => s <= offset).at(-1);
            return [node, offset - start];
          };
          const range = document.createRange();
          range.setStart(...locate(at));
          const [endNode, endOffset] = locate(at + "Wi-Fi".length - 1);
          range.setEnd(endNode, endOffset + 1);
          return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
        };
        const widths = [];
        for (let width = 140; width <= 460; width += 2) {
          card.style.width = `${width}px`;
          const lines = linesOfWifi();
          if (lines === null) return ["no Wi-Fi in the card"];
          if (lines !== 1) widths.push(width);
        }
        return widths;
      });
      assert.deepEqual(broken, [], "widths at which “Wi-Fi” breaks");
    });
  });

  test("at the window's minimum size the add-folder modal shows whole, scrolling", async () => {
    await withApp(env, hosting, async (app) => {
      await app.page.setViewportSize({ width: 880, height: 620 });
      await app.idle();
      await app.page.click('#nav [data-tab="shares"]');
      await app.idle();
      await app.page.click("#add-folder");
      const seen = await app.page.evaluate(async () => {
        const overlay = document.querySelector(".modal-overlay");
        const card = overlay.querySelector(".add-folder-card");
        // Past the pop-in animation.
        await Promise.all(card.getAnimations().concat(overlay.getAnimations()).map((a) => a.finished));
        const top = card.getBoundingClientRect().top;
        overlay.scrollTop = overlay.scrollHeight;
        const add = card.querySelector("[data-add]").getBoundingClientRect();
        return { top, addTop: add.top, addBottom: add.bottom, height: innerHeight, cardHeight: card.offsetHeight };
      });
      assert.ok(seen.cardHeight > 0);
      assert.ok(seen.top >= 0, `the card's top is cut off: ${JSON.stringify(seen)}`);
      assert.ok(seen.addTop >= 0 && seen.addBottom <= seen.height, `the Add button cannot be reached: ${JSON.stringify(seen)}`);
    });
  });
});
