// The independent relay of the tunnel tests (tests/peers/relay-peer) for the
// page's tests: a host whose QUILLET_RELAY_URL is `wsUrl` registers its
// remote shares there and gets a public URL; `command` changes how the relay
// answers the next upgrades (see relay-peer.mjs), and `nextEvent` waits for
// one of its events (a frame the host sent, say). With `wsPort`, the relay
// listens for tunnels on that port, as one that comes back after a restart.
import { spawn } from "node:child_process";
import { connect } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { REPO_ROOT } from "./app.js";

const PEER = join(REPO_ROOT, "tests/peers/relay-peer/relay-peer.mjs");

export async function startRelayPeer({ wsPort } = {}) {
  const args = wsPort ? [PEER, "--ws-port", String(wsPort)] : [PEER];
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "inherit"] });
  const ports = await new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`relay peer ended (${code})`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  });
  const control = connect(ports.control_port, "127.0.0.1");
  await new Promise((resolve, reject) => control.once("connect", resolve).once("error", reject));
  const waiting = [];
  const watching = [];
  createInterface({ input: control }).on("line", (line) => {
    const event = JSON.parse(line);
    const watcher = watching.findIndex((w) => w.matches(event));
    if (watcher >= 0) watching.splice(watcher, 1)[0].resolve(event);
    if (event.event !== "ok") return;
    const at = waiting.findIndex((w) => w.cmd === event.cmd);
    if (at >= 0) waiting.splice(at, 1)[0].resolve();
  });
  return {
    wsPort: ports.ws_port,
    wsUrl: `ws://127.0.0.1:${ports.ws_port}/`,
    publicUrl: `http://127.0.0.1:${ports.http_port}`,
    command: (message) =>
      new Promise((resolve) => {
        waiting.push({ cmd: message.cmd, resolve });
        control.write(`${JSON.stringify(message)}\n`);
      }),
    // The first event from now on that `matches`.
    nextEvent: (matches, timeoutMs = 10_000) =>
      new Promise((resolve, reject) => {
        const watcher = { matches, resolve };
        watching.push(watcher);
        setTimeout(() => {
          const at = watching.indexOf(watcher);
          if (at < 0) return;
          watching.splice(at, 1);
          reject(new Error("the relay saw no such event"));
        }, timeoutMs).unref();
      }),
    close: async () => {
      control.destroy();
      child.removeAllListeners("exit");
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill();
      await ended;
    },
  };
}
