// Phone sessions end to end, the reliable channel: frames built by hand
// (order, duplicates, parking window, fragments, the reassembly limit),
// control requests through the client library, and the relay's resends and
// dead-channel end on virtual time (the test plays the 15 ms ticker) and on
// the real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/random.h"
#include "support/sessions_support.h"

namespace ombrix::sessions_test {
namespace {

[[maybe_unused]] const bool kPinned = PinToOneCpu();

// ---------------------------------------------------------------------------
// Reliable channel, with frames built by hand where the client's own channel
// would be too polite (out of order, duplicates, far ahead, fragments).

class ReliableE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r.ok()) << r.error;
    phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
    peer = std::make_unique<SessionPeer>(*phone, r.pairing);
  }
  // Sends one reliable data frame; the relay's answers to it, opened.
  std::vector<pr::Opened> Send(const std::vector<uint8_t>& frame) {
    return peer->ExchangeOpened(peer->Next(pr::kTypeReliableData, frame));
  }
  // Sends one frame and gives the ack it got (exactly one is expected).
  std::optional<pr::AckPayload> Ack(const std::vector<uint8_t>& frame) {
    auto replies = Send(frame);
    std::optional<pr::AckPayload> ack;
    int acks = 0;
    for (auto& o : replies) {
      if (o.type != pr::kTypeReliableAck) continue;
      acks++;
      ack = pr::DecodeAck(o.plaintext);
    }
    EXPECT_EQ(acks, 1);
    return ack;
  }
  // Many frames in chunks, each chunk closed by a sentinel so the relay's
  // receive buffer never overflows.
  void SendMany(const std::vector<std::vector<uint8_t>>& frames) {
    for (size_t i = 0; i < frames.size(); i++) {
      phone->SendRaw(peer->Next(pr::kTypeReliableData, frames[i]));
      if (i % 32 == 31 || i + 1 == frames.size()) {
        ASSERT_TRUE(peer->SyncByPing());
      }
    }
  }
  // Messages the relay delivered on this session so far.
  std::vector<pr::DeliveredMessage> Delivered() {
    std::vector<pr::DeliveredMessage> out;
    for (auto& [id, m] : r.Tapped())
      if (id == peer->id()) out.push_back(m);
    return out;
  }

  LoopbackRelay r;
  std::unique_ptr<phone::PhoneClient> phone;
  std::unique_ptr<SessionPeer> peer;
};

TEST_F(ReliableE2E, OutOfOrderDuplicatesAndTheParkingWindow) {
  const struct {
    uint32_t seq;
    uint32_t ackNext;
    uint32_t ackBitmap;
    size_t deliveredAfter;
  } steps[] = {
      {2, 0, 0x2, 0},   // parked; the bitmap names 0 + 1 + 1
      {1, 0, 0x3, 0},   // parked
      {0, 3, 0, 3},     // 0, 1, 2 delivered in order
      {1, 3, 0, 3},     // duplicate of a delivered frame: the current ack only
      {67, 3, 0, 3},    // 64 ahead: not kept
      {66, 3, 0, 3},    // 63 ahead: kept, beyond the bitmap's reach
      {35, 3, 1u << 31, 3},  // c + 32: the bitmap's last bit
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    auto ack = Ack(Frame(s.seq, 0, static_cast<uint8_t>(0xE0 + s.seq % 16), 0, "m" + std::to_string(s.seq)));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->nextExpected, s.ackNext);
    EXPECT_EQ(ack->bitmap, s.ackBitmap);
    EXPECT_EQ(Delivered().size(), s.deliveredAfter);
  }
  auto d = Delivered();
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(Text(d[i].Body), "m" + std::to_string(i));
    EXPECT_EQ(d[i].SubType, 0xE0 + i);
  }
  // Filling 3..65 releases everything up to the parked 66; 67 was dropped.
  std::vector<std::vector<uint8_t>> fill;
  for (uint32_t seq = 3; seq <= 65; seq++)
    if (seq != 35) fill.push_back(Frame(seq, 0, 0xD0, 0, "m" + std::to_string(seq)));
  SendMany(fill);
  d = Delivered();
  ASSERT_EQ(d.size(), 67u);
  for (uint32_t i = 0; i < d.size(); i++) EXPECT_EQ(Text(d[i].Body), "m" + std::to_string(i)) << i;
  auto ack = Ack(Frame(67, 0, 0xD0, 0, "m67"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, 68u);
  EXPECT_EQ(Delivered().size(), 68u);
}

