#!/usr/bin/python3
"""Opens many event streams of one share, causes events by downloading small
files of that share, and measures for every stream how long each event took
from the download's request to the event's arrival. Prints one JSON object
with the delay percentiles in milliseconds and the events lost.

  sse_fanout.py --port P --share ID --token T [--token T2 …] [--streams 1000]
                [--events 50] [--per-source 50]
                [--probe-share ID --probe-token T --probe-path PATH]

The share must hold the files e0000.txt, e0001.txt, … (bench/fixtures.py);
the download of eNNNN.txt records an event whose detail is that name.

The server caps open streams per token and per peer address, so the streams
take the tokens given in turn and connect from loopback addresses of their
own, `--per-source` streams each. With a probe, a download of PATH on
another share runs alongside the events, once before the streams open and
once while they are open; its median latencies show what the streams of one
share cost the requests of another.
"""

import argparse
import asyncio
import json
import multiprocessing
import statistics
import sys

import http_client


class Stream:
    """The event messages of one stream: detail -> arrival time."""

    def __init__(self):
        self.dechunk = None
        self.text = b""
        self.arrivals = {}
        self.duplicates = 0

    def on_body(self, connection):
        def handle(data, at):
            if self.dechunk is None:
                chunked = "chunked" in connection.answer.headers.get("transfer-encoding", "").lower()
                self.dechunk = http_client.Dechunker() if chunked else False
            self.text += self.dechunk.feed(data) if self.dechunk else data
            while True:
                end = self.text.find(b"\n\n")
                if end < 0:
                    break
                message, self.text = self.text[:end], self.text[end + 2:]
                for line in message.split(b"\n"):
                    if line.startswith(b"data: "):
                        detail = json.loads(line[6:]).get("detail", "")
                        if detail in self.arrivals:
                            self.duplicates += 1
                        else:
                            self.arrivals[detail] = at
        return handle


def open_timeout(args):
    """Seconds a worker may take to open its streams: more for more streams."""
    return 120 + args.streams / 20


