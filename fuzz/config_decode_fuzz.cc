// config.json is read from disk at every start: any bytes must decode or be
// refused cleanly, and whatever decodes must survive an encode/decode round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = ombrix::profile::DecodeConfigFile(text);
  if (!cfg.ok()) return 0;
  (void)ombrix::profile::DecodeSecret(*cfg);
  std::string encoded = ombrix::profile::EncodeConfigFile(*cfg);
  auto back = ombrix::profile::DecodeConfigFile(encoded);
  // Invalid UTF-8 in strings is replaced when written, so only valid text
  // must come back identical.
  if (!back.ok()) std::abort();
  if (ombrix::profile::EncodeConfigFile(*back) != encoded) std::abort();
  return 0;
}
