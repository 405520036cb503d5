#!/usr/bin/python3
"""Latency of one small request, relayed and direct: each side on one
keep-alive connection, one request at a time, the two sides taking turns
in blocks so that drift falls on both alike. Prints one JSON object with
p50 and p99 of each side in milliseconds and what relaying adds.

  latency.py --relayed-port P --relayed-path PATH --direct-port P --direct-path PATH
             [--requests N]
"""

import argparse
import asyncio
import json
import statistics

import http_client


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


async def timed(connection, request, count, out):
    for _ in range(count):
        started = http_client.now()
        answer = await asyncio.wait_for(connection.send(request), 10)
        if answer.status != 200:
            raise RuntimeError(f"status {answer.status}")
        out.append((http_client.now() - started) * 1000)


async def run(args):
    relayed = await http_client.connect(args.relayed_port)
    direct = await http_client.connect(args.direct_port)
    relayed_request = http_client.request_bytes(args.relayed_path)
    direct_request = http_client.request_bytes(args.direct_path)
    # Warm-up: connections, caches, the tunnel's first frames.
    await timed(relayed, relayed_request, 200, [])
    await timed(direct, direct_request, 200, [])
    relayed_ms, direct_ms = [], []
    block = 250
    for i in range(args.requests // block):
        if i % 2 == 0:
            await timed(relayed, relayed_request, block, relayed_ms)
            await timed(direct, direct_request, block, direct_ms)
        else:
            await timed(direct, direct_request, block, direct_ms)
            await timed(relayed, relayed_request, block, relayed_ms)
    result = {
        "relayed_p50_ms": percentile(relayed_ms, 0.5),
        "relayed_p99_ms": percentile(relayed_ms, 0.99),
        "direct_p50_ms": percentile(direct_ms, 0.5),
        "direct_p99_ms": percentile(direct_ms, 0.99),
        "relayed_mean_ms": statistics.fmean(relayed_ms),
        "direct_mean_ms": statistics.fmean(direct_ms),
    }
    result["added_p50_ms"] = result["relayed_p50_ms"] - result["direct_p50_ms"]
    result["added_p99_ms"] = result["relayed_p99_ms"] - result["direct_p99_ms"]
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relayed-port", type=int, required=True)
    parser.add_argument("--relayed-path", required=True)
    parser.add_argument("--direct-port", type=int, required=True)
    parser.add_argument("--direct-path", required=True)
    parser.add_argument("--requests", type=int, default=5000)
    asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    main()
