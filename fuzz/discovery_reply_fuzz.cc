// Console discovery replies come from anyone on the LAN: parsing them and
// turning them into console records must hold for any bytes, within the
// header limits, and always give valid UTF-8 record texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "discovery/console_info.h"
#include "discovery/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrix::discovery;
  std::string_view d(reinterpret_cast<const char*>(data), size);
  auto r = ParseResponse(d);
  if (!r) return 0;
  if (r->StatusCode < 0 || r->StatusCode > 999) std::abort();
  if (r->Headers.size() > kMaxHeaders || r->StatusLine.size() > kMaxHeaderValueBytes) std::abort();
  for (const auto& [k, v] : r->Headers) {
    if (k.empty() || k.size() > kMaxHeaderNameBytes || v.size() > kMaxHeaderValueBytes) std::abort();
  }
  auto c = ConsoleFromResponse(*r, "192.168.1.2", "ps5");
  if (c) {
    if (c->HostID.empty() || !ombrix::base::IsValidUTF8(c->HostID) ||
        !ombrix::base::IsValidUTF8(c->Name) || !ombrix::base::IsValidUTF8(c->RunningAppName)) {
      std::abort();
    }
    auto back = ConsoleInfoFromJson(ombrix::base::Json::parse(ToJson(*c).dump()));
    if (!back || !(*back == *c)) std::abort();
  }
  return 0;
}
