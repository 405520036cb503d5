import { test } from "node:test";
import assert from "node:assert/strict";
import {
  normaliseRemoteAddress,
  joinStreamUrl,
  needsAccessAnew,
  hostFromClaim,
  requestableShares,
  approvedShares,
  applyPollAnswer,
  mediaShelves,
} from "../../../ui/join.js";

test("typed remote addresses", () => {
  const cases = [
    ["  attic.relay.quillet.invalid  ", { base: "http://attic.relay.quillet.invalid", name: "attic" }],
    // The address a host shows, typed as it stands: plain HTTP, and an IP
    // address names the host whole.
    ["10.200.0.5:7391", { base: "http://10.200.0.5:7391", name: "10.200.0.5" }],
    ["127.0.0.1", { base: "http://127.0.0.1", name: "127.0.0.1" }],
    ["http://10.200.0.5:7391/", { base: "http://10.200.0.5:7391", name: "10.200.0.5" }],
    ["http://[fd00::5]:7391", { base: "http://[fd00::5]:7391", name: "fd00::5" }],
    ["https://10.200.1.20/x", { base: "https://10.200.1.20/x", name: "10.200.1.20" }],
    // The scheme is lower-cased, the host kept as typed.
    ["HTTPS://Studio.Example.test///", { base: "https://Studio.Example.test", name: "Studio" }],
    ["Http://box.test/path/", { base: "http://box.test/path", name: "box" }],
    ["localhost:7391", { base: "http://localhost:7391", name: "localhost:7391" }],
    ["", null],
    ["   ", null],
    ["https://", null],
    ["https:///", null],
  ];
  for (const [typed, expected] of cases) assert.deepEqual(normaliseRemoteAddress(typed), expected, typed);
  // No first label to name it by.
  assert.deepEqual(normaliseRemoteAddress("https://.example"), { base: "https://.example", name: "Device" });
});

test("stream URLs carry the path and the token in the query and the share id as one segment", () => {
  const item = { path: "/Trip 2024/été & co.mp4" };
  assert.equal(
    joinStreamUrl("http://10.200.0.5:7391", { id: "a/b?c#d", token: "t+k" }, item),
    "http://10.200.0.5:7391/api/v1/shares/a%2Fb%3Fc%23d/media/stream?path=%2FTrip+2024%2F%C3%A9t%C3%A9+%26+co.mp4&token=t%2Bk",
  );
  assert.equal(
    joinStreamUrl("https://h.example", { id: "6f1c", token: null }, { path: "/a.jpg" }),
    "https://h.example/api/v1/shares/6f1c/media/stream?path=%2Fa.jpg",
  );
});

test("a share id that no URL path can carry has no stream address", () => {
  const url = (id) => joinStreamUrl("http://10.200.0.5:7391", { id, token: "t" }, { path: "/a.mp4" });
  for (const id of [".", ".."]) assert.equal(url(id), null, id);
  // Other ids with dots are segments like any other, and stay one.
  for (const id of ["...", ".hidden", "a.b", "%2E"]) {
    assert.equal(new URL(url(id)).pathname, `/api/v1/shares/${encodeURIComponent(id)}/media/stream`, id);
  }
});

test("which refusals ask for access anew", () => {
  const cases = [
    ["This folder needs to be shared again from your phone.", true],
    ["Couldn't load this folder (401 Unauthorized).", true],
    ["UNAUTHORIZED", true],
    ["Couldn't load this folder (4010 Teapot).", false],
    ["Couldn't load this folder (404 Not Found).", false],
    ["Couldn’t reach this device. Make sure it’s on and on the same Wi‑Fi.", false],
    ["", false],
  ];
  for (const [text, anew] of cases) assert.equal(needsAccessAnew(text), anew, text);
});

test("a claimed host's shares fall back to the host's name and token", () => {
  const record = {
    name: "Pixel",
    token: "host-token",
    shares: [
      { id: "s1", name: "", scope: null, token: null },
      { id: "s2", name: "Camera", scope: "remote", token: "own" },
    ],
  };
  assert.deepEqual(hostFromClaim(record), {
    name: "Pixel",
    shares: [
      { id: "s1", name: "Pixel", scope: "local", token: "host-token" },
      { id: "s2", name: "Camera", scope: "remote", token: "own" },
    ],
  });
  // Without shares the host stands for one share of its own.
  assert.deepEqual(hostFromClaim({ name: "Pixel", token: "t", shares: [] }), {
    name: "Pixel",
    shares: [{ id: "dev", name: "Pixel", scope: "local", token: "t" }],
  });
  assert.deepEqual(hostFromClaim({}), { name: "Device", shares: [{ id: "dev", name: "Folder", scope: "local", token: null }] });
});

test("access requests: poll answers and the shares they open", () => {
  const requests = [
    { id: "a", name: "A", scope: "local", status: "pending", token: null },
    { id: "b", name: "B", scope: "remote", status: "pending", token: null },
    { id: "c", name: "C", scope: "local", status: "pending", token: null },
  ];
  assert.equal(applyPollAnswer(requests[0], { status: "approved", token: "ta" }), true);
  assert.equal(applyPollAnswer(requests[1], { status: "denied", token: null }), true);
  // Approved without a token, or any other status, leaves it waiting.
  assert.equal(applyPollAnswer(requests[2], { status: "approved", token: null }), false);
  assert.equal(applyPollAnswer(requests[2], { status: "pending" }), false);
  assert.equal(applyPollAnswer(requests[2], null), false);
  assert.deepEqual(requests.map((r) => r.status), ["approved", "denied", "pending"]);
  assert.deepEqual(approvedShares(requests), [{ id: "a", name: "A", scope: "local", token: "ta" }]);
  assert.deepEqual(requestableShares([{ id: "x", name: "", scope: null }]), [{ id: "x", name: "Folder", scope: "local" }]);
});

test("media shelves in their order, empty ones left out", () => {
  const items = [
    { name: "a.mp3", type: "audio" },
    { name: "b.mp4", type: "video" },
    { name: "c.bin", type: "other" },
    { name: "d.webm", type: "video" },
    { name: "e", type: "" },
  ];
  assert.deepEqual(
    mediaShelves(items).map((s) => [s.title, s.icon, s.items.map((i) => i.name)]),
    [
      ["Movies", "play", ["b.mp4", "d.webm"]],
      ["Music", "file", ["a.mp3"]],
      ["Files", "file", ["c.bin", "e"]],
    ],
  );
  assert.deepEqual(mediaShelves([]), []);
});
