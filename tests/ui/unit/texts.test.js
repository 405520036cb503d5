import { test } from "node:test";
import assert from "node:assert/strict";
import { TEXTS, THIS_MACHINE, fill } from "../../../ui/texts.js";

const codePoints = (text) => [...text].map((c) => c.codePointAt(0));

test("typography: each text carries the exact characters it is written with", () => {
  const expected = [
    ["getStarted", 0x2192],
    ["startHosting", 0x2192],
    ["choose", 0x2026],
    ["starting", 0x2026],
    ["approving", 0x2026],
    ["remoteSetupText", 0x2026],
    ["settingUpTunnel", 0x2026],
    ["alertRemoteOfflineBody", 0x2026],
    ["alertOnlineBody", 0x2026],
    ["alertNetworkChangedBody", 0x201c],
    ["alertNetworkChangedBody", 0x201d],
    ["remoteOffText", 0x201c],
    ["remoteOffText", 0x201d],
    ["sharesEmpty", 0x201c],
    ["welcomeLead", 0x2014],
    ["featurePairText", 0x2014],
    ["welcomeFoot", 0x2014],
    ["skipFolder", 0x2014],
    ["secureTunnel", 0x2014],
    ["developerModeHint", 0x2014],
    ["everyScreenText", 0x2014],
    ["rateText", 0x2014],
    ["eyebrowViewer", 0x00b7],
    ["viewerLine", 0x00b7],
    ["pairedLine", 0x00b7],
    ["statFolders", 0x203a],
    ["wifiNetwork", 0x2011],
    ["noShareName", 0x2014],
    ["secureTunnel", 0x1f6e1],
    ["rateStar", 0x2b50],
    ["themeLightSymbol", 0x1f319],
    ["themeDarkSymbol", 0x2600],
    ["loading", 0x2026],
    ["adding", 0x2026],
    ["updating", 0x2026],
    ["connecting", 0x2026],
    ["connectingTo", 0x2026],
    ["preparingCode", 0x2026],
    ["waitingForDevice", 0x2026],
    ["downloading", 0x2026],
    ["requesting", 0x2026],
    ["loadingFolders", 0x2026],
    ["lookingForDevices", 0x2026],
    ["lookingForDevices", 0x2011],
    ["disconnectQuestion", 0x201c],
    ["disconnectQuestion", 0x201d],
    ["disconnectQuestion", 0x2019],
    ["sharesLead", 0x2014],
    ["addFolderText", 0x2014],
    ["connectLead", 0x2014],
    ["connectLead", 0x2011],
    ["everyoneAtHome", 0x00b7],
    ["wifiOnlySameNetwork", 0x00b7],
    ["shareStatsLine", 0x00b7],
    ["hostLine", 0x00b7],
    ["rescan", 0x00b7],
    ["folderChevron", 0x203a],
    ["parentArrow", 0x21a9],
    ["reachThatDevice", 0x2019],
    ["reachThatDevice", 0x2011],
    ["reachThisDeviceAgain", 0x2019],
    ["reachThisDeviceAgain", 0x2011],
    ["couldntConnect", 0x2019],
    ["notSharingFolders", 0x2019],
    ["directLead", 0x2011],
    ["onMyWifi", 0x2011],
    ["noDevicesFound", 0x2011],
    ["remoteHint", 0x2192],
    ["approveOn", 0x2192],
    ["downloaded", 0x2713],
  ];
  for (const [key, codePoint] of expected) {
    assert.ok(codePoints(TEXTS[key]).includes(codePoint), `${key} holds U+${codePoint.toString(16).toUpperCase()}`);
  }
  assert.deepEqual(codePoints(TEXTS.wifiNetwork), codePoints("Wi\u2011Fi network"));
  assert.deepEqual(codePoints(TEXTS.rateStar), [0x2b50, 0xfe0f]);
  assert.deepEqual(codePoints(TEXTS.themeDarkSymbol), [0x2600, 0xfe0f]);
});

test("plain apostrophes and hyphens stay plain where they are written so", () => {
  for (const key of ["shareFailedTitle", "renameFailedTitle", "removeFailedTitle", "previewFailed", "disconnectFailedTitle", "alertDownloadFailedBody"]) {
    assert.ok(TEXTS[key].startsWith("Couldn't "), key);
  }
  assert.ok(TEXTS.folderCode.includes("folder's"));
  for (const key of ["scopeLocal", "localNetworkText", "howOpenText", "readOnlyLabel", "tagWifiOnly", "wifiOnlySameNetwork"]) {
    assert.ok(!codePoints(TEXTS[key]).includes(0x2011), key);
  }
});

test("no text uses three dots, straight double quotes or a stray template", () => {
  const templates = new Set(["startHosting", "eyebrowHost", "wantsToPair", "scanHint", "sharingOn", "pairedLine",
    "minutesAgo", "hoursAgo", "daysAgo", "alertDeviceRemovedBody", "alertNetworkChangedBody",
    "useOpenExternally", "shareStatsLine", "disconnectQuestion", "scanToPair", "hostLine", "phoneStepOpen", "phoneStepScan",
    "phoneStepChoose", "connectingTo", "savedTo", "useOpenInBrowser", "noDevicesFound", "foundDevices", "loadingFolders",
    "notSharingFolders", "pickWhatToOpen", "approveOn"]);
  for (const [key, text] of Object.entries(TEXTS)) {
    assert.equal(typeof text, "string", key);
    assert.ok(!text.includes("..."), key);
    assert.ok(!text.includes('"'), key);
    assert.equal(/\{\w+\}/.test(text), templates.has(key), key);
  }
});

test("texts that mean this machine name no other maker's machine", () => {
  assert.equal(TEXTS.noDevices, "No devices have paired with this computer yet.");
  assert.equal(TEXTS.deviceNameText, "How this computer appears to other devices on your network.");
  assert.equal(TEXTS.hostNamePlaceholder, "My Computer");
  assert.equal(TEXTS.deviceNamePlaceholder, "My Computer");
  assert.equal(fill(TEXTS.alertDeviceRemovedBody, { name: "Pixel" }), "Pixel is no longer paired with this computer.");
  assert.deepEqual(THIS_MACHINE, { thisMachine: "this computer", myMachine: "My Computer", machine: "Computer" });
  for (const [key, text] of Object.entries(TEXTS)) {
    // The Connect tab names the other device, which may well be one.
    if (key === "connectEmpty" || key === "connectDirect") continue;
    assert.ok(!/\bMac\b/.test(text), key);
  }
});

test("the table cannot be changed at run time", () => {
  assert.ok(Object.isFrozen(TEXTS));
  assert.ok(Object.isFrozen(THIS_MACHINE));
});
