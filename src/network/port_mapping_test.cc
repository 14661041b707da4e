/*
 * Checks the double-NAT decision against a table of address pairs, and the result of a mapping
 * attempt that gets no answer. Neither test needs a real router.
 */
#include "network/port_mapping.h"

#include <gtest/gtest.h>

namespace ombrix::network {
namespace {

TEST(DoubleNAT, Table) {
  auto stun = [](const char* ip) { return std::optional<STUNResult>(STUNResult{ip, 40000, false, 2}); };
  struct Case {
    const char* name;
    const char* wan;
    std::optional<STUNResult> stun;
    bool want;
  };
  // The rows cover both ways to true, a non-public WAN address and a public one that differs from
  // STUN, and the cases where missing data must give false.
  const Case cases[] = {
      {"CGNAT WAN, public STUN", "100.64.3.2", stun("203.0.113.5"), true},
      {"CGNAT WAN, no STUN", "100.64.3.2", std::nullopt, true},
      {"private WAN", "192.168.0.2", stun("203.0.113.5"), true},
      {"same public address", "203.0.113.5", stun("203.0.113.5"), false},
      {"public WAN, other STUN address", "198.51.100.1", stun("203.0.113.5"), true},
      {"public WAN, no STUN", "203.0.113.5", std::nullopt, false},
      {"no WAN", "", stun("203.0.113.5"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDoubleNAT(c.wan, c.stun), c.want) << c.name;
}

// Without UPnP and with PCP pointed at a silent gateway, nothing is mapped
// and nothing claims to be.
TEST(MapRelayPort, NothingAnswers) {
  PortMappingOptions opt;
  opt.try_upnp = false;
  // Setting the gateway explicitly keeps the test away from the machine's real default gateway.
  opt.gateway = IPv4Bytes{127, 0, 0, 1};
  opt.pcp_port = 9;  // discard: nobody answers on loopback
  const LANInfo lan = MakeLANInfo("lo", {127, 0, 0, 1}, IPv4Bytes{255, 0, 0, 0});
  PortMappingResult r = MapRelayPort({}, lan, 9303, {}, opt);
  EXPECT_FALSE(r.Mapped());
  EXPECT_EQ(r.Method, "");
  EXPECT_EQ(r.ExternalIPv4, "");
  // An empty Method with no Gateway leaves nothing to remove, so unmapping reports false.
  EXPECT_FALSE(UnmapRelayPort({}, lan, r, opt));
}

}  // namespace
}  // namespace ombrix::network
