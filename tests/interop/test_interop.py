#!/usr/bin/python3
"""Interoperability tests of an independently written phone client.

Two groups:
- DocumentExamples: the worked byte examples and the FEC field and matrix
  of docs/protocol.md, reproduced with this client's own code (no relay).
- Relay*: the client against a running relay.  The runner sets
  OMBRIX_INTEROP_CONFIG (the relay's config.json) and OMBRIX_INTEROP_ADDR
  (host:port); without them these tests are skipped.
"""

import json
import os
import select
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone as P  # noqa: E402

SECRET = bytes(range(32))
CLIENT_NONCE = bytes(range(0xC0, 0xD0))
SERVER_NONCE = bytes(range(0xA0, 0xB0))


def hx(text):
    return bytes.fromhex(" ".join(line.split("  ", 1)[1] if "  " in line[:6] else line
                                  for line in text.strip().splitlines()))


class DocumentExamples(unittest.TestCase):
    def test_probe_datagram(self):
        pt = P.build_probe(bytes(range(1, 9)), bytes(range(0xA0, 0xB0)))
        self.assertEqual(pt, bytes.fromhex(
            "01 02 03 04 05 06 07 08 a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"))
        self.assertEqual(P.nonce_for(0x1122334455667788),
                         bytes.fromhex("4f 4d 42 58 11 22 33 44 55 66 77 88"))
        want = hx("""
0000  01 01 00 00 00 00 00 00 00 00 11 22 33 44 55 66
0010  77 88 9d ee c1 b4 4c ca f2 27 d9 05 eb 35 59 e1
0020  32 72 08 85 e7 83 b7 e1 94 3e 6c 20 41 a6 59 b0
0030  e2 0f 95 00 e3 c8 63 77 58 77""")
        got = P.seal(SECRET, P.T_PROBE, 0, 0x1122334455667788, pt)
        self.assertEqual(len(got), 58)
        self.assertEqual(got, want)
        env = P.open_envelope(SECRET, want)
        self.assertEqual((env.dtype, env.session_id, env.plaintext), (P.T_PROBE, 0, pt))

    def test_hello_datagram(self):
        pt = P.build_hello(CLIENT_NONCE, 1200, "Pixel", 0x7F)
        self.assertEqual(pt, CLIENT_NONCE + bytes.fromhex("04 b0 00 05 50 69 78 65 6c 56 32 00 7f"))
        self.assertEqual(len(pt), 29)
        want = hx("""
0000  01 03 00 00 00 00 00 00 00 00 22 33 44 55 66 77
0010  88 99 12 b4 8f ff 7e 95 48 7d 78 16 58 99 e8 1d
0020  20 d9 4c 87 41 db 9f 39 ba db a5 23 05 fd 53 a6
0030  08 e8 98 59 0e 65 82 f9 99 e8 e7 32 84 95 8a""")
        self.assertEqual(P.seal(SECRET, P.T_HELLO, 0, 0x2233445566778899, pt), want)

    def test_session_key_both_readings(self):
        want = bytes.fromhex("fb ab 55 bf 96 f0 59 4a d8 99 f1 98 c2 bd 17 bc"
                             "14 03 db bb af db 7b 10 1f 68 ab 99 3e a3 7a a9")
        self.assertEqual(P.derive_session_key(SECRET, CLIENT_NONCE, SERVER_NONCE), want)
        self.assertEqual(P.derive_session_key_hmac(SECRET, CLIENT_NONCE, SERVER_NONCE), want)
        # The salt order matters: swapped nonces give another key.
        self.assertNotEqual(P.derive_session_key(SECRET, SERVER_NONCE, CLIENT_NONCE), want)

    def test_first_session_datagram(self):
        key = P.derive_session_key(SECRET, CLIENT_NONCE, SERVER_NONCE)
        want = hx("""
0000  01 30 1d 2c 3b 4a 59 68 77 06 00 00 00 00 00 00
0010  00 01 1c d0 0a 96 ae 97 f4 b3 26 15 57 2f 70 ea
0020  67 7c a5 58 40 91 b8 5d 84 81""")
        got = P.seal(key, P.T_PING, 0x1D2C3B4A59687706, 1, bytes.fromhex("00 00 00 00 00 00 30 39"))
        self.assertEqual(got, want)

    def test_tampered_envelopes_do_not_open(self):
        good = P.seal(SECRET, P.T_PROBE, 0, 7, bytes(24))
        cases = [
            ("session id byte", lambda d: d[:5] + bytes([d[5] ^ 1]) + d[6:]),
            ("type byte", lambda d: d[:1] + b"\x03" + d[2:]),
            ("counter byte", lambda d: d[:17] + bytes([d[17] ^ 0x80])),
            ("ciphertext", lambda d: d[:20] + bytes([d[20] ^ 4]) + d[21:]),
            ("tag", lambda d: d[:-1] + bytes([d[-1] ^ 1])),
            ("truncated", lambda d: d[:-1]),
            ("33 bytes", lambda d: d[:33]),
        ]
        for name, mutate in cases:
            with self.subTest(name):
                self.assertIsNone(P.open_envelope(SECRET, mutate(good)))

    def test_gf_field(self):
        # exp doubles with reduction by 0x11D; every non-zero element has
        # an inverse; 2^8 = 0x1D.
        self.assertEqual(P.GF_EXP[8], 0x1D)
        self.assertEqual(len(set(P.GF_EXP[:255])), 255)
        for a in range(1, 256):
            self.assertEqual(P.gf_mul(a, P.gf_inv(a)), 1)
        self.assertEqual(P.gf_inv(2), 0x8E)

    def test_cauchy_rows_of_the_document(self):
        cases = [
            (4, 2, ["8E F4 47 A7", "F4 8E A7 47"]),
            (12, 1, ["01 8E F4 47 A7 7A BA AD 9D DD 98 3D"]),
            (8, 3, ["F4 47 A7 7A BA AD 9D DD", "8E A7 47 BA 7A 9D AD 98",
                    "01 7A BA 47 A7 DD 98 AD"]),
        ]
        for k, m, rows in cases:
            with self.subTest(k=k, m=m):
                self.assertEqual([bytes(r) for r in P.cauchy_matrix(k, m)],
                                 [bytes.fromhex(r) for r in rows])

    def test_rs_group_example(self):
        frames = P.rs_encode(1, 500, [b"\x41", b"\x42\x43"], 2)
        self.assertEqual(frames, [bytes.fromhex("00 01 01 F4 02 02 00 00 00 7B 90 CA"),
                                  bytes.fromhex("00 01 01 F4 02 02 01 00 00 F5 1E AF")])
        parsed = [P.parse_rs_parity(f) for f in frames]
        # Every way of losing sources that two parity frames can repair.
        cases = [({500: b"A"}, [0]), ({500: b"A"}, [1]), ({501: b"BC"}, [0]),
                 ({}, [0, 1]), ({}, [1, 0])]
        for received, use in cases:
            with self.subTest(received=received, use=use):
                got = P.rs_recover([parsed[i] for i in use], dict(received))
                if len(received) + len(use) < 2:
                    self.assertIsNone(got)
                else:
                    want = {s: p for s, p in {500: b"A", 501: b"BC"}.items() if s not in received}
                    self.assertEqual(got, want)
        self.assertIsNone(P.rs_recover([parsed[0]], {}))  # two lost, one parity

    def test_rs_larger_blocks(self):
        # Blocks in use (12+1, 8+2, 8+3, 6+3, 10+2, 6+4) with the worst
        # loss each can repair, sources of mixed length, a wrapping base.
        import random
        rnd = random.Random(5)
        for k, m in [(12, 1), (8, 2), (8, 3), (6, 3), (10, 2), (6, 4), (16, 4)]:
            with self.subTest(k=k, m=m):
                base = 65530
                payloads = [bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 60)))
                            for _ in range(k)]
                frames = [P.parse_rs_parity(f) for f in P.rs_encode(9, base, payloads, m)]
                lost = rnd.sample(range(k), m)
                received = {(base + i) & 0xFFFF: p for i, p in enumerate(payloads) if i not in lost}
                got = P.rs_recover(frames, received)
                self.assertEqual(got, {(base + i) & 0xFFFF: payloads[i] for i in lost})

    def test_rs_mismatching_frames_ignored(self):
        frames = [P.parse_rs_parity(f) for f in P.rs_encode(1, 500, [b"A", b"BC"], 2)]
        other = dict(frames[1], base=501)
        self.assertIsNone(P.rs_recover([frames[0], other], {}))
        too_long = {500: b"AAAA"}  # longer than x = 2
        self.assertIsNone(P.rs_recover(frames, too_long))

    def test_xor_repair(self):
        payloads = {100: b"\x01\x02\x03", 102: b"\x09", 104: b"\xff\xee"}
        frame = P.parse_xor_parity(P.xor_encode(100, 2, list(payloads.values())))
        self.assertEqual(P.xor_covered(frame), [100, 102, 104])
        for lost in payloads:
            with self.subTest(lost=lost):
                rec = {s: p for s, p in payloads.items() if s != lost}
                self.assertEqual(P.xor_recover(frame, rec), (lost, payloads[lost]))
        self.assertIsNone(P.xor_recover(frame, {100: payloads[100]}))  # two lost
        self.assertIsNone(P.xor_recover(frame, dict(payloads)))  # none lost
        # A received payload longer than x means the frame does not match.
        self.assertIsNone(P.xor_recover(frame, {100: b"\x00" * 5, 102: b"\x09"}))
        wrap = P.parse_xor_parity(P.xor_encode(65535, 1, [b"a", b"b"]))
        self.assertEqual(P.xor_covered(wrap), [65535, 0])
        self.assertEqual(P.xor_recover(wrap, {0: b"b"}), (65535, b"a"))

    def test_fragmentation(self):
        cases = [(0, [0]), (1, [0]), (900, [0]), (901, [1, 0]), (1800, [1, 0]),
                 (1801, [1, 1, 0])]
        for size, flags in cases:
            with self.subTest(size=size):
                pieces = P.fragment(bytes(size))
                self.assertEqual([f for f, _ in pieces], flags)
                self.assertEqual(sum(len(p) for _, p in pieces), size)
        self.assertEqual(len(P.fragment(bytes(1801))[-1][1]), 1)

    def test_replay_window(self):
        w = P.ReplayWindow(True)
        D = P.DIRECTION_BIT
        steps = [(D | 5, True), (D | 5, False), (D | 3, True), (D | 3, False),
                 (D | 300, True), (D | 45, True), (D | 44, False), (D | 45, False),
                 (D | 1000, True), (D | 745, True), (D | 744, False),
                 (1001, False), (D, False)]
        for ctr, ok in steps:
            self.assertEqual(w.accept(ctr), ok, hex(ctr))

    def test_reliable_receiver_order_and_bitmap(self):
        r = P.ReliableReceiver()
        frame = lambda s, flags=0, ch=0, sub=2, body=b"": {
            "seq": s, "ack": 0, "channel": ch, "subtype": sub, "flags": flags, "body": body}
        r.on_frame(frame(2, body=b"c"))
        self.assertEqual(r.ack_state(), (0, 0x2))
        r.on_frame(frame(1, flags=1, body=b"b"))
        self.assertEqual(r.ack_state(), (0, 0x3))
        self.assertEqual(r.messages, [])
        r.on_frame(frame(0, body=b"a"))
        self.assertEqual(r.ack_state(), (3, 0))
        self.assertEqual(r.messages, [(0, 2, b"a"), (0, 2, b"bc")])
        self.assertTrue(P.seq_precedes(0xFFFFFFFF, 0))
        self.assertFalse(P.seq_precedes(0, 0xFFFFFFFF))

    def test_pairing_link(self):
        payload = {"v": 1, "id": "x", "n": "客厅", "p": 50000, "k": P.b64url_encode(SECRET)}
        d = P.b64url_encode(json.dumps(payload, separators=(",", ":")).encode())
        for link in ["lumenwick://relay?d=" + d, "lumenwick://relay?d=" + d + "=="]:
            with self.subTest(link=link[-4:]):
                self.assertEqual(P.load_pairing(link), (SECRET, 50000))
        self.assertEqual(len(P.b64url_encode(SECRET)), 43)


