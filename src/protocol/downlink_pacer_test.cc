#include "protocol/downlink_pacer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace ombrix::protocol {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using C = DownlinkClass;

const base::MonoTime kT0 = base::MonoTime{} + std::chrono::hours(1000);

// Default state: estimate 12 Mbit/s x 1.65 = 19.8 Mbit/s = 2475000 B/s, and
// a burst of 4 ms of that, 9900 bytes.
constexpr double kDefaultRate = 2475000;
constexpr double kDefaultBurst = 9900;

// Payloads carry a 16-bit tag in front so the tests can follow packets.
std::vector<uint8_t> Tagged(uint16_t tag, size_t size) {
  std::vector<uint8_t> p(std::max<size_t>(size, 2), 0xAB);
  base::PutU16(p.data(), tag);
  p.resize(size);
  return p;
}

void Enq(DownlinkPacer& p, base::MonoTime now, C kind, uint16_t tag, size_t size = 100) {
  p.Enqueue(now, Tagged(tag, size), kind, 0, now, false);
}

std::vector<uint16_t> Drain(DownlinkPacer& p, base::MonoTime now, int max = 0) {
  DequeueBatch out;
  p.DequeueDueInto(out, now, max);
  std::vector<uint16_t> tags;
  for (const auto& q : out) {
    tags.push_back(q.Payload.size() >= 2 ? base::GetU16(q.Payload.data()) : 0xFFFF);
  }
  return tags;
}

// ---- Queues and ordering ----

TEST(DownlinkPacerQueue, ImmediateLeaveByClassThenArrival) {
  DownlinkPacer p(true);
  const std::pair<C, uint16_t> in[] = {
      {C::kAudioMarker, 1}, {C::kAudio, 2}, {C::kControl, 3}, {C::kRetransmit, 4},
      {C::kControl, 5},     {C::kAudio, 6}, {C::kAudioMarker, 7},
  };
  for (auto [kind, tag] : in) Enq(p, kT0, kind, tag);
  EXPECT_EQ(p.ImmediateLen(), 7u);
  EXPECT_THAT(Drain(p, kT0), testing::ElementsAre(3, 5, 2, 6, 4, 1, 7));
  EXPECT_EQ(p.ImmediateLen(), 0u);
}

TEST(DownlinkPacerQueue, PacketFieldsSurviveTheQueue) {
  DownlinkPacer p(false);
  p.Enqueue(kT0, Tagged(1, 50), C::kRetransmit, 4711, kT0 - milliseconds(3), false);
  p.Enqueue(kT0, Tagged(2, 70), C::kFEC, 0, kT0 - milliseconds(2), true);
  DequeueBatch out;
  ASSERT_EQ(p.DequeueDueInto(out, kT0, 0), 2u);
  EXPECT_EQ(out[0].Kind, C::kRetransmit);
  EXPECT_EQ(out[0].RetransmitSeq, 4711);
  EXPECT_EQ(out[0].EnqueuedAt, kT0 - milliseconds(3));
  EXPECT_EQ(out[0].Payload, Tagged(1, 50));
  EXPECT_EQ(out[1].Kind, C::kFEC);
  EXPECT_TRUE(out[1].IsRSFEC);
  EXPECT_EQ(out[1].Payload, Tagged(2, 70));
}

TEST(DownlinkPacerQueue, AudioOvertakesQueuedVideo) {
  DownlinkPacer p(true);
  for (uint16_t i = 0; i < 20; i++) Enq(p, kT0, C::kVideo, i, 1200);
  // 2800 starting tokens let two 1200-byte packets out.
  EXPECT_THAT(Drain(p, kT0), testing::ElementsAre(0, 1));
  Enq(p, kT0 + microseconds(100), C::kAudio, 500, 200);
  auto next = Drain(p, kT0 + microseconds(100));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0], 500);
  EXPECT_EQ(p.PacedLen(), 18u);  // the bucket holds too few tokens for video
}

