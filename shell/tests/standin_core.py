#!/usr/bin/env python3
"""A stand-in for ombrix-core in the desktop shell's tests.

Takes the core's desktop arguments (--headless --platform P --ui-addr A
--ready-file F --watch-parent), serves a small console on the address (the
page, /api/state and the actions /api/toggle, /api/refresh, /api/autostart
with answers shaped like the core's), and writes the ready file {url, token,
port, pid} as compact JSON with mode 0600 through a temporary file and a
rename. The page posts the shell's "relayState" summary like the real one.

STANDIN_RECORD=path: its argument vector and environment are written there
(JSON) at start. STANDIN_MODE: "ignore-term" ignores SIGTERM; "exit1" exits with status 1
before writing the ready file.
"""
import http.server
import json
import os
import secrets
import signal
import sys
import threading
import time
import urllib.parse

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>家庭直连 · Ombrix</title>
<style>body{background:#0b0f17;color:#e6edf3;font:16px sans-serif;margin:0}
h1{background:#1f6feb;margin:0;padding:40px} #s{padding:20px;font-size:28px}</style></head>
<body><h1>Ombrix 家庭直连</h1><div id="s">…</div>
<a id="priv" href="https://example.invalid/privacy">privacy</a>
<script>
let last = "";
async function tick() {
  try {
    const r = await fetch("/api/state", {cache: "no-store"});
    const st = await r.json();
    document.getElementById("s").textContent = st.isRunning ? "运行中" : "已暂停";
    const msg = {isRunning: !!st.isRunning,
                 boundPort: typeof st.boundPort === "number" ? st.boundPort : null,
                 activeClientName: st.activeClientName || "",
                 pairingURL: st.pairingURL || "", autoStart: !!st.autoStart};
    const sig = JSON.stringify(msg);
    if (sig !== last && window.webkit && window.webkit.messageHandlers &&
        window.webkit.messageHandlers.relayState) {
      last = sig;
      window.webkit.messageHandlers.relayState.postMessage(msg);
    }
  } catch (e) {}
  setTimeout(tick, 300);
}
tick();
</script></body></html>
"""


def parse_args(argv):
    opts = {}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--headless", "--watch-parent"):
            opts[a[2:]] = True
        elif a in ("--platform", "--ui-addr", "--ready-file"):
            if i + 1 >= len(argv):
                sys.exit("missing value for " + a)
            opts[a[2:]] = argv[i + 1]
            i += 1
        else:
            sys.exit("unknown argument " + a)
        i += 1
    return opts


def main():
    opts = parse_args(sys.argv[1:])
    rec = os.environ.get("STANDIN_RECORD")
    if rec:
        # Descriptors and signal mask as inherited, before this script opens anything.
        fds = sorted(int(x) for x in os.listdir("/proc/self/fd"))
        with open("/proc/self/status") as st:
            sig = {l.split(":")[0]: l.split()[1] for l in st if l.startswith(("SigBlk", "SigIgn"))}
        with open(rec + ".tmp", "w") as f:
            json.dump({"argv": sys.argv[1:], "env": dict(os.environ), "pid": os.getpid(),
                       "ppid": os.getppid(), "sig": sig, "fds": fds}, f)
        os.rename(rec + ".tmp", rec)
    if os.environ.get("STANDIN_MODE") == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.environ.get("STANDIN_MODE") == "exit1":
        sys.stdout.write("standin: failing at start\n")
        sys.exit(1)

    token = secrets.token_hex(24)
    state = {"isRunning": True, "boundPort": 49295, "activeClientName": "",
             "pairingURL": "", "autoStart": False, "name": "stand-in"}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            # The request line without its query: the token stays out of the log.
            sys.stdout.write("standin: %s %s\n" % (self.command, self.path.split("?")[0]))
            sys.stdout.flush()

        def authorized(self, q):
            if q.get("token", [""])[0] == token:
                return True
            if self.headers.get("X-Relay-Token") == token:
                return True
            for part in (self.headers.get("Cookie") or "").split(";"):
                k, _, v = part.strip().partition("=")
                if k == "ombrix_token":
                    return v == token
            return False

        def send(self, status, body, ctype="application/json; charset=utf-8", extra=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(data)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def state_json(self):
            with lock:
                return dict(state)

        def route(self, method):
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(u.query)
            if not self.authorized(q):
                return self.send(401, "unauthorized\n", "text/plain; charset=utf-8")
            if u.path == "/":
                extra = []
                if q.get("token", [""])[0] == token:
                    extra.append(("Set-Cookie",
                                  "ombrix_token=%s; Path=/; HttpOnly; SameSite=Strict" % token))
                return self.send(200, PAGE, "text/html; charset=utf-8", extra)
            if u.path == "/api/logs/export":
                name = time.strftime("Ombrix-Linux-%Y%m%d-%H%M%S.txt")
                return self.send(200, "standin log export\n", "text/plain; charset=utf-8",
                                 [("Content-Disposition", 'attachment; filename="%s"' % name)])
            if u.path == "/api/state":
                return self.send(200, json.dumps(self.state_json()) + "\n")
            if u.path in ("/api/toggle", "/api/autostart", "/api/refresh"):
                if method != "POST":
                    return self.send(405, "method not allowed\n", "text/plain; charset=utf-8")
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                if u.path == "/api/refresh":
                    return self.send(200, json.dumps({"ok": True}) + "\n")
                try:
                    enabled = json.loads(body or b"{}")["enabled"]
                    if not isinstance(enabled, bool):
                        raise ValueError("enabled is not a bool")
                except Exception as e:  # the core answers undecodable bodies in plain text
                    return self.send(400, str(e) + "\n", "text/plain; charset=utf-8")
                with lock:
                    if u.path == "/api/toggle":
                        state["isRunning"] = enabled
                    else:
                        state["autoStart"] = enabled
                sys.stdout.write("standin: %s enabled=%s\n" % (u.path, enabled))
                sys.stdout.flush()
                return self.send(200, json.dumps({"ok": True, "state": self.state_json()}) + "\n")
            return self.send(404, "not found\n", "text/plain; charset=utf-8")

        def do_GET(self):
            self.route("GET")

        def do_POST(self):
            self.route("POST")

    host, _, port = opts.get("ui-addr", "127.0.0.1:0").rpartition(":")
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    state["pairingURL"] = "ombrix://pair?h=127.0.0.1&p=49295&k=standin"
    url = "http://%s:%d/?token=%s" % (host, port, token)
    ready = opts.get("ready-file")
    if ready:
        tmp = ready + ".tmp-%d" % os.getpid()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps({"url": url, "token": token, "port": port, "pid": os.getpid()},
                               separators=(",", ":")))
        os.rename(tmp, ready)
    sys.stdout.write("standin: console on %s:%d\n" % (host, port))
    sys.stdout.flush()

    if opts.get("watch-parent"):
        parent = os.getppid()

        def watch():
            while True:
                if os.getppid() != parent:
                    os._exit(0)
                time.sleep(0.2)
        threading.Thread(target=watch, daemon=True).start()

    def stop(signum, frame):
        os._exit(0)
    if os.environ.get("STANDIN_MODE") != "ignore-term":
        signal.signal(signal.SIGTERM, stop)
    server.serve_forever()


if __name__ == "__main__":
    main()
