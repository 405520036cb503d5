"""A stand-in for another host, for the answers a real server never gives.

  fake_host.py answer STATUS BODY   every request gets STATUS with BODY
  fake_host.py hang                 accepts and reads requests, never answers
  fake_host.py cut STATUS BODY      sends the head announcing more than BODY,
                                    then BODY, then closes the connection
  fake_host.py slow STATUS BODY     sends BODY one byte every 0.3 s
  fake_host.py redirect STATUS URL  every request gets STATUS with "Location: URL"
                                    and an empty body
  fake_host.py endless STATUS BODY  sends BODY, then "[" without end, until the
                                    client goes away (no length announced)
  fake_host.py close                closes each connection at once, before any
                                    byte: an https:// client's handshake fails
                                    on it, a connection that could not be made
                                    as at a refused port, but counted here

It listens on 127.0.0.1 (a free port), prints "port N", then one JSON line
per connection ({"connection": N}) and per request read
({"method", "target", "headers", "body"}; header names in lower case).
"""

import json
import socket
import sys
import threading
import time

REASONS = {200: "OK", 201: "Created", 301: "Moved Permanently", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 410: "Gone", 500: "Internal Server Error", 599: "Whatever"}
lock = threading.Lock()


def emit(value):
    with lock:
        print(json.dumps(value), flush=True)


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            break
        rest += data
    body, rest = rest[:length], rest[length:]
    emit({"method": method, "target": target, "headers": headers, "body": body.decode("utf-8", "replace")})
    return True, rest


def serve(conn, mode, status, body):
    pending = b""
    with conn:
        if mode == "close":
            return
        while True:
            ok, pending = read_request(conn, pending)
            if ok is None:
                return
            if mode == "hang":
                continue
            if mode == "redirect":
                conn.sendall(("HTTP/1.1 %d %s\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % (
                    status, REASONS.get(status, "Other"), body.decode())).encode())
                continue
            if mode == "endless":
                conn.sendall(("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" % (
                    status, REASONS.get(status, "Other"))).encode() + body)
                piece = b"[" * 65536
                try:
                    while True:
                        conn.sendall(piece)
                except OSError:
                    return
            announced = len(body) + (100 if mode == "cut" else 0)
            head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: application/json\r\n\r\n" % (
                status, REASONS.get(status, "Other"), announced)
            conn.sendall(head.encode())
            if mode == "slow":
                for i in range(len(body)):
                    conn.sendall(body[i:i + 1])
                    time.sleep(0.3)
            else:
                conn.sendall(body)
            if mode == "cut":
                return


def main():
    mode = sys.argv[1]
    status = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    body = sys.argv[3].encode() if len(sys.argv) > 3 else b""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("port %d" % server.getsockname()[1], flush=True)
    count = 0
    while True:
        conn, _ = server.accept()
        count += 1
        emit({"connection": count})
        threading.Thread(target=serve, args=(conn, mode, status, body), daemon=True).start()


if __name__ == "__main__":
    main()
