#!/usr/bin/python3
"""An independent phone-side client of the Ombrix relay protocol.

Written from docs/protocol.md alone, as a phone author would write it, so
that running it against the relay checks the relay and the document
together.  Library part: envelopes, keys, payload builders and parsers,
replay window, reliable channel, media header, XOR and Reed-Solomon parity
repair.  CLI part: probe, ping and console list against a running relay.

Needs only the Python standard library and python3-cryptography.
"""

import base64
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

VERSION = 0x01
NONCE_PREFIX = b"OMBX"
SESSION_LABEL = b"ombrix-sk-v1"
DIRECTION_BIT = 1 << 63
HEADER_LEN = 18
TAG_LEN = 16
MIN_ENVELOPE = HEADER_LEN + TAG_LEN
MAX_DATAGRAM = 4096
DEFAULT_DATAGRAM_SIZE = 1200

# Datagram types.
T_PROBE = 1
T_PONG = 2
T_HELLO = 3
T_HELLO_ACK = 4
T_PUNCH = 5
T_RESERVED = 6
T_RELIABLE = 16
T_ACK = 17
T_MEDIA = 32
T_NACK = 33
T_XOR = 34
T_LINK_REPORT = 35
T_RS = 36
T_BRIDGE = 37
T_PING = 48
T_BYE = 49
T_PATH_PROBE = 50
T_PATH_PROBE_REPLY = 51

PAIRING_TYPES = {T_PROBE, T_PONG, T_HELLO, T_HELLO_ACK, T_PUNCH}
KNOWN_TYPES = PAIRING_TYPES | {T_RESERVED, T_RELIABLE, T_ACK, T_MEDIA, T_NACK,
                               T_XOR, T_LINK_REPORT, T_RS, T_BRIDGE, T_PING,
                               T_BYE, T_PATH_PROBE, T_PATH_PROBE_REPLY}

# Capability bits.
CAP_XOR = 0x01
CAP_PACING = 0x04
CAP_RS = 0x08
CAP_RELAY_CLOCK = 0x10
CAPS_OFFERED = 0x7F
CAPS_OFFERED_LOW_MEM = 0x77

STATUS_KEY_ORDER = ["name", "port", "lanIPv4", "globalIPv6s", "externalIPv4",
                    "hosts", "relayVersion", "capabilities", "health"]

# Reliable channel.
FRAGMENT_SIZE = 900
RELIABLE_HEADER = 11
CH_CONTROL = 0
CH_TCP = 1
CH_UDP = 2
SUB_LIST_REQUEST = 1
SUB_LIST = 2
SUB_WAKE_REQUEST = 3
SUB_WAKE_RESPONSE = 4
SUB_OPEN_STREAM = 5
SUB_OPEN_STREAM_RESPONSE = 6
SUB_STOP = 7
SUB_STOP_ACK = 8
SUB_WOL_REQUEST = 9
SUB_WOL_RESPONSE = 10
SUB_CATALOG_REQUEST = 11
SUB_CATALOG = 12


# ----------------------------------------------------------------------------
# Pairing material

def b64url_decode(text):
    """base64url without padding; trailing '=' accepted."""
    text = text.strip().rstrip("=")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def parse_pairing_link(link):
    """lumenwick://relay?d=... -> the payload dict with "k" decoded to bytes
    under "secret"."""
    from urllib.parse import urlsplit, parse_qs
    parts = urlsplit(link)
    if parts.scheme != "lumenwick" or parts.netloc != "relay":
        raise ValueError("not a lumenwick://relay link")
    d = parse_qs(parts.query).get("d")
    if not d:
        raise ValueError("link has no d parameter")
    payload = json.loads(b64url_decode(d[0]))
    secret = b64url_decode(payload["k"])
    if len(secret) != 32:
        raise ValueError("pairing secret is not 32 bytes")
    payload["secret"] = secret
    return payload