TEST_F(ReliableE2E, FragmentsAreJoinedPerChannelWhateverTheirArrivalOrder) {
  std::string big(1801, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // Message on channel 0 in three pieces (flags 1, 1, 0), interleaved with a
  // one-piece message on channel 2 (no bridge open: only delivered), sent
  // last piece first.
  auto f0 = Frame(0, 0, 0xC0, 1, big.substr(0, 900));
  auto f1 = Frame(1, 2, 0x51, 0, "other channel");
  auto f2 = Frame(2, 0, 0xC0, 1, big.substr(900, 900));
  auto f3 = Frame(3, 0, 0xC1, 0, big.substr(1800));
  for (auto* f : {&f3, &f2, &f1}) ASSERT_TRUE(Ack(*f));
  EXPECT_TRUE(Delivered().empty());
  auto ack = Ack(f0);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, 4u);
  auto d = Delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Channel, 2);
  EXPECT_EQ(Text(d[0].Body), "other channel");
  EXPECT_EQ(d[1].Channel, 0);
  EXPECT_EQ(d[1].SubType, 0xC1);  // the last piece names the message
  EXPECT_EQ(Text(d[1].Body), big);

  // An empty message is one frame with an empty body.
  ASSERT_TRUE(Ack(Frame(4, 0, 0xC2, 0, "")));
  d = Delivered();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_TRUE(d[2].Body.empty());
  // Fewer than 11 bytes is no frame: no ack, nothing delivered.
  auto replies = Send(std::vector<uint8_t>(10, 0));
  EXPECT_TRUE(replies.empty());
}

TEST_F(ReliableE2E, MessagesOverTheReassemblyLimitAreDroppedWholeAndTheNextStartsClean) {
  // 262144 bytes is the most the relay joins per channel.
  const size_t limit = 262144;
  uint32_t seq = 0;
  auto message = [&](size_t size, uint8_t sub) {
    std::vector<std::vector<uint8_t>> frames;
    std::string body(size, static_cast<char>(sub));
    for (size_t off = 0; off < size || (size == 0 && off == 0); off += 900) {
      const bool last = off + 900 >= size;
      frames.push_back(Frame(seq++, 0, sub, last ? 0 : 1, body.substr(off, 900)));
      if (last) break;
    }
    return frames;
  };
  SendMany(message(limit, 0xA1));
  SendMany(message(limit + 1, 0xA2));
  SendMany(message(5, 0xA3));
  auto ack = Ack(Frame(seq, 0, 0xA4, 0, "x"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, seq + 1) << "every frame is acknowledged, dropped or not";
  auto d = Delivered();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].SubType, 0xA1);
  EXPECT_EQ(d[0].Body.size(), limit);
  EXPECT_EQ(d[1].SubType, 0xA3);
  EXPECT_EQ(Text(d[1].Body), std::string(5, '\xA3'));
  EXPECT_EQ(d[2].SubType, 0xA4);
}

// Spraying every channel number with first fragments that never end: only
// the channels the relay serves buffer anything, and all of them together
// stay under the session's reassembly total.
TEST_F(ReliableE2E, ChannelByteSprayingStaysUnderTheReassemblyCap) {
  auto s = relay::RelayServerPeer::findSession(*r.relay, peer->id());
  ASSERT_TRUE(s);
  uint32_t seq = 0;
  std::vector<std::vector<uint8_t>> frames;
  const std::string piece(900, 'S');
  for (int ch = 0; ch < 256; ch++) {
    // Served channels get far more than their share of the total.
    const int count = ch <= pr::kChannelUDPBridge ? 260 : 4;
    for (int i = 0; i < count; i++) frames.push_back(Frame(seq++, static_cast<uint8_t>(ch), 0xB0, 1, piece));
  }
  SendMany(frames);
  auto ack = Ack(Frame(seq, 0x77, 0xB1, 0, "x"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->nextExpected, seq + 1) << "every frame is acknowledged";
  const size_t held = relay::RelayServerPeer::reliable(*s).ReassemblyBytes();
  std::printf("sprayed %u frames over 256 channels: %zu bytes held for reassembly (cap %zu)\n", seq, held,
              pr::kReliableReassemblyTotalCap);
  EXPECT_LE(held, pr::kReliableReassemblyTotalCap);
  EXPECT_GT(held, pr::kReliableReassemblyCap) << "the served channels do buffer";
  EXPECT_TRUE(Delivered().empty());
}

// A phone that asks and never acknowledges: answers stop at the channel's
// caps (the requests beyond them go unanswered; the session lives on), and
// the retransmission tick resends them without holding the relay lock for
// the work. The longest wait for the relay lock during the ticks is printed
// (a figure of this build and machine, not a timed assertion).
TEST_F(ReliableE2E, ThirtyThousandUnacknowledgedRequestsStopAtTheCapAndResendOutsideTheRelayLock) {
  auto s = relay::RelayServerPeer::findSession(*r.relay, peer->id());
  ASSERT_TRUE(s);
  constexpr uint32_t kRequests = 30000;
  std::vector<std::vector<uint8_t>> frames;
  frames.reserve(kRequests);
  for (uint32_t seq = 0; seq < kRequests; seq++) frames.push_back(Frame(seq, pr::kChannelControl, pr::kCtrlConsoleListRequest, 0, ""));
  SendMany(frames);
  EXPECT_EQ(relay::RelayServerPeer::reliable(*s).UnackedCount(), pr::kReliableMaxUnackedFrames);
  EXPECT_EQ(relay::RelayServerPeer::reliable(*s).RefusedCount(), kRequests - pr::kReliableMaxUnackedFrames);
  std::printf("%u unacknowledged requests: %zu frames (%zu bytes) queued, %llu answers refused\n", kRequests,
              relay::RelayServerPeer::reliable(*s).UnackedCount(), relay::RelayServerPeer::reliable(*s).UnackedBytes(),
              static_cast<unsigned long long>(relay::RelayServerPeer::reliable(*s).RefusedCount()));

  // Ticks with every frame due, while another thread keeps taking the
  // relay lock and notes its longest wait.
  std::atomic<bool> done{false};
  std::atomic<int64_t> longestWaitNs{0};
  std::thread prober([&] {
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto l = relay::RelayServerPeer::Lock(*r.relay); }
      const int64_t w = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      if (w > longestWaitNs.load()) longestWaitNs.store(w);
      std::this_thread::yield();
    }
  });
  double longestTickMs = 0;
  for (int i = 0; i < 20; i++) {
    r.clock.Advance(std::chrono::milliseconds(600));
    const auto t0 = std::chrono::steady_clock::now();
    relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
    longestTickMs = std::max(longestTickMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  done = true;
  prober.join();
  std::printf("retransmission ticks resending %zu frames each: longest tick %.2f ms, longest relay-lock wait %.3f ms\n",
              pr::kReliableMaxUnackedFrames, longestTickMs, static_cast<double>(longestWaitNs.load()) / 1e6);
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1) << "the session lives on until its frames run out of resends";
  EXPECT_EQ(relay::RelayServerPeer::reliable(*s).UnackedCount(), pr::kReliableMaxUnackedFrames);
}

