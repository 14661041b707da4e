// A bounded flood of random, bit-flipped, truncated and replayed datagrams at
// a running relay (real clock, its own ticker), from many source addresses
// on both loopback families, while two live phone sessions keep pinging:
// nothing answers the garbage, nothing is logged, resident memory stays flat
// and every ping is answered throughout.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"
#include "support/sessions_support.h"

// The sanitizer build keeps freed blocks in a quarantine (256 MB by
// default), which would read as growth of the resident set; a small one keeps
// the measurement about the relay. Environment settings still win.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "quarantine_size_mb=2"; }

namespace ombrix::sessions_test {
namespace {

[[maybe_unused]] const bool kPinned = PinToOneCpu();

constexpr int kFloodDatagrams = 100000;
constexpr int kWarmUpDatagrams = 20000;  // fills the allocator caches and the quarantine
constexpr int kBatch = 48;  // garbage datagrams between two pings
constexpr auto kTimeLimit = 90s;
// Resident growth allowed across the flood (allocator and page noise).
constexpr long kSlackKiB = 4 * 1024;

class Flood {
 public:
  Flood(LoopbackRelay& r, SessionPeer& live4, SessionPeer& live6, uint64_t seed)
      : r_(r), live4_(live4), live6_(live6), rng_(seed) {
    for (int i = 0; i < 6; i++) senders_.push_back(LoopbackSocket(i >= 4));
    // Templates: authentic datagrams of every kind the relay accepts, under
    // both keys, for the live sessions' ids.
    pr::Probe p;
    p.echo = 7;
    templates_.push_back(pr::SealWithAEAD(pr::kTypeProbe, 0, pr::RandomNonceCounter(false), pr::EncodeProbe(p),
                                          &live4.pairingAEAD()).value());
    pr::Hello h;
    base::RandomBytes(h.clientNonce);
    h.clientName = "flood";
    templates_.push_back(pr::SealWithAEAD(pr::kTypeHello, 0, pr::RandomNonceCounter(false), pr::EncodeHello(h),
                                          &live4.pairingAEAD()).value());
    uint64_t c = uint64_t{1} << 40;
    for (SessionPeer* s : {&live4, &live6}) {
      templates_.push_back(s->Seal(pr::kTypePing, std::vector<uint8_t>(16, 1), c++));
      templates_.push_back(s->Seal(pr::kTypeReliableData,
                                   pr::EncodeReliableFrame(0, 0, 0, pr::kCtrlConsoleListRequest, 0, {}), c++));
      templates_.push_back(s->Seal(pr::kTypeMedia, pr::EncodeMedia(1, 2, std::vector<uint8_t>(200, 3)), c++));
      templates_.push_back(s->Seal(pr::kTypeBye, {}, c++));
      templates_.push_back(s->Seal(pr::kTypePathProbe, pr::EncodePathProbe(1, 1200, 1200), c++));
    }
  }

  // One garbage datagram and the index of the sender socket it goes out on.
  std::vector<uint8_t> Next() {
    switch (rng_() % 5) {
      case 0: {  // random bytes, any length
        std::vector<uint8_t> d(rng_() % 1400);
        for (auto& b : d) b = static_cast<uint8_t>(rng_());
        return d;
      }
      case 1: {  // a plausible envelope: version, known type, maybe a live session id
        std::vector<uint8_t> d(34 + rng_() % 1300);
        for (auto& b : d) b = static_cast<uint8_t>(rng_());
        static constexpr uint8_t kTypes[] = {1, 2, 3, 4, 5, 6, 16, 17, 32, 33, 34, 35, 36, 37, 48, 49, 50, 51};
        d[0] = 0x01;
        d[1] = kTypes[rng_() % std::size(kTypes)];
        if (rng_() % 2) base::PutU64(d.data() + 2, (rng_() % 2 ? live4_ : live6_).id());
        return d;
      }
      case 2: {  // an authentic datagram with one to three distinct bits flipped
        std::vector<uint8_t> d = templates_[rng_() % templates_.size()];
        const size_t bits = d.size() * 8;
        const size_t first = rng_() % bits;
        std::set<size_t> flips{first};
        const size_t n = 1 + rng_() % 3;
        while (flips.size() < n) flips.insert(rng_() % bits);
        for (size_t bit : flips) d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        return d;
      }
      case 3: {  // an authentic datagram cut short
        const std::vector<uint8_t>& t = templates_[rng_() % templates_.size()];
        return std::vector<uint8_t>(t.begin(), t.begin() + static_cast<long>(rng_() % t.size()));
      }
      default: {  // a session datagram the relay has already accepted, from another address
        if (answered_.empty()) return {};
        return answered_[rng_() % answered_.size()];
      }
    }
  }