def load_pairing(source):
    """A pairing link or a config.json path -> (secret bytes, port)."""
    if source.startswith("lumenwick://"):
        payload = parse_pairing_link(source)
        return payload["secret"], int(payload.get("p", 49295))
    with open(source, "rb") as f:
        cfg = json.load(f)
    lower = {k.lower(): v for k, v in cfg.items()}
    secret = b64url_decode(lower["secret"])
    if len(secret) != 32:
        raise ValueError("pairing secret is not 32 bytes")
    port = int(lower.get("port") or 49295)
    return secret, port


# ----------------------------------------------------------------------------
# Keys and the envelope

def derive_session_key(secret, client_nonce, server_nonce):
    assert len(client_nonce) == 16 and len(server_nonce) == 16
    return HKDF(algorithm=hashes.SHA256(), length=32,
                salt=client_nonce + server_nonce,
                info=SESSION_LABEL).derive(secret)


def derive_session_key_hmac(secret, client_nonce, server_nonce):
    """The same derivation spelled out with two HMACs, as the document
    writes it; used to cross-check the HKDF reading."""
    prk = hmac.new(client_nonce + server_nonce, secret, hashlib.sha256).digest()
    return hmac.new(prk, SESSION_LABEL + b"\x01", hashlib.sha256).digest()


def header(dtype, session_id, counter):
    return struct.pack(">BBQQ", VERSION, dtype, session_id, counter)


def nonce_for(counter):
    return NONCE_PREFIX + struct.pack(">Q", counter)


def seal(key, dtype, session_id, counter, plaintext):
    hdr = header(dtype, session_id, counter)
    return hdr + ChaCha20Poly1305(key).encrypt(nonce_for(counter), plaintext, hdr)


class Envelope:
    __slots__ = ("version", "dtype", "session_id", "counter", "plaintext")

    def __init__(self, version, dtype, session_id, counter, plaintext):
        self.version = version
        self.dtype = dtype
        self.session_id = session_id
        self.counter = counter
        self.plaintext = plaintext

    def __repr__(self):
        return ("Envelope(type=%d sid=%#x ctr=%#x len=%d)" %
                (self.dtype, self.session_id, self.counter, len(self.plaintext)))


def parse_header(data):
    if len(data) < MIN_ENVELOPE:
        return None
    version, dtype, sid, ctr = struct.unpack(">BBQQ", data[:HEADER_LEN])
    return version, dtype, sid, ctr


def open_envelope(key, data):
    """-> Envelope or None when any check fails."""
    h = parse_header(data)
    if h is None:
        return None
    version, dtype, sid, ctr = h
    if version != VERSION or dtype not in KNOWN_TYPES:
        return None
    try:
        pt = ChaCha20Poly1305(key).decrypt(nonce_for(ctr), data[HEADER_LEN:],
                                           data[:HEADER_LEN])
    except InvalidTag:
        return None
    return Envelope(version, dtype, sid, ctr, pt)


def random_pairing_counter():
    while True:
        c = struct.unpack(">Q", os.urandom(8))[0] & (DIRECTION_BIT - 1)
        if c:
            return c


# ----------------------------------------------------------------------------
# Pre-session payloads

def build_probe(echo, token):
    assert len(echo) == 8 and len(token) == 16
    return echo + token


def parse_status(blob, offset):
    """Reads the 2-byte length and the JSON after it -> (raw bytes, end)."""
    if len(blob) < offset + 2:
        raise ValueError("no status length")
    (n,) = struct.unpack_from(">H", blob, offset)
    end = offset + 2 + n
    if len(blob) < end:
        raise ValueError("status length beyond payload")
    return blob[offset + 2:end], end


def parse_pong(pt):
    if len(pt) < 26:
        raise ValueError("pong too short")
    raw, end = parse_status(pt, 24)
    return {"echo": pt[:8], "token": pt[8:24], "status_raw": raw,
            "status": json.loads(raw), "extra": pt[end:]}


