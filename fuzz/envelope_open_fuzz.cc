// Envelope opening on arbitrary datagrams. Two halves, chosen by the first
// byte: (even) the bytes are a received datagram, opened under a fixed key by
// every open form, which must agree; (odd) the bytes describe an envelope to
// seal (type, session id, counter, plaintext), which must open back to the
// same fields and then feed the payload decoder of its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "protocol/replay.h"
#include "protocol/seal.h"
#include "protocol/wire.h"

using namespace ombrix::protocol;

namespace {

const AEAD& Key() {
  static const AEAD k([] {
    std::array<uint8_t, 32> a;
    for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i);
    return a;
  }());
  return k;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeByType(uint8_t type, std::span<const uint8_t> pt) {
  switch (type) {
    case kTypeProbe: (void)DecodeProbe(pt); break;
    case kTypePong: (void)DecodePong(pt); break;
    case kTypeHello: (void)DecodeHello(pt); break;
    case kTypeHelloAck: (void)DecodeHelloAck(pt); break;
    case kTypePunch: (void)DecodePunch(pt); break;
    case kTypeReliableData: (void)DecodeReliableFrame(pt); break;
    case kTypeReliableAck: (void)DecodeAck(pt); break;
    case kTypeMedia: (void)DecodeMedia(pt); break;
    case kTypeNack: (void)DecodeNack(pt); break;
    case kTypeLinkReport: (void)DecodeLinkReport(pt); break;
    case kTypeBridgeDatagram: (void)DecodeBridgeDatagram(pt); break;
    case kTypePing: (void)BuildPingReply(pt, kCapPingClock, 1); break;
    case kTypePathProbe: (void)BuildPathProbeReply(pt); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto a = OpenWithAEAD(in, &Key());
    std::vector<uint8_t> out(in.size());
    auto b = OpenWithAEADInto(in, &Key(), out);
    std::vector<uint8_t> copy(in.begin(), in.end());
    auto c = OpenWithAEADInPlace(copy, &Key());
    Check(a.has_value() == b.has_value() && b.has_value() == c.has_value());
    Check(!a.has_value() || PeekEnvelopeHeader(in).has_value());
    Check(!OpenWithAEAD(in, nullptr).has_value());
    if (a) DecodeByType(a->type, a->plaintext);
    return 0;
  }
  if (in.size() < 17) return 0;
  const uint8_t type = in[0];
  const uint64_t sid = ombrix::base::GetU64(in.data() + 1);
  const uint64_t counter = ombrix::base::GetU64(in.data() + 9);
  auto pt = in.subspan(17);
  std::vector<uint8_t> env(pt.size() + kEnvelopeOverhead);
  auto n = SealWithAEADInto(std::span<uint8_t>(env), type, sid, counter, pt, &Key());
  Check(n.ok() == ((counter & kCounterMask) != 0));
  if (!n.ok()) return 0;
  Check(*n == env.size());
  auto o = OpenWithAEAD(env, &Key());
  Check(o.has_value() == IsKnownDatagramType(type));
  if (!o) return 0;
  Check(o->type == type && o->sessionId == sid && o->counter == counter);
  Check(o->plaintext.size() == pt.size() &&
        (pt.empty() || std::memcmp(o->plaintext.data(), pt.data(), pt.size()) == 0));
  ReplayWindow w;
  const bool dir = (counter & kDirectionBit) != 0;
  Check(w.Accept(counter, dir));
  Check(!w.Accept(counter, dir));
  DecodeByType(type, o->plaintext);
  return 0;
}
