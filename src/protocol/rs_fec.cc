/*
 * Builds Reed-Solomon parity over runs of media packets and rebuilds lost packets from it. A
 * packet is coded as a shard: its 16-bit length, then its bytes, zero-padded to the longest packet
 * of the block, so the length is recovered together with the data. When sending, Ingest collects
 * shards and Flush encodes a finished block into parity frames with ISA-L. When receiving,
 * RecoverRSBlock removes the share of the sources that arrived and inverts a small Cauchy matrix
 * to solve for the lost ones. Both directions depend on the same matrix coefficients.
 */
#include "protocol/rs_fec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "protocol/gf256.h"
#include "protocol/wire.h"

namespace ombrix::protocol {
namespace {

// ISA-L's expanded multiplication tables for every (k, m) a block can have,
// built once from this code's Cauchy matrix (ISA-L's own Cauchy generator
// uses other points and gives different parity).
class IsalTables {
 public:
  // Entries for k below 2 or m below 1 stay empty, so ValidKM has to hold before For is called.
  IsalTables() {
    for (int k = 2; k <= kRSMaxSources; k++) {
      for (int m = 1; m <= kRSMaxParity; m++) {
        uint8_t matrix[kRSMaxSources * kRSMaxParity];
        BuildCauchyMatrix(k, m, matrix);
        std::vector<uint8_t>& t = tables_[k][m];
        // ISA-L expands each coefficient to 32 bytes, so k = 10 with m = 2 needs 640.
        t.resize(32 * size_t(k) * size_t(m));
        ec_init_tables(k, m, matrix, t.data());
      }
    }
  }
  uint8_t* For(int k, int m) { return tables_[k][m].data(); }

 private:
  std::vector<uint8_t> tables_[kRSMaxSources + 1][kRSMaxParity + 1];
};

// A function-local static is built once, on first use, even when several threads arrive together.
// Encoding only reads the tables afterwards.
IsalTables& Tables() {
  static IsalTables t;
  return t;
}

bool ValidKM(int k, int m) {
  return k >= 2 && k <= kRSMaxSources && m >= 1 && m <= kRSMaxParity;
}

}  // namespace

// Either pair of settings is enough, but the keyframe pair counts only while the boost is active.
bool RSFECConfig::IsEnabled() const {
  return (SourceCount > 1 && ParityCount > 0) ||
         (KeyframeBoostActive && KeyframeSourceCount > 1 && KeyframeParityCount > 0);
}

void RSFECFrame::EncodeTo(std::vector<uint8_t>* out) const {
  // Sets the exact size, so a reused buffer keeps no bytes of an earlier, longer frame.
  out->resize(kRSParityHeaderSize + CodedPayload.size());
  uint8_t* p = out->data();
  base::PutU16(p, GroupID);
  base::PutU16(p + 2, BaseSeq);
  p[4] = SourceCount;
  p[5] = ParityCount;
  p[6] = ParityIndex;
  p[7] = Flags;
  base::PutU16(p + 8, CodedLenField);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!CodedPayload.empty())
    std::memcpy(p + kRSParityHeaderSize, CodedPayload.data(), CodedPayload.size());
}

std::vector<uint8_t> RSFECFrame::Encode() const {
  std::vector<uint8_t> out;
  EncodeTo(&out);
  return out;
}

std::optional<RSFECFrame> RSFECFrame::Decode(std::span<const uint8_t> data) {
  // The fields are read in the order EncodeTo writes them, and the chain stops at the first one
  // the data is too short for.
  base::ByteReader r(data);
  RSFECFrame f;
  if (!r.U16(&f.GroupID) || !r.U16(&f.BaseSeq) || !r.U8(&f.SourceCount) ||
      !r.U8(&f.ParityCount) || !r.U8(&f.ParityIndex) || !r.U8(&f.Flags) ||
      !r.U16(&f.CodedLenField))
    return std::nullopt;
  // Group 0 is refused; TakeGroupID never hands it out. The index must lie below the count because
  // it selects a matrix row during recovery.
  if (f.GroupID == 0 || !ValidKM(f.SourceCount, f.ParityCount) ||
      f.ParityIndex >= f.ParityCount)
    return std::nullopt;
  // CodedPayload is a view, not a copy, so the received buffer has to outlive the frame.
  f.CodedPayload = r.Rest();
  if (f.CodedPayload.empty() || f.CodedPayload.size() > kMaxFECPayload) return std::nullopt;
  return f;
}

