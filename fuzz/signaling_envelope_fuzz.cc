// Envelope opening on arbitrary input. First byte even: the rest is an
// envelope text (as read from a server) and, separately, envelope bytes;
// both are opened under a fixed secret as a knock and as an advertisement.
// Odd: the rest is a plaintext that must seal and open back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/base64url.h"
#include "signaling/envelope.h"
#include "signaling/records.h"

using namespace ombrix::signaling;

namespace {
const std::vector<uint8_t>& Secret() {
  static const std::vector<uint8_t> s = [] {
    std::vector<uint8_t> v(32);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(i);
    return v;
  }();
  return s;
}
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto t = OpenEnvelopeText(rest, Secret());
    (void)OpenEnvelopeBase64URL<KnockPayload>(rest, Secret());
    (void)OpenEnvelopeBase64URL<HostAdvertisement>(rest, Secret());
    auto b = OpenEnvelopeBytes(bytes, Secret());
    Check(!b.ok() || bytes.size() >= kEnvelopeOverhead);
    (void)OpenEnvelope<KnockPayload>(bytes, Secret());
    (void)t;
    return 0;
  }
  auto sealed = SealEnvelopeText(rest, Secret());
  Check(sealed.ok());
  Check(sealed->size() == EnvelopeTextSize(rest.size()));
  auto back = OpenEnvelopeText(*sealed, Secret());
  Check(back.ok() && *back == rest);
  return 0;
}
