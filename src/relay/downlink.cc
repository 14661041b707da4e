// The downlink of a session (see downlink.h). Per packet a pass allocates
// nothing beyond the ring's copy: the dequeue batch, the parity buffers and
// the sealing buffer are reused from pass to pass.
#include "relay/downlink.h"

#include <algorithm>
#include <bitset>
#include <vector>

namespace ombrix::relay {

namespace pr = ombrix::protocol;

namespace {

// Bounds a single pass and sizes its reserved buffers. A longer backlog is taken in further
// passes, since runPass returns true while more is due.
constexpr int kDequeueMax = 128;
// Largest console packet the pump reads, plus the media header and the
// envelope overhead.
constexpr size_t kSealBufferSize = kConsoleReadSize + pr::kMediaHeaderSize + pr::kEnvelopeOverhead;

// One item of a pass: a packet of the dequeue batch and the media sequence
// number it goes out with.
struct workItem {
  // Points into the pass's dequeue batch, so it is valid only until the next dequeue; runPass
  // clears the work list before that.
  const pr::QueuedPacket* packet = nullptr;
  // Stays 0 for parity packets, which take no media sequence number.
  uint16_t seq = 0;
};

// Parity frames built in one pass, with buffers kept between passes.
struct parityList {
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<bool> rs;
  size_t n = 0;
  // n counts the buffers in use and bufs.size() the most ever needed. After a pass with three
  // frames, n goes back to 0 and a pass with two reuses the first two buffers. Fill the returned
  // buffer before calling Next again: growing bufs can move its elements and leave the pointer
  // dangling.
  std::vector<uint8_t>* Next(bool isRS) {
    if (n == bufs.size()) {
      bufs.emplace_back();
      bufs.back().reserve(pr::kRSParityHeaderSize + pr::kMaxFECPayload);
      rs.push_back(false);
    }
    rs[n] = isRS;
    return &bufs[n++];
  }
};

}  // namespace

void downlinkSignal::wake() {
  {
    // The flag is set under the mutex so that a waiter between testing it and going to sleep
    // cannot miss it. Several wakes before the next wait merge into one.
    std::lock_guard<std::mutex> l(m);
    pending = true;
  }
  cv.notify_all();
}

void downlinkSignal::stop() {
  {
    std::lock_guard<std::mutex> l(m);
    closedFlag = true;
  }
  cv.notify_all();
}

bool downlinkSignal::stopped() const {
  std::lock_guard<std::mutex> l(m);
  return closedFlag;
}

bool downlinkSignal::wait(std::stop_token runStop,
                          std::optional<base::MonoTime::duration> timeout) {
  std::unique_lock<std::mutex> l(m);
  // Tested before sleeping as well, so a wake that came during a pass is not lost, and spurious
  // wake-ups go back to waiting.
  auto ready = [&] { return pending || closedFlag; };
  if (timeout) {
    cv.wait_for(l, runStop, *timeout, ready);
  } else {
    cv.wait(l, runStop, ready);
  }
  // Closing wins over a pending wake-up. False covers timeout, run stop and close alike, so Run
  // has to tell them apart itself.
  if (pending && !closedFlag) {
    pending = false;
    return true;
  }
  return false;
}

bool nackHistory::allow(uint16_t seq, base::MonoTime now) {
  // Numbers a whole table length apart share a slot; comparing e.seq keeps one from holding back
  // the other.
  entry& e = slots[seq % slots.size()];
  // With the 50 ms interval, a packet resent at 100 ms is refused at 130 and allowed at 150. A
  // refusal leaves e.at alone, so a steady stream of NACKs cannot extend the ban. A time before
  // the recorded one is allowed.
  if (e.set && e.seq == seq && now - e.at < kNackRepeatInterval && now >= e.at) return false;
  e.set = true;
  e.seq = seq;
  e.at = now;
  return true;
}

// Lives on Run's stack and is touched by that task alone, so it needs no lock.
struct SessionDownlink::passBuffers {
  pr::DequeueBatch batch;
  std::vector<workItem> work;
  parityList parity;
  std::vector<uint8_t> sealBuf = std::vector<uint8_t>(kSealBufferSize);
  bool armed = false;
  base::MonoTime deadline{};
  passBuffers() {
    batch.Reserve(kDequeueMax);
    work.reserve(kDequeueMax);
  }
  // Arms the timer for the pacer's next due packet (an earlier armed
  // deadline that is still ahead stays).
  void schedule(pr::PacerWake w, base::MonoTime now) {
    // Without a due packet the timer is off, and Run then waits for a wake-up or a stop only.
    if (!w.due) {
      armed = false;
      return;
    }
    // At least 1 ms, so a tiny delay cannot turn the wait into a busy loop.
    const base::Duration d = std::max<base::Duration>(w.delay, std::chrono::milliseconds(1));
    const base::MonoTime nd = now + d;
    // Armed for 10 with now at 4, a delay of 8 gives 12 and the timer stays at 10; a delay of 3
    // gives 7 and replaces it.
    if (armed && deadline <= nd && deadline > now) return;
    armed = true;
    deadline = nd;
  }
};

SessionDownlink::SessionDownlink() : SessionDownlink(Path{}) {}

SessionDownlink::SessionDownlink(const Path& path)
    : path_(path), pacer_(std::make_unique<pr::DownlinkPacer>((path.caps & pr::kCapPacing) != 0)) {}

SessionDownlink::parityKind SessionDownlink::parityFor(uint16_t caps) {
  if (caps & pr::kCapRSFEC) return parityKind::kRS;
  if (caps & pr::kCapXORFEC) return parityKind::kXOR;
  return parityKind::kNone;
}

// The ring and the queued packets are kept: each pass copies path_ afresh, so what is already
// queued leaves on the new path.
void SessionDownlink::SetPath(const Path& path, bool moved) {
  std::lock_guard<std::mutex> dl(dlMu);
  path_ = path;
  pacer_->SetPacingEnabled((path.caps & pr::kCapPacing) != 0);
  if (moved) {
    fecController_.ResetRTTBaseline();
    pacer_->ClearBandwidthCeiling();
  }
}

// Emptying the state and raising the generation happen under one lock, so no other method sees the
// old queue with the new number. The encoders belong to the task and are not touched here; runPass
// resets them when it finds packets of a new generation.
uint64_t SessionDownlink::StartStream() {
  std::lock_guard<std::mutex> dl(dlMu);
  ring_.Reset();
  pacer_->Reset();
  desiredFEC_ = pr::FECConfig{};
  desiredRSFEC_ = pr::RSFECConfig{};
  fecController_.Reset();
  hasSeenVideo_ = false;
  nackSent_.reset();
  queuedRetransmitBytes_ = 0;
  return ++streamGen_;
}

bool SessionDownlink::OnConsolePacket(uint64_t gen, std::span<const uint8_t> pkt,
                                      pr::DownlinkClass kind, base::MonoTime now) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> dl(dlMu);
    if (closed_) return false;
    // A datagram read just before this stream was replaced belongs to the
    // old stream: it must not enter the new stream's numbering.
    if (streamGen_ != gen) return false;
    // Must be read before Enqueue, which may itself fill the queue.
    const bool pacedWasEmpty = pacer_->PacedQueueEmpty();
    pacer_->Enqueue(now, pkt, kind, 0, now, false);
    // With an empty paced queue the task may be waiting without a timer, so it must be woken to
    // arm one. Otherwise it is woken only if something is due now, which spares a wake-up per
    // packet.
    if (pr::IsImmediate(kind) || pacedWasEmpty) {
      wake = true;
    } else {
      pr::PacerWake w = pacer_->NextWakeDelay(now);
      wake = w.due && w.delay == base::Duration::zero();
    }
  }
  // Done after dlMu is released, so the task does not wake only to block on it.
  if (wake) signal_.wake();
  return true;
}

