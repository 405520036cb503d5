#!/usr/bin/python3
"""Prints the benchmark's figures: one line per figure,
`NAME ours=… ref=… ratio=… goal=… met=yes|no`, then one line with every
figure as a JSON object.

  report.py RESULTS_FILE

RESULTS_FILE has one line per measured figure, "NAME OURS REF" (REF is "-"
when the figure has no reference), and may have lines "note NAME TEXT"
(shown with the figure) and "fail NAME TEXT" (a failed check, such as lost
events or error answers, which voids the figure). A figure that was not
measured is shown with ours=- and met=no.
"""

import json
import os
import platform
import sys

# name, what the goal limits ("ratio" or "ours"), comparison, bound, decimals
GOALS = [
    ("health_rps", "ratio", ">=", 0.8, 0),
    ("list_rps", "ratio", ">=", 0.5, 0),
    ("range_rps", "ratio", ">=", 0.7, 0),
    ("media_mib_s", "ratio", ">=", 0.5, 1),
    ("media_cpu_per_gib", "ratio", "<=", 2.0, 3),
    # The same against nginx as Debian ships it (sendfile on, tcp_nopush on).
    ("range_rps_sendfile", "ratio", ">=", 0.8, 0),
    ("media_mib_s_sendfile", "ratio", ">=", 0.8, 1),
    ("media_cpu_per_gib_sendfile", "ratio", "<=", 1.5, 3),
    ("sse_fanout_ms", "ours", "<=", 100.0, 1),
    # 5,000 streams of one share: their events' delay, and a download on
    # another share with them open against the same without them ("ref").
    ("sse_5k_fanout_ms", "ours", "<=", 250.0, 1),
    ("sse_5k_other_share_ms", "ratio", "<=", 2.0, 3),
    # Pairing requests to a host without pairing: the last tenth's time per
    # request against the first tenth's, and a download after the flood
    # against one before it.
    ("pair_flood_growth", "ratio", "<=", 2.0, 3),
    ("pair_flood_download_ms", "ratio", "<=", 1.5, 3),
    ("idle_conn_kib", "ratio", "<=", 2.0, 2),
    ("media_list_s", "ratio", "<=", 2.0, 3),
    ("peak_rss_mib", "ours", "<=", 64.0, 1),
    # A 1 GiB upload against nginx's WebDAV PUT of the same file, and our
    # peak memory while a 4 GiB file arrives.
    ("upload_mib_s", "ratio", ">=", 0.7, 1),
    ("upload_peak_rss_mib", "ours", "<=", 64.0, 1),
    # Through the tunnel (relay_host behind the Node relay of the tests)
    # against the LAN listener ("ref") on the same files. These measure the
    # Node peer as much as our host: shown, with no goal.
    ("tunnel_mib_s", "ratio", None, None, 1),
    ("tunnel_range_rps", "ratio", None, None, 0),
    ("tunnel_peak_rss_mib", "ours", "<=", 64.0, 1),
    # Through quillet-relay and its tunnel against nginx as a reverse proxy
    # in front of the LAN listener ("ref").
    ("relay_rps", "ratio", ">=", 0.5, 0),
    ("relay_mib_s", "ratio", ">=", 0.5, 1),
    # CPU seconds per GiB of that download: quillet-relay and relay_host
    # against nginx's workers and serve_fixture.
    ("relay_cpu_per_gib", "ratio", "<=", 2.0, 3),
    ("relay_added_p50_ms", "ours", "<=", 1.0, 3),
    ("relay_added_p99_ms", "ours", "<=", 5.0, 3),
    ("relay_idle_tunnel_kib", "ours", "<=", 64.0, 1),
]


def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    # Other work on the machine skews every figure; the load average of the
    # run's last minute (its own light media-list phase) shows it.
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    return {"nproc": os.cpu_count(), "cpu": model, "ram_gib": round(mem_kib / (1 << 20), 1),
            "kernel": platform.release(), "load_1min_at_end": float(load)}


def main():
    measured, notes, fails = {}, {}, {}
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split(maxsplit=2)
            if len(parts) == 3 and parts[0] in ("note", "fail"):
                (notes if parts[0] == "note" else fails).setdefault(parts[1], []).append(parts[2].strip())
            elif len(parts) == 3:
                measured[parts[0]] = (float(parts[1]), None if parts[2].strip() == "-" else float(parts[2]))

    figures = {}
    for name, subject, op, bound, decimals in GOALS:
        ours, ref = measured.get(name, (None, None))
        ratio = ours / ref if ours is not None and ref else None
        value = ratio if subject == "ratio" else ours
        if op is None:
            met = None  # shown only
            goal = "none"
        else:
            met = value is not None and (value >= bound if op == ">=" else value <= bound)
            goal = f"{subject}{op}{bound:g}"
        if fails.get(name):
            met = False

        def show(x, d=decimals):
            return "-" if x is None else f"{x:.{d}f}"

        shown_met = "-" if met is None else "yes" if met else "no"
        line = f"{name} ours={show(ours)} ref={show(ref)} ratio={show(ratio, 3)} goal={goal} met={shown_met}"
        for note in fails.get(name, []) + notes.get(name, []):
            line += f" ({note})"
        print(line)
        figures[name] = {"ours": ours, "ref": ref, "ratio": None if ratio is None else round(ratio, 4),
                         "goal": goal, "met": met}
        if fails.get(name):
            figures[name]["failed"] = fails[name]
        if notes.get(name):
            figures[name]["notes"] = notes[name]
    figures["machine"] = machine()
    print(json.dumps(figures, separators=(",", ":")))


if __name__ == "__main__":
    main()
