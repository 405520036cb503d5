#!/usr/bin/python3
"""Uploads one file with curl and measures the server while it takes it:
throughput and the peak resident memory of the server's processes. Prints
one JSON object.

  upload.py --url URL --file PATH --pids PID[,PID…] (--put | --form NAME [--token TOKEN])

--put sends the file as the body of a PUT (nginx's WebDAV); --form sends it
as one part of a multipart/form-data POST, under the file name NAME, with
the bearer TOKEN (our upload route). Either way the file travels once, as
it is read from disk.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import procstat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--pids", required=True, help="server processes, comma separated")
    parser.add_argument("--put", action="store_true")
    parser.add_argument("--form", help="the file name the upload is stored under")
    parser.add_argument("--token")
    parser.add_argument("--max-seconds", type=int, default=1200)
    args = parser.parse_args()
    pids = [int(p) for p in args.pids.split(",")]
    size = os.stat(args.file).st_size

    if args.put:
        send = ["-T", args.file]
    else:
        send = ["-H", "Expect:", "-F", f"files=@{args.file};filename={args.form}"]
        if args.token:
            send += ["-H", f"Authorization: Bearer {args.token}"]
    peak_rss = procstat.rss_kib(pids)
    started = time.monotonic()
    curl = subprocess.Popen(
        ["curl", "-sS", "--max-time", str(args.max_seconds), "-o", "/dev/null", *send,
         "-w", "%{http_code} %{size_upload}", args.url],
        stdout=subprocess.PIPE, text=True)
    # Sample memory until the transfer ended; curl's own time limit bounds this.
    while curl.poll() is None:
        peak_rss = max(peak_rss, procstat.rss_kib(pids))
        time.sleep(0.02)
    wall = time.monotonic() - started

    out = curl.stdout.read().split()
    failure = None
    if curl.returncode != 0 or out[:1] not in (["200"], ["201"], ["204"]) or int(float(out[1])) < size:
        failure = f"curl exit {curl.returncode}, got {' '.join(out)}"
    print(json.dumps({
        "mib_s": size / (1 << 20) / wall,
        "seconds": wall,
        "peak_rss_mib": peak_rss / 1024,
        **({"failure": failure} if failure else {}),
    }))
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
