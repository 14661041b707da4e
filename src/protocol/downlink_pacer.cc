/*
 * Queues outgoing packets and decides when each may leave. Immediate classes bypass the token
 * bucket, while paced ones wait for tokens. Enqueue feeds the arrival rate estimate and the
 * backlog count; EffectiveBytesPerSecond turns these, the loss flag and the ceiling set by
 * ApplyLinkFeedback into a rate, which DequeueDueInto uses to refill tokens and nextWake to
 * predict the next departure. The byte counters have to follow each change to the queues, since
 * the rate depends on pacedBytes_.
 */
#include "protocol/downlink_pacer.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ombrix::protocol {

namespace {

// Bps constants are bits per second. Token amounts and the rate that refills them are in bytes,
// hence the factor 0.125 further down.
constexpr double kMinEstimateBps = 8000000;
constexpr double kMaxEstimateBps = 220000000;
constexpr double kMinBaseBps = 12000000;
constexpr double kMinCeilingBps = 8000000;
constexpr double kMaxCeilingBps = 220000000;
constexpr double kMinBurstBytes = 2800;
constexpr double kMaxBurstBytes = 65536;
constexpr double kMaxRefillSeconds = 0.05;
constexpr double kRateWindowSeconds = 0.1;
constexpr size_t kBoostPacketCount = 160;
constexpr auto kMinWake = std::chrono::milliseconds(1);
constexpr auto kMaxWake = std::chrono::milliseconds(10);
constexpr auto kCutSpacing = std::chrono::milliseconds(350);
constexpr auto kCeilingHold = std::chrono::milliseconds(2500);

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Token refill for the time since the last refill, or nothing without one.
double RefillFor(const std::optional<base::MonoTime>& last, base::MonoTime now, double rate) {
  if (!last || now <= *last) return 0;
  return std::min(Seconds(now - *last), kMaxRefillSeconds) * rate;
}

}  // namespace

// ---- PacketRing ----

namespace detail {

void PacketRing::Grow() {
  // Capacities run 16, 32, 64 and so on, because at() wraps positions with a mask and that needs a
  // power of two.
  const size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<QueuedPacket> next(cap);
  // Live packets first, in order, then the spare slots with their buffers.
  for (size_t i = 0; i < slots_.size(); i++) next[i] = std::move(slots_[(head_ + i) & mask_]);
  slots_ = std::move(next);
  head_ = 0;
  mask_ = cap - 1;
}

QueuedPacket& PacketRing::PushBack() {
  // True for a full ring and for one with no slots yet. The returned slot may still hold an old
  // packet's fields, so the caller must overwrite them all.
  if (n_ == slots_.size()) Grow();
  QueuedPacket& slot = slots_[(head_ + n_) & mask_];
  n_++;
  return slot;
}

void PacketRing::PopFrontInto(QueuedPacket& dst) {
  QueuedPacket& src = slots_[head_];
  std::swap(src.Payload, dst.Payload);
  dst.Kind = src.Kind;
  dst.RetransmitSeq = src.RetransmitSeq;
  dst.EnqueuedAt = src.EnqueuedAt;
  dst.IsRSFEC = src.IsRSFEC;
  head_ = (head_ + 1) & mask_;
  n_--;
}

// Keeps the order of the rest: erasing position 1 of a b c d gives a c d b, and the shorter count
// then hides b.
void PacketRing::EraseAt(size_t i) {
  // Bubble the erased slot to the tail so its buffer stays for reuse.
  for (size_t k = i; k + 1 < n_; k++) std::swap(at(k), at(k + 1));
  n_--;
}

}  // namespace detail

// ---- DownlinkPacer ----

DownlinkPacer::DownlinkPacer(bool pacingEnabled) : pacingEnabled_(pacingEnabled) {}

void DownlinkPacer::Reset() {
  lossy_ = false;
  hasCeiling_ = false;
  bandwidthCeiling_ = 0;
  lastBandwidthCut_.reset();
  congestedOWDStreak_ = 0;
  for (auto& q : immediate_) q.Clear();
  for (size_t& b : immediateBytes_) b = 0;
  droppedImmediate_ = droppedPaced_ = droppedParity_ = 0;
  paced_.Clear();
  pacedBytes_ = 0;
  tokensBytes_ = kStartTokensBytes;
  lastRefillAt_.reset();
  rateWindowStart_.reset();
  rateWindowBytes_ = 0;
  estimatedBps_ = kStartEstimatedBps;
}

