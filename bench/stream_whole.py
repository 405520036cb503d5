#!/usr/bin/python3
"""Fetches a whole file with several curl processes at once and measures the
server while it sends: throughput, CPU time of the server's processes and
their peak resident memory. Prints one JSON object.

  stream_whole.py --url URL --bytes N --pids PID[,PID…] [--parallel 4] [--limit-rate RATE]

--limit-rate makes each curl read no faster than RATE (curl's own option):
a slow client.
"""

import argparse
import json
import subprocess
import sys
import time

import procstat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--bytes", type=int, required=True, help="the file's size")
    parser.add_argument("--pids", required=True, help="server processes, comma separated")
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--max-seconds", type=int, default=600)
    parser.add_argument("--limit-rate", help="curl's --limit-rate for each transfer")
    args = parser.parse_args()
    pids = [int(p) for p in args.pids.split(",")]

    cpu_before = procstat.cpu_seconds(pids)
    peak_rss = procstat.rss_kib(pids)
    started = time.monotonic()
    rate = ["--limit-rate", args.limit_rate] if args.limit_rate else []
    curls = [
        subprocess.Popen(
            ["curl", "-sS", "--max-time", str(args.max_seconds), "-o", "/dev/null", *rate,
             "-w", "%{http_code} %{size_download}", args.url],
            stdout=subprocess.PIPE, text=True)
        for _ in range(args.parallel)
    ]
    # Sample memory until every transfer ended; curl's own time limit bounds this.
    while any(c.poll() is None for c in curls):
        peak_rss = max(peak_rss, procstat.rss_kib(pids))
        time.sleep(0.02)
    wall = time.monotonic() - started
    cpu = procstat.cpu_seconds(pids) - cpu_before

    failures = []
    for c in curls:
        out = c.stdout.read().split()
        if c.returncode != 0 or out[:1] != ["200"] or int(out[1]) != args.bytes:
            failures.append(f"curl exit {c.returncode}, got {' '.join(out)}")
    gib = args.parallel * args.bytes / (1 << 30)
    print(json.dumps({
        "mib_s": args.parallel * args.bytes / (1 << 20) / wall,
        "cpu_s": cpu,
        "cpu_per_gib": cpu / gib,
        "peak_rss_mib": peak_rss / 1024,
        "wall_s": wall,
        "failures": failures,
    }))
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
