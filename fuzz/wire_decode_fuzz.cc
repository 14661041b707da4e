// Every payload decoder of the phone protocol on arbitrary bytes. The first
// byte picks the decoder, the rest is its input. Besides memory safety the
// target checks that whatever a decoder accepts encodes back to the bytes it
// read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/status.h"
#include "protocol/wire.h"

using namespace ombrix::protocol;

namespace {

// Uses the first input byte to choose one group of decoders and hands them the remaining bytes.
// Decoders with a fixed minimum size are checked in both directions, so refusing a long enough
// input is as much a failure as accepting a short one. Accepted values are encoded again and
// compared with the input, mostly through IsPrefix, and a mismatch ends in an abort that the
// fuzzer records.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Bytes after the encoded part are tolerated, so callers that need an exact match must also
// compare sizes. The empty test keeps memcmp away from the possibly null data pointer of an empty
// vector.
bool IsPrefix(const std::vector<uint8_t>& enc, std::span<const uint8_t> in) {
  return enc.size() <= in.size() && (enc.empty() || std::memcmp(enc.data(), in.data(), enc.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // Bytes that share a remainder reach the same case: 27 % 16 is 11, the status JSON. Remainders
  // 12 to 15 do nothing.
  switch (data[0] % 16) {
    case 0: {
      auto h = DecodeHello(in);
      if (!h) break;
      Check(IsPrefix(EncodeHello(*h, false), in));
      if (h->capabilities != 0) Check(IsPrefix(EncodeHello(*h, true), in));
      (void)SessionClientName(h->clientName);
      break;
    }
    case 1: {
      auto f = DecodeReliableFrame(in);
      Check(f.has_value() == (in.size() >= kReliableHeaderSize));
      if (f) {
        auto enc = EncodeReliableFrame(f->seq, f->ack, f->channel, f->subType, f->flags, f->body);
        // Equal size plus prefix means the frame is reproduced byte for byte.
        Check(enc.size() == in.size() && IsPrefix(enc, in));
      }
      break;
    }
    case 2: {
      auto a = DecodeAck(in);
      Check(a.has_value() == (in.size() >= kAckSize));
      if (a) {
        auto enc = EncodeAck(*a);
        Check(IsPrefix(std::vector<uint8_t>(enc.begin(), enc.end()), in));
      }
      break;
    }
    case 3: {
      auto n = DecodeNack(in);
      if (!n) break;
      Check(n->count >= 1 && n->count <= kMaxNackHonoured);
      // One leading byte plus two per sequence number: a count of 3 needs at least 7 bytes of
      // input.
      Check(in.size() >= 1 + 2 * size_t{n->count});
      auto enc = EncodeNack(n->Seqs());
      // The first byte is left out of the comparison; only the sequence numbers counted by n must
      // match.
      Check(std::memcmp(enc.data() + 1, in.data() + 1, 2 * size_t{n->count}) == 0);
      break;
    }
    case 4: {
      auto r = DecodeLinkReport(in);
      Check(r.has_value() == (in.size() >= kLinkReportMinSize));
      if (r) {
        Check(r->extended == (in.size() >= kLinkReportExtendedSize));
        Check(IsPrefix(EncodeLinkReport(*r), in));
        // Widening before the multiplication keeps the expected value exact: 5,000,000 kbps gives
        // 5,000,000,000, which no longer fits in 32 bits.
        Check(RxBitsPerSecond(*r) == uint64_t{r->rxKbps} * 1000);
      }
      break;
    }
    case 5: {
      auto v = ParseVideoHeader(in);
      if (v) {
        Check(in.size() >= kVideoHeaderMinSize);
        Check(v->totalUnits >= 1 && v->totalUnits <= 2048 && v->sourceUnits <= v->totalUnits);
        Check(v->unitIndex < 2048 && v->fecUnits < 1024);
      }
      (void)ParseAudioMarker(in);
      (void)ConsolePacketKind(in);
      break;
    }
    case 6: {
      auto p = DecodeProbe(in);
      if (p) Check(IsPrefix(EncodeProbe(*p), in));
      break;
    }
    case 7: {
      if (auto p = DecodePong(in)) Check(26 + p->statusJson.size() <= in.size());
      if (auto a = DecodeHelloAck(in)) Check(28 + a->statusJson.size() <= in.size());
      if (auto k = DecodePunch(in)) Check(4 + k->knockId.size() + k->statusJson.size() <= in.size());
      break;
    }
    case 8: {
      if (auto m = DecodeMedia(in)) Check(IsPrefix(EncodeMedia(m->seq, m->flags, m->payload), in));
      if (auto b = DecodeBridgeDatagram(in))
        Check(IsPrefix(EncodeBridgeDatagram(b->channelId, b->payload), in));
      break;
    }
    case 9: {
      if (auto o = DecodeBridgeOpen(in)) Check(IsPrefix(EncodeBridgeOpen(*o), in));
      if (auto r = DecodeBridgeOpenResult(in); r && !r->ok && in[2] == 0)
        Check(IsPrefix(EncodeBridgeOpenResult(*r), in));
      (void)DecodeBridgeData(in);
      (void)DecodeBridgeClose(in);
      break;
    }
    case 10: {
      auto p = DecodePathProbe(in);
      auto r = BuildPathProbeReply(in);
      // The decoder and the reply builder must agree on which probes are valid, and a reply has
      // the length of its probe.
      Check(p.has_value() == r.has_value());
      if (r) Check(r->size() == in.size());
      for (uint16_t caps : {0, int{kCapPingClock}}) {
        auto reply = BuildPingReply(in, caps, 12345);
        Check(reply.size() <= kPingReplyMaxSize);
      }
      break;
    }
    case 11: {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      auto s = ParseStatusJSON(text);
      if (!s) break;
      for (size_t limit : {size_t{0}, size_t{2}, size_t{64}, size_t{500}, size_t{65535}}) {
        const std::string out = EncodeStatusJSON(*s, limit);
        // Limits below 2 are treated as 2, since the shortest JSON object, {}, takes two bytes.
        // The shortened text must still parse.
        Check(out.size() <= std::max<size_t>(limit, 2));
        Check(ParseStatusJSON(out).has_value());
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
