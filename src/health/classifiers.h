// Small classifiers of the relay's network picture used by the health digest,
// the evaluation and the diagnostic card. Each takes text as the relay holds
// it; unparsable input gives "unknown", empty or "无", never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::health {

// "cgnat" (100.64/10), "private" (private, loopback, link-local), "public"
// (any other IPv4) or "unknown" (empty or not an IPv4 address).
std::string_view WANIPv4Kind(std::string_view ip);
// The first three octets of an IPv4 address as "a.b.c", else empty.
std::string LANSubnet24(std::string_view ip);
// The first 16 bits of an IPv6 address (zone cut off; IPv4-mapped excluded)
// as lower-case hex without leading zeros ("2408"), else empty.
std::string IPv6Prefix16(std::string_view ip);
// "xiaomi", "huawei", "zte", "tplink", "asus", "openwrt" from the router's
// description, else from the LAN /24 prefix, else "other".
std::string_view InferRouterBrand(std::string_view description, std::string_view subnet24);
// Trimmed, white-space runs collapsed to one space, invalid UTF-8 repaired,
// control characters removed, at most 40 code points.
std::string SanitizeRouterModel(std::string_view description);
// "a.b.c.*" for a private/loopback/link-local IPv4, "a.b.*.*" for any other
// IPv4, "无" for anything else.
std::string MaskIPv4ForCard(std::string_view ip);

// A signaling clock offset in seconds as whole seconds, halves away from zero.
int64_t RoundDriftSec(double offset_sec);

// Cuts text to at most max code points; a longer text keeps max-1 code points
// followed by "…". Invalid UTF-8 is repaired first, so a cut never splits a
// character.
std::string CutWithEllipsis(std::string_view text, size_t max_code_points);

}  // namespace ombrix::health