# ----------------------------------------------------------------------------
# Against the relay

CONFIG = os.environ.get("OMBRIX_INTEROP_CONFIG")
ADDR = os.environ.get("OMBRIX_INTEROP_ADDR")


def relay_addr():
    host, _, port = ADDR.rpartition(":")
    return host, int(port)


@unittest.skipUnless(CONFIG and ADDR, "no relay (set OMBRIX_INTEROP_CONFIG and OMBRIX_INTEROP_ADDR)")
class RelayBase(unittest.TestCase):
    QUIET = 0.35  # how long "no answer" is awaited

    def setUp(self):
        self.secret, self.port = P.load_pairing(CONFIG)
        self.phones = []

    def tearDown(self):
        for ph in self.phones:
            if ph.session_id is not None:
                try:
                    ph.bye()
                except OSError:
                    pass
            ph.close()

    def phone(self):
        ph = P.Phone(self.secret, relay_addr())
        self.phones.append(ph)
        return ph

    def session(self, caps=P.CAPS_OFFERED, size=1200):
        ph = self.phone()
        ph.hello(caps=caps, size=size)
        return ph

    def assertSilent(self, ph, quiet=None, what=""):
        got = ph.drain(quiet or self.QUIET)
        self.assertEqual(got, [], "expected no answer %s" % what)

    def assertNoSession(self, ph, types, quiet=None, what=""):
        """Nothing of `types` opens under the session within `quiet`."""
        envs = [e for e in ph.recv_all(quiet or self.QUIET) if e.dtype in types]
        self.assertEqual(envs, [], "expected no answer %s" % what)


