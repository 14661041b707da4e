/*
 * Converts between the protocol's structs and the plaintext bytes of each datagram or message
 * body. Encoders compute the exact size first, then fill the buffer in wire order, through
 * FixedWriter or at fixed offsets; decoders check lengths before reading and return nullopt when
 * the input is too short. Datagrams that carry a status first work out how much room the envelope
 * and fixed fields leave, and have the JSON shrunk to that. Sealing is not done here, and no state
 * is kept between calls. Views returned by decoders share the input's memory, so that input must
 * outlive them.
 */
#include "protocol/wire.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/strings.h"

namespace ombrix::protocol {

namespace {

using base::ByteReader;

// Writes into a buffer sized up front (one allocation per encoding, and no
// growth paths for the optimiser to second-guess).
class FixedWriter {
 public:
  // The size must equal the sum of all writes that follow. The write methods only advance pos_ and
  // never grow the buffer, so a field added to an encoder must be added to its size as well.
  explicit FixedWriter(std::vector<uint8_t>* out, size_t size) : out_(out) { out_->resize(size); }
  void U8(uint8_t v) { (*out_)[pos_++] = v; }
  void U16(uint16_t v) {
    base::PutU16(out_->data() + pos_, v);
    pos_ += 2;
  }
  void U32(uint32_t v) {
    base::PutU32(out_->data() + pos_, v);
    pos_ += 4;
  }
  void U64(uint64_t v) {
    base::PutU64(out_->data() + pos_, v);
    pos_ += 8;
  }
  void Bytes(std::span<const uint8_t> b) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(out_->data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  void Bytes(std::string_view s) {
    Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  bool Full() const { return pos_ == out_->size(); }

 private:
  std::vector<uint8_t>* out_;
  size_t pos_ = 0;
};

std::string AsString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void Put16Bytes(FixedWriter& w, std::span<const uint8_t> src) {
  // The array starts zeroed, so a source of 5 bytes is followed by 11 zeros and the field keeps
  // its 16-byte width.
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), src.data(), std::min(src.size(), b.size()));
  w.Bytes(b);
}

bool Read16Bytes(ByteReader& r, std::array<uint8_t, 16>* out) {
  std::span<const uint8_t> b;
  if (!r.Bytes(16, &b)) return false;
  std::memcpy(out->data(), b.data(), 16);
  return true;
}

// Room left for the status text once `fixed` plaintext bytes and the
// envelope are accounted for.
size_t StatusBudget(size_t maxDatagram, size_t fixed) {
  const size_t used = kEnvelopeOverhead + fixed;
  // Compared before subtracting, since size_t would wrap to a huge budget. A budget of 0 makes
  // EncodeStatusJSON return "{}".
  return maxDatagram > used ? maxDatagram - used : 0;
}

// Must cut at the same length as PutLengthPrefixed, because encoders size their buffers with this
// and fill them with that.
size_t LengthPrefixedSize(std::string_view s) { return 2 + std::min(s.size(), kMaxLength16); }

void PutLengthPrefixed(FixedWriter& w, std::string_view s) {
  const size_t n = std::min(s.size(), kMaxLength16);
  w.U16(static_cast<uint16_t>(n));
  w.Bytes(s.substr(0, n));
}

// A length that runs past the input fails the read and leaves *out as it was; a length of 0 gives
// an empty string.
bool ReadLengthPrefixed(ByteReader& r, std::string* out) {
  uint16_t n = 0;
  std::span<const uint8_t> b;
  if (!r.U16(&n) || !r.Bytes(n, &b)) return false;
  *out = AsString(b);
  return true;
}

}  // namespace

// IsSessionDatagramType builds on this list, so a new type must be added here as well as to the
// constants. The reserved type 6 counts as known; gaps such as 7, 18 and 38 do not.
bool IsKnownDatagramType(uint8_t t) {
  return (t >= 1 && t <= 6) || t == 16 || t == 17 || (t >= 32 && t <= 37) || (t >= 48 && t <= 51);
}

std::string_view CapabilityLabel(uint16_t caps) {
  // Tested first because a set such as 0x7F also passes the check below. 0x77 still gets this
  // label through bits 4 and 5, while 0x47 gets the next one.
  if (caps & (kCapRSFEC | kCapPingClock | kCapBit5)) return " [v3 智能抗弱网]";
  if (caps != 0) return " [v2 智能抗丢包]";
  return "";
}

// A probe envelope also begins 01 01 (version 1, type 1), so the first two bytes cannot tell the
// two apart. Bytes 4 to 7, the cookie 0x2112A442, fall inside the envelope's session id and make
// the difference.
bool IsSTUNBindingSuccess(std::span<const uint8_t> d) {
  return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && d[4] == 0x21 && d[5] == 0x12 &&
         d[6] == 0xA4 && d[7] == 0x42;
}

// ---- Probe / pong ----

std::vector<uint8_t> EncodeProbe(const Probe& p) {
  std::vector<uint8_t> out;
  FixedWriter w(&out, kProbeMinSize);
  w.U64(p.echo);
  w.Bytes(p.token);
  return out;
}

std::optional<Probe> DecodeProbe(std::span<const uint8_t> pt) {
  ByteReader r(pt);
  Probe p;
  // Bytes after the first 24 are not looked at, so a longer probe still decodes.
  if (!r.U64(&p.echo) || !Read16Bytes(r, &p.token)) return std::nullopt;
  return p;
}

std::vector<uint8_t> EncodePong(uint64_t echo, std::span<const uint8_t> token, const Status& status,
                                size_t maxDatagram) {
  // 26 is the echo (8), the token (16) and the JSON's length field (2). With the default 4096 and
  // 34 bytes of envelope, the JSON may take 4036 bytes.
  const std::string json = EncodeStatusJSON(status, StatusBudget(maxDatagram, 26));
  std::vector<uint8_t> out;
  // 24 here, not 26: LengthPrefixedSize already counts the two length bytes.
  FixedWriter w(&out, 24 + LengthPrefixedSize(json));
  w.U64(echo);
  Put16Bytes(w, token);
  PutLengthPrefixed(w, json);
  return out;
}

std::optional<Pong> DecodePong(std::span<const uint8_t> pt) {
  ByteReader r(pt);
  Pong p;
  if (!r.U64(&p.echo) || !Read16Bytes(r, &p.token) || !ReadLengthPrefixed(r, &p.statusJson))
    return std::nullopt;
  return p;
}

// ---- Hello / hello-ack ----

std::vector<uint8_t> EncodeHello(const Hello& h, bool withCapabilities) {
  std::vector<uint8_t> out;
  // The nonce and requested size take 18 bytes; marker and capabilities add 4. An empty name
  // without capabilities gives the 20-byte minimum.
  FixedWriter w(&out, 18 + LengthPrefixedSize(h.clientName) + (withCapabilities ? 4 : 0));
  w.Bytes(h.clientNonce);
  w.U16(h.requestedSize);
  PutLengthPrefixed(w, h.clientName);
  if (withCapabilities) {
    w.Bytes(kV2Marker);
    w.U16(h.capabilities);
  }
  return out;
}

std::optional<Hello> DecodeHello(std::span<const uint8_t> pt) {
  ByteReader r(pt);
  Hello h;
  if (!Read16Bytes(r, &h.clientNonce) || !r.U16(&h.requestedSize) ||
      !ReadLengthPrefixed(r, &h.clientName))
    return std::nullopt;
  std::span<const uint8_t> marker;
  uint16_t caps = 0;
  // The order of these tests matters: the marker is indexed only after its two bytes were read. A
  // short or different tail leaves capabilities at 0 and the hello is still accepted, so a peer
  // that sends no marker can connect.
  if (r.remaining() >= 4 && r.Bytes(2, &marker) && marker[0] == kV2Marker[0] &&
      marker[1] == kV2Marker[1] && r.U16(&caps))
    h.capabilities = caps;
  return h;
}

std::string SessionClientName(std::string_view rawName) {
  // Trimming comes before the empty test so that a name of blanks alone also gets the default.
  std::string n = base::Trim(rawName);
  if (n.empty()) return std::string(kDefaultClientName);
  return n;
}

uint16_t AcceptedDatagramSize(uint16_t requested) {
  // Requests can only lower the size: 800 stays 800, while 0 and 1500 both give 1200.
  return (requested >= 1 && requested <= kDefaultDatagramSize) ? requested : kDefaultDatagramSize;
}

std::vector<uint8_t> EncodeHelloAckWithCaps(uint64_t sessionId, std::span<const uint8_t> serverNonce,
                                            uint16_t acceptedSize, uint16_t capabilities,
                                            const Status& status, size_t maxDatagram) {
  // The session id (8), nonce (16), accepted size (2) and JSON length (2) make 28. The optional
  // tail must be counted before the JSON is built, as it comes after it: with capabilities the
  // default budget is 4096 - 34 - 32 = 4030.
  const size_t fixed = 28 + (capabilities != 0 ? 4 : 0);
  const std::string json = EncodeStatusJSON(status, StatusBudget(maxDatagram, fixed));
  std::vector<uint8_t> out;
  // Takes back the two length bytes in fixed, which LengthPrefixedSize counts again.
  FixedWriter w(&out, fixed - 2 + LengthPrefixedSize(json));
  w.U64(sessionId);
  Put16Bytes(w, serverNonce);
  w.U16(acceptedSize);
  PutLengthPrefixed(w, json);
  // Must use the same condition as fixed above, or the bytes written would not match the buffer's
  // size.
  if (capabilities != 0) {
    w.Bytes(kV2Marker);
    w.U16(capabilities);
  }
  return out;
}

std::optional<HelloAck> DecodeHelloAck(std::span<const uint8_t> pt) {
  ByteReader r(pt);
  HelloAck a;
  if (!r.U64(&a.sessionId) || !Read16Bytes(r, &a.serverNonce) || !r.U16(&a.acceptedSize) ||
      !ReadLengthPrefixed(r, &a.statusJson))
    return std::nullopt;
  std::span<const uint8_t> marker;
  uint16_t caps = 0;
  // Same optional tail as in DecodeHello: anything but a full marker and value leaves capabilities
  // at 0.
  if (r.remaining() >= 4 && r.Bytes(2, &marker) && marker[0] == kV2Marker[0] &&
      marker[1] == kV2Marker[1] && r.U16(&caps))
    a.capabilities = caps;
  return a;
}

// ---- Punch ----

std::vector<uint8_t> EncodePunch(std::string_view knockId, const Status& status,
                                 size_t maxDatagram) {
  // The budget must use the id's length after cutting, as that is what goes on the wire. The 4
  // below is the two length fields, so a 36-byte id leaves 4096 - 34 - 40 = 4022 bytes for the
  // JSON.
  const size_t k = std::min(knockId.size(), kMaxLength16);
  const std::string json = EncodeStatusJSON(status, StatusBudget(maxDatagram, 4 + k));
  std::vector<uint8_t> out;
  FixedWriter w(&out, LengthPrefixedSize(knockId) + LengthPrefixedSize(json));
  PutLengthPrefixed(w, knockId);
  PutLengthPrefixed(w, json);
  return out;
}

std::optional<Punch> DecodePunch(std::span<const uint8_t> pt) {
  ByteReader r(pt);
  Punch p;
  if (!ReadLengthPrefixed(r, &p.knockId) || !ReadLengthPrefixed(r, &p.statusJson))
    return std::nullopt;
  return p;
}

// ---- Reliable frame / ack ----

void EncodeReliableFrameInto(std::vector<uint8_t>* out, uint32_t seq, uint32_t ack, uint8_t channel,
                             uint8_t subType, uint8_t flags, std::span<const uint8_t> body) {
  // Sets the exact frame size, dropping or overwriting old content while keeping the capacity, so
  // one vector can serve many frames. The body must not point into *out: resizing may move the
  // buffer, and the header overwrites its start.
  out->resize(kReliableHeaderSize + body.size());
  uint8_t* p = out->data();
  base::PutU32(p, seq);
  base::PutU32(p + 4, ack);
  p[8] = channel;
  p[9] = subType;
  p[10] = flags;
  if (!body.empty()) std::memcpy(p + kReliableHeaderSize, body.data(), body.size());
}

std::vector<uint8_t> EncodeReliableFrame(uint32_t seq, uint32_t ack, uint8_t channel,
                                         uint8_t subType, uint8_t flags,
                                         std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  EncodeReliableFrameInto(&out, seq, ack, channel, subType, flags, body);
  return out;
}

std::optional<ReliableFrameView> DecodeReliableFrame(std::span<const uint8_t> pt) {
  if (pt.size() < kReliableHeaderSize) return std::nullopt;
  ReliableFrameView f;
  f.seq = base::GetU32(pt.data());
  f.ack = base::GetU32(pt.data() + 4);
  f.channel = pt[8];
  f.subType = pt[9];
  f.flags = pt[10];
  // The body may be empty, when the input is exactly 11 bytes. Its length is not limited here;
  // kMaxReliableBody is not checked.
  f.body = pt.subspan(kReliableHeaderSize);
  return f;
}

std::array<uint8_t, kAckSize> EncodeAck(const AckPayload& a) {
  std::array<uint8_t, kAckSize> out;
  base::PutU32(out.data(), a.nextExpected);
  base::PutU32(out.data() + 4, a.bitmap);
  return out;
}

std::optional<AckPayload> DecodeAck(std::span<const uint8_t> pt) {
  // Longer input is accepted and only its first 8 bytes are read.
  if (pt.size() < kAckSize) return std::nullopt;
  return AckPayload{base::GetU32(pt.data()), base::GetU32(pt.data() + 4)};
}

// ---- Bridge message bodies ----

std::vector<uint8_t> EncodeBridgeOpen(const BridgeOpenRequest& rq) {
  std::vector<uint8_t> out;
  FixedWriter w(&out, 4 + rq.address.size());
  w.U16(rq.id);
  w.U16(rq.port);
  w.Bytes(rq.address);
  return out;
}

std::optional<BridgeOpenRequest> DecodeBridgeOpen(std::span<const uint8_t> body) {
  // Four bytes of id and port, plus at least one byte of address: an empty address is refused.
  if (body.size() < 5) return std::nullopt;
  BridgeOpenRequest rq;
  rq.id = base::GetU16(body.data());
  rq.port = base::GetU16(body.data() + 2);
  rq.address = AsString(body.subspan(4));
  return rq;
}

std::vector<uint8_t> EncodeBridgeOpenResult(const BridgeOpenResult& rs) {
  std::vector<uint8_t> out;
  // The reason is sent only on failure, so a success is always 3 bytes even if rs.reason holds
  // text.
  FixedWriter w(&out, 3 + (rs.ok ? 0 : rs.reason.size()));
  w.U16(rs.id);
  w.U8(rs.ok ? 1 : 0);
  if (!rs.ok) w.Bytes(rs.reason);
  return out;
}

std::optional<BridgeOpenResult> DecodeBridgeOpenResult(std::span<const uint8_t> body) {
  if (body.size() < 3) return std::nullopt;
  BridgeOpenResult rs;
  rs.id = base::GetU16(body.data());
  // Any status byte other than 1 counts as failure.
  rs.ok = body[2] == 1;
  rs.reason = AsString(body.subspan(3));
  return rs;
}

std::vector<uint8_t> EncodeBridgeData(uint16_t id, std::span<const uint8_t> data) {
  // The value-constructed vector has its final size at once, so the id and data are written at
  // fixed offsets 0 and 2. Empty data gives a valid 2-byte message.
  std::vector<uint8_t> out(2 + data.size());
  base::PutU16(out.data(), id);
  if (!data.empty()) std::memcpy(out.data() + 2, data.data(), data.size());
  return out;
}

std::optional<BridgeDataView> DecodeBridgeData(std::span<const uint8_t> body) {
  if (body.size() < 2) return std::nullopt;
  return BridgeDataView{base::GetU16(body.data()), body.subspan(2)};
}

std::array<uint8_t, 2> EncodeBridgeClose(uint16_t id) {
  std::array<uint8_t, 2> out;
  base::PutU16(out.data(), id);
  return out;
}

std::optional<uint16_t> DecodeBridgeClose(std::span<const uint8_t> body) {
  if (body.size() < 2) return std::nullopt;
  return base::GetU16(body.data());
}

// ---- Media ----

std::vector<uint8_t> EncodeMedia(uint16_t seq, uint8_t flags, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kMediaHeaderSize + payload.size());
  base::PutU16(out.data(), seq);
  out[2] = flags;
  if (!payload.empty()) std::memcpy(out.data() + kMediaHeaderSize, payload.data(), payload.size());
  return out;
}