void SessionDownlink::OnNack(const pr::NackRequest& nack, base::MonoTime now) {
  if (nack.count == 0) return;
  {
    std::lock_guard<std::mutex> dl(dlMu);
    if (closed_) return;
    // Nothing immediate is queued: every earlier retransmission has left.
    if (pacer_->ImmediateLen() == 0) queuedRetransmitBytes_ = 0;
    // One bit for every possible 16-bit number, so a number repeated within one NACK is handled
    // and counted once.
    std::bitset<65536> seen;
    int unique = 0;
    for (uint16_t seq : nack.Seqs()) {
      if (seen.test(seq)) continue;
      seen.set(seq);
      // Counted before the ring lookup: a packet too old to resend was still lost, and the parity
      // controller must hear of it.
      unique++;
      auto hit = ring_.Lookup(seq, now, kNackMaxAge);
      if (!hit) continue;
      // Skips rather than stops, as a smaller packet may still fit: with 261000 bytes queued, 1400
      // more exceeds 262144 but 1000 does not. It comes before allow(), which records the time, so
      // a packet turned away here stays eligible for the next NACK.
      if (queuedRetransmitBytes_ + hit->size() > kMaxQueuedRetransmitBytes) continue;
      if (!nackSent_.allow(seq, now)) continue;
      queuedRetransmitBytes_ += hit->size();
      pacer_->Enqueue(now, *hit, pr::DownlinkClass::kRetransmit, seq, now, false);
    }
    const parityKind kind = parityFor(path_.caps);
    if (kind != parityKind::kNone) {
      applyControllerStepLocked(fecController_.NoteNack(unique, now), now);
      pacer_->SetLossy(true);
    }
  }
  signal_.wake();
}

