#!/usr/bin/python3
"""Pairs with every share of a running test host and prints one JSON object
mapping each share's name to {"id": …, "token": …}.

  pair.py FIXTURE_LINE_FILE

FIXTURE_LINE_FILE holds the JSON line that the test host printed once it
listened ({"port": …, "pin": …, "shares": [{"id": …, "name": …}, …]}).
"""

import json
import sys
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


def main():
    with open(sys.argv[1]) as f:
        host = json.loads(f.readline())
    port, pin = host["port"], host["pin"]
    result = {}
    for share in host["shares"]:
        start = post_json(port, f"/api/v1/shares/{share['id']}/pair/start", None)
        confirm = post_json(
            port,
            f"/api/v1/shares/{share['id']}/pair/confirm",
            {"pairingId": start["pairingId"], "pin": pin, "clientName": "bench"},
        )
        result[share["name"]] = {"id": share["id"], "token": confirm["token"]}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