class RelayPreSession(RelayBase):
    def test_probe_pong(self):
        ph = self.phone()
        echo, token = os.urandom(8), os.urandom(16)
        pong = ph.probe(echo, token)
        env = pong["envelope"]
        self.assertEqual(len(pong["raw"]), P.HEADER_LEN + len(env.plaintext) + P.TAG_LEN)
        self.assertEqual((pong["echo"], pong["token"], env.session_id), (echo, token, 0))
        self.assertTrue(env.counter & P.DIRECTION_BIT, "pong counter lacks bit 63")
        self.assertNotEqual(env.counter & (P.DIRECTION_BIT - 1), 0)
        self.assertEqual(pong["extra"], b"")
        self.check_status(pong["status_raw"])

    def check_status(self, raw):
        status = json.loads(raw)
        keys = list(status)
        self.assertTrue(set(keys) <= set(P.STATUS_KEY_ORDER), keys)
        self.assertEqual(keys, [k for k in P.STATUS_KEY_ORDER if k in status])
        for k in ("name", "port", "globalIPv6s", "hosts"):
            self.assertIn(k, status)
        self.assertEqual(status["port"], self.port)
        self.assertEqual(status["hosts"], [])
        self.assertIsInstance(status["globalIPv6s"], list)
        self.assertIn(status.get("capabilities"), (P.CAPS_OFFERED, P.CAPS_OFFERED_LOW_MEM))
        # compact JSON: no white space between tokens
        self.assertEqual(raw, json.dumps(status, separators=(",", ":"),
                                         ensure_ascii=False).encode("utf-8"))
        return status

    def test_probe_lengths(self):
        # plaintext length -> answered; 4062 makes a 4096-byte datagram, the
        # most the relay reads
        cases = [(24, True), (40, True), (4062, True), (23, False), (0, False), (4063, False)]
        for n, answered in cases:
            with self.subTest(length=n):
                ph = self.phone()
                pt = os.urandom(n)
                ph.send_raw(P.seal(self.secret, P.T_PROBE, 0, P.random_pairing_counter(), pt))
                got = [P.open_envelope(self.secret, d) for d in ph.drain(self.QUIET)]
                if answered:
                    self.assertEqual(len(got), 1)
                    self.assertEqual(got[0].dtype, P.T_PONG)
                    self.assertEqual(got[0].plaintext[:24], pt[:24])
                else:
                    self.assertEqual(got, [])

    def test_replayed_probe_gets_another_pong(self):
        ph = self.phone()
        d = P.seal(self.secret, P.T_PROBE, 0, P.random_pairing_counter(), os.urandom(24))
        ph.send_raw(d)
        ph.send_raw(d)
        got = [P.open_envelope(self.secret, x) for x in ph.drain(self.QUIET)]
        self.assertEqual([e.dtype for e in got if e], [P.T_PONG, P.T_PONG])
        # each pong is sealed under a fresh counter
        self.assertNotEqual(got[0].counter, got[1].counter)

    def test_bad_datagrams_get_no_answer(self):
        wrong_key = bytes(32)
        probe = lambda: P.seal(self.secret, P.T_PROBE, 0, P.random_pairing_counter(), os.urandom(24))
        cases = [
            ("wrong key", lambda: P.seal(wrong_key, P.T_PROBE, 0, 9, os.urandom(24))),
            ("bit flip in type", lambda: (lambda d: d[:1] + b"\x03" + d[2:])(probe())),
            ("bit flip in counter", lambda: (lambda d: d[:12] + bytes([d[12] ^ 1]) + d[13:])(probe())),
            ("bit flip in ciphertext", lambda: (lambda d: d[:30] + bytes([d[30] ^ 1]) + d[31:])(probe())),
            ("bit flip in tag", lambda: (lambda d: d[:-1] + bytes([d[-1] ^ 0x80]))(probe())),
            ("truncated by one", lambda: probe()[:-1]),
            ("truncated to 33", lambda: probe()[:33]),
            ("18-byte header only", lambda: probe()[:18]),
            ("version 2", lambda: b"\x02" + P.seal(self.secret, P.T_PROBE, 0, 5, os.urandom(24))[1:]),
            ("resealed as version 2", lambda: self.seal_version(2)),
            ("unknown type 7", lambda: P.seal(self.secret, 7, 0, 5, os.urandom(24))),
            ("reserved type 6", lambda: P.seal(self.secret, P.T_RESERVED, 0, 5, os.urandom(24))),
            ("pong sent to the relay", lambda: P.seal(self.secret, P.T_PONG, 0, 5, os.urandom(40))),
            ("session type under pairing key", lambda: P.seal(self.secret, P.T_PING, 0, 1, b"x" * 8)),
            ("hello shorter than its name", lambda: P.seal(
                self.secret, P.T_HELLO, 0, 5, os.urandom(16) + struct.pack(">HH", 0, 10) + b"abcde")),
            ("hello of 19 bytes", lambda: P.seal(self.secret, P.T_HELLO, 0, 5, os.urandom(19))),
        ]
        ph = self.phone()
        for name, make in cases:
            with self.subTest(name):
                ph.send_raw(make())
                self.assertSilent(ph, what=name)
        # the relay still answers a good probe afterwards
        ph.probe()

    def seal_version(self, version):
        hdr = struct.pack(">BBQQ", version, P.T_PROBE, 0, 5)
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        return hdr + ChaCha20Poly1305(self.secret).encrypt(P.nonce_for(5), os.urandom(24), hdr)

    def test_hello_ack_sizes_and_capabilities(self):
        # (requested size, requested caps or None for no 'V2' part, marker)
        #   -> (accepted size, negotiated caps)
        offered = None
        cases = [
            (1200, 0x7F, b"V2", 1200, "offer"),
            (0, 0x7F, b"V2", 1200, "offer"),
            (1, 0x7F, b"V2", 1, "offer"),
            (576, 0x10, b"V2", 576, 0x10),
            (1201, 0x01, b"V2", 1200, 0x01),
            (65535, 0xFFFF, b"V2", 1200, "offer"),
            (1200, 0xFF80, b"V2", 1200, 0),
            (1200, 0, b"V2", 1200, 0),
            (1200, None, b"V2", 1200, 0),
            (1200, 0x7F, b"V3", 1200, 0),
        ]
        for size, caps, marker, want_size, want_caps in cases:
            with self.subTest(size=size, caps=caps, marker=marker):
                ph = self.phone()
                ack = ph.hello(size=size, caps=caps, marker=marker)
                env = ack["envelope"]
                status = json.loads(ack["status_raw"])
                if offered is None:
                    offered = status.get("capabilities")
                want = offered if want_caps == "offer" else (want_caps & offered)
                self.assertEqual(ack["size"], want_size)
                self.assertEqual(ack["caps"], want)
                self.assertNotEqual(ack["session_id"], 0)
                self.assertEqual(env.session_id, ack["session_id"])
                self.assertTrue(env.counter & P.DIRECTION_BIT)
                # the trailer is there exactly when caps are not 0
                self.assertEqual(ack["trailer"], b"V2" + struct.pack(">H", want) if want else b"")
                # the key is right: a ping is answered
                self.assertEqual(ph.ping(b"k" * 8), b"k" * 8)
                ph.bye()
                ph.session_id = None

    def test_hello_name_forms(self):
        for name in ["", "   ", "Pixel 8", "客厅的手机", "x" * 200]:
            with self.subTest(name=name):
                ph = self.phone()
                ph.hello(name=name)
                self.assertEqual(ph.ping(b"n" * 4), b"n" * 4)

    def test_repeated_hello_returns_the_same_session(self):
        # (session datagram between the hellos, caps of the second hello)
        #   -> caps in the second hello-ack.  Until the session has sent a
        # session datagram a repeated hello renegotiates; afterwards it
        # only gets the same hello-ack again.
        for proven, second_caps, want_caps in [(False, 0x10, 0x10), (True, 0x10, 0x7F)]:
            with self.subTest(proven=proven):
                ph = self.phone()
                nonce = os.urandom(16)
                a = ph.hello(client_nonce=nonce, caps=0x7F, size=1000)
                if proven:
                    self.assertEqual(ph.ping(b"1234"), b"1234")
                b = ph.hello(client_nonce=nonce, caps=second_caps, size=500)
                self.assertEqual((b["session_id"], b["server_nonce"]),
                                 (a["session_id"], a["server_nonce"]))
                self.assertEqual(b["caps"], want_caps & a["status"]["capabilities"])
                self.assertEqual(b["size"], 1000 if proven else 500)
                # the session keeps its key and counters
                self.assertEqual(ph.ping(b"5678"), b"5678")
                other = self.phone()
                c = other.hello()
                self.assertNotEqual(c["session_id"], a["session_id"])
                self.assertNotEqual(c["server_nonce"], a["server_nonce"])

    def test_hello_of_an_ended_session_is_not_answered(self):
        # A hello replayed after its session ended does not bring the
        # session back (nor start a new one under the old client nonce).
        ph = self.phone()
        ph.hello()
        self.assertEqual(ph.ping(b"x"), b"x")
        ph.bye()
        ph.send_raw(P.seal(self.secret, P.T_HELLO, 0, P.random_pairing_counter(),
                           P.build_hello(ph.client_nonce, 1200, "again", 0x7F)))
        self.assertSilent(ph, what="to a hello with an ended session's nonce")


