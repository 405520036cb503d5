// Another computer running the program, for the join client to use: a
// second command_fixture with a home, settings and running host of its own
// on a loopback port. Its owner answers access requests through its own
// command table, as the owner at that window would.
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { CommandFixture } from "./command_fixture.js";
import { commandFixtureBinary } from "./app.js";
import { freePort, makeHome, writeSettings } from "./host_setup.js";
import { waitForHost } from "./host_api.js";

// `shares(home)` answers the host's shares (host_setup.js `share`).
export async function startOtherHost({ hostName = "Cellar", shares: makeShares, requirePairing = true } = {}) {
  const home = makeHome();
  const port = await freePort();
  const shares = makeShares(home);
  writeSettings(home, { hostName, port, shares, requirePairing });
  const closed = `http://127.0.0.1:${await freePort()}`;
  const fixture = await CommandFixture.start({
    binary: commandFixtureBinary(),
    home,
    env: { QUILLET_RELAY_URL: closed, QUILLET_PAIRING_URL: closed },
  });
  const base = `http://127.0.0.1:${port}`;
  const call = async (cmd, args) => {
    const answer = await fixture.call(cmd, args);
    if (!answer.ok) throw new Error(`${cmd} on the other host: ${answer.error}`);
    return answer.value;
  };
  const host = {
    home,
    port,
    base,
    shares,
    fixture,
    call,
    status: null,
    async start() {
      host.status = await call("start_host");
      await waitForHost(base);
      return host.status;
    },
    stop: () => call("stop_host"),
    // Forgets every token it gave, as a host whose state was lost does.
    async restartWithoutTokens() {
      await call("stop_host");
      for (const suffix of ["", "-wal", "-shm"]) {
        const file = join(home.configHome, "quillet", `quillet-state.db${suffix}`);
        if (existsSync(file)) rmSync(file);
      }
      return host.start();
    },
    // The codes of the requests that wait for this host's owner.
    async pendingCodes() {
      return (await call("list_pending_pairs")).map((p) => p.code);
    },
    async close() {
      await fixture.stop();
      home.remove();
    },
  };
  await host.start();
  return host;
}
