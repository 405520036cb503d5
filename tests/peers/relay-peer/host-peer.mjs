// An independent host for the relay tests, written from the tunnel
// protocol's description (server/relay/README.md), not from the relay's
// code or the host's.
//
//   node host-peer.mjs URL SEND [--ca CA_FILE]
//
// Opens the tunnel at URL (ws:// or wss://, trusting CA_FILE for wss),
// sends REGISTER (no key) as its first message, and once REGISTERED has
// come sends SEND:
//   frame:BYTES  one binary message of BYTES bytes: a RESPONSE_BODY frame
//                (request id 1) whose payload is "a"s
//   text         one text message
// Prints one JSON line for each of these, then exits 0:
//   {"event":"registered","slug":S,"public_url":U}
//   {"event":"close","code":C,"reason":R}   (1006: no closing handshake)
// and {"event":"error","text":T} for an error of the connection (its close
// follows).
import fs from 'node:fs';
import { WebSocket } from 'ws';

const KIND = { REGISTER: 0x01, REGISTERED: 0x02, RESPONSE_BODY: 0x21 };

const [url, send, ...rest] = process.argv.slice(2);
let ca;
for (let i = 0; i < rest.length; i++) {
  if (rest[i] === '--ca') ca = fs.readFileSync(rest[++i]);
}

function report(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function encodeFrame(kind, id, payload) {
  const header = Buffer.alloc(5);
  header[0] = kind;
  header.writeUInt32BE(id >>> 0, 1);
  return Buffer.concat([header, payload]);
}

const ws = new WebSocket(url, { ca, maxPayload: 64 * 1024 * 1024 });
let registered = false;
ws.on('open', () => {
  const register = { host_name: 'Node Host', desired_slug: 'node-host', version: 1 };
  ws.send(encodeFrame(KIND.REGISTER, 0, Buffer.from(JSON.stringify(register))));
});
ws.on('message', (data, isBinary) => {
  if (registered || !isBinary || data.length < 5 || data[0] !== KIND.REGISTERED) return;
  registered = true;
  const answer = JSON.parse(data.subarray(5).toString('utf8'));
  report({ event: 'registered', slug: answer.slug, public_url: answer.public_url });
  if (send === 'text') {
    ws.send('hello');
  } else if (send.startsWith('frame:')) {
    const size = Number(send.slice('frame:'.length));
    ws.send(encodeFrame(KIND.RESPONSE_BODY, 1, Buffer.alloc(size - 5, 'a')), { binary: true });
  }
});
ws.on('error', (error) => report({ event: 'error', text: String(error.message) }));
ws.on('close', (code, reason) => {
  report({ event: 'close', code, reason: reason.toString('utf8') });
  process.exit(0);
});
