// Readers of the Linux network tables used by the interface snapshot:
// IPv6 address flags (netlink IFA_F_* words, /proc/net/if_inet6) and the
// default routes (/proc/net/route, /proc/net/ipv6_route). Pure text and
// number handling, so it is tested without touching the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/addr.h"

namespace ombrix::network::linux_net {

// IFA_F_* bits (netlink ifa_flags / IFA_FLAGS) to the kIn6Flag* bits of the
// selection rules: temporary, tentative, DAD failed (duplicated), deprecated.
// Optimistic addresses stay usable; IFA_F_NOPREFIXROUTE is not the BSD
// no-prefix flag and is not translated.
uint32_t TranslateIfaFlags(uint32_t ifa_flags);

struct ProcIPv6Addr {
  IPv6Bytes addr{};
  unsigned ifindex = 0;
  int prefix_len = 0;
  uint32_t ifa_flags = 0;  // raw IFA_F_* bits
  std::string name;
};

// /proc/net/if_inet6: "addr32hex ifindex prefixlen scope flags name" lines.
// Malformed lines are skipped.
std::vector<ProcIPv6Addr> ParseIfInet6(std::string_view text);

// Interface of the lowest-metric default route in /proc/net/route
// (destination and mask 0, route up, not a reject route); "" when none.
std::string DefaultRouteV4FromProc(std::string_view text);
// The same from /proc/net/ipv6_route (::/0, up, not reject, not via "lo").
std::string DefaultRouteV6FromProc(std::string_view text);

}  // namespace ombrix::network::linux_net
