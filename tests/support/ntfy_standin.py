#!/usr/bin/env python3
"""A small ntfy-compatible publish/subscribe server for the signaling tests.

Speaks the part of the ntfy HTTP API the relay uses, as documented by ntfy:
  POST/PUT /<topic>            publish the body as a message (4096-byte limit -> 413)
  GET /<topic>/json?since=..   JSON-lines stream: "open", cached messages, live
                               messages, "keepalive" every --keepalive seconds;
                               since= takes a duration (30s, 10m, 1h), a Unix
                               time, a message id or "all"; poll=1 answers the
                               cached messages and closes.
  Basic auth (--auth user:pass) -> 401 without or with wrong credentials.
  Every answer carries a Date header.

Test controls (never part of ntfy), under /_control/:
  skew?seconds=N        the server's clock (Date, event times) runs N s off
  fail429?count=N&kind=publish|subscribe|any
                        the next N matching requests answer 429
  drop?count=N          the next N subscriptions send "open" and hang up
  silent?count=N        the next N subscriptions answer 200 and send nothing
  noheaders?count=N     the next N subscriptions never send their headers
  stall?count=N         the next N publishes wait 20 s before answering
  log                   the request log as JSON (method, path, query, time,
                        status, authorization header as sent)
  clear                 empty the log

Started by the tests on 127.0.0.1 (or --host, inside a test's namespace)
with --port 0; prints "PORT <n>" on stdout.
"""
import argparse
import base64
import email.utils
import json
import random
import string
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MAX_MESSAGE = 4096


class State:
    def __init__(self, keepalive, auth):
        self.cv = threading.Condition()
        self.messages = []  # dicts with id, time, topic, message, mono
        self.log = []
        self.skew = 0.0
        self.fail429 = {"publish": 0, "subscribe": 0, "any": 0}
        self.drop = 0
        self.silent = 0
        self.noheaders = 0
        self.stall = 0
        self.keepalive = keepalive
        self.auth = auth

    def now(self):
        return time.time() + self.skew

    def take(self, name):
        with self.cv:
            v = getattr(self, name)
            if v > 0:
                setattr(self, name, v - 1)
                return True
            return False

    def take429(self, kind):
        with self.cv:
            for k in (kind, "any"):
                if self.fail429[k] > 0:
                    self.fail429[k] -= 1
                    return True
            return False


def new_id():
    return "".join(random.choice(string.ascii_letters + string.digits) for _ in range(12))