bool CauchyEncode(int k, int m, size_t len, const uint8_t* const* sources,
                  uint8_t* const* parity) {
  // ISA-L takes the length as an int, hence the upper bound.
  if (!ValidKM(k, m) || len > 0x7FFFFFFF) return false;
  if (len == 0) return true;
  // ISA-L takes non-const pointers but does not write the sources.
  ec_encode_data(static_cast<int>(len), k, m, Tables().For(k, m),
                 const_cast<unsigned char**>(sources), const_cast<unsigned char**>(parity));
  return true;
}

bool CauchyEncodeReference(int k, int m, size_t len, const uint8_t* const* sources,
                           uint8_t* const* parity) {
  if (!ValidKM(k, m)) return false;
  const GF256Tables& gf = GF256();
  for (int p = 0; p < m; p++) {
    uint8_t* out = parity[p];
    // The products are summed by XOR into the output, so it has to start at zero. Each parity byte
    // is the sum over i of coefficient(p, i) times byte b of source i, with gf.mul supplying one
    // row of products per coefficient.
    std::memset(out, 0, len);
    for (int i = 0; i < k; i++) {
      const uint8_t* row = gf.mul[CauchyCoefficient(m, p, i)];
      const uint8_t* src = sources[i];
      for (size_t b = 0; b < len; b++) out[b] ^= row[src[b]];
    }
  }
  return true;
}

namespace {

// Inverts the n x n matrix a (row-major, destroyed) into inv by Gauss-Jordan
// elimination. False when it is singular.
bool InvertMatrix(uint8_t* a, uint8_t* inv, int n) {
  const GF256Tables& gf = GF256();
  // inv starts as the identity and gets each row operation that a gets, so once a has become the
  // identity, inv holds the inverse.
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) inv[r * n + c] = r == c ? 1 : 0;
  for (int col = 0; col < n; col++) {
    // A zero on the diagonal cannot be inverted, so a lower row with a non-zero entry in this
    // column is swapped in. If there is none, the matrix is singular.
    int pivot = col;
    while (pivot < n && a[pivot * n + col] == 0) pivot++;
    if (pivot == n) return false;
    if (pivot != col) {
      for (int c = 0; c < n; c++) {
        std::swap(a[pivot * n + c], a[col * n + c]);
        std::swap(inv[pivot * n + c], inv[col * n + c]);
      }
    }
    // Scales the pivot row so that its diagonal entry becomes 1. The factor is computed first
    // because the loop overwrites the entry it comes from.
    uint8_t f = GFInv(a[col * n + col]);
    for (int c = 0; c < n; c++) {
      a[col * n + c] = gf.mul[f][a[col * n + c]];
      inv[col * n + c] = gf.mul[f][inv[col * n + c]];
    }
    for (int r = 0; r < n; r++) {
      if (r == col || a[r * n + col] == 0) continue;
      // Copied out because the loop clears this entry when c reaches col. Subtraction in GF(256)
      // is XOR, so adding g times the pivot row cancels it.
      uint8_t g = a[r * n + col];
      for (int c = 0; c < n; c++) {
        a[r * n + c] ^= gf.mul[g][a[col * n + c]];
        inv[r * n + c] ^= gf.mul[g][inv[col * n + c]];
      }
    }
  }
  return true;
}

}  // namespace

