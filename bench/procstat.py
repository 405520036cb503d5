#!/usr/bin/python3
"""CPU time and resident memory of a group of processes, read from /proc.

  procstat.py cpu PID...   user+sys CPU seconds, summed
  procstat.py rss PID...   VmRSS in KiB, summed
  procstat.py workers PID  the PIDs of PID's children (nginx's workers)
"""

import os
import sys

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            # The command name may hold spaces; the fields after it do not.
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the line, 12 and 13 here.
        total += int(fields[11]) + int(fields[12])
    return total / TICKS


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
                    break
    return total


def children(pid):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(name))
    return sorted(found)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    what, pids = sys.argv[1], [int(p) for p in sys.argv[2:]]
    if what == "cpu":
        print(f"{cpu_seconds(pids):.3f}")
    elif what == "rss":
        print(rss_kib(pids))
    elif what == "workers":
        print(" ".join(str(p) for p in children(pids[0])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
