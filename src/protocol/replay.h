// Sliding windows that refuse replayed session datagrams (64-bit nonce
// counters) and duplicated uplink media packets (16-bit sequence numbers).
// Both are fixed 256-bit bitmaps: no allocation, constant time. Neither has a
// lock: the owner serialises access (the relay holds its main lock).
#pragma once

#include <array>
#include <cstdint>

namespace ombrix::protocol {

using Bitmap256 = std::array<uint64_t, 4>;

// Shifts the bitmap towards higher bit numbers by n positions (bits shifted
// past 255 are lost; n > 255 clears everything) and sets bit 0.
void ShiftWords256AndSetLSB(Bitmap256& words, uint64_t n);
inline bool TestBit256(const Bitmap256& w, unsigned i) { return (w[i / 64] >> (i % 64)) & 1; }
inline void SetBit256(Bitmap256& w, unsigned i) { w[i / 64] |= uint64_t{1} << (i % 64); }

// Nonce-counter replay window. Bit i of the bitmap: counter highestSeq - i
// was accepted.
class ReplayWindow {
 public:
  static constexpr unsigned kSize = 256;

  // True when the counter is fresh, and records it. Refuses a counter whose
  // direction bit differs from expectedRelayToPhone, a counter of 0 (bits
  // 0-62), one 256 or more below the highest accepted, and one already seen.
  // The first accepted counter fixes the window's starting point.
  bool Accept(uint64_t counter, bool expectedRelayToPhone);

  bool initialized() const { return initialized_; }
  uint64_t highestSeq() const { return highestSeq_; }

 private:
  bool initialized_ = false;
  uint64_t highestSeq_ = 0;
  Bitmap256 words_{};
};

// Duplicate filter over the phone's 16-bit uplink media sequence numbers
// (compared with wrap-around).
//
// The relay judges only packets the phone flagged as sent twice, so the
// window could go stale during a long run of unflagged packets and then take
// fresh flagged packets for old ones. Two guards keep that from happening:
// Observe() lets the caller advance the window on every unflagged packet,
// and a packet too far from the window to be judged (256 or more behind, or
// exactly half the sequence space away) re-initialises the window at that
// packet and is accepted rather than refused.
class UplinkDedupWindow {
 public:
  static constexpr unsigned kSize = 256;

  // True when the sequence number has not been seen, and records it.
  bool Accept(uint16_t seq);
  // Records a packet that is not subject to the filter (advances the window).
  void Observe(uint16_t seq) { (void)Accept(seq); }
  // Back to uninitialised (a new console stream starts).
  void Reset();

  bool initialized() const { return initialized_; }
  uint16_t highestSeq() const { return highestSeq_; }

 private:
  void Init(uint16_t seq);
  bool initialized_ = false;
  uint16_t highestSeq_ = 0;
  Bitmap256 words_{};
};

}  // namespace ombrix::protocol