def build_hello(client_nonce, size=0, name=b"", caps=None, marker=b"V2"):
    assert len(client_nonce) == 16
    if isinstance(name, str):
        name = name.encode("utf-8")
    pt = client_nonce + struct.pack(">HH", size, len(name)) + name
    if caps is not None:
        pt += marker + struct.pack(">H", caps)
    return pt


def parse_hello_ack(pt):
    if len(pt) < 28:
        raise ValueError("hello-ack too short")
    sid, = struct.unpack_from(">Q", pt, 0)
    server_nonce = pt[8:24]
    size, = struct.unpack_from(">H", pt, 24)
    raw, end = parse_status(pt, 26)
    caps = 0
    trailer = pt[end:]
    if len(trailer) >= 4 and trailer[:2] == b"V2":
        caps, = struct.unpack_from(">H", trailer, 2)
    return {"session_id": sid, "server_nonce": server_nonce, "size": size,
            "status_raw": raw, "status": json.loads(raw), "caps": caps,
            "trailer": trailer}


def parse_punch(pt):
    k, = struct.unpack_from(">H", pt, 0)
    knock = pt[2:2 + k]
    raw, end = parse_status(pt, 2 + k)
    return {"knock": knock, "status_raw": raw, "status": json.loads(raw)}


# ----------------------------------------------------------------------------
# Replay window (256 entries, as the relay keeps one over the phone)

class ReplayWindow:
    SIZE = 256

    def __init__(self, want_direction_bit):
        self.want = DIRECTION_BIT if want_direction_bit else 0
        self.highest = None
        self.seen = set()

    def accept(self, counter):
        if (counter & DIRECTION_BIT) != self.want:
            return False
        c = counter & (DIRECTION_BIT - 1)
        if c == 0:
            return False
        if self.highest is None:
            self.highest = c
            self.seen = {c}
            return True
        if c > self.highest:
            if c - self.highest > self.SIZE - 1:
                self.seen = set()
            self.highest = c
            self.seen = {s for s in self.seen if self.highest - s < self.SIZE}
            self.seen.add(c)
            return True
        if self.highest - c >= self.SIZE:
            return False
        if c in self.seen:
            return False
        self.seen.add(c)
        return True


# ----------------------------------------------------------------------------
# Reliable channel

def seq_precedes(a, b):
    d = (a - b) & 0xFFFFFFFF
    return d >= 0x80000000


def build_frame(seq, ack, channel, subtype, flags, body):
    assert len(body) <= FRAGMENT_SIZE
    return struct.pack(">IIBBB", seq, ack, channel, subtype, flags) + body


def parse_frame(pt):
    if len(pt) < RELIABLE_HEADER:
        return None
    seq, ack, ch, sub, flags = struct.unpack_from(">IIBBB", pt, 0)
    return {"seq": seq, "ack": ack, "channel": ch, "subtype": sub,
            "flags": flags, "body": pt[RELIABLE_HEADER:]}


def build_ack(next_expected, bitmap):
    return struct.pack(">II", next_expected, bitmap)


def parse_ack(pt):
    if len(pt) < 8:
        return None
    c, m = struct.unpack_from(">II", pt, 0)
    return {"next": c, "bitmap": m}


def fragment(body):
    """-> list of (flags, piece)."""
    if len(body) <= FRAGMENT_SIZE:
        return [(0, body)]
    pieces = [body[i:i + FRAGMENT_SIZE] for i in range(0, len(body), FRAGMENT_SIZE)]
    return [(1 if i < len(pieces) - 1 else 0, p) for i, p in enumerate(pieces)]


