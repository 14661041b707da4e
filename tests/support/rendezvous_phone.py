#!/usr/bin/env python3
"""The phone's side of the rendezvous, written from docs/protocol.md only.

Reads the relay's id and pairing secret from its config.json, learns its own
public endpoint from a STUN server (RFC 5389 binding request), reads the
relay's host advertisement from the ntfy-compatible server(s), sends an
opening probe to the advertised endpoints, posts a sealed knock naming its
STUN endpoint on every server, and listens for punch datagrams. After the
--probe-after'th punch it sends a probe to the punch's sender (the phone's
datagram that ends the burst) and keeps listening until --listen seconds
after the first punch. Prints one JSON object with what it saw.

  rendezvous_phone.py --config CFG --servers URL[,URL] --stun HOST:PORT
                      --local-port N [--probe-after N] [--listen S]
                      [--endpoints JSON]   (hostile mode: post a knock with
                                            exactly these endpoints, no listening)
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time
import urllib.error
import urllib.request
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64url_decode(text):
    text = text.strip().rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def signal_key(secret):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"OMBXSIG1",
                info=b"ombrix-signal-key-1").derive(secret)


def topic(secret, relay_id, channel):
    mac = hmac.new(signal_key(secret), (channel + ":" + relay_id).encode(), hashlib.sha256).digest()
    return "qx1-" + mac[:16].hex()


def seal_envelope(secret, record):
    nonce = os.urandom(12)
    text = json.dumps(record, separators=(",", ":")).encode()
    ct = ChaCha20Poly1305(signal_key(secret)).encrypt(nonce, text, None)
    return b64url_encode(nonce + ct)


def open_envelope(secret, text):
    raw = b64url_decode(text)
    if len(raw) < 28:
        raise ValueError("ciphertext too short")
    pt = ChaCha20Poly1305(signal_key(secret)).decrypt(raw[:12], raw[12:], None)
    return json.loads(pt)


def read_host_ads(base, secret, relay_id):
    url = "%s/%s/json?poll=1&since=all" % (base, topic(secret, relay_id, "host"))
    ads = []
    with urllib.request.urlopen(url, timeout=5) as r:
        for line in r.read().decode("utf-8", "replace").splitlines():
            try:
                ev = json.loads(line)
                if ev.get("event") == "message" and ev.get("message"):
                    ads.append(open_envelope(secret, ev["message"]))
            except Exception:
                continue
    return ads


def post(base, path, body):
    req = urllib.request.Request("%s/%s" % (base, path), data=body.encode(), method="POST",
                                 headers={"Content-Type": "text/plain; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:  # 429 from a rate-limiting server, 413, ...
        return e.code
    except OSError:
        return 0


# ---- Datagrams (version 1, type, session id, counter, ciphertext + tag) ----

def seal_datagram(secret, dtype, payload):
    counter = int.from_bytes(os.urandom(8), "big") & ~(1 << 63)  # phone -> relay: bit 63 clear
    counter = counter or 1
    header = bytes([1, dtype]) + (0).to_bytes(8, "big") + counter.to_bytes(8, "big")
    nonce = b"OMBX" + header[10:18]
    return header + ChaCha20Poly1305(secret).encrypt(nonce, payload, header)


def open_datagram(secret, data):
    if len(data) < 34 or data[0] != 1:
        return None
    header = data[:18]
    try:
        pt = ChaCha20Poly1305(secret).decrypt(b"OMBX" + header[10:18], data[18:], header)
    except Exception:
        return None
    return data[1], pt


def decode_punch(pt):
    k = struct.unpack(">H", pt[0:2])[0]
    knock_id = pt[2:2 + k].decode()
    ln = struct.unpack(">H", pt[2 + k:4 + k])[0]
    return knock_id, json.loads(pt[4 + k:4 + k + ln])


def probe_payload():
    return os.urandom(8) + os.urandom(16)


# ---- STUN (RFC 5389) ----

def stun_mapped(sock, server, timeout=3.0):
    txid = os.urandom(12)
    sock.sendto(struct.pack(">HHI", 0x0001, 0, 0x2112A442) + txid, server)
    end = time.time() + timeout
    while time.time() < end:
        sock.settimeout(max(0.01, end - time.time()))
        try:
            data, src = sock.recvfrom(2048)
        except socket.timeout:
            break
        if len(data) < 20 or data[8:20] != txid:
            continue
        pos = 20
        while pos + 4 <= len(data):
            atype, alen = struct.unpack(">HH", data[pos:pos + 4])
            val = data[pos + 4:pos + 4 + alen]
            if atype == 0x0020 and val[1] == 1:  # XOR-MAPPED-ADDRESS, IPv4
                port = struct.unpack(">H", val[2:4])[0] ^ 0x2112
                ip = bytes(a ^ b for a, b in zip(val[4:8], (0x2112A442).to_bytes(4, "big")))
                return socket.inet_ntoa(ip), port
            pos += 4 + alen + (-alen % 4)
    raise SystemExit("no STUN answer")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True)
    ap.add_argument("--servers", required=True)
    ap.add_argument("--stun", default="")
    ap.add_argument("--local-port", type=int, default=0)
    ap.add_argument("--probe-after", type=int, default=4)
    ap.add_argument("--listen", type=float, default=6.5)
    ap.add_argument("--endpoints", default="")
    ap.add_argument("--knock-id", default="")
    args = ap.parse_args()

    cfg = json.load(open(args.config))
    secret = b64url_decode(cfg["secret"])
    relay_id = cfg["id"]
    servers = [s.rstrip("/") for s in args.servers.split(",") if s]
    knock_id = args.knock_id or str(uuid.uuid4())
    knock_topic = topic(secret, relay_id, "knock")

    if args.endpoints:  # hostile mode
        knock = {"knockID": knock_id, "createdAt": time.time(),
                 "clientEndpoints": json.loads(args.endpoints), "mode": ""}
        print(json.dumps({"posted": [post(b, knock_topic, seal_envelope(secret, knock)) for b in servers]}))
        return

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", args.local_port))
    sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # TTL of each datagram
    host, port = args.stun.rsplit(":", 1)
    mapped = stun_mapped(sock, (host, int(port)))

    ads = []
    end = time.time() + 15
    while not ads and time.time() < end:
        for b in servers:
            try:
                ads += read_host_ads(b, secret, relay_id)
            except Exception:
                pass
        if not ads:
            time.sleep(0.2)
    if not ads:
        raise SystemExit("no host advertisement")
    ad = max(ads, key=lambda a: a.get("updatedAt", 0))
    targets = []
    for e in ad.get("endpoints", []):
        try:
            socket.inet_aton(e["host"])
            targets.append((e["host"], int(e["port"])))
        except (OSError, KeyError, ValueError):
            continue
    # The opening probes: they open this side's NAT towards the relay's
    # endpoints (the relay's NAT drops them).
    for t in targets:
        sock.sendto(seal_datagram(secret, 1, probe_payload()), t)

    knock = {"knockID": knock_id, "createdAt": time.time(),
             "clientEndpoints": [{"host": mapped[0], "port": mapped[1], "kind": "externalIPv4"}],
             "mode": ""}
    t0 = time.time()
    posted = [post(b, knock_topic, seal_envelope(secret, knock)) for b in servers]

    punches, pongs, other = [], [], 0
    first = None
    probe_at = None
    deadline = time.time() + 10
    while time.time() < deadline:
        sock.settimeout(max(0.01, deadline - time.time()))
        try:
            data, anc, _, src = sock.recvmsg(4096, socket.CMSG_SPACE(4))
        except socket.timeout:
            break
        now = time.time()
        ttl = None
        for level, ctype, cdata in anc:
            if level == socket.IPPROTO_IP and ctype == socket.IP_TTL and len(cdata) >= 4:
                ttl = int.from_bytes(cdata[:4], sys.byteorder)
        opened = open_datagram(secret, data)
        if not opened:
            other += 1
            continue
        dtype, pt = opened
        if dtype == 5:
            kid, status = decode_punch(pt)
            if first is None:
                first = now
                deadline = now + args.listen
            punches.append({"ms": round((now - first) * 1000, 1), "src": "%s:%d" % src,
                            "knockID": kid, "size": len(data), "ttl": ttl,
                            "status_port": status.get("port")})
            if len(punches) == args.probe_after and probe_at is None:
                sock.sendto(seal_datagram(secret, 1, probe_payload()), src)
                probe_at = round((time.time() - first) * 1000, 1)
        elif dtype == 2:
            pongs.append({"ms": round((now - (first or t0)) * 1000, 1), "src": "%s:%d" % src})
        else:
            other += 1

    reply = None
    end = time.time() + 8
    while reply is None and time.time() < end:
        for b in servers:
            try:
                for a in read_host_ads(b, secret, relay_id):
                    if a.get("replyToKnockID") == knock_id:
                        reply = a
            except Exception:
                pass
        if reply is None:
            time.sleep(0.2)
    print(json.dumps({"mapped": "%s:%d" % mapped, "knockID": knock_id, "posted": posted,
                      "advertised": ["%s:%d" % t for t in targets],
                      "knock_to_first_punch_ms": round(((first or t0) - t0) * 1000, 1),
                      "punches": punches, "probe_at_ms": probe_at, "pongs": pongs,
                      "other": other, "reply": reply is not None,
                      "reply_endpoints": reply.get("endpoints") if reply else None}))
    sock.close()


if __name__ == "__main__":
    main()
