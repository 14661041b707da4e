/*
 * Turns NACK counts and link reports into XOR and Reed-Solomon parity settings. NoteNack and
 * Update change the shared level, burst and loss time, while the Current methods only read them.
 * Update tests for congestion before it looks at loss, and the brake is checked ahead of the
 * level, so a level raised during the brake shows only once it ends.
 */
#include "protocol/adaptive_fec.h"

#include <algorithm>

namespace ombrix::protocol {
namespace {

constexpr FECConfig kXOROff{0, 1};
constexpr RSFECConfig kRSOff{0, 0, 0, 0, false};

}  // namespace

// Ignores the brake, so the caller has to check it first. Burst picks the second figure: level 2
// gives {6, 2} for burst 2 and {6, 3} for burst 3.
FECConfig AdaptiveFECController::LevelConfig() const {
  switch (level_) {
    case 1:
      return {10, maxObservedBurst_ < 2 ? 1 : 2};
    case 2:
      return {6, maxObservedBurst_ > 2 ? 3 : 2};
    case 3:
      return {4, maxObservedBurst_ > 2 ? 3 : 2};
    default:
      return kXOROff;
  }
}

FECConfig AdaptiveFECController::CurrentConfig(base::MonoTime now) const {
  if (BrakeActive(now)) return kXOROff;
  return LevelConfig();
}

RSFECConfig AdaptiveFECController::CurrentRSConfig(base::MonoTime now) const {
  if (BrakeActive(now)) return kRSOff;
  switch (level_) {
    case 1:
      return {12, 1, 10, 2, true};
    case 2:
      return {8, 2, 8, 3, true};
    case 3:
      return {maxObservedBurst_ >= 3 ? 6 : 8, 3, 6, 4, true};
    default:
      // Keyframes stay protected for a while after the last loss.
      if (lastLossAt_.has_value() && now - *lastLossAt_ <= kKeyframeOnlyHold)
        return {0, 0, 10, 2, true};
      return kRSOff;
  }
}

// A NACK during the brake is dropped whole: it does not even move lastLossAt_, so it neither
// delays a step down nor prolongs the keyframe hold.
FECConfig AdaptiveFECController::NoteNack(int count, base::MonoTime now) {
  if (count <= 0) return CurrentConfig(now);
  if (BrakeActive(now)) return kXOROff;
  lastLossAt_ = now;
  // Capped at 3 because no setting looks at a longer burst; a count of 1 leaves the old maximum
  // alone.
  if (count > 1) maxObservedBurst_ = std::max(maxObservedBurst_, std::min(count, 3));
  // NACKs alone reach level 2 at most, and std::max keeps a level 3 set by a report.
  level_ = std::max(level_, count < 4 ? 1 : 2);
  return CurrentConfig(now);
}

FECConfig AdaptiveFECController::Update(const LinkReportFields& r, base::MonoTime now) {
  // All figures are widened to 64 bits before any arithmetic.
  const int64_t lossRate = r.lossRate;
  const int64_t lostCount = r.lostCount;
  const int64_t rtt = r.rttMs;
  const int64_t reportedQueueDelay = r.queueDelayMs;

  // RTT baseline: the minimum over the current and the previous 15 s bucket.
  if (rtt != 0) {
    // A start in the future or at least 30 s old makes both minima useless. With a start at 0 s, a
    // report at 16 s rolls the bucket over, one at 31 s begins afresh.
    if (!currRTTBucketStart_.has_value() || now < *currRTTBucketStart_ ||
        now - *currRTTBucketStart_ >= 2 * kRTTBucket) {
      prevRTTBucketMin_ = 0;
      currRTTBucketMin_ = r.rttMs;
      currRTTBucketStart_ = now;
    } else if (now - *currRTTBucketStart_ < kRTTBucket) {
      if (currRTTBucketMin_ == 0 || r.rttMs < currRTTBucketMin_) currRTTBucketMin_ = r.rttMs;
    } else {
      prevRTTBucketMin_ = currRTTBucketMin_;
      currRTTBucketMin_ = r.rttMs;
      currRTTBucketStart_ = now;
    }
  }
  // Zero means no minimum, so it must not take part in std::min, where it would win.
  int64_t baseline = 0;
  if (currRTTBucketMin_ != 0 && prevRTTBucketMin_ != 0)
    baseline = std::min(currRTTBucketMin_, prevRTTBucketMin_);
  else
    baseline = currRTTBucketMin_ != 0 ? currRTTBucketMin_ : prevRTTBucketMin_;

  // RTT 80 over a baseline of 25 estimates 55 ms of queueing, unless the phone reported a delay
  // itself.
  int64_t delay = 0;
  if (reportedQueueDelay != 0)
    delay = reportedQueueDelay;
  else if (rtt > 0 && baseline > 0 && baseline < rtt)
    delay = rtt - baseline;

  bool congested = lossRate >= 250 || (lossRate >= 120 && lostCount >= 20);
  if (reportedQueueDelay != 0)
    congested = congested || (delay >= 40 && (lossRate >= 15 || lostCount >= 8));
  else
    congested = congested || (delay >= 50 && (lossRate >= 15 || lostCount >= 10));

  // Leaves before the loss is counted, so lastLossAt_ keeps its older value. Each further
  // congested report restarts the full brake time.
  if (congested) {
    level_ = 0;
    maxObservedBurst_ = 1;
    lastStepDownAt_ = now;
    congestionBrakeUntil_ = now + kCongestionBrake;
    return kXOROff;
  }

  int reportLevel = 0;
  if (lossRate >= 60)
    reportLevel = 3;
  else if (lossRate >= 25)
    reportLevel = 2;
  else if (lossRate >= 3 || r.fecRecovered > 0 || lostCount > 0)
    reportLevel = 1;
  if (r.burstLen >= 2)
    maxObservedBurst_ = std::max(maxObservedBurst_, std::min<int>(r.burstLen, 3));

  // A rise jumps straight to the reported level. A fall needs 3 s since both the last loss and the
  // last step, so level 3 reaches 0 after 9 s of frequent clean reports.
  if (reportLevel > 0) {
    lastLossAt_ = now;
    level_ = std::max(level_, reportLevel);
  } else if (level_ >= 1 &&
             (!lastLossAt_.has_value() || now - *lastLossAt_ >= kStepDownInterval) &&
             (!lastStepDownAt_.has_value() || now - *lastStepDownAt_ >= kStepDownInterval)) {
    level_--;
    lastStepDownAt_ = now;
    if (level_ == 0) maxObservedBurst_ = 1;
  }
  return CurrentConfig(now);
}

void AdaptiveFECController::Reset() {
  level_ = 0;
  maxObservedBurst_ = 1;
  lastLossAt_.reset();
  lastStepDownAt_.reset();
  currRTTBucketStart_.reset();
  currRTTBucketMin_ = 0;
  prevRTTBucketMin_ = 0;
  congestionBrakeUntil_.reset();
}

// Level, burst and loss times survive. An old minimum of 20 would make a new path's normal RTT of
// 80 look like 60 ms of queueing.
void AdaptiveFECController::ResetRTTBaseline() {
  currRTTBucketStart_.reset();
  currRTTBucketMin_ = 0;
  prevRTTBucketMin_ = 0;
  congestionBrakeUntil_.reset();
}

}  // namespace ombrix::protocol
