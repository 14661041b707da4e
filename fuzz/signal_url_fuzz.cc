// The signal-server setting is typed by the user in the console: any text
// must normalise or fail cleanly, and the canonical form must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/signal_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ombrix::profile::DisplaySignalHost(text);
  auto n = ombrix::profile::NormalizeSignalURL(text);
  if (!n.ok() || n->off) return 0;
  auto again = ombrix::profile::NormalizeSignalURL(n->joined);
  if (!again.ok() || again->joined != n->joined) std::abort();
  return 0;
}
