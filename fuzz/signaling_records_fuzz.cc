// Knock and advertisement JSON from outside: decoding must never crash;
// whatever decodes must encode and decode back to the same record; a
// knock's endpoints go through the punch filter, which must keep its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "network/interfaces.h"
#include "signaling/knock_guard.h"
#include "signaling/records.h"

using namespace ombrix::signaling;

namespace {
// Runs one text through two independent decoders, knock first and advertisement second, so an
// input may exercise either, both or neither. A refused decode is a normal result and skips its
// branch, while a broken promise aborts so that the fuzzer keeps the input. Round trips are
// compared by chosen fields and list sizes, not by whole records.
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto k = KnockPayload::FromJsonText(text);
  if (k.ok()) {
    auto again = KnockPayload::FromJsonText(k->ToJsonText());
    Check(again.ok());
    Check(again->KnockID == k->KnockID && again->Mode == k->Mode &&
          again->ClientEndpoints.size() == k->ClientEndpoints.size());
    const IPv4Subnet lan{{192, 168, 1, 0}, 24};
    auto targets = FilterKnockEndpoints(k->ClientEndpoints, lan);
    Check(targets.size() <= kMaxKnockEndpoints);
    std::set<ombrix::network::UDPEndpoint> seen;
    for (const auto& t : targets) {
      // insert reports false in second for an address already present, so a repeated target
      // aborts.
      Check(seen.insert(t.address).second);
      Check(!t.address.ip.IsLoopback() && !t.address.ip.IsUnspecified() && t.address.port != 0);
      if (t.address.is_v4() && ombrix::network::IsNonPublicIPv4(t.address.ip)) {
        Check(lan.Contains(t.address.ip.v4()));
      }
    }
    (void)CreatedAtTime(k->CreatedAt);
  }
  auto a = HostAdvertisement::FromJsonText(text);
  if (a.ok()) {
    auto again = HostAdvertisement::FromJsonText(a->ToJsonText());
    Check(again.ok());
    Check(again->RelayID == a->RelayID && again->Endpoints.size() == a->Endpoints.size() &&
          again->ReplyToKnockID == a->ReplyToKnockID && again->Health.has_value() == a->Health.has_value());
    auto fit = FitHostAdvertisement(*a, std::nullopt, 1024);
    // Refusing to fit is allowed; a fit above the 1024 limit is not.
    Check(!fit.ok() || fit->envelope_size <= 1024);
  }
  return 0;
}
