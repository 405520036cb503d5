// A local stand-in for the usage-report endpoint: records every report it
// is sent. It answers the browser's CORS preflight, as an endpoint on
// another origin must.
import { createServer } from "node:http";

export function startUsageSink() {
  const reports = [];
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "POST",
    "Access-Control-Allow-Headers": "content-type",
  };
  const server = createServer((request, response) => {
    if (request.method === "OPTIONS") {
      response.writeHead(204, cors).end();
      return;
    }
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => {
      body += chunk;
    });
    request.on("end", () => {
      reports.push({ method: request.method, path: request.url, contentType: request.headers["content-type"], body });
      response.writeHead(204, cors).end();
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const url = `http://127.0.0.1:${server.address().port}/api/analytics`;
      resolve({ url, reports, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
