"""A small asyncio HTTP/1.1 client side for the benchmark's helpers: one
protocol object per connection, answers framed by Content-Length or chunked
transfer coding, times taken with the system-wide monotonic clock so that
several processes can compare them."""

import asyncio
import resource
import time


def now():
    return time.clock_gettime(time.CLOCK_MONOTONIC)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def request_bytes(path, headers=None):
    lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Answer:
    """Reads one answer's head, then its body as told by the head. With
    `stream` the body is handed on as it comes instead (event streams)."""

    def __init__(self):
        self.buffer = b""
        self.status = None
        self.headers = {}
        self.body = b""
        self.done = False
        self._length = None
        self._chunked = False

    def feed(self, data):
        """Returns the body bytes that arrived with `data` (after the head)."""
        if self.status is None:
            self.buffer += data
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return b""
            head, data = self.buffer[:end].decode("latin-1"), self.buffer[end + 4:]
            self.buffer = b""
            lines = head.split("\r\n")
            self.status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                self.headers[name.strip().lower()] = value.strip()
            if "content-length" in self.headers:
                self._length = int(self.headers["content-length"])
            self._chunked = "chunked" in self.headers.get("transfer-encoding", "").lower()
        if self._length is not None:
            self.body += data
            if len(self.body) >= self._length:
                self.done = True
        elif self._chunked:
            self.body += data
            # Good enough for the small bodies read here: the last chunk
            # is the zero-length one.
            if self.body.endswith(b"0\r\n\r\n"):
                self.done = True
        return data


# Every connection reads into this one buffer: the loop is single-threaded
# and each read is handled before the next. (A plain Protocol would get a
# fresh 256 KiB bytes object per read, whose mmap and munmap cost more than
# the rest of the client.)
_READ_BUFFER = memoryview(bytearray(256 * 1024))


class Connection(asyncio.BufferedProtocol):
    """One keep-alive connection that sends a request and collects answers."""

    def __init__(self, on_body=None):
        self.transport = None
        self.answer = None
        self.answered = None
        self.closed = asyncio.get_running_loop().create_future()
        self.on_body = on_body

    def connection_made(self, transport):
        self.transport = transport

    def get_buffer(self, sizehint):
        return _READ_BUFFER

    def buffer_updated(self, nbytes):
        self.data_received(bytes(_READ_BUFFER[:nbytes]))

    def data_received(self, data):
        at = now()
        if self.answer is None:
            return
        body = self.answer.feed(data)
        if self.on_body is not None and body:
            self.on_body(body, at)
        if self.answered is not None and not self.answered.done():
            if self.answer.done or (self.on_body is not None and self.answer.status is not None):
                self.answered.set_result(self.answer)

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        if not self.closed.done():
            self.closed.set_result(exc)
        if self.answered is not None and not self.answered.done():
            self.answered.set_exception(ConnectionError("connection closed before the answer"))

    def send(self, data):
        self.answer = Answer()
        self.answered = asyncio.get_running_loop().create_future()
        self.transport.write(data)
        return self.answered


async def connect(port, on_body=None, source=None):
    """A connection to 127.0.0.1:PORT, from the loopback address `source`
    when given (servers count connections and streams per peer address)."""
    loop = asyncio.get_running_loop()
    local = (source, 0) if source else None
    _, protocol = await loop.create_connection(lambda: Connection(on_body), "127.0.0.1", port, local_addr=local)
    return protocol


def sources(count):
    """`count` loopback addresses to connect from: 127.0.1.1, 127.0.1.2, …"""
    return [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(count)]


class Dechunker:
    """Undoes chunked transfer coding on a body that arrives in pieces."""

    def __init__(self):
        self.pending = b""
        self.left = 0  # bytes of the current chunk still to come, then CRLF
        self.ended = False

    def feed(self, data):
        self.pending += data
        out = []
        while self.pending and not self.ended:
            if self.left == 0:
                line_end = self.pending.find(b"\r\n")
                if line_end < 0:
                    break
                size_text = self.pending[:line_end].split(b";")[0].strip()
                if not size_text:  # the CRLF after a chunk's data
                    self.pending = self.pending[line_end + 2:]
                    continue
                self.left = int(size_text, 16)
                self.pending = self.pending[line_end + 2:]
                if self.left == 0:
                    self.ended = True
                    break
            take = self.pending[:self.left]
            out.append(take)
            self.left -= len(take)
            self.pending = self.pending[len(take):]
        return b"".join(out)
