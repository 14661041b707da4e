#include "protocol/adaptive_fec.h"

#include <gtest/gtest.h>

namespace ombrix::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const FECConfig kXOROff{0, 1};
const RSFECConfig kRSOff{0, 0, 0, 0, false};

class AdaptiveFECTest : public ::testing::Test {
 protected:
  void SetUp() override { c_.Reset(); }
  base::MonoTime Now() const { return clock_.Now(); }
  void Advance(base::Duration d) { clock_.Advance(d); }
  FECConfig Report(LinkReportFields r) { return c_.Update(r, Now()); }
  static LinkReportFields Loss(uint16_t lossRate) { return {.lossRate = lossRate}; }
  static LinkReportFields Clean() { return {}; }

  base::FakeClock clock_;
  AdaptiveFECController c_;
};

TEST_F(AdaptiveFECTest, NacksRaiseTheLevelAndWidenTheStride) {
  struct Case {
    const char* what;
    std::vector<int> nacks;
    int level;
    FECConfig xor_;
    RSFECConfig rs;
  } cases[] = {
      {"one lost packet", {1}, 1, {10, 1}, {12, 1, 10, 2, true}},
      {"a NACK of 2", {2}, 1, {10, 2}, {12, 1, 10, 2, true}},
      {"a NACK of 5", {5}, 2, {6, 3}, {8, 2, 8, 3, true}},
      {"a NACK of 4 after singles", {1, 1, 4}, 2, {6, 3}, {8, 2, 8, 3, true}},
      {"a NACK of 2 then 1", {2, 1}, 1, {10, 2}, {12, 1, 10, 2, true}},
      {"an empty NACK", {0}, 0, {0, 1}, kRSOff},
  };
  for (const auto& c : cases) {
    AdaptiveFECController ctl;
    ctl.Reset();
    FECConfig got{};
    for (int n : c.nacks) got = ctl.NoteNack(n, Now());
    EXPECT_EQ(ctl.Level(), c.level) << c.what;
    EXPECT_EQ(got, c.xor_) << c.what;
    EXPECT_EQ(ctl.CurrentConfig(Now()), c.xor_) << c.what;
    EXPECT_EQ(ctl.CurrentRSConfig(Now()), c.rs) << c.what;
  }
}

TEST_F(AdaptiveFECTest, ReportLevelsAndBurstChooseTheSettings) {
  struct Case {
    const char* what;
    LinkReportFields report;
    int level;
    FECConfig xor_;
    RSFECConfig rs;
  } cases[] = {
      {"clean", {}, 0, {0, 1}, kRSOff},
      {"2 per mille", {.lossRate = 2}, 0, {0, 1}, kRSOff},
      {"3 per mille", {.lossRate = 3}, 1, {10, 1}, {12, 1, 10, 2, true}},
      {"repaired packets only", {.fecRecovered = 1}, 1, {10, 1}, {12, 1, 10, 2, true}},
      {"lost count only", {.lostCount = 1}, 1, {10, 1}, {12, 1, 10, 2, true}},
      {"25 per mille", {.lossRate = 25}, 2, {6, 2}, {8, 2, 8, 3, true}},
      {"25, burst 3", {.lossRate = 25, .burstLen = 3}, 2, {6, 3}, {8, 2, 8, 3, true}},
      {"70 per mille", {.lossRate = 70}, 3, {4, 2}, {8, 3, 6, 4, true}},
      {"70, burst 2", {.lossRate = 70, .burstLen = 2}, 3, {4, 2}, {8, 3, 6, 4, true}},
      {"70, burst 9", {.lossRate = 70, .burstLen = 9}, 3, {4, 3}, {6, 3, 6, 4, true}},
  };
  for (const auto& c : cases) {
    AdaptiveFECController ctl;
    ctl.Reset();
    FECConfig got = ctl.Update(c.report, Now());
    EXPECT_EQ(ctl.Level(), c.level) << c.what;
    EXPECT_EQ(got, c.xor_) << c.what;
    EXPECT_EQ(ctl.CurrentRSConfig(Now()), c.rs) << c.what;
  }
}

