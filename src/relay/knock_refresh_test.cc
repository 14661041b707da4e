// A knock is a phone saying it cannot get in with the endpoints it has.
// A plain knock refreshes the relay's endpoints when no phone is connected
// and the last refresh is over a minute old; a refresh-mode knock always
// refreshes. Driven on virtual time with the network and router replaced,
// in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "relay/rendezvous.h"
#include "relay/server.h"
#include "relay/session.h"
#include "signaling/transport.h"
#include "support/endpoint_test_support.h"
#include "support/fake_transport.h"
#include "support/private_netns.h"
#include "support/relay_peer.h"

namespace ombrix::relay {
namespace {

using namespace std::chrono_literals;
using namespace endpoint_testing;

struct KnockFixture {
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  MaintFixture f{transport};
  signaling::KnockCallback deliver;

  bool Start() {
    if (!f.relay || !f.Start()) return false;
    deliver = transport->waitCallback();
    return static_cast<bool>(deliver);
  }
  int stuns() { return f.router.traffic()[0]; }
  // Delivers a knock and waits until its reply task has answered it (the
  // reply advertisement names the knock), then a moment more for a refresh
  // that would follow the answer.
  void knock(const std::string& id, const std::string& mode = "") {
    signaling::KnockPayload k;
    k.KnockID = id;
    k.Mode = mode;
    k.CreatedAt = f.clock.UnixNow();
    deliver(k);
    for (int i = 0; i < 500; i++) {
      for (const signaling::HostAdvertisement& ad : transport->publishes())
        if (ad.ReplyToKnockID == id) {
          std::this_thread::sleep_for(200ms);
          return;
        }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no reply to knock " << id;
  }
  // Waits up to 5 s for the STUN count to reach n.
  int waitStuns(int n) {
    for (int i = 0; i < 500 && stuns() < n; i++) std::this_thread::sleep_for(10ms);
    return stuns();
  }
};

TEST(KnockRefresh, PlainKnocksRefreshOnlyWithoutPhoneAndAfterAMinuteRefreshModeAlways) {
  REQUIRE_PRIVATE_NETNS();
  KnockFixture k;
  ASSERT_TRUE(k.Start());
  ASSERT_EQ(k.stuns(), 0);  // virtual time: no refresh of its own at start

  k.knock("k-first");  // never refreshed: refresh
  EXPECT_EQ(k.waitStuns(1), 1);
  k.knock("k-soon");  // a moment later: the fresh endpoints stand
  EXPECT_EQ(k.stuns(), 1);

  k.f.clock.Advance(61s);
  k.knock("k-later");
  EXPECT_EQ(k.waitStuns(2), 2);

  // A connected phone: its path works, a plain knock does not refresh.
  auto s = std::make_shared<sessionState>();
  RelayServerPeer::id(*s) = 41;
  RelayServerPeer::hasSessData(*s) = true;
  RelayServerPeer::lastHeard(*s) = k.f.clock.Now();
  {
    auto l = RelayServerPeer::Lock(*k.f.relay);
    RelayServerPeer::sessions(*k.f.relay).insert(s);
  }
  k.f.clock.Advance(61s);
  k.knock("k-with-phone");
  EXPECT_EQ(k.stuns(), 2);

  // Refresh mode refreshes whatever the age and with a phone connected
  // (on virtual time that refresh is the console scan; the endpoint part is
  // the owner's to drive). The relay clock stands still meanwhile, so no
  // scan of the cadence's own comes in between.
  std::this_thread::sleep_for(300ms);
  const int scans = k.f.router.traffic()[2];
  signaling::KnockPayload r;
  r.KnockID = "k-refresh";
  r.Mode = "refresh";
  r.CreatedAt = k.f.clock.UnixNow();
  k.deliver(r);
  for (int i = 0; i < 500 && k.f.router.traffic()[2] == scans; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GT(k.f.router.traffic()[2], scans);
  {
    auto l = RelayServerPeer::Lock(*k.f.relay);
    (void)RelayServerPeer::sessions(*k.f.relay).takeAll();
  }
  k.f.relay->Stop();
}

}  // namespace
}  // namespace ombrix::relay
