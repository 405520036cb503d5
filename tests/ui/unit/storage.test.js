import { test } from "node:test";
import assert from "node:assert/strict";
import { KEYS, guardedStorage, storedNumber, countLaunch, ratingGatePasses } from "../../../ui/storage.js";
import { MemoryStorage } from "./memory_storage.js";

class ThrowingStorage {
  getItem() {
    throw new Error("SecurityError: storage is disabled");
  }
  setItem() {
    throw new Error("QuotaExceededError");
  }
}

const DAY = 86_400_000;
const NOW = Date.parse("2026-12-14T12:00:00Z");

test("guarded storage never throws", () => {
  for (const backing of [new ThrowingStorage(), null, undefined]) {
    const store = guardedStorage(backing);
    assert.equal(store.get(KEYS.theme), null);
    assert.equal(store.set(KEYS.theme, "dark"), false);
  }
  const store = guardedStorage(new MemoryStorage());
  assert.equal(store.set(KEYS.theme, "dark"), true);
  assert.equal(store.get(KEYS.theme), "dark");
});

test("storedNumber reads only plain decimals", () => {
  const store = guardedStorage(new MemoryStorage({ a: "12", b: "1e3", c: "abc", d: "", e: "-4", f: " 7 ", g: "99999999999999999999" }));
  assert.deepEqual(
    ["a", "b", "c", "d", "e", "f", "g", "missing"].map((k) => storedNumber(store, k)),
    [12, null, null, null, null, 7, null, null],
  );
});

test("countLaunch sets first-seen once and counts loads, restarting from a broken count", () => {
  const backing = new MemoryStorage();
  const store = guardedStorage(backing);
  countLaunch(store, NOW);
  assert.equal(backing.getItem(KEYS.firstSeen), String(NOW));
  assert.equal(backing.getItem(KEYS.launchCount), "1");
  countLaunch(store, NOW + DAY);
  assert.equal(backing.getItem(KEYS.firstSeen), String(NOW));
  assert.equal(backing.getItem(KEYS.launchCount), "2");
  backing.setItem(KEYS.launchCount, "lots");
  countLaunch(store, NOW);
  assert.equal(backing.getItem(KEYS.launchCount), "1");
  assert.doesNotThrow(() => countLaunch(guardedStorage(new ThrowingStorage()), NOW));
});

test("rating gate", () => {
  const ready = { [KEYS.launchCount]: "3", [KEYS.firstSeen]: String(NOW - 3 * DAY) };
  const cases = [
    ["third load, three days old", ready, true],
    ["first day", { ...ready, [KEYS.firstSeen]: String(NOW - 3 * DAY + 1) }, false],
    ["second load", { ...ready, [KEYS.launchCount]: "2" }, false],
    ["count missing", { [KEYS.firstSeen]: ready[KEYS.firstSeen] }, false],
    ["count not a number", { ...ready, [KEYS.launchCount]: "NaN" }, false],
    ["first-seen missing", { [KEYS.launchCount]: "9" }, false],
    ["first-seen not a number", { ...ready, [KEYS.firstSeen]: "yesterday" }, false],
    ["first-seen in the future", { ...ready, [KEYS.firstSeen]: String(NOW + DAY) }, false],
    ["done", { ...ready, [KEYS.rateDone]: "1" }, false],
    ["scheduled four days ago", { ...ready, [KEYS.rateLast]: String(NOW - 5 * DAY + 1) }, false],
    ["scheduled five days ago", { ...ready, [KEYS.rateLast]: String(NOW - 5 * DAY) }, true],
    ["schedule mark unreadable", { ...ready, [KEYS.rateLast]: "soon" }, false],
  ];
  for (const [name, entries, expected] of cases) {
    const backing = new MemoryStorage(entries);
    assert.equal(ratingGatePasses(guardedStorage(backing), NOW), expected, name);
    if (expected) assert.equal(backing.getItem(KEYS.rateLast), String(NOW), `${name}: restarts the pause`);
  }
  assert.equal(ratingGatePasses(guardedStorage(new ThrowingStorage()), NOW), false, "throwing storage");
});

test("a passed gate stays shut for five days, whatever the answer was", () => {
  const store = guardedStorage(new MemoryStorage({ [KEYS.launchCount]: "5", [KEYS.firstSeen]: String(NOW - 10 * DAY) }));
  assert.equal(ratingGatePasses(store, NOW), true);
  assert.equal(ratingGatePasses(store, NOW + 5 * DAY - 1), false);
  assert.equal(ratingGatePasses(store, NOW + 5 * DAY), true);
});

test("a storage that takes no writes never opens the gate", () => {
  const backing = new MemoryStorage({ [KEYS.launchCount]: "5", [KEYS.firstSeen]: String(NOW - 10 * DAY) });
  backing.setItem = () => {
    throw new Error("QuotaExceededError");
  };
  assert.equal(ratingGatePasses(guardedStorage(backing), NOW), false);
});
