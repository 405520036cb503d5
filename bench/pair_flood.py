#!/usr/bin/python3
"""Floods a host that does not require pairing with pairing requests (each
is approved at once and adds a persisted client) and measures whether the
work per request grows with the clients already there, and what the flood
leaves behind for later requests. Prints one JSON object.

  pair_flood.py --port P --share ID --requests 2000 --probe-share ID --probe-path PATH
                [--per-source 20]

The requests come from loopback addresses of their own, `--per-source` each,
since the host bounds client creation per peer address; a refused request
(any answer but 200) is counted and not timed. `first_ms` and `last_ms` are
the median times of the first and the last tenth of the accepted requests;
`probe_base_p50_ms` and `probe_after_p50_ms` the median latency of a download
on the probe share before and after the flood.
"""

import argparse
import asyncio
import json
import statistics
import sys

import http_client


def post_bytes(path, body):
    data = json.dumps(body).encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\n\r\n")
    return head.encode() + data


async def probe_p50(args, rounds=30):
    connection = await http_client.connect(args.port)
    request = http_client.request_bytes(f"/api/v1/shares/{args.probe_share}/files/download?path={args.probe_path}")
    latencies = []
    for _ in range(rounds):
        started = http_client.now()
        answer = await asyncio.wait_for(connection.send(request), 10)
        if answer.status != 200:
            sys.exit(f"pair_flood.py: the probe download answered {answer.status}")
        latencies.append((http_client.now() - started) * 1000)
    connection.transport.close()
    return statistics.median(latencies)


async def flood(args):
    addresses = http_client.sources((args.requests + args.per_source - 1) // args.per_source)
    timings, refused, connection = [], 0, None
    for n in range(args.requests):
        if n % args.per_source == 0:
            if connection:
                connection.transport.close()
            connection = await http_client.connect(args.port, source=addresses[n // args.per_source])
        request = post_bytes(f"/api/v1/shares/{args.share}/pair/request", {"clientName": f"flood {n}"})
        started = http_client.now()
        answer = await asyncio.wait_for(connection.send(request), 30)
        if answer.status == 200:
            timings.append((http_client.now() - started) * 1000)
        else:
            refused += 1
    connection.transport.close()
    return timings, refused


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--share", required=True)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--per-source", type=int, default=20)
    parser.add_argument("--probe-share", required=True)
    parser.add_argument("--probe-path", required=True)
    args = parser.parse_args()
    http_client.raise_fd_limit()

    base = asyncio.run(probe_p50(args))
    timings, refused = asyncio.run(flood(args))
    after = asyncio.run(probe_p50(args))
    tenth = max(1, len(timings) // 10)
    result = {
        "accepted": len(timings),
        "refused": refused,
        "first_ms": statistics.median(timings[:tenth]) if timings else None,
        "last_ms": statistics.median(timings[-tenth:]) if timings else None,
        "probe_base_p50_ms": base,
        "probe_after_p50_ms": after,
    }
    print(json.dumps(result))
    sys.exit(0 if timings else 1)


if __name__ == "__main__":
    main()
