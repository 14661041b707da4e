// The media path end to end inside one process: console socket -> stream
// socket -> pump -> pacer -> downlink loop -> phone socket, all on
// loopback, the relay on virtual time (paced packets only leave when the
// test moves the clock). The pump's own rules are in stream_test.cc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "protocol/fec.h"
#include "protocol/rs_fec.h"
#include "support/media_test_support.h"

namespace ombrix::relay {
namespace {

namespace pr = ombrix::protocol;
using testing::AudioPacket;
using testing::ConsoleSocket;
using testing::kNoPacing;
using testing::StreamFixture;
using testing::Streaming;
using testing::VideoPacket;

std::vector<uint8_t> Nack(std::initializer_list<uint16_t> seqs) {
  std::vector<uint16_t> v(seqs);
  return pr::EncodeNack(v);
}

struct Media {
  uint16_t seq;
  uint8_t flags;
  std::vector<uint8_t> payload;
};
std::optional<Media> AsMedia(const pr::Opened& o) {
  if (o.type != pr::kTypeMedia) return std::nullopt;
  auto m = pr::DecodeMedia(o.plaintext);
  if (!m) return std::nullopt;
  return Media{m->seq, m->flags, {m->payload.begin(), m->payload.end()}};
}

TEST(Downlink, MediaArrivesInOrderByteIdenticalAndUplinkIsDeduplicated) {
  Streaming t(kNoPacing);
  ASSERT_TRUE(t.ok);
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t i = 0; i < 40; i++) {
    sent.push_back(VideoPacket(1, i, 40, 200 + i * 20, static_cast<uint8_t>(i)));
    t.Console(sent.back());
  }
  auto got = t.f.TakeMedia(sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); i++) {
    auto m = AsMedia(got[i]);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->seq, i);
    EXPECT_EQ(m->flags, 0);
    EXPECT_EQ(m->payload, sent[i]) << i;
  }
  auto s = t.f.Session();
  EXPECT_EQ(RelayServerPeer::counters(*s).packets.load(), sent.size() + 1);  // and the uplink "start"

  // Uplink sent twice with the duplicate flag reaches the console once; a
  // later sequence number with the flag still passes.
  auto up = [&](uint16_t seq, uint8_t flags, const std::string& text) {
    t.f.phone->send(pr::kTypeMedia,
                    pr::EncodeMedia(seq, flags, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  };
  up(7, pr::kMediaFlagDuplicated, "seven");
  up(7, pr::kMediaFlagDuplicated, "seven");
  up(8, pr::kMediaFlagDuplicated, "eight");
  std::vector<std::string> atConsole;
  while (auto d = t.f.console.ReceiveFrom(80)) atConsole.emplace_back(d->data.begin(), d->data.end());
  EXPECT_EQ(atConsole, (std::vector<std::string>{"seven", "eight"}));
  EXPECT_EQ(RelayServerPeer::counters(*s).uplinkDedupDropped.load(), 1u);
}

TEST(Downlink, AudioOvertakesQueuedVideo) {
  Streaming t(0x7F);  // pacing on: the bucket holds 2800 bytes while time stands still
  ASSERT_TRUE(t.ok);
  constexpr int kVideo = 30;
  for (uint16_t i = 0; i < kVideo; i++) t.Console(VideoPacket(1, i, kVideo, 1200, static_cast<uint8_t>(i)));
  const auto audio = AudioPacket(120, 9);
  t.Console(audio);

  std::vector<Media> got;
  for (int step = 0; step < 400 && got.size() < kVideo + 1; step++) {
    for (auto& o : t.f.TakeMedia(kVideo + 1 - got.size(), 20)) {
      if (auto m = AsMedia(o)) got.push_back(*m);
    }
    // Only once the audio packet is out does time move on.
    bool audioSeen = std::any_of(got.begin(), got.end(), [&](const Media& m) { return m.payload == audio; });
    if (audioSeen) t.f.clock.Advance(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(got.size(), kVideo + 1u);
  size_t audioAt = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].seq, i);  // numbered in the order they leave
    if (got[i].payload == audio) audioAt = i;
  }
  EXPECT_LE(audioAt, 5u) << "audio waited behind queued video";
  // Video keeps its own order.
  uint8_t next = 0;
  for (const Media& m : got) {
    if (m.payload[0] != pr::kConsolePacketVideo) continue;
    EXPECT_EQ(m.payload, VideoPacket(1, next, kVideo, 1200, next));
    next++;
  }
}

