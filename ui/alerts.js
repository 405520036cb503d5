// Notifications are sent on transitions only. These pure steps compare the
// alert memory with a newly accepted status and say what to raise.
import { TEXTS, fill } from "./texts.js";

// Every paired device of a status, keyed by device name and share id. The
// key maps back to the name, so a name that holds "|" stays whole.
export function pairedDevices(status) {
  const devices = new Map();
  for (const share of status?.shares ?? []) {
    for (const name of share.devices ?? []) devices.set(`${name}|${share.id}`, name);
  }
  return devices;
}

// The alerts for devices seen before and missing now; none on the first
// status (previous null), which only sets the baseline.
export function unpairAlerts(previous, current) {
  if (!previous) return [];
  const alerts = [];
  for (const [key, name] of previous) {
    if (!current.has(key)) {
      alerts.push({
        title: TEXTS.alertDeviceRemoved,
        body: fill(TEXTS.alertDeviceRemovedBody, { name: name || TEXTS.aDevice }),
      });
    }
  }
  return alerts;
}

export function hasRemoteShare(status) {
  return (status?.shares ?? []).some((share) => share.scope === "remote");
}

// The remote-link memory while a restart made here drops and remakes a
// link that was up: the link is expected back, so neither the drop nor the
// return is news. It ends when the link is seen up again.
export const LINK_RESTARTING = "restarting";

// The remote-link memory from the moment the page restarts the host: unknown,
// or LINK_RESTARTING when the link was up.
export const remoteLinkAtRestart = (previousUp) => (previousUp === true ? LINK_RESTARTING : null);

// Whether a link through the relay is encrypted: only as far as its own
// address is. A plain http:// (ws://) relay carries the PIN and the files
// in the clear.
export const isSecureLink = (url) => /^(https|wss):\/\//i.test(url ?? "");

// The remote-link check. `previousUp` is true, false, null (unknown) or
// LINK_RESTARTING; `lastUrl` is the public URL the link last had, which
// says whether the link that dropped was a secure one. Answers the new
// memory (`up`, and `url`, the link's address as last seen) and the alert
// to raise, if any.
export function remoteLinkCheck(previousUp, status, lastUrl = "") {
  const url = status?.publicUrl || lastUrl;
  if (!hasRemoteShare(status)) return { up: null, url: "", alert: null };
  const up = Boolean(status.publicUrl);
  if (previousUp === LINK_RESTARTING) return { up: up || LINK_RESTARTING, url, alert: null };
  let alert = null;
  if (previousUp !== null && previousUp !== up) {
    alert = up
      ? { title: TEXTS.alertRemoteOnline, body: TEXTS.alertRemoteOnlineBody }
      : {
          title: TEXTS.alertRemoteOffline,
          body: isSecureLink(lastUrl) ? TEXTS.alertRemoteOfflineBody : TEXTS.alertRemoteOfflinePlainBody,
        };
  }
  return { up, url, alert };
}

// The Wi-Fi check after a reconnect attempt. `name` is what was read (null
// when nothing could be read).
export function wifiCheck(previousName, name) {
  if (!name) return { previous: previousName, alert: null };
  const alert =
    previousName && previousName !== name
      ? { title: TEXTS.alertNetworkChanged, body: fill(TEXTS.alertNetworkChangedBody, { ssid: name }) }
      : null;
  return { previous: name, alert };
}
