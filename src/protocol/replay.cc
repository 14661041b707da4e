#include "protocol/replay.h"

#include "protocol/seal.h"

namespace ombrix::protocol {

void ShiftWords256AndSetLSB(Bitmap256& w, uint64_t n) {
  if (n > 255) {
    w = {1, 0, 0, 0};
    return;
  }
  const int wordShift = static_cast<int>(n / 64);
  const unsigned bitShift = static_cast<unsigned>(n % 64);
  // From the highest word down, so every source word is read before it is
  // overwritten.
  for (int i = 3; i >= 0; i--) {
    const int src = i - wordShift;
    uint64_t v = src >= 0 ? (w[src] << bitShift) : 0;
    if (bitShift != 0 && src - 1 >= 0) v |= w[src - 1] >> (64 - bitShift);
    w[i] = v;
  }
  w[0] |= 1;
}

bool ReplayWindow::Accept(uint64_t counter, bool expectedRelayToPhone) {
  if (((counter & kDirectionBit) != 0) != expectedRelayToPhone) return false;
  const uint64_t s = counter & kCounterMask;
  if (s == 0) return false;
  if (!initialized_) {
    initialized_ = true;
    highestSeq_ = s;
    words_ = {1, 0, 0, 0};
    return true;
  }
  if (s > highestSeq_) {
    ShiftWords256AndSetLSB(words_, s - highestSeq_);
    highestSeq_ = s;
    return true;
  }
  const uint64_t age = highestSeq_ - s;
  if (age >= kSize) return false;
  const auto bit = static_cast<unsigned>(age);
  if (TestBit256(words_, bit)) return false;
  SetBit256(words_, bit);
  return true;
}

void UplinkDedupWindow::Init(uint16_t seq) {
  initialized_ = true;
  highestSeq_ = seq;
  words_ = {1, 0, 0, 0};
}

bool UplinkDedupWindow::Accept(uint16_t seq) {
  if (!initialized_) {
    Init(seq);
    return true;
  }
  const auto diff = static_cast<int16_t>(static_cast<uint16_t>(seq - highestSeq_));
  if (diff >= 1) {
    ShiftWords256AndSetLSB(words_, static_cast<uint64_t>(diff));
    highestSeq_ = seq;
    return true;
  }
  const auto age = static_cast<int16_t>(static_cast<uint16_t>(highestSeq_ - seq));
  if (age < 0 || age >= static_cast<int>(kSize)) {
    // The window cannot judge a packet this far away: packets went by that it
    // never saw (the filter runs only on flagged packets). Refusing would
    // drop every fresh flagged packet until the sequence wrapped back into
    // the stale window, so start over at this packet instead.
    Init(seq);
    return true;
  }
  const auto bit = static_cast<unsigned>(age);
  if (TestBit256(words_, bit)) return false;
  SetBit256(words_, bit);
  return true;
}

void UplinkDedupWindow::Reset() {
  initialized_ = false;
  highestSeq_ = 0;
  words_ = {};
}

}  // namespace ombrix::protocol
