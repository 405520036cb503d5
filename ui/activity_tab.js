// The Activity tab: what paired devices did, newest first.
import { TEXTS } from "./texts.js";
import { esc, relTime } from "./toolkit.js";
import { emptyBlock, drawIfChanged } from "./dom.js";
import { icon } from "./icons.js";

const ACT_META = {
  paired: { icon: "devices", color: "var(--accent)", verb: TEXTS.verbPaired },
  download: { icon: "file", color: "#2E7DF6", verb: TEXTS.verbDownloaded },
  upload: { icon: "file", color: "var(--live)", verb: TEXTS.verbUploaded },
};

export function activityTab(page) {
  async function renderActivity(content, gen) {
    const events = await page.listForTab("list_activity", gen, "activity");
    if (!events) return;
    const rows = events.length
      ? events
          .map((event) => {
            const meta = ACT_META[event.kind] ?? { icon: "activity", color: "var(--muted)", verb: event.kind };
            const where = event.share ? `${esc(event.share)} · ` : "";
            return `<div class="list-row"><span class="icon-square tinted" style="--tint:${meta.color}">${icon(meta.icon)}</span>
              <div class="row-main"><div class="row-title">${esc(event.device || TEXTS.aDevice)} ${esc(meta.verb)}${event.detail ? ` <span class="mono muted">${esc(event.detail)}</span>` : ""}</div>
                <div class="muted">${where}${esc(relTime(event.at))}</div></div></div>`;
          })
          .join("")
      : emptyBlock([TEXTS.noActivity, TEXTS.noActivityHint]);
    drawIfChanged(content, `<div class="card"><h3 class="card-title">${esc(TEXTS.activityLog)}</h3>${rows}</div>`);
  }

  return { renderActivity };
}
