#!/usr/bin/env python3
"""A TCP proxy on loopback that makes a server look far away or unreliable, for bench/run.

    bench/netproxy.py UPSTREAM_PORT PORT_FILE [--delay-ms N] [--rate-mbit R] [--reset-after BYTES]
                      [--count FILE]

Listens on a free loopback port (written to PORT_FILE once it accepts) and forwards every
connection to 127.0.0.1:UPSTREAM_PORT byte for byte, so TLS and HTTP/2 pass untouched.
--delay-ms holds every piece of data N ms in each direction (a round trip of 2 N ms).
--rate-mbit caps each direction at R megabits a second, one budget shared by all connections, as
one line to a far server would: a piece leaves once the pieces before it have passed at that rate,
then arrives N ms later. Without it the bandwidth is not limited. --reset-after ends the first connection that has sent its client that
many bytes with a TCP reset, once in the proxy's life. --count keeps in FILE the number of bytes
sent to clients so far, written before they are sent, so once a client has ended the file holds at
least what it received.
"""

import argparse
import asyncio
import os
import socket
import struct

PIECE = 65536
# Pieces held per connection and direction: enough to fill a fast, far line (4 MiB), while a
# slow reader still holds back its sender as TCP would.
QUEUED_PIECES = 64


class Line:
    """One direction of a line of a fixed rate: pieces pass one after another, in order."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.free_at = 0.0

    def passed(self, now, size):
        """When a piece of `size` bytes that is ready at `now` has wholly passed the line."""
        if not self.rate:
            return now
        self.free_at = max(now, self.free_at) + size / self.rate
        return self.free_at


class Counter:
    def __init__(self, path):
        self.total = 0
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if path else None
        self.add(0)

    def add(self, n):
        self.total += n
        if self.fd is not None:
            os.pwrite(self.fd, b"%20d\n" % self.total, 0)


async def pump(reader, writer, delay, line, on_send=None):
    """Copies reader to writer, each piece sent `delay` seconds after it has passed the line."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(QUEUED_PIECES)

    async def read():
        try:
            while True:
                data = await reader.read(PIECE)
                await queue.put((line.passed(loop.time(), len(data)) + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((loop.time(), b""))

    task = asyncio.ensure_future(read())
    try:
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            if on_send is not None:
                data = on_send(data)
                if data is None:
                    return
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        task.cancel()


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("upstream_port", type=int)
    parser.add_argument("port_file")
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--rate-mbit", type=float, default=0.0)
    parser.add_argument("--reset-after", type=int, default=0)
    parser.add_argument("--count", default="")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    rate = args.rate_mbit * 1e6 / 8
    upstream_line, downstream_line = Line(rate), Line(rate)
    counter = Counter(args.count)
    reset_left = [1 if args.reset_after > 0 else 0]

    async def serve(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", args.upstream_port)
        except OSError:
            client_writer.transport.abort()
            return
        sent = [0]
        resetting = [False]

        def to_client(data):
            if reset_left[0] and not resetting[0] and sent[0] + len(data) >= args.reset_after:
                reset_left[0] = 0
                resetting[0] = True
                data = data[: args.reset_after - sent[0]]
                counter.add(len(data))
                client_writer.write(data)
                reset(client_writer)
                up_writer.transport.abort()
                return None
            sent[0] += len(data)
            counter.add(len(data))
            return data

        await asyncio.gather(
            pump(client_reader, up_writer, delay, upstream_line),
            pump(up_reader, client_writer, delay, downstream_line, to_client),
        )
        for writer in (client_writer, up_writer):
            writer.transport.abort() if resetting[0] else writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=512)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as out:
        out.write("%d\n" % port)
    os.rename(args.port_file + ".tmp", args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
