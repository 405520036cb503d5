import { test } from "node:test";
import assert from "node:assert/strict";
import { KEYS, guardedStorage } from "../../../ui/storage.js";
import { loadJoinedHosts, saveJoinedHost, forgetJoinedHost, writeJoinedHosts, unprotectShares, viewerHosts } from "../../../ui/joined_hosts.js";
import { MemoryStorage } from "./memory_storage.js";

// A stand-in for the native protection: reversible, and recognisably not
// the token itself. Legacy readable tokens come back as they are.
const PREFIX = "qp1:";
const protect = async (token) => PREFIX + Buffer.from(token).toString("base64");
const unprotect = async (text) => (text.startsWith(PREFIX) ? Buffer.from(text.slice(PREFIX.length), "base64").toString() : text);
const failing = async () => {
  throw new Error("no key");
};
const tokens = { protect, unprotect };

function newStore(value) {
  const backing = new MemoryStorage(value === undefined ? {} : { [KEYS.joinedHosts]: value });
  return { backing, store: guardedStorage(backing), raw: () => backing.getItem(KEYS.joinedHosts) ?? "" };
}

const share = (id, token, extra = {}) => ({ id, name: id.toUpperCase(), scope: "local", token, ...extra });

test("stored values that are not a list of well-formed entries never reach the page", () => {
  for (const value of ["{", "{}", "null", '"x"', "42", "[1,2]"]) {
    assert.deepEqual(loadJoinedHosts(newStore(value).store), [], value);
  }
  const good = { name: "A", base: "http://10.200.0.2:7391", shares: [{ id: "s", name: "S", scope: "local", token: null }], savedAt: 5 };
  const value = JSON.stringify([
    good,
    { name: "no shares", base: "http://x.invalid" },
    { name: "shares not a list", base: "http://x.invalid", shares: {} },
    { name: "share without id", base: "http://x.invalid", shares: [{ name: "S" }] },
    { name: "token a number", base: "http://x.invalid", shares: [{ id: "s", token: 7 }] },
    { name: 5, base: "http://x.invalid", shares: [] },
    { name: "no base", base: "", shares: [] },
    [],
    null,
  ]);
  assert.deepEqual(loadJoinedHosts(newStore(value).store), [{ ...good, localBase: null, relayBase: null }]);
});

test("entries are known by name and base together", async () => {
  const { store } = newStore();
  // Two phones of one name, and two typed addresses that both read "192".
  await saveJoinedHost(store, { name: "Pixel", base: "http://10.200.0.7:7391", shares: [share("a", "t1")] }, tokens);
  await saveJoinedHost(store, { name: "Pixel", base: "http://10.200.0.8:7391", shares: [share("b", "t2")] }, tokens);
  await saveJoinedHost(store, { name: "10", base: "https://10.200.1.5:7391", shares: [share("c", "t3")] }, tokens);
  await saveJoinedHost(store, { name: "10", base: "https://10.200.1.6:7391", shares: [share("d", "t4")] }, tokens);
  assert.deepEqual(loadJoinedHosts(store).map((h) => [h.name, h.base]), [
    ["Pixel", "http://10.200.0.7:7391"],
    ["Pixel", "http://10.200.0.8:7391"],
    ["10", "https://10.200.1.5:7391"],
    ["10", "https://10.200.1.6:7391"],
  ]);
  // Saving the same name and base again replaces that entry in its place.
  await saveJoinedHost(store, { name: "Pixel", base: "http://10.200.0.7:7391", shares: [share("e", "t5")] }, tokens);
  const hosts = loadJoinedHosts(store);
  assert.deepEqual(hosts.map((h) => h.shares.map((s) => s.id)), [["e"], ["b"], ["c"], ["d"]]);
  // Forget removes the entries of that name and base only.
  writeJoinedHosts(store, forgetJoinedHost(hosts, "Pixel", "http://10.200.0.8:7391"));
  assert.deepEqual(loadJoinedHosts(store).map((h) => h.base), ["http://10.200.0.7:7391", "https://10.200.1.5:7391", "https://10.200.1.6:7391"]);
});