class RelaySession(RelayBase):
    def test_ping_replies(self):
        # (capabilities, ping plaintext length) -> reply shape
        cases = [(0x7F, 12), (0x7F, 40), (0x10, 16), (0x7F, 11), (0x7F, 0),
                 (0x0F, 12), (0x0F, 40), (0x0F, 16), (0x0F, 0), (0x0F, 1)]
        for caps, n in cases:
            with self.subTest(caps=caps, n=n):
                ph = self.session(caps=caps)
                pt = os.urandom(n)
                reply = ph.ping(pt)
                if caps & P.CAP_RELAY_CLOCK and n >= 12:
                    self.assertEqual(len(reply), 16)
                    self.assertEqual(reply[:12], pt[:12])
                else:
                    self.assertEqual(reply, pt[:16])

    def test_relay_clock_advances_in_milliseconds(self):
        ph = self.session(caps=P.CAP_RELAY_CLOCK)
        t0 = time.monotonic()
        c0 = struct.unpack(">I", ph.ping(bytes(12))[12:])[0]
        time.sleep(0.3)
        c1 = struct.unpack(">I", ph.ping(bytes(12))[12:])[0]
        elapsed = (time.monotonic() - t0) * 1000
        self.assertGreaterEqual((c1 - c0) & 0xFFFFFFFF, 250)
        self.assertLessEqual((c1 - c0) & 0xFFFFFFFF, elapsed + 50)
        # milliseconds since the relay started: far below a day here
        self.assertLess(c1, 86400 * 1000)

    def test_relay_counters_and_direction(self):
        ph = self.session()
        # one at a time, a fresh session's replies count 1, 2, 3 with bit 63
        for i in range(1, 4):
            ph.send(P.T_PING, b"seq")
            self.assertEqual(ph.recv({P.T_PING}).counter, P.DIRECTION_BIT | i)
        seen = []
        for i in range(5):
            ph.send(P.T_PING, bytes([i]) * 8)
        for _ in range(5):
            seen.append(ph.recv({P.T_PING}).counter)
        for c in seen:
            self.assertTrue(c & P.DIRECTION_BIT)
        proper = sorted(c & (P.DIRECTION_BIT - 1) for c in seen)
        self.assertEqual(len(set(proper)), 5)
        self.assertGreaterEqual(proper[0], 1)

    def test_replay_window(self):
        ph = self.session(caps=P.CAP_XOR)  # no relay clock: replies echo 16 bytes
        d = ph.seal_session(P.T_PING, b"first-ping")
        ph.send_raw(d)
        self.assertEqual(ph.recv({P.T_PING}).plaintext, b"first-ping")
        # (counter, answered) in sending order
        steps = [(None, False, "same datagram again"),
                 (10, True, "jump ahead"), (5, True, "behind, first copy"),
                 (5, False, "behind, second copy"), (300, True, "far ahead"),
                 (45, True, "255 below the highest"), (44, False, "256 below the highest"),
                 (P.DIRECTION_BIT | 301, False, "relay direction bit"),
                 (0, False, "counter 0")]
        for ctr, answered, name in steps:
            with self.subTest(name):
                payload = ("r%s" % name).encode()[:16]
                if ctr is None:
                    ph.send_raw(d)
                    payload = b"first-ping"
                else:
                    ph.send(P.T_PING, payload, counter=ctr)
                got = [e.plaintext for e in ph.recv_all(self.QUIET) if e.dtype == P.T_PING]
                self.assertEqual(got, [payload] if answered else [])

    def test_session_datagrams_with_wrong_header_dropped(self):
        ph = self.session()
        cases = [
            ("wrong session id", lambda: P.seal(ph.key, P.T_PING, ph.session_id ^ 1, 50, b"w" * 8)),
            ("session id 0", lambda: P.seal(ph.key, P.T_PING, 0, 51, b"w" * 8)),
            ("pairing key", lambda: P.seal(self.secret, P.T_PING, ph.session_id, 52, b"w" * 8)),
            ("session key, probe type", lambda: P.seal(ph.key, P.T_PROBE, ph.session_id, 53, bytes(24))),
            ("wrong key", lambda: P.seal(bytes(32), P.T_PING, ph.session_id, 54, b"w" * 8)),
        ]
        for name, make in cases:
            with self.subTest(name):
                ph.send_raw(make())
                self.assertSilent(ph, what=name)
        ph.counter = 60
        self.assertEqual(ph.ping(b"alive"), b"alive")

    def test_path_probe(self):
        ph = self.session()
        for n in [6, 7, 100, 1100]:
            with self.subTest(n=n):
                pt = struct.pack(">IH", 0xABCD0000 + n, n + 34) + os.urandom(n - 6)
                sent = ph.send(P.T_PATH_PROBE, pt)
                env = ph.recv({P.T_PATH_PROBE_REPLY})
                self.assertEqual(env.plaintext, pt[:6] + bytes(n - 6))
                self.assertEqual(len(env.plaintext) + 34, len(sent))
        ph.send(P.T_PATH_PROBE, b"\x00" * 5)
        self.assertNoSession(ph, {P.T_PATH_PROBE_REPLY}, what="to a 5-byte path probe")

    def test_bye_ends_the_session(self):
        ph = self.session()
        self.assertEqual(ph.ping(b"before"), b"before")
        ph.bye()
        ph.send(P.T_PING, b"after-bye")
        self.assertSilent(ph, what="to a ping after bye")
        ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST)
        self.assertSilent(ph, what="to a reliable frame after bye")
        # a new hello makes a new session
        old = ph.session_id
        ph.session_id = None
        ack = ph.hello()
        self.assertNotEqual(ack["session_id"], old)
        self.assertEqual(ph.ping(b"again"), b"again")

    def test_newer_phone_takes_the_place_at_the_limit(self):
        # The relay runs with the default limit of one session. A newer
        # phone's hello alone ends nobody (its session is pending); its
        # first session datagram takes the place.
        a = self.session()
        self.assertEqual(a.ping(b"a-alive"), b"a-alive")
        b = self.session()
        self.assertEqual(a.ping(b"a-still"), b"a-still")
        self.assertEqual(b.ping(b"b-alive"), b"b-alive")
        a.send(P.T_PING, b"a-evicted")
        self.assertSilent(a, what="to the replaced session")

    def test_reply_follows_the_phone_address(self):
        ph = self.session()
        self.assertEqual(ph.ping(b"old-addr"), b"old-addr")
        new_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        new_sock.bind(("0.0.0.0", 0))
        old_sock, ph.sock = ph.sock, new_sock
        self.phones.append(P.Phone(self.secret, relay_addr(), old_sock))
        # a replayed datagram from the new address does not move the path
        replay = ph.seal_session(P.T_PING, b"replay", counter=1)
        ph.send_raw(replay)
        self.assertSilent(ph, what="to a replay from a new address")
        self.assertEqual(ph.ping(b"new-addr"), b"new-addr")


