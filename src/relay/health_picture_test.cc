// The health digest phones get (status record, and through the same picture
// the console's record): every field comes from the owner that holds it —
// the router facts from the endpoint owner, knocks and punches from the
// rendezvous, the clock drift from the signaling transport's offset.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "protocol/status.h"
#include "relay/server.h"
#include "signaling/transport.h"
#include "support/fake_transport.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackOptions;
using testing::PhoneSocket;

using testing::FakeTransport;

struct Fixture {
  testsupport::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::unique_ptr<RelayServer> relay;

  Fixture() {
    RelayOptions o = LoopbackOptions(dir, &clock);
    // A signal setting that is on (the transport itself is the stand-in).
    if (auto loaded = o.Store->LoadOrCreate("Test Relay"); loaded.ok()) {
      profile::Config c = loaded->config;
      c.SignalURL = "https://signal.test";
      (void)o.Store->Save(c);
    }
    o.AllowLoopback = true;
    o.ManualTimers = true;
    o.SignalTransport = transport;
    auto r = NewRelayServer(std::move(o));
    EXPECT_TRUE(r.ok());
    relay = std::move(r.value());
    RelayServerPeer::rendezvous(*relay).punchWaits.fill(1ms);
    EXPECT_TRUE(relay->Start(0).ok());
  }
  ~Fixture() { relay->Stop(); }

  base::OrderedJson digest() {
    protocol::Status st = RelayServerPeer::currentStatus(*relay);
    EXPECT_TRUE(st.health.has_value());
    return st.health.value_or(base::OrderedJson::object());
  }
};

// What the endpoint owner and the relay hold after a refresh, and the
// digest fields that must follow from it.
struct RouterCase {
  const char* name;
  std::string lanIPv4, externalIPv4, routerWAN, routerDescription;
  bool symmetric, doubleNAT, mapped, pinhole;
  std::string method;
  // Expected digest fields.
  std::string nat, wanKind, brand, model;
};

TEST(HealthDigest, RouterFieldsComeFromTheEndpointOwner) {
  const RouterCase cases[] = {
      {"UPnP router with a public WAN", "192.168.31.20", "203.0.113.7", "203.0.113.7",
       "Xiaomi  Router   AX3000", false, false, true, true, "upnp", "open", "public", "xiaomi",
       "Xiaomi Router AX3000"},
      {"symmetric NAT behind a CGNAT WAN", "192.168.1.5", "198.51.100.9", "100.64.0.2", "", true,
       true, false, false, "", "symmetric", "cgnat", "tplink", ""},
      {"second router with a private WAN, PCP mapping", "192.168.3.8", "198.51.100.9", "192.168.1.2",
       "", false, true, true, false, "pcp", "cone", "private", "huawei", ""},
      {"no router answer: the WAN kind from STUN", "10.0.0.5", "198.51.100.9", "",
       "", false, false, false, false, "", "cone", "public", "other", ""},
      {"nothing learned yet", "10.0.0.5", "", "", "", false, false, false, false, "", "unknown",
       "unknown", "other", ""},
  };
  for (const RouterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      auto l = RelayServerPeer::Lock(*f.relay);
      RelayServer& r = *f.relay;
      RelayServerPeer::lanIPv4(r) = c.lanIPv4;
      RelayServerPeer::externalIPv4(r) = c.externalIPv4;
      RelayServerPeer::isDoubleNAT(r) = c.doubleNAT;
      RelayServerPeer::upnpIPv4Mapped(r) = c.mapped;
      RelayServerPeer::globalIPv6s(r).clear();
      EndpointPicture& e = RelayServerPeer::endpoints(r);
      e.routerWANIPv4 = c.routerWAN;
      e.routerDescription = c.routerDescription;
      e.natSymmetric = c.symmetric;
      e.upnpIPv6Pinhole = c.pinhole;
      if (!c.method.empty()) {
        network::PortMappingResult m;
        m.Method = c.method;
        m.ExternalPort = RelayServerPeer::boundPort(r);
        m.ExternalIPv4 = c.externalIPv4;
        e.mapping = m;
        // Stop removes a held mapping: nothing goes to a router here.
        e.seams.unmapPort = [](std::stop_token, const network::LANInfo&,
                               const network::PortMappingResult&) { return true; };
      }
    }
    const base::OrderedJson d = f.digest();
    EXPECT_EQ(d["nat"], c.nat);
    EXPECT_EQ(d["wanKind"], c.wanKind);
    EXPECT_EQ(d["doubleNAT"], c.doubleNAT);
    EXPECT_EQ(d["upnpV4"], c.mapped);
    EXPECT_EQ(d["upnpV6"], c.pinhole);
    EXPECT_EQ(d.value("routerBrand", std::string()), c.brand);
    EXPECT_EQ(d.value("routerModel", std::string()), c.model);
    // The console's record carries the same digest as the phones, and its
    // evaluation reads the same router facts.
    const base::OrderedJson s = f.relay->Snapshot();
    base::OrderedJson sd = s["health"];
    sd.erase("capturedAt");
    base::OrderedJson pd = d;
    pd.erase("capturedAt");
    EXPECT_EQ(sd, pd);
    EXPECT_EQ(s["routerWANIPv4"], c.routerWAN);
    EXPECT_EQ(s["portMappingMethod"], c.method);
  }
}

