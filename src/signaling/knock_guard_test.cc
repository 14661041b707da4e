/*
 * Tests the endpoint filter and the knock memory without network access or real waiting. The
 * filter is run on a table of single addresses and then on one long list that shows order,
 * duplicates and the cap. The knock memory is driven by a fake clock, so expiry can be checked to
 * the exact second, and by a tiny capacity, so eviction can be seen.
 */
#include "signaling/knock_guard.h"

#include <gtest/gtest.h>

namespace ombrix::signaling {
namespace {

using profile::Endpoint;
using profile::EndpointKind;

// Dereferences the parse result unchecked, so net must be a valid IPv4 literal.
IPv4Subnet Lan(const char* net, int prefix) {
  return IPv4Subnet{*network::ParseIPv4(net), prefix};
}

TEST(FilterKnockEndpoints, AddressTable) {
  const auto lan = Lan("192.168.1.0", 24);
  struct Case {
    const char* host;
    uint16_t port;
    bool with_lan;
    bool accepted;
  } cases[] = {
      {"203.0.113.7", 40000, false, true},
      {" 203.0.113.8 ", 40000, false, true},  // trimmed
      {"2001:db8::7", 40000, false, true},
      {"::ffff:203.0.113.9", 40000, false, true},  // mapped form becomes IPv4
      {"192.168.1.20", 40000, true, true},    // inside the LAN
      {"192.168.1.20", 40000, false, false},  // no LAN given
      {"192.168.2.20", 40000, true, false},   // another private net
      {"10.0.0.5", 40000, true, false},
      {"100.64.1.1", 40000, true, false},     // CGNAT
      {"169.254.3.3", 40000, true, false},    // link-local
      {"192.168.1.255", 40000, true, false},  // the LAN's broadcast
      {"192.168.1.0", 40000, true, false},    // the LAN's network address
      {"127.0.0.1", 40000, true, false},
      {"::1", 40000, true, false},
      {"0.0.0.0", 40000, true, false},
      {"0.1.2.3", 40000, true, false},
      {"::", 40000, true, false},
      {"224.0.0.251", 40000, true, false},
      {"239.255.255.250", 40000, true, false},
      {"240.0.0.1", 40000, true, false},
      {"255.255.255.255", 40000, true, false},
      {"ff02::1", 40000, true, false},
      {"fe80::1", 40000, true, false},
      {"::ffff:127.0.0.1", 40000, true, false},
      {"phone.example.org", 40000, true, false},  // never resolved
      {"203.0.113.7", 0, true, false},
      {"203.0.113.07", 40000, true, false},  // not a strict literal
      {"fe80::1%eth0", 40000, true, false},
  };
  // Each row gets its own call, so neither the cap nor duplicate removal can affect its result.
  // The kind is kExternalIPv4 even for IPv6 rows, because the filter judges the parsed address and
  // not the kind.
  for (const auto& c : cases) {
    auto out = FilterKnockEndpoints({{c.host, c.port, EndpointKind::kExternalIPv4}},
                                    c.with_lan ? std::optional<IPv4Subnet>(lan) : std::nullopt);
    EXPECT_EQ(out.size(), c.accepted ? 1u : 0u) << c.host;
  }
}

TEST(FilterKnockEndpoints, DeduplicatesCapsAndKeepsOrder) {
  std::vector<Endpoint> in;
  in.push_back({"203.0.113.1", 1000, EndpointKind::kExternalIPv4});
  in.push_back({"::ffff:203.0.113.1", 1000, EndpointKind::kIPv6});  // same address
  in.push_back({"203.0.113.1", 1001, EndpointKind::kExternalIPv4});
  for (int i = 0; i < 20; i++) in.push_back({"198.51.100." + std::to_string(i + 1), 2000, EndpointKind::kExternalIPv4});
  auto out = FilterKnockEndpoints(in, std::nullopt);
  ASSERT_EQ(out.size(), kMaxKnockEndpoints);
  EXPECT_EQ(out[0].address.ToString(), "203.0.113.1:1000");
  EXPECT_EQ(out[1].address.ToString(), "203.0.113.1:1001");
  EXPECT_EQ(out[2].address.ToString(), "198.51.100.1:2000");
  EXPECT_EQ(out[7].address.ToString(), "198.51.100.6:2000");
}

TEST(SeenKnocks, RemembersByTimeNotByCount) {
  base::FakeClock clock;
  SeenKnocks seen(std::chrono::seconds(660), 4096);
  EXPECT_TRUE(seen.FirstSeen("k1", clock.Now()));
  // Many other knocks do not push k1 out (the old 64-entry map emptied itself).
  for (int i = 0; i < 200; i++) EXPECT_TRUE(seen.FirstSeen("x" + std::to_string(i), clock.Now()));
  // At 659 s the id is one second short of the 660 s memory. The refused repeat does not renew it,
  // so one more second makes its age exactly 660 s, which already counts as expired.
  clock.Advance(std::chrono::seconds(659));
  EXPECT_FALSE(seen.FirstSeen("k1", clock.Now()));  // replay inside the window
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(seen.FirstSeen("k1", clock.Now()));   // forgotten after the window
  EXPECT_EQ(seen.size(), 1u);                        // the others expired too
  seen.Clear();
  EXPECT_EQ(seen.size(), 0u);

  // With room for two ids, recording c pushes out a. The repeats of b and c are refused before the
  // eviction step, so they displace nothing and the size stays 2.
  SeenKnocks tiny(std::chrono::seconds(600), 2);
  EXPECT_TRUE(tiny.FirstSeen("a", clock.Now()));
  EXPECT_TRUE(tiny.FirstSeen("b", clock.Now()));
  EXPECT_TRUE(tiny.FirstSeen("c", clock.Now()));  // evicts the oldest only
  EXPECT_FALSE(tiny.FirstSeen("b", clock.Now()));
  EXPECT_FALSE(tiny.FirstSeen("c", clock.Now()));
  EXPECT_EQ(tiny.size(), 2u);
}

}  // namespace
}  // namespace ombrix::signaling
