#!/usr/bin/env python3
"""WebSocket fan-out: N clients on one endpoint for a fixed time, each timing every message.

Usage: ws-fanout.py HOST PORT PATH CLIENTS SECONDS

Prints one line of key=value figures: the mean, lowest and highest message rate per client
(messages per second), the p99 and largest interval between two messages of one client, and
how many clients failed their handshake. Each message is timed by the kernel's receive time
stamp (SO_TIMESTAMPNS), so the figures tell when the service sent, not when this client
happened to get a processor. Standard library only: the handshake and the (unmasked,
server-to-client) frames are read by hand.
"""
import base64
import os
import selectors
import socket
import statistics
import struct
import sys
import time

# Linux value; Python does not name it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def handshake(host, port, path):
    sock = socket.create_connection((host, port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        .encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setblocking(False)
    return sock, rest


def pong(payload):
    """A masked pong frame carrying `payload` (a client's frames are masked; an all-zero mask)."""
    return bytes([0x8A, 0x80 | len(payload), 0, 0, 0, 0]) + payload


def take_frames(buf, pings=None):
    """Complete frames at the start of buf: (number of text frames, rest of buf). The payloads
    of pings are appended to `pings`: the service drops a client that leaves its ping
    unanswered, as it would one that stopped reading."""
    texts = 0
    while len(buf) >= 2:
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, at = struct.unpack("!H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                break
            n, at = struct.unpack("!Q", buf[2:10])[0], 10
        if len(buf) < at + n:
            break
        texts += (buf[0] & 0x0F) == 0x1
        if (buf[0] & 0x0F) == 0x9 and pings is not None:
            pings.append(bytes(buf[at:at + n]))
        buf = buf[at + n:]
    return texts, buf


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    clients, seconds = int(sys.argv[4]), float(sys.argv[5])
    sel = selectors.DefaultSelector()
    state = {}
    failed = 0
    for _ in range(clients):
        try:
            sock, rest = handshake(host, port, path)
        except OSError:
            failed += 1
            continue
        state[sock] = {"buf": rest, "stamps": []}
        sel.register(sock, selectors.EVENT_READ)
    # Kernel time stamps are on the real-time clock. Count one common window that opens once
    # every handshake is done.
    start = time.time() + 1.0
    end = start + seconds
    while time.time() < end + 0.5 and state:
        for key, _ in sel.select(timeout=0.5):
            sock = key.fileobj
            st = state[sock]
            try:
                data, anc, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except BlockingIOError:
                continue
            except OSError:
                data, anc = b"", []
            if not data:
                sel.unregister(sock)
                sock.close()
                st["closed"] = True
                continue
            stamp = time.time()
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", payload[:16])
                    stamp = sec + nsec / 1e9
            pings = []
            texts, st["buf"] = take_frames(st["buf"] + data, pings)
            st["stamps"].extend([stamp] * texts)
            for payload in pings:
                sock.setblocking(True)
                sock.sendall(pong(payload))
                sock.setblocking(False)
    results = [[t for t in st["stamps"] if start <= t < end] for st in state.values()]
    rates = [len(s) / seconds for s in results]
    gaps = [b - a for s in results for a, b in zip(s, s[1:])]
    nan = float("nan")
    print(f"clients={len(results)} failed={failed} "
          f"rate_mean={statistics.mean(rates) if rates else nan:.3f} "
          f"rate_min={min(rates, default=nan):.3f} rate_max={max(rates, default=nan):.3f} "
          f"gap_p99_ms={p99(gaps) * 1000:.1f} gap_max_ms={max(gaps, default=nan) * 1000:.1f}")


main()
