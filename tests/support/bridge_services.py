#!/usr/bin/env python3
"""LAN services and phone-side clients of the bridge namespace test.

Services (run on the LAN host):
  echo-tcp ADDR PORT      echoes every connection; a line "bye" makes the
                          service close that connection; logs one line per
                          connection end ("closed N") to stdout
  echo-udp ADDR PORT      echoes every datagram to its sender
  sink ADDR PORT          accepts and never reads (a service that stalls)
  source ADDR PORT FILE   sends without end to every connection; writes the
                          byte count sent so far to FILE every 100 ms

Clients (run on the phone's side, against the forwarded local port):
  udp-exchange PORT N     N numbered datagrams, at most 32 in flight, each
                          echoed byte for byte; prints a JSON summary
  tcp-echo PORT           a few lines echoed, then "bye": the service closes
  cycles PORT N           N connections, each one echo then a close
  push PORT BYTES         writes BYTES as fast as the path takes them;
                          prints how many went before the path closed
  hold PORT SECONDS       connects, sends one byte, reads nothing for SECONDS
  hold-open PORT FILE     connects, writes "connected" to FILE, then waits
                          for the path to close (prints "closed")
"""
import json
import os
import socket
import sys
import threading
import time


def serve_tcp(addr, port, handler):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(64)
    n = 0
    while True:
        c, _ = ls.accept()
        n += 1
        threading.Thread(target=handler, args=(c, n), daemon=True).start()


def echo_tcp(addr, port):
    def handle(c, n):
        buf = b""
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
                buf = (buf + d)[-16:]
                if buf.endswith(b"bye\n"):
                    break
        except OSError:
            pass
        c.close()
        print("closed %d" % n, flush=True)

    serve_tcp(addr, port, handle)


def echo_udp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((addr, port))
    while True:
        d, peer = s.recvfrom(65536)
        s.sendto(d, peer)


def sink(addr, port):
    held = []

    def handle(c, n):
        held.append(c)  # never read

    serve_tcp(addr, port, handle)


def source(addr, port, path):
    lock = threading.Lock()
    total = [0]

    def report():
        while True:
            with lock:
                v = total[0]
            with open(path + ".tmp", "w") as f:
                f.write(str(v))
            os.replace(path + ".tmp", path)
            time.sleep(0.1)

    threading.Thread(target=report, daemon=True).start()

    def handle(c, n):
        chunk = b"s" * 65536
        try:
            while True:
                k = c.send(chunk)
                with lock:
                    total[0] += k
        except OSError:
            pass

    serve_tcp(addr, port, handle)


def udp_exchange(port, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.connect(("127.0.0.1", port))
    s.settimeout(0.5)

    def payload(i):
        # Numbered, of varying size (20 to 1219 bytes), content from the number.
        body = (b"%08d:" % i) * (1 + i % 100)
        return body[: 20 + (i * 37) % 1200]

    got = {}
    bad = 0
    nxt = 0
    inflight = {}
    start = time.time()
    retries = 0
    while len(got) < n and time.time() - start < 40:
        while nxt < n and len(inflight) < 32:
            s.send(payload(nxt))
            inflight[nxt] = time.time()
            nxt += 1
        try:
            d = s.recv(65536)
        except socket.timeout:
            # Resend what is overdue (a datagram may be lost); counted.
            now = time.time()
            for i, t in list(inflight.items()):
                if now - t > 0.5:
                    s.send(payload(i))
                    inflight[i] = now
                    retries += 1
            continue
        try:
            i = int(d[:8])
        except ValueError:
            bad += 1
            continue
        if i >= n or d != payload(i):
            bad += 1
            continue
        got[i] = True
        inflight.pop(i, None)
    print(json.dumps({"sent": n, "received": len(got), "corrupt": bad, "resent": retries,
                      "seconds": round(time.time() - start, 3)}))
    return 0 if len(got) == n and bad == 0 else 1


def connect(port):
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return c


def read_exact(c, k):
    out = b""
    while len(out) < k:
        d = c.recv(k - len(out))
        if not d:
            break
        out += d
    return out


def tcp_echo(port):
    c = connect(port)
    lines = [b"hello %d\n" % i for i in range(5)] + [b"x" * 3000 + b"\n"]
    for line in lines:
        c.sendall(line)
        back = read_exact(c, len(line))
        if back != line:
            print(json.dumps({"ok": False, "sent": len(line), "back": len(back)}))
            return 1
    c.sendall(b"bye\n")
    back = read_exact(c, 4)
    t0 = time.time()
    c.settimeout(5)
    end = c.recv(1)  # the service closed: the bridge's close reaches us as EOF
    print(json.dumps({"ok": back == b"bye\n" and end == b"", "closeSeconds": round(time.time() - t0, 3)}))
    return 0 if back == b"bye\n" and end == b"" else 1


def cycles(port, n):
    failed = 0
    for i in range(n):
        try:
            c = connect(port)
            msg = b"cycle %d\n" % i
            c.sendall(msg)
            if read_exact(c, len(msg)) != msg:
                failed += 1
            c.close()
        except OSError:
            failed += 1
    print(json.dumps({"cycles": n, "failed": failed}))
    return 0 if failed == 0 else 1


def push(port, total):
    c = connect(port)
    chunk = b"p" * 65536
    sent = 0
    c.settimeout(10)
    t0 = time.time()
    try:
        while sent < total:
            sent += c.send(chunk)
    except OSError:
        pass
    # The relay closes the bridge: our side sees the close as EOF or reset.
    closed = False
    try:
        c.settimeout(10)
        closed = c.recv(1) == b""
    except OSError:
        closed = True
    print(json.dumps({"sent": sent, "closed": closed, "seconds": round(time.time() - t0, 3)}))
    return 0


def hold(port, seconds):
    c = connect(port)
    c.sendall(b"g")
    time.sleep(seconds)
    c.close()
    return 0


def hold_open(port, path):
    c = connect(port)
    c.sendall(b"ping\n")
    read_exact(c, 5)
    with open(path, "w") as f:
        f.write("connected")
    c.settimeout(60)
    try:
        while c.recv(65536):
            pass
    except OSError:
        pass
    print("closed", flush=True)
    return 0


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "echo-tcp":
        echo_tcp(args[0], int(args[1]))
    elif cmd == "echo-udp":
        echo_udp(args[0], int(args[1]))
    elif cmd == "sink":
        sink(args[0], int(args[1]))
    elif cmd == "source":
        source(args[0], int(args[1]), args[2])
    elif cmd == "udp-exchange":
        return udp_exchange(int(args[0]), int(args[1]))
    elif cmd == "tcp-echo":
        return tcp_echo(int(args[0]))
    elif cmd == "cycles":
        return cycles(int(args[0]), int(args[1]))
    elif cmd == "push":
        return push(int(args[0]), int(args[1]))
    elif cmd == "hold":
        return hold(int(args[0]), float(args[1]))
    elif cmd == "hold-open":
        return hold_open(int(args[0]), args[1])
    else:
        print("unknown command " + cmd, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
