// The Devices tab: the hosts this page is connected to or saved, and the
// devices paired with this host.
import { TEXTS, fill } from "./texts.js";
import { esc, relTime } from "./toolkit.js";
import { pill, emptyBlock } from "./dom.js";
import { icon } from "./icons.js";

export function devicesTab(page) {
  async function renderDevices(content, gen) {
    const devices = await page.listForTab("list_devices", gen, "devices");
    if (!devices) return;
    const viewed = page.viewedHosts();
    const viewedCard = viewed.length
      ? `<div class="card"><h3 class="card-title">${esc(TEXTS.connectedTo)} <span class="count">${viewed.length}</span></h3>
          ${viewed
            .map(
              (host) => `<div class="list-row"><span class="icon-square">${icon("devices")}</span>
                <div class="row-main"><div class="row-title">${esc(host.name || TEXTS.hostFallback)}</div><div class="mono muted ellipsis">${esc(host.base)}</div></div>
                ${host.live ? pill(TEXTS.pillConnected, "live") : pill(TEXTS.pillSaved)}</div>`,
            )
            .join("")}</div>`
      : "";
    const rows = devices.length
      ? devices
          .map(
            (device) => `<div class="list-row"><span class="icon-square">${icon("phone")}</span>
            <div class="row-main"><div class="row-title">${esc(device.name || TEXTS.deviceFallback)}</div>
              <div class="muted">${esc(fill(TEXTS.pairedLine, { share: device.share || TEXTS.noShareName, time: relTime(device.pairedAt) }))}</div></div>
            ${device.readOnly ? pill(TEXTS.pillReadOnly) : pill(TEXTS.pillFullAccess, "accent")}</div>`,
          )
          .join("")
      : emptyBlock([TEXTS.noDevices, TEXTS.noDevicesHint]);
    content.innerHTML = `${viewedCard}
      <div class="card"><h3 class="card-title">${esc(TEXTS.trustedDevices)}${devices.length ? ` <span class="count">${devices.length}</span>` : ""}</h3>${rows}</div>`;
  }

  return { renderDevices };
}