base::Result<std::vector<RSRecoveredPacket>> RecoverRSBlock(
    std::span<const std::optional<std::span<const uint8_t>>> sources,
    std::span<const RSFECFrame> parity) {
  // Entry i of sources is the packet numbered BaseSeq + i, and an empty optional marks it as lost.
  // With nothing lost the result is empty and successful, even without parity.
  std::vector<RSRecoveredPacket> out;
  const int k = static_cast<int>(sources.size());
  std::vector<int> lost;
  for (int i = 0; i < k; i++)
    if (!sources[i].has_value()) lost.push_back(i);
  if (lost.empty()) return out;
  if (parity.empty()) return base::Err("no parity frames");
  const RSFECFrame& first = parity.front();
  const int m = first.ParityCount;
  if (first.SourceCount != k || !ValidKM(k, m)) return base::Err("block size mismatch");
  const size_t bodyLen = first.CodedPayload.size();
  if (bodyLen == 0 || bodyLen > kMaxFECPayload) return base::Err("bad parity length");
  const size_t shardLen = bodyLen + 2;

  // One parity frame per index, all describing the same block.
  const RSFECFrame* byIndex[kRSMaxParity] = {};
  // Frames of different blocks would mix unrelated equations, so all must agree with the first. A
  // repeated index adds no new equation and is refused as well.
  for (const RSFECFrame& f : parity) {
    if (f.GroupID != first.GroupID || f.BaseSeq != first.BaseSeq ||
        f.SourceCount != first.SourceCount || f.ParityCount != first.ParityCount ||
        f.CodedPayload.size() != bodyLen || f.ParityIndex >= m)
      return base::Err("parity frames of different blocks");
    if (byIndex[f.ParityIndex] != nullptr) return base::Err("duplicate parity index");
    byIndex[f.ParityIndex] = &f;
  }
  std::vector<int> rows;
  // Each lost packet needs one parity row, so the lowest available indexes are taken and any
  // surplus is ignored: 2 losses with parity 0, 2 and 3 use rows 0 and 2.
  for (int p = 0; p < m && rows.size() < lost.size(); p++)
    if (byIndex[p] != nullptr) rows.push_back(p);
  if (rows.size() < lost.size()) return base::Err("too many losses for the parity received");
  // Must come before the copy into shard below, which has room for only bodyLen bytes after the
  // length.
  for (int i = 0; i < k; i++)
    if (sources[i].has_value() && sources[i]->size() > bodyLen)
      return base::Err("source longer than its parity");

  const GF256Tables& gf = GF256();
  const int e = static_cast<int>(lost.size());
  // Syndromes: each chosen parity shard minus the contribution of the
  // received sources leaves the combination of the lost ones.
  std::vector<std::vector<uint8_t>> syn(e, std::vector<uint8_t>(shardLen));
  std::vector<uint8_t> shard(shardLen);
  for (int r = 0; r < e; r++) {
    const RSFECFrame& f = *byIndex[rows[r]];
    // Puts the coded length back in front of the payload, the same shard layout that Flush
    // encoded.
    base::PutU16(syn[r].data(), f.CodedLenField);
    std::memcpy(syn[r].data() + 2, f.CodedPayload.data(), bodyLen);
  }
  for (int i = 0; i < k; i++) {
    if (!sources[i].has_value()) continue;
    const auto& src = *sources[i];
    // Clears what a longer source left behind; the padding must be zero as it was in the encoder.
    std::fill(shard.begin(), shard.end(), 0);
    base::PutU16(shard.data(), static_cast<uint16_t>(src.size()));
    if (!src.empty()) std::memcpy(shard.data() + 2, src.data(), src.size());
    for (int r = 0; r < e; r++) {
      const uint8_t* row = gf.mul[CauchyCoefficient(m, rows[r], i)];
      uint8_t* s = syn[r].data();
      for (size_t b = 0; b < shardLen; b++) s[b] ^= row[shard[b]];
    }
  }
  // Solve C[rows][lost] * x = syndromes.
  std::vector<uint8_t> a(e * e), inv(e * e);
  for (int r = 0; r < e; r++)
    for (int c = 0; c < e; c++) a[r * e + c] = CauchyCoefficient(m, rows[r], lost[c]);
  if (!InvertMatrix(a.data(), inv.data(), e)) return base::Err("singular matrix");
  // Lost packet c is the sum over r of inv[c][r] times syndrome r, which yields its length and its
  // padded bytes together.
  for (int c = 0; c < e; c++) {
    std::fill(shard.begin(), shard.end(), 0);
    for (int r = 0; r < e; r++) {
      const uint8_t* row = gf.mul[inv[c * e + r]];
      const uint8_t* s = syn[r].data();
      for (size_t b = 0; b < shardLen; b++) shard[b] ^= row[s[b]];
    }
    // The length is a result of the arithmetic, so inconsistent input can yield any 16-bit value.
    // It has to be checked before it bounds the copy.
    size_t len = base::GetU16(shard.data());
    if (len > bodyLen) return base::Err("recovered length does not fit");
    RSRecoveredPacket pkt;
    pkt.Index = lost[c];
    // The cast wraps the number: base 65534 with index 3 gives 1.
    pkt.Seq = static_cast<uint16_t>(first.BaseSeq + lost[c]);
    pkt.Payload.assign(shard.begin() + 2, shard.begin() + 2 + len);
    out.push_back(std::move(pkt));
  }
  return out;
}

// Builds the shared tables now, so that the first block does not pay for it in the middle of a
// stream.
RSFECEncoder::RSFECEncoder() { (void)Tables(); }

// Shard bytes and lengths stay behind; count_ alone decides which of them belong to the block.
void RSFECEncoder::ClearBlock() {
  count_ = 0;
  activeBlockIsKeyframe_ = false;
  activeTargetK_ = 0;
  activeTargetM_ = 0;
}

// The group number is not reset, so blocks sent afterwards do not start over with numbers used
// shortly before.
void RSFECEncoder::Reset() {
  ClearBlock();
  hasExpectedInput_ = false;
  expectedInputSeq_ = 0;
  avgVideoFrameUnits_ = 0;
  hasLastVideoFrame_ = false;
  lastVideoFrameIndex_ = 0;
  lastVideoFrameSourceUnit_ = 0;
  currentVideoIsKeyframe_ = false;
}