async def worker_main(args, offset, count, pipe):
    http_client.raise_fd_limit()
    requests = [http_client.request_bytes(f"/api/v1/shares/{args.share}/events", {"Authorization": f"Bearer {t}"})
                for t in args.token]
    addresses = http_client.sources((args.streams + args.per_source - 1) // args.per_source)
    streams, failures = [], 0
    for first in range(0, count, 100):
        opened = []
        for n in range(first, min(first + 100, count)):
            stream = Stream()
            # Numbered across the workers, so tokens and addresses are shared out evenly.
            global_n = offset + n
            connection = await http_client.connect(args.port, source=addresses[global_n // args.per_source])
            connection.request = requests[global_n % len(requests)]
            connection.on_body = stream.on_body(connection)
            opened.append((stream, connection))
        heads = await asyncio.gather(*(asyncio.wait_for(c.send(c.request), 30) for _, c in opened),
                                     return_exceptions=True)
        for (stream, connection), head in zip(opened, heads):
            if isinstance(head, http_client.Answer) and head.status == 200:
                streams.append((stream, connection))
            else:
                failures += 1
    pipe.send(("ready", len(streams), failures))

    # Wait for the coordinator's "stop", sent after the last event had time to arrive.
    loop = asyncio.get_running_loop()
    stopped = loop.create_future()
    loop.add_reader(pipe.fileno(), lambda: stopped.done() or stopped.set_result(pipe.recv()))
    await asyncio.wait_for(stopped, args.events * args.interval + open_timeout(args) * args.workers + 120)
    loop.remove_reader(pipe.fileno())
    closed_early = sum(1 for _, c in streams if c.closed.done())
    for _, c in streams:
        c.transport.close()
    pipe.send(("result", [s.arrivals for s, _ in streams], sum(s.duplicates for s, _ in streams), closed_early))


def worker(args, offset, count, pipe):
    asyncio.run(worker_main(args, offset, count, pipe))


async def cause_events(args):
    """Downloads eNNNN.txt one after another and notes when each was asked for."""
    connection = await http_client.connect(args.port)
    sent = {}
    for i in range(args.events):
        name = f"e{i:04d}.txt"
        request = http_client.request_bytes(
            f"/api/v1/shares/{args.share}/files/download?path=/{name}",
            {"Authorization": f"Bearer {args.token[0]}"})
        sent[name] = http_client.now()
        answer = await asyncio.wait_for(connection.send(request), 10)
        if answer.status != 200:
            raise SystemExit(f"sse_fanout.py: download of {name} answered {answer.status}")
        await asyncio.sleep(args.interval)
    connection.transport.close()
    return sent


async def probe(args, stop):
    """Downloads the probe file of the other share until `stop` is set; the
    latency of each download in milliseconds."""
    connection = await http_client.connect(args.port)
    request = http_client.request_bytes(
        f"/api/v1/shares/{args.probe_share}/files/download?path={args.probe_path}",
        {"Authorization": f"Bearer {args.probe_token}"})
    latencies = []
    while not stop.is_set():
        started = http_client.now()
        answer = await asyncio.wait_for(connection.send(request), 10)
        if answer.status != 200:
            raise SystemExit(f"sse_fanout.py: the probe download answered {answer.status}")
        latencies.append((http_client.now() - started) * 1000)
        await asyncio.sleep(args.interval / 4)
    connection.transport.close()
    return latencies


async def events_with_probe(args):
    """The events, and the probe alongside them when one is asked for."""
    if not args.probe_share:
        return await cause_events(args), []
    stop = asyncio.Event()
    probing = asyncio.ensure_future(probe(args, stop))
    sent = await cause_events(args)
    stop.set()
    return sent, await probing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--share", required=True)
    parser.add_argument("--token", required=True, action="append", help="repeat for more tokens")
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--events", type=int, default=50)
    parser.add_argument("--interval", type=float, default=0.1, help="seconds between events")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--grace", type=float, default=3.0, help="seconds to wait for the last event")
    parser.add_argument("--per-source", type=int, default=50, help="streams per loopback address")
    parser.add_argument("--probe-share")
    parser.add_argument("--probe-token")
    parser.add_argument("--probe-path")
    args = parser.parse_args()

    # The probe without streams, for its reference latency; these events
    # reach nobody.
    _, base_latencies = asyncio.run(events_with_probe(args)) if args.probe_share else (None, [])

    per_worker = [args.streams // args.workers + (1 if i < args.streams % args.workers else 0)
                  for i in range(args.workers)]
    pipes, processes = [], []
    offset = 0
    for count in per_worker:
        ours, theirs = multiprocessing.Pipe()
        process = multiprocessing.Process(target=worker, args=(args, offset, count, theirs), daemon=True)
        offset += count
        process.start()
        pipes.append(ours)
        processes.append(process)

    opened = open_failures = 0
    for pipe in pipes:
        if not pipe.poll(open_timeout(args)):
            sys.exit("sse_fanout.py: a worker did not open its streams in time")
        _, n, failed = pipe.recv()
        opened += n
        open_failures += failed

    sent, latencies = asyncio.run(events_with_probe(args))
    asyncio.run(asyncio.sleep(args.grace))

    delays, received, duplicates, closed_early = [], 0, 0, 0
    for pipe in pipes:
        pipe.send("stop")
    for pipe in pipes:
        if not pipe.poll(60):
            sys.exit("sse_fanout.py: a worker did not report")
        _, arrivals, dups, closed = pipe.recv()
        duplicates += dups
        closed_early += closed
        for stream in arrivals:
            for name, at in stream.items():
                if name in sent:
                    delays.append((at - sent[name]) * 1000)
                    received += 1
    for process in processes:
        process.join(10)

    expected = args.streams * args.events
    delays.sort()
    result = {
        "streams": opened,
        "events": args.events,
        "p50_ms": statistics.median(delays) if delays else None,
        "p99_ms": delays[min(len(delays) - 1, int(len(delays) * 0.99))] if delays else None,
        "max_ms": delays[-1] if delays else None,
        "lost": expected - received,
        "duplicates": duplicates,
        "open_failures": open_failures,
        "closed_early": closed_early,
    }
    if args.probe_share:
        result["probe_base_p50_ms"] = statistics.median(base_latencies)
        result["probe_p50_ms"] = statistics.median(latencies)
    print(json.dumps(result))
    sys.exit(0 if result["lost"] == 0 and not open_failures else 1)


if __name__ == "__main__":
    main()