TEST(DownlinkPacerQueue, MaximumCountAndItsDefault) {
  DownlinkPacer p(false);
  for (uint16_t i = 0; i < 200; i++) Enq(p, kT0, C::kControl, i);
  EXPECT_EQ(Drain(p, kT0, 0).size(), 128u);
  EXPECT_EQ(Drain(p, kT0, -3).size(), 72u);

  for (uint16_t i = 0; i < 3; i++) Enq(p, kT0, C::kAudio, i);
  for (uint16_t i = 10; i < 20; i++) Enq(p, kT0, C::kVideo, i);
  EXPECT_THAT(Drain(p, kT0, 5), testing::ElementsAre(0, 1, 2, 10, 11));
  EXPECT_EQ(p.PacedLen(), 8u);
  EXPECT_EQ(p.PacedBytes(), 800);
}

TEST(DownlinkPacerQueue, WithoutPacingThePacedQueueLeavesAtOnce) {
  DownlinkPacer p(false);
  for (uint16_t i = 0; i < 100; i++) Enq(p, kT0, C::kVideo, i, 1400);
  EXPECT_EQ(p.PacedBytes(), 140000);
  EXPECT_EQ(p.NextWakeDelay(kT0).due, true);
  EXPECT_EQ(Drain(p, kT0).size(), 100u);
  EXPECT_EQ(p.PacedBytes(), 0);
  EXPECT_EQ(p.NextWakeDelay(kT0).due, false);
}

TEST(DownlinkPacerQueue, OverflowDropsParityFirstThenTheOldest) {
  struct Case {
    const char* name;
    int fecAt;  // position of the one parity packet, or -1
    uint16_t dropped;
  };
  for (const Case c : {Case{"parity in the middle", 500, 500}, Case{"parity at the tail", 1023, 1023},
                       Case{"no parity", -1, 0}}) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(false);
    for (int i = 0; i < 1024; i++) {
      Enq(p, kT0, i == c.fecAt ? C::kFEC : C::kVideo, static_cast<uint16_t>(i), 10 + i % 7);
    }
    const int64_t before = p.PacedBytes();
    Enq(p, kT0, C::kVideo, 2000, 10);
    EXPECT_EQ(p.PacedLen(), 1024u);
    EXPECT_EQ(p.PacedBytes(), before - (10 + c.dropped % 7) + 10);
    std::vector<uint16_t> want;
    for (int i = 0; i < 1024; i++) {
      if (i != c.dropped) want.push_back(static_cast<uint16_t>(i));
    }
    want.push_back(2000);
    std::vector<uint16_t> got;
    while (p.PacedLen() > 0) {
      auto part = Drain(p, kT0, 128);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.PacedBytes(), 0);
  }
}

// The oldest media packet an overflow drops is handed back to the caller
// (to be numbered) when asked; a dropped parity frame never is. Both count.
TEST(DownlinkPacerQueue, OverflowHandsTheEvictedMediaPacketBackAndCounts) {
  for (bool parityQueued : {false, true}) {
    SCOPED_TRACE(parityQueued ? "parity queued" : "media only");
    DownlinkPacer p(false);
    for (int i = 0; i < 1024; i++) {
      Enq(p, kT0, parityQueued && i == 7 ? C::kFEC : C::kVideo, static_cast<uint16_t>(i));
    }
    QueuedPacket evicted;
    const bool handed = p.Enqueue(kT0, Tagged(3000, 50), C::kVideo, 0, kT0, false, &evicted);
    EXPECT_EQ(handed, !parityQueued);
    if (handed) {
      EXPECT_EQ(base::GetU16(evicted.Payload.data()), 0);
      EXPECT_EQ(evicted.Kind, C::kVideo);
    }
    EXPECT_EQ(p.DroppedPaced(), parityQueued ? 0u : 1u);
    EXPECT_EQ(p.DroppedParity(), parityQueued ? 1u : 0u);
    EXPECT_EQ(p.PacedLen(), 1024u);
    p.Reset();
    EXPECT_EQ(p.DroppedPaced() + p.DroppedParity(), 0u);
  }
}