  // Sends n garbage datagrams, pinging from a live session after every
  // batch; false when a ping went unanswered or time ran out.
  bool Run(int n, std::chrono::steady_clock::time_point deadline) {
    for (int i = 0; i < n; i++) {
      const size_t s = rng_() % senders_.size();
      network::SendTo(senders_[s].fd(), Next(), s >= 4 ? r_.v6 : r_.v4);
      sent_++;
      if (i % kBatch == kBatch - 1 || i + 1 == n) {
        if (std::chrono::steady_clock::now() > deadline) {
          failure_ = "time limit passed after " + std::to_string(sent_) + " datagrams";
          return false;
        }
        if (!PingBoth()) return false;
      }
    }
    return true;
  }

  // Two pings from each live session (the second as the sentinel): each
  // answered, with nothing else arriving.
  bool PingBoth() {
    for (SessionPeer* s : {&live4_, &live6_}) {
      std::vector<uint8_t> ping(16);
      base::RandomBytes(ping);
      auto d = s->Next(pr::kTypePing, ping);
      auto before = s->Exchange(d);
      if (!before) {
        failure_ = "ping unanswered after " + std::to_string(sent_) + " datagrams";
        return false;
      }
      // Exactly the reply to d before the sentinel's.
      auto o = before->size() == 1 ? s->Open(before->front()) : std::nullopt;
      if (!o || o->type != pr::kTypePing || o->plaintext.size() != 16 ||
          !std::equal(ping.begin(), ping.begin() + 12, o->plaintext.begin())) {
        failure_ = std::to_string(before->size()) + " unexpected datagrams at a live phone after " +
                   std::to_string(sent_) + " datagrams";
        for (auto& b : *before)
          if (auto o = s->Open(b)) failure_ += ", type " + std::to_string(o->type);
        return false;
      }
      pings_++;
      if (answered_.size() < 64) answered_.push_back(d);
    }
    return true;
  }

  // Datagrams that reached any flood socket.
  size_t RepliesToGarbage() {
    size_t n = 0;
    for (auto& s : senders_) n += DrainQueued(s.fd()).size();
    return n;
  }

  int sent() const { return sent_; }
  const std::string& failure() const { return failure_; }
  int pings() const { return pings_; }

