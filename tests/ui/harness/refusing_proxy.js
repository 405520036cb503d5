// The browser's proxy for everything that is not loopback: it refuses every
// request and remembers what was asked, so a test can prove that nothing
// left the machine.
import { createServer } from "node:net";

export function startRefusingProxy() {
  const attempts = [];
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
    socket.once("data", (chunk) => {
      attempts.push(chunk.toString("latin1").split("\r\n", 1)[0]);
      socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    socket.on("error", () => {});
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        server: `http://127.0.0.1:${server.address().port}`,
        attempts,
        close: () =>
          new Promise((done) => {
            for (const socket of sockets) socket.destroy();
            server.close(done);
          }),
      });
    });
  });
}
