// The per-session downlink pacer. Small, latency-critical packets go to an
// immediate queue that is always drained first; bulk packets (video, FEC
// parity) go to a paced queue drained by a token bucket whose rate follows
// the observed stream rate, the loss state and a bandwidth ceiling derived
// from the phone's link reports.
//
// No lock inside: every call happens under the session's downlink lock.
// Steady state allocates nothing per packet: queue slots and their payload
// buffers are reused, and DequeueDueInto swaps buffers with the caller's
// reusable batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "protocol/wire.h"

namespace ombrix::protocol {

// Classes 0-3 are immediate, 4 and 5 are paced.
enum class DownlinkClass : uint8_t {
  kControl = 0,       // anything unrecognised (small control-sized packets)
  kAudio = 1,         // audio
  kRetransmit = 2,    // retransmission answering a NACK (never from the classifier)
  kAudioMarker = 3,   // console audio whose marker byte is 2
  kVideo = 4,         // video and other bulk packets
  kFEC = 5,           // FEC parity (never from the classifier); dropped first on overflow
};

constexpr bool IsImmediate(DownlinkClass c) { return static_cast<uint8_t>(c) <= 3; }

struct QueuedPacket {
  std::vector<uint8_t> Payload;
  DownlinkClass Kind = DownlinkClass::kControl;
  uint16_t RetransmitSeq = 0;  // for class 2
  base::MonoTime EnqueuedAt{};
  bool IsRSFEC = false;  // for class 5: Reed-Solomon rather than XOR parity
};

// The output list of DequeueDueInto, reused from pass to pass: its slots and
// their payload buffers survive Clear, so refilling it does not allocate.
class DequeueBatch {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  QueuedPacket& operator[](size_t i) { return slots_[i]; }
  const QueuedPacket& operator[](size_t i) const { return slots_[i]; }
  QueuedPacket* begin() { return slots_.data(); }
  QueuedPacket* end() { return slots_.data() + n_; }
  const QueuedPacket* begin() const { return slots_.data(); }
  const QueuedPacket* end() const { return slots_.data() + n_; }
  void Clear() { n_ = 0; }
  void Reserve(size_t n) {
    if (slots_.size() < n) slots_.resize(n);
  }
  // Next free slot (its Payload keeps an old buffer to swap with).
  QueuedPacket& PushSlot() {
    if (n_ == slots_.size()) slots_.emplace_back();
    return slots_[n_++];
  }

 private:
  std::vector<QueuedPacket> slots_;
  size_t n_ = 0;
};

struct PacerWake {
  base::Duration delay{};  // meaningful only when due
  bool due = false;        // false: nothing queued
};

namespace detail {

// FIFO ring of packet slots that keeps every slot's payload buffer when a
// packet leaves, so a steady stream of packets reuses the same buffers.
class PacketRing {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  QueuedPacket& at(size_t i) { return slots_[(head_ + i) & mask_]; }
  const QueuedPacket& at(size_t i) const { return slots_[(head_ + i) & mask_]; }
  QueuedPacket& front() { return at(0); }
  // Appends a slot and returns it; its Payload holds a stale buffer to reuse.
  QueuedPacket& PushBack();
  // Swaps the front packet into `dst` (buffers trade places) and drops it.
  void PopFrontInto(QueuedPacket& dst);
  // Drops the front packet (its buffer stays for reuse).
  void DropFront() {
    head_ = (head_ + 1) & mask_;
    n_--;
  }
  // Removes the packet at position i, closing the gap.
  void EraseAt(size_t i);
  void Clear() {
    head_ = 0;
    n_ = 0;
  }

 private:
  void Grow();
  std::vector<QueuedPacket> slots_;
  size_t head_ = 0;
  size_t n_ = 0;
  size_t mask_ = 0;
};

}  // namespace detail

class DownlinkPacer {
 public:
  static constexpr size_t kMaxPacedPackets = 1024;
  // Each immediate class's queue holds at most this many packets and bytes;
  // past either the oldest packet of that class is dropped (and counted).
  static constexpr size_t kMaxImmediatePackets = 256;
  static constexpr size_t kMaxImmediateBytes = 256 * 1024;
  static constexpr int kDefaultDequeueMax = 128;
  static constexpr double kStartTokensBytes = 2800;
  static constexpr double kStartEstimatedBps = 12000000;

  explicit DownlinkPacer(bool pacingEnabled = true);
  DownlinkPacer(const DownlinkPacer&) = delete;
  DownlinkPacer& operator=(const DownlinkPacer&) = delete;

