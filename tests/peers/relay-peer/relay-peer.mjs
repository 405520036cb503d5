// An independent relay for the tunnel tests, written from the tunnel
// protocol's description (server/relay/README.md), not from the host's code.
//
//   node relay-peer.mjs [--tls CERT_FILE KEY_FILE] [--ws-port PORT]
//
// Listens on 127.0.0.1 with three ports and prints them as one JSON line:
//   {"ws_port":P,"http_port":H,"control_port":C}
// - ws_port: where hosts upgrade "<any path>" to a WebSocket (TLS with --tls);
//   PORT when given, so that a relay can come back on the address of one that ended.
// - http_port: a public HTTP front: each request is relayed through the
//   newest registered tunnel (REQUEST_HEAD/BODY/END) and answered from its
//   RESPONSE_* frames; ABORT before a head answers 502, after one resets the
//   client's connection. A client that reads slowly makes the peer stop
//   reading the tunnel until it catches up.
// - control_port: one test at a time, JSON lines both ways.
//
// Commands (each answered {"event":"ok","cmd":NAME} once carried out):
//   {"cmd":"upgrade","mode":"accept"|"404"|"200"|"bad-accept"|"stall","after_101":BASE64?,"challenge":TEXT?}
//       after_101: bytes written in the same socket write as the 101 of
//       every later accepted upgrade (frames a relay sends at once);
//       challenge: the value of x-quillet-challenge in every later 101
//   {"cmd":"register","mode":"auto"|"manual","public_url":TEXT?,"before":BASE64?}
//       auto (the default) answers the first REGISTER with REGISTERED
//       {"slug":desired_slug,"public_url":...}, by default the http front;
//       before: bytes written to the socket as they are right before it
//   {"cmd":"frame","kind":K,"id":N,"payload":BASE64?}   one frame
//   {"cmd":"raw","data":BASE64}                          one binary message as given
//   {"cmd":"filler","kind":K,"id":N,"size":BYTES,"fragments":F?}
//       one frame whose payload is BYTES bytes of "a", as one binary message
//       sent in F WebSocket frames of about equal size (default 1)
//   {"cmd":"wire","data":BASE64}  bytes written to the socket as they are
//       (no WebSocket framing of the peer's own: frames that break the rules)
//   {"cmd":"text","text":TEXT}  {"cmd":"ping"}
//   {"cmd":"close","code":C?,"reason":TEXT?}  closing handshake with C (1000) and the reason
//   {"cmd":"terminate"}  drop TCP
//   {"cmd":"close-and-drop"}  a close frame, then the TCP connection dropped at once
//   {"cmd":"pause"}       stop reading the tunnel (no pongs, no frames)
//   {"cmd":"resume"}
//   {"cmd":"state"}       answered {"event":"state","manualPause":B,"behind":B,"open":N,"paused":B}
// Events:
//   {"event":"upgrade","path":P,"headers":[[name,value],...],"servername":S|null}
//   {"event":"open","conn":N}
//   {"event":"frame","conn":N,"kind":K,"id":I,"payload":BASE64,"size":BYTES,"raw":BASE64?,"proof":P?}
//       (frames of requests of the http front are not reported); a REGISTER
//       on a connection whose 101 carried a challenge has "proof": "valid"
//       when its signing_key's Ed25519 signature of "quillet relay
//       challenge\n" and the challenge holds, else "invalid" ("none" without
//       a signing_key)
//   {"event":"message","conn":N,"binary":B,"data":BASE64}  anything that is no frame
//   {"event":"ping","conn":N}  {"event":"pong","conn":N}
//   {"event":"close","conn":N,"code":C}   (1006: no closing handshake)
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';

const KIND = {
  REGISTER: 0x01, REGISTERED: 0x02,
  REQUEST_HEAD: 0x10, REQUEST_BODY: 0x11, REQUEST_END: 0x12,
  RESPONSE_HEAD: 0x20, RESPONSE_BODY: 0x21, RESPONSE_END: 0x22, ABORT: 0x2f,
};
const FRONT_FIRST_ID = 1_000_000;
const HOP_BY_HOP = new Set(['connection', 'transfer-encoding', 'keep-alive', 'upgrade']);
// A client of the http front with more than this waiting to be sent holds
// the tunnel until it has caught up.
const BEHIND_BYTES = 1 << 20;

const args = process.argv.slice(2);
let tls = null;
let wantedWsPort = 0;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') {
    tls = { cert: fs.readFileSync(args[i + 1]), key: fs.readFileSync(args[i + 2]) };
    i += 2;
  } else if (args[i] === '--ws-port') {
    wantedWsPort = Number(args[++i]);
  }
}

let upgradeMode = 'accept';
let after101 = null;
let challenge = null;
let registerMode = 'auto';
let beforeRegistered = null;
let publicUrl = null;
let control = null;
let connections = 0;
let tunnel = null;  // the newest registered WebSocket still open
const registered = [];  // every registered WebSocket still open, oldest first
let manualPause = false;
let nextFrontId = FRONT_FIRST_ID;
const front = new Map();  // id -> {res, headSent}

