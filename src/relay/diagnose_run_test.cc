// A run that only looks (RelayOptions.DiagnoseOnly, `ombrix-core
// --diagnose`) against an ordinary run of the same relay: it answers no
// probe or hello, subscribes to no knocks, publishes nothing, saves no new
// port; its Stop still removes the router mapping its refresh made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "signaling/transport.h"
#include "support/relay_test_support.h"

namespace ombrix::relay {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackOptions;
using testing::Phone;

// Counts subscriptions, publishes and topic reads.
class CountingTransport final : public signaling::Transport {
 public:
  base::Result<signaling::HostAdvertisement> FetchHostAdvertisement(
      std::stop_token, std::string_view, std::span<const uint8_t>) override {
    // Counted before the error goes back, so a check that finds no advertisement still shows that
    // it read the topic.
    reads++;
    return base::Err("no host advertisement");
  }
  base::Result<signaling::KnockPayload> FetchKnock(std::stop_token, std::string_view,
                                                   std::span<const uint8_t>) override {
    return base::Err("no knock");
  }
  base::Status PublishHostAdvertisement(std::stop_token, std::span<const uint8_t>,
                                        const signaling::HostAdvertisement&) override {
    publishes++;
    return base::OkStatus();
  }
  base::Status SendKnock(std::stop_token, std::string_view, std::span<const uint8_t>,
                         const signaling::KnockPayload&) override {
    return base::OkStatus();
  }
  std::string StatusLabel() const override { return "跨平台信令就绪 (test)"; }
  // The predicate is never true and nothing notifies cv, so only the stop token ends the wait. The
  // subscription therefore stays open, like one that hears no knock, until its caller requests
  // stop. It is counted before blocking, so the test can see it while it is still running.
  void WatchKnocks(std::stop_token stop, std::string, std::vector<uint8_t>,
                   signaling::KnockCallback) override {
    watches++;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, stop, [] { return false; });
  }
  std::optional<base::Duration> ClockOffset() const override { return std::nullopt; }
  bool IsHealthy() const override { return true; }
  signaling::TransportHealth Health() const override { return {}; }

  // Atomic because the relay may call the transport from its own threads while the test polls
  // these counts.
  std::atomic<int> watches{0}, publishes{0}, reads{0};
};

// Binding to port 0 lets the system choose a port. The socket goes out of scope on return, which
// frees that port for the relay to bind. 0 means failure, and the caller asserts against it.
uint16_t FreeUDPPort() {
  auto s = network::ListenUDP4OnInterface("127.0.0.1:0", "");
  if (!s.ok()) return 0;
  auto ep = s->LocalEndpoint();
  return ep ? ep->port : 0;
}

TEST(DiagnoseRun, AnswersNoPhoneAndPublishesNothing) {
  struct Case {
    bool diagnoseOnly;
    bool answers;  // probes get pongs, hellos get acks
    bool signals;  // the knock subscription runs and a forced publish goes out
    bool savesPort;
  };
  // The ordinary row is the control: the same steps must produce answers, signalling and a saved
  // port there, so their absence in the second row is down to DiagnoseOnly alone.
  const Case cases[] = {{false, true, true, true}, {true, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnoseOnly ? "diagnose run" : "ordinary run");
    testsupport::TempDir dir;
    base::FakeClock clock;
    auto transport = std::make_shared<CountingTransport>();
    RelayOptions o = LoopbackOptions(dir, &clock);
    o.ManualTimers = true;
    o.SignalTransport = transport;
    o.DiagnoseOnly = c.diagnoseOnly;
    auto made = NewRelayServer(std::move(o));
    ASSERT_TRUE(made.ok());
    RelayServer& r = **made;
    // Read before Start, because an ordinary run puts the port it was started with into the
    // config; the diagnose row must still find this earlier value at the end.
    const uint16_t before = r.Config().Port;
    const uint16_t port = FreeUDPPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(r.Start(port).ok());
    EXPECT_EQ(r.BoundPort(), port);
    const std::vector<RelaySocketPtr> socks = RelayServerPeer::runSockets(r);
    ASSERT_FALSE(socks.empty());

    Phone phone(r, socks.front());
    phone.deliver(phone.sealedProbe(7));
    // An expected pong gets a long wait and returns as soon as it comes. Expected silence costs
    // the whole wait, so that one is short.
    EXPECT_EQ(phone.readPong(c.answers ? 1000 : 200).has_value(), c.answers);
    EXPECT_EQ(phone.hello().has_value(), c.answers);
    EXPECT_EQ(r.ActiveSessionCount(), c.answers ? 1 : 0);

    // Publishing is forced by two routes, so zero publishes in the diagnose row cannot mean that
    // nobody asked for one.
    RelayServerPeer::rendezvous(r).maybePublishHostAdAsync(true);
    RelayServerPeer::rendezvous(r).republish(true);
    // Polls for at most 100 x 10 ms, about one second, and leaves early once both counts have
    // moved.
    for (int i = 0; i < 100 && c.signals && (transport->watches == 0 || transport->publishes == 0); i++)
      std::this_thread::sleep_for(10ms);
    // An absence cannot be polled for, so the diagnose row gives stray work a fixed time to show
    // itself.
    if (!c.signals) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transport->watches > 0, c.signals);
    EXPECT_EQ(transport->publishes > 0, c.signals);

    // The signal-server check reads the topic in either run, and only reads
    // (publishes still in flight land first).
    for (int seen = -1, i = 0; i < 40 && seen != transport->publishes; i++) {
      // Starting from -1 forces at least one 50 ms pause; the loop then ends when a pause leaves
      // the count unchanged. With two publishes done, seen becomes 2, and if the count is still 2
      // after the pause it is taken as final. The bound is 40 pauses, about two seconds.
      seen = transport->publishes;
      std::this_thread::sleep_for(50ms);
    }
    const int published = transport->publishes;
    std::stop_source none;
    RelayServer::SignalCheck check = r.CheckSignalServers(none.get_token());
    EXPECT_TRUE(check.configured);
    EXPECT_EQ(check.total, 1u);
    // Exactly one also shows that nothing earlier in the run read the topic, as each row has its
    // own transport.
    EXPECT_EQ(transport->reads, 1);
    EXPECT_EQ(transport->publishes, published);

    EXPECT_EQ(r.Config().Port, c.savesPort ? port : before);

    // A mapping the refresh made is removed by Stop, in either run.
    int unmapped = 0;
    {
      // Held while the mapping and the seam are planted, and released at the end of this block,
      // before Stop runs. The counter is declared outside the block because the seam keeps a
      // reference to it and is called later.
      auto l = RelayServerPeer::Lock(r);
      EndpointPicture& e = RelayServerPeer::endpoints(r);
      network::PortMappingResult m;
      m.Method = "upnp";
      m.ExternalPort = port;
      e.mapping = m;
      e.seams.unmapPort = [&](std::stop_token, const network::LANInfo&,
                              const network::PortMappingResult& got) {
        // Adds 1 only for the planted method, so a total of 1 means Stop removed this very
        // mapping, and did so once.
        unmapped += got.Method == "upnp";
        return true;
      };
    }
    EXPECT_TRUE(r.endpointFindings().mapping.has_value());
    r.Stop();
    EXPECT_EQ(unmapped, 1);
    EXPECT_FALSE(r.endpointFindings().mapping.has_value());
  }
}

}  // namespace
}  // namespace ombrix::relay
