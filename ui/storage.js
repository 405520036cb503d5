// The page's local-storage keys, read and written so that a storage that
// throws (disabled, full, or refused by the web view) or holds text that is
// not a number never stops the page, and never opens the rating gate.

export const KEYS = Object.freeze({
  theme: "zp-theme",
  devMode: "zp-devmode",
  joinedHosts: "zp-joined-hosts",
  firstSeen: "zp-first-seen",
  launchCount: "zp-launch-count",
  rateLast: "zp-rate-last",
  rateDone: "zp-rate-done",
  analyticsDeviceId: "analytics_device_id",
});

const DAY_MS = 86_400_000;
export const RATING = Object.freeze({
  minLaunches: 3,
  minAgeMs: 3 * DAY_MS,
  pauseMs: 5 * DAY_MS,
  delayMs: 700,
});

// Wraps a Storage-like object; `get` answers null and `set` false on any
// failure. A missing storage behaves like an empty one that keeps nothing.
export function guardedStorage(storage) {
  return {
    get(key) {
      try {
        const value = storage ? storage.getItem(key) : null;
        return typeof value === "string" ? value : null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        if (!storage) return false;
        storage.setItem(key, String(value));
        return true;
      } catch {
        return false;
      }
    },
  };
}

// A stored whole number, or null when absent or not a plain decimal.
export function storedNumber(store, key) {
  const text = store.get(key);
  if (text === null || !/^\d+$/.test(text.trim())) return null;
  const value = Number(text.trim());
  return Number.isSafeInteger(value) ? value : null;
}

// Counts one page load: first-seen is set once, the launch count grows by
// one (a count that is not a number starts again from 0).
export function countLaunch(store, now) {
  if (storedNumber(store, KEYS.firstSeen) === null) store.set(KEYS.firstSeen, String(now));
  const count = storedNumber(store, KEYS.launchCount) ?? 0;
  store.set(KEYS.launchCount, String(count + 1));
}

// The rating gate: true when the prompt may open now. Passing restarts the
// five-day pause whatever the user then answers.
export function ratingGatePasses(store, now) {
  if (store.get(KEYS.rateDone) === "1") return false;
  const launches = storedNumber(store, KEYS.launchCount);
  if (launches === null || launches < RATING.minLaunches) return false;
  const firstSeen = storedNumber(store, KEYS.firstSeen);
  if (firstSeen === null || now - firstSeen < RATING.minAgeMs) return false;
  const last = store.get(KEYS.rateLast);
  if (last !== null) {
    const lastAt = storedNumber(store, KEYS.rateLast);
    // An unreadable mark counts as recent: it must not open the gate.
    if (lastAt === null || now - lastAt < RATING.pauseMs) return false;
  }
  if (!store.set(KEYS.rateLast, String(now))) return false;
  return true;
}
