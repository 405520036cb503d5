"""A pairing service for the phone-pairing tests, over HTTPS with the test's
own certificate:

  pairing_service.py CERT KEY TTL_SECONDS

  POST /api/tv/pair                  {"sessionId", "code"} of a new session
  GET  /api/tv/pair?sessionId&code   {"status": "pending", "host": null}, then
                                     {"status": "claimed", "host": {...}}; 410
                                     once the session is older than TTL
  POST /api/tv/pair/claim            {"code", "host"}: the phone's claim

Listens on 127.0.0.1 (a free port) and prints "port N". Run with Debian's
/usr/bin/python3.
"""

import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sessions = {}
lock = threading.Lock()
TTL = float(sys.argv[3])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value=None):
        body = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/api/tv/pair":
            session = secrets.token_hex(8)
            code = "%06d" % secrets.randbelow(1000000)
            with lock:
                sessions[session] = {"code": code, "at": time.time(), "host": None}
            return self.answer(200, {"sessionId": session, "code": code})
        if self.path == "/api/tv/pair/claim":
            claim = json.loads(body)
            with lock:
                for entry in sessions.values():
                    if entry["code"] == claim["code"]:
                        entry["host"] = claim["host"]
                        return self.answer(200, {"ok": True})
            return self.answer(404, {"error": "no such code"})
        self.answer(404, {"error": "not found"})

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path != "/api/tv/pair":
            return self.answer(404, {"error": "not found"})
        with lock:
            entry = sessions.get(query.get("sessionId", [""])[0])
            if not entry or entry["code"] != query.get("code", [""])[0]:
                return self.answer(404, {"error": "no such session"})
            if time.time() - entry["at"] > TTL:
                return self.answer(410, {"error": "expired"})
            if entry["host"] is None:
                return self.answer(200, {"status": "pending", "host": None})
            return self.answer(200, {"status": "claimed", "host": entry["host"]})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
