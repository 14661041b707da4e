#!/usr/bin/env python3
"""Event-stream checks against a running console (run inside its namespace).

Usage: streams.py <port> <token> <mode>
  timing    first event delay, events in the next 2.3 s, exact event form
  burst     ten quick changes (POST /api/toggle off on a stopped relay) and
            the events they cause within 0.6 s (the relay is left stopped)
  flood N   N parallel streams: prints served/refused counts; keeps them
            open 1.5 s, then closes them all
"""
import json
import socket
import sys
import threading
import time

port, token, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
host = f"127.0.0.1:{port}"


def open_stream():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET /api/events?token={token} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    return s


def read_for(s, seconds):
    end = time.monotonic() + seconds
    buf = b""
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return buf
        s.settimeout(left)
        try:
            d = s.recv(65536)
        except socket.timeout:
            return buf
        if not d:
            return buf
        buf += d


def post(path, body):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    data = json.dumps(body).encode()
    s.sendall((f"POST {path} HTTP/1.1\r\nHost: {host}\r\nX-Relay-Token: {token}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
               "Connection: close\r\n\r\n").encode() + data)
    out = read_for(s, 5)
    s.close()
    return out


if mode == "timing":
    t0 = time.monotonic()
    s = open_stream()
    buf = b""
    while b"\n\n" not in buf.split(b"\r\n\r\n", 1)[-1] and time.monotonic() - t0 < 3:
        buf += read_for(s, 0.02)
    first_ms = (time.monotonic() - t0) * 1000
    head, body = buf.split(b"\r\n\r\n", 1)
    assert b"Content-Type: text/event-stream" in head, head
    events = body.decode().split("\n\n")
    ev = events[0]
    lines = ev.split("\n")
    assert len(lines) == 2 and lines[0] == "event: state" and lines[1].startswith("data: {"), lines
    state = json.loads(lines[1][6:])
    assert "isRunning" in state and "lanMode" in state
    # Ticks come at least once a second; relay changes (log lines, the
    # refresh) add events, at most one per 250 ms from the relay.
    times = []
    more = ""
    end = time.monotonic() + 2.3
    while time.monotonic() < end:
        chunk = read_for(s, 0.02).decode()
        if chunk:
            times += [time.monotonic()] * chunk.count("event: state\n")
            more += chunk
    n = more.count("event: state\n")
    gaps = [b - a for a, b in zip([t0 + first_ms / 1000] + times, times)]
    max_gap = max(gaps) if gaps else 9
    # Every event is exactly two lines and a blank one.
    for e in (body.decode() + more).split("\n\n")[:-1]:
        ls = e.split("\n")
        assert len(ls) == 2 and ls[0] == "event: state" and ls[1].startswith("data: {"), ls
    print(f"first event after {first_ms:.0f} ms; {n} more in 2.3 s, longest gap {max_gap:.2f} s")
    ok = first_ms < 300 and 2 <= n <= 12 and max_gap <= 1.25
    sys.exit(0 if ok else 1)

if mode == "burst":
    # A stopped relay is quiet, so every event comes from the stream's tick
    # or from the ten changes (each a toggle-off, which notifies).
    post("/api/toggle", {"enabled": False})
    time.sleep(1.0)
    s = open_stream()
    read_for(s, 1.2)  # the first event and one tick
    time.sleep(0.1)
    # Ten connections made first, then the ten requests sent back to back.
    data = json.dumps({"enabled": False}).encode()
    req = (f"POST /api/toggle HTTP/1.1\r\nHost: {host}\r\nX-Relay-Token: {token}\r\n"
           f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
           "Connection: close\r\n\r\n").encode() + data
    conns = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(10)]
    for c in conns:
        c.sendall(req)
    n = read_for(s, 0.6).decode().count("event: state\n")
    for c in conns:
        read_for(c, 2)
        c.close()
    print(f"ten changes -> {n} events within 0.6 s")
    # Signals that arrive while a push is under way wait in the stream's
    # queue of 4 and are merged: ten changes never cost ten pushes. (The exact
    # bound for changes within one push is checked by the server's unit test.)
    post("/api/toggle", {"enabled": True})
    sys.exit(0 if 1 <= n < 10 else 1)

if mode == "flood":
    count = int(sys.argv[4])
    socks = []
    results = [None] * count

    def one(i):
        try:
            s = open_stream()
            socks.append(s)
            first = read_for(s, 1.5)
            results[i] = first.split(b"\r\n", 1)[0].decode(errors="replace")
        except OSError as e:
            results[i] = f"error {e}"

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    served = sum(1 for r in results if r and r.startswith("HTTP/1.1 200"))
    refused = sum(1 for r in results if r and r.startswith("HTTP/1.1 503"))
    for s in socks:
        s.close()
    print(f"served={served} refused={refused}")
    sys.exit(0)