  // Copies `payload` into a queue slot. Classes 0-3 go to the immediate
  // queue (ordered by class, then arrival), each class bounded by
  // kMaxImmediatePackets and kMaxImmediateBytes (the oldest is dropped); 4-5
  // to the paced queue, which holds at most 1024 packets (parity is dropped
  // first, then the oldest). When the oldest paced media packet is dropped
  // and `evicted` is given, the packet is moved there (its buffer traded
  // for the slot's) and true returned, so the caller can still number it.
  // Every drop is counted (Dropped*()).
  bool Enqueue(base::MonoTime now, std::span<const uint8_t> payload, DownlinkClass kind,
               uint16_t retransmitSeq, base::MonoTime enqueuedAt, bool isRSFEC,
               QueuedPacket* evicted = nullptr);

  // Clears `out` and fills it with the packets due now, immediate ones first,
  // at most `maxCount` (below 1 means 128). Returns the count.
  size_t DequeueDueInto(DequeueBatch& out, base::MonoTime now, int maxCount);

  // (0, false): nothing queued; (0, true): something is due now; (d, true):
  // the paced head becomes due in d (1-10 ms).
  PacerWake NextWakeDelay(base::MonoTime now) const;
  // The same without the 1 ms floor: the exact time until the paced head is
  // due (at most 10 ms), for a sleeper whose timer is precise.
  PacerWake NextWakeExact(base::MonoTime now) const;

  // Link report figures: lossRate (per mille), queueDelayMs, rxKbps (units of
  // 1000 bit/s, 0 = unknown).
  void ApplyLinkFeedback(uint16_t lossRate, uint16_t queueDelayMs, uint32_t rxKbps,
                         base::MonoTime now);
  void ApplyLinkFeedback(const LinkReport& report, base::MonoTime now) {
    ApplyLinkFeedback(report.lossRate, report.queueDelayMs, report.rxKbps, now);
  }

  // Back to the start values; the pacing switch is left unchanged.
  void Reset();
  void ClearBandwidthCeiling();

  bool PacingEnabled() const { return pacingEnabled_; }
  void SetPacingEnabled(bool on) { pacingEnabled_ = on; }
  bool Lossy() const { return lossy_; }
  void SetLossy(bool lossy) { lossy_ = lossy; }

  // Readings for the relay, status and tests.
  bool PacedQueueEmpty() const { return paced_.empty(); }
  size_t PacedLen() const { return paced_.size(); }
  size_t ImmediateLen() const;
  int64_t PacedBytes() const { return pacedBytes_; }
  size_t ImmediateBytes() const;
  // Drops since the last Reset: immediate packets (oldest of a full class),
  // paced media packets and parity frames.
  uint64_t DroppedImmediate() const { return droppedImmediate_; }
  uint64_t DroppedPaced() const { return droppedPaced_; }
  uint64_t DroppedParity() const { return droppedParity_; }
  double TokensBytes() const { return tokensBytes_; }
  double EstimatedBps() const { return estimatedBps_; }
  // The bandwidth ceiling in bits per second, when one is set.
  std::optional<double> BandwidthCeiling() const {
    return hasCeiling_ ? std::optional<double>(bandwidthCeiling_) : std::nullopt;
  }
  int CongestedOWDStreak() const { return congestedOWDStreak_; }
  // Sending rate in bytes per second for the current state.
  double EffectiveBytesPerSecond() const;
  // Token bucket cap in bytes for the current rate.
  double BurstBytes() const;

 private:
  static double BurstFor(double rate);
  PacerWake nextWake(base::MonoTime now, bool floor) const;
  void UpdateRateEstimate(base::MonoTime now, size_t len);
  void SubtractPacedBytes(size_t n);

  bool pacingEnabled_;
  bool lossy_ = false;
  bool hasCeiling_ = false;
  double bandwidthCeiling_ = 0;
  std::optional<base::MonoTime> lastBandwidthCut_;  // never cut: empty
  int congestedOWDStreak_ = 0;
  detail::PacketRing immediate_[4];  // one FIFO per immediate class
  size_t immediateBytes_[4] = {};
  uint64_t droppedImmediate_ = 0;
  uint64_t droppedPaced_ = 0;
  uint64_t droppedParity_ = 0;
  detail::PacketRing paced_;
  int64_t pacedBytes_ = 0;
  double tokensBytes_ = kStartTokensBytes;
  std::optional<base::MonoTime> lastRefillAt_;
  std::optional<base::MonoTime> rateWindowStart_;
  int64_t rateWindowBytes_ = 0;
  double estimatedBps_ = kStartEstimatedBps;
};

}  // namespace ombrix::protocol
