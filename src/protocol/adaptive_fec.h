// Per-session choice of the parity strength from the phone's NACKs and link
// reports: a level 0 (none) .. 3 (strongest) that rises at once with loss and
// falls one step per 3 s of clean reports, plus a 1.5 s congestion brake that
// switches all parity off when the reports show a full queue rather than
// random loss. Called under the session's downlink lock; no lock of its own.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "protocol/fec.h"
#include "protocol/rs_fec.h"
#include "protocol/wire.h"

namespace ombrix::protocol {

// The link report figures the controller reads (rxKbps is not used here).
// A zero rttMs or queueDelayMs means unknown.
struct LinkReportFields {
  uint16_t lossRate = 0;      // per mille of the expected packets
  uint16_t fecRecovered = 0;
  uint16_t lostCount = 0;
  uint16_t burstLen = 0;
  uint16_t rttMs = 0;
  uint16_t queueDelayMs = 0;
};

class AdaptiveFECController {
 public:
  static constexpr int kMaxLevel = 3;
  static constexpr base::Duration kStepDownInterval = std::chrono::seconds(3);
  static constexpr base::Duration kCongestionBrake = std::chrono::milliseconds(1500);
  static constexpr base::Duration kKeyframeOnlyHold = std::chrono::seconds(5);
  static constexpr base::Duration kRTTBucket = std::chrono::seconds(15);

  // A NACK naming `count` sequence numbers. Returns the XOR configuration.
  FECConfig NoteNack(int count, base::MonoTime now);
  // A link report. Returns the XOR configuration.
  FECConfig Update(const LinkReportFields& report, base::MonoTime now);
  // The same from a decoded link report datagram (named apart so a braced
  // initializer still picks LinkReportFields).
  FECConfig UpdateFromReport(const LinkReport& report, base::MonoTime now) {
    return Update(LinkReportFields{report.lossRate, report.fecRecovered, report.lostCount,
                                   report.burstLen, report.rttMs, report.queueDelayMs},
                  now);
  }

  // XOR configuration of the current level; off while the congestion brake
  // holds (the brake stops all parity, XOR as well as Reed-Solomon).
  FECConfig CurrentConfig(base::MonoTime now) const;
  // Reed-Solomon configuration of the current level and brake state.
  RSFECConfig CurrentRSConfig(base::MonoTime now) const;

  // At each console stream opening: level 0, burst 1, every time forgotten.
  void Reset();
  // When the phone's address changes: forget the RTT baseline and the brake.
  void ResetRTTBaseline();

  int Level() const { return level_; }
  int MaxObservedBurst() const { return maxObservedBurst_; }
  bool BrakeActive(base::MonoTime now) const {
    return congestionBrakeUntil_.has_value() && now < *congestionBrakeUntil_;
  }

 private:
  FECConfig LevelConfig() const;

  int level_ = 0;
  int maxObservedBurst_ = 0;
  // Absent means never.
  std::optional<base::MonoTime> lastLossAt_;
  std::optional<base::MonoTime> lastStepDownAt_;
  std::optional<base::MonoTime> currRTTBucketStart_;
  uint16_t currRTTBucketMin_ = 0;  // 0 = none
  uint16_t prevRTTBucketMin_ = 0;
  std::optional<base::MonoTime> congestionBrakeUntil_;
};

}  // namespace ombrix::protocol
