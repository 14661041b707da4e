// The phone's media receiver against the relay's own parity encoders: losses
// are repaired from XOR and RS parity, holes are NACKed and then declared
// lost, and delivery stays in order.
#include "phone/media_receiver.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/fec.h"
#include "protocol/rs_fec.h"

namespace ombrix::phone {
namespace {

namespace pr = ombrix::protocol;
using std::chrono::milliseconds;

std::vector<uint8_t> Payload(uint16_t seq) {
  std::vector<uint8_t> p(100 + seq % 50);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(seq * 31 + i);
  return p;
}

struct Fixture {
  base::FakeClock clock;
  MediaReceiver rx;
  std::vector<DeliveredPacket> out;
  std::vector<std::vector<uint8_t>> bodies;
  Fixture() {
    rx.onDeliver = [this](const DeliveredPacket& d) {
      out.push_back(d);
      bodies.emplace_back(d.payload.begin(), d.payload.end());
    };
  }
  void CheckInOrder(uint16_t first, size_t n) {
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(out[i].seq, out[0].seq + i);
      if (out[i].how != Arrival::kLost) {
        EXPECT_EQ(bodies[i], Payload(static_cast<uint16_t>(first + i))) << i;
      }
    }
  }
};

TEST(MediaReceiver, XORRepairsOneLossPerGroup) {
  Fixture f;
  pr::FECEncoder enc;
  enc.Configure({4, 2});
  const std::set<uint16_t> drop = {3, 6, 12};  // one per (lane, group)
  for (uint16_t s = 0; s < 16; s++) {
    auto p = Payload(s);
    auto parity = enc.Ingest(s, p);
    std::vector<uint8_t> pf;
    if (parity) pf = parity->Encode();
    if (!drop.count(s)) f.rx.OnMedia(s, 0, p, f.clock.Now());
    if (!pf.empty()) f.rx.OnXORParity(pf, f.clock.Now());
  }
  f.rx.Advance(f.clock.Now());
  f.CheckInOrder(0, 16);
  EXPECT_EQ(f.rx.counters().recoveredXOR, 3u);
  EXPECT_EQ(f.rx.counters().lost, 0u);
}

TEST(MediaReceiver, RSRepairsUpToMLossesPerBlock) {
  struct Case {
    int k, m;
    std::set<uint16_t> drop;
    uint64_t recovered, lost;
  } cases[] = {
      {8, 2, {1, 5}, 2, 0},
      {8, 2, {1, 5, 6}, 0, 3},  // more than m: nothing recoverable, all lost
      {4, 4, {1, 2, 3}, 3, 0},  // the first packet of a stream must arrive to anchor it
  };
  for (const auto& c : cases) {
    Fixture f;
    pr::RSFECEncoder enc;
    enc.Configure({c.k, c.m, 0, 0, false});
    for (uint16_t s = 0; s < c.k; s++) {
      auto p = Payload(s);
      auto frames = enc.Ingest(s, p);
      std::vector<std::vector<uint8_t>> wire;
      for (const auto& fr : frames) wire.push_back(fr.Encode());
      if (!c.drop.count(s)) f.rx.OnMedia(s, 0, p, f.clock.Now());
      // The relay sends one more packet after the block in real streams.
      for (const auto& w : wire) f.rx.OnRSParity(w, f.clock.Now());
    }
    f.rx.OnMedia(static_cast<uint16_t>(c.k), 0, Payload(static_cast<uint16_t>(c.k)), f.clock.Now());
    f.clock.Advance(milliseconds(500));
    f.rx.Advance(f.clock.Now());
    EXPECT_EQ(f.rx.counters().recoveredRS, c.recovered) << c.k << "/" << c.m;
    EXPECT_EQ(f.rx.counters().lost, c.lost);
    f.CheckInOrder(0, static_cast<size_t>(c.k) + 1);
  }
}

TEST(MediaReceiver, NacksHolesThenDeclaresThemLost) {
  Fixture f;
  for (uint16_t s : {0, 1, 4, 5}) f.rx.OnMedia(s, 0, Payload(s), f.clock.Now());
  EXPECT_TRUE(f.rx.DueNacks(f.clock.Now()).empty());  // waits for parity first
  f.clock.Advance(milliseconds(20));
  EXPECT_EQ(f.rx.DueNacks(f.clock.Now()), (std::vector<uint16_t>{2, 3}));
  EXPECT_TRUE(f.rx.DueNacks(f.clock.Now()).empty());  // not again at once
  f.rx.OnMedia(2, pr::kMediaFlagRetransmit, Payload(2), f.clock.Now());
  f.clock.Advance(milliseconds(400));
  f.rx.Advance(f.clock.Now());
  f.CheckInOrder(0, 6);
  EXPECT_EQ(f.out[2].how, Arrival::kRetransmit);
  EXPECT_EQ(f.out[3].how, Arrival::kLost);
  auto r = f.rx.TakeLinkReport(f.clock.Now(), 12);
  EXPECT_EQ(r.lossRate, 2 * 1000 / 6);  // two of six were missing on arrival
  EXPECT_EQ(r.lostCount, 1);
  EXPECT_EQ(r.burstLen, 2);
  EXPECT_EQ(r.rttMs, 12);
}

TEST(MediaReceiver, SequenceWrapAndDuplicates) {
  Fixture f;
  for (uint32_t i = 0; i < 10; i++) {
    uint16_t s = static_cast<uint16_t>(65530 + i);
    f.rx.OnMedia(s, 0, Payload(s), f.clock.Now());
    f.rx.OnMedia(s, 0, Payload(s), f.clock.Now());
  }
  ASSERT_EQ(f.out.size(), 10u);
  EXPECT_EQ(f.out[9].seq, f.out[0].seq + 9);
  EXPECT_EQ(f.rx.counters().duplicates, 10u);
  EXPECT_EQ(f.rx.counters().lost, 0u);
}

}  // namespace
}  // namespace ombrix::phone
