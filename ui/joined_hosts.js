// The hosts this computer joined ("zp-joined-hosts"): a JSON list of
// {name, base, localBase, relayBase, shares: [{id, name, scope, token}],
// savedAt}. An entry is known by its name and base together, so two phones
// of one name, or two typed addresses that share a first label, stay apart.
// Tokens are stored only as the native side's protected text: `protect`
// and `unprotect` are its two commands, passed in by the page.
import { KEYS } from "./storage.js";

const isText = (value) => typeof value === "string";
const isOptionalText = (value) => value === undefined || value === null || typeof value === "string";
const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function wellFormedShare(share) {
  return isRecord(share) && isText(share.id) && isOptionalText(share.name) && isOptionalText(share.scope) && isOptionalText(share.token);
}

function wellFormedEntry(entry) {
  return (
    isRecord(entry) &&
    isText(entry.name) &&
    isText(entry.base) &&
    entry.base !== "" &&
    isOptionalText(entry.localBase) &&
    isOptionalText(entry.relayBase) &&
    Array.isArray(entry.shares) &&
    entry.shares.every(wellFormedShare)
  );
}

const copyShare = (share) => ({ id: share.id, name: share.name ?? "", scope: share.scope ?? "local", token: share.token ?? null });

function copyEntry(entry) {
  return {
    name: entry.name,
    base: entry.base,
    localBase: entry.localBase ?? null,
    relayBase: entry.relayBase ?? null,
    shares: entry.shares.map(copyShare),
    savedAt: typeof entry.savedAt === "number" ? entry.savedAt : 0,
  };
}

// The saved entries. A value that is not a JSON list reads as an empty
// list, and an entry that is not well formed is left out, so nothing stored
// can break the page that draws them.
export function loadJoinedHosts(store) {
  let value;
  try {
    value = JSON.parse(store.get(KEYS.joinedHosts) ?? "[]");
  } catch {
    return [];
  }
  return Array.isArray(value) ? value.filter(wellFormedEntry).map(copyEntry) : [];
}

export function writeJoinedHosts(store, hosts) {
  return store.set(KEYS.joinedHosts, JSON.stringify(hosts));
}

export const isSameHost = (entry, name, base) => entry.name === name && entry.base === base;

// Replaces the first entry of the same name and base, or appends.
export function upsertJoinedHost(hosts, entry) {
  const index = hosts.findIndex((h) => isSameHost(h, entry.name, entry.base));
  if (index < 0) return [...hosts, entry];
  return hosts.map((h, i) => (i === index ? entry : h));
}

export function forgetJoinedHost(hosts, name, base) {
  return hosts.filter((h) => !isSameHost(h, name, base));
}

// Stored shares with the fresh ones laid over them by id: a fresh share
// replaces the stored one in its place, new ones follow in their order.
export function mergeShares(stored, fresh) {
  const freshById = new Map(fresh.map((share) => [share.id, share]));
  const merged = stored.map((share) => freshById.get(share.id) ?? share);
  const storedIds = new Set(stored.map((share) => share.id));
  return [...merged, ...fresh.filter((share) => !storedIds.has(share.id))];
}

// The shares with each token put through `transform` (one of the two
// commands). A token that fails, or comes back empty, becomes none.
async function withTokens(shares, transform) {
  const out = [];
  for (const share of shares) {
    let token = null;
    if (share.token) {
      try {
        const text = await transform(share.token);
        token = typeof text === "string" && text !== "" ? text : null;
      } catch {
        token = null;
      }
    }
    out.push({ ...copyShare(share), token });
  }
  return out;
}

// Each readable token protected for storage. A token that cannot be
// protected is not stored at all: the page then asks for access anew.
export const protectShares = (shares, protect) => withTokens(shares, protect);

// Each stored token made readable again (a legacy readable token comes back
// as it is); one that cannot be unprotected counts as none.
export const unprotectShares = (shares, unprotect) => withTokens(shares, unprotect);

// Saves `host` ({name, base, shares with readable tokens}) under `key`
// ({name, base}; the host's own by default). With `merge` the shares are
// laid over those of the stored entry by id; the stored tokens kept that
// way are protected anew, so a legacy readable one is protected now.
export async function saveJoinedHost(store, host, { protect, unprotect, merge = false, key, localBase, relayBase, now = Date.now() }) {
  const name = key?.name ?? host.name;
  const base = key?.base ?? host.base;
  let shares = await protectShares(host.shares, protect);
  const stored = loadJoinedHosts(store).find((h) => isSameHost(h, name, base));
  if (merge && stored) {
    const freshIds = new Set(shares.map((share) => share.id));
    const kept = stored.shares.filter((share) => !freshIds.has(share.id));
    const reprotected = await protectShares(await unprotectShares(kept, unprotect), protect);
    shares = mergeShares(mergeShares(stored.shares, reprotected), shares);
  }
  const entry = {
    name,
    base,
    // Bases not given (undefined) stay as stored; null clears them.
    localBase: localBase === undefined ? stored?.localBase ?? null : localBase,
    relayBase: relayBase === undefined ? stored?.relayBase ?? null : relayBase,
    shares,
    savedAt: now,
  };
  // Read again: other saves may have landed while the tokens were protected.
  writeJoinedHosts(store, upsertJoinedHost(loadJoinedHosts(store), entry));
  return entry;
}

// The connected host (marked live) and then the saved ones, one per base
// URL; an entry without a base is skipped.
export function viewerHosts(connected, saved) {
  const seen = new Set();
  const hosts = [];
  const candidates = [...(connected ? [{ ...connected, live: true }] : []), ...saved];
  for (const host of candidates) {
    if (!host.base || seen.has(host.base)) continue;
    seen.add(host.base);
    hosts.push(host);
  }
  return hosts;
}