std::optional<MediaView> DecodeMedia(std::span<const uint8_t> pt) {
  // A header with no payload is accepted and gives an empty view.
  if (pt.size() < kMediaHeaderSize) return std::nullopt;
  return MediaView{base::GetU16(pt.data()), pt[2], pt.subspan(kMediaHeaderSize)};
}

// ---- NACK ----

std::vector<uint8_t> EncodeNack(std::span<const uint16_t> seqs) {
  // Sequence numbers beyond the first 255 are dropped. DecodeNack honours only the first 48, so
  // the most important ones belong at the front.
  const size_t n = std::min<size_t>(seqs.size(), 255);
  std::vector<uint8_t> out;
  FixedWriter w(&out, 1 + 2 * n);
  w.U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; i++) w.U16(seqs[i]);
  return out;
}

std::optional<NackRequest> DecodeNack(std::span<const uint8_t> pt) {
  if (pt.empty() || pt[0] == 0) return std::nullopt;
  const size_t honoured = std::min<size_t>(pt[0], kMaxNackHonoured);
  // Only the honoured entries must be present. A count byte of 200 is taken as 48 and needs 97
  // bytes; entries after those are ignored.
  if (pt.size() < 1 + 2 * honoured) return std::nullopt;
  NackRequest n;
  n.count = static_cast<uint8_t>(honoured);
  for (size_t i = 0; i < honoured; i++) n.seqs[i] = base::GetU16(pt.data() + 1 + 2 * i);
  return n;
}