function report(event) {
  if (control) control.write(JSON.stringify(event) + '\n');
}

function encodeFrame(kind, id, payload) {
  const header = Buffer.alloc(5);
  header[0] = kind;
  header.writeUInt32BE(id >>> 0, 1);
  return Buffer.concat([header, payload]);
}

function frontBehind() {
  for (const { res } of front.values()) {
    if (!res.destroyed && res.writableLength > BEHIND_BYTES) return true;
  }
  return false;
}

function updateReading(ws) {
  if (!ws || ws.readyState !== ws.OPEN) return;
  if (manualPause || (ws === tunnel && frontBehind())) ws.pause();
  else ws.resume();
}
// Clients catch up without telling: look again now and then.
setInterval(() => updateReading(tunnel), 20).unref();

function onFrontFrame(kind, id, payload) {
  const entry = front.get(id);
  if (!entry) return;
  const { res } = entry;
  if (kind === KIND.RESPONSE_HEAD) {
    const head = JSON.parse(payload.toString('utf8'));
    const flat = [];
    for (const [name, value] of head.headers) {
      if (!HOP_BY_HOP.has(name.toLowerCase())) flat.push(name, value);
    }
    res.writeHead(head.status, flat);
    entry.headSent = true;
  } else if (kind === KIND.RESPONSE_BODY) {
    res.write(payload);
    if (res.writableLength > BEHIND_BYTES) updateReading(tunnel);
  } else if (kind === KIND.RESPONSE_END) {
    front.delete(id);
    res.end();
  } else if (kind === KIND.ABORT) {
    front.delete(id);
    if (entry.headSent) res.destroy();
    else res.writeHead(502).end();
  }
}

// Whether a REGISTER's signing key signed the challenge of its connection.
function proofOf(payload, sent) {
  let message;
  try { message = JSON.parse(payload.toString('utf8')); } catch { return 'invalid'; }
  if (message.signing_key === undefined) return 'none';
  try {
    const key = crypto.createPublicKey({
      key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(message.signing_key, 'hex').toString('base64url') },
      format: 'jwk',
    });
    const signed = Buffer.from('quillet relay challenge\n' + sent, 'utf8');
    return crypto.verify(null, signed, key, Buffer.from(message.signature, 'hex')) ? 'valid' : 'invalid';
  } catch {
    return 'invalid';
  }
}

function onTunnelMessage(ws, conn, data, isBinary) {
  if (!isBinary || data.length < 5) {
    report({ event: 'message', conn, binary: isBinary, data: Buffer.from(data).toString('base64') });
    return;
  }
  const kind = data[0];
  const id = data.readUInt32BE(1);
  const payload = data.subarray(5);
  if (id >= FRONT_FIRST_ID && front.has(id)) {
    onFrontFrame(kind, id, payload);
    return;
  }
  const event = { event: 'frame', conn, kind, id, payload: payload.toString('base64'), size: payload.length };
  if (data.length <= 4096) event.raw = Buffer.from(data).toString('base64');
  if (kind === KIND.REGISTER && ws.challenge) event.proof = proofOf(payload, ws.challenge);
  report(event);
  if (kind === KIND.REGISTER && registerMode === 'auto') {
    let slug = '';
    try { slug = JSON.parse(payload.toString('utf8')).desired_slug ?? ''; } catch { /* reported as is */ }
    const answer = { slug, public_url: publicUrl ?? `http://127.0.0.1:${httpPort}` };
    if (beforeRegistered) ws._socket.write(beforeRegistered);
    ws.send(encodeFrame(KIND.REGISTERED, 0, Buffer.from(JSON.stringify(answer))));
    registered.push(ws);
    tunnel = ws;
  }
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 256 * 1024 * 1024 });
wss.on('headers', (headers) => { if (challenge !== null) headers.push(`x-quillet-challenge: ${challenge}`); });

function onUpgrade(req, socket, head) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  report({ event: 'upgrade', path: req.url, headers, servername: req.socket.servername || null });
  const answers = {
    404: 'HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found',
    200: 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok',
    'bad-accept': 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n',
  };
  if (upgradeMode === 'stall') return;  // holds the connection and says nothing
  if (answers[upgradeMode]) {
    socket.end(answers[upgradeMode]);
    return;
  }
  if (after101) {
    // ws writes its 101 in one socket write: the bytes go in the same one.
    const extra = after101;
    const write = socket.write;
    socket.write = function (data, ...rest) {
      socket.write = write;
      return write.call(socket, Buffer.concat([Buffer.from(data), extra]), ...rest);
    };
  }
  const sent = challenge;
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.challenge = sent;
    const conn = ++connections;
    report({ event: 'open', conn });
    updateReading(ws);
    ws.on('message', (data, isBinary) => onTunnelMessage(ws, conn, data, isBinary));
    ws.on('ping', () => report({ event: 'ping', conn }));
    ws.on('pong', () => report({ event: 'pong', conn }));
    ws.on('close', (code) => {
      // A relay keeps serving the hosts whose tunnels stay open: when the
      // newest closes, the newest one left takes its place.
      const at = registered.indexOf(ws);
      if (at >= 0) registered.splice(at, 1);
      if (tunnel === ws) tunnel = registered.at(-1) ?? null;
      report({ event: 'close', conn, code });
    });
    ws.on('error', () => {});
  });
}

