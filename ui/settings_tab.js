// The Settings tab: the host's name (and its edit), its network and
// reach, developer facts, the apps for other screens, the legal pages, how
// sharing works, and stopping.
import { TEXTS } from "./texts.js";
import { esc, productLink } from "./toolkit.js";
import { KEYS } from "./storage.js";
import { copyBtn, wireCopies, openModal } from "./dom.js";
import { icon } from "./icons.js";

export function settingsTab(page) {
  const { state } = page;
  const $ = (id) => document.getElementById(id);

  function settingsRow(title, text, action) {
    return `<div class="settings-row"><div class="row-main"><div class="row-title">${esc(title)}</div>${text ? `<div class="muted">${text}</div>` : ""}</div>${action ?? ""}</div>`;
  }

  function renderSettings(content) {
    const status = state.status ?? {};
    const shares = status.shares ?? [];
    const wifi = state.wifi
      ? `<span class="wifi-on">${icon("wifi")}</span> ${esc(state.wifi)}`
      : esc(TEXTS.wiredUnknown);
    const lanUrl = status.lanUrl ?? "";
    const port = lanUrl ? lanUrl.slice(lanUrl.lastIndexOf(":") + 1) : "";
    const devRows = state.devMode
      ? [
          settingsRow(TEXTS.localAddress, "", copyBtn(lanUrl, { size: 13, compact: true })),
          settingsRow(TEXTS.port, "", `<span class="mono">${esc(port || TEXTS.noShareName)}</span>`),
          status.publicUrl ? settingsRow(TEXTS.relayLink, "", copyBtn(status.publicUrl, { size: 13, compact: true })) : "",
          settingsRow(TEXTS.network, "", `<span>${esc(state.wifi || TEXTS.wiredUnknown)}</span>`),
        ].join("")
      : "";
    const howRows = [
      [TEXTS.howShareTitle, TEXTS.howShareText],
      [TEXTS.howOpenTitle, TEXTS.howOpenText],
      [TEXTS.howBrowseTitle, TEXTS.howBrowseText],
    ]
      .map(([title, text], i) => `<div class="settings-row"><span class="step-number">${i + 1}</span><div class="row-main"><div class="row-title">${esc(title)}</div><div class="muted">${esc(text)}</div></div></div>`)
      .join("");
    content.innerHTML = `
      <div class="card"><h3 class="card-title">${esc(TEXTS.cardHost)}</h3>
        ${settingsRow(TEXTS.deviceName, esc(status.hostName ?? ""), `<button type="button" class="btn small" id="edit-name">${esc(TEXTS.edit)}</button>`)}
        ${settingsRow(TEXTS.wifiNetwork, wifi)}
        ${settingsRow(TEXTS.foldersShared, esc(shares.length))}
        ${settingsRow(TEXTS.remoteAccess, esc(status.publicUrl ? TEXTS.on : TEXTS.off))}
      </div>
      <div class="card"><h3 class="card-title">${esc(TEXTS.cardAdvanced)}</h3>
        ${settingsRow(TEXTS.developerMode, esc(TEXTS.developerModeHint), `<button type="button" class="switch${state.devMode ? " on" : ""}" id="devmode-toggle" role="switch" aria-checked="${state.devMode}"><span class="knob"></span></button>`)}
        ${devRows}
      </div>
      <div class="card"><h3 class="card-title">${esc(TEXTS.cardEverywhere)}</h3>
        ${settingsRow(TEXTS.everyScreen, esc(TEXTS.everyScreenText), `<button type="button" class="btn small" id="get-apps">${esc(TEXTS.getApps)}</button>`)}
      </div>
      <div class="card"><h3 class="card-title">${esc(TEXTS.cardLegal)}</h3>
        ${settingsRow(TEXTS.privacyPolicy, esc(TEXTS.privacyText), `<button type="button" class="btn small" id="open-privacy">${esc(TEXTS.open)}</button>`)}
        ${settingsRow(TEXTS.termsOfUse, esc(TEXTS.termsText), `<button type="button" class="btn small" id="open-terms">${esc(TEXTS.open)}</button>`)}
      </div>
      <div class="card"><h3 class="card-title">${esc(TEXTS.cardHowTo)}</h3>${howRows}</div>
      <button type="button" class="btn danger full" id="stop-sharing">${esc(TEXTS.stopSharing)}</button>`;
    $("edit-name").addEventListener("click", () => editDeviceName());
    $("devmode-toggle").addEventListener("click", () => {
      state.devMode = !state.devMode;
      page.store.set(KEYS.devMode, state.devMode ? "1" : "0");
      page.renderTab();
    });
    $("get-apps").addEventListener("click", () => page.openUrl(productLink(page.config.productUrl)));
    $("open-privacy").addEventListener("click", () => page.openUrl(productLink(page.config.productUrl, "/privacy")));
    $("open-terms").addEventListener("click", () => page.openUrl(productLink(page.config.productUrl, "/terms")));
    $("stop-sharing").addEventListener("click", (event) => page.stopHost(event.currentTarget));
    wireCopies(content);
  }

  function editDeviceName() {
    const modal = openModal(`
      <h2 class="card-title">${esc(TEXTS.deviceName)}</h2>
      <p class="muted">${esc(TEXTS.deviceNameText)}</p>
      <input class="field" id="device-name-input" type="text" placeholder="${esc(TEXTS.deviceNamePlaceholder)}" value="${esc(state.status?.hostName ?? "")}">
      <div class="modal-actions">
        <button type="button" class="btn" data-cancel>${esc(TEXTS.cancel)}</button>
        <button type="button" class="btn primary" data-save>${esc(TEXTS.save)}</button>
      </div>`);
    const input = modal.card.querySelector("#device-name-input");
    input.focus();
    input.select();
    const save = async () => {
      const name = input.value.trim();
      if (!name) return;
      let answer;
      try {
        answer = await page.invoke("set_host_name", { name });
      } catch (err) {
        page.message(page.errorText(err), TEXTS.renameFailedTitle, "error");
        return;
      }
      modal.close();
      if (answer && answer.running) {
        page.acceptRunning(answer);
        page.renderTab();
        page.updateShell();
      } else {
        await page.settleAfterChange(answer?.shares, answer?.hostName ? { hostName: answer.hostName } : {});
      }
    };
    modal.card.querySelector("[data-cancel]").addEventListener("click", modal.close);
    modal.card.querySelector("[data-save]").addEventListener("click", save);
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") save();
    });
  }

  return { renderSettings };
}