void RSFECEncoder::Configure(RSFECConfig c) {
  // Values too small to be useful become 0, which turns that pair off, and large ones are cut to
  // the maximum: 1 source gives 0. Clamping before the comparison means that settings with the
  // same effect count as unchanged.
  auto clampK = [](int k) { return k < 2 ? 0 : std::min(k, kRSMaxSources); };
  auto clampM = [](int m) { return m < 1 ? 0 : std::min(m, kRSMaxParity); };
  c.SourceCount = clampK(c.SourceCount);
  c.ParityCount = clampM(c.ParityCount);
  c.KeyframeSourceCount = clampK(c.KeyframeSourceCount);
  c.KeyframeParityCount = clampM(c.KeyframeParityCount);
  if (c == config_) return;
  config_ = c;
  // A change that leaves protection on keeps the open block, which goes on with the targets it
  // took when it began.
  if (!config_.IsEnabled()) Reset();
}

uint16_t RSFECEncoder::TakeGroupID() {
  if (nextGroupID_ == 0) nextGroupID_ = 1;
  uint16_t id = nextGroupID_;
  // Wraps from 65535 to 1, skipping 0, which Decode refuses.
  nextGroupID_ = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

void RSFECEncoder::Flush(int minimum) {
  // The values are saved because ClearBlock wipes them. Clearing before the checks means a block
  // too small to protect is dropped too, not carried into the next one.
  const int n = count_;
  const int m = activeTargetM_;
  const bool keyframe = activeBlockIsKeyframe_;
  ClearBlock();
  if (n < std::max(minimum, 2) || n > kRSMaxSources || m < 1 || m > kRSMaxParity) return;
  if (frameCount_ + m > kMaxFramesPerIngest) return;  // cannot happen: two flushes at most
  size_t longest = 0;
  for (int i = 0; i < n; i++) longest = std::max<size_t>(longest, lens_[i]);
  if (longest < 1 || longest > kMaxFECPayload) return;
  const size_t shardLen = longest + 2;
  const uint8_t* src[kRSMaxSources];
  for (int i = 0; i < n; i++) {
    uint8_t* s = shards_[i].data();
    // Pads to the longest packet: with lengths 100 and 1200 the first shard gets 1100 zeros. The
    // buffers are reused, so old bytes would otherwise enter the parity.
    std::memset(s + 2 + lens_[i], 0, longest - lens_[i]);
    src[i] = s;
  }
  uint8_t* dst[kRSMaxParity];
  // Starts behind the parity of an earlier flush in the same Ingest call, whose frames still point
  // at their buffers.
  for (int p = 0; p < m; p++) dst[p] = parity_[frameCount_ + p].data();
  CauchyEncode(n, m, shardLen, src, dst);
  const uint16_t id = TakeGroupID();
  for (int p = 0; p < m; p++) {
    RSFECFrame& f = frames_[frameCount_ + p];
    f.GroupID = id;
    f.BaseSeq = seqs_[0];
    // The real count, not the target: a block cut short after 3 packets is coded with k = 3, and
    // the receiver has to use the same value.
    f.SourceCount = static_cast<uint8_t>(n);
    f.ParityCount = static_cast<uint8_t>(m);
    f.ParityIndex = static_cast<uint8_t>(p);
    f.Flags = keyframe ? RSFECFrame::kFlagKeyframe : 0;
    // The first two parity bytes are the coded lengths. They travel in the header, and only the
    // rest is payload.
    f.CodedLenField = base::GetU16(dst[p]);
    f.CodedPayload = std::span<const uint8_t>(dst[p] + 2, longest);
  }
  frameCount_ += m;
}

bool RSFECEncoder::UpdateKeyframeState(uint16_t frame, int u) {
  // A frame counts as a keyframe from 40 units, or from 24 when it is at least 1.9 times the
  // average. With an average of 15 the threshold is 28.5, so 29 units qualify.
  auto isKeyframe = [this](int units) {
    return units >= 40 ||
           (units >= 24 && avgVideoFrameUnits_ > 0 && units >= 1.9 * avgVideoFrameUnits_);
  };
  if (!hasLastVideoFrame_) {
    hasLastVideoFrame_ = true;
    lastVideoFrameIndex_ = frame;
    lastVideoFrameSourceUnit_ = u;
    // There is no average yet, so only the fixed limit of 40 can apply.
    currentVideoIsKeyframe_ = u >= 40;
    return currentVideoIsKeyframe_;
  }
  if (frame != lastVideoFrameIndex_) {
    const int prev = lastVideoFrameSourceUnit_;
    if (prev > 0) {
      // The finished frame enters the average with weight 0.2 before the new one is judged:
      // average 10 and previous 20 give 12.
      avgVideoFrameUnits_ =
          avgVideoFrameUnits_ > 0 ? 0.8 * avgVideoFrameUnits_ + 0.2 * prev : prev;
    }
    // A keyframe block ends with its frame.
    if (activeBlockIsKeyframe_) Flush(2);
    lastVideoFrameIndex_ = frame;
    lastVideoFrameSourceUnit_ = u;
    currentVideoIsKeyframe_ = isKeyframe(u);
    return currentVideoIsKeyframe_;
  }
  // Within one frame the unit count only grows, and the frame can become a keyframe but not stop
  // being one.
  if (u > lastVideoFrameSourceUnit_) {
    lastVideoFrameSourceUnit_ = u;
    if (!currentVideoIsKeyframe_ && isKeyframe(u)) currentVideoIsKeyframe_ = true;
  }
  return currentVideoIsKeyframe_;
}

std::span<const RSFECFrame> RSFECEncoder::Ingest(uint16_t seq,
                                                 std::span<const uint8_t> payload) {
  // The returned frames are views into the encoder's own buffers, and this line frees them for
  // reuse. The caller has to send or copy them before the next call.
  frameCount_ = 0;
  if (!config_.IsEnabled()) {
    Reset();
    return {};
  }
  if (payload.empty() || payload.size() > kMaxFECPayload) return {};
  hasExpectedInput_ = true;
  expectedInputSeq_ = static_cast<uint16_t>(seq + 1);
  // A block covers consecutive sequence numbers only: a packet that does not
  // follow the block's last one ends the block (parity for what it holds when
  // that is at least 2 packets), so a frame never names a source it lacks.
  if (count_ > 0 && seq != static_cast<uint16_t>(seqs_[count_ - 1] + 1)) Flush(2);

  const std::optional<VideoHeader> video = ParseVideoHeader(payload);
  // A packet without a video header takes the state of the current video frame. For video this
  // must run before the block is filled, since it may flush the previous keyframe's block.
  bool keyframe = currentVideoIsKeyframe_;
  if (video.has_value()) keyframe = UpdateKeyframeState(video->frameIndex, video->sourceUnits);

  int k = 0, m = 0;
  if (keyframe && config_.KeyframeSourceCount > 1 && config_.KeyframeParityCount > 0) {
    k = config_.KeyframeSourceCount;
    m = config_.KeyframeParityCount;
  } else if (config_.SourceCount >= 2 && config_.ParityCount >= 1) {
    k = config_.SourceCount;
    m = config_.ParityCount;
  } else {
    // This packet goes unprotected, so the block cannot grow past it.
    Flush(2);
    return {frames_.data(), size_t(frameCount_)};
  }

  if (count_ == 0) {
    activeTargetK_ = k;
    activeTargetM_ = m;
    activeBlockIsKeyframe_ = keyframe;
  } else if (keyframe && !activeBlockIsKeyframe_) {
    // A keyframe packet joining an ordinary block can only strengthen it: an open block of 10
    // sources and 2 parity meeting targets of 6 and 3 becomes 6 and 3. If it already holds more
    // than 6, it is flushed right after this packet.
    activeBlockIsKeyframe_ = true;
    if (k > 1 && k < activeTargetK_) activeTargetK_ = k;
    if (m > activeTargetM_) activeTargetM_ = m;
  }

  if (count_ >= kRSMaxSources) Flush(2);  // targets never exceed 16; kept as a guard
  uint8_t* shard = shards_[count_].data();
  base::PutU16(shard, static_cast<uint16_t>(payload.size()));
  std::memcpy(shard + 2, payload.data(), payload.size());
  seqs_[count_] = seq;
  lens_[count_] = static_cast<uint16_t>(payload.size());
  count_++;

  // unitIndex counts from 0, so 11 of 12 units is the last. Closing here gives the keyframe its
  // parity without waiting for the next frame; a block of one packet stays open, because Flush(2)
  // would discard it.
  const bool lastUnitOfKeyframe = video.has_value() && activeBlockIsKeyframe_ &&
                                  video->sourceUnits > 0 &&
                                  int{video->unitIndex} + 1 >= int{video->sourceUnits} &&
                                  count_ >= 2;
  if (count_ >= activeTargetK_ || lastUnitOfKeyframe) Flush(2);
  return {frames_.data(), size_t(frameCount_)};
}

}  // namespace ombrix::protocol