TEST(Downlink, StopEndsTheLoopWithPacketsStillQueued) {
  Streaming t(0x7F);  // pacing on, time frozen: most of the burst waits in the pacer
  ASSERT_TRUE(t.ok);
  for (uint16_t i = 0; i < 20; i++) t.Console(VideoPacket(1, i, 20, 1200, static_cast<uint8_t>(i)));
  t.Console(AudioPacket(100, 1));  // leaves at once: the pump has read all 21 by then
  size_t early = 0;
  for (int i = 0; i < 50 && early < 3; i++) early += t.f.TakeMedia(1, 20).size();
  ASSERT_GE(early, 3u);
  auto s = t.f.Session();
  ASSERT_GT(RelayServerPeer::Downlink(*s).pacedLen, 10u);
  t.f.SendReliable(pr::kChannelControl, pr::kCtrlStopRequest, "");
  ASSERT_TRUE(t.f.Await(pr::kChannelControl, pr::kCtrlStopAck));
  // Time moves on far enough for the whole burst, but nothing more leaves.
  for (int i = 0; i < 20; i++) {
    t.f.clock.Advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(t.f.TakeMedia(1, 10).empty());
  }
  EXPECT_EQ(RelayServerPeer::counters(*s).packets.load(), early + 1);  // and the uplink "start"
}

