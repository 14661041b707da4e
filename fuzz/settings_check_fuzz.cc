// Names and custom hosts are typed by the user in the console or on the
// command line: any text must be accepted or refused cleanly, and what is
// accepted must be fit for a log line and a pairing link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "profile/settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ombrix::profile::CheckDisplayName(text).ok()) {
    // An accepted name is unchanged by the log sanitiser: nothing to strip.
    if (ombrix::base::SanitizeText(text, ombrix::profile::kMaxDisplayNameChars) != text) std::abort();
  }
  if (ombrix::profile::CheckCustomHost(text).ok()) {
    if (text.size() > ombrix::profile::kMaxCustomHostChars) std::abort();
    for (char c : text) {
      const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == ':';
      if (!fine) std::abort();
    }
  }
  return 0;
}