const wsServer = tls ? https.createServer(tls) : http.createServer();
wsServer.on('request', (req, res) => res.writeHead(426).end());
wsServer.on('upgrade', onUpgrade);
wsServer.on('tlsClientError', () => {});

// The public HTTP front.
const frontServer = http.createServer((req, res) => {
  if (!tunnel) {
    res.writeHead(503).end();
    return;
  }
  const ws = tunnel;
  const id = nextFrontId++;
  front.set(id, { res, headSent: false });
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  const head = { method: req.method, path: req.url, headers };
  ws.send(encodeFrame(KIND.REQUEST_HEAD, id, Buffer.from(JSON.stringify(head))));
  req.on('data', (chunk) => ws.send(encodeFrame(KIND.REQUEST_BODY, id, chunk)));
  req.on('end', () => ws.send(encodeFrame(KIND.REQUEST_END, id, Buffer.alloc(0))));
  res.on('close', () => {
    if (front.delete(id)) ws.send(encodeFrame(KIND.ABORT, id, Buffer.alloc(0)));
  });
});
frontServer.keepAliveTimeout = 60_000;

function onCommand(line) {
  const command = JSON.parse(line);
  const ws = tunnel ?? [...wss.clients].at(-1);
  const needsTunnel = ['frame', 'filler', 'raw', 'wire', 'text', 'ping', 'close', 'terminate', 'close-and-drop'];
  if (!ws && needsTunnel.includes(command.cmd)) {
    report({ event: 'error', cmd: command.cmd, text: 'no tunnel is open' });
    return;
  }
  switch (command.cmd) {
    case 'upgrade':
      upgradeMode = command.mode;
      after101 = command.after_101 ? Buffer.from(command.after_101, 'base64') : null;
      challenge = command.challenge ?? null;
      break;
    case 'register':
      registerMode = command.mode;
      if (command.public_url !== undefined) publicUrl = command.public_url;
      beforeRegistered = command.before ? Buffer.from(command.before, 'base64') : null;
      break;
    case 'wire': ws._socket.write(Buffer.from(command.data, 'base64')); break;
    case 'frame':
      ws.send(encodeFrame(command.kind, command.id, Buffer.from(command.payload ?? '', 'base64')));
      break;
    case 'raw': ws.send(Buffer.from(command.data, 'base64'), { binary: true }); break;
    case 'filler': {
      const message = encodeFrame(command.kind, command.id, Buffer.alloc(command.size, 'a'));
      const step = Math.ceil(message.length / (command.fragments ?? 1));
      for (let at = 0; at < message.length; at += step) {
        ws.send(message.subarray(at, at + step), { binary: true, fin: at + step >= message.length });
      }
      break;
    }
    case 'text': ws.send(command.text); break;
    case 'ping': ws.ping(); break;
    case 'close': ws.close(command.code ?? 1000, command.reason ?? ''); break;
    case 'terminate': ws.terminate(); break;
    case 'close-and-drop': ws.close(1000); ws._socket.end(); ws._socket.destroySoon(); break;
    case 'pause': manualPause = true; for (const c of wss.clients) updateReading(c); break;
    case 'resume': manualPause = false; for (const c of wss.clients) updateReading(c); break;
    case 'state':
      report({ event: 'state', manualPause, behind: frontBehind(), open: front.size, paused: ws?.isPaused ?? null });
      break;
    default: report({ event: 'error', text: `unknown command ${command.cmd}` }); return;
  }
  report({ event: 'ok', cmd: command.cmd });
}

const controlServer = net.createServer((socket) => {
  control = socket;
  let pending = '';
  socket.setEncoding('utf8');
  socket.on('data', (text) => {
    pending += text;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      if (line.trim()) onCommand(line);
    }
  });
  socket.on('close', () => { if (control === socket) control = null; });
  socket.on('error', () => {});
});

function listen(server, port = 0) {
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server.address().port)));
}

const wsPort = await listen(wsServer, wantedWsPort);
const httpPort = await listen(frontServer);
const controlPort = await listen(controlServer);
process.stdout.write(JSON.stringify({ ws_port: wsPort, http_port: httpPort, control_port: controlPort }) + '\n');
process.on('SIGTERM', () => process.exit(0));