class ReliableReceiver:
    """In-order delivery with parking, per-channel reassembly; tracks what
    to acknowledge."""

    WINDOW = 64

    def __init__(self):
        self.next = 0
        self.parked = {}
        self.partial = {}
        self.messages = []  # (channel, subtype, body)

    def on_frame(self, f):
        off = (f["seq"] - self.next) & 0xFFFFFFFF
        if off < self.WINDOW and f["seq"] not in self.parked:
            self.parked[f["seq"]] = f
        while self.next in self.parked:
            fr = self.parked.pop(self.next)
            self.next = (self.next + 1) & 0xFFFFFFFF
            buf = self.partial.setdefault(fr["channel"], bytearray())
            buf += fr["body"]
            if not fr["flags"] & 1:
                self.messages.append((fr["channel"], fr["subtype"], bytes(buf)))
                del self.partial[fr["channel"]]

    def ack_state(self):
        m = 0
        for j in range(32):
            if ((self.next + 1 + j) & 0xFFFFFFFF) in self.parked:
                m |= 1 << j
        return self.next, m


# ----------------------------------------------------------------------------
# Media, XOR and Reed-Solomon parity

def parse_media(pt):
    if len(pt) < 3:
        return None
    seq, flags = struct.unpack_from(">HB", pt, 0)
    return {"seq": seq, "flags": flags, "payload": pt[3:]}


def build_media(seq, flags, payload):
    return struct.pack(">HB", seq, flags) + payload


def parse_xor_parity(pt):
    if len(pt) < 7:
        return None
    base, n, stride, lx = struct.unpack_from(">HBBH", pt, 0)
    return {"base": base, "n": n, "stride": stride, "len_xor": lx,
            "parity": pt[6:]}


def xor_covered(frame):
    return [(frame["base"] + i * frame["stride"]) & 0xFFFF for i in range(frame["n"])]


def xor_recover(frame, received):
    """received: {seq: payload}.  -> (seq, payload) of the one missing
    packet, or None."""
    covered = xor_covered(frame)
    missing = [s for s in covered if s not in received]
    if len(missing) != 1:
        return None
    x = len(frame["parity"])
    ln = frame["len_xor"]
    acc = bytearray(frame["parity"])
    for s in covered:
        if s in received:
            p = received[s]
            if len(p) > x:
                return None
            ln ^= len(p)
            for i, b in enumerate(p):
                acc[i] ^= b
    if not 1 <= ln <= x:
        return None
    return missing[0], bytes(acc[:ln])


def xor_encode(base, stride, payloads):
    """What a sender of XOR parity builds; for tests."""
    x = max(len(p) for p in payloads)
    acc = bytearray(x)
    lx = 0
    for p in payloads:
        lx ^= len(p)
        for i, b in enumerate(p):
            acc[i] ^= b
    return struct.pack(">HBBH", base, len(payloads), stride, lx) + bytes(acc)


def _gf_tables():
    exp = [0] * 512
    log = [0] * 256
    v = 1
    for i in range(255):
        exp[i] = v
        log[v] = i
        v <<= 1
        if v & 0x100:
            v ^= 0x11D
    for i in range(255, 512):
        exp[i] = exp[i - 255]
    return exp, log


GF_EXP, GF_LOG = _gf_tables()


def gf_mul(a, b):
    if a == 0 or b == 0:
        return 0
    return GF_EXP[GF_LOG[a] + GF_LOG[b]]


def gf_inv(a):
    if a == 0:
        raise ZeroDivisionError("GF(2^8) inverse of 0")
    return GF_EXP[(255 - GF_LOG[a]) % 255]


def cauchy_coef(p, i, m):
    return gf_inv(p ^ (m + i))


def cauchy_matrix(k, m):
    return [[cauchy_coef(p, i, m) for i in range(k)] for p in range(m)]


def gf_mul_row(c, shard):
    if c == 0:
        return bytes(len(shard))
    lc = GF_LOG[c]
    return bytes(GF_EXP[lc + GF_LOG[b]] if b else 0 for b in shard)


def xor_into(acc, data):
    for i, b in enumerate(data):
        acc[i] ^= b


def rs_source_shard(payload, x):
    return struct.pack(">H", len(payload)) + payload + bytes(x - len(payload))


