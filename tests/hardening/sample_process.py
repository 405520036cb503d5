#!/usr/bin/python3
"""Samples a process's resident memory and open descriptors at an interval.

sample_process.py PID SECONDS prints "MONOTONIC RSS_KIB FDS" a line per
sample until its standard input closes or the process is gone. It runs in
a process of its own so that its samples come on time: a thread of a test
that runs hundreds of client threads waits for the interpreter's lock
behind them and takes only a few.
"""

import select
import sys
import time

import fixture_host as fh


def main():
    pid, every = int(sys.argv[1]), float(sys.argv[2])
    while True:
        try:
            line = f"{time.monotonic()} {fh.rss_kib(pid)} {fh.fd_count(pid)}"
        except (OSError, RuntimeError):
            return  # the process is gone
        print(line, flush=True)
        readable, _, _ = select.select([sys.stdin], [], [], every)
        if readable and not sys.stdin.read(1):
            return


if __name__ == "__main__":
    main()
