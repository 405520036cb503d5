// A local pairing service, as a phone's side of the phone flow sees it:
// POST /api/tv/pair opens a session {sessionId, code}; GET /api/tv/pair with
// sessionId and code answers what the test scripted for that poll (the
// phone claiming with its host record, the session expiring, or waiting).
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";

// `answer(poll, session)` gives the poll's reply: {status: 200, body} or
// {status: 410}; by default every poll waits.
export function startPairingService({ code = "4821", answer = () => ({ status: 200, body: { status: "waiting", host: null } }) } = {}) {
  const sessions = new Map();
  const log = { starts: 0, polls: [] };
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const reply = (status, body) => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(body === undefined ? "" : JSON.stringify(body));
    };
    if (url.pathname !== "/api/tv/pair") return reply(404, { error: "not found" });
    if (request.method === "POST") {
      log.starts += 1;
      // `index` counts the sessions: 1 for the first one opened.
      const session = { sessionId: randomUUID(), code, polls: 0, index: log.starts };
      sessions.set(session.sessionId, session);
      return reply(200, { sessionId: session.sessionId, code });
    }
    if (request.method !== "GET") return reply(405, { error: "method not allowed" });
    const session = sessions.get(url.searchParams.get("sessionId") ?? "");
    if (!session || url.searchParams.get("code") !== session.code) return reply(404, { error: "unknown session" });
    session.polls += 1;
    log.polls.push(session.polls);
    const scripted = answer(session.polls, session);
    return reply(scripted.status, scripted.body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        log,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}
