/*
 * Cuts outgoing messages into numbered frames held until the peer acknowledges them, and turns
 * incoming frames, which may be late, repeated or out of order, back into whole messages. Enqueue
 * records frames, Receive and ProcessAck remove acknowledged ones, and DueRetransmits rebuilds the
 * overdue ones. Inbound, Receive parks a frame, drains the consecutive run through DeliverLocked
 * and then builds the ack. Methods ending in Locked expect `mu_` to be held; waiters are signalled
 * after it is released.
 */
#include "protocol/reliable_channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "protocol/wire.h"

namespace ombrix::protocol {

namespace {

constexpr double kBaseTimeoutNs = 150e6;
constexpr int64_t kMaxTimeoutNs = 600'000'000;

}  // namespace

// Gives 150, 225, 337.5 and 506.25 ms for 0 to 3 resends. The fourth would be 759.375 ms, so the
// cap of 600 ms holds from there on.
base::Duration ReliableRetransmitTimeout(int retries) {
  const int n = std::clamp(retries, 0, 6);
  const double ns = kBaseTimeoutNs * std::pow(1.5, n);
  const auto t = static_cast<int64_t>(ns);  // truncation to whole nanoseconds
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::nanoseconds(std::min(t, kMaxTimeoutNs)));
}

// ---- AckSignal ----

