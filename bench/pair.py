#!/usr/bin/python3
"""Pairs with every share of a running test host and prints one JSON object
mapping each share's name to {"id": …, "token": …, "tokens": […]}.

  pair.py FIXTURE_LINE_FILE [--tokens NAME=N …]

With --tokens, the share NAME gets N tokens ("token" is the first), for
clients that need more event streams than the host allows one token.

FIXTURE_LINE_FILE holds the JSON line that the test host printed once it
listened ({"port": …, "pin": …, "shares": [{"id": …, "name": …}, …]}).
"""

import argparse
import json
import urllib.request


def post_json(port, path, body):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}{path}",
        data=json.dumps(body).encode() if body is not None else b"",
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def pair(port, pin, share_id):
    start = post_json(port, f"/api/v1/shares/{share_id}/pair/start", None)
    confirm = post_json(
        port,
        f"/api/v1/shares/{share_id}/pair/confirm",
        {"pairingId": start["pairingId"], "pin": pin, "clientName": "bench"},
    )
    return confirm["token"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("line_file")
    parser.add_argument("--tokens", action="append", default=[], help="NAME=N")
    args = parser.parse_args()
    counts = {name: int(n) for name, _, n in (t.partition("=") for t in args.tokens)}
    with open(args.line_file) as f:
        host = json.loads(f.readline())
    port, pin = host["port"], host["pin"]
    result = {}
    for share in host["shares"]:
        tokens = [pair(port, pin, share["id"]) for _ in range(counts.get(share["name"], 1))]
        result[share["name"]] = {"id": share["id"], "token": tokens[0], "tokens": tokens}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