void SessionDownlink::OnLinkReport(const pr::LinkReport& report, base::MonoTime now) {
  std::lock_guard<std::mutex> dl(dlMu);
  if (closed_) return;
  if (parityFor(path_.caps) != parityKind::kNone) {
    applyControllerStepLocked(fecController_.UpdateFromReport(report, now), now);
  }
  pacer_->ApplyLinkFeedback(report.lossRate, report.queueDelayMs, report.rxKbps, now);
  // This also clears the flag: a report with lossRate below 3 and no lost packets undoes what
  // OnNack set.
  pacer_->SetLossy(report.lossRate >= 3 || report.lostCount != 0);
}

// After a controller step: Reed-Solomon reads the controller's block
// settings; XOR takes the group settings the step gave back.
void SessionDownlink::applyControllerStepLocked(pr::FECConfig xorStep, base::MonoTime now) {
  if (parityFor(path_.caps) == parityKind::kRS) {
    // The step has already run, as the caller's argument, so this reads the controller's state
    // after it.
    desiredRSFEC_ = fecController_.CurrentRSConfig(now);
  } else {
    desiredFEC_ = xorStep;
  }
}

void SessionDownlink::Close() {
  {
    // closed_ turns away later events and passes; the signal then ends a wait in progress. A pass
    // already beyond its locked part still sends its batch.
    std::lock_guard<std::mutex> dl(dlMu);
    closed_ = true;
  }
  signal_.stop();
}

bool SessionDownlink::Closed() const {
  std::lock_guard<std::mutex> dl(dlMu);
  return closed_;
}

std::optional<SessionDownlink::Path> SessionDownlink::CurrentPath() const {
  std::lock_guard<std::mutex> dl(dlMu);
  if (closed_ || !path_.sock || !path_.to.valid()) return std::nullopt;
  return path_;
}

void SessionDownlink::Run(std::stop_token stop, const Sender& sender) {
  passBuffers b;
  for (;;) {
    std::optional<base::MonoTime::duration> timeout;
    if (b.armed) {
      const base::MonoTime now = sender.clock->Now();
      // A deadline already passed becomes a zero wait, never a negative one.
      timeout = b.deadline > now ? b.deadline - now : base::MonoTime::duration::zero();
    }
    const bool woken = signal_.wait(stop, timeout);
    // Checked after every wait, since a stop can coincide with a wake-up and a false result may be
    // just the timer.
    if (stop.stop_requested() || signal_.stopped()) return;
    if (!woken) b.armed = false;  // the timer fired
    while (runPass(sender, b)) {
    }
  }
}

