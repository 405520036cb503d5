#!/usr/bin/python3
"""Event streams against a real host: one bearer token may hold only so many
open streams; past that the host answers 429 and makes no stream, another
token is not held back, and a stream whose client went away gives its place
back once the host notices (at its next write, here an event).
"""

import contextlib
import os
import time
import unittest

import fixture_host as fh

ARGS = None
PER_TOKEN = 16
REFUSED = {"error": "too many open event streams"}


class StreamCaps(unittest.TestCase):
    def test_one_token_holds_a_bounded_number_of_streams(self):
        with contextlib.ExitStack() as stack:
            base = stack.enter_context(fh.temp_folder("streams"))
            share = os.path.join(base, "share")
            os.makedirs(share)
            os.makedirs(os.path.join(base, "control"))
            with open(os.path.join(share, "a.txt"), "wb") as f:
                f.write(b"a")
            host = stack.enter_context(fh.Host(ARGS.serve_fixture, os.path.join(base, "control"), [
                {"name": "Live", "path": share, "scope": "local", "readOnly": False, "password": None}]))
            host.start()
            share_id = host.share_id("Live")
            client = fh.Client(host.port)
            stack.callback(client.close)
            first = fh.pair_with_pin(client, share_id, host.pin, "First")
            second = fh.pair_with_pin(client, share_id, host.pin, "Second")
            target = fh.api(share_id, "/events")

            def open_stream(token):
                stream = fh.EventStream(host.port, target, token)
                stack.callback(stream.close)
                return stream

            held = [open_stream(first) for _ in range(PER_TOKEN)]
            self.assertEqual([s.status for s in held], [200] * PER_TOKEN)
            over = client.get(target, fh.bearer(first))
            self.assertEqual((over.status, over.json()), (429, REFUSED))
            self.assertEqual(open_stream(second).status, 200)

            # The client of one stream goes away; the host finds out when it
            # next writes to it, and the token may open a stream again.
            held.pop().close()
            deadline = time.monotonic() + 20
            while True:
                got = client.get(fh.api(share_id, "/files/download?path=a.txt"), fh.bearer(second))
                self.assertEqual(got.status, 200)
                stream = fh.EventStream(host.port, target, first)
                stack.callback(stream.close)
                if stream.status == 200:
                    break
                stream.close()
                self.assertLess(time.monotonic(), deadline, "the closed stream's place never came back")
                time.sleep(0.2)
            # The others stayed open and saw the events.
            self.assertTrue(any(m.startswith("data: ") for m in held[0].messages(1.0)))


if __name__ == "__main__":
    fh.run_tests(globals())