// Forgetting the last cut lets the next congested report set a new ceiling without waiting out
// kCutSpacing.
void DownlinkPacer::ClearBandwidthCeiling() {
  hasCeiling_ = false;
  bandwidthCeiling_ = 0;
  lastBandwidthCut_.reset();
  congestedOWDStreak_ = 0;
}

size_t DownlinkPacer::ImmediateLen() const {
  size_t n = 0;
  for (const auto& q : immediate_) n += q.size();
  return n;
}

size_t DownlinkPacer::ImmediateBytes() const {
  size_t n = 0;
  for (size_t b : immediateBytes_) n += b;
  return n;
}

void DownlinkPacer::SubtractPacedBytes(size_t n) {
  pacedBytes_ -= static_cast<int64_t>(n);
  if (pacedBytes_ < 0) pacedBytes_ = 0;
}

// Measures paced bytes as they arrive, not as they are sent, over windows of at least 100 ms. For
// example, 250000 bytes in 0.1 s is 20 Mbit/s, which lifts an estimate of 12 to 0.7 * 20 + 0.3 *
// 12 = 17.6 Mbit/s.
void DownlinkPacer::UpdateRateEstimate(base::MonoTime now, size_t len) {
  if (!rateWindowStart_) {
    rateWindowStart_ = now;
    rateWindowBytes_ = static_cast<int64_t>(len);
    return;
  }
  rateWindowBytes_ += static_cast<int64_t>(len);
  const double elapsed = Seconds(now - *rateWindowStart_);
  if (elapsed < kRateWindowSeconds) return;
  const double r = 8.0 * static_cast<double>(rateWindowBytes_) / elapsed;
  // Rise quickly, fall slowly.
  estimatedBps_ = r > estimatedBps_ ? 0.7 * r + 0.3 * estimatedBps_ : 0.3 * r + 0.7 * estimatedBps_;
  estimatedBps_ = std::clamp(estimatedBps_, kMinEstimateBps, kMaxEstimateBps);
  rateWindowStart_ = now;
  rateWindowBytes_ = 0;
}

bool DownlinkPacer::Enqueue(base::MonoTime now, std::span<const uint8_t> payload,
                            DownlinkClass kind, uint16_t retransmitSeq,
                            base::MonoTime enqueuedAt, bool isRSFEC, QueuedPacket* evicted) {
  auto fill = [&](QueuedPacket& slot) {
    slot.Payload.assign(payload.begin(), payload.end());  // keeps the slot's capacity
    slot.Kind = kind;
    slot.RetransmitSeq = retransmitSeq;
    slot.EnqueuedAt = enqueuedAt;
    slot.IsRSFEC = isRSFEC;
  };
  if (IsImmediate(kind)) {
    // One FIFO per class: draining classes in order gives "by class, then
    // by arrival" without sorting.
    const uint8_t c = static_cast<uint8_t>(kind);
    detail::PacketRing& q = immediate_[c];
    // Stops at an empty queue, so a payload larger than kMaxImmediateBytes is still accepted,
    // alone in its class.
    while (!q.empty() && (q.size() >= kMaxImmediatePackets ||
                          immediateBytes_[c] + payload.size() > kMaxImmediateBytes)) {
      immediateBytes_[c] -= std::min(immediateBytes_[c], q.front().Payload.size());
      q.DropFront();
      droppedImmediate_++;
    }
    fill(q.PushBack());
    immediateBytes_[c] += payload.size();
    return false;
  }
  UpdateRateEstimate(now, payload.size());
  bool gaveEvicted = false;
  while (paced_.size() >= kMaxPacedPackets) {
    size_t victim = 0;
    bool parity = false;
    for (size_t i = 0; i < paced_.size(); i++) {
      if (paced_.at(i).Kind == DownlinkClass::kFEC) {
        victim = i;
        parity = true;
        break;
      }
    }
    // Must come before the removal, which swaps the payload away or moves another packet into this
    // position.
    SubtractPacedBytes(paced_.at(victim).Payload.size());
    if (parity) {
      droppedParity_++;
    } else {
      droppedPaced_++;
    }
    // A parity packet is not handed over even from the front, and gaveEvicted keeps a second
    // eviction from overwriting the first.
    if (!parity && victim == 0 && evicted && !gaveEvicted) {
      paced_.PopFrontInto(*evicted);
      gaveEvicted = true;
    } else if (victim == 0) {
      paced_.DropFront();
    } else {
      paced_.EraseAt(victim);
    }
  }
  fill(paced_.PushBack());
  pacedBytes_ += static_cast<int64_t>(payload.size());
  return gaveEvicted;
}