// ---- Link report ----

std::vector<uint8_t> EncodeLinkReport(const LinkReport& rp) {
  std::vector<uint8_t> out;
  FixedWriter w(&out, rp.extended ? kLinkReportExtendedSize : kLinkReportMinSize);
  w.U16(rp.lossRate);
  w.U16(rp.fecRecovered);
  w.U16(rp.lostCount);
  w.U16(rp.burstLen);
  w.U16(rp.rttMs);
  if (rp.extended) {
    w.U16(rp.queueDelayMs);
    w.U32(rp.rxKbps);
  }
  return out;
}

std::optional<LinkReport> DecodeLinkReport(std::span<const uint8_t> pt) {
  // Lengths from 10 to 15 decode as the short form: the extra bytes are ignored and extended stays
  // false.
  if (pt.size() < kLinkReportMinSize) return std::nullopt;
  LinkReport rp;
  const uint8_t* p = pt.data();
  rp.lossRate = base::GetU16(p);
  rp.fecRecovered = base::GetU16(p + 2);
  rp.lostCount = base::GetU16(p + 4);
  rp.burstLen = base::GetU16(p + 6);
  rp.rttMs = base::GetU16(p + 8);
  // Both extra fields are read together or not at all, so extended tells a missing value from a
  // reported 0.
  if (pt.size() >= kLinkReportExtendedSize) {
    rp.extended = true;
    rp.queueDelayMs = base::GetU16(p + 10);
    rp.rxKbps = base::GetU32(p + 12);
  }
  return rp;
}

