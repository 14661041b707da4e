/*
 * Runs parseMemLimitBytes over a table of size texts, each with and without low-memory mode as the
 * row asks, and compares the byte count and set flag, or the error text. The rows fix the unit
 * rules: K, M and G alone count in powers of 1024 like KiB, MiB and GiB, while KB, MB and GB count
 * in powers of 1000, in either letter case. They also pin the largest accepted values next to the
 * first refused ones.
 */
#include "core/memory.h"

#include <gtest/gtest.h>

namespace ombrix::core {
namespace {

TEST(ParseMemLimitBytes, SuffixesDefaultsAndErrors) {
  struct Case {
    std::string text;
    // Changes the result only for blank text, which then gives 48 MiB (48 * 1048576 = 50331648).
    // An explicit 64M gives 67108864 either way.
    bool low_mem;
    bool ok;
    int64_t bytes;
    // False on success means that no limit was asked for.
    bool set;
    std::string err;
  } cases[] = {
      {"", false, true, 0, false, ""},
      {"  ", false, true, 0, false, ""},
      {"", true, true, 50331648, true, ""},
      {" \t", true, true, 50331648, true, ""},
      {"64M", false, true, 67108864, true, ""},
      {"64M", true, true, 67108864, true, ""},
      {"48MiB", false, true, 50331648, true, ""},
      {"64mb", false, true, 64000000, true, ""},
      {" 64 MiB ", false, true, 67108864, true, ""},
      {"1GB", false, true, 1000000000, true, ""},
      {"1gib", false, true, 1073741824, true, ""},
      {"2G", false, true, 2147483648, true, ""},
      {"10KB", false, true, 10000, true, ""},
      {"10kib", false, true, 10240, true, ""},
      {"10k", false, true, 10240, true, ""},
      {"1000000", false, true, 1000000, true, ""},
      {"+5M", false, true, 5242880, true, ""},
      {"9223372036854775807", false, true, INT64_MAX, true, ""},
      {"8589934591G", false, true, 9223372035781033984, true, ""},  // 2^63 - 2^30 fits
      {"1.5G", false, false, 0, false, "\"1.5G\""},
      {"0", false, false, 0, false, "\"0\""},
      {"0M", true, false, 0, false, "\"0M\""},
      {"-5M", false, false, 0, false, "\"-5M\""},
      {"abc", false, false, 0, false, "\"abc\""},
      {" abc ", false, false, 0, false, "\" abc \""},  // the untrimmed argument
      {"M", false, false, 0, false, "\"M\""},
      {"5B", false, false, 0, false, "\"5B\""},
      {"0x10M", false, false, 0, false, "\"0x10M\""},  // decimal only
      {"1_000K", false, false, 0, false, "\"1_000K\""},
      {"9223372036854775808", false, false, 0, false, "\"9223372036854775808\""},
      // Products beyond 64 bits are refused instead of wrapping around.
      {"8589934592G", false, false, 0, false, "\"8589934592G\""},
      {"9223372036854775807K", false, false, 0, false, "\"9223372036854775807K\""},
      {"17179869184GiB", true, false, 0, false, "\"17179869184GiB\""},
      {"\"5M\"", false, false, 0, false, "\"\\\"5M\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "] low=" + std::to_string(c.low_mem));
    base::Result<MemLimit> r = parseMemLimitBytes(c.text, c.low_mem);
    // Stops at the first mismatch, because the checks below read either the value or the error,
    // whichever the row expects.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error_text());
    if (c.ok) {
      EXPECT_EQ(r->bytes, c.bytes);
      EXPECT_EQ(r->set, c.set);
    } else {
      EXPECT_EQ(r.error_text(), c.err);
    }
  }
}

}  // namespace
}  // namespace ombrix::core
