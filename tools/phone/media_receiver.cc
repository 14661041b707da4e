/*
 * Puts media packets back in sequence order and passes them to onDeliver, marking as lost those
 * that did not come in time. A packet, received or rebuilt from XOR or RS parity, goes through
 * NoteSeq, which records skipped numbers as holes, then Insert, which stores it, then Advance,
 * which delivers from next_ up to the first hole still worth waiting for. That order matters,
 * since Advance relies on highest_ and holes_ being current. DueNacks and TakeLinkReport work from
 * the same holes and counters.
 */
#include "phone/media_receiver.h"

#include <algorithm>

namespace ombrix::phone {

namespace pr = ombrix::protocol;

namespace {
// Unwrapped numbers start here, so a packet a little older than the first
// one still gets a positive value.
constexpr uint64_t kEpochBase = uint64_t{16} << 16;
// With more numbers than this skipped at once, NoteSeq gives up the oldest instead of opening a
// hole for each.
constexpr uint64_t kMaxGap = 4096;
}  // namespace

std::string_view ArrivalName(Arrival a) {
  switch (a) {
    case Arrival::kOriginal: return "orig";
    case Arrival::kRetransmit: return "rtx";
    case Arrival::kXOR: return "xor";
    case Arrival::kRS: return "rs";
    case Arrival::kLost: return "lost";
  }
  return "?";
}

// Picks the 64-bit number nearest to highest_ by the signed 16-bit difference. With highest_ at
// 1114111 (low bits 65535), seq 2 differs by +3 and gives 1114114; a late packet gives a negative
// difference.
uint64_t MediaReceiver::Unwrap(uint16_t seq) const {
  if (!started_) return kEpochBase + seq;
  int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
  return static_cast<uint64_t>(static_cast<int64_t>(highest_) + diff);
}

// Keeps a copy past delivery, because parity that comes later needs the payloads it covers. A slot
// is reused kHistory numbers later, and historySeq_ tells whose payload it holds now.
void MediaReceiver::Remember(uint64_t seq, std::span<const uint8_t> payload) {
  size_t slot = seq % kHistory;
  history_[slot].assign(payload.begin(), payload.end());
  historySeq_[slot] = seq;
}

// The returned view points into held_ or history_, so it must not be used after that entry is
// erased or overwritten.
std::optional<std::span<const uint8_t>> MediaReceiver::Find(uint64_t seq) const {
  auto it = held_.find(seq);
  if (it != held_.end()) return std::span<const uint8_t>(it->second.payload);
  size_t slot = seq % kHistory;
  if (historySeq_[slot] == seq) return std::span<const uint8_t>(history_[slot]);
  return std::nullopt;
}

// Callers first make sure that seq is neither held nor already passed by next_; otherwise it would
// be counted twice. Erasing the hole also stops further nacks for it.
void MediaReceiver::Insert(uint64_t seq, std::span<const uint8_t> payload, Arrival how, base::MonoTime now) {
  Held h;
  h.payload.assign(payload.begin(), payload.end());
  h.how = how;
  h.at = now;
  held_[seq] = std::move(h);
  holes_.erase(seq);
  Remember(seq, payload);
  switch (how) {
    case Arrival::kOriginal: counters_.original++; break;
    case Arrival::kRetransmit: counters_.retransmits++; break;
    case Arrival::kXOR: counters_.recoveredXOR++; break;
    case Arrival::kRS: counters_.recoveredRS++; break;
    case Arrival::kLost: break;
  }
}

void MediaReceiver::NoteSeq(uint64_t seq, base::MonoTime now) {
  if (seq <= highest_) return;
  uint64_t gap = seq - highest_ - 1;
  if (gap > kMaxGap) {
    // Too far ahead to wait for: everything before the window is lost.
    while (next_ + kMaxGap < seq) {
      auto it = held_.find(next_);
      if (it == held_.end()) {
        DeliveredPacket d{next_, Arrival::kLost, {}, now};
        counters_.lost++;
        if (onDeliver) onDeliver(d);
      } else {
        DeliveredPacket d{next_, it->second.how, it->second.payload, it->second.at};
        counters_.delivered++;
        counters_.bytes += it->second.payload.size();
        if (onDeliver) onDeliver(d);
        held_.erase(it);
      }
      holes_.erase(next_);
      next_++;
    }
  }
  // Starts no lower than next_, so numbers just given up get no hole; in the example, holes open
  // for 1904 to 5999.
  for (uint64_t s = std::max(highest_ + 1, next_); s < seq; s++) holes_[s] = Hole{now, std::nullopt};
  if (gap > 0) {
    burst_ = static_cast<uint16_t>(std::min<uint64_t>(gap, 65535));
    longestBurst_ = std::max(longestBurst_, burst_);
  }
  holesCreated_ += gap;
  highest_ = seq;
}

void MediaReceiver::OnMedia(uint16_t seq16, uint8_t flags, std::span<const uint8_t> payload, base::MonoTime now) {
  uint64_t seq = Unwrap(seq16);
  if (!started_) {
    started_ = true;
    highest_ = seq;
    next_ = seq;
    reportExpectedBase_ = seq;
    reportAt_ = now;
  }
  // A packet that comes after its number was given up as lost counts as a duplicate too, as does
  // one older than the very first.
  if (seq < next_ || held_.count(seq)) {
    counters_.duplicates++;
    return;
  }
  NoteSeq(seq, now);
  bool rtx = (flags & pr::kMediaFlagRetransmit) != 0;
  Insert(seq, payload, rtx ? Arrival::kRetransmit : Arrival::kOriginal, now);
  Advance(now);
}

void MediaReceiver::OnXORParity(std::span<const uint8_t> frame, base::MonoTime now) {
  counters_.parityXOR++;
  auto f = pr::XORParityFrame::Decode(frame);
  if (!f || !started_) {
    if (!f) counters_.badParity++;
    return;
  }
  std::vector<std::span<const uint8_t>> have;
  std::optional<uint64_t> missing;
  int missingCount = 0;
  for (int j = 0; j < f->Count; j++) {
    uint64_t s = Unwrap(f->CoveredSeq(j));
    auto p = Find(s);
    if (p) {
      have.push_back(*p);
    } else {
      missing = s;
      missingCount++;
    }
  }
  // XOR parity can rebuild exactly one packet, and a number already passed by next_ can no longer
  // be delivered.
  if (missingCount != 1 || *missing < next_) return;
  auto rec = pr::RecoverXORLoss(*f, have);
  if (!rec) {
    counters_.badParity++;
    return;
  }
  // The rebuilt packet may be newer than any received so far, so highest_ has to move first.
  NoteSeq(*missing, now);
  Insert(*missing, *rec, Arrival::kXOR, now);
  Advance(now);
}

void MediaReceiver::OnRSParity(std::span<const uint8_t> frame, base::MonoTime now) {
  counters_.parityRS++;
  auto f = pr::RSFECFrame::Decode(frame);
  if (!f || !started_) {
    if (!f) counters_.badParity++;
    return;
  }
  uint64_t base = Unwrap(f->BaseSeq);
  RSGroup& g = rsGroups_[f->GroupID];
  // A group id can come round again; another base or size means a new block, so the old frames are
  // dropped.
  if (g.k != f->SourceCount || g.base != base) {
    g = RSGroup{};
    g.base = base;
    g.k = f->SourceCount;
    g.at = now;
  }
  if (g.done) return;
  for (const auto& fr : g.frames)
    if (fr.ParityIndex == f->ParityIndex) return;
  // The frame is copied and then decoded from the copy, so what the group keeps does not depend on
  // the caller's buffer.
  g.bytes.emplace_back(frame.begin(), frame.end());
  auto own = pr::RSFECFrame::Decode(g.bytes.back());
  g.frames.push_back(*own);
  TryRS(g, now);
  // Forget old groups.
  for (auto it = rsGroups_.begin(); it != rsGroups_.end();) {
    // Age counts from the group's first frame, so g itself may be erased here and must not be used
    // afterwards.
    if (now - it->second.at > std::chrono::seconds(2)) it = rsGroups_.erase(it);
    else ++it;
  }
  Advance(now);
}

void MediaReceiver::TryRS(RSGroup& g, base::MonoTime now) {
  if (g.done) return;
  std::vector<std::optional<std::span<const uint8_t>>> sources(static_cast<size_t>(g.k));
  int missing = 0;
  bool needed = false;
  for (int i = 0; i < g.k; i++) {
    uint64_t s = g.base + static_cast<uint64_t>(i);
    auto p = Find(s);
    if (p) {
      sources[static_cast<size_t>(i)] = *p;
    } else {
      missing++;
      if (s >= next_) needed = true;
    }
  }
  if (missing == 0) {
    g.done = true;
    return;
  }
  // Each missing packet needs one parity frame: 2 missing need 2 frames. The group stays open, so
  // a later frame or packet can still complete it.
  if (!needed || missing > static_cast<int>(g.frames.size())) return;
  auto rec = pr::RecoverRSBlock(sources, g.frames);
  if (!rec.ok()) {
    counters_.badParity++;
    // Closed after a failure as well, so the same bad block is not tried and counted again.
    g.done = true;
    return;
  }
  for (const auto& r : *rec) {
    uint64_t s = g.base + static_cast<uint64_t>(r.Index);
    if (s >= next_ && !held_.count(s)) {
      NoteSeq(s, now);
      Insert(s, r.Payload, Arrival::kRS, now);
    }
  }
  g.done = true;
}

void MediaReceiver::Advance(base::MonoTime now) {
  if (!started_) return;
  // A newly arrived packet may leave few enough missing for the parity already held, so open
  // groups are tried before any number is given up.
  if (!holes_.empty()) {
    for (auto& [id, g] : rsGroups_) {
      if (!g.done && !g.frames.empty()) TryRS(g, now);
    }
  }
  for (;;) {
    auto it = held_.find(next_);
    if (it != held_.end()) {
      DeliveredPacket d{next_, it->second.how, it->second.payload, it->second.at};
      counters_.delivered++;
      counters_.bytes += it->second.payload.size();
      if (onDeliver) onDeliver(d);
      held_.erase(it);
      next_++;
      continue;
    }
    if (next_ > highest_) break;
    auto h = holes_.find(next_);
    // A fresh hole stops delivery here, even if later packets are held; once it is lossHorizon
    // old, or if there is no hole entry, the number is delivered as lost.
    if (h != holes_.end() && now - h->second.since < opts_.lossHorizon) break;
    DeliveredPacket d{next_, Arrival::kLost, {}, now};
    counters_.lost++;
    if (onDeliver) onDeliver(d);
    if (h != holes_.end()) holes_.erase(h);
    next_++;
  }
}

std::vector<uint16_t> MediaReceiver::DueNacks(base::MonoTime now) {
  std::vector<uint16_t> out;
  if (!opts_.nack) return out;
  for (auto& [seq, h] : holes_) {
    // Holes beyond the cap are not stamped, so they remain due on the next call.
    if (out.size() >= pr::kMaxNackHonoured) break;
    // Young holes may just be reordering, and those past the horizon are about to be given up, so
    // neither is asked for.
    if (now - h.since < opts_.nackDelay || now - h.since >= opts_.lossHorizon) continue;
    if (h.lastNack && now - *h.lastNack < opts_.nackRepeat) continue;
    h.lastNack = now;
    out.push_back(static_cast<uint16_t>(seq));
  }
  counters_.nacksSent += out.size();
  return out;
}

// Reports what changed since the last call and then moves the bases, so calling it has side
// effects. Holes count packets missed at first, even if repaired later; lostCount covers only
// those given up.
pr::LinkReport MediaReceiver::TakeLinkReport(base::MonoTime now, uint16_t rttMs) {
  pr::LinkReport r;
  r.extended = true;
  uint64_t expected = started_ ? highest_ + 1 - reportExpectedBase_ : 0;
  uint64_t holes = holesCreated_ - reportHolesBase_;
  // In thousandths: 3 holes among 100 expected give 30.
  if (expected > 0) r.lossRate = static_cast<uint16_t>(std::min<uint64_t>(1000, holes * 1000 / expected));
  uint64_t recovered = (counters_.recoveredXOR + counters_.recoveredRS) -
                       (reportBase_.recoveredXOR + reportBase_.recoveredRS);
  r.fecRecovered = static_cast<uint16_t>(std::min<uint64_t>(recovered, 65535));
  r.lostCount = static_cast<uint16_t>(std::min<uint64_t>(counters_.lost - reportBase_.lost, 65535));
  r.burstLen = longestBurst_;
  r.rttMs = rttMs;
  double secs = std::chrono::duration<double>(now - reportAt_).count();
  if (secs > 0) {
    double kbps = static_cast<double>(counters_.bytes - reportBase_.bytes) * 8 / 1000 / secs;
    r.rxKbps = static_cast<uint32_t>(std::min(kbps, 4.0e9));
  }
  // All the bases move together; leaving one behind would mix two intervals in the next report.
  reportBase_ = counters_;
  reportHolesBase_ = holesCreated_;
  reportExpectedBase_ = started_ ? highest_ + 1 : 0;
  reportAt_ = now;
  longestBurst_ = 0;
  return r;
}

}  // namespace ombrix::phone
