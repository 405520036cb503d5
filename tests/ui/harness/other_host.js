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

export class OtherHost {
  // `shares(home)` answers the host's shares (host_setup.js `share`).
  constructor({ hostName = "Cellar", shares, requirePairing = true } = {}) {
    this.options = { hostName, makeShares: shares, requirePairing };
    this.status = null;
  }

  async open() {
    const { hostName, makeShares, requirePairing } = this.options;
    this.home = makeHome();
    this.port = await freePort();
    this.base = `http://127.0.0.1:${this.port}`;
    this.shares = makeShares(this.home);
    writeSettings(this.home, { hostName, port: this.port, shares: this.shares, requirePairing });
    const closed = `http://127.0.0.1:${await freePort()}`;
    this.fixture = await CommandFixture.start({
      binary: commandFixtureBinary(),
      home: this.home,
      env: { QUILLET_RELAY_URL: closed, QUILLET_PAIRING_URL: closed },
    });
    await this.start();
    return this;
  }

  async call(cmd, args) {
    const answer = await this.fixture.call(cmd, args);
    if (!answer.ok) throw new Error(`${cmd} on the other host: ${answer.error}`);
    return answer.value;
  }

  async start() {
    this.status = await this.call("start_host");
    await waitForHost(this.base);
    return this.status;
  }

  stop() {
    return this.call("stop_host");
  }

  // Forgets every token it gave, as a host whose state was lost does.
  async restartWithoutTokens() {
    await this.stop();
    for (const suffix of ["", "-wal", "-shm"]) {
      const file = join(this.home.configHome, "quillet", `quillet-state.db${suffix}`);
      if (existsSync(file)) rmSync(file);
    }
    return this.start();
  }

  // The codes of the requests that wait for this host's owner.
  async pendingCodes() {
    return (await this.call("list_pending_pairs")).map((p) => p.code);
  }

  async close() {
    if (this.fixture) await this.fixture.stop();
    this.home?.remove();
  }
}

export async function startOtherHost(options) {
  return new OtherHost(options).open();
}

// One other host for the tests of a describe block (node:test's before and
// after); usable once `before` has run.
export function otherHostFor(before, after, options) {
  const host = new OtherHost(options);
  before(() => host.open());
  after(() => host.close());
  return host;
}
