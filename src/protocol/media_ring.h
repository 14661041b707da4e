// The last 4096 downlink media packets of a stream, kept so a NACK can be
// answered with the very bytes first sent. Indexed by the low 12 bits of the
// media sequence number; store and lookup are constant time. Guarded by the
// session's downlink lock (the ring has no lock of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"

namespace ombrix::protocol {

class MediaRingBuffer {
 public:
  static constexpr size_t kSlots = 4096;
  // Maximum age used when a lookup passes none (zero or negative).
  static constexpr base::Duration kDefaultMaxAge = std::chrono::milliseconds(400);

  MediaRingBuffer();
  MediaRingBuffer(const MediaRingBuffer&) = delete;
  MediaRingBuffer& operator=(const MediaRingBuffer&) = delete;

  // The sequence number the next fresh packet gets.
  uint16_t NextSeq() const { return nextSeq_; }

  // Numbers a fresh packet with NextSeq(), stores it and advances NextSeq().
  // Returns the number given. A slot's buffer keeps its capacity, so once the
  // ring has wrapped storing allocates nothing.
  uint16_t Append(std::span<const uint8_t> payload, base::MonoTime now);

  // The same, but the payload's buffer moves into the slot and `payload`
  // gets the slot's old buffer back (for reuse): nothing is copied.
  uint16_t AppendSwap(std::vector<uint8_t>& payload, base::MonoTime now);

  // The payload stored under exactly `seq`, whatever its age.
  std::optional<std::span<const uint8_t>> Peek(uint16_t seq) const;

  // Overwrites slot seq mod 4096 with this packet (NextSeq() unchanged).
  void Store(uint16_t seq, std::span<const uint8_t> payload, base::MonoTime now);

  // The payload stored under exactly `seq`, when its slot was not overwritten
  // and it is at most `maxAge` old. The view is valid until that slot is next
  // written or the ring is reset.
  std::optional<std::span<const uint8_t>> Lookup(uint16_t seq, base::MonoTime now,
                                                  base::Duration maxAge) const;

  // Empties every slot and restarts numbering at 0.
  void Reset();

 private:
  struct Slot {
    bool occupied = false;
    uint16_t seq = 0;
    base::MonoTime timestamp{};
    std::vector<uint8_t> payload;
  };
  std::vector<Slot> slots_;  // kSlots entries, sized once
  uint16_t nextSeq_ = 0;
};

}  // namespace ombrix::protocol