// ---- Bridge datagram ----

std::vector<uint8_t> EncodeBridgeDatagram(uint16_t channelId, std::span<const uint8_t> payload) {
  // The two messages share one layout, a 2-byte id and then the bytes. A change to
  // EncodeBridgeData therefore changes this datagram too, and DecodeBridgeDatagram must follow.
  return EncodeBridgeData(channelId, payload);
}

std::optional<BridgeDatagramView> DecodeBridgeDatagram(std::span<const uint8_t> pt) {
  if (pt.size() < 2) return std::nullopt;
  return BridgeDatagramView{base::GetU16(pt.data()), pt.subspan(2)};
}

// ---- Ping ----

uint32_t RelayClockMillis(std::chrono::nanoseconds sinceStart) {
  if (sinceStart.count() <= 0) return 0;
  // Rounds down to whole milliseconds: 1,999,999 ns gives 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
  // The value wraps to 0 after 2^32 ms, about 49.7 days, so readers should compare clocks by
  // unsigned 32-bit difference.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));  // low 32 bits
}

size_t BuildPingReply(std::span<const uint8_t> ping, uint16_t capabilities, uint32_t relayClockMs,
                      std::span<uint8_t, kPingReplyMaxSize> out) {
  // Both conditions are needed: a ping under 12 bytes has no complete prefix to put before the
  // clock, so it is echoed as it is even when the capability is set.
  if ((capabilities & kCapPingClock) && ping.size() >= kPingClockMinSize) {
    std::memcpy(out.data(), ping.data(), kPingClockMinSize);
    base::PutU32(out.data() + kPingClockMinSize, relayClockMs);
    // 12 echoed bytes and the 4-byte clock fill the 16 exactly.
    return kPingReplyMaxSize;
  }
  // An 8-byte ping comes back as 8 bytes, a 40-byte one as its first 16. Bytes of out past the
  // returned length are left untouched, so callers must send only that many.
  const size_t n = std::min(ping.size(), kPingReplyMaxSize);
  if (n != 0) std::memcpy(out.data(), ping.data(), n);
  return n;
}