// Every immediate class is bounded by packets and by bytes: past either the
// oldest of that class is dropped and counted; the other classes and the
// paced queue keep theirs.
TEST(DownlinkPacerQueue, ImmediateQueuesAreBoundedByPacketsAndBytes) {
  struct Case {
    const char* name;
    size_t size;
    size_t kept;
  } cases[] = {
      {"small packets: the packet bound", 100, DownlinkPacer::kMaxImmediatePackets},
      {"large packets: the byte bound", 4000, DownlinkPacer::kMaxImmediateBytes / 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    Enq(p, kT0, C::kAudio, 9000);
    Enq(p, kT0, C::kVideo, 9001);
    constexpr int kFlood = 2000;
    for (int i = 0; i < kFlood; i++) Enq(p, kT0, C::kControl, static_cast<uint16_t>(i), c.size);
    EXPECT_EQ(p.ImmediateLen(), c.kept + 1);
    EXPECT_LE(p.ImmediateBytes(), DownlinkPacer::kMaxImmediateBytes + 100);
    EXPECT_EQ(p.DroppedImmediate(), kFlood - c.kept);
    auto got = Drain(p, kT0, 100000);
    ASSERT_EQ(got.size(), c.kept + 2);
    // Control first (class 0), the newest ones; then audio, then video.
    EXPECT_EQ(got.front(), kFlood - c.kept);
    EXPECT_EQ(got[c.kept - 1], kFlood - 1);
    EXPECT_EQ(got[c.kept], 9000);
    EXPECT_EQ(got[c.kept + 1], 9001);
    EXPECT_EQ(p.ImmediateBytes(), 0u);
  }
}

// ---- Token bucket ----

TEST(DownlinkPacerBucket, RefillsAtTheEffectiveRateCappedAtTheBurst) {
  DownlinkPacer p(true);
  ASSERT_DOUBLE_EQ(p.EffectiveBytesPerSecond(), kDefaultRate);
  ASSERT_DOUBLE_EQ(p.BurstBytes(), kDefaultBurst);
  for (uint16_t i = 0; i < 10; i++) Enq(p, kT0, C::kVideo, i, 1000);

  // No refill yet: the starting 2800 tokens pay for two packets.
  EXPECT_THAT(Drain(p, kT0), testing::ElementsAre(0, 1));
  EXPECT_DOUBLE_EQ(p.TokensBytes(), 800);
  // 200 bytes short at 2475000 B/s is 81 us: the wake-up is held at 1 ms.
  EXPECT_EQ(p.NextWakeDelay(kT0).delay, milliseconds(1));
  EXPECT_TRUE(p.NextWakeDelay(kT0).due);

  // 1 ms adds 2475 tokens.
  EXPECT_THAT(Drain(p, kT0 + milliseconds(1)), testing::ElementsAre(2, 3, 4));
  EXPECT_NEAR(p.TokensBytes(), 275, 1e-6);

  // A long pause refills at most 50 ms worth, and never above the burst.
  EXPECT_THAT(Drain(p, kT0 + std::chrono::seconds(1)), testing::ElementsAre(5, 6, 7, 8, 9));
  EXPECT_NEAR(p.TokensBytes(), kDefaultBurst - 5000, 1e-6);
}

TEST(DownlinkPacerBucket, OversizedPacketLeavesOnAFullBucketAndDrivesItNegative) {
  DownlinkPacer p(true);
  Enq(p, kT0, C::kVideo, 1, 20000);
  EXPECT_TRUE(Drain(p, kT0).empty());
  // It needs a full bucket: (9900 - 2800) / 2475000 s.
  const auto wake = p.NextWakeDelay(kT0);
  EXPECT_TRUE(wake.due);
  const double us = std::chrono::duration<double, std::micro>(wake.delay).count();
  EXPECT_NEAR(us, 2868.69, 0.01);
  EXPECT_TRUE(Drain(p, kT0 + milliseconds(2)).empty());
  EXPECT_THAT(Drain(p, kT0 + milliseconds(3)), testing::ElementsAre(1));
  EXPECT_DOUBLE_EQ(p.TokensBytes(), -kDefaultBurst);  // 9900 - 20000, floored at -9900
}

TEST(DownlinkPacerBucket, WakeDelayStates) {
  DownlinkPacer p(true);
  EXPECT_FALSE(p.NextWakeDelay(kT0).due);
  Enq(p, kT0, C::kAudio, 1);
  EXPECT_EQ(p.NextWakeDelay(kT0).delay, base::Duration::zero());
  EXPECT_TRUE(p.NextWakeDelay(kT0).due);
  Drain(p, kT0);
  Enq(p, kT0, C::kVideo, 2, 1000);
  EXPECT_TRUE(p.NextWakeDelay(kT0).due);  // 2800 tokens cover it
  EXPECT_EQ(p.NextWakeDelay(kT0).delay, base::Duration::zero());

  // With the bucket emptied in every way it can be, a wake-up is never
  // sooner than 1 ms nor later than 10 ms.
  for (size_t big : {3000u, 9900u, 20000u, 65000u}) {
    for (size_t next : {1u, 500u, 1400u, 9000u, 60000u}) {
      DownlinkPacer q(true);
      Enq(q, kT0, C::kVideo, 1, big);
      Enq(q, kT0, C::kVideo, 2, next);
      Drain(q, kT0 + milliseconds(50));
      Drain(q, kT0 + milliseconds(100));
      for (int us : {0, 10, 300, 1000, 4000}) {
        const auto w = q.NextWakeDelay(kT0 + milliseconds(100) + microseconds(us));
        if (!w.due || w.delay == base::Duration::zero()) continue;
        EXPECT_GE(w.delay, milliseconds(1)) << big << " " << next << " " << us;
        EXPECT_LE(w.delay, milliseconds(10)) << big << " " << next << " " << us;
      }
    }
  }
}

// ---- Rate estimate ----

TEST(DownlinkPacerRate, EstimateFollowsPacedInput) {
  struct Window {
    size_t bytes;  // paced bytes in the window, the first packet opening it
    int ms;        // when the closing packet arrives
  };
  struct Case {
    const char* name;
    std::vector<Window> windows;
    double want;
  };
  const Case cases[] = {
      {"window not yet 100 ms old", {{2500, 99}}, 12e6},
      {"falls slowly", {{2500, 100}}, 0.3 * 200000 + 0.7 * 12e6},
      {"floor 8 Mbit/s", {{2500, 100}, {2500, 100}}, 8e6},
      {"rises quickly", {{1250000, 100}}, 0.7 * 100e6 + 0.3 * 12e6},
      {"ceiling 220 Mbit/s", {{5000000, 100}}, 220e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(false);
    base::MonoTime now = kT0;
    bool first = true;
    for (const auto& w : c.windows) {
      // After the first window the closing packet opened the next one with 0
      // bytes, so the whole window's bytes follow at its end.
      if (first) {
        Enq(p, now, C::kVideo, 0, 1250);
        now += milliseconds(w.ms);
        Enq(p, now, C::kVideo, 0, w.bytes - 1250);
      } else {
        now += milliseconds(w.ms);
        Enq(p, now, C::kVideo, 0, w.bytes);
      }
      first = false;
      Drain(p, now);
    }
    // Immediate packets do not count.
    Enq(p, now, C::kAudio, 0, 60000);
    EXPECT_NEAR(p.EstimatedBps(), c.want, 1e-3);
  }
}

// ---- Effective rate, link feedback and the ceiling ----

// Puts a ceiling of `rxKbps` x 920 bit/s (at least 8 Mbit/s) on a fresh pacer.
void CutCeiling(DownlinkPacer& p, uint32_t rxKbps, base::MonoTime now) {
  p.ApplyLinkFeedback(/*lossRate=*/30, /*queueDelayMs=*/80, rxKbps, now);
  ASSERT_TRUE(p.BandwidthCeiling().has_value());
}

TEST(DownlinkPacerRate, EffectiveRate) {
  struct Case {
    const char* name;
    bool lossy;
    uint32_t ceilingRxKbps;  // 0 = no ceiling
    int packets;
    size_t size;
    double want;  // bytes per second
  };
  const Case cases[] = {
      {"default", false, 0, 0, 0, kDefaultRate},
      {"lossy", true, 0, 0, 0, 12e6 * 1.45 / 8},
      {"12 ms of backlog is not yet boosted", false, 0, 29, 1000, kDefaultRate},
      {"backlog drains in 10 ms", false, 0, 30, 1000, 30000 / 0.010},
      {"ceiling at its 8 Mbit/s floor", false, 1000, 0, 0, 1e6},
      {"ceiling 18.4 Mbit/s", false, 20000, 0, 0, 18.4e6 / 8},
      {"ceiling above the estimate", false, 100000, 0, 0, kDefaultRate},
      {"ceiling, small backlog boost is limited", false, 1000, 20, 1000, 1.15e6},
      {"ceiling, 35 ms of backlog", false, 1000, 40, 1000, 40000 / 0.015},
      {"ceiling, 160 packets waiting", false, 1000, 160, 100, 16000 / 0.015},
      {"ceiling, 159 packets waiting", false, 1000, 159, 100, 1.15e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    p.SetLossy(c.lossy);
    if (c.ceilingRxKbps > 0) CutCeiling(p, c.ceilingRxKbps, kT0);
    for (int i = 0; i < c.packets; i++) Enq(p, kT0, C::kVideo, 0, c.size);
    EXPECT_NEAR(p.EffectiveBytesPerSecond(), c.want, 1e-3);
  }
}

struct Report {
  int atMs;
  uint16_t loss;
  uint16_t delay;
  uint32_t rxKbps;
  std::optional<double> ceiling;  // expected afterwards (bit/s)
  int streak;
};

void RunReports(DownlinkPacer& p, const std::vector<Report>& reports) {
  for (const auto& r : reports) {
    SCOPED_TRACE(r.atMs);
    p.ApplyLinkFeedback(r.loss, r.delay, r.rxKbps, kT0 + milliseconds(r.atMs));
    ASSERT_EQ(p.BandwidthCeiling().has_value(), r.ceiling.has_value());
    if (r.ceiling) {
      EXPECT_NEAR(*p.BandwidthCeiling(), *r.ceiling, 1e-3);
    }
    EXPECT_EQ(p.CongestedOWDStreak(), r.streak);
  }
}

TEST(DownlinkPacerFeedback, DelayStreakCutsSpacesAndRaisesTheCeiling) {
  DownlinkPacer p(true);
  const auto none = std::nullopt;
  RunReports(p, {
                    {0, 0, 50, 20000, none, 1},          // one high-delay report is not enough
                    {100, 0, 50, 20000, 18.4e6, 2},      // the second is: 0.92 x rx
                    {200, 0, 50, 20000, 18.4e6, 3},      // cuts are 350 ms apart
                    {449, 0, 50, 10000, 18.4e6, 4},
                    {450, 0, 50, 10000, 9.2e6, 5},
                    {500, 0, 40, 5000, 9.2e6, 5},        // 35..44 ms keeps the streak
                    {600, 0, 10, 0, 1.15 * 9.2e6 + 2.5e6, 0},  // calm: raise
                    {650, 8, 19, 0, 1.15 * 9.2e6 + 2.5e6, 0},  // loss 8: hold
                    // 1.15 x 13.08 + 2.5 = 17.54 Mbit/s would reach 1.4 x the
                    // 12 Mbit/s estimate: the ceiling goes
                    {700, 7, 19, 0, none, 0},
                });
}

TEST(DownlinkPacerFeedback, CeilingHeldThenRemovedAfterTwoAndAHalfSeconds) {
  DownlinkPacer p(true);
  RunReports(p, {
                    {0, 0, 80, 20000, 18.4e6, 1},
                    {1000, 9, 22, 0, 18.4e6, 0},   // not calm enough to raise
                    {2000, 8, 19, 0, 18.4e6, 0},   // loss 8 is not below 8
                    {2499, 9, 24, 0, 18.4e6, 0},
                    {2500, 9, 24, 0, std::nullopt, 0},
                });
}

TEST(DownlinkPacerFeedback, CongestionTriggers) {
  struct Case {
    const char* name;
    uint16_t loss, delay;
    uint32_t rxKbps;
    bool paced;  // a packet waits in the paced queue
    std::optional<double> ceiling;
  };
  const Case cases[] = {
      {"delay 35 with loss 10", 10, 35, 20000, false, 18.4e6},
      {"delay 34 with loss 10", 10, 34, 20000, false, std::nullopt},
      {"delay 80 alone", 0, 80, 20000, false, 18.4e6},
      {"loss 25 with a receive rate", 25, 0, 20000, false, 18.4e6},
      {"loss 24", 24, 0, 20000, false, std::nullopt},
      {"congested but no receive rate", 60, 90, 0, false, std::nullopt},
      {"phone gets less because less is sent", 0, 80, 5000, false, std::nullopt},
      {"same with a backlog", 0, 80, 5000, true, 8e6},
      {"same with loss 10", 10, 80, 5000, false, 8e6},
      {"ceiling capped at 220 Mbit/s", 30, 80, 1000000, false, 220e6},
      // rx x 1000 = 4295000000 does not fit 32 bits (it would wrap to 32704).
      {"receive rate above 4.29 Gbit/s", 30, 80, 4295000, false, 220e6},
      {"same, unloaded link", 0, 80, 4295000, false, 220e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownlinkPacer p(true);
    if (c.paced) Enq(p, kT0, C::kVideo, 0, 1000);
    p.ApplyLinkFeedback(c.loss, c.delay, c.rxKbps, kT0);
    ASSERT_EQ(p.BandwidthCeiling().has_value(), c.ceiling.has_value());
    if (c.ceiling) {
      EXPECT_NEAR(*p.BandwidthCeiling(), *c.ceiling, 1e-3);
    }
  }
}

TEST(DownlinkPacerFeedback, LinkReportOverloadReadsTheSameFields) {
  DownlinkPacer p(true);
  LinkReport r;
  r.lossRate = 30;
  r.queueDelayMs = 80;
  r.rxKbps = 20000;
  p.ApplyLinkFeedback(r, kT0);
  ASSERT_TRUE(p.BandwidthCeiling().has_value());
  EXPECT_NEAR(*p.BandwidthCeiling(), 18.4e6, 1e-3);
}

TEST(DownlinkPacerFeedback, ClearBandwidthCeilingAllowsAnImmediateNewCut) {
  DownlinkPacer p(true);
  RunReports(p, {{0, 0, 50, 20000, std::nullopt, 1}, {10, 0, 80, 20000, 18.4e6, 2}});
  p.ClearBandwidthCeiling();
  EXPECT_FALSE(p.BandwidthCeiling().has_value());
  EXPECT_EQ(p.CongestedOWDStreak(), 0);
  // A fresh path: no 350 ms spacing from the forgotten cut.
  RunReports(p, {{20, 0, 80, 10000, 9.2e6, 1}});
}

TEST(DownlinkPacerState, ResetRestoresStartValuesButKeepsThePacingSwitch) {
  for (bool pacing : {true, false}) {
    DownlinkPacer p(pacing);
    p.SetLossy(true);
    CutCeiling(p, 20000, kT0);
    Enq(p, kT0, C::kVideo, 1, 50000);
    Enq(p, kT0 + milliseconds(200), C::kVideo, 2, 50000);
    Enq(p, kT0, C::kAudio, 3);
    Drain(p, kT0 + milliseconds(300), 1);
    ASSERT_NE(p.EstimatedBps(), DownlinkPacer::kStartEstimatedBps);
    p.Reset();
    EXPECT_EQ(p.PacingEnabled(), pacing);
    EXPECT_FALSE(p.Lossy());
    EXPECT_FALSE(p.BandwidthCeiling().has_value());
    EXPECT_EQ(p.CongestedOWDStreak(), 0);
    EXPECT_EQ(p.PacedLen(), 0u);
    EXPECT_EQ(p.ImmediateLen(), 0u);
    EXPECT_EQ(p.PacedBytes(), 0);
    EXPECT_DOUBLE_EQ(p.TokensBytes(), 2800);
    EXPECT_DOUBLE_EQ(p.EstimatedBps(), 12e6);
    EXPECT_FALSE(p.NextWakeDelay(kT0).due);
    // No refill is remembered: the first dequeue after the reset starts
    // from the 2800 tokens, however long ago the last one was.
    Enq(p, kT0 + std::chrono::seconds(5), C::kVideo, 4, 2800);
    Enq(p, kT0 + std::chrono::seconds(5), C::kVideo, 5, 2);
    const std::vector<uint16_t> want = pacing ? std::vector<uint16_t>{4} : std::vector<uint16_t>{4, 5};
    EXPECT_EQ(Drain(p, kT0 + std::chrono::seconds(5)), want);
  }
}

}  // namespace
}  // namespace ombrix::protocol
