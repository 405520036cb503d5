// Speaks to the running host over HTTP, as a phone or another computer
// would: pairing requests, pairing by PIN and polling a request.
async function post(port, path, body) {
  const response = await fetch(`http://127.0.0.1:${port}/api/v1${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`POST ${path}: ${response.status} ${text}`);
  return JSON.parse(text);
}

// Asks the owner to approve `clientName` for a share: {code, requestId}.
export function requestPairing(port, shareId, clientName) {
  return post(port, `/shares/${encodeURIComponent(shareId)}/pair/request`, { clientName });
}

export async function pollPairing(port, shareId, requestId) {
  const url = `http://127.0.0.1:${port}/api/v1/shares/${encodeURIComponent(shareId)}/pair/poll?requestId=${encodeURIComponent(requestId)}`;
  const response = await fetch(url);
  return response.json();
}

// Pairs `clientName` with a share by the host PIN.
export async function pairWithPin(port, shareId, pin, clientName) {
  const { pairingId } = await post(port, `/shares/${encodeURIComponent(shareId)}/pair/start`, {});
  return post(port, `/shares/${encodeURIComponent(shareId)}/pair/confirm`, { pairingId, pin, clientName });
}

// Waits until a host started by start_host (which answers before it binds)
// answers its health check.
export async function waitForHost(base, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    try {
      if ((await fetch(`${base}/api/v1/health`)).ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`host at ${base} did not come up`);
}