test("no readable token is ever stored; each comes back when the host is opened", async () => {
  const { store, raw } = newStore();
  const entry = await saveJoinedHost(store, { name: "Attic", base: "http://10.200.0.2:7391", shares: [share("a", "secret-a"), share("b", null)] }, tokens);
  assert.ok(!raw().includes("secret-a"), raw());
  assert.equal(entry.shares[1].token, null);
  const [saved] = loadJoinedHosts(store);
  assert.deepEqual((await unprotectShares(saved.shares, unprotect)).map((s) => s.token), ["secret-a", null]);
  // A token that cannot be unprotected counts as none.
  assert.deepEqual((await unprotectShares(saved.shares, failing)).map((s) => s.token), [null, null]);
  // A token that cannot be protected is not stored at all.
  await saveJoinedHost(store, { name: "Cellar", base: "http://10.200.0.3:7391", shares: [share("c", "secret-c")] }, { protect: failing, unprotect });
  assert.ok(!raw().includes("secret-c"));
  assert.equal(loadJoinedHosts(store)[1].shares[0].token, null);
});

test("a direct open merges the approved shares into the saved entry by id", async () => {
  const { store, raw } = newStore();
  const base = "http://10.200.0.2:7391";
  await saveJoinedHost(store, { name: "Attic", base, shares: [share("a", "ta"), share("b", "tb")] }, tokens);
  // Access anew for "b" and a new folder "c": "a" keeps its token.
  await saveJoinedHost(store, { name: "Attic", base, shares: [share("b", "tb2"), share("c", "tc")] }, { ...tokens, merge: true });
  const [entry] = loadJoinedHosts(store);
  assert.deepEqual(entry.shares.map((s) => s.id), ["a", "b", "c"]);
  assert.deepEqual((await unprotectShares(entry.shares, unprotect)).map((s) => s.token), ["ta", "tb2", "tc"]);
  assert.ok(!/"t[abc]2?"/.test(raw()), raw());
});

test("a legacy readable token is protected at the next save", async () => {
  const base = "http://10.200.0.2:7391";
  const legacy = JSON.stringify([{ name: "Attic", base, shares: [share("a", "readable-a"), share("b", "readable-b")], savedAt: 1 }]);
  const { store, raw } = newStore(legacy);
  const [old] = loadJoinedHosts(store);
  assert.deepEqual((await unprotectShares(old.shares, unprotect)).map((s) => s.token), ["readable-a", "readable-b"]);
  await saveJoinedHost(store, { name: "Attic", base, shares: [share("c", "tc")] }, { ...tokens, merge: true });
  assert.ok(!raw().includes("readable-"), raw());
  const [entry] = loadJoinedHosts(store);
  assert.deepEqual((await unprotectShares(entry.shares, unprotect)).map((s) => s.token), ["readable-a", "readable-b", "tc"]);
});

test("a phone's host keeps both of its addresses; a merge without them keeps the stored ones", async () => {
  const { store } = newStore();
  const base = "http://10.200.0.7:7391";
  await saveJoinedHost(store, { name: "Pixel", base, shares: [share("dev", "t")] }, {
    ...tokens,
    localBase: base,
    relayBase: "https://pixel.relay.quillet.invalid",
    now: 1000,
  });
  await saveJoinedHost(store, { name: "Pixel", base, shares: [share("x", "tx")] }, { ...tokens, merge: true, now: 2000 });
  const [entry] = loadJoinedHosts(store);
  assert.equal(entry.localBase, base);
  assert.equal(entry.relayBase, "https://pixel.relay.quillet.invalid");
  assert.equal(entry.savedAt, 2000);
  // A new pairing of the phone without a relay address clears it.
  await saveJoinedHost(store, { name: "Pixel", base, shares: [share("dev", "t")] }, { ...tokens, localBase: base, relayBase: null });
  assert.equal(loadJoinedHosts(store)[0].relayBase, null);
});

test("viewed hosts: the connected one first, then one per base", () => {
  const saved = [
    { name: "A", base: "http://10.200.0.2:7391" },
    { name: "B", base: "" },
    { name: "C", base: "http://10.200.0.2:7391" },
    { name: "D", base: "https://d.example" },
  ];
  const hosts = viewerHosts({ name: "Live", base: "https://d.example" }, saved);
  assert.deepEqual(hosts.map((h) => [h.name, Boolean(h.live)]), [["Live", true], ["A", false]]);
  assert.deepEqual(viewerHosts(null, saved).map((h) => h.name), ["A", "D"]);
});
