// Drives one tests/tools/command_fixture process: the real command table and
// host manager with a headless shell, spoken to in JSON lines over its
// standard input and output. Every call is logged, and the answer of one
// command can be held back until the test lets it go.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export class CommandFixture {
  #child;
  #nextId = 1;
  #waiting = new Map();
  #holds = [];
  #exited;

  constructor(child) {
    this.#child = child;
    this.calls = [];
    this.stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      this.stderr += chunk;
    });
    this.#exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    this.#exited.then(({ code, signal }) => {
      for (const { resolve } of this.#waiting.values()) {
        resolve({ ok: false, error: `command fixture ended (${signal ?? code})` });
      }
      this.#waiting.clear();
    });
    createInterface({ input: child.stdout }).on("line", (line) => this.#answer(line));
  }

  // Starts the fixture with the configuration folders of `home` (see
  // host_setup.js). Extra arguments go to the fixture's command line.
  // `noNetwork` starts it in a network namespace of loopback alone (its
  // host has no network address; nothing outside the fixture reaches it).
  static start({ binary, home, args = [], env: extraEnv = {}, noNetwork = false }) {
    const env = {
      ...process.env,
      ...extraEnv,
      HOME: home.home,
      XDG_CONFIG_HOME: home.configHome,
      NO_COLOR: "1",
    };
    const [program, argv] = noNetwork
      ? ["unshare", ["-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", binary, ...args]]
      : [binary, args];
    const child = spawn(program, argv, { env, stdio: ["pipe", "pipe", "pipe"] });
    return new Promise((resolve, reject) => {
      child.once("error", reject);
      child.once("spawn", () => resolve(new CommandFixture(child)));
    });
  }

  // Sends one call; resolves to the bridge's envelope {ok, value|error}.
  call(cmd, args = {}) {
    const id = this.#nextId++;
    const line = JSON.stringify({ id, cmd, args });
    // The log keeps the arguments as the fixture reads them.
    const entry = { id, cmd, args: JSON.parse(line).args ?? {}, answer: null, delivered: false };
    this.calls.push(entry);
    const answered = new Promise((resolve) => this.#waiting.set(id, { resolve, entry }));
    this.#child.stdin.write(`${line}\n`);
    return answered;
  }

  // The answer of the next call of `cmd` is kept back; the returned handle
  // says when that call arrived and lets the answer go.
  hold(cmd) {
    let release;
    let arrived;
    const hold = {
      cmd,
      arrived: new Promise((resolve) => {
        arrived = resolve;
      }),
      released: new Promise((resolve) => {
        release = resolve;
      }),
    };
    hold.release = () => release();
    hold.markArrived = (entry) => arrived(entry);
    this.#holds.push(hold);
    return hold;
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  async #answer(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.stderr += `unreadable answer line: ${line}\n`;
      return;
    }
    const waiting = this.#waiting.get(message.id);
    if (!waiting) return;
    this.#waiting.delete(message.id);
    const envelope = message.ok ? { ok: true, value: message.value ?? null } : { ok: false, error: String(message.error ?? "") };
    waiting.entry.answer = envelope;
    const holdIndex = this.#holds.findIndex((h) => h.cmd === waiting.entry.cmd);
    if (holdIndex >= 0) {
      const [hold] = this.#holds.splice(holdIndex, 1);
      hold.markArrived(waiting.entry);
      await hold.released;
    }
    waiting.entry.delivered = true;
    waiting.resolve(envelope);
  }

  // True when every call so far has had its answer handed on.
  allDelivered() {
    return this.calls.every((c) => c.delivered);
  }

  // Ends the fixture at end of input; SIGTERM when it does not go in time.
  async stop(timeoutMs = 5000) {
    for (const hold of this.#holds) hold.release();
    this.#child.stdin.end();
    const timer = setTimeout(() => this.#child.kill("SIGTERM"), timeoutMs);
    const result = await this.#exited;
    clearTimeout(timer);
    return result;
  }
}
