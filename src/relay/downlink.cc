// The downlink of a session (see downlink.h). Per packet a pass allocates
// nothing beyond the ring's copy: the dequeue batch, the parity buffers and
// the sealing buffer are reused from pass to pass.
#include "relay/downlink.h"

#include <algorithm>
#include <bitset>
#include <deque>
#include <string>
#include <vector>

namespace ombrix::relay {

namespace pr = ombrix::protocol;

namespace {

// Largest console packet the pump reads, plus the media header and the
// envelope overhead.
constexpr size_t kSealBufferSize = kConsoleReadSize + pr::kMediaHeaderSize + pr::kEnvelopeOverhead;
// At most one overflow line per session this often (with the count since
// the last one).
constexpr base::Duration kDropLogInterval = std::chrono::seconds(10);

// One item of a batch: what it was and how it left.
struct workItem {
  pr::DownlinkClass kind = pr::DownlinkClass::kControl;
  size_t payloadBytes = 0;
  bool sealed = false;
};

}  // namespace

void downlinkSignal::wake() {
  {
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
  auto ready = [&] { return pending || closedFlag; };
  if (timeout) {
    cv.wait_for(l, runStop, *timeout, ready);
  } else {
    cv.wait(l, runStop, ready);
  }
  if (pending && !closedFlag) {
    pending = false;
    return true;
  }
  return false;
}

bool nackHistory::allow(uint16_t seq, base::MonoTime now) {
  entry& e = slots[seq % slots.size()];
  if (e.set && e.seq == seq && now - e.at < kNackRepeatInterval && now >= e.at) return false;
  e.set = true;
  e.seq = seq;
  e.at = now;
  return true;
}

struct SessionDownlink::passBuffers {
  pr::DequeueBatch batch;
  std::vector<workItem> work = std::vector<workItem>(kBatchMax);
  std::vector<std::vector<uint8_t>> out;
  network::SendBatch send;
  bool armed = false;
  base::MonoTime deadline{};
  base::MonoTime lastPass{};
  uint64_t unloggedDrops = 0;
  std::optional<base::MonoTime> lastDropLog;
  passBuffers() {
    batch.Reserve(kBatchMax);
    out.resize(kBatchMax);
    for (auto& o : out) o.resize(kSealBufferSize);
  }
  // Arms the timer for the pacer's next due packet, exactly (an earlier
  // armed deadline that is still ahead stays). A clock that has not moved
  // since the last pass (a test's virtual time) gets at least 1 ms, so the
  // task does not spin while time stands still.
  void schedule(pr::PacerWake w, base::MonoTime now) {
    if (!w.due) {
      armed = false;
      return;
    }
    base::Duration d = w.delay;
    if (now == lastPass) d = std::max<base::Duration>(d, std::chrono::milliseconds(1));
    const base::MonoTime nd = now + d;
    if (armed && deadline <= nd && deadline > now) return;
    armed = true;
    deadline = nd;
  }
};

SessionDownlink::SessionDownlink() : SessionDownlink(Path{}) {}

SessionDownlink::SessionDownlink(const Path& path)
    : path_(path),
      pacer_(std::make_unique<pr::DownlinkPacer>((path.caps & pr::kCapPacing) != 0)),
      directBuf_(kSealBufferSize) {}

SessionDownlink::parityKind SessionDownlink::parityFor(uint16_t caps) {
  if (caps & pr::kCapRSFEC) return parityKind::kRS;
  if (caps & pr::kCapXORFEC) return parityKind::kXOR;
  return parityKind::kNone;
}

void SessionDownlink::SetPath(const Path& path, bool moved) {
  std::lock_guard<std::mutex> dl(dlMu);
  path_ = path;
  pacer_->SetPacingEnabled((path.caps & pr::kCapPacing) != 0);
  if (moved) {
    fecController_.ResetRTTBaseline();
    pacer_->ClearBandwidthCeiling();
  }
}

uint64_t SessionDownlink::StartStream() {
  std::lock_guard<std::mutex> dl(dlMu);
  droppedBefore_ += pacer_->DroppedImmediate() + pacer_->DroppedPaced();
  ring_.Reset();
  pacer_->Reset();
  desiredFEC_ = pr::FECConfig{};
  desiredRSFEC_ = pr::RSFECConfig{};
  fecController_.Reset();
  // Partial groups and blocks of the old stream are abandoned.
  fecEncoder_.Reset();
  rsFECEncoder_.Reset();
  hasSeenVideo_ = false;
  nackSent_.reset();
  queuedRetransmitBytes_ = 0;
  return ++streamGen_;
}

uint64_t SessionDownlink::DroppedPackets() const {
  std::lock_guard<std::mutex> dl(dlMu);
  return droppedBefore_ + pacer_->DroppedImmediate() + pacer_->DroppedPaced();
}

uint64_t SessionDownlink::takeNewDropsLocked() {
  const uint64_t total = droppedBefore_ + pacer_->DroppedImmediate() + pacer_->DroppedPaced();
  const uint64_t fresh = total - droppedCounted_;
  droppedCounted_ = total;
  return fresh;
}

void SessionDownlink::prepareEncodersLocked() {
  const parityKind parity = parityFor(path_.caps);
  if (parity == parityKind::kRS) {
    rsFECEncoder_.Configure(desiredRSFEC_);
  } else if (parity == parityKind::kXOR) {
    fecEncoder_.Configure(desiredFEC_);
  }
}

void SessionDownlink::ingestParityLocked(uint16_t seq, std::span<const uint8_t> payload,
                                         base::MonoTime now) {
  // Parity only once video has been seen on this stream.
  if (!hasSeenVideo_) return;
  const parityKind parity = parityFor(path_.caps);
  // The encoder's frames stay valid only until its next Ingest: a packet
  // evicted while they are queued is numbered (and ingested) afterwards.
  deferEvictions_++;
  if (parity == parityKind::kRS) {
    for (const pr::RSFECFrame& f : rsFECEncoder_.Ingest(seq, payload)) {
      f.EncodeTo(&parityScratch_);
      enqueuePacedLocked(parityScratch_, pr::DownlinkClass::kFEC, true, now);
    }
  } else if (parity == parityKind::kXOR) {
    if (auto f = fecEncoder_.Ingest(seq, payload)) {
      f->EncodeTo(&parityScratch_);
      enqueuePacedLocked(parityScratch_, pr::DownlinkClass::kFEC, false, now);
    }
  }
  deferEvictions_--;
  drainEvictedLocked(now);
}

void SessionDownlink::drainEvictedLocked(base::MonoTime now) {
  while (deferEvictions_ == 0 && !evicted_.empty()) {
    pr::QueuedPacket p = std::move(evicted_.front());
    evicted_.pop_front();
    (void)numberLocked(p.Payload, p.Kind, now);
  }
}

uint16_t SessionDownlink::numberLocked(std::vector<uint8_t>& payload, pr::DownlinkClass kind,
                                       base::MonoTime now) {
  if (kind == pr::DownlinkClass::kVideo) hasSeenVideo_ = true;
  const uint16_t seq = ring_.AppendSwap(payload, now);
  ingestParityLocked(seq, *ring_.Peek(seq), now);
  return seq;
}

void SessionDownlink::enqueuePacedLocked(std::span<const uint8_t> payload, pr::DownlinkClass kind,
                                         bool isRS, base::MonoTime now) {
  pr::QueuedPacket evicted;
  if (pacer_->Enqueue(now, payload, kind, 0, now, isRS, &evicted)) {
    // The oldest queued media packet made room: it is numbered and kept in
    // the ring like a sent one, so the phone sees its number missing and
    // can ask for it (or repair it from parity).
    evicted_.push_back(std::move(evicted));
    drainEvictedLocked(now);
  }
}

void SessionDownlink::consolePacketLocked(std::span<const uint8_t> pkt, pr::DownlinkClass kind,
                                          base::MonoTime now, bool& wake) {
  if (pr::IsImmediate(kind) && sender_ && !batchInFlight_ && pacer_->ImmediateLen() == 0 &&
      path_.sock && !path_.sock->isClosed()) {
    // Nothing queued or in flight ahead of it: this thread numbers, seals
    // and sends it now.
    prepareEncodersLocked();
    const size_t parityBefore = pacer_->PacedLen();
    const uint16_t seq = ring_.Append(pkt, now);
    const std::span<const uint8_t> payload = *ring_.Peek(seq);
    ingestParityLocked(seq, payload, now);
    auto n = pr::SealMediaInto(directBuf_, sender_->sessionId, sender_->nonces->Next(), seq, 0,
                               payload, sender_->aead);
    if (n.ok()) {
      path_.sock->send(std::span<const uint8_t>(directBuf_.data(), *n), path_.to);
      sender_->run->Forwarded(*sender_->session, payload.size());
    }
    if (pacer_->PacedLen() != parityBefore) wake = true;
    return;
  }
  const bool pacedWasEmpty = pacer_->PacedQueueEmpty();
  if (pr::IsImmediate(kind)) {
    pacer_->Enqueue(now, pkt, kind, 0, now, false);
    wake = true;
    return;
  }
  enqueuePacedLocked(pkt, kind, false, now);
  if (pacedWasEmpty) {
    wake = true;
  } else if (!wake) {
    pr::PacerWake w = pacer_->NextWakeDelay(now);
    wake = w.due && w.delay == base::Duration::zero();
  }
}

bool SessionDownlink::OnConsolePacket(uint64_t gen, std::span<const uint8_t> pkt,
                                      pr::DownlinkClass kind, base::MonoTime now) {
  const ConsolePacket one{pkt, kind};
  return OnConsolePackets(gen, std::span<const ConsolePacket>(&one, 1), now);
}

bool SessionDownlink::OnConsolePackets(uint64_t gen, std::span<const ConsolePacket> pkts,
                                       base::MonoTime now) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> dl(dlMu);
    if (closed_) return false;
    // A datagram read just before this stream was replaced belongs to the
    // old stream: it must not enter the new stream's numbering.
    if (streamGen_ != gen) return false;
    for (const ConsolePacket& p : pkts) consolePacketLocked(p.data, p.kind, now, wake);
    // Drops are counted by the task; wake it so they are seen soon.
    if (droppedCounted_ != droppedBefore_ + pacer_->DroppedImmediate() + pacer_->DroppedPaced()) {
      wake = true;
    }
  }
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
    std::bitset<65536> seen;
    int unique = 0;
    for (uint16_t seq : nack.Seqs()) {
      if (seen.test(seq)) continue;
      seen.set(seq);
      unique++;
      auto hit = ring_.Lookup(seq, now, kNackMaxAge);
      if (!hit) continue;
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
  pacer_->SetLossy(report.lossRate >= 3 || report.lostCount != 0);
}

// After a controller step: Reed-Solomon reads the controller's block
// settings; XOR takes the group settings the step gave back.
void SessionDownlink::applyControllerStepLocked(pr::FECConfig xorStep, base::MonoTime now) {
  if (parityFor(path_.caps) == parityKind::kRS) {
    desiredRSFEC_ = fecController_.CurrentRSConfig(now);
  } else {
    desiredFEC_ = xorStep;
  }
}

void SessionDownlink::Close() {
  {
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
  {
    std::lock_guard<std::mutex> dl(dlMu);
    sender_ = sender;
  }
  struct forget {
    SessionDownlink* d;
    ~forget() {
      std::lock_guard<std::mutex> dl(d->dlMu);
      d->sender_.reset();
    }
  } forgetSender{this};
  passBuffers b;
  for (;;) {
    std::optional<base::MonoTime::duration> timeout;
    if (b.armed) {
      const base::MonoTime now = sender.clock->Now();
      timeout = b.deadline > now ? b.deadline - now : base::MonoTime::duration::zero();
    }
    const bool woken = signal_.wait(stop, timeout);
    if (stop.stop_requested() || signal_.stopped()) return;
    if (!woken) b.armed = false;  // the timer fired
    while (runPass(sender, b)) {
      if (stop.stop_requested()) return;
    }
  }
}

bool SessionDownlink::runPass(const Sender& sender, passBuffers& b) {
  const base::MonoTime now = sender.clock->Now();
  Path path;
  pr::PacerWake w;
  uint64_t drops = 0;
  size_t items = 0;
  b.send.Clear();
  {
    std::lock_guard<std::mutex> dl(dlMu);
    if (closed_) return false;
    path = path_;
    pacer_->DequeueDueInto(b.batch, now, kBatchMax);
    if (!b.batch.empty()) prepareEncodersLocked();
    const uint64_t id = sender.sessionId;
    for (pr::QueuedPacket& p : b.batch) {
      workItem& item = b.work[items];
      std::vector<uint8_t>& out = b.out[items];
      items++;
      item.kind = p.Kind;
      item.sealed = false;
      base::Result<size_t> n = base::Err("unsealed");
      if (p.Kind == pr::DownlinkClass::kRetransmit) {
        queuedRetransmitBytes_ -= std::min(queuedRetransmitBytes_, p.Payload.size());
        n = pr::SealMediaInto(out, id, sender.nonces->Next(), p.RetransmitSeq,
                              pr::kMediaFlagRetransmit, p.Payload, sender.aead);
      } else if (p.Kind == pr::DownlinkClass::kFEC) {
        n = pr::SealWithAEADInto(out, p.IsRSFEC ? pr::kTypeRSParity : pr::kTypeXORParity, id,
                                 sender.nonces->Next(), p.Payload, sender.aead);
      } else {
        // Numbered as it leaves; the payload's buffer moves into the ring
        // slot and is sealed from there.
        const uint16_t seq = numberLocked(p.Payload, p.Kind, now);
        const std::span<const uint8_t> payload = *ring_.Peek(seq);
        item.payloadBytes = payload.size();
        n = pr::SealMediaInto(out, id, sender.nonces->Next(), seq, 0, payload, sender.aead);
      }
      if (!n.ok()) continue;
      item.sealed = true;
      b.send.Add(std::span<const uint8_t>(out.data(), *n));
    }
    batchInFlight_ = !b.send.empty();
    drops = takeNewDropsLocked();
    w = pacer_->NextWakeExact(now);
  }
  if (drops > 0) reportDrops(sender, b, drops, now);
  if (!b.send.empty()) {
    if (path.sock) path.sock->sendBatch(b.send, path.to, gso_);
    for (size_t i = 0; i < items; i++) {
      const workItem& item = b.work[i];
      if (!item.sealed) continue;
      if (item.kind == pr::DownlinkClass::kRetransmit) {
        sender.run->Retransmitted(*sender.session);
      } else if (item.kind == pr::DownlinkClass::kFEC) {
        sender.run->ParitySent(*sender.session);
      } else {
        sender.run->Forwarded(*sender.session, item.payloadBytes);
      }
    }
    std::lock_guard<std::mutex> dl(dlMu);
    batchInFlight_ = false;
    // What arrived while the batch was out (an immediate packet that had
    // to queue behind it) leaves next.
    w = pacer_->NextWakeExact(now);
  }
  b.lastPass = now;
  if (w.due && w.delay == base::Duration::zero()) return true;
  b.schedule(w, now);
  return false;
}

void SessionDownlink::reportDrops(const Sender& sender, passBuffers& b, uint64_t drops,
                                  base::MonoTime now) {
  sender.run->DownlinkDropped(*sender.session, drops);
  b.unloggedDrops += drops;
  if (!sender.log) return;
  if (b.lastDropLog && now - *b.lastDropLog < kDropLogInterval && now >= *b.lastDropLog) return;
  b.lastDropLog = now;
  sender.log("会话下行队列已满，丢弃 " + std::to_string(b.unloggedDrops) +
             " 个包（已编号，手机可请求重传）");
  b.unloggedDrops = 0;
}

}  // namespace ombrix::relay
