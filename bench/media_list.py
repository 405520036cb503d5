#!/usr/bin/python3
"""Times the media list of a share against `find -type f | sort` on the same
folder, alternating the two, and prints one JSON object with the median
seconds of each.

  media_list.py --url URL --token T --tree DIR --files N [--rounds 3]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time


def time_ours(url, token, files, out):
    done = subprocess.run(
        ["curl", "-sS", "--max-time", "300", "-H", f"Authorization: Bearer {token}",
         "-o", out, "-w", "%{http_code} %{time_total}", url],
        capture_output=True, text=True, check=False)
    status, seconds = (done.stdout.split() + ["", ""])[:2]
    if done.returncode != 0 or status != "200":
        sys.exit(f"media_list.py: the media list answered {status or done.stderr.strip()}")
    with open(out) as f:
        items = json.load(f)["items"]
    if len(items) != files:
        sys.exit(f"media_list.py: the media list holds {len(items)} items, not {files}")
    return float(seconds)


def time_ref(tree, files):
    started = time.monotonic()
    done = subprocess.run(["bash", "-c", 'find "$1" -type f | LC_ALL=C sort', "-", tree],
                          capture_output=True, check=False, timeout=300)
    seconds = time.monotonic() - started
    if done.returncode != 0 or done.stdout.count(b"\n") != files:
        sys.exit("media_list.py: find | sort failed")
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    ours, ref = [], []
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        # One untimed pass of each brings the tree into the caches.
        time_ref(args.tree, args.files)
        time_ours(args.url, args.token, args.files, out.name)
        for _ in range(args.rounds):
            ours.append(time_ours(args.url, args.token, args.files, out.name))
            ref.append(time_ref(args.tree, args.files))
    print(json.dumps({"ours_s": statistics.median(ours), "ref_s": statistics.median(ref),
                      "ours_all": ours, "ref_all": ref}))


if __name__ == "__main__":
    main()