// Example without a ceiling or loss: an estimate of 12 Mbit/s gives 12 * 1.65 = 19.8 Mbit/s, or
// 2475000 bytes per second. The boost starts above 12 ms of that, 29700 bytes, so a backlog of
// 60000 bytes raises the rate to 6000000.
double DownlinkPacer::EffectiveBytesPerSecond() const {
  double base = estimatedBps_ * (lossy_ ? 1.45 : 1.65);
  base = std::max(base, kMinBaseBps);
  if (hasCeiling_) base = std::min(base, std::max(bandwidthCeiling_, kMinCeilingBps));
  const double rate = base * 0.125;
  const double waiting = static_cast<double>(pacedBytes_);
  if (waiting <= 0.012 * rate) return rate;
  // Backlog of more than 12 ms: drain it in about 10 ms, but under a ceiling
  // only past the ceiling when the backlog is large.
  double boost = waiting / 0.010;
  // Where a ceiling of 10 Mbit/s is the limit, rate is 1250000 bytes per second. A backlog of
  // 30000 bytes is under 35 ms, so the boost stops at 1437500; at 60000 bytes it is 4000000, well
  // past the ceiling.
  if (hasCeiling_) {
    if (waiting > 0.035 * rate || paced_.size() >= kBoostPacketCount) {
      boost = waiting / 0.015;
    } else {
      boost = std::min(boost, std::max(1.15 * bandwidthCeiling_, kMinCeilingBps) * 0.125);
    }
  }
  // In the packet-count case a backlog of 12 to 15 ms makes waiting / 0.015 smaller than rate, so
  // the larger one is taken.
  return std::max(rate, boost);
}

double DownlinkPacer::BurstFor(double rate) {
  return std::clamp(0.004 * rate, kMinBurstBytes, kMaxBurstBytes);
}

double DownlinkPacer::BurstBytes() const { return BurstFor(EffectiveBytesPerSecond()); }

size_t DownlinkPacer::DequeueDueInto(DequeueBatch& out, base::MonoTime now, int maxCount) {
  out.Clear();
  const size_t m = maxCount < 1 ? static_cast<size_t>(kDefaultDequeueMax)
                                : static_cast<size_t>(maxCount);
  for (size_t c = 0; c < 4; c++) {
    detail::PacketRing& q = immediate_[c];
    while (!q.empty() && out.size() < m) {
      immediateBytes_[c] -= std::min(immediateBytes_[c], q.front().Payload.size());
      q.PopFrontInto(out.PushSlot());
    }
  }
  // Returning here leaves lastRefillAt_ alone, so the time still earns tokens on the next paced
  // pass.
  if (paced_.empty() || out.size() >= m) return out.size();

  if (!pacingEnabled_) {
    while (!paced_.empty() && out.size() < m) {
      SubtractPacedBytes(paced_.front().Payload.size());
      paced_.PopFrontInto(out.PushSlot());
    }
    if (paced_.empty()) pacedBytes_ = 0;
    return out.size();
  }

  const double rate = EffectiveBytesPerSecond();
  const double burst = BurstFor(rate);
  if (lastRefillAt_ && now > *lastRefillAt_) {
    tokensBytes_ = std::min(tokensBytes_ + RefillFor(lastRefillAt_, now, rate), burst);
  }
  lastRefillAt_ = now;

  while (!paced_.empty() && out.size() < m) {
    const size_t len = paced_.front().Payload.size();
    const double s = static_cast<double>(std::max<size_t>(len, 1));
    // A packet larger than the bucket leaves once the bucket is full.
    if (std::min(burst, s) > tokensBytes_) break;
    // The balance may go negative as a debt that later refills repay. With a burst of 4000, a
    // 5000-byte packet leaves at 4000 tokens and takes the balance to -1000.
    tokensBytes_ = std::max(tokensBytes_ - s, -burst);
    SubtractPacedBytes(len);
    paced_.PopFrontInto(out.PushSlot());
  }
  if (paced_.empty()) pacedBytes_ = 0;
  return out.size();
}

