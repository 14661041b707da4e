/*
 * Builds XOR parity over groups of media packets, converts parity frames to and from bytes, and
 * rebuilds one lost packet per group. The encoder deals consecutive packets to its lanes in turn,
 * so neighbouring losses fall into different groups. Each lane folds payloads and their lengths
 * into running XORs until the group is full, then yields a frame. Recovery XORs the surviving
 * payloads back out of that frame, which leaves the lost one.
 */
#include "protocol/fec.h"

#include <algorithm>

#include "base/bytes.h"

namespace ombrix::protocol {

void XORParityFrame::EncodeTo(std::vector<uint8_t>* out) const {
  out->resize(kXORParityHeaderSize + Payload.size());
  uint8_t* p = out->data();
  base::PutU16(p, BaseSeq);
  p[2] = Count;
  p[3] = Stride;
  base::PutU16(p + 4, LengthXor);
  if (!Payload.empty()) std::copy(Payload.begin(), Payload.end(), p + kXORParityHeaderSize);
}

std::vector<uint8_t> XORParityFrame::Encode() const {
  std::vector<uint8_t> out;
  EncodeTo(&out);
  return out;
}

std::optional<XORParityFrame> XORParityFrame::Decode(std::span<const uint8_t> data) {
  base::ByteReader r(data);
  XORParityFrame f;
  if (!r.U16(&f.BaseSeq) || !r.U8(&f.Count) || !r.U8(&f.Stride) || !r.U16(&f.LengthXor))
    return std::nullopt;
  if (f.Count < 2 || f.Count > 16 || f.Stride < 1 || f.Stride > 4) return std::nullopt;
  f.Payload = r.Rest();
  if (f.Payload.empty() || f.Payload.size() > kMaxFECPayload) return std::nullopt;
  return f;
}

std::optional<std::vector<uint8_t>> RecoverXORLoss(
    const XORParityFrame& parity, std::span<const std::span<const uint8_t>> received) {
  if (parity.Count < 2 || received.size() + 1 != parity.Count) return std::nullopt;
  // XORing the surviving lengths out leaves the missing one: lengths 100, 60 and 80 give LengthXor
  // 8, and 8 ^ 100 ^ 60 = 80.
  size_t len = parity.LengthXor;
  for (const auto& r : received) {
    if (r.size() > parity.Payload.size() || r.size() > 0xFFFF) return std::nullopt;
    len ^= r.size();
  }
  if (len == 0 || len > parity.Payload.size()) return std::nullopt;
  std::vector<uint8_t> out(parity.Payload.begin(), parity.Payload.begin() + len);
  for (const auto& r : received) {
    size_t n = std::min(r.size(), len);
    for (size_t i = 0; i < n; i++) out[i] ^= r[i];
  }
  return out;
}

// The output buffer gets the same capacity as the lanes because Ingest swaps it into a lane.
FECEncoder::FECEncoder() {
  for (Lane& l : lanes_) l.xorBuf.reserve(kMaxFECPayload);
  out_.reserve(kMaxFECPayload);
}

void FECEncoder::RebuildLanes() {
  for (Lane& l : lanes_) {
    l.active = false;
    l.count = 0;
    l.xorLen = 0;
    l.xorBuf.clear();
  }
  nextLane_ = 0;
  hasExpectedInput_ = false;
}

void FECEncoder::Configure(FECConfig c) {
  int stride = std::clamp(c.Stride, 1, kMaxStride);
  int group = c.GroupSize < 2 ? 0 : std::min(c.GroupSize, 16);
  // Compares clamped values, so repeating the same configuration per packet keeps partial groups
  // alive.
  if (group == config_.GroupSize && stride == config_.Stride && laneCount_ == stride) return;
  config_ = FECConfig{group, stride};
  laneCount_ = stride;
  RebuildLanes();
}

void FECEncoder::Reset() { RebuildLanes(); }

std::optional<XORParityFrame> FECEncoder::Ingest(uint16_t seq,
                                                 std::span<const uint8_t> payload) {
  if (config_.GroupSize == 0) {
    RebuildLanes();
    return std::nullopt;
  }
  // A skipped payload does not advance the expected sequence, so the following packet looks like a
  // gap and restarts the lanes.
  if (payload.empty() || payload.size() > kMaxFECPayload) return std::nullopt;
  // Any gap, repeat or reordering abandons all partial groups, since a frame can only describe
  // evenly spaced sequence numbers.
  if (hasExpectedInput_ && seq != expectedInputSeq_) RebuildLanes();
  hasExpectedInput_ = true;
  expectedInputSeq_ = static_cast<uint16_t>(seq + 1);

  Lane& lane = lanes_[nextLane_];
  nextLane_ = (nextLane_ + 1) % laneCount_;
  if (lane.active && seq != lane.expectedSeq) {
    lane.active = false;
  }
  if (!lane.active) {
    lane.active = true;
    lane.baseSeq = seq;
    lane.count = 0;
    lane.xorLen = 0;
    lane.xorBuf.clear();
  }
  lane.xorLen ^= static_cast<uint16_t>(payload.size());
  // Growing with zeros pads the shorter payloads already folded in, as x ^ 0 = x.
  if (lane.xorBuf.size() < payload.size()) lane.xorBuf.resize(payload.size(), 0);
  uint8_t* b = lane.xorBuf.data();
  for (size_t i = 0; i < payload.size(); i++) b[i] ^= payload[i];
  lane.count++;
  // With three lanes, a lane that took 10 expects 13; the cast wraps past 65535.
  lane.expectedSeq = static_cast<uint16_t>(seq + laneCount_);
  if (lane.count < config_.GroupSize) return std::nullopt;

  XORParityFrame f;
  f.BaseSeq = lane.baseSeq;
  f.Count = static_cast<uint8_t>(lane.count);
  f.Stride = static_cast<uint8_t>(laneCount_);
  f.LengthXor = lane.xorLen;
  // Hand the lane's buffer out and give the lane the previous output buffer;
  // both keep their capacity, so nothing is allocated.
  out_.swap(lane.xorBuf);
  lane.xorBuf.clear();
  lane.active = false;
  lane.count = 0;
  lane.xorLen = 0;
  f.Payload = out_;
  return f;
}

}  // namespace ombrix::protocol
