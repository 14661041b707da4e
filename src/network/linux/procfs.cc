/*
 * Turns the text of the kernel's address and route tables into values, and translates address flag
 * bits. Each parser cuts its text into lines and then blank-separated fields, converts the hex
 * columns it needs, and skips a line when a conversion fails, so bad input gives fewer results
 * rather than an error. The two route parsers keep the usable default route with the lowest
 * metric, and the earlier line wins a tie. No state is shared between calls, so they can be made
 * in any order.
 */
#include "network/linux/procfs.h"

#include <limits>
#include <optional>

#include "base/strings.h"
#include "network/interfaces.h"

namespace ombrix::network::linux_net {

namespace {

// IFA_F_* values from <linux/if_addr.h>, spelled out so this file needs no
// kernel headers and the translation is checked against fixed numbers.
constexpr uint32_t kIfaTemporary = 0x01;
constexpr uint32_t kIfaDadFailed = 0x08;
constexpr uint32_t kIfaDeprecated = 0x20;
constexpr uint32_t kIfaTentative = 0x40;

// Bits of the hex flags column in both route tables. A value of 0003 has the up bit set; 0201 has
// up and reject, so that route is passed over.
constexpr uint32_t kRtfUp = 0x0001;
constexpr uint32_t kRtfReject = 0x0200;

// A run of blanks counts as one separator and never yields an empty field, so padded columns keep
// their positions. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A last line without a newline is still returned, and a final newline adds no extra empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Up to 8 hex digits.
std::optional<uint32_t> Hex32(std::string_view s) {
  // Eight digits fill 32 bits exactly, so the shift below can't push out a significant bit.
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

std::optional<IPv6Bytes> Hex128(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  IPv6Bytes b{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(s[2 * i]);
    int lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return b;
}

}  // namespace

uint32_t TranslateIfaFlags(uint32_t f) {
  uint32_t out = 0;
  if (f & kIfaTemporary) out |= kIn6FlagTemporary;
  if (f & kIfaTentative) out |= kIn6FlagTentative;
  if (f & kIfaDadFailed) out |= kIn6FlagDuplicated;
  if (f & kIfaDeprecated) out |= kIn6FlagDeprecated;
  return out;
}

std::vector<ProcIPv6Addr> ParseIfInet6(std::string_view text) {
  std::vector<ProcIPv6Addr> out;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() != 6) continue;
    auto addr = Hex128(f[0]);
    auto idx = Hex32(f[1]);
    auto plen = Hex32(f[2]);
    auto flags = Hex32(f[4]);
    // The prefix length is hex: "40" is 64 and "80" is 128, the largest accepted, while "ff" is
    // 255 and drops the line. Names stop at 15 characters because Linux's 16-byte limit includes
    // the terminating zero.
    if (!addr || !idx || !plen || !flags || *plen > 128 || f[5].size() >= 16) continue;
    out.push_back({*addr, *idx, static_cast<int>(*plen), *flags, std::string(f[5])});
  }
  return out;
}

std::string DefaultRouteV4FromProc(std::string_view text) {
  std::string best;
  uint32_t best_metric = std::numeric_limits<uint32_t>::max();
  bool first = true;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() < 8 || f[0] == "Iface") continue;
    auto dest = Hex32(f[1]);
    auto flags = Hex32(f[3]);
    auto mask = Hex32(f[7]);
    if (!dest || !flags || !mask || *dest != 0 || *mask != 0) continue;
    if (!(*flags & kRtfUp) || (*flags & kRtfReject)) continue;
    uint32_t metric = 0;
    for (char c : f[6]) {
      // Unlike the other columns used here, the metric is decimal. The guard runs before the
      // multiplication, so the largest result is 100000000 * 10 + 9, which fits in 32 bits. An
      // unreadable or larger metric becomes the maximum, leaving the route usable as a last
      // choice.
      if (c < '0' || c > '9' || metric > 100000000) {
        metric = std::numeric_limits<uint32_t>::max();
        break;
      }
      metric = metric * 10 + static_cast<uint32_t>(c - '0');
    }
    // Without first, a lone route whose metric is the maximum would never be below best_metric and
    // would be lost.
    if (first || metric < best_metric) {
      best = std::string(f[0]);
      best_metric = metric;
      first = false;
    }
  }
  return best;
}

std::string DefaultRouteV6FromProc(std::string_view text) {
  std::string best;
  uint32_t best_metric = 0;
  bool first = true;
  for (std::string_view line : Lines(text)) {
    auto f = Fields(line);
    if (f.size() != 10) continue;
    auto dest = Hex128(f[0]);
    auto plen = Hex32(f[1]);
    // This table prints the metric in hex, so "00000400" is 1024.
    auto metric = Hex32(f[5]);
    auto flags = Hex32(f[8]);
    if (!dest || !plen || !metric || !flags || *plen != 0) continue;
    if (*dest != IPv6Bytes{}) continue;
    if (!(*flags & kRtfUp) || (*flags & kRtfReject) || f[9] == "lo") continue;
    // best_metric starts at 0, which no metric can be below, so first is what lets the first
    // usable route in.
    if (first || *metric < best_metric) {
      best = std::string(f[9]);
      best_metric = *metric;
      first = false;
    }
  }
  return best;
}

}  // namespace ombrix::network::linux_net
