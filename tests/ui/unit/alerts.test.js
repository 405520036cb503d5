import { test } from "node:test";
import assert from "node:assert/strict";
import {
  pairedDevices,
  unpairAlerts,
  remoteLinkCheck,
  remoteLinkAtRestart,
  LINK_RESTARTING,
  wifiCheck,
  isSecureLink,
} from "../../../ui/alerts.js";

const status = (shares, publicUrl = "") => ({ running: true, publicUrl, shares });

test("device keys keep names that contain the separator", () => {
  const before = pairedDevices(status([{ id: "s1", devices: ["A|B", "Phone"] }, { id: "s2", devices: ["Phone"] }]));
  const after = pairedDevices(status([{ id: "s1", devices: ["Phone"] }, { id: "s2", devices: [] }]));
  assert.deepEqual(
    unpairAlerts(before, after).map((a) => a.body),
    ["A|B is no longer paired with this computer.", "Phone is no longer paired with this computer."],
  );
});

test("the first status only sets the baseline; a nameless device is A device", () => {
  const current = pairedDevices(status([{ id: "s1", devices: [""] }]));
  assert.deepEqual(unpairAlerts(null, current), []);
  assert.equal(unpairAlerts(current, new Map())[0].body, "A device is no longer paired with this computer.");
  assert.equal(unpairAlerts(current, new Map())[0].title, "Device removed");
});

test("remote-link check raises on transitions only", () => {
  const remote = (url) => status([{ id: "s", scope: "remote", devices: [] }], url);
  const local = status([{ id: "s", scope: "local", devices: [] }], "https://x.invalid");
  const steps = [
    [null, remote(""), false, null],
    [false, remote(""), false, null],
    [false, remote("https://x.invalid"), true, "Remote access online"],
    [true, remote("https://x.invalid"), true, null],
    [true, remote(""), false, "Remote access offline"],
    [true, local, null, null],
    [null, remote("https://x.invalid"), true, null],
  ];
  for (const [previous, next, up, title] of steps) {
    const result = remoteLinkCheck(previous, next);
    assert.equal(result.up, up);
    assert.equal(result.alert?.title ?? null, title);
  }
});

test("a dropped link is called secure only when its address was https:// or wss://", () => {
  const remote = (url) => status([{ id: "s", scope: "remote", devices: [] }], url);
  const secure = "The secure relay link dropped. Reconnecting…";
  const plain = "The relay link dropped. Reconnecting…";
  // The link's address while it was up, then the body raised when it drops.
  const cases = [
    ["https://studio.relay.example", secure],
    ["HTTPS://studio.relay.example", secure],
    ["wss://studio.relay.example", secure],
    ["http://studio.relay.example", plain],
    ["http://127.0.0.1:9000/h/studio", plain],
  ];
  for (const [url, body] of cases) {
    const upNow = remoteLinkCheck(false, remote(url), "");
    assert.equal(upNow.url, url);
    const dropped = remoteLinkCheck(upNow.up, remote(""), upNow.url);
    assert.equal(dropped.alert?.title, "Remote access offline", url);
    assert.equal(dropped.alert?.body, body, url);
    // The address is kept while the link is down, for the next drop.
    assert.equal(dropped.url, url);
  }
  assert.equal(isSecureLink(""), false);
  assert.equal(isSecureLink(undefined), false);
  assert.equal(isSecureLink("ftp://x"), false);
});

test("a restart made here: a link that was up comes back without an alert, one that was not is news", () => {
  const remote = (url) => status([{ id: "s", scope: "remote", devices: [] }], url);
  // The memory at the restart, then each status after it: [up, alert title].
  const runs = [
    [true, [[remote(""), null], [remote(""), null], [remote("https://x.invalid"), null], [remote(""), "Remote access offline"]]],
    [false, [[remote(""), null], [remote("https://x.invalid"), "Remote access online"]]],
    [null, [[remote(""), null], [remote("https://x.invalid"), "Remote access online"]]],
    [true, [[status([{ id: "s", scope: "local", devices: [] }]), null], [remote(""), null], [remote("https://x.invalid"), "Remote access online"]]],
  ];
  for (const [before, statuses] of runs) {
    let memory = remoteLinkAtRestart(before);
    const titles = statuses.map(([next]) => {
      const result = remoteLinkCheck(memory, next);
      memory = result.up;
      return result.alert?.title ?? null;
    });
    assert.deepEqual(titles, statuses.map(([, title]) => title), `link up before: ${before}`);
  }
  assert.equal(remoteLinkAtRestart(true), LINK_RESTARTING);
});

test("Wi-Fi check: unreadable names keep the previous one", () => {
  assert.deepEqual(wifiCheck(null, "Home"), { previous: "Home", alert: null });
  assert.deepEqual(wifiCheck("Home", null), { previous: "Home", alert: null });
  assert.deepEqual(wifiCheck("Home", "Home"), { previous: "Home", alert: null });
  const changed = wifiCheck("Home", "Café");
  assert.equal(changed.previous, "Café");
  assert.equal(changed.alert.body, "Now on “Café”. Reconnecting your shares…");
});
