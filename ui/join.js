// Pure helpers of the Connect tab: typed addresses, stream URLs, the hosts
// that a phone pairing or an access request yields, and media shelves.
import { TEXTS } from "./texts.js";

// A typed remote address as {base, name}, or null when nothing usable was
// typed. Without a scheme it is taken as "http://" (the address a host
// shows, "10.200.0.5:7391", is plain HTTP); the scheme is written in lower
// case (the native side opens only "http://" and "https://"), and every
// trailing "/" goes. A host typed as an IP address is named by that whole
// address; any other by the text after the scheme up to the first "/" or
// ".".
export function normaliseRemoteAddress(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return null;
  const scheme = /^(https?):\/\//i.exec(trimmed);
  const rest = scheme ? trimmed.slice(scheme[0].length) : trimmed;
  const address = rest.replace(/\/+$/, "");
  if (address === "") return null;
  const base = `${scheme ? scheme[1].toLowerCase() : "http"}://${address}`;
  const host = address.split("/", 1)[0];
  const ip = /^(\d{1,3}(?:\.\d{1,3}){3})(?::\d*)?$/.exec(host) ?? /^\[([0-9a-f:.]+)\](?::\d*)?$/i.exec(host);
  const name = ip ? ip[1] : address.split(/[/.]/, 1)[0] || TEXTS.deviceFallback;
  return { base, name };
}

// The address a media element loads an item of `share` from: the token
// travels in the query, since media elements send no headers. The share id
// is one path segment whatever it holds, except "." and "..": URL parsers
// remove such a segment, escaped ("%2E") or not, so the address would name
// another resource of that host. Such a share has no stream address (null).
export function joinStreamUrl(base, share, item) {
  const id = String(share.id ?? "");
  if (id === "." || id === "..") return null;
  const query = new URLSearchParams({ path: item.path });
  if (share.token) query.set("token", share.token);
  return `${base}/api/v1/shares/${encodeURIComponent(id)}/media/stream?${query}`;
}

// A refused token, in the words the join commands use for it.
export function needsAccessAnew(errorText) {
  return /shared again|\b401\b|unauthor/i.test(String(errorText ?? ""));
}

// The connected host's name and shares from the host record that a phone
// published. A record without shares stands for one share of its own.
export function hostFromClaim(record) {
  const hostName = record?.name || "";
  const hostToken = record?.token || null;
  const shares = Array.isArray(record?.shares) && record.shares.length
    ? record.shares.map((share) => ({
        id: share.id,
        name: share.name || hostName || TEXTS.folderFallback,
        scope: share.scope || "local",
        token: share.token || hostToken,
      }))
    : [{ id: "dev", name: hostName || TEXTS.folderFallback, scope: "local", token: hostToken }];
  return { name: hostName || TEXTS.deviceFallback, shares };
}

// The first base of a claimed record, for saving it unprobed.
export function firstBase(record) {
  return record?.localBase || record?.relayBase || "";
}

// A host's shares as the direct flow asks for them: every share, with a
// name and a scope.
export function requestableShares(shares) {
  return (shares ?? []).map((share) => ({ id: share.id, name: share.name || TEXTS.folderFallback, scope: share.scope || "local" }));
}

// The approved requests that brought a token, as shares of the host.
export function approvedShares(requests) {
  return requests
    .filter((request) => request.status === "approved" && request.token)
    .map((request) => ({ id: request.id, name: request.name, scope: request.scope, token: request.token }));
}

// One answer of the request poll applied to a pending request; answers
// whether it changed.
export function applyPollAnswer(request, answer) {
  if (answer?.status === "approved" && answer.token) {
    request.status = "approved";
    request.token = answer.token;
    return true;
  }
  if (answer?.status === "denied") {
    request.status = "denied";
    return true;
  }
  return false;
}

const SHELVES = [
  { title: TEXTS.shelfMovies, icon: "play", type: "video" },
  { title: TEXTS.shelfPhotos, icon: "eye", type: "image" },
  { title: TEXTS.shelfMusic, icon: "file", type: "audio" },
  { title: TEXTS.shelfFiles, icon: "file", type: null },
];
const SHELF_TYPES = new Set(SHELVES.map((shelf) => shelf.type).filter(Boolean));

// The media of a share on its shelves, in shelf order; empty shelves left out.
export function mediaShelves(items) {
  return SHELVES.map((shelf) => ({
    title: shelf.title,
    icon: shelf.icon,
    items: (items ?? []).filter((item) => (shelf.type ? item.type === shelf.type : !SHELF_TYPES.has(item.type))),
  })).filter((shelf) => shelf.items.length > 0);
}