TEST(HealthDigest, KnocksAndPunchesComeFromTheRendezvous) {
  Fixture f;
  signaling::KnockCallback knock = f.transport->waitCallback();
  ASSERT_TRUE(knock);
  base::OrderedJson d = f.digest();
  EXPECT_EQ(d["knocksRecv"], 0);
  EXPECT_EQ(d["knocksDroppedClock"], 0);
  EXPECT_EQ(d["punchesSent"], 0);
  EXPECT_EQ(d["sigState"], "ready");

  PhoneSocket phone;
  auto make = [&](const std::string& id, double ageSec) {
    signaling::KnockPayload k;
    k.KnockID = id;
    k.CreatedAt = f.clock.UnixNow() - ageSec;
    k.ClientEndpoints.push_back({"127.0.0.1", phone.endpoint().port, profile::EndpointKind::kExternalIPv4});
    return k;
  };
  knock(make("fresh-knock-1", 2));   // accepted: counted and punched
  knock(make("stale-knock-2", 400));  // outside every clock window: dropped
  // Round 0 goes out at once; the others follow within milliseconds.
  bool punched = false;
  for (int i = 0; i < 100 && !punched; i++) {
    punched = f.digest()["punchesSent"].get<uint64_t>() > 0;
    if (!punched) std::this_thread::sleep_for(10ms);
  }
  d = f.digest();
  EXPECT_EQ(d["knocksRecv"], 1);
  EXPECT_EQ(d["knocksDroppedClock"], 1);
  EXPECT_GT(d["punchesSent"].get<uint64_t>(), 0u);
  Rendezvous::Figures fig;
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    fig = RelayServerPeer::rendezvous(*f.relay).figuresLocked();
  }
  EXPECT_EQ(d["punchesSent"].get<uint64_t>(), fig.punchesSent);
  const base::OrderedJson s = f.relay->Snapshot();
  EXPECT_EQ(s["health"]["knocksRecv"], s["knocksReceived"]);
  EXPECT_EQ(s["health"]["knocksDroppedClock"], s["knocksDroppedClock"]);
}

TEST(HealthDigest, ClockDriftIsTheTransportOffsetRounded) {
  struct DriftCase {
    std::optional<base::Duration> offset;
    std::optional<int64_t> drift;  // nullopt: the key is left out
  };
  const DriftCase cases[] = {
      {std::nullopt, std::nullopt},
      {std::chrono::milliseconds(61500), 62},   // halves away from zero
      {std::chrono::milliseconds(-61500), -62},
      {std::chrono::milliseconds(-400), 0},      // known and small: 0, not absent
      {std::chrono::minutes(59), 3540},
      {std::chrono::hours(2), std::nullopt},     // beyond an hour: not believed
  };
  Fixture f;
  for (const DriftCase& c : cases) {
    f.transport->setOffset(c.offset);
    const base::OrderedJson d = f.digest();
    const base::OrderedJson s = f.relay->Snapshot();
    if (c.drift) {
      EXPECT_EQ(d.value("clockDriftSec", int64_t{-99999}), *c.drift);
      EXPECT_EQ(s.value("clockDriftSec", int64_t{-99999}), *c.drift);
    } else {
      EXPECT_FALSE(d.contains("clockDriftSec")) << d.dump();
      EXPECT_FALSE(s.contains("clockDriftSec"));
    }
    // The digest inside the console's record says the same.
    EXPECT_EQ(s["health"].value("clockDriftSec", int64_t{0}), c.drift.value_or(0));
  }
}

}  // namespace
}  // namespace ombrix::relay