TEST_F(ReliableE2E, ControlRequestsGetAnswersOnTheChannel) {
  // Hand-built request: the ack comes first, then the answer, which
  // piggybacks the acknowledgement of the request.
  auto replies = Send(Frame(0, pr::kChannelControl, pr::kCtrlConsoleListRequest, 0, ""));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type, pr::kTypeReliableAck);
  ASSERT_EQ(replies[1].type, pr::kTypeReliableData);
  auto f = pr::DecodeReliableFrame(replies[1].plaintext);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 0u);
  EXPECT_EQ(f->ack, 1u);
  EXPECT_EQ(f->channel, pr::kChannelControl);
  EXPECT_EQ(f->subType, pr::kCtrlConsoleList);
  EXPECT_EQ(f->flags, 0);
  EXPECT_EQ(Text(f->body), "[]");
}

TEST(ReliableClient, TheClientLibraryGetsTheConsoleListAndTheServiceCatalog) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  auto list = phone->Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList, 2000ms);
  ASSERT_TRUE(list.ok()) << list.error_text();
  EXPECT_EQ(Text(list->Body), "[]");
  auto catalog =
      phone->Request(pr::kChannelControl, pr::kCtrlServiceCatalogRequest, {}, pr::kCtrlServiceCatalog, 2000ms);
  ASSERT_TRUE(catalog.ok()) << catalog.error_text();
  auto j = base::ParseJson(Text(catalog->Body));
  ASSERT_TRUE(j && j->is_object()) << Text(catalog->Body);
}

// ---------------------------------------------------------------------------
// Retransmissions and the dead channel, on virtual time: the test plays the
// relay's 15 ms ticker, the datagrams travel over the real sockets.

struct Resend {
  int64_t atMs;
  uint32_t seq;
  uint32_t ack;
  std::string body;
};

class ReliableTimers : public ReliableE2E {
 protected:
  // The relay's answer to a console list request, sent at virtual time t0.
  void RequestConsoleList() {
    t0 = r.clock.Now();
    auto replies = Send(Frame(0, pr::kChannelControl, pr::kCtrlConsoleListRequest, 0, ""));
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(replies[1].type, pr::kTypeReliableData);
  }
  // One 15 ms tick; the reliable frames it sent.
  std::vector<Resend> Tick() {
    r.clock.Advance(15ms);
    relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
    std::vector<Resend> out;
    for (auto& d : DrainQueued(phone->fd())) {
      auto o = peer->Open(d);
      EXPECT_TRUE(o);
      if (!o) continue;
      EXPECT_EQ(o->type, pr::kTypeReliableData);
      auto f = pr::DecodeReliableFrame(o->plaintext);
      EXPECT_TRUE(f);
      if (!f) continue;
      out.push_back({ElapsedMs(), f->seq, f->ack, Text(f->body)});
    }
    return out;
  }
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(r.clock.Now() - t0).count();
  }
  base::MonoTime t0{};
};