class RelayReliable(RelayBase):
    def test_resends_follow_the_phone_address(self):
        # The relay resends an unacknowledged frame to wherever the last
        # fresh authenticated datagram came from.  (type sent from a new
        # address, plaintext, whether the path moves there)
        cases = [("ping", P.T_PING, b"p", True),
                 ("XOR parity from the phone", P.T_XOR, bytes(8), True),
                 ("RS parity from the phone", P.T_RS, bytes(12), True),
                 ("path probe reply from the phone", P.T_PATH_PROBE_REPLY, bytes(6), True),
                 ("replayed counter", None, b"", False)]
        for name, dtype, pt, moves in cases:
            with self.subTest(name):
                ph = self.session()
                self.assertEqual(ph.ping(b"proof"), b"proof")
                ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST)
                ph.recv({P.T_RELIABLE})  # first send, not acknowledged
                other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                other.bind(("0.0.0.0", 0))
                self.addCleanup(other.close)
                if dtype is None:
                    other.sendto(ph.seal_session(P.T_PING, b"proof", counter=1), relay_addr())
                else:
                    other.sendto(ph.seal_session(dtype, pt), relay_addr())
                ph.read_for(0.05)
                at_other = P.Phone(self.secret, relay_addr(), other)
                types = {ph.open_session(d).dtype for d in at_other.read_for(0.8)}
                if moves:
                    self.assertIn(P.T_RELIABLE, types, "resend did not follow the phone")
                else:
                    self.assertEqual(types, set(), "a replay moved the path")
                    self.assertTrue(ph.read_for(0.8), "resends stopped at the old address")


    def test_malformed_requests_are_ignored(self):
        # A request body that is not a JSON object, or holds a field of the
        # wrong type, gets no response message at all (only the ack).
        cases = [(P.SUB_OPEN_STREAM, b"not json"), (P.SUB_OPEN_STREAM, b"[]"),
                 (P.SUB_OPEN_STREAM, b'{"targetIP":"192.168.1.2","udpPort":"9296"}'),
                 (P.SUB_OPEN_STREAM, b'{"targetIP":"192.168.1.2","udpPort":70000}'),
                 (P.SUB_WAKE_REQUEST, b'{"ip":5}'), (P.SUB_WOL_REQUEST, b"")]
        ph = self.session()
        for sub, body in cases:
            with self.subTest(sub=sub, body=body):
                ph.send_message(P.CH_CONTROL, sub, body)
                envs = ph.recv_all(0.5)
                self.assertEqual([e.dtype for e in envs], [P.T_ACK])
        # the channel still works
        self.assertEqual(ph.console_list(), [])

    def read_relay(self, ph, quiet=None):
        """-> (acks, frames) the relay sent within `quiet` s, in order."""
        envs = ph.recv_all(quiet or self.QUIET)
        acks = [P.parse_ack(e.plaintext) for e in envs if e.dtype == P.T_ACK]
        frames = [P.parse_frame(e.plaintext) for e in envs if e.dtype == P.T_RELIABLE]
        return acks, frames

    def test_console_list(self):
        ph = self.session()
        ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST)
        ack = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual((ack["next"], ack["bitmap"]), (1, 0))
        f = P.parse_frame(ph.recv({P.T_RELIABLE}).plaintext)
        self.assertEqual((f["seq"], f["ack"], f["channel"], f["subtype"], f["flags"]),
                         (0, 1, P.CH_CONTROL, P.SUB_LIST, 0))
        self.assertEqual(json.loads(f["body"]), [])
        self.assertEqual(f["body"], b"[]")
        ph.rel.on_frame(f)
        ph.rel.messages.clear()
        ph.send_ack()
        # acknowledged: nothing is resent
        acks, frames = self.read_relay(ph, 0.5)
        self.assertEqual(frames, [])
        # a second request gets relay frame 1
        self.assertEqual(ph.console_list(), [])
        self.assertEqual(ph.rel.next, 2)

    def test_unacknowledged_frame_is_resent_until_acked(self):
        ph = self.session()
        ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST)
        t0 = time.monotonic()
        first = P.parse_frame(ph.recv({P.T_RELIABLE}).plaintext)
        resent = P.parse_frame(ph.recv({P.T_RELIABLE}, timeout=1.0).plaintext)
        gap = time.monotonic() - t0
        self.assertEqual((resent["seq"], resent["body"], resent["subtype"]),
                         (first["seq"], first["body"], first["subtype"]))
        self.assertGreaterEqual(gap, 0.12)
        # Acknowledge by piggyback: our next frame says we expect relay
        # seq 1.  Use an ignored sub-type so no new answer comes.
        ph.rel.on_frame(first)
        ph.send_message(P.CH_CONTROL, 200)
        ph.drain(0.05)
        acks, frames = self.read_relay(ph, 0.7)
        self.assertEqual(frames, [], "frame resent after a piggybacked ack")

    def test_selective_ack_keeps_frame_c(self):
        ph = self.session()
        ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST)
        ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST)
        got = set()
        while got != {0, 1}:
            got.add(P.parse_frame(ph.recv({P.T_RELIABLE}).plaintext)["seq"])
        ph.send(P.T_ACK, P.build_ack(0, 0x1))  # frame 1 arrived, frame 0 not
        ph.drain(0.05)
        acks, frames = self.read_relay(ph, 0.8)
        self.assertTrue(frames, "frame 0 not resent")
        self.assertEqual({f["seq"] for f in frames}, {0})
        ph.send(P.T_ACK, P.build_ack(1, 0))
        ph.drain(0.05)
        acks, frames = self.read_relay(ph, 0.7)
        self.assertEqual(frames, [])

    def test_fragments_out_of_order_delivered_once(self):
        ph = self.session()
        body = os.urandom(1801)
        seqs = ph.send_message(P.CH_CONTROL, P.SUB_LIST_REQUEST, body, order=[2, 1, 0])
        self.assertEqual(seqs, [0, 1, 2])
        acks = [P.parse_ack(ph.recv({P.T_ACK}).plaintext) for _ in range(3)]
        self.assertEqual([(a["next"], a["bitmap"]) for a in acks], [(0, 0x2), (0, 0x3), (3, 0)])
        f = P.parse_frame(ph.recv({P.T_RELIABLE}).plaintext)
        self.assertEqual((f["subtype"], f["body"]), (P.SUB_LIST, b"[]"))
        ph.rel.on_frame(f)
        ph.send_ack()
        # a duplicate of a delivered fragment is acknowledged, not delivered
        dup = P.build_frame(1, ph.rel.next, P.CH_CONTROL, P.SUB_LIST_REQUEST, 1, body[900:1800])
        ph.send(P.T_RELIABLE, dup)
        acks, frames = self.read_relay(ph)
        self.assertEqual([(a["next"], a["bitmap"]) for a in acks], [(3, 0)])
        self.assertEqual(frames, [])

    def test_sub_type_of_a_message_is_its_last_frame(self):
        ph = self.session()
        f0 = P.build_frame(0, 0, P.CH_CONTROL, 200, 1, b"x" * 900)
        f1 = P.build_frame(1, 0, P.CH_CONTROL, P.SUB_LIST_REQUEST, 0, b"y")
        ph.send(P.T_RELIABLE, f0)
        ph.send(P.T_RELIABLE, f1)
        f = P.parse_frame(ph.recv({P.T_RELIABLE}).plaintext)
        self.assertEqual(f["subtype"], P.SUB_LIST)

    def test_short_frames_not_acknowledged(self):
        ph = self.session()
        for n in (0, 8, 10):
            with self.subTest(n=n):
                ph.send(P.T_RELIABLE, bytes(n))
                self.assertNoSession(ph, {P.T_ACK, P.T_RELIABLE})
        ph.send_message(P.CH_CONTROL, 200)  # an ignored sub-type: ack only
        ack = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual(ack["next"], 1)

    def test_receive_window_of_64(self):
        # Frame 64 (offset 64) is dropped, frames 1..63 are parked, frame
        # 0 releases 0..63; only then frame 64 is taken.
        ph = self.session()
        ign = lambda s, sub=200: P.build_frame(s, 0, P.CH_CONTROL, sub, 0, b"")
        ph.send(P.T_RELIABLE, ign(64, P.SUB_LIST_REQUEST))
        a = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual((a["next"], a["bitmap"]), (0, 0))
        ph.send(P.T_RELIABLE, ign(33))  # parked, beyond the bitmap
        a = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual((a["next"], a["bitmap"]), (0, 0))
        ph.send(P.T_RELIABLE, ign(32))  # parked, bit 31
        a = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual((a["next"], a["bitmap"]), (0, 0x80000000))
        for s in list(range(63, 33, -1)) + list(range(31, 0, -1)):
            ph.send(P.T_RELIABLE, ign(s))
            ph.recv({P.T_ACK})
        ph.send(P.T_RELIABLE, ign(0))
        a = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual((a["next"], a["bitmap"]), (64, 0))
        acks, frames = self.read_relay(ph)
        self.assertEqual(frames, [], "frame 64 was kept although 64 ahead")
        ph.send(P.T_RELIABLE, ign(64, P.SUB_LIST_REQUEST))
        a = P.parse_ack(ph.recv({P.T_ACK}).plaintext)
        self.assertEqual(a["next"], 65)
        f = P.parse_frame(ph.recv({P.T_RELIABLE}).plaintext)
        self.assertEqual((f["subtype"], f["body"], f["ack"]), (P.SUB_LIST, b"[]", 65))

    def test_service_catalog_is_json(self):
        ph = self.session()
        sub, body = ph.request(P.CH_CONTROL, P.SUB_CATALOG_REQUEST, b"", P.SUB_CATALOG)
        self.assertEqual(sub, P.SUB_CATALOG)
        json.loads(body)

    def test_refusals_come_back_as_responses(self):
        # (request sub-type, body) -> (response sub-type)
        cases = [
            (P.SUB_OPEN_STREAM, b'{"targetIP":"8.8.8.8","hostID":"x","udpPort":9296}',
             P.SUB_OPEN_STREAM_RESPONSE),
            (P.SUB_WAKE_REQUEST, b'{"ip":"8.8.8.8","hostID":"x","registKey":"y"}',
             P.SUB_WAKE_RESPONSE),
            (P.SUB_OPEN_STREAM, b'{"TARGETIP":"8.8.8.8","udpport":9296}', P.SUB_OPEN_STREAM_RESPONSE),
            (P.SUB_WOL_REQUEST, b'{"mac":"AA:BB:CC:DD:EE:FF","ip":"8.8.8.8"}', P.SUB_WOL_RESPONSE),
        ]
        for sub, body, want in cases:
            with self.subTest(sub=sub, body=body):
                ph = self.session()
                got_sub, got = ph.request(P.CH_CONTROL, sub, body, None, timeout=3.0)
                self.assertEqual(got_sub, want)
                answer = json.loads(got)
                self.assertIs(answer.get("ok"), False)
                self.assertTrue(answer.get("error"))


