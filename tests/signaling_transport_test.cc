// The ntfy transports against the stand-in server on loopback: publish and
// subscribe, authentication, racing and de-duplication over two servers,
// back-off, stream deadlines and clock learning. Timings are shortened
// through TransportTimings so every case runs in a few seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "signaling/envelope.h"
#include "signaling/http_transport.h"
#include "support/ntfy_standin.h"

namespace ombrix::signaling {
namespace {

using namespace std::chrono_literals;
using testing::NtfyStandIn;

const std::string kRelay = "6f1c2d3e-4b5a-4c7d-8e9f-a0b1c2d3e4f5";

std::vector<uint8_t> Secret() {
  std::vector<uint8_t> s(32);
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(0x40 + i);
  return s;
}

TransportOptions Fast() {
  TransportOptions o;
  o.timings.publish_timeout = 3s;
  o.timings.connect_timeout = 2s;
  o.timings.header_timeout = 3s;
  o.timings.line_watchdog = 5s;
  o.timings.reconnect_initial = 100ms;
  o.timings.reconnect_max = 1500ms;
  o.timings.stable_stream = 15s;
  o.timings.rate_limit_backoff = 1s;
  o.timings.unhealthy_cooldown = 800ms;
  o.timings.poll_interval = 20ms;
  return o;
}

std::unique_ptr<HTTPPubSubTransport> Single(const std::string& url, TransportOptions o = Fast()) {
  auto t = HTTPPubSubTransport::New(url, o);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error_text());
  return t.ok() ? std::move(*t) : nullptr;
}

KnockPayload Knock(const std::string& id) {
  return KnockPayload{id, UnixSecondsNow(), {{"203.0.113.7", 40001, profile::EndpointKind::kExternalIPv4}}, "probe"};
}

template <typename Pred>
bool WaitFor(Pred p, base::Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// A subscription running in its own task, collecting knocks.
struct Watch {
  std::mutex mu;
  std::vector<KnockPayload> knocks;
  std::jthread task;
  Watch(Transport& t, std::string relay = kRelay) {
    task = std::jthread([this, &t, relay](std::stop_token st) {
      t.WatchKnocks(st, relay, Secret(), [this](const KnockPayload& k) {
        std::lock_guard<std::mutex> lk(mu);
        knocks.push_back(k);
      });
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return knocks.size();
  }
};

#define REQUIRE_STANDIN(s) \
  if (!(s).ok()) GTEST_SKIP() << "python3 stand-in did not start"

TEST(HTTPTransport, PublishSubscribeRoundTrip) {
  NtfyStandIn s({"--keepalive", "0.3"});
  REQUIRE_STANDIN(s);
  auto relay = Single(s.url() + "/");  // a trailing "/" gives single-"/" topic URLs
  auto phone = Single(s.url());
  EXPECT_EQ(relay->StatusLabel(), "跨平台信令就绪 (" + s.host() + ")");
  Watch w(*relay);
  ASSERT_TRUE(WaitFor([&] { return relay->StatusLabel() == "加密信令实时待命 (" + s.host() + ")"; }));
  EXPECT_EQ(relay->Health().state, TransportState::kLive);
  ASSERT_TRUE(phone->SendKnock({}, kRelay, Secret(), Knock("k-1")).ok());
  ASSERT_TRUE(WaitFor([&] { return w.count() == 1; }));
  {
    std::lock_guard<std::mutex> lk(w.mu);
    EXPECT_EQ(w.knocks[0].KnockID, "k-1");
    EXPECT_EQ(w.knocks[0].ClientEndpoints.size(), 1u);
  }
  auto topic = *ChannelTopic(kRelay, Secret(), kChannelKnock);

  HostAdvertisement ad{kRelay, UnixSecondsNow(), {{"2001:db8::1", 49295, profile::EndpointKind::kIPv6}}, "k-1", {}};
  ASSERT_TRUE(relay->PublishHostAdvertisement({}, Secret(), ad).ok());
  auto got = phone->FetchHostAdvertisement({}, kRelay, Secret());
  ASSERT_TRUE(got.ok()) << got.error_text();
  EXPECT_EQ(*got, ad);
  EXPECT_NE(relay->Health().last_publish_attempt, base::MonoTime{});

  auto posts = s.Requests("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["path"], "/" + topic);
  EXPECT_EQ(posts[1]["path"], "/" + *ChannelTopic(kRelay, Secret(), kChannelHost));
  auto gets = s.Requests("GET", "/json");
  ASSERT_GE(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], "/" + topic + "/json");
  EXPECT_EQ(gets[0]["query"], "since=30s");
  for (const auto& r : s.Log()) EXPECT_EQ(r["authorization"], "");
}

TEST(HTTPTransport, OversizedAdvertisementIsNotSent) {
  NtfyStandIn s;
  REQUIRE_STANDIN(s);
  auto t = Single(s.url());
  HostAdvertisement ad{kRelay, UnixSecondsNow(), {}, "", {}};
  base::OrderedJson h = base::OrderedJson::object();
  h["routerModel"] = std::string(4000, 'x');
  ad.Health = h;
  EXPECT_EQ(t->PublishHostAdvertisement({}, Secret(), ad).error_text(),
            "host advertisement exceeds the message limit");
  EXPECT_TRUE(s.Requests("POST").empty());
  auto fit = FitHostAdvertisement(ad, std::nullopt);
  ASSERT_TRUE(fit.ok());
  EXPECT_TRUE(t->PublishHostAdvertisement({}, Secret(), fit->ad).ok());
}

TEST(HTTPTransport, BasicAuthFromUserInfoIsSentAndNeverShown) {
  NtfyStandIn s({"--auth", "alice:p@ss word"});
  REQUIRE_STANDIN(s);
  auto t = Single("http://alice:p%40ss%20word@" + s.host());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->has_auth());
  EXPECT_EQ(t->clean_base_url(), s.url());
  ASSERT_TRUE(t->PublishHostAdvertisement({}, Secret(), HostAdvertisement{kRelay, 1, {}, "", {}}).ok());
  auto posts = s.Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["authorization"], "Basic YWxpY2U6cEBzcyB3b3Jk");  // alice:p@ss word
  for (const std::string& text : {t->StatusLabel(), t->display_host(), t->clean_base_url()}) {
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  }
  // Without user info no Authorization header is sent; the server refuses.
  auto anon = Single(s.url());
  auto st = anon->PublishHostAdvertisement({}, Secret(), HostAdvertisement{kRelay, 1, {}, "", {}});
  EXPECT_EQ(st.error_text(), "信令发布失败 HTTP 401");
  EXPECT_EQ(s.Requests("POST").back()["authorization"], "");
}

TEST(HTTPTransport, PublishHealthAndRateLimit) {
  NtfyStandIn s;
  REQUIRE_STANDIN(s);
  auto t = Single(s.url());
  const HostAdvertisement ad{kRelay, 1, {}, "", {}};
  s.Control("fail429?count=1&kind=publish");
  EXPECT_EQ(t->PublishHostAdvertisement({}, Secret(), ad).error_text(), "信令返回限流 (429)");
  EXPECT_FALSE(t->IsHealthy());
  EXPECT_EQ(t->StatusLabel(), "信令限流退避中 (" + s.host() + ")");
  EXPECT_EQ(t->Health().state, TransportState::kRateLimited);
  EXPECT_NE(t->Health().backoff_until, base::MonoTime{});
  // Inside the back-off even a forced publish is not sent.
  EXPECT_FALSE(t->PublishHostAdvertisement({}, Secret(), ad).ok());
  EXPECT_EQ(s.Requests("POST").size(), 1u);
  // The state lasts only as long as the back-off.
  ASSERT_TRUE(WaitFor([&] { return t->IsHealthy(); }, 3s));
  EXPECT_EQ(t->StatusLabel(), "跨平台信令就绪 (" + s.host() + ")");
  EXPECT_EQ(t->Health().state, TransportState::kReady);
  EXPECT_TRUE(t->PublishHostAdvertisement({}, Secret(), ad).ok());

  // Three plain failures in a row make a server unhealthy.
  auto dead = Single("http://127.0.0.1:1");
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(dead->IsHealthy()) << i;
    EXPECT_FALSE(dead->PublishHostAdvertisement({}, Secret(), ad).ok());
  }
  EXPECT_FALSE(dead->IsHealthy());
  EXPECT_EQ(dead->Health().state, TransportState::kReady);  // not rate-limited
}

TEST(MultiTransport, KnockOnBothServersIsDeliveredOnce) {
  NtfyStandIn a({"--keepalive", "0.3"}), b({"--keepalive", "0.3"});
  REQUIRE_STANDIN(a);
  REQUIRE_STANDIN(b);
  auto multi = NewTransport(a.url() + "," + b.url(), Fast());
  ASSERT_TRUE(multi.ok());
  auto phone = NewTransport(a.url() + "," + b.url(), Fast());
  Watch w(**multi);
  ASSERT_TRUE(WaitFor([&] { return a.Requests("GET").size() == 1 && b.Requests("GET").size() == 1; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*phone)->SendKnock({}, kRelay, Secret(), Knock("dup-1")).ok());
  EXPECT_EQ(a.Requests("POST").size(), 1u);
  EXPECT_EQ(b.Requests("POST").size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return w.count() >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.count(), 1u);
  EXPECT_EQ((*multi)->StatusLabel(), "加密信令实时待命 (" + a.host() + ") [2/2 源可用]");
}

TEST(MultiTransport, ABadServerDoesNotDelayTheOther) {
  // A server that hangs up on every stream: knocks on the other still arrive at once.
  {
    NtfyStandIn a({"--keepalive", "0.3"}), b({"--keepalive", "0.3"});
    REQUIRE_STANDIN(a);
    REQUIRE_STANDIN(b);
    a.Control("drop?count=1000");
    auto multi = NewTransport(a.url() + "," + b.url(), Fast());
    ASSERT_TRUE(multi.ok());
    Watch w(**multi);
    ASSERT_TRUE(WaitFor([&] { return b.Requests("GET").size() == 1 && a.Requests("GET").size() >= 3; }));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Single(b.url())->SendKnock({}, kRelay, Secret(), Knock("b-drop")).ok());
    ASSERT_TRUE(WaitFor([&] { return w.count() == 1; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  NtfyStandIn a({"--keepalive", "0.3"}), b({"--keepalive", "0.3"});
  REQUIRE_STANDIN(a);
  REQUIRE_STANDIN(b);
  a.Control("fail429?count=1000&kind=subscribe");
  auto multi = NewTransport(a.url() + "," + b.url(), Fast());
  ASSERT_TRUE(multi.ok());
  auto phone_b = Single(b.url());
  Watch w(**multi);
  ASSERT_TRUE(WaitFor([&] { return b.Requests("GET").size() == 1; }));
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone_b->SendKnock({}, kRelay, Secret(), Knock("b-only")).ok());
  ASSERT_TRUE(WaitFor([&] { return w.count() == 1; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Publishing: a rate-limited server is skipped, the other carries it.
  a.Control("fail429?count=1&kind=publish");
  const HostAdvertisement ad{kRelay, 1, {}, "", {}};
  auto& m = dynamic_cast<MultiHTTPPubSubTransport&>(**multi);
  EXPECT_EQ(m.transports()[0]->PublishHostAdvertisement({}, Secret(), ad).error_text(),
            "信令返回限流 (429)");
  EXPECT_EQ(m.StatusLabel(), "加密信令实时待命 (" + b.host() + ") [1/2 源可用]");
  EXPECT_EQ(m.Health().healthy_sources, 1u);
  const size_t before = a.Requests("POST").size();
  const size_t before_b = b.Requests("POST").size();
  EXPECT_TRUE(m.PublishHostAdvertisement({}, Secret(), ad).ok());
  EXPECT_EQ(a.Requests("POST").size(), before);  // not a candidate while b is healthy
  EXPECT_EQ(b.Requests("POST").size(), before_b + 1);
}

TEST(MultiTransport, LosingARaceIsNotAFailure) {
  NtfyStandIn a, b;
  REQUIRE_STANDIN(a);
  REQUIRE_STANDIN(b);
  auto multi = NewTransport(a.url() + "," + b.url(), Fast());
  auto& m = dynamic_cast<MultiHTTPPubSubTransport&>(**multi);
  const HostAdvertisement ad{kRelay, 1, {}, "", {}};
  a.Control("stall?count=4");
  for (int i = 0; i < 4; i++) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.PublishHostAdvertisement({}, Secret(), ad).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // the stalled one is cancelled
    EXPECT_TRUE(m.transports()[0]->IsHealthy()) << i;
  }
  EXPECT_EQ(b.Requests("POST").size(), 4u);
}

// Gaps between subscription attempts in the stand-in's request log.
std::vector<double> Gaps(const NtfyStandIn& s) {
  std::vector<double> t, out;
  for (const auto& r : s.Requests("GET", "/json")) t.push_back(r["time"].get<double>());
  for (size_t i = 1; i < t.size(); i++) out.push_back(t[i] - t[i - 1]);
  return out;
}

TEST(Subscription, ReconnectBackOffDoublesToItsCap) {
  NtfyStandIn s;
  REQUIRE_STANDIN(s);
  s.Control("drop?count=1000");  // "open", then hang up
  auto t = Single(s.url());
  {
    Watch w(*t);
    ASSERT_TRUE(WaitFor([&] { return s.Requests("GET").size() >= 7; }, 8s));
    EXPECT_EQ(t->StatusLabel(), "跨平台信令重连中 (" + s.host() + ")");
    EXPECT_EQ(t->Health().state, TransportState::kReconnecting);
  }
  // Scaled from 1, 2, 4, 8, 15, 15 s.
  const double want[] = {0.1, 0.2, 0.4, 0.8, 1.5, 1.5};
  auto gaps = Gaps(s);
  ASSERT_GE(gaps.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_GE(gaps[i], want[i] - 0.01) << i;
    EXPECT_LT(gaps[i], want[i] + 0.45) << i;
  }
}

TEST(Subscription, RateLimitBackOffLastsOnlyWhileItRuns) {
  NtfyStandIn s({"--keepalive", "0.3"});
  REQUIRE_STANDIN(s);
  s.Control("fail429?count=1&kind=subscribe");
  auto t = Single(s.url());
  Watch w(*t);
  ASSERT_TRUE(WaitFor([&] { return s.Requests("GET").size() >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return t->Health().state == TransportState::kRateLimited; }, 1s));
  EXPECT_EQ(t->StatusLabel(), "信令限流退避中 (" + s.host() + ")");
  ASSERT_TRUE(WaitFor([&] { return s.Requests("GET").size() >= 2; }, 3s));
  auto gaps = Gaps(s);
  EXPECT_GE(gaps[0], 0.99);  // at least the rate-limit back-off
  ASSERT_TRUE(WaitFor([&] { return t->Health().state == TransportState::kLive; }, 2s));
  EXPECT_EQ(t->StatusLabel(), "加密信令实时待命 (" + s.host() + ")");
  EXPECT_TRUE(t->IsHealthy());  // only publishing changes health
}

TEST(Subscription, SilentStreamsAndMissingHeadersAreRestarted) {
  for (const char* mode : {"silent?count=1", "noheaders?count=1"}) {
    NtfyStandIn s({"--keepalive", "0.2"});
    REQUIRE_STANDIN(s);
    s.Control(mode);
    TransportOptions o = Fast();
    o.timings.line_watchdog = 600ms;
    o.timings.header_timeout = 600ms;
    auto t = Single(s.url(), o);
    Watch w(*t);
    // The second attempt is a normal stream whose keepalives keep it open.
    ASSERT_TRUE(WaitFor([&] { return t->Health().state == TransportState::kLive; }, 4s)) << mode;
    auto gaps = Gaps(s);
    ASSERT_GE(gaps.size(), 1u) << mode;
    EXPECT_GE(gaps[0], 0.6) << mode;
    EXPECT_LT(gaps[0], 1.5) << mode;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(s.Requests("GET").size(), 2u) << mode;  // keepalives hold the watchdog off
  }
}

TEST(Subscription, ClockIsLearnedOnlyFromTrustworthySources) {
  struct Case {
    double skew;
    bool learned;
  } cases[] = {{-40, true}, {1800, true}, {-86400, false}, {3700, false}};
  for (const auto& c : cases) {
    NtfyStandIn s({"--keepalive", "0.3", "--skew", std::to_string(c.skew)});
    REQUIRE_STANDIN(s);
    auto t = Single(s.url());
    Watch w(*t);
    ASSERT_TRUE(WaitFor([&] { return t->Health().state == TransportState::kLive; })) << c.skew;
    std::this_thread::sleep_for(400ms);  // a keepalive too
    auto off = t->ClockOffset();
    ASSERT_EQ(off.has_value(), c.learned) << c.skew;
    if (off) {
      EXPECT_NEAR(std::chrono::duration<double>(*off).count(), -c.skew, 1.5) << c.skew;
    }
  }
}

TEST(Subscription, StoredMessageTimesNeverMoveTheClock) {
  NtfyStandIn s({"--keepalive", "0.3"});
  REQUIRE_STANDIN(s);
  auto phone = Single(s.url());
  // A knock stored while the server's clock said 20 s earlier, as a
  // replayed message would carry; the server's own clock is right.
  s.Control("skew?seconds=-20");
  ASSERT_TRUE(phone->SendKnock({}, kRelay, Secret(), Knock("old")).ok());
  s.Control("skew?seconds=0");
  auto t = Single(s.url());
  Watch w(*t);
  ASSERT_TRUE(WaitFor([&] { return w.count() == 1; }));
  std::this_thread::sleep_for(400ms);
  auto off = t->ClockOffset();
  ASSERT_TRUE(off);
  EXPECT_LT(std::fabs(std::chrono::duration<double>(*off).count()), 1.5);
}

TEST(ServerCheck, ReadsTheHostTopicLearnsTheClockAndPublishesNothing) {
  NtfyStandIn s({"--keepalive", "0.3", "--skew", "-40"});
  REQUIRE_STANDIN(s);
  auto t = Single(s.url());
  ServerCheck c = t->CheckServers({}, kRelay, Secret());
  EXPECT_EQ(c.answered, 1u);
  EXPECT_EQ(c.total, 1u);
  EXPECT_FALSE(c.advertisementFound);
  EXPECT_EQ(c.error, "");
  auto off = t->ClockOffset();
  ASSERT_TRUE(off.has_value());  // from the answer's Date header
  EXPECT_NEAR(std::chrono::duration<double>(*off).count(), 40, 1.5);
  EXPECT_EQ(t->Health().state, TransportState::kReady);
  EXPECT_TRUE(s.Requests("POST").empty());
  auto reads = s.Requests("GET", "/json");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["path"], "/" + *ChannelTopic(kRelay, Secret(), kChannelHost) + "/json");

  // Once the relay's advertisement is on the server, the check finds it.
  HostAdvertisement ad{kRelay, UnixSecondsNow(), {{"2001:db8::1", 49295, profile::EndpointKind::kIPv6}}, "", {}};
  ASSERT_TRUE(t->PublishHostAdvertisement({}, Secret(), ad).ok());
  EXPECT_TRUE(t->CheckServers({}, kRelay, Secret()).advertisementFound);
}

TEST(ServerCheck, AServerThatDoesNotAnswerIsUnreachableUntilItsStreamOpens) {
  NtfyStandIn s({"--keepalive", "0.3"});
  REQUIRE_STANDIN(s);
  // A port nothing listens on: the stand-in's, after it is gone.
  std::string closedURL;
  {
    NtfyStandIn gone;
    REQUIRE_STANDIN(gone);
    closedURL = gone.url();
  }
  auto closed = Single(closedURL);
  ServerCheck c = closed->CheckServers({}, kRelay, Secret());
  EXPECT_EQ(c.answered, 0u);
  EXPECT_NE(c.error, "");
  EXPECT_EQ(closed->Health().state, TransportState::kUnreachable);
  EXPECT_EQ(SignalingStateCode(closed->Health().state), "unreachable");
  EXPECT_NE(closed->StatusLabel().find("不可达"), std::string::npos);
  EXPECT_FALSE(closed->ClockOffset().has_value());

  // With two servers, one answering: the answering one speaks for the pair.
  std::vector<std::unique_ptr<HTTPPubSubTransport>> both;
  both.push_back(Single(closedURL));
  both.push_back(Single(s.url()));
  MultiHTTPPubSubTransport multi(std::move(both));
  c = multi.CheckServers({}, kRelay, Secret());
  EXPECT_EQ(c.answered, 1u);
  EXPECT_EQ(c.total, 2u);
  EXPECT_EQ(multi.Health().state, TransportState::kReady);
  EXPECT_TRUE(multi.ClockOffset().has_value());

  // A server that refused the read turns live once its knock stream opens.
  auto refused = Single(s.url());
  s.Control("fail429?count=1&kind=any");
  EXPECT_EQ(refused->CheckServers({}, kRelay, Secret()).answered, 0u);
  EXPECT_EQ(refused->Health().state, TransportState::kUnreachable);
  Watch w(*refused);
  EXPECT_TRUE(WaitFor([&] { return refused->Health().state == TransportState::kLive; }));
}

TEST(NewTransport, BuildsFromTheSetting) {
  EXPECT_EQ(NewTransport("off").error_text(), "signaling transport is disabled");
  EXPECT_FALSE(NewTransport("ftp://x").ok());
  auto one = NewTransport("");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)->StatusLabel(), "跨平台信令就绪 (ntfy.sh)");
  auto two = NewTransport("http://127.0.0.1:1, http://127.0.0.1:2");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->StatusLabel(), "跨平台信令就绪 (127.0.0.1:1) [2/2 源可用]");
  EXPECT_EQ((*two)->Health().total_sources, 2u);
  EXPECT_EQ(SignalingStateCode((*two)->Health().state), "ready");
  EXPECT_EQ(SignalingStateCode(TransportState::kLive), "ready");
  EXPECT_EQ(SignalingStateCode(TransportState::kRateLimited), "rateLimited");
  EXPECT_EQ(SignalingStateCode(TransportState::kReconnecting), "reconnecting");
  // A topic that cannot be derived ends the subscription at once.
  auto bad = Single("http://127.0.0.1:1");
  bad->WatchKnocks({}, "  ", Secret(), nullptr);
  EXPECT_EQ(bad->StatusLabel(), "跨平台信令配置无效");
  EXPECT_EQ(SignalingStateCode(bad->Health().state), "unreachable");
  MultiHTTPPubSubTransport none({});
  EXPECT_EQ(none.StatusLabel(), "跨平台信令未配置");
  EXPECT_EQ(none.Health().state, TransportState::kUnconfigured);
  EXPECT_EQ(SignalingStateCode(none.Health().state), "disabled");
  EXPECT_EQ(none.PublishHostAdvertisement({}, Secret(), HostAdvertisement{kRelay, 1, {}, "", {}}).error_text(),
            "no signaling transport configured");
}

TEST(HTTPTransport, StopEndsASubscriptionPromptly) {
  NtfyStandIn s({"--keepalive", "5"});
  REQUIRE_STANDIN(s);
  auto t = Single(s.url());
  auto w = std::make_unique<Watch>(*t);
  ASSERT_TRUE(WaitFor([&] { return t->Health().state == TransportState::kLive; }));
  auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace ombrix::signaling
