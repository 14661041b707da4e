// The per-session reliable channel: an ordered, acknowledged message stream
// in each direction with fragmentation, selective acknowledgement and timed
// retransmission. Pure protocol state: it builds and parses reliable frames
// and decides what to resend; sealing, sending and the 15 ms timer that
// drives DueRetransmits belong to the relay.
//
// Thread safety: every operation takes the channel's own lock `mu_`.
// Lock order: relay lock and a session's downlink lock before `mu_`; nothing
// is called out while `mu_` is held.
#pragma once

#include <array>
#include <bitset>
#include <initializer_list>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "protocol/wire.h"

namespace ombrix::protocol {

// Largest body fragment carried by one reliable frame.
inline constexpr size_t kReliableFragmentSize = kMaxReliableBody;
// Reliable frame header: seq (4), piggybacked ack (4), channel, sub-type, flags.
inline constexpr size_t kReliableFrameHeaderSize = kReliableHeaderSize;
// Ack payload: next expected seq (4) + selective bitmap (4).
inline constexpr size_t kReliableAckSize = kAckSize;
// Frames at most this far ahead of the next expected one (exclusive) are kept.
inline constexpr uint32_t kReliableParkWindow = 64;
// A frame unacknowledged after this many resends makes the channel dead.
inline constexpr int kReliableMaxRetries = 24;
// Largest message the channel reassembles from fragments, per channel number.
// A message growing past it is dropped whole (the rest of its fragments too).
inline constexpr size_t kReliableReassemblyCap = 256 * 1024;
// Most bytes a channel holds in partial messages over all channel numbers;
// a fragment that would pass it drops its message whole, as above.
inline constexpr size_t kReliableReassemblyTotalCap = 512 * 1024;
// Most frames, and body bytes, waiting for an acknowledgement. A message
// that does not fit under both is refused whole (Enqueue returns nothing):
// the peer that does not acknowledge gets no new answers until it does,
// while what is already queued keeps being resent (and ends the channel
// after its last resend).
inline constexpr size_t kReliableMaxUnackedFrames = 256;
inline constexpr size_t kReliableMaxUnackedBytes = 192 * 1024;
// Flag bit 0 of a reliable frame: more fragments of this message follow.
inline constexpr uint8_t kReliableFlagMore = kReliableFlagMoreFragments;

// True when sequence number a precedes b with 32-bit wrap-around.
constexpr bool SeqPrecedes(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

// Retransmission timeout after `retries` resends: 150 ms x 1.5^min(retries,6),
// capped at 600 ms, truncated to whole nanoseconds.
base::Duration ReliableRetransmitTimeout(int retries);

// A message reassembled from its fragments.
struct DeliveredMessage {
  uint8_t Channel = 0;
  uint8_t SubType = 0;
  std::vector<uint8_t> Body;
};

struct ReliableReceiveResult {
  std::vector<DeliveredMessage> messages;  // in order
  std::array<uint8_t, kReliableAckSize> ack{};  // ack payload to send back
  bool ok = false;  // false only for a frame shorter than 11 bytes (send no ack)
};

struct ReliableRetransmitResult {
  std::vector<std::vector<uint8_t>> frames;  // wire frames to resend, in order
  bool dead = false;  // a frame went unacknowledged after 24 resends
};

// A signal queue of capacity 1: Notify never blocks, and several
// notifications before a wait collapse into one. A waiter must re-check the
// condition it waits for (UnackedCount) after waking.
class AckSignal {
 public:
  AckSignal() = default;
  AckSignal(const AckSignal&) = delete;
  AckSignal& operator=(const AckSignal&) = delete;

  void Notify();
  // Takes a pending signal if there is one; never blocks.
  bool TryTake();
  // Waits until a signal is pending (and takes it), the timeout passes or
  // `stop` is requested. True only when a signal was taken.
  bool WaitFor(base::Duration timeout, std::stop_token stop = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

class ReliableChannel {
 public:
  ReliableChannel() = default;
  // Starts the numbering elsewhere than 0 in both directions (both sides of
  // a channel must agree; the relay's sessions always start at 0).
  ReliableChannel(uint32_t nextSendSeq, uint32_t nextExpectedSeq)
      : nextSendSeq_(nextSendSeq), nextExpectedSeq_(nextExpectedSeq) {}
  // Delivers (and reassembles) only messages of these channel numbers; the
  // frames of any other channel are acknowledged and dropped. Without it
  // every channel number is served.
  explicit ReliableChannel(std::initializer_list<uint8_t> servedChannels);
  ReliableChannel(const ReliableChannel&) = delete;
  ReliableChannel& operator=(const ReliableChannel&) = delete;

  // Splits `body` into 900-byte pieces (an empty body is one empty piece),
  // numbers them consecutively, records them as unacknowledged with lastSent
  // = now and returns their wire frames in order. Returns nothing (and
  // numbers nothing) when the pieces would pass kReliableMaxUnackedFrames or
  // kReliableMaxUnackedBytes.
  std::vector<std::vector<uint8_t>> Enqueue(uint8_t channel, uint8_t subType,
                                            std::span<const uint8_t> body,
                                            base::MonoTime now);

  // Takes the plaintext of a reliable data datagram; delivers what has become
  // complete and in order, and gives the ack payload to send back.
  ReliableReceiveResult Receive(std::span<const uint8_t> plaintext);

  // Takes the plaintext of a reliable ack datagram (cumulative + selective).
  void ProcessAck(std::span<const uint8_t> plaintext);

  // Called on the relay's 15 ms tick: frames whose timeout has passed, or the
  // dead report.
  ReliableRetransmitResult DueRetransmits(base::MonoTime now);

  size_t UnackedCount() const;
  size_t UnackedBytes() const;
  // Messages Enqueue refused at the caps.
  uint64_t RefusedCount() const;
  // Bytes held in partial messages (all channel numbers).
  size_t ReassemblyBytes() const;

  // Signalled (never blocking) whenever acknowledgements remove frames.
  AckSignal& AckNotify() { return ackNotify_; }

 private:
  struct OutboundFrame {
    uint32_t seq = 0;
    uint8_t channel = 0;
    uint8_t subType = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> body;
    base::MonoTime lastSent{};
    int retries = 0;
  };
  struct ParkedFrame {
    bool present = false;
    uint32_t seq = 0;
    uint8_t channel = 0;
    uint8_t subType = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> body;
  };
  struct Reassembly {
    bool active = false;      // a partial message is buffered
    bool discarding = false;  // dropping the rest of an over-cap message
    std::vector<uint8_t> buf;
  };

  std::vector<uint8_t> WireLocked(const OutboundFrame& f) const;
  // Removes frames preceding `cumulative` and those named by `bitmap`;
  // true when anything was removed.
  bool AckLocked(uint32_t cumulative, uint32_t bitmap, bool selective);
  void DeliverLocked(ParkedFrame& f, std::vector<DeliveredMessage>* out);

  mutable std::mutex mu_;
  uint32_t nextSendSeq_ = 0;
  std::deque<OutboundFrame> unacked_;
  uint32_t nextExpectedSeq_ = 0;
  // Slot seq % 64 holds the parked frame `seq`; the window [next, next+64)
  // maps one-to-one onto the slots.
  std::array<ParkedFrame, kReliableParkWindow> parked_{};
  std::array<Reassembly, 256> fragments_{};
  std::bitset<256> served_ = std::bitset<256>().set();
  size_t reassemblyBytes_ = 0;  // sum of fragments_[*].buf sizes
  size_t unackedBytes_ = 0;     // sum of unacked_[*].body sizes
  uint64_t refused_ = 0;
  AckSignal ackNotify_;
};

}  // namespace ombrix::protocol
