#!/usr/bin/python3
"""Opens many keep-alive connections that each make one request and then stay
idle, and measures how much the server's resident memory grew per connection.
Prints one JSON object.

  idle_conns.py --port P --path /api/v1/health --pids PID[,PID…] [--count 10000]
"""

import argparse
import asyncio
import json
import sys

import http_client
import procstat


async def settle_rss(pids):
    """The resident size once it stops moving (at most about two seconds)."""
    last = procstat.rss_kib(pids)
    for _ in range(10):
        await asyncio.sleep(0.2)
        current = procstat.rss_kib(pids)
        if current == last:
            break
        last = current
    return last


async def run(args, pids):
    request = http_client.request_bytes(args.path)
    baseline = await settle_rss(pids)
    connections = []
    failures = 0
    # Batches keep the listen backlog from overflowing.
    for first in range(0, args.count, args.batch):
        batch = await asyncio.gather(
            *(http_client.connect(args.port) for _ in range(first, min(first + args.batch, args.count))),
            return_exceptions=True)
        opened = [c for c in batch if isinstance(c, http_client.Connection)]
        failures += len(batch) - len(opened)
        answers = await asyncio.gather(*(asyncio.wait_for(c.send(request), 30) for c in opened),
                                       return_exceptions=True)
        for connection, answer in zip(opened, answers):
            if isinstance(answer, http_client.Answer) and answer.status == 200:
                connections.append(connection)
            else:
                failures += 1
                connection.transport.close()
    grown = await settle_rss(pids)
    still_open = sum(1 for c in connections if not c.closed.done())
    for c in connections:
        c.transport.close()
    await asyncio.sleep(0.2)
    return {
        "kib_per_conn": (grown - baseline) / max(still_open, 1),
        "baseline_kib": baseline,
        "with_conns_kib": grown,
        "connections": still_open,
        "failures": failures + (len(connections) - still_open),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/api/v1/health")
    parser.add_argument("--pids", required=True)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--batch", type=int, default=250)
    args = parser.parse_args()
    limit = http_client.raise_fd_limit()
    if limit < args.count + 100:
        sys.exit(f"idle_conns.py: the open-file limit {limit} is too low for {args.count} connections")
    pids = [int(p) for p in args.pids.split(",")]
    result = asyncio.run(asyncio.wait_for(run(args, pids), 300))
    print(json.dumps(result))
    sys.exit(1 if result["failures"] else 0)


if __name__ == "__main__":
    main()