def rs_encode(group_id, base, payloads, m, flags=0):
    """-> list of m RS parity frames (type 36 plaintexts)."""
    k = len(payloads)
    x = max(len(p) for p in payloads)
    shards = [rs_source_shard(p, x) for p in payloads]
    frames = []
    for p in range(m):
        acc = bytearray(x + 2)
        for i in range(k):
            xor_into(acc, gf_mul_row(cauchy_coef(p, i, m), shards[i]))
        frames.append(struct.pack(">HHBBBB", group_id, base, k, m, p, flags) + bytes(acc))
    return frames


def parse_rs_parity(pt):
    if len(pt) < 11:
        return None
    gid, base, k, m, p, flags = struct.unpack_from(">HHBBBB", pt, 0)
    return {"group": gid, "base": base, "k": k, "m": m, "index": p,
            "flags": flags, "shard": pt[8:], "x": len(pt) - 10}


def gf_invert_matrix(mat):
    n = len(mat)
    a = [list(row) + [1 if i == j else 0 for j in range(n)] for i, row in enumerate(mat)]
    for col in range(n):
        piv = next((r for r in range(col, n) if a[r][col]), None)
        if piv is None:
            raise ValueError("singular matrix")
        a[col], a[piv] = a[piv], a[col]
        inv = gf_inv(a[col][col])
        a[col] = [gf_mul(inv, v) for v in a[col]]
        for r in range(n):
            if r != col and a[r][col]:
                f = a[r][col]
                a[r] = [v ^ gf_mul(f, w) for v, w in zip(a[r], a[col])]
    return [row[n:] for row in a]


def rs_recover(frames, received):
    """frames: parsed RS parity frames of one group; received: {seq: payload}.
    -> {seq: payload} of the rebuilt lost sources ({} when nothing is
    lost), or None when the group cannot (yet) be repaired or does not
    match."""
    if not frames:
        return None
    f0 = frames[0]
    k, m, x, base, gid = f0["k"], f0["m"], f0["x"], f0["base"], f0["group"]
    by_index = {}
    for f in frames:
        if (f["group"], f["base"], f["k"], f["m"], f["x"]) != (gid, base, k, m, x):
            return None
        if f["index"] >= m:
            return None
        by_index.setdefault(f["index"], f)
    seqs = [(base + i) & 0xFFFF for i in range(k)]
    lost = [i for i, s in enumerate(seqs) if s not in received]
    if not lost:
        return {}
    if len(lost) > len(by_index):
        return None
    for i, s in enumerate(seqs):
        if s in received and len(received[s]) > x:
            return None
    rows = sorted(by_index)[:len(lost)]
    syndromes = []
    for p in rows:
        acc = bytearray(by_index[p]["shard"])
        for i, s in enumerate(seqs):
            if s in received:
                xor_into(acc, gf_mul_row(cauchy_coef(p, i, m),
                                         rs_source_shard(received[s], x)))
        syndromes.append(bytes(acc))
    sub = [[cauchy_coef(p, e, m) for e in lost] for p in rows]
    inv = gf_invert_matrix(sub)
    out = {}
    for ei, e in enumerate(lost):
        acc = bytearray(x + 2)
        for pi in range(len(rows)):
            xor_into(acc, gf_mul_row(inv[ei][pi], syndromes[pi]))
        ln, = struct.unpack_from(">H", acc, 0)
        if ln > x:
            return None
        out[seqs[e]] = bytes(acc[2:2 + ln])
    return out


# ----------------------------------------------------------------------------
# A phone

class Timeout(Exception):
    pass


