#!/usr/bin/python3
"""Pairs with one share of a host by its PIN, at a base URL on 127.0.0.1
that may hold a path (a relayed host's public URL), and prints the token.

  relay_pair.py BASE_URL PIN SHARE_ID
"""

import sys
import urllib.parse

import pair


def main():
    base, pin, share = sys.argv[1:4]
    url = urllib.parse.urlsplit(base)
    api = f"{url.path}/api/v1/shares/{share}/pair"
    start = pair.post_json(url.port, f"{api}/start", None)
    confirm = pair.post_json(url.port, f"{api}/confirm",
                             {"pairingId": start["pairingId"], "pin": pin, "clientName": "bench"})
    print(confirm["token"])


if __name__ == "__main__":
    main()
