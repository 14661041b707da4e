/*
 * Turns address and router texts into short labels, prefixes and masked forms, and rounds or cuts
 * values for display. The IPv4 functions share one trimming parser, and the kind and the mask
 * share one test for local addresses, so they cannot disagree about what is local. The functions
 * are independent of each other and keep no state beyond constant tables.
 */
#include "health/classifiers.h"

#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "network/addr.h"
#include "network/interfaces.h"

namespace ombrix::health {

namespace {

std::optional<network::IPv4Bytes> ParseV4Trimmed(std::string_view ip) {
  return network::ParseIPv4(base::TrimView(ip));
}

bool IsLocalV4(const network::IPv4Bytes& b) {
  network::IPAddr a = network::IPAddr::V4(b);
  return network::IsPrivateLANIPv4(a, /*allow_loopback=*/true) || network::IsLinkLocalIPv4(a);
}

// Matches substrings, not whole words, and an empty needle would match every text.
bool ContainsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (haystack.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string_view WANIPv4Kind(std::string_view ip) {
  auto b = ParseV4Trimmed(ip);
  if (!b) return "unknown";
  // Tested before the local check so that carrier-grade NAT keeps its own label whatever the local
  // test says.
  if (network::IsCGNATIPv4(network::IPAddr::V4(*b))) return "cgnat";
  if (IsLocalV4(*b)) return "private";
  return "public";
}

std::string LANSubnet24(std::string_view ip) {
  auto b = ParseV4Trimmed(ip);
  if (!b) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u", (*b)[0], (*b)[1], (*b)[2]);
  return buf;
}

std::string IPv6Prefix16(std::string_view ip) {
  std::string_view t = base::TrimView(ip);
  // The zone must go before parsing: "fe80::1%eth0" is parsed as "fe80::1".
  if (size_t pct = t.find('%'); pct != std::string_view::npos) t = t.substr(0, pct);
  auto a = network::IPAddr::Parse(t);
  // A mapped address starts with zero bytes and would otherwise yield the prefix "0".
  if (!a || !a->is_v6() || a->IsV4Mapped()) return "";
  network::IPv6Bytes b = a->v6();
  char buf[8];
  // Bytes 0x0d and 0xb8 combine to 0x0db8, printed as "db8"; four digits at most, so the buffer
  // suffices.
  std::snprintf(buf, sizeof buf, "%x", (static_cast<unsigned>(b[0]) << 8) | b[1]);
  return buf;
}

std::string_view InferRouterBrand(std::string_view description, std::string_view subnet24) {
  // First matching row wins; the substrings are tested on the lower-cased text.
  struct Row {
    std::initializer_list<std::string_view> words;
    std::string_view brand;
  };
  // Words must be lower case to match. Row order settles texts with several brands: one naming
  // both Xiaomi and OpenWrt gives "xiaomi".
  static const Row kRows[] = {
      {{"xiaomi", "miwifi", "redmi"}, "xiaomi"},
      {{"huawei", "honor"}, "huawei"},
      {{"zte"}, "zte"},
      {{"tp-link", "tplink", "archer", "mercury", "fast"}, "tplink"},
      {{"asus", "rt-", "tuf", "rog"}, "asus"},
      {{"openwrt", "immortalwrt", "istoreos", "lede", "padavan"}, "openwrt"},
  };
  std::string desc = base::ToLower(base::TrimView(description));
  if (!desc.empty())
    for (const Row& r : kRows)
      if (ContainsAny(desc, r.words)) return r.brand;
  // Without a telling description, the factory default LAN of the brands.
  struct Prefix {
    std::string_view subnet, brand;
  };
  // Compared as whole strings, so "192.168.3" does not catch "192.168.31".
  static constexpr Prefix kPrefixes[] = {
      {"192.168.3", "huawei"}, {"192.168.5", "zte"},     {"192.168.0", "tplink"},
      {"192.168.1", "tplink"}, {"192.168.31", "xiaomi"}, {"192.168.50", "asus"},
  };
  std::string_view sub = base::TrimView(subnet24);
  for (const Prefix& p : kPrefixes)
    if (p.subnet == sub) return p.brand;
  return "other";
}

std::string SanitizeRouterModel(std::string_view description) {
  std::string collapsed;
  bool in_space = false;
  for (char c : base::TrimView(description)) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (space) {
      if (!in_space) collapsed += ' ';
      in_space = true;
    } else {
      collapsed += c;
      in_space = false;
    }
  }
  // Collapsing comes first for two reasons: repeated spaces do not use up the 40 code points, and
  // a tab or newline has already become a space instead of being removed as a control character,
  // which would join "a\tb" into "ab".
  return base::SanitizeText(collapsed, 40);
}

std::string MaskIPv4ForCard(std::string_view ip) {
  auto b = ParseV4Trimmed(ip);
  if (!b) return "无";
  char buf[24];
  if (IsLocalV4(*b))
    std::snprintf(buf, sizeof buf, "%u.%u.%u.*", (*b)[0], (*b)[1], (*b)[2]);
  else
    std::snprintf(buf, sizeof buf, "%u.%u.*.*", (*b)[0], (*b)[1]);
  return buf;
}

int64_t RoundDriftSec(double offset_sec) {
  // NaN and both infinities count as no drift, not as a huge one.
  if (!std::isfinite(offset_sec)) return 0;
  double r = std::round(offset_sec);  // halves away from zero
  // Converting a double outside the int64_t range is undefined. The limit lies just below
  // INT64_MAX, about 9.22e18, so every value that reaches the cast fits.
  if (r > 9.0e18) return INT64_MAX;
  if (r < -9.0e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}

std::string CutWithEllipsis(std::string_view text, size_t max_code_points) {
  std::string valid = base::RepairUTF8(text);
  if (base::CodePointCount(valid) <= max_code_points) return valid;
  // Must precede the subtraction below, where 0 - 1 would wrap to the largest size_t.
  if (max_code_points == 0) return "";
  return base::TruncateCodePoints(valid, max_code_points - 1) + "…";
}

}  // namespace ombrix::health
