// Serves the real ui/ files on 127.0.0.1 with the real policy header, the
// way the shell's app scheme does, and local files for convertFileSrc the
// way the shell's file server does (only below the folder it is given).
import { createReadStream, realpathSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, sep } from "node:path";

export const MIME_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".jpg": "image/jpeg",
  ".mp4": "video/mp4",
  ".mp3": "audio/mpeg",
  ".pdf": "application/pdf",
};

// The real path of `relative` inside `root`, or null when it leaves it or
// names no file.
function fileInside(root, relative) {
  try {
    const path = realpathSync(join(root, relative));
    if (path !== root && !path.startsWith(root + sep)) return null;
    return statSync(path).isFile() ? path : null;
  } catch {
    return null;
  }
}

export function startUiServer({ uiRoot, policy, fileRoot }) {
  const root = realpathSync(uiRoot);
  const files = fileRoot ? realpathSync(fileRoot) : null;
  const served = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    served.push(url.pathname);
    if (request.method !== "GET" && request.method !== "HEAD") {
      response.writeHead(405, { Allow: "GET, HEAD" }).end();
      return;
    }
    let path = null;
    if (url.pathname === "/__file") {
      const wanted = url.searchParams.get("path") ?? "";
      path = files && wanted.startsWith(files + sep) ? fileInside(files, wanted.slice(files.length + 1)) : null;
    } else {
      const relative = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname).slice(1);
      path = fileInside(root, relative);
    }
    if (!path) {
      response.writeHead(404, { "Content-Security-Policy": policy }).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": MIME_TYPES[extname(path)] ?? "application/octet-stream",
      "Content-Security-Policy": policy,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    });
    if (request.method === "HEAD") response.end();
    else createReadStream(path).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({
        origin,
        served,
        fileUrl: (path) => `${origin}/__file?path=${encodeURIComponent(path)}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}