void AckSignal::Notify() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool AckSignal::TryTake() {
  std::lock_guard<std::mutex> lk(mu_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

bool AckSignal::WaitFor(base::Duration timeout, std::stop_token stop) {
  std::unique_lock<std::mutex> lk(mu_);
  // The result is the predicate's, so a signal already pending is taken even when stop has been
  // requested or the timeout is zero.
  const bool got = cv_.wait_for(lk, stop, timeout, [this] { return pending_; });
  if (got) pending_ = false;
  return got;
}

// ---- ReliableChannel ----

ReliableChannel::ReliableChannel(std::initializer_list<uint8_t> servedChannels) {
  // The member starts with all bits set, so it must be emptied before the listed channels are
  // added.
  served_.reset();
  for (uint8_t c : servedChannels) served_.set(c);
}

std::vector<uint8_t> ReliableChannel::WireLocked(const OutboundFrame& f) const {
  // The ack field is read when the wire frame is built, so a resent frame carries the current
  // receive position, not the one at first sending.
  return EncodeReliableFrame(f.seq, nextExpectedSeq_, f.channel, f.subType, f.flags, f.body);
}

std::vector<std::vector<uint8_t>> ReliableChannel::Enqueue(uint8_t channel, uint8_t subType,
                                                           std::span<const uint8_t> body,
                                                           base::MonoTime now) {
  // Rounds up: with 900-byte pieces, 1801 bytes give 3, of 900, 900 and 1.
  const size_t pieces =
      body.empty() ? 1 : (body.size() + kReliableFragmentSize - 1) / kReliableFragmentSize;
  std::vector<std::vector<uint8_t>> wires;
  wires.reserve(pieces);
  std::lock_guard<std::mutex> lk(mu_);
  // The whole message is checked before any number is used, so a refusal leaves no gap in the
  // sequence for the peer to wait on.
  if (unacked_.size() + pieces > kReliableMaxUnackedFrames ||
      unackedBytes_ + body.size() > kReliableMaxUnackedBytes) {
    refused_++;
    return {};
  }
  unackedBytes_ += body.size();
  for (size_t i = 0; i < pieces; i++) {
    const size_t off = i * kReliableFragmentSize;
    const size_t len = std::min(kReliableFragmentSize, body.size() - off);
    OutboundFrame f;
    f.seq = nextSendSeq_++;
    f.channel = channel;
    f.subType = subType;
    f.flags = (i + 1 < pieces) ? kReliableFlagMore : 0;
    f.body.assign(body.begin() + off, body.begin() + off + len);
    f.lastSent = now;
    f.retries = 0;
    // Must come before the move below, which empties the body.
    wires.push_back(WireLocked(f));
    unacked_.push_back(std::move(f));
  }
  return wires;
}

bool ReliableChannel::AckLocked(uint32_t cumulative, uint32_t bitmap, bool selective) {
  const size_t before = unacked_.size();
  auto acked = [&](const OutboundFrame& f) {
    if (SeqPrecedes(f.seq, cumulative)) return true;
    if (selective && bitmap != 0) {
      // Bit 0 stands for cumulative + 1. With cumulative 10 and bitmap 0b101, frames before 10 go,
      // and so do 11 and 13, while 10 and 12 stay.
      const uint32_t d = f.seq - cumulative;
      if (d >= 1 && d <= 32 && (bitmap >> (d - 1)) & 1u) return true;
    }
    return false;
  };
  // Acknowledged frames are mostly a prefix; take that cheaply, then sweep
  // the rest (a selective bitmap, or an odd cumulative value, can name any).
  auto ackedCounting = [&](const OutboundFrame& f) {
    if (!acked(f)) return false;
    // The predicate also keeps the byte count, so it may return true only once per frame. Both
    // uses below remove a frame as soon as it matches.
    unackedBytes_ -= f.body.size();
    return true;
  };
  while (!unacked_.empty() && ackedCounting(unacked_.front())) unacked_.pop_front();
  unacked_.erase(std::remove_if(unacked_.begin(), unacked_.end(), ackedCounting), unacked_.end());
  return unacked_.size() != before;
}

void ReliableChannel::DeliverLocked(ParkedFrame& f, std::vector<DeliveredMessage>* out) {
  // A channel nobody serves is never buffered nor delivered.
  if (!served_.test(f.channel)) return;
  Reassembly& r = fragments_[f.channel];
  const bool more = (f.flags & kReliableFlagMore) != 0;
  if (r.discarding) {
    // The rest of a message that outgrew the cap: swallow up to its last piece.
    if (!more) r.discarding = false;
    return;
  }
  if (more || r.active) {
    if (r.buf.size() + f.body.size() > kReliableReassemblyCap ||
        reassemblyBytes_ + f.body.size() > kReliableReassemblyTotalCap) {
      // Too large: drop the partial message and release its buffer; if more
      // pieces follow, drop those as well so no truncated tail is delivered.
      reassemblyBytes_ -= r.buf.size();
      // Swapping with an empty vector frees the memory; clear() would keep the capacity.
      std::vector<uint8_t>().swap(r.buf);
      r.active = false;
      // If the refused piece was the last one, nothing is left to skip and the next message starts
      // normally.
      r.discarding = more;
      return;
    }
    r.buf.insert(r.buf.end(), f.body.begin(), f.body.end());
    reassemblyBytes_ += f.body.size();
    r.active = true;
    if (more) return;
    // Subtracted before the move, while the buffer still has its size. The message takes its
    // sub-type from this last piece.
    reassemblyBytes_ -= r.buf.size();
    out->push_back(DeliveredMessage{f.channel, f.subType, std::move(r.buf)});
    r.buf = {};
    r.active = false;
    return;
  }
  out->push_back(DeliveredMessage{f.channel, f.subType, std::move(f.body)});
  f.body = {};
}

ReliableReceiveResult ReliableChannel::Receive(std::span<const uint8_t> p) {
  ReliableReceiveResult res;
  const auto frame = DecodeReliableFrame(p);
  if (!frame) return res;
  const uint32_t seq = frame->seq;
  const uint32_t ack = frame->ack;
  const auto body = frame->body;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    notify = AckLocked(ack, 0, false);

    // Unsigned distance: with 10 expected, a repeated 9 gives 4294967295 and fails the window
    // test. Such a frame is not stored but still gets an ack, which lets the peer stop resending
    // it.
    const uint32_t ahead = seq - nextExpectedSeq_;
    if (ahead < kReliableParkWindow) {
      ParkedFrame& slot = parked_[seq % kReliableParkWindow];
      // Inside the window each slot can only hold this very seq, so a
      // present slot means a duplicate.
      if (!slot.present) {
        slot.present = true;
        slot.seq = seq;
        slot.channel = frame->channel;
        slot.subType = frame->subType;
        slot.flags = frame->flags;
        slot.body.assign(body.begin(), body.end());
      }
    }

    // One arrival can release several frames: with 6 and 7 parked, the arrival of 5 delivers all
    // three and moves the next expected number to 8.
    for (;;) {
      ParkedFrame& f = parked_[nextExpectedSeq_ % kReliableParkWindow];
      if (!f.present || f.seq != nextExpectedSeq_) break;
      f.present = false;
      nextExpectedSeq_++;
      DeliverLocked(f, &res.messages);
    }

    // Built after the drain, so the next expected frame itself is known to be absent and bit 0 can
    // mean the one after it. Frames 33 to 63 ahead may be parked but do not fit in the 32 bits; if
    // resent, they are dropped as duplicates.
    uint32_t bitmap = 0;
    for (uint32_t j = 0; j < 32; j++) {
      const uint32_t s = nextExpectedSeq_ + 1 + j;
      const ParkedFrame& f = parked_[s % kReliableParkWindow];
      if (f.present && f.seq == s) bitmap |= 1u << j;
    }
    res.ack = EncodeAck(AckPayload{nextExpectedSeq_, bitmap});
  }
  if (notify) ackNotify_.Notify();
  res.ok = true;
  return res;
}

void ReliableChannel::ProcessAck(std::span<const uint8_t> p) {
  const auto a = DecodeAck(p);
  if (!a) return;
  const uint32_t c = a->nextExpected;
  const uint32_t m = a->bitmap;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    notify = AckLocked(c, m, true);
  }
  if (notify) ackNotify_.Notify();
}

ReliableRetransmitResult ReliableChannel::DueRetransmits(base::MonoTime now) {
  ReliableRetransmitResult res;
  std::lock_guard<std::mutex> lk(mu_);
  for (OutboundFrame& f : unacked_) {
    if (f.retries >= kReliableMaxRetries) {
      // One exhausted frame ends the call with nothing to send, even if earlier frames were
      // already collected.
      res.frames.clear();
      res.dead = true;
      return res;
    }
    if (now - f.lastSent >= ReliableRetransmitTimeout(f.retries)) {
      f.lastSent = now;
      f.retries++;
      res.frames.push_back(WireLocked(f));
    }
  }
  return res;
}

size_t ReliableChannel::UnackedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return unacked_.size();
}

size_t ReliableChannel::UnackedBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return unackedBytes_;
}

uint64_t ReliableChannel::RefusedCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return refused_;
}

size_t ReliableChannel::ReassemblyBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reassemblyBytes_;
}

}  // namespace ombrix::protocol