 private:
  LoopbackRelay& r_;
  SessionPeer& live4_;
  SessionPeer& live6_;
  std::mt19937_64 rng_;
  std::vector<network::UDPSocket> senders_;
  std::vector<std::vector<uint8_t>> templates_;
  std::vector<std::vector<uint8_t>> answered_;
  int sent_ = 0;
  int pings_ = 0;
  std::string failure_;
};

TEST(Flood, GarbageGetsNoReplyNoLogAndNoMemoryWhileSessionsStayAnswered) {
  LoopbackRelay r({.maxSessions = 2, .virtualTime = false});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone4 = r.Phone(false);
  auto phone6 = r.Phone(true);
  ASSERT_TRUE(phone4->Hello(HelloWith(), 2000ms).ok());
  ASSERT_TRUE(phone6->Hello(HelloWith(), 2000ms).ok());
  SessionPeer live4(*phone4, r.pairing), live6(*phone6, r.pairing);
  ASSERT_TRUE(live4.SyncByPing() && live6.SyncByPing());

  const uint64_t seed = base::RandomU64();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Flood flood(r, live4, live6, seed);
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

  ASSERT_TRUE(flood.Run(kWarmUpDatagrams, deadline)) << flood.failure();
  const auto logsBefore = r.Logs();
  const long rssBefore = ResidentKiB();
  ASSERT_GT(rssBefore, 0);

  ASSERT_TRUE(flood.Run(kFloodDatagrams, deadline))
      << flood.failure();
  const long rssAfter = ResidentKiB();

  EXPECT_EQ(flood.RepliesToGarbage(), 0u);
  EXPECT_EQ(r.Logs(), logsBefore);
  EXPECT_LE(rssAfter - rssBefore, kSlackKiB) << "VmRSS " << rssBefore << " -> " << rssAfter << " KiB";
  EXPECT_EQ(r.relay->ActiveSessionCount(), 2);
  for (SessionPeer* s : {&live4, &live6}) {
    auto v = r.View(s->id());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->clientAddr, SeenAs(s == &live4 ? *phone4 : *phone6)) << "a replay moved the session";
  }
  RecordProperty("datagrams", flood.sent());
  RecordProperty("pings", flood.pings());
  std::printf("flood: %d datagrams, %d pings answered, VmRSS %ld -> %ld KiB\n", flood.sent(), flood.pings(),
              rssBefore, rssAfter);
}

TEST(Flood, AuthenticProbesFromThousandsOfAddressesStayWithinTheReplyLimits) {
  // Probes are sealed under the pairing key but carry no replay protection:
  // copies can come from any (spoofed) source. The relay answers senders
  // that have not proven themselves at a bounded rate and keeps bounded
  // tables, while a live session goes on being answered.
  LoopbackRelay r({.virtualTime = false});
  ASSERT_TRUE(r.ok()) << r.error;
  // The relay's overall reply budget starts with its first unproven reply
  // (the hello-ack below).
  const auto t0 = std::chrono::steady_clock::now();
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms).ok());
  SessionPeer live(*phone, r.pairing);
  ASSERT_TRUE(live.SyncByPing());

  pr::Probe p;
  p.echo = 99;
  const auto probe =
      pr::SealWithAEAD(pr::kTypeProbe, 0, pr::RandomNonceCounter(false), pr::EncodeProbe(p), &live.pairingAEAD())
          .value();
  // Two rounds from different addresses: the first fills the relay's tables
  // to their bounds, the second must not make them (or memory) grow.
  constexpr int kAddressesPerRound = 8000;
  long rssAfterFirst = 0;
  for (int round = 1; round <= 2; round++) {
    for (int i = 0; i < kAddressesPerRound; i++) {
      const std::string addr = "127." + std::to_string(round) + "." + std::to_string(i / 250) + "." +
                               std::to_string(1 + i % 250) + ":0";
      auto sock = network::ListenUDP4OnInterface(addr, "");
      ASSERT_TRUE(sock.ok()) << addr;
      network::SendTo(sock->fd(), probe, r.v4);
      if (i % 64 == 63) {
        ASSERT_TRUE(live.SyncByPing()) << "after " << i + 1 << " probes of round " << round;
      }
    }
    ASSERT_TRUE(live.SyncByPing());
    if (round == 1) rssAfterFirst = ResidentKiB();
  }
  constexpr int kAddresses = 2 * kAddressesPerRound;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t withheld = ombrix::relay::RelayServerPeer::counters(*r.relay).unprovenRepliesDropped.load();
  const uint64_t answered = kAddresses - withheld;
  EXPECT_LE(static_cast<double>(answered + 1),  // + the hello-ack
            relay::kUnprovenReplyBurstTotal + relay::kUnprovenRepliesPerSecTotal * seconds + 1)
      << "pongs within the overall burst and rate (" << seconds << " s)";
  EXPECT_GT(answered, 0u);
  {
    auto l = ombrix::relay::RelayServerPeer::Lock(*r.relay);
    EXPECT_LE(ombrix::relay::RelayServerPeer::replyLimiter(*r.relay).trackedAddresses(), relay::kMaxReplyBuckets);
    EXPECT_LE(ombrix::relay::RelayServerPeer::probeLogThrottle(*r.relay).size(), relay::kMaxPingLogEntries);
  }
  EXPECT_LE(r.Logs().size(), relay::kMaxLogLines);
  EXPECT_LE(ResidentKiB() - rssAfterFirst, kSlackKiB)
      << "VmRSS " << rssAfterFirst << " -> " << ResidentKiB() << " KiB in the second round";
  std::printf("spoofed probes: %d addresses in %.2f s, %llu answered, %llu withheld\n", kAddresses, seconds,
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(withheld));
}

}  // namespace
}  // namespace ombrix::sessions_test
