#!/usr/bin/python3
"""Registers many idle tunnels with a relay and measures what each costs it:
the growth of the relay's VmRSS from before the first tunnel to when all
are registered and idle. Each tunnel is a WebSocket upgrade of
/__tunnel, one REGISTER, its REGISTERED, then nothing but pongs. Prints one
JSON object.

  relay_tunnels.py --port P --pid PID [--count 1000]
"""

import argparse
import asyncio
import base64
import json
import os
import struct
import time

import http_client
import procstat

REGISTER = 0x01
REGISTERED = 0x02


def masked_frame(opcode, payload):
    """A client's WebSocket frame (final, masked)."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def read_frame(reader):
    """One server frame: (opcode, payload)."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return b0 & 0x0F, await reader.readexactly(n)


class Tunnel:
    def __init__(self, index):
        self.index = index
        self.writer = None

    async def open(self, port):
        reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.writer.write(
            (f"GET /__tunnel HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(head.split(b"\r\n")[0].decode())
        message = json.dumps({"host_name": f"bench {self.index}", "desired_slug": f"bench-{self.index}",
                              "version": 1}).encode()
        self.writer.write(masked_frame(0x2, bytes([REGISTER]) + struct.pack(">I", 0) + message))
        opcode, payload = await read_frame(reader)
        if opcode != 0x2 or payload[0] != REGISTERED:
            raise RuntimeError("no REGISTERED")
        self.reader = reader

    async def idle(self):
        """Answers pings until the relay closes the tunnel."""
        try:
            while True:
                opcode, payload = await read_frame(self.reader)
                if opcode == 0x9:
                    self.writer.write(masked_frame(0xA, payload))
                elif opcode == 0x8:
                    return
        except (asyncio.IncompleteReadError, ConnectionError):
            return


async def run(args):
    http_client.raise_fd_limit()
    pids = [args.pid]
    # One tunnel first, so that what the first one sets up once (the
    # registry's table, the first coroutine frames) is not counted.
    warm = Tunnel(-1)
    await warm.open(args.port)
    await asyncio.sleep(0.5)
    before = procstat.rss_kib(pids)
    tunnels = [Tunnel(i) for i in range(args.count)]
    started = time.monotonic()
    for i in range(0, args.count, 100):
        await asyncio.gather(*(t.open(args.port) for t in tunnels[i:i + 100]))
    opened_s = time.monotonic() - started
    idlers = [asyncio.ensure_future(t.idle()) for t in tunnels + [warm]]
    await asyncio.sleep(2)
    after = procstat.rss_kib(pids)
    print(json.dumps({
        "tunnels": args.count,
        "rss_before_kib": before,
        "rss_after_kib": after,
        "kib_per_tunnel": (after - before) / args.count,
        "register_s": opened_s,
    }))
    for t in tunnels + [warm]:
        t.writer.close()
    for idler in idlers:
        idler.cancel()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--count", type=int, default=1000)
    asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    main()
