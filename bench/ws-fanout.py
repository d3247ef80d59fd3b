#!/usr/bin/env python3
"""WebSocket fan-out: N clients on one endpoint for a fixed time, each timing every message.

Prints one line of key=value figures: the mean, lowest and highest message rate per client
(messages per second), the p99 and largest interval between two messages of one client, and
how many clients were refused or dropped. Standard library only: the handshake and the
(unmasked, server-to-client) frames are read by hand.
"""
import asyncio
import base64
import os
import statistics
import sys
import time


async def client(host, port, path, end, results):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        results.append(None)
        return
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(
        (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        .encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        results.append(None)
        writer.close()
        return
    stamps = []
    deadline = end
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            hdr = await asyncio.wait_for(reader.readexactly(2), left)
            n = hdr[1] & 0x7F
            if n == 126:
                n = int.from_bytes(await reader.readexactly(2), "big")
            elif n == 127:
                n = int.from_bytes(await reader.readexactly(8), "big")
            await reader.readexactly(n)
            if hdr[0] & 0x0F == 0x1:  # text frame: one statistics message
                stamps.append(time.monotonic())
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()
    results.append(stamps)


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


async def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    clients, seconds = int(sys.argv[4]), float(sys.argv[5])
    # Every client reads from its handshake on, but only the messages of one common window,
    # opened once all handshakes should be done, are counted.
    start = time.monotonic() + min(5.0, 1.0 + clients * 0.01)
    end = start + seconds
    results = []
    tasks = [asyncio.create_task(client(host, port, path, end, results))
             for _ in range(clients)]
    await asyncio.gather(*tasks)
    ok = [[t for t in s if t >= start] for s in results if s is not None]
    rates = [len(s) / seconds for s in ok]
    gaps = [b - a for s in ok for a, b in zip(s, s[1:])]
    print(f"clients={len(ok)} failed={clients - len(ok)} "
          f"rate_mean={statistics.mean(rates) if rates else float('nan'):.3f} "
          f"rate_min={min(rates, default=float('nan')):.3f} "
          f"rate_max={max(rates, default=float('nan')):.3f} "
          f"gap_p99_ms={p99(gaps) * 1000:.1f} gap_max_ms={max(gaps, default=float('nan')) * 1000:.1f}")


asyncio.run(main())