bool SessionDownlink::runPass(const Sender& sender, passBuffers& b) {
  base::MonoTime now = sender.clock->Now();
  uint64_t gen;
  pr::RSFECConfig rsCfg;
  pr::FECConfig xorCfg;
  Path path;
  bool seenVideo;
  pr::PacerWake w;
  b.work.clear();
  {
    // Everything the pass needs is copied or numbered under this one lock, so sealing and sending
    // can run without it and still use one consistent generation, path and parity setting.
    std::lock_guard<std::mutex> dl(dlMu);
    if (closed_) return false;
    gen = streamGen_;
    rsCfg = desiredRSFEC_;
    xorCfg = desiredFEC_;
    path = path_;
    pacer_->DequeueDueInto(b.batch, now, kDequeueMax);
    for (const pr::QueuedPacket& p : b.batch) {
      workItem item{&p, 0};
      if (p.Kind == pr::DownlinkClass::kRetransmit) {
        item.seq = p.RetransmitSeq;
        // Clamped, because an unsigned subtraction below zero would wrap and block every later
        // retransmission.
        queuedRetransmitBytes_ -= std::min(queuedRetransmitBytes_, p.Payload.size());
      } else if (p.Kind != pr::DownlinkClass::kFEC) {
        if (p.Kind == pr::DownlinkClass::kVideo) hasSeenVideo_ = true;
        // Numbers are given as packets leave the pacer, so they follow sending order, and the ring
        // keeps the payload under that number for OnNack.
        item.seq = ring_.Append(p.Payload, now);
      }
      b.work.push_back(item);
    }
    // Read after the loop, so the first video packet turns parity on for its whole batch,
    // including packets ahead of it.
    seenVideo = hasSeenVideo_;
    w = pacer_->NextWakeDelay(now);
  }
  if (b.work.empty()) {
    b.schedule(w, now);
    return false;
  }
  if (gen != encodedGen_) {
    // A new console stream: partial groups and blocks of the old one are
    // abandoned.
    fecEncoder_.Reset();
    rsFECEncoder_.Reset();
    encodedGen_ = gen;
  }
  const parityKind parity = parityFor(path.caps);
  if (parity == parityKind::kRS) {
    rsFECEncoder_.Configure(rsCfg);
  } else if (parity == parityKind::kXOR) {
    fecEncoder_.Configure(xorCfg);
  }

  const uint64_t id = sender.sessionId;
  auto send = [&](size_t n) {
    if (path.sock) path.sock->send(std::span<const uint8_t>(b.sealBuf.data(), n), path.to);
  };
  b.parity.n = 0;
  for (const workItem& item : b.work) {
    const pr::QueuedPacket& p = *item.packet;
    const std::span<const uint8_t> payload(p.Payload);
    if (p.Kind == pr::DownlinkClass::kRetransmit) {
      // The original number lets the phone fill its gap, but the nonce is new: an AEAD nonce must
      // not be used twice with one key.
      auto n = pr::SealMediaInto(b.sealBuf, id, sender.nonces->Next(), item.seq,
                                 pr::kMediaFlagRetransmit, payload, sender.aead);
      if (!n.ok()) continue;
      send(*n);
      sender.run->Retransmitted(*sender.session);
    } else if (p.Kind == pr::DownlinkClass::kFEC) {
      auto n = pr::SealWithAEADInto(b.sealBuf, p.IsRSFEC ? pr::kTypeRSParity : pr::kTypeXORParity,
                                    id, sender.nonces->Next(), payload, sender.aead);
      if (!n.ok()) continue;
      send(*n);
      sender.run->ParitySent(*sender.session);
    } else {
      auto n = pr::SealMediaInto(b.sealBuf, id, sender.nonces->Next(), item.seq, 0, payload,
                                 sender.aead);
      // A packet that fails to seal is neither counted nor fed to the parity encoders, and the
      // rest of the batch goes on.
      if (!n.ok()) continue;
      send(*n);
      sender.run->Forwarded(*sender.session, payload.size());
      // Parity only once video has been seen on this stream.
      if (!seenVideo) continue;
      if (parity == parityKind::kRS) {
        for (const pr::RSFECFrame& f : rsFECEncoder_.Ingest(item.seq, payload)) {
          f.EncodeTo(b.parity.Next(true));
        }
      } else if (parity == parityKind::kXOR) {
        if (auto f = fecEncoder_.Ingest(item.seq, payload)) f->EncodeTo(b.parity.Next(false));
      }
    }
  }

  if (b.parity.n > 0) {
    // Read again because sealing and sending took time, and the pacer should see when the parity
    // was really queued.
    now = sender.clock->Now();
    std::lock_guard<std::mutex> dl(dlMu);
    // Parity computed for a stream that has just been replaced is dropped.
    if (!closed_ && streamGen_ == gen) {
      for (size_t i = 0; i < b.parity.n; i++) {
        // Parity is queued rather than sent here, so it is paced too; a later pass seals it.
        pacer_->Enqueue(now, b.parity.bufs[i], pr::DownlinkClass::kFEC, 0, now, b.parity.rs[i]);
      }
      // The earlier value predates the parity just queued, and using it could leave those frames
      // waiting without a timer.
      w = pacer_->NextWakeDelay(now);
    }
  }
  if (w.due && w.delay == base::Duration::zero()) return true;
  b.schedule(w, now);
  return false;
}

}  // namespace ombrix::relay
