#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that holds every chunk it reads for a fixed time each way before
passing it on: a link with a round trip of twice that delay (these kernels have no netem).
Chunks are read and held as they come, so the relay limits latency, not bandwidth, unless a
rate is given: then each way passes at most that many MB/s, as a link of that capacity would.

Usage: delay_relay.py TARGET_PORT [DELAY_MS, default 25] [MB_PER_S, default none]. Prints its
own port on the first line and serves until killed.
"""
import asyncio
import sys
import time


async def pipe(reader, writer, delay, rate):
    held = asyncio.Queue()

    async def send_due():
        free = 0.0  # when the link has passed what it was given before
        while True:
            due, chunk = await held.get()
            if chunk is None:
                break
            if rate:
                free = max(free, due) + len(chunk) / rate
                due = free
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(chunk)
            await writer.drain()
        writer.close()

    sending = asyncio.ensure_future(send_due())
    try:
        while True:
            chunk = await reader.read(1 << 18)
            if not chunk:
                break
            held.put_nowait((time.monotonic() + delay, chunk))
    except ConnectionError:
        pass
    held.put_nowait((0, None))
    try:
        await sending
    except ConnectionError:
        pass


async def main():
    target_port = int(sys.argv[1])
    delay = (float(sys.argv[2]) if len(sys.argv) > 2 else 25.0) / 1000
    rate = float(sys.argv[3]) * 1e6 if len(sys.argv) > 3 else 0.0

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay, rate), pipe(server_reader, client_writer, delay, rate))

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