TEST_F(AdaptiveFECTest, CongestionDetection) {
  struct Case {
    const char* what;
    uint16_t baselineRtt;  // an earlier clean report's RTT (0 = none)
    LinkReportFields report;
    bool congested;
  } cases[] = {
      {"loss 300", 0, {.lossRate = 300}, true},
      {"loss 249", 0, {.lossRate = 249}, false},
      {"loss 120 and 20 lost", 0, {.lossRate = 120, .lostCount = 20}, true},
      {"loss 120 and 19 lost", 0, {.lossRate = 120, .lostCount = 19}, false},
      {"RTT 80 over 25, 10 lost", 25, {.lostCount = 10, .rttMs = 80}, true},
      {"RTT 80 over 25, 9 lost", 25, {.lostCount = 9, .rttMs = 80}, false},
      {"RTT 74 over 25, 10 lost", 25, {.lostCount = 10, .rttMs = 74}, false},
      {"RTT 80 over 25, loss 15", 25, {.lossRate = 15, .rttMs = 80}, true},
      {"RTT 80 without baseline", 0, {.lostCount = 10, .rttMs = 80}, false},
      {"queue 45, 8 lost", 0, {.lostCount = 8, .queueDelayMs = 45}, true},
      {"queue 40, loss 15", 0, {.lossRate = 15, .queueDelayMs = 40}, true},
      {"queue 30, 8 lost", 0, {.lostCount = 8, .queueDelayMs = 30}, false},
      // A reported queue delay wins over the RTT estimate (55 here).
      {"queue 30 beside RTT 80 over 25", 25, {.lostCount = 10, .rttMs = 80, .queueDelayMs = 30},
       false},
      {"queue 45, 7 lost", 0, {.lostCount = 7, .queueDelayMs = 45}, false},
      // Largest figures: widened arithmetic, no wrap-around.
      {"all figures 65535", 0,
       {65535, 65535, 65535, 65535, 65535, 65535}, true},
      {"RTT 65535 over 1, nothing lost", 1, {.rttMs = 65535}, false},
      {"RTT 65535 over 1, loss 15", 1, {.lossRate = 15, .rttMs = 65535}, true},
  };
  for (const auto& c : cases) {
    AdaptiveFECController ctl;
    ctl.Reset();
    ctl.NoteNack(1, Now());  // level 1, to see congestion drop it
    if (c.baselineRtt != 0) ctl.Update({.rttMs = c.baselineRtt}, Now());
    FECConfig got = ctl.Update(c.report, Now() + milliseconds(10));
    EXPECT_EQ(ctl.BrakeActive(Now() + milliseconds(10)), c.congested) << c.what;
    if (c.congested) {
      EXPECT_EQ(ctl.Level(), 0) << c.what;
      EXPECT_EQ(got, kXOROff) << c.what;
      EXPECT_EQ(ctl.CurrentRSConfig(Now() + milliseconds(10)), kRSOff) << c.what;
    } else {
      EXPECT_GE(ctl.Level(), 1) << c.what;
    }
  }
}

// The brake stops all parity for 1.5 s: NACKs change nothing, and a lossy
// report inside the brake may raise the level but gives no parity, XOR or
// RS, until the brake ends.
TEST_F(AdaptiveFECTest, CongestionBrakeSwitchesAllParityOff) {
  c_.NoteNack(5, Now());
  ASSERT_EQ(c_.Level(), 2);
  EXPECT_EQ(Report(Loss(300)), kXOROff);
  EXPECT_EQ(c_.Level(), 0);
  EXPECT_EQ(c_.MaxObservedBurst(), 1);

  Advance(milliseconds(500));
  EXPECT_EQ(c_.NoteNack(6, Now()), kXOROff);
  EXPECT_EQ(c_.Level(), 0);
  EXPECT_EQ(c_.MaxObservedBurst(), 1);

  Advance(milliseconds(500));
  EXPECT_EQ(Report(Loss(30)), kXOROff);  // not congested, but braked
  EXPECT_EQ(c_.CurrentConfig(Now()), kXOROff);
  EXPECT_EQ(c_.CurrentRSConfig(Now()), kRSOff);

  Advance(milliseconds(499));
  EXPECT_TRUE(c_.BrakeActive(Now()));
  EXPECT_EQ(c_.CurrentConfig(Now()), kXOROff);
  Advance(milliseconds(1));
  EXPECT_FALSE(c_.BrakeActive(Now()));
  EXPECT_EQ(c_.CurrentConfig(Now()), (FECConfig{6, 2}));
  EXPECT_EQ(c_.NoteNack(5, Now()), (FECConfig{6, 3}));
}

TEST_F(AdaptiveFECTest, StepsDownOneLevelPerThreeCleanSeconds) {
  Report(Loss(70));
  ASSERT_EQ(c_.Level(), 3);
  std::vector<int> levels;
  for (int s = 1; s <= 10; s++) {
    Advance(seconds(1));
    Report(Clean());
    levels.push_back(c_.Level());
  }
  EXPECT_EQ(levels, (std::vector<int>{3, 3, 2, 2, 2, 1, 1, 1, 0, 0}));
}

