// Memory settings of the service: the low-memory mode and a soft memory
// ceiling. glibc's allocator has no soft ceiling, so the ceiling is recorded
// (and shown) while the low-memory mode makes malloc hand freed memory back
// sooner and keep fewer arenas.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace ombrix::core {

inline constexpr int64_t kLowMemDefaultLimit = 48LL << 20;  // 48 MiB

struct MemLimit {
  int64_t bytes = 0;
  bool set = false;
};

// Parses a --mem-limit text such as "64M", "48MiB", "1GB" or "1000000".
// Empty (after trimming) gives 48 MiB when low_mem, else "not set". Suffixes
// (case ignored, checked in this order): GIB, GB, G, MIB, MB, M, KIB, KB, K;
// the rest, trimmed, must be a base-10 integer above 0 whose product with the
// suffix's multiplier fits in 64 bits. Any other text is an error whose text
// is the untrimmed argument in Go-quoted form (abc -> "abc").
base::Result<MemLimit> parseMemLimitBytes(std::string_view text, bool low_mem);

struct MemorySettings {
  bool low_mem = false;
  int reclaim_growth_percent = 100;  // 50 in low-memory mode
  MemLimit soft_limit;
};

// Applies the settings to the allocator (low-memory mode: earlier trimming
// of freed memory, at most two arenas) and records them.
void ApplyMemorySettings(const MemorySettings& s);
// What ApplyMemorySettings last recorded.
MemorySettings CurrentMemorySettings();

}  // namespace ombrix::core