std::vector<uint8_t> BuildPingReply(std::span<const uint8_t> ping, uint16_t capabilities,
                                    uint32_t relayClockMs) {
  std::array<uint8_t, kPingReplyMaxSize> buf{};
  const size_t n = BuildPingReply(ping, capabilities, relayClockMs, buf);
  return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

// ---- Path probe ----

std::vector<uint8_t> EncodePathProbe(uint32_t probeId, uint16_t probeSize, size_t totalLength) {
  // At least 6 bytes, so the two header writes always fit even for a totalLength of 0. probeSize
  // is only carried as a field; totalLength alone sets the length.
  std::vector<uint8_t> out(std::max(totalLength, kPathProbeMinSize), 0);
  base::PutU32(out.data(), probeId);
  base::PutU16(out.data() + 4, probeSize);
  return out;
}

std::optional<PathProbe> DecodePathProbe(std::span<const uint8_t> pt) {
  if (pt.size() < kPathProbeMinSize) return std::nullopt;
  return PathProbe{base::GetU32(pt.data()), base::GetU16(pt.data() + 4), pt.size()};
}

std::optional<std::vector<uint8_t>> BuildPathProbeReply(std::span<const uint8_t> probe) {
  if (probe.size() < kPathProbeMinSize) return std::nullopt;
  // Same length as the probe, but only its id and size are echoed; any other content in the probe
  // comes back as zeros.
  std::vector<uint8_t> out(probe.size(), 0);
  std::memcpy(out.data(), probe.data(), kPathProbeMinSize);
  return out;
}

// ---- Console packets ----

std::optional<uint8_t> ConsolePacketKind(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  // The high 4 bits hold flags such as kConsoleHeaderExtension, so they are masked off: 0x13 is
  // kind 3.
  return static_cast<uint8_t>(packet[0] & 0x0F);
}

std::optional<VideoHeader> ParseVideoHeader(std::span<const uint8_t> packet) {
  if (packet.size() < kVideoHeaderMinSize || (packet[0] & 0x0F) != kConsolePacketVideo)
    return std::nullopt;
  VideoHeader v;
  v.frameIndex = base::GetU16(packet.data() + 3);
  // One big-endian word packs three counts of 11, 11 and 10 bits. For example 0x602402 gives unit
  // 3, a stored total of 9 and 2 FEC units.
  const uint32_t word = base::GetU32(packet.data() + 5);
  v.unitIndex = static_cast<uint16_t>(word >> 21);
  // The wire holds the total minus one, so 9 means 10 units and the range is 1 to 2048.
  v.totalUnits = static_cast<uint16_t>(((word >> 10) & 0x7FF) + 1);
  v.fecUnits = static_cast<uint16_t>(word & 0x3FF);
  // Continuing the example, 10 - 2 = 8 source units. A packet claiming more FEC units than units
  // in all gives 0 instead of wrapping around.
  v.sourceUnits = v.totalUnits > v.fecUnits ? static_cast<uint16_t>(v.totalUnits - v.fecUnits) : 0;
  return v;
}

std::optional<uint8_t> ParseAudioMarker(std::span<const uint8_t> packet) {
  if (packet.size() < kAudioHeaderMinSize || (packet[0] & 0x0F) != kConsolePacketAudio)
    return std::nullopt;
  // The extension moves the byte 3 places further on.
  const size_t off = (packet[0] & kConsoleHeaderExtension) ? 22 : 19;
  // The 20-byte minimum covers offset 19 only. With the extension, packets of 20 to 22 bytes pass
  // the first test and must be refused here.
  if (packet.size() <= off) return std::nullopt;
  return packet[off];
}

}  // namespace ombrix::protocol