class Phone:
    """One phone: a UDP socket towards one relay address, the pairing
    secret and at most one session."""

    def __init__(self, secret, addr, sock=None):
        self.secret = secret
        self.addr = addr
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if sock is None:
            self.sock.bind(("0.0.0.0", 0))
        self.session_id = None
        self.key = None
        self.counter = 0
        self.window = None
        self.caps = 0
        self.ack_info = None
        self.inbox = []  # session envelopes read while waiting for others
        self.rx_seq_next = 0
        self.tx_seq = 0
        self.rel = ReliableReceiver()

    def close(self):
        self.sock.close()

    # raw I/O
    def send_raw(self, data, addr=None):
        self.sock.sendto(data, addr or self.addr)

    def recv_raw(self, timeout):
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return None
        data, _ = self.sock.recvfrom(65536)
        return data

    def drain(self, quiet=0.05, limit=3.0):
        """Reads everything that arrives until `quiet` seconds pass with
        nothing, for at most `limit` seconds; -> the raw datagrams."""
        out = []
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            d = self.recv_raw(min(quiet, left))
            if d is None:
                return out
            out.append(d)

    def read_for(self, seconds):
        """Every datagram that arrives within `seconds`."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            d = self.recv_raw(deadline - time.monotonic())
            if d is None:
                return out
            out.append(d)

    # pre-session
    def probe(self, echo=None, token=None, timeout=1.0, extra=b"", tries=3):
        echo = echo or os.urandom(8)
        token = token or os.urandom(16)
        for _ in range(tries):
            pong = self._probe_once(echo, token, timeout, extra)
            if pong is not None:
                return pong
        raise Timeout("no pong")

    def _probe_once(self, echo, token, timeout, extra):
        self.send_raw(seal(self.secret, T_PROBE, 0, random_pairing_counter(),
                           build_probe(echo, token) + extra))
        deadline = time.monotonic() + timeout
        while True:
            d = self.recv_raw(deadline - time.monotonic())
            if d is None:
                return None
            env = open_envelope(self.secret, d)
            if env is None or env.dtype != T_PONG:
                continue
            pong = parse_pong(env.plaintext)
            if pong["echo"] == echo and pong["token"] == token:
                pong["envelope"] = env
                pong["raw"] = d
                return pong

    def hello(self, client_nonce=None, size=1200, name="interop", caps=CAPS_OFFERED,
              timeout=1.0, tries=3, marker=b"V2"):
        self.client_nonce = client_nonce or os.urandom(16)
        pt = build_hello(self.client_nonce, size, name, caps, marker)
        for _ in range(tries):
            self.send_raw(seal(self.secret, T_HELLO, 0, random_pairing_counter(), pt))
            deadline = time.monotonic() + timeout
            while True:
                d = self.recv_raw(deadline - time.monotonic())
                if d is None:
                    break
                env = open_envelope(self.secret, d)
                if env is None or env.dtype != T_HELLO_ACK:
                    continue
                ack = parse_hello_ack(env.plaintext)
                ack["envelope"] = env
                self.start_session(ack)
                return ack
        raise Timeout("no hello-ack")

    def start_session(self, ack):
        self.ack_info = ack
        new = ack["session_id"] != self.session_id
        self.session_id = ack["session_id"]
        self.key = derive_session_key(self.secret, self.client_nonce, ack["server_nonce"])
        self.caps = ack["caps"]
        if new:
            self.counter = 0
            self.window = ReplayWindow(True)
            self.inbox = []
            self.tx_seq = 0
            self.rel = ReliableReceiver()

    # session
    def seal_session(self, dtype, pt, counter=None, session_id=None):
        if counter is None:
            self.counter += 1
            counter = self.counter
        return seal(self.key, dtype, self.session_id if session_id is None else session_id,
                    counter, pt)

    def send(self, dtype, pt=b"", counter=None):
        d = self.seal_session(dtype, pt, counter)
        self.send_raw(d)
        return d

    def open_session(self, d):
        env = open_envelope(self.key, d)
        if env is None or env.dtype in PAIRING_TYPES or env.session_id != self.session_id:
            return None
        if not self.window.accept(env.counter):
            return None
        return env

    def recv(self, types, timeout=1.0):
        """-> the next session envelope whose type is in `types`; other
        session envelopes are kept in the inbox."""
        for i, env in enumerate(self.inbox):
            if env.dtype in types:
                return self.inbox.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            d = self.recv_raw(deadline - time.monotonic())
            if d is None:
                raise Timeout("nothing of types %s" % sorted(types))
            env = self.open_session(d)
            if env is None:
                continue
            if env.dtype in types:
                return env
            self.inbox.append(env)

    def recv_all(self, quiet=0.2):
        """Every session envelope (inbox first) until `quiet` s of silence."""
        out, self.inbox = self.inbox, []
        for d in self.drain(quiet):
            env = self.open_session(d)
            if env is not None:
                out.append(env)
        return out

    def ping(self, pt=b"\x00" * 8, timeout=1.0):
        self.send(T_PING, pt)
        return self.recv({T_PING}, timeout).plaintext

    def bye(self):
        self.send(T_BYE)

    # reliable channel
    def send_message(self, channel, subtype, body=b"", order=None):
        """Sends one message as frames; `order` permutes the fragments on
        the wire.  -> the list of frame sequence numbers."""
        pieces = fragment(body)
        frames = []
        for flags, piece in pieces:
            frames.append((self.tx_seq, build_frame(self.tx_seq, self.rel.next, channel,
                                                    subtype, flags, piece)))
            self.tx_seq = (self.tx_seq + 1) & 0xFFFFFFFF
        for idx in (order if order is not None else range(len(frames))):
            self.send(T_RELIABLE, frames[idx][1])
        return [s for s, _ in frames]

    def send_ack(self):
        c, m = self.rel.ack_state()
        self.send(T_ACK, build_ack(c, m))

    def handle_reliable(self, env, ack=True):
        f = parse_frame(env.plaintext)
        if f is None:
            return None
        self.rel.on_frame(f)
        if ack:
            self.send_ack()
        return f

    def request(self, channel, subtype, body=b"", want_subtype=None, timeout=2.0):
        """Sends a message and waits for the relay's answer message on the
        same channel, acknowledging every relay frame."""
        start = len(self.rel.messages)  # answers to earlier requests stay
        self.send_message(channel, subtype, body)
        deadline = time.monotonic() + timeout
        while True:
            for i, (ch, sub, b) in enumerate(self.rel.messages[start:], start):
                if ch == channel and (want_subtype is None or sub == want_subtype):
                    del self.rel.messages[i]
                    return sub, b
            env = self.recv({T_RELIABLE}, deadline - time.monotonic())
            self.handle_reliable(env)

    def console_list(self, timeout=2.0):
        _, body = self.request(CH_CONTROL, SUB_LIST_REQUEST, b"", SUB_LIST, timeout)
        return json.loads(body)


# ----------------------------------------------------------------------------
# CLI

def _target(args, port):
    for i, a in enumerate(args):
        if a == "--to" and i + 1 < len(args):
            h, _, p = args[i + 1].rpartition(":")
            return (h, int(p))
    return ("127.0.0.1", port)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("probe", "ping", "list"):
        print("usage: phone.py probe|ping|list <config.json|pairing link> [--to host:port]",
              file=sys.stderr)
        return 2
    secret, port = load_pairing(argv[2])
    phone = Phone(secret, _target(argv[3:], port))
    try:
        if argv[1] == "probe":
            pong = phone.probe()
            print(pong["status_raw"].decode("utf-8", "replace"))
        elif argv[1] == "ping":
            ack = phone.hello()
            print("session %016x size %d caps %#x" % (ack["session_id"], ack["size"], ack["caps"]))
            for i in range(3):
                t0 = time.monotonic()
                phone.ping(struct.pack(">QI", i, 0))
                print("ping %d: %.2f ms" % (i, (time.monotonic() - t0) * 1000))
            phone.bye()
        else:
            phone.hello()
            print(json.dumps(phone.console_list(), ensure_ascii=False))
            phone.bye()
    except Timeout as e:
        print("timeout: %s" % e, file=sys.stderr)
        return 1
    finally:
        phone.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
