/*
 * Keeps recent packets in a fixed array of slots: the remainder of a sequence number picks the
 * slot, and the full number stored there tells a hit from another packet sharing it. Append and
 * AppendSwap take the next number, while Store writes under a given one. Peek and Lookup return
 * views into the slot's buffer, not copies.
 */
#include "protocol/media_ring.h"

namespace ombrix::protocol {

MediaRingBuffer::MediaRingBuffer() : slots_(kSlots) {}

uint16_t MediaRingBuffer::Append(std::span<const uint8_t> payload, base::MonoTime now) {
  uint16_t seq = nextSeq_;
  // 65536 is a multiple of 4096, so 65535 (slot 4095) is followed by 0 in slot 0 and the wrap
  // skips no slot.
  nextSeq_ = static_cast<uint16_t>(nextSeq_ + 1);
  Store(seq, payload, now);
  return seq;
}

uint16_t MediaRingBuffer::AppendSwap(std::vector<uint8_t>& payload, base::MonoTime now) {
  const uint16_t seq = nextSeq_;
  nextSeq_ = static_cast<uint16_t>(nextSeq_ + 1);
  Slot& s = slots_[seq % kSlots];
  s.occupied = true;
  s.seq = seq;
  s.timestamp = now;
  // The caller's vector may come back holding an older packet's bytes, so it must be overwritten,
  // not appended to.
  s.payload.swap(payload);
  return seq;
}

std::optional<std::span<const uint8_t>> MediaRingBuffer::Peek(uint16_t seq) const {
  const Slot& s = slots_[seq % kSlots];
  if (!s.occupied || s.seq != seq) return std::nullopt;
  return std::span<const uint8_t>(s.payload);
}

void MediaRingBuffer::Store(uint16_t seq, std::span<const uint8_t> payload,
                            base::MonoTime now) {
  Slot& s = slots_[seq % kSlots];
  s.occupied = true;
  s.seq = seq;
  s.timestamp = now;
  s.payload.assign(payload.begin(), payload.end());  // keeps its capacity
}

std::optional<std::span<const uint8_t>> MediaRingBuffer::Lookup(uint16_t seq,
                                                                 base::MonoTime now,
                                                                 base::Duration maxAge) const {
  if (maxAge <= base::Duration::zero()) maxAge = kDefaultMaxAge;
  const Slot& s = slots_[seq % kSlots];
  if (!s.occupied || s.seq != seq) return std::nullopt;
  if (now - s.timestamp > maxAge) return std::nullopt;
  return std::span<const uint8_t>(s.payload);
}

void MediaRingBuffer::Reset() {
  for (Slot& s : slots_) {
    s.occupied = false;
    s.payload.clear();
  }
  nextSeq_ = 0;
}

}  // namespace ombrix::protocol