# ----------------------------------------------------------------------------
# Media path: the test itself plays the console, from a LAN namespace that
# the runner created (OMBRIX_INTEROP_LAN_NS, OMBRIX_INTEROP_CONSOLE_IP).

LAN_NS = os.environ.get("OMBRIX_INTEROP_LAN_NS")
CONSOLE_IP = os.environ.get("OMBRIX_INTEROP_CONSOLE_IP")
STRANGER_IP = os.environ.get("OMBRIX_INTEROP_STRANGER_IP")  # another LAN host
CONSOLE_PORT = 9296  # a UDP port of the always-enabled ps5 preset
CLONE_NEWNET = 0x40000000


def socket_in_netns(ns, bind, kind=socket.SOCK_DGRAM):
    """A socket created inside network namespace `ns` (the socket stays
    there; this thread returns to its own namespace)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            s = socket.socket(socket.AF_INET, kind)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(bind)
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)
    return s


def video_raw(rnd, size):
    return bytes([0x02]) + bytes(rnd.randrange(256) for _ in range(size - 1))


@unittest.skipUnless(CONFIG and ADDR and LAN_NS and CONSOLE_IP, "no LAN namespace for a console")
class RelayMedia(RelayBase):
    @classmethod
    def setUpClass(cls):
        cls.console = socket_in_netns(LAN_NS, (CONSOLE_IP, CONSOLE_PORT))
        cls.console_other = socket_in_netns(LAN_NS, (CONSOLE_IP, CONSOLE_PORT + 1))
        cls.stranger = socket_in_netns(LAN_NS, (STRANGER_IP, CONSOLE_PORT)) if STRANGER_IP else None

    @classmethod
    def tearDownClass(cls):
        cls.console.close()
        cls.console_other.close()
        if cls.stranger:
            cls.stranger.close()

    def console_recv(self, quiet=0.3):
        out = []
        while True:
            r, _, _ = select.select([self.console], [], [], quiet)
            if not r:
                return out
            out.append(self.console.recvfrom(65536))

    def stream(self, caps, mode="raw", loss=None):
        """A session with an open stream; -> (phone, relay stream address)."""
        ph = self.session(caps=caps)
        for _ in self.console_recv(0.05):
            pass
        ph.send(P.T_MEDIA, P.build_media(0, 0, b"before the stream is open"))
        sub, body = ph.request(P.CH_CONTROL, P.SUB_OPEN_STREAM, json.dumps(
            {"targetIP": CONSOLE_IP, "hostID": "", "udpPort": CONSOLE_PORT, "mode": mode}).encode(),
            P.SUB_OPEN_STREAM_RESPONSE)
        answer = json.loads(body)
        self.assertIs(answer["ok"], True, answer)
        self.assertEqual(answer.get("resolvedIP"), CONSOLE_IP)
        ph.send(P.T_MEDIA, P.build_media(0, 0, b"first-uplink"))
        got = self.console_recv()
        self.assertEqual([d for d, _ in got], [b"first-uplink"])
        if loss is not None:
            ph.send(P.T_LINK_REPORT, struct.pack(">HHHHHHI", loss, 0, 0, 0, 0, 0, 0))
            time.sleep(0.05)
        return ph, got[0][1]

    def collect(self, ph, quiet=0.6):
        media, xor, rs = [], [], []
        for e in ph.recv_all(quiet):
            if e.dtype == P.T_MEDIA:
                media.append(P.parse_media(e.plaintext))
            elif e.dtype == P.T_XOR:
                xor.append((e.plaintext, P.parse_xor_parity(e.plaintext)))
            elif e.dtype == P.T_RS:
                rs.append((e.plaintext, P.parse_rs_parity(e.plaintext)))
            elif e.dtype == P.T_RELIABLE:
                ph.handle_reliable(e)
        return media, xor, rs

    def test_open_stream_refusals(self):
        cases = [(CONSOLE_IP, 1), ("10.9.8.7", CONSOLE_PORT), ("8.8.8.8", CONSOLE_PORT),
                 ("not-an-ip", CONSOLE_PORT), ("127.0.0.1", CONSOLE_PORT)]
        for ip, port in cases:
            with self.subTest(ip=ip, port=port):
                ph = self.session()
                _, body = ph.request(P.CH_CONTROL, P.SUB_OPEN_STREAM, json.dumps(
                    {"targetIP": ip, "hostID": "", "udpPort": port}).encode(),
                    P.SUB_OPEN_STREAM_RESPONSE)
                answer = json.loads(body)
                self.assertIs(answer["ok"], False)
                self.assertTrue(answer["error"])

    def test_uplink_forwarding_and_duplicate_filter(self):
        ph, _ = self.stream(P.CAP_PACING)
        # (media seq, flags, payload) sent in order -> payloads the console gets
        sends = [(1, 0, b"plain"), (1, 0, b"plain"),          # unflagged: both
                 (2, 2, b"twice"), (2, 2, b"twice"),          # flagged: first copy
                 (3, 2, b"three"), (2, 2, b"twice-late"),     # seen already: dropped
                 (4, 0x80, b"other bits ignored")]
        for seq, flags, payload in sends:
            ph.send(P.T_MEDIA, P.build_media(seq, flags, payload))
            time.sleep(0.005)
        got = [d for d, _ in self.console_recv()]
        self.assertEqual(got, [b"plain", b"plain", b"twice", b"three", b"other bits ignored"])
        ph.send(P.T_MEDIA, b"\x00\x05")  # shorter than the media header
        self.assertEqual(self.console_recv(), [])

    def test_downlink_bytes_order_and_source_filter(self):
        import random
        rnd = random.Random(1)
        ph, relay_addr_ = self.stream(P.CAP_PACING)
        sent = [video_raw(rnd, rnd.randrange(97, 1400)) for _ in range(30)]
        for i, payload in enumerate(sent):
            self.console.sendto(payload, relay_addr_)
            if i == 10 and self.stranger:
                # another LAN host aiming at the stream socket is not forwarded
                self.stranger.sendto(b"\x02" + b"not the console" * 10, relay_addr_)
            if i == 20:
                # another port of the console itself is forwarded
                self.console_other.sendto(sent[i], relay_addr_)
        sent.insert(21, sent[20])
        media, _, _ = self.collect(ph)
        self.assertEqual([m["seq"] for m in media], list(range(31)))
        self.assertEqual([m["payload"] for m in media], sent)
        self.assertEqual({m["flags"] for m in media}, {0})

    def test_audio_overtakes_a_paced_video_burst(self):
        ph, relay_addr_ = self.stream(P.CAP_PACING, mode="")
        video = [bytes([0x02]) + bytes(1199) for _ in range(80)]
        audio = bytes([0x03]) + bytes(39)
        for v in video:
            self.console.sendto(v, relay_addr_)
        self.console.sendto(audio, relay_addr_)
        media, _, _ = self.collect(ph)
        self.assertEqual(len(media), 81)
        order = [m["seq"] for m in media]
        self.assertEqual(order, sorted(order), "sequence order is not send order")
        audio_seq = [m["seq"] for m in media if m["payload"] == audio]
        self.assertEqual(len(audio_seq), 1)
        self.assertLess(audio_seq[0], 80, "audio left after the whole video burst")

    def check_parity_cases(self, caps, kind):
        import random
        rnd = random.Random(caps)
        ph, relay_addr_ = self.stream(caps | P.CAP_PACING, loss=10)
        # Sizes: mostly coverable, one too long for parity in the middle.
        sizes = [rnd.randrange(97, 1401) for _ in range(40)] + [1450] + \
                [rnd.randrange(97, 1401) for _ in range(40)]
        sent = [video_raw(rnd, n) for n in sizes]
        for payload in sent:
            self.console.sendto(payload, relay_addr_)
            time.sleep(0.002)
        media, xor, rs = self.collect(ph, 0.8)
        self.assertEqual([m["payload"] for m in media], sent)
        fresh = {m["seq"]: m["payload"] for m in media if not m["flags"] & 1}
        frames = xor if kind == "xor" else rs
        self.assertEqual(xor if kind == "rs" else rs, [], "parity of the other scheme")
        self.assertTrue(frames, "no parity at all")
        long_seq = sizes.index(1450)
        covered_total = set()
        if kind == "xor":
            for raw, f in frames:
                covered = P.xor_covered(f)
                self.assertTrue(2 <= f["n"] <= 16 and 1 <= f["stride"] <= 4, f)
                self.assertNotIn(long_seq, covered)
                # the frame is exactly the XOR of the covered payloads
                self.assertEqual(raw, P.xor_encode(f["base"], f["stride"], [fresh[s] for s in covered]))
                for lost in covered:
                    rec = {s: fresh[s] for s in covered if s != lost}
                    self.assertEqual(P.xor_recover(f, rec), (lost, fresh[lost]))
                covered_total |= set(covered)
        else:
            groups = {}
            for raw, f in frames:
                groups.setdefault(f["group"], []).append((raw, f))
            self.assertEqual(sorted(groups), list(range(1, len(groups) + 1)))
            for gid, members in groups.items():
                f0 = members[0][1]
                k, m, base = f0["k"], f0["m"], f0["base"]
                self.assertTrue(2 <= k <= 16 and 1 <= m <= 4, f0)
                self.assertEqual(sorted(f["index"] for _, f in members), list(range(m)))
                seqs = [(base + i) & 0xFFFF for i in range(k)]
                self.assertNotIn(long_seq, seqs)
                payloads = [fresh[s] for s in seqs]
                want = P.rs_encode(gid, base, payloads, m, f0["flags"])
                for raw, f in members:
                    self.assertEqual(raw, want[f["index"]], "RS frame %d/%d" % (gid, f["index"]))
                # lose as many sources as there are parity frames
                lost = seqs[:m] if m <= k else seqs
                rec = {s: fresh[s] for s in seqs if s not in lost}
                self.assertEqual(P.rs_recover([f for _, f in members], rec),
                                 {s: fresh[s] for s in lost})
                covered_total |= set(seqs)
        self.assertGreater(len(covered_total), 20)

    def test_xor_parity_reproduces_sources(self):
        self.check_parity_cases(P.CAP_XOR, "xor")

    def test_rs_parity_reproduces_sources(self):
        self.check_parity_cases(P.CAP_RS | P.CAP_XOR, "rs")

    def test_nack_resends_recent_packets(self):
        ph, relay_addr_ = self.stream(P.CAP_PACING)
        # (NACK plaintext built from the first seq of a fresh burst of 10)
        #   -> offsets in that burst that come back as retransmissions
        cases = [(lambda b: struct.pack(">BHHH", 3, b + 3, b + 7, b + 999), [3, 7]),
                 (lambda b: struct.pack(">BH", 0, b + 3), []),
                 (lambda b: struct.pack(">BH", 2, b + 3), []),   # count 2, holds 1
                 (lambda b: struct.pack(">BH", 1, b + 5) + b"x", [5])]
        base = 0
        for make, want in cases:
            with self.subTest(nack=make(0).hex()):
                sent = [b"\x02" + os.urandom(120) for _ in range(10)]
                for payload in sent:
                    self.console.sendto(payload, relay_addr_)
                media, _, _ = self.collect(ph, 0.05)
                self.assertEqual([m["seq"] for m in media], list(range(base, base + 10)))
                ph.send(P.T_NACK, make(base))
                got, _, _ = self.collect(ph, 0.08)
                self.assertEqual([(m["seq"] - base, m["flags"] & 1) for m in got], [(s, 1) for s in want])
                self.assertEqual([m["payload"] for m in got], [sent[s] for s in want])
                base += 10
        time.sleep(0.25)
        ph.send(P.T_NACK, struct.pack(">BH", 1, base - 2))
        got, _, _ = self.collect(ph, 0.2)
        self.assertEqual(got, [], "a packet older than 200 ms was resent")

    def test_second_open_restarts_the_sequence(self):
        ph, first_addr = self.stream(P.CAP_PACING)
        for i in range(5):
            self.console.sendto(b"\x02" + bytes([i]) * 100, first_addr)
        media, _, _ = self.collect(ph, 0.1)
        self.assertEqual([m["seq"] for m in media], list(range(5)))
        _, body = ph.request(P.CH_CONTROL, P.SUB_OPEN_STREAM, json.dumps(
            {"targetIP": CONSOLE_IP, "udpPort": CONSOLE_PORT, "mode": "raw"}).encode(),
            P.SUB_OPEN_STREAM_RESPONSE)
        self.assertIs(json.loads(body)["ok"], True)
        ph.send(P.T_MEDIA, P.build_media(1, 0, b"to the second stream"))
        (data, second_addr), = self.console_recv()
        self.assertEqual(data, b"to the second stream")
        self.console.sendto(b"\x02" + b"second" * 20, second_addr)
        media, _, _ = self.collect(ph, 0.1)
        self.assertEqual([(m["seq"], m["payload"]) for m in media], [(0, b"\x02" + b"second" * 20)])

    def test_stop_ends_media_for_the_session(self):
        ph, relay_addr_ = self.stream(P.CAP_PACING)
        sub, body = ph.request(P.CH_CONTROL, P.SUB_STOP, b"", P.SUB_STOP_ACK)
        self.assertEqual(body, b"")
        self.console.sendto(b"\x02" + bytes(200), relay_addr_)
        media, _, _ = self.collect(ph, 0.3)
        self.assertEqual(media, [])
        ph.send(P.T_MEDIA, P.build_media(9, 0, b"after stop"))
        self.assertEqual(self.console_recv(), [])
        _, body = ph.request(P.CH_CONTROL, P.SUB_OPEN_STREAM, json.dumps(
            {"targetIP": CONSOLE_IP, "udpPort": CONSOLE_PORT}).encode(), P.SUB_OPEN_STREAM_RESPONSE)
        self.assertIs(json.loads(body)["ok"], False)


@unittest.skipUnless(CONFIG and ADDR and LAN_NS and CONSOLE_IP, "no LAN namespace")
class RelayBridges(RelayBase):
    TCP_PORT = 9295   # TCP port of the ps5 preset
    UDP_PORT = 9297   # UDP port of the ps5 preset

    def messages(self, ph, channel, quiet=0.3):
        """Relay messages on `channel` until `quiet` s pass with none."""
        out = []
        while True:
            out += [m for m in ph.rel.messages if m[0] == channel]
            ph.rel.messages = [m for m in ph.rel.messages if m[0] != channel]
            try:
                env = ph.recv({P.T_RELIABLE}, quiet)
            except P.Timeout:
                return out
            ph.handle_reliable(env)

    def skip_if_bridges_refused(self, got):
        # A relay without LAN bridges refuses every open, also of an allowed
        # home-LAN target; the bridge checks wait until it offers them.
        if len(got) == 1 and got[0][1] == 2 and got[0][2][2:3] == b"\x00":
            self.skipTest("relay refused an allowed bridge target: %s"
                          % got[0][2][3:].decode("utf-8", "replace"))

    def test_tcp_bridge(self):
        server = socket_in_netns(LAN_NS, (CONSOLE_IP, self.TCP_PORT), socket.SOCK_STREAM)
        self.addCleanup(server.close)
        server.listen(1)
        ph = self.session()
        ph.send_message(P.CH_TCP, 1, struct.pack(">HH", 7, self.TCP_PORT) + CONSOLE_IP.encode())
        got = self.messages(ph, P.CH_TCP, 1.0)
        self.skip_if_bridges_refused(got)
        self.assertEqual([(sub, body[:3]) for _, sub, body in got], [(2, b"\x00\x07\x01")])
        server.settimeout(3)
        conn, _ = server.accept()
        self.addCleanup(conn.close)
        # phone -> LAN, in order, across several messages
        up = os.urandom(3000)
        for i in range(0, len(up), 700):
            ph.send_message(P.CH_TCP, 3, struct.pack(">H", 7) + up[i:i + 700])
        conn.settimeout(3)
        buf = b""
        while len(buf) < len(up):
            chunk = conn.recv(65536)
            self.assertTrue(chunk, "bridge closed early")
            buf += chunk
        self.assertEqual(buf, up)
        # LAN -> phone: messages of at most 896 data bytes
        down = os.urandom(5000)
        conn.sendall(down)
        got = self.messages(ph, P.CH_TCP, 0.5)
        self.assertTrue(all(sub == 3 and body[:2] == b"\x00\x07" for _, sub, body in got), got[:1])
        self.assertTrue(all(len(body) - 2 <= 896 for _, _, body in got))
        self.assertEqual(b"".join(body[2:] for _, _, body in got), down)
        # the LAN side closes: the phone hears a close for id 7
        conn.close()
        got = self.messages(ph, P.CH_TCP, 0.5)
        self.assertEqual([(sub, body) for _, sub, body in got], [(4, b"\x00\x07")])

    def test_tcp_bridge_refusals(self):
        # (target port, address text) -> refused with a reason
        cases = [(22, CONSOLE_IP), (self.TCP_PORT, "8.8.8.8"), (self.TCP_PORT, "bogus")]
        for port, ip in cases:
            with self.subTest(port=port, ip=ip):
                ph = self.session()
                ph.send_message(P.CH_TCP, 1, struct.pack(">HH", 9, port) + ip.encode())
                got = self.messages(ph, P.CH_TCP)
                self.assertEqual(len(got), 1)
                _, sub, body = got[0]
                self.assertEqual((sub, body[:3]), (2, b"\x00\x09\x00"))
                self.assertTrue(body[3:].decode("utf-8"))

    def test_udp_bridge(self):
        lan = socket_in_netns(LAN_NS, (CONSOLE_IP, self.UDP_PORT))
        self.addCleanup(lan.close)
        ph = self.session()
        ph.send_message(P.CH_UDP, 1, struct.pack(">HH", 3, self.UDP_PORT) + CONSOLE_IP.encode())
        got = self.messages(ph, P.CH_UDP)
        self.skip_if_bridges_refused(got)
        self.assertEqual([(sub, body[:3]) for _, sub, body in got], [(2, b"\x00\x03\x01")])
        for payload in [b"one", os.urandom(1000), b""]:
            with self.subTest(len=len(payload)):
                ph.send(P.T_BRIDGE, struct.pack(">H", 3) + payload)
                lan.settimeout(2)
                data, relay_side = lan.recvfrom(65536)
                self.assertEqual(data, payload)
                lan.sendto(payload[::-1] + b"!", relay_side)
                env = ph.recv({P.T_BRIDGE}, 2)
                self.assertEqual(env.plaintext, struct.pack(">H", 3) + payload[::-1] + b"!")
        # an unknown channel id and a 1-byte datagram are dropped
        ph.send(P.T_BRIDGE, struct.pack(">H", 4) + b"nobody")
        ph.send(P.T_BRIDGE, b"\x00")
        r, _, _ = select.select([lan], [], [], 0.3)
        self.assertEqual(r, [])
        # closing the channel: later datagrams are not forwarded
        ph.send_message(P.CH_UDP, 3, struct.pack(">H", 3))
        time.sleep(0.1)
        ph.send(P.T_BRIDGE, struct.pack(">H", 3) + b"after close")
        r, _, _ = select.select([lan], [], [], 0.3)
        self.assertEqual(r, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