TEST_F(AdaptiveFECTest, HysteresisLossHoldsTheLevelAndBurstResetsAtZero) {
  Report({.lossRate = 30, .burstLen = 3});
  ASSERT_EQ(c_.Level(), 2);
  // Loss keeps coming now and then: each one restarts the 3 s wait.
  for (int i = 0; i < 5; i++) {
    Advance(seconds(2));
    Report(Clean());
    Advance(milliseconds(900));
    Report(Loss(5));  // level 1 loss: no step down, no step up past 2
    EXPECT_EQ(c_.Level(), 2) << i;
  }
  // Clean from now on: 2 -> 1 after 3 s, then 1 -> 0 3 s after that step.
  Advance(seconds(3));
  Report(Clean());
  EXPECT_EQ(c_.Level(), 1);
  EXPECT_EQ(c_.CurrentConfig(Now()), (FECConfig{10, 2}));  // burst 3 still remembered
  Advance(seconds(2));
  Report(Clean());
  EXPECT_EQ(c_.Level(), 1);
  Advance(seconds(1));
  Report(Clean());
  EXPECT_EQ(c_.Level(), 0);
  EXPECT_EQ(c_.MaxObservedBurst(), 1);
  Report(Loss(3));
  EXPECT_EQ(c_.CurrentConfig(Now()), (FECConfig{10, 1}));
}

TEST_F(AdaptiveFECTest, KeyframeOnlyProtectionForFiveSecondsAfterLoss) {
  const RSFECConfig keyOnly{0, 0, 10, 2, true};
  EXPECT_EQ(c_.CurrentRSConfig(Now()), kRSOff);  // no loss ever
  Report(Loss(5));
  const base::MonoTime lossAt = Now();
  for (int s = 1; s <= 6; s++) {
    Advance(seconds(1));
    Report(Clean());
  }
  ASSERT_EQ(c_.Level(), 0);  // fell at 3 s
  EXPECT_EQ(c_.CurrentRSConfig(lossAt + seconds(5)), keyOnly);
  EXPECT_EQ(c_.CurrentRSConfig(lossAt + seconds(5) + milliseconds(1)), kRSOff);
  EXPECT_EQ(c_.CurrentConfig(lossAt + seconds(4)), kXOROff);
}

// A fresh controller, as a new session has it, reads "never" for every time
// and so steps down and protects exactly like a reset one, at any clock value
// including the clock's epoch.
TEST_F(AdaptiveFECTest, NeverIsNotTheClocksEpoch) {
  const base::MonoTime epoch{};
  AdaptiveFECController fresh;
  EXPECT_EQ(fresh.CurrentRSConfig(epoch), kRSOff);
  EXPECT_FALSE(fresh.BrakeActive(epoch));
  fresh.NoteNack(1, epoch);
  fresh.Update(Clean(), epoch + seconds(3));
  EXPECT_EQ(fresh.Level(), 0);
  // Congestion at the epoch still brakes.
  fresh.Update(Loss(300), epoch);
  EXPECT_TRUE(fresh.BrakeActive(epoch + milliseconds(1499)));
  EXPECT_FALSE(fresh.BrakeActive(epoch + milliseconds(1500)));
}

TEST_F(AdaptiveFECTest, RTTBaselineBucketsAndReset) {
  // Baseline 25 from the first bucket; a 15 s later report rolls over and
  // still compares against it.
  Report({.rttMs = 25});
  Advance(seconds(16));
  Report({.rttMs = 90});
  Report({.lostCount = 10, .rttMs = 80});
  EXPECT_TRUE(c_.BrakeActive(Now()));

  // 30 s without a bucket start: the old minimum is forgotten.
  c_.ResetRTTBaseline();
  EXPECT_FALSE(c_.BrakeActive(Now()));
  Report({.rttMs = 25});
  Advance(seconds(31));
  Report({.lostCount = 10, .rttMs = 80});  // starts afresh at 80: d = 0
  EXPECT_FALSE(c_.BrakeActive(Now()));

  // A new path forgets the baseline, keeping the level.
  Report({.rttMs = 20});
  Report(Loss(30));
  ASSERT_EQ(c_.Level(), 2);
  c_.ResetRTTBaseline();
  Report({.lostCount = 10, .rttMs = 80});
  EXPECT_FALSE(c_.BrakeActive(Now()));
  EXPECT_EQ(c_.Level(), 2);
}

TEST_F(AdaptiveFECTest, ResetReturnsToLevelZero) {
  Report({.lossRate = 70, .burstLen = 3});
  c_.Reset();
  EXPECT_EQ(c_.Level(), 0);
  EXPECT_EQ(c_.MaxObservedBurst(), 1);
  EXPECT_EQ(c_.CurrentRSConfig(Now()), kRSOff);  // last loss forgotten
  // The decoded wire record feeds the same path.
  LinkReport wire;
  wire.lossRate = 30;
  EXPECT_EQ(c_.UpdateFromReport(wire, Now()), (FECConfig{6, 2}));
}

}  // namespace
}  // namespace ombrix::protocol