def parse_since(value, state):
    """Returns a predicate over stored messages."""
    if value is None or value == "":
        return lambda m: False
    if value == "all":
        return lambda m: True
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    if value[-1:] in units and value[:-1].isdigit():
        cutoff = state.now() - int(value[:-1]) * units[value[-1]]
        return lambda m: m["time"] >= cutoff
    if value.isdigit():
        t = int(value)
        return lambda m: m["time"] >= t
    ids = [m["id"] for m in state.messages]
    if value in ids:
        idx = ids.index(value)
        keep = set(ids[idx + 1:])
        return lambda m: m["id"] in keep
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ntfy-standin"

    def log_message(self, fmt, *args):
        pass

    def date_time_string(self, timestamp=None):
        return email.utils.formatdate(self.server.state.now(), usegmt=True)

    def record(self, status):
        st = self.server.state
        parts = urlsplit(self.path)
        with st.cv:
            st.log.append({
                "method": self.command, "path": parts.path, "query": parts.query,
                "time": time.time(), "status": status,
                "authorization": self.headers.get("Authorization", ""),
            })

    def answer(self, status, obj, record=True):
        body = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        # Recorded before the answer goes out: a client that counts requests
        # right after its own one returned finds it in the log.
        if record:
            self.record(status)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, code, text):
        self.answer(status, {"code": code, "http": status, "error": text})

    def authorized(self):
        st = self.server.state
        if not st.auth:
            return True
        want = "Basic " + base64.b64encode(st.auth.encode()).decode()
        if self.headers.get("Authorization", "") == want:
            return True
        self.error(401, 40101, "unauthorized")
        return False

    # -- controls ---------------------------------------------------------
    def control(self, parts):
        st = self.server.state
        q = {k: v[0] for k, v in parse_qs(parts.query).items()}
        name = parts.path[len("/_control/"):]
        with st.cv:
            if name == "skew":
                st.skew = float(q.get("seconds", "0"))
            elif name == "fail429":
                st.fail429[q.get("kind", "any")] = int(q.get("count", "1"))
            elif name in ("drop", "silent", "noheaders", "stall"):
                setattr(st, name, int(q.get("count", "1")))
            elif name == "log":
                body = json.dumps(st.log).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            elif name == "clear":
                st.log.clear()
            else:
                self.answer(404, {"error": "unknown control"}, record=False)
                return
        self.answer(200, {"ok": True}, record=False)

    # -- ntfy API ---------------------------------------------------------
    def do_POST(self):
        self.publish()

    def do_PUT(self):
        self.publish()

    def publish(self):
        st = self.server.state
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        if parts.path.startswith("/_control/"):
            self.control(parts)
            return
        topic = parts.path.strip("/")
        if not topic or "/" in topic:
            self.error(404, 40401, "page not found")
            return
        if not self.authorized():
            return
        if st.take("stall"):
            time.sleep(20)
        if st.take429("publish"):
            self.error(429, 42901, "limit reached: too many requests")
            return
        if len(body) > MAX_MESSAGE:
            self.error(413, 41301, "invalid request: message too large")
            return
        msg = {"id": new_id(), "time": int(st.now()), "expires": int(st.now()) + 43200,
               "event": "message", "topic": topic,
               "message": body.decode("utf-8", errors="replace")}
        with st.cv:
            st.messages.append(msg)
            st.cv.notify_all()
        self.answer(200, msg)

    def do_GET(self):
        st = self.server.state
        parts = urlsplit(self.path)
        if parts.path.startswith("/_control/"):
            self.control(parts)
            return
        segs = parts.path.strip("/").split("/")
        if len(segs) != 2 or segs[1] != "json":
            self.error(404, 40401, "page not found")
            return
        topic = segs[0]
        if not self.authorized():
            return
        if st.take429("subscribe"):
            self.error(429, 42901, "limit reached: too many requests")
            return
        q = {k: v[0] for k, v in parse_qs(parts.query).items()}
        since = parse_since(q.get("since"), st)
        if since is None:
            self.error(400, 40008, "invalid since parameter")
            return
        poll = q.get("poll") in ("1", "true", "yes")
        if st.take("noheaders"):
            self.record(0)
            time.sleep(120)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson; charset=utf-8")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.record(200)
        self.close_connection = True
        if st.take("silent"):
            time.sleep(120)
            return

        def line(obj):
            self.wfile.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())
            self.wfile.flush()

        try:
            with st.cv:
                backlog = [m for m in st.messages if m["topic"] == topic and since(m)]
                seen = len(st.messages)
            if poll:
                for m in backlog:
                    line(m)
                return
            line({"id": new_id(), "time": int(st.now()), "event": "open", "topic": topic})
            if st.take("drop"):
                return
            for m in backlog:
                line(m)
            last_keepalive = time.monotonic()
            while True:
                with st.cv:
                    st.cv.wait(timeout=0.05)
                    fresh = [m for m in st.messages[seen:] if m["topic"] == topic]
                    seen = len(st.messages)
                for m in fresh:
                    line(m)
                if st.keepalive > 0 and time.monotonic() - last_keepalive >= st.keepalive:
                    line({"id": new_id(), "time": int(st.now()), "event": "keepalive", "topic": topic})
                    last_keepalive = time.monotonic()
        except (BrokenPipeError, ConnectionResetError):
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (a test namespace's)")
    ap.add_argument("--keepalive", type=float, default=45.0)
    ap.add_argument("--auth", default="", help="user:pass required as Basic auth")
    ap.add_argument("--skew", type=float, default=0.0)
    args = ap.parse_args()
    srv = ThreadingHTTPServer((args.host, args.port), Handler)
    srv.daemon_threads = True
    srv.state = State(args.keepalive, args.auth)
    srv.state.skew = args.skew
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