PacerWake DownlinkPacer::NextWakeDelay(base::MonoTime now) const { return nextWake(now, true); }

PacerWake DownlinkPacer::NextWakeExact(base::MonoTime now) const { return nextWake(now, false); }

// Repeats the token test of DequeueDueInto without changing state, so a change to one needs the
// same change in the other. At 1000000 bytes per second, a 1400-byte head with -1100 tokens is
// 2500 bytes short and waits 2.5 ms.
PacerWake DownlinkPacer::nextWake(base::MonoTime now, bool floor) const {
  if (ImmediateLen() > 0) return {base::Duration::zero(), true};
  if (paced_.empty()) return {base::Duration::zero(), false};
  if (!pacingEnabled_) return {base::Duration::zero(), true};
  const double rate = EffectiveBytesPerSecond();
  const double burst = BurstFor(rate);
  const double head = static_cast<double>(std::max<size_t>(paced_.at(0).Payload.size(), 1));
  const double need = std::min(head, burst);
  double available = tokensBytes_;
  if (lastRefillAt_ && now > *lastRefillAt_) {
    available = std::min(available + RefillFor(lastRefillAt_, now, rate), burst);
  }
  if (need <= available) return {base::Duration::zero(), true};
  auto d = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>((need - available) / rate));
  // The cast may truncate to zero, so even the exact variant returns at least one tick while
  // tokens are short.
  d = std::clamp<base::Duration>(d, floor ? base::Duration(kMinWake) : base::Duration(1), kMaxWake);
  return {d, true};
}

void DownlinkPacer::ApplyLinkFeedback(uint16_t lossRate, uint16_t queueDelayMs,
                                      uint32_t rxKbps, base::MonoTime now) {
  const unsigned loss = lossRate;
  const unsigned delay = queueDelayMs;
  // rxKbps is in units of 1000 bit/s; scale in 64 bits (a 32-bit product
  // overflows above 4.29 Gbit/s readings).
  const uint64_t rxBitsPerSec = static_cast<uint64_t>(rxKbps) * 1000u;
  const double rxBps = static_cast<double>(rxBitsPerSec);

  // Delays from 35 to 44 leave the streak as it is: 50, 40, 47 reaches 2 on the third report.
  if (delay >= 45) {
    congestedOWDStreak_++;
  } else if (delay < 35) {
    congestedOWDStreak_ = 0;
  }
  const bool congested = (delay >= 35 && loss >= 10) || congestedOWDStreak_ >= 2 ||
                         delay >= 80 || (loss >= 25 && rxKbps > 0);
  if (congested) {
    if (rxKbps == 0) return;
    if (lastBandwidthCut_ && now - *lastBandwidthCut_ < kCutSpacing) return;
    // The phone receives less simply because less is being sent.
    if (loss < 10 && paced_.empty() && 0.75 * estimatedBps_ > rxBps) return;
    // Based on the received rate, not the previous ceiling: 20000 gives 18.4 Mbit/s, while 5000
    // gives 4.6 and is raised to 8. A cut can therefore end above the old ceiling.
    bandwidthCeiling_ = std::clamp(0.92 * rxBps, kMinCeilingBps, kMaxCeilingBps);
    hasCeiling_ = true;
    lastBandwidthCut_ = now;
    return;
  }
  if (!hasCeiling_) return;
  const bool heldLongEnough = !lastBandwidthCut_ || now - *lastBandwidthCut_ >= kCeilingHold;
  if (heldLongEnough && delay < 25 && loss < 10) {
    hasCeiling_ = false;
    bandwidthCeiling_ = 0;
    return;
  }
  // Before the hold ends, good reports raise the ceiling step by step. With an estimate of 12
  // Mbit/s, 10 becomes 14, and the next step, 18.6, passes 1.4 * 12 = 16.8 and removes it.
  if (delay < 20 && loss < 8) {
    const double raised = 1.15 * bandwidthCeiling_ + 2500000;
    if (raised >= 1.4 * estimatedBps_) {
      hasCeiling_ = false;
      bandwidthCeiling_ = 0;
    } else {
      bandwidthCeiling_ = std::min(raised, kMaxCeilingBps);
    }
  }
}

}  // namespace ombrix::protocol
