// A test's own configuration folder: settings written straight into
// config.db as the core stores them (one JSON row), folders to share, and a
// free loopback port for the host.
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "quillet-ui-"));
  const home = { root, home: join(root, "home"), configHome: join(root, "config") };
  mkdirSync(home.home, { recursive: true });
  mkdirSync(join(home.configHome, "quillet"), { recursive: true, mode: 0o700 });
  // A folder of the home with files in it; a file name may hold "/" for a
  // sub-folder, and a name ending in "/" makes an empty folder.
  home.folder = (name, files = {}) => {
    const path = join(home.home, name);
    mkdirSync(path, { recursive: true });
    for (const [file, content] of Object.entries(files)) {
      if (file.endsWith("/")) {
        mkdirSync(join(path, file), { recursive: true });
        continue;
      }
      mkdirSync(dirname(join(path, file)), { recursive: true });
      writeFileSync(join(path, file), content);
    }
    return path;
  };
  home.remove = () => rmSync(root, { recursive: true, force: true });
  return home;
}

export function share(name, path, { scope = "local", readOnly = false, password = null } = {}) {
  return { id: randomUUID(), name, path, password, scope, read_only: readOnly };
}

// Writes the settings record. Tests never advertise over mDNS and listen on
// loopback only.
export function writeSettings(home, { hostName = "Test Host", port, shares = [], requirePairing = true, bind = "127.0.0.1" }) {
  const config = {
    host_name: hostName,
    port,
    shared_folder: null,
    read_only: false,
    mdns_enabled: false,
    require_pairing: requirePairing,
    share_password: null,
    share_mode: "local",
    shares,
    device_id: randomUUID(),
    bind,
  };
  const db = join(home.configHome, "quillet", "config.db");
  const literal = `'${JSON.stringify(config).replaceAll("'", "''")}'`;
  const sql = [
    "CREATE TABLE IF NOT EXISTS config (id INTEGER PRIMARY KEY CHECK (id = 1), data TEXT NOT NULL);",
    `INSERT INTO config (id, data) VALUES (1, ${literal}) ON CONFLICT(id) DO UPDATE SET data = excluded.data;`,
  ].join("\n");
  execFileSync("sqlite3", [db], { input: sql });
  return config;
}
