#!/usr/bin/env python3
"""A delay line between TCP clients and one server, on loopback: every chunk
read from either side is written to the other side a fixed delay later, in
order. Reading goes on while earlier chunks wait, so the delay adds latency
without capping throughput (a far server, not a slow link); a bounded queue
per direction still holds the reader back when its writer cannot keep up.

    python3 bench/delay_relay.py --listen PORT --target PORT [--delay-ms 20]

It listens on 127.0.0.1:PORT, connects each client to 127.0.0.1:TARGET, and
prints "ready" once it listens. Every wait is bounded: the connect, an idle
connection (--idle-seconds), a writer that takes nothing, and the whole run
(--lifetime-seconds); the benchmarks end it by its pid long before that.
Only the Python standard library is used."""

import argparse
import asyncio
import socket
import sys

CHUNK = 256 * 1024
QUEUE_CHUNKS = 256  # at most 64 MiB held per direction


async def pump(reader, writer, delay, idle):
    """Copies reader to writer, each chunk delay seconds after it arrived; at
    the reader's end, half-closes the writer."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(QUEUE_CHUNKS)

    async def read_side():
        while True:
            data = await asyncio.wait_for(reader.read(CHUNK), idle)
            await asyncio.wait_for(queue.put((loop.time() + delay, data)), idle)
            if not data:
                return

    async def next_chunk():
        # Waits for the next chunk, but not past the reader's failure or the idle bound.
        getting = asyncio.ensure_future(queue.get())
        await asyncio.wait({getting, reading}, timeout=idle, return_when=asyncio.FIRST_COMPLETED)
        if getting.done():
            return getting.result()
        if reading.done() and reading.exception() is None:
            return await getting  # the reader ended after queueing its end: it is there
        getting.cancel()
        if reading.done():
            raise reading.exception()
        raise asyncio.TimeoutError(f"idle for {idle:.0f} s")

    async def write_side():
        while True:
            due, data = await next_chunk()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await asyncio.wait_for(writer.drain(), idle)

    reading = asyncio.ensure_future(read_side())
    try:
        await write_side()
    finally:
        reading.cancel()


async def serve(client_reader, client_writer, target, delay, idle):
    try:
        server_reader, server_writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", target), 10)
    except (OSError, asyncio.TimeoutError):
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    directions = [asyncio.ensure_future(pump(client_reader, server_writer, delay, idle)),
                  asyncio.ensure_future(pump(server_reader, client_writer, delay, idle))]
    try:
        # Both directions run to their own end (a half-close passes through);
        # a failure or time-out in one ends the pair.
        done, pending = await asyncio.wait(directions, return_when=asyncio.FIRST_EXCEPTION)
        for task in pending:
            task.cancel()
    finally:
        for w in (client_writer, server_writer):
            w.close()


async def main(argv):
    p = argparse.ArgumentParser(description="A delay line in front of a TCP server on 127.0.0.1.")
    p.add_argument("--listen", type=int, required=True)
    p.add_argument("--target", type=int, required=True)
    p.add_argument("--delay-ms", type=float, default=20.0, help="added to each direction")
    p.add_argument("--idle-seconds", type=float, default=1800.0, help="a connection idle this long is closed")
    p.add_argument("--lifetime-seconds", type=float, default=6 * 3600.0, help="the relay exits after this long")
    o = p.parse_args(argv)
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, o.target, o.delay_ms / 1000.0, o.idle_seconds), "127.0.0.1", o.listen,
        limit=CHUNK, backlog=1024)
    print("ready", flush=True)
    async with server:
        try:
            await asyncio.wait_for(server.serve_forever(), o.lifetime_seconds)
        except asyncio.TimeoutError:
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))
