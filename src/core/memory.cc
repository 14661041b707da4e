#include "core/memory.h"

#include <malloc.h>

#include <mutex>
#include <string>

#include "base/go_quote.h"
#include "base/strings.h"
#include "core/flags.h"

namespace ombrix::core {

base::Result<MemLimit> parseMemLimitBytes(std::string_view text, bool low_mem) {
  std::string s = base::Trim(text);
  if (s.empty()) {
    if (low_mem) return MemLimit{kLowMemDefaultLimit, true};
    return MemLimit{};
  }
  std::string upper = s;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  struct Suffix {
    std::string_view text;
    int64_t mult;
  };
  static constexpr Suffix kSuffixes[] = {
      {"GIB", 1073741824}, {"GB", 1000000000}, {"G", 1073741824},
      {"MIB", 1048576},    {"MB", 1000000},    {"M", 1048576},
      {"KIB", 1024},       {"KB", 1000},       {"K", 1024},
  };
  int64_t mult = 1;
  for (const Suffix& suf : kSuffixes) {
    if (base::EndsWith(upper, suf.text)) {
      upper.resize(upper.size() - suf.text.size());
      mult = suf.mult;
      break;
    }
  }
  base::Result<int64_t> n = ParseGoDecimal(base::Trim(upper));
  int64_t bytes = 0;
  // A product beyond 64 bits would wrap into a small or negative limit:
  // refuse it like any other unusable value.
  if (n.ok() && *n > 0 && !__builtin_mul_overflow(*n, mult, &bytes)) return MemLimit{bytes, true};
  return base::Err(base::GoQuote(text));
}

namespace {
std::mutex g_mem_mu;
MemorySettings g_mem;  // guarded by g_mem_mu
}  // namespace

void ApplyMemorySettings(const MemorySettings& s) {
  if (s.low_mem) {
    // Hand freed memory back to the system sooner and keep the number of
    // per-thread arenas small: the closest glibc has to a lower
    // reclamation target. (The calls are refused, harmlessly, under a
    // sanitizer's allocator.)
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    mallopt(M_ARENA_MAX, 2);
  }
  std::lock_guard<std::mutex> lock(g_mem_mu);
  g_mem = s;
}

MemorySettings CurrentMemorySettings() {
  std::lock_guard<std::mutex> lock(g_mem_mu);
  return g_mem;
}

}  // namespace ombrix::core