TEST(Downlink, NackAnsweredFromTheRingWithinTheAgeLimitOnly) {
  Streaming t(kNoPacing);
  ASSERT_TRUE(t.ok);
  std::vector<std::vector<uint8_t>> sent;
  for (uint16_t i = 0; i < 4; i++) {
    sent.push_back(VideoPacket(1, i, 4, 300, static_cast<uint8_t>(i + 50)));
    t.Console(sent.back());
  }
  ASSERT_EQ(t.f.TakeMedia(4).size(), 4u);
  auto s = t.f.Session();
  // 150 ms after sending: answered with the first sequence number and flag 1.
  t.f.clock.Advance(std::chrono::milliseconds(150));
  t.f.phone->send(pr::kTypeNack, Nack({1}));
  auto r = t.f.TakeMedia(1);
  ASSERT_EQ(r.size(), 1u);
  auto m = AsMedia(r[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 1);
  EXPECT_EQ(m->flags, pr::kMediaFlagRetransmit);
  EXPECT_EQ(m->payload, sent[1]);
  // The retransmission did not enter the ring again.
  EXPECT_EQ(RelayServerPeer::Downlink(*s).nextSeq, 4);
  // The downlink task counts the resend just after sending it: give it a
  // (bounded) moment on a loaded machine.
  for (int i = 0; i < 200 && RelayServerPeer::counters(*s).nacks.load() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(RelayServerPeer::counters(*s).nacks.load(), 1u);
  // Exactly at 200 ms still answered; past it never.
  t.f.clock.Advance(std::chrono::milliseconds(50));
  t.f.phone->send(pr::kTypeNack, Nack({2}));
  ASSERT_EQ(t.f.TakeMedia(1).size(), 1u);
  t.f.clock.Advance(std::chrono::milliseconds(1));
  t.f.phone->send(pr::kTypeNack, Nack({3, 0}));
  EXPECT_TRUE(t.f.TakeMedia(1, 80).empty());
  for (int i = 0; i < 200 && RelayServerPeer::counters(*s).nacks.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(RelayServerPeer::counters(*s).nacks.load(), 2u);
}

// Parity kind by capability: RS alone when both FEC bits are negotiated.
TEST(Downlink, ParityFollowsCapabilitiesAndRepairsTheSources) {
  struct Case {
    const char* name;
    uint16_t caps;
    uint8_t parityType;
  } cases[] = {
      {"XOR and RS negotiated", pr::kCapXORFEC | pr::kCapRSFEC, pr::kTypeRSParity},
      {"XOR only", pr::kCapXORFEC, pr::kTypeXORParity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streaming t(c.caps);
    ASSERT_TRUE(t.ok);
    // A NACK raises protection to level 1 (XOR group 10, RS 12 + 1).
    t.f.phone->send(pr::kTypeNack, Nack({0}));
    std::vector<std::vector<uint8_t>> sent;
    for (uint16_t i = 0; i < 24; i++) {
      sent.push_back(VideoPacket(3, i, 30, 400 + 7 * i, static_cast<uint8_t>(i * 3)));
      t.Console(sent.back());
    }
    std::vector<Media> media;
    std::vector<std::vector<uint8_t>> parity;
    for (auto& o : t.f.TakeMedia(24 + 2, 300)) {
      if (auto m = AsMedia(o)) {
        media.push_back(*m);
      } else {
        EXPECT_EQ(o.type, c.parityType);
        parity.push_back(o.plaintext);
      }
    }
    ASSERT_EQ(media.size(), 24u);
    ASSERT_EQ(parity.size(), 2u);
    // Lose one source of each group/block and rebuild it from the parity.
    for (const std::vector<uint8_t>& p : parity) {
      if (c.parityType == pr::kTypeRSParity) {
        auto f = pr::RSFECFrame::Decode(p);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->SourceCount, 12);
        const int lost = 5;
        std::vector<std::optional<std::span<const uint8_t>>> src;
        for (int i = 0; i < f->SourceCount; i++) {
          if (i == lost) {
            src.push_back(std::nullopt);
          } else {
            src.push_back(std::span<const uint8_t>(sent[static_cast<uint16_t>(f->BaseSeq + i)]));
          }
        }
        auto rec = pr::RecoverRSBlock(src, std::span<const pr::RSFECFrame>(&*f, 1));
        ASSERT_TRUE(rec.ok()) << rec.error_text();
        ASSERT_EQ(rec->size(), 1u);
        EXPECT_EQ((*rec)[0].Payload, sent[static_cast<uint16_t>(f->BaseSeq + lost)]);
      } else {
        auto f = pr::XORParityFrame::Decode(p);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->Count, 10);
        std::vector<std::span<const uint8_t>> others;
        for (int j = 1; j < f->Count; j++) others.push_back(sent[f->CoveredSeq(j)]);
        auto rec = pr::RecoverXORLoss(*f, others);
        ASSERT_TRUE(rec);
        EXPECT_EQ(*rec, sent[f->CoveredSeq(0)]);
      }
    }
  }
}

TEST(Downlink, SecondOpenRestartsNumberingAndResetsProtection) {
  Streaming t(kNoPacing);
  ASSERT_TRUE(t.ok);
  for (uint16_t i = 0; i < 3; i++) t.Console(VideoPacket(1, i, 3, 100, 1));
  ASSERT_EQ(t.f.TakeMedia(3).size(), 3u);
  t.f.phone->send(pr::kTypeNack, Nack({0, 1, 2, 0, 1}));  // level 2
  auto s = t.f.Session();
  {
    const auto dl = RelayServerPeer::Downlink(*s);
    EXPECT_GE(dl.fecLevel, 1);
    EXPECT_TRUE(dl.desiredRSFEC.IsEnabled());
  }
  (void)t.f.TakeMedia(10, 50);  // the retransmissions

  ASSERT_TRUE(t.f.OpenConsole());
  {
    const auto dl = RelayServerPeer::Downlink(*s);
    EXPECT_EQ(dl.streamGen, 2u);
    EXPECT_EQ(dl.nextSeq, 0);
    EXPECT_EQ(dl.fecLevel, 0);
    EXPECT_FALSE(dl.desiredRSFEC.IsEnabled());
    EXPECT_EQ(dl.desiredFEC, pr::FECConfig{});
    EXPECT_FALSE(dl.hasSeenVideo);
    EXPECT_FALSE(dl.lossy);
  }
  // The first stream's socket is closed: nothing sent to it comes through.
  t.Console(VideoPacket(9, 0, 1, 100, 9));
  EXPECT_TRUE(t.f.TakeMedia(1, 80).empty());
  auto second = t.f.Uplink("again");
  ASSERT_TRUE(second);
  EXPECT_NE(second->port, t.relayStream.port);
  const auto p = VideoPacket(2, 0, 1, 120, 2);
  t.f.console.SendTo(p, *second);
  auto got = t.f.TakeMedia(1);
  ASSERT_EQ(got.size(), 1u);
  auto m = AsMedia(got[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 0);
  EXPECT_EQ(m->payload, p);
}

TEST(Downlink, EveryPacketDroppedOnOverflowIsAGapThePhoneCanNack) {
  Streaming t(0x7F & ~(pr::kCapXORFEC | pr::kCapRSFEC));  // pacing on, no parity
  ASSERT_TRUE(t.ok);
  auto s = t.f.Session();
  constexpr int kBurst = pr::DownlinkPacer::kMaxPacedPackets + 160;
  std::map<std::vector<uint8_t>, int> sent;  // payload -> times received
  for (int i = 0; i < kBurst; i++) {
    auto p = VideoPacket(1, static_cast<uint16_t>(i), kBurst, 1000, static_cast<uint8_t>(i));
    p[p.size() - 2] = static_cast<uint8_t>(i >> 8);
    p[p.size() - 1] = static_cast<uint8_t>(i);
    sent[p] = 0;
    t.Console(p);
    // Let the pump keep up, so the stream socket's own buffer never drops.
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Wait until the pump has taken the whole burst (queued + numbered).
  for (int i = 0; i < 400; i++) {
    auto v = RelayServerPeer::Downlink(*s);
    if (v.pacedLen + v.nextSeq >= static_cast<size_t>(kBurst)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t dropped = RelayServerPeer::downlink(*s).DroppedPackets();
  EXPECT_GE(dropped, 100u);

  // Drain in 1 ms steps of virtual time (well inside the NACK age limit).
  std::map<uint16_t, std::vector<uint8_t>> fresh;
  for (int step = 0; step < 150; step++) {
    t.f.clock.Advance(std::chrono::milliseconds(1));
    for (auto& o : t.f.TakeMedia(100000, 15)) {
      if (auto m = AsMedia(o)) fresh[m->seq] = m->payload;
    }
    if (RelayServerPeer::Downlink(*s).pacedLen == 0 && step > 5) break;
  }
  for (auto& o : t.f.TakeMedia(100000, 50)) {
    if (auto m = AsMedia(o)) fresh[m->seq] = m->payload;
  }
  const uint16_t next = RelayServerPeer::Downlink(*s).nextSeq;
  ASSERT_EQ(next, kBurst) << "every packet got a number, dropped or not";
  std::vector<uint16_t> gaps;
  for (uint16_t q = 0; q < next; q++) {
    if (!fresh.count(q)) gaps.push_back(q);
  }
  EXPECT_EQ(gaps.size(), dropped);
  EXPECT_EQ(RelayServerPeer::counters(*s).downlinkDropped.load(), dropped);
  EXPECT_EQ(t.f.relay->Snapshot()["downlinkDropped"].get<uint64_t>(), dropped);
  EXPECT_EQ(t.f.WaitLogCount("会话下行队列已满", 1), 1);

  // The phone asks for the gaps (in NACKs of at most 48, the honoured
  // count) and gets each back.
  std::map<uint16_t, std::vector<uint8_t>> repaired;
  for (size_t i = 0; i < gaps.size(); i += pr::kMaxNackHonoured) {
    std::vector<uint16_t> part(gaps.begin() + i, gaps.begin() + std::min(gaps.size(), i + pr::kMaxNackHonoured));
    t.f.phone->send(pr::kTypeNack, pr::EncodeNack(part));
    for (int step = 0; step < 40 && repaired.size() < i + part.size(); step++) {
      for (auto& o : t.f.TakeMedia(part.size(), 20)) {
        auto m = AsMedia(o);
        if (m && m->flags == pr::kMediaFlagRetransmit) repaired[m->seq] = m->payload;
      }
    }
  }
  EXPECT_EQ(repaired.size(), gaps.size());
  for (auto& [seq, p] : fresh) {
    ASSERT_TRUE(sent.count(p)) << seq;
    sent[p]++;
  }
  for (auto& [seq, p] : repaired) {
    ASSERT_TRUE(sent.count(p)) << seq;
    sent[p]++;
  }
  // Each console packet reached the phone exactly once, fresh or repaired,
  // in console order by sequence number.
  int missing = 0, twice = 0;
  for (auto& [p, n] : sent) {
    missing += n == 0;
    twice += n > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  for (uint16_t q = 0; q < next; q++) {
    const auto& p = fresh.count(q) ? fresh[q] : repaired[q];
    const int idx = (p[p.size() - 2] << 8) | p[p.size() - 1];
    EXPECT_EQ(idx, q);
  }
}

// The media threads (receive task, console pump, downlink) pin themselves:
// their timer slack reads 1 ns, unless the relay runs without side effects.
TEST(MediaThreads, PinnedToAPreciseTimerUnlessSideEffectsAreOff) {
  if (::access("/proc/self/timerslack_ns", R_OK) != 0) GTEST_SKIP() << "no timerslack_ns";
  auto slackByName = [] {
    std::map<std::string, std::set<std::string>> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::string name, slack;
      std::ifstream(dir + "/comm") >> name;
      // /proc/TID is the thread itself (the task directory has no slack file).
      std::ifstream(std::string("/proc/") + e->d_name + "/timerslack_ns") >> slack;
      if (name.rfind("ombrix-", 0) == 0) out[name].insert(slack);
    }
    ::closedir(d);
    return out;
  };
  // The threads the relay starts inherit this thread's slack unless pinned.
  ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL), 0);
  for (bool effects : {true, false}) {
    SCOPED_TRACE(effects ? "side effects on" : "side effects off");
    testing::StreamFixtureOptions fo;
    fo.sideEffects = effects;
    Streaming t(kNoPacing, fo);
    ASSERT_TRUE(t.ok);
    t.Console(AudioPacket(60, 1));
    ASSERT_EQ(t.f.TakeMedia(1).size(), 1u);
    auto got = slackByName();
    for (const char* name : {"ombrix-recv", "ombrix-pump", "ombrix-downlink"}) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got[name], std::set<std::string>{effects ? "1" : "50000"}) << name;
    }
  }
  (void)::prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
}

}  // namespace
}  // namespace ombrix::relay