TEST_F(ReliableTimers, ResendsOnTheFifteenMillisecondGridUntilTheChannelIsDead) {
  RequestConsoleList();
  std::vector<Resend> resends;
  bool sentSecond = false;
  int64_t endedAt = -1;
  while (ElapsedMs() < 15000) {
    for (auto& x : Tick()) resends.push_back(x);
    if (r.relay->ActiveSessionCount() == 0) {
      endedAt = ElapsedMs();
      break;
    }
    // The phone keeps talking (pings do not keep a dead channel alive) and
    // once sends a frame of its own, which later resends acknowledge.
    if (ElapsedMs() % 3000 == 0) {
      ASSERT_TRUE(peer->SyncByPing());
    }
    if (!sentSecond && resends.size() == 3) {
      ASSERT_TRUE(Ack(Frame(1, 5, 0x55, 0, "phone frame")));
      sentSecond = true;
    }
  }
  std::vector<int64_t> want = {150, 375, 720, 1230};
  for (int64_t t = 1830; want.size() < 24; t += 600) want.push_back(t);
  std::vector<int64_t> got;
  for (auto& x : resends) got.push_back(x.atMs);
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < resends.size(); i++) {
    EXPECT_EQ(resends[i].seq, 0u);
    EXPECT_EQ(resends[i].body, "[]");
    EXPECT_EQ(resends[i].ack, i < 3 ? 1u : 2u) << "resend " << i + 1;
  }
  EXPECT_EQ(endedAt, 13245) << "the first check after the 24th resend ends the session";
  EXPECT_EQ(r.Messages().back(), "会话已超时清理（ombrix-phone，共转发 0 包，NACK 补包 0 次）");
  // No bye for a session that timed out, and nothing more.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(Tick().empty());
}

TEST_F(ReliableTimers, WhatReleasesARelayFrame) {
  const struct {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> payload;
    bool released;
  } cases[] = {
      {"ack datagram c = 1", pr::kTypeReliableAck, [] {
         auto a = pr::EncodeAck({1, 0});
         return std::vector<uint8_t>(a.begin(), a.end());
       }(), true},
      {"piggybacked ack 1 on a phone frame", pr::kTypeReliableData, Frame(1, 5, 1, 0, "", 1), true},
      {"ack c = 0 with bitmap 0x1 keeps frame 0", pr::kTypeReliableAck, [] {
         auto a = pr::EncodeAck({0, 1});
         return std::vector<uint8_t>(a.begin(), a.end());
       }(), false},
      {"ack of 7 bytes is ignored", pr::kTypeReliableAck, std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh session for each case
    RequestConsoleList();
    peer->Exchange(peer->Next(c.type, c.payload));
    size_t resends = 0;
    while (ElapsedMs() < 1000) resends += Tick().size();
    EXPECT_EQ(resends, c.released ? 0u : 3u);
  }
}

TEST(ReliableRealTicker, TheRelaysOwnTickerResendsOnTheRealClock) {
  // The production ticker task (no manual ticks): an unacknowledged answer
  // comes again after about 150 ms, then 225 ms later.
  LoopbackRelay r({.virtualTime = false});
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const auto t0 = std::chrono::steady_clock::now();
  auto replies = peer.ExchangeOpened(peer.Next(pr::kTypeReliableData, Frame(0, 0, pr::kCtrlConsoleListRequest, 0, "")));
  ASSERT_EQ(replies.size(), 2u);
  std::vector<double> at;
  while (at.size() < 2 && std::chrono::steady_clock::now() - t0 < 8s) {
    auto d = RecvRaw(phone->fd(), 100ms);
    if (!d) continue;
    auto o = peer.Open(*d);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->type, pr::kTypeReliableData);
    at.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ASSERT_EQ(at.size(), 2u);
  // Loose bounds: a shared machine may be late, never early.
  EXPECT_GE(at[0], 150);
  EXPECT_GE(at[1], 375);
}

TEST(ReliableClientTimers, TheClientLibraryAcknowledgesSoNothingIsResent) {
  LoopbackRelay r;
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  ASSERT_TRUE(phone->Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList, 2000ms).ok());
  ASSERT_TRUE(peer.SyncByPing());  // the client's ack has been handled
  for (int i = 0; i < 100; i++) {
    r.clock.Advance(15ms);
    relay::RelayServerPeer::tickRetransmitsAndTimeouts(*r.relay, r.clock.Now());
  }
  EXPECT_TRUE(DrainQueued(phone->fd()).empty());
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

}  // namespace
}  // namespace ombrix::sessions_test
