#include "protocol/rs_fec.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "protocol/gf256.h"

extern "C" {
#include <jerasure.h>
#include <jerasure/cauchy.h>
#include <jerasure/galois.h>
}

namespace ombrix::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Every (k, m) a block can end with: the controller's targets, and any
// smaller k when a keyframe frame ends the block early.
std::vector<std::pair<int, int>> AllKM() {
  std::vector<std::pair<int, int>> v;
  for (int k = 2; k <= kRSMaxSources; k++)
    for (int m = 1; m <= kRSMaxParity; m++) v.emplace_back(k, m);
  return v;
}
// The controller's targets (normal and keyframe) at its levels.
const std::pair<int, int> kControllerKM[] = {{12, 1}, {10, 2}, {8, 2}, {8, 3}, {6, 3}, {6, 4}};

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct Shards {
  std::vector<Bytes> data, parity;
  std::vector<const uint8_t*> in;
  std::vector<uint8_t*> out;
  Shards(std::mt19937& rng, int k, int m, size_t len) {
    for (int i = 0; i < k; i++) data.push_back(RandomBytes(rng, len));
    parity.assign(m, Bytes(len, 0xEE));
    for (auto& d : data) in.push_back(d.data());
    for (auto& p : parity) out.push_back(p.data());
  }
};

TEST(GF256Test, TablesMatchGfCompleteAndIsal) {
  const GF256Tables& t = GF256();
  for (int i = 0; i < 255; i++) {
    EXPECT_EQ(t.exp[i], t.exp[i + 255]);
    EXPECT_EQ(t.log[t.exp[i]], i);
  }
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      // gf-complete's w = 8 default field and ISA-L both use 0x11D.
      ASSERT_EQ(t.mul[a][b], galois_single_multiply(a, b, 8)) << a << "*" << b;
      ASSERT_EQ(t.mul[a][b], gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
    }
    if (a > 0) {
      EXPECT_EQ(t.mul[a][GFInv(static_cast<uint8_t>(a))], 1) << a;
    }
  }
}

TEST(CauchyMatrixTest, EqualsJerasureOriginalAndNotIsalCauchy1) {
  for (auto [k, m] : AllKM()) {
    Bytes ours(k * m);
    BuildCauchyMatrix(k, m, ours.data());
    int* jer = cauchy_original_coding_matrix(k, m, 8);
    ASSERT_NE(jer, nullptr);
    for (int j = 0; j < k * m; j++) ASSERT_EQ(ours[j], jer[j]) << k << "," << m << " @" << j;
    free(jer);
    for (int j = 0; j < k * m; j++) EXPECT_NE(ours[j], 0);
  }
  // ISA-L's generator puts the parity rows at points k + p against column
  // points i (coefficient 1 / ((k + p) ^ i)); ours uses p against m + i.
  const int k = 4, m = 2;
  Bytes isal((k + m) * k);
  gf_gen_cauchy1_matrix(isal.data(), k + m, k);
  Bytes ours(k * m);
  BuildCauchyMatrix(k, m, ours.data());
  EXPECT_NE(Bytes(isal.begin() + k * k, isal.end()), ours);
  for (int p = 0; p < m; p++)
    for (int i = 0; i < k; i++)
      EXPECT_EQ(isal[(k + p) * k + i], GFInv(static_cast<uint8_t>((k + p) ^ i)));
  // The worked example in the protocol notes: k = 4, m = 2.
  EXPECT_EQ(ours, (Bytes{0x8E, 0xF4, 0x47, 0xA7, 0xF4, 0x8E, 0xA7, 0x47}));
}

// ISA-L, the table reference and Jerasure give the same parity bytes for
// every shard length a block can have (payload 1..1400 plus the prefix).
TEST(CauchyEncodeTest, IsalReferenceAndJerasureAgree) {
  std::mt19937 rng(3);
  std::set<std::pair<int, int>> dense(std::begin(kControllerKM), std::end(kControllerKM));
  for (auto [k, m] : AllKM()) {
    int* matrix = cauchy_original_coding_matrix(k, m, 8);
    const bool all = dense.count({k, m}) > 0;
    for (size_t payload = 1; payload <= kMaxFECPayload; payload += all ? 1 : 23 + k) {
      const size_t len = payload + 2;
      Shards s(rng, k, m, len);
      std::vector<Bytes> ref(m, Bytes(len, 0x11)), jer(m, Bytes(len, 0x22));
      std::vector<uint8_t*> refOut, jerOut;
      for (auto& r : ref) refOut.push_back(r.data());
      ASSERT_TRUE(CauchyEncode(k, m, len, s.in.data(), s.out.data()));
      ASSERT_TRUE(CauchyEncodeReference(k, m, len, s.in.data(), refOut.data()));
      std::vector<char*> jd, jc;
      for (auto& d : s.data) jd.push_back(reinterpret_cast<char*>(d.data()));
      for (auto& c : jer) jc.push_back(reinterpret_cast<char*>(c.data()));
      jerasure_matrix_encode(k, m, 8, matrix, jd.data(), jc.data(), static_cast<int>(len));
      for (int p = 0; p < m; p++) {
        ASSERT_EQ(s.parity[p], ref[p]) << "isa-l vs table k=" << k << " m=" << m << " len=" << len;
        ASSERT_EQ(ref[p], jer[p]) << "table vs jerasure k=" << k << " m=" << m << " len=" << len;
      }
    }
    free(matrix);
  }
}

TEST(CauchyEncodeTest, RefusesSizesOutsideTheCode) {
  std::mt19937 rng(4);
  Shards s(rng, 16, 4, 10);
  const std::pair<int, int> bad[] = {{0, 1}, {1, 1}, {17, 1}, {4, 0}, {4, 5}};
  for (auto [k, m] : bad) {
    EXPECT_FALSE(CauchyEncode(k, m, 10, s.in.data(), s.out.data())) << k << "," << m;
    EXPECT_FALSE(CauchyEncodeReference(k, m, 10, s.in.data(), s.out.data()));
  }
  EXPECT_EQ(s.parity[0], Bytes(10, 0xEE));
}

// ---- Encoder ----

Bytes Plain(size_t len, uint8_t fill) {
  Bytes b(len, fill);
  b[0] = 0x03;  // an audio-kind byte, never parsed as video
  return b;
}

// A console video packet: kind 2, frame index, unit word.
Bytes Video(uint16_t frame, int unit, int totalUnits, int fecUnits, size_t len = 60) {
  Bytes b(len, static_cast<uint8_t>(frame * 7 + unit));
  b[0] = 0x02;
  base::PutU16(&b[3], frame);
  uint32_t w = (uint32_t(unit) << 21) | (uint32_t(totalUnits - 1) << 10) | uint32_t(fecUnits);
  base::PutU32(&b[5], w);
  return b;
}

// A frame that owns its payload copy (the encoder's views last one call).
struct Out {
  RSFECFrame f;
  Bytes body;
  Out(const RSFECFrame& frame, Bytes b) : f(frame), body(std::move(b)) { f.CodedPayload = body; }
  Out(const Out& o) : Out(o.f, o.body) {}
  Out& operator=(const Out& o) {
    f = o.f;
    body = o.body;
    f.CodedPayload = body;
    return *this;
  }
};

std::vector<Out> Take(std::span<const RSFECFrame> frames) {
  std::vector<Out> v;
  for (const auto& f : frames) {
    v.emplace_back(f, Bytes(f.CodedPayload.begin(), f.CodedPayload.end()));
  }
  return v;
}

RSFECConfig Cfg(int k, int m, int kk = 0, int km = 0, bool boost = false) {
  return RSFECConfig{k, m, kk, km, boost};
}

TEST(RSFECEncoderTest, BlocksOfKGiveMFramesWithConsecutiveGroupIDs) {
  RSFECEncoder enc;
  enc.Configure(Cfg(8, 2));
  std::vector<Out> all;
  for (uint16_t q = 100; q < 116; q++) {
    auto f = Take(enc.Ingest(q, Plain(50 + q % 3, uint8_t(q))));
    if (q != 107 && q != 115) {
      EXPECT_TRUE(f.empty()) << q;
    }
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(all[i].f.SourceCount, 8);
    EXPECT_EQ(all[i].f.ParityCount, 2);
    EXPECT_EQ(all[i].f.ParityIndex, i % 2);
    EXPECT_EQ(all[i].f.GroupID, i < 2 ? 1 : 2);
    EXPECT_EQ(all[i].f.BaseSeq, i < 2 ? 100 : 108);
    EXPECT_EQ(all[i].f.Flags, 0);
    EXPECT_EQ(all[i].body.size(), 52u);
  }
}

TEST(RSFECEncoderTest, LongestPayloadSetsTheShardSize) {
  RSFECEncoder enc;
  enc.Configure(Cfg(2, 1));
  enc.Ingest(0, Plain(kMaxFECPayload, 1));
  auto f = Take(enc.Ingest(1, Plain(3, 2)));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].body.size(), kMaxFECPayload);
  // The length prefixes' parity is 1400 ^ 3 for k = 2, m = 1 (coefficients
  // inv(1) = 1 and inv(2) = 0x8E): 1 * 1400 + 0x8E * 3 per byte.
  Bytes a = {0x05, 0x78}, b = {0x00, 0x03};
  uint16_t want = static_cast<uint16_t>(
      (GFMul(CauchyCoefficient(1, 0, 0), a[0]) ^ GFMul(CauchyCoefficient(1, 0, 1), b[0])) << 8 |
      (GFMul(CauchyCoefficient(1, 0, 0), a[1]) ^ GFMul(CauchyCoefficient(1, 0, 1), b[1])));
  EXPECT_EQ(f[0].f.CodedLenField, want);
  Bytes wire = f[0].f.Encode();
  EXPECT_EQ(wire.size(), kRSParityHeaderSize + kMaxFECPayload);
  // Too long and empty payloads are never buffered.
  EXPECT_TRUE(enc.Ingest(2, Plain(kMaxFECPayload + 1, 1)).empty());
  EXPECT_TRUE(enc.Ingest(2, Bytes{}).empty());
  EXPECT_EQ(enc.BufferedCount(), 0);
}

// The worked example of the protocol notes: k = 2, m = 2, payloads 41 and
// 42 43; shards 00 01 41 00 and 00 02 42 43.
TEST(RSFECEncoderTest, WorkedExample) {
  RSFECEncoder enc;
  enc.Configure(Cfg(2, 2));
  EXPECT_TRUE(enc.Ingest(500, Bytes{0x41}).empty());
  auto f = Take(enc.Ingest(501, Bytes{0x42, 0x43}));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].f.Encode(), (Bytes{0x00, 0x01, 0x01, 0xF4, 2, 2, 0, 0, 0x00, 0x7B, 0x90, 0xCA}));
  EXPECT_EQ(f[1].f.Encode(), (Bytes{0x00, 0x01, 0x01, 0xF4, 2, 2, 1, 0, 0x00, 0xF5, 0x1E, 0xAF}));
}

TEST(RSFECEncoderTest, GroupIDsWrapPastZero) {
  RSFECEncoder enc;
  enc.Configure(Cfg(2, 1));
  Bytes p = Plain(4, 9);
  std::vector<uint16_t> ids;
  uint16_t q = 0;
  for (int block = 0; block < 65537; block++) {
    enc.Ingest(q++, p);
    auto f = enc.Ingest(q++, p);
    ASSERT_EQ(f.size(), 1u);
    if (block >= 65533) ids.push_back(f[0].GroupID);
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{65534, 65535, 1, 2}));
}

TEST(RSFECEncoderTest, ConfigureClampsAndDisabledResets) {
  struct Case {
    RSFECConfig in, want;
    bool enabled;
  } cases[] = {
      {Cfg(1, 1), Cfg(0, 1), false},
      {Cfg(40, 9, 30, 7, true), Cfg(16, 4, 16, 4, true), true},
      {Cfg(8, 0), Cfg(8, 0), false},
      {Cfg(0, 0, 10, 2, true), Cfg(0, 0, 10, 2, true), true},
      {Cfg(0, 0, 10, 2, false), Cfg(0, 0, 10, 2, false), false},
      {Cfg(-5, -5, 1, 0, true), Cfg(0, 0, 0, 0, true), false},
  };
  for (const auto& c : cases) {
    RSFECEncoder enc;
    enc.Configure(c.in);
    EXPECT_EQ(enc.config(), c.want);
    EXPECT_EQ(enc.config().IsEnabled(), c.enabled);
  }
  RSFECEncoder enc;
  enc.Configure(Cfg(4, 1));
  enc.Ingest(0, Plain(10, 1));
  enc.Ingest(1, Plain(10, 1));
  // Switching to another enabled configuration keeps the block's targets.
  enc.Configure(Cfg(8, 2));
  enc.Ingest(2, Plain(10, 1));
  auto f = enc.Ingest(3, Plain(10, 1));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].SourceCount, 4);
  // Switching off drops the block.
  enc.Ingest(4, Plain(10, 1));
  enc.Configure(Cfg(0, 0));
  EXPECT_EQ(enc.BufferedCount(), 0);
}

// A packet that does not follow the block's last one ends the block: parity
// for what it holds when that is at least two packets, nothing otherwise.
TEST(RSFECEncoderTest, BlockEndsAtASequenceGap) {
  struct Case {
    int before;     // packets buffered before the gap
    size_t frames;  // frames given when the gap is seen
  } cases[] = {{1, 0}, {2, 1}, {5, 1}};
  for (const auto& c : cases) {
    RSFECEncoder enc;
    enc.Configure(Cfg(8, 1));
    for (int i = 0; i < c.before; i++) EXPECT_TRUE(enc.Ingest(uint16_t(10 + i), Plain(9, 1)).empty());
    auto f = Take(enc.Ingest(40, Plain(9, 1)));
    ASSERT_EQ(f.size(), c.frames) << c.before;
    if (!f.empty()) {
      EXPECT_EQ(f[0].f.BaseSeq, 10);
      EXPECT_EQ(f[0].f.SourceCount, c.before);
    }
    EXPECT_EQ(enc.BufferedCount(), 1);  // 40 starts the next block
  }
}

// Checks every group among `frames` against the packets sent: with as many
// sources lost as the group has parity, the repair must give back the very
// bytes sent under BaseSeq + i. Returns the number of groups checked.
int CheckGroups(const std::vector<Out>& frames, const std::map<uint16_t, Bytes>& sent) {
  std::map<uint16_t, std::vector<RSFECFrame>> groups;
  for (const auto& o : frames) groups[o.f.GroupID].push_back(o.f);
  int checked = 0;
  for (auto& [id, par] : groups) {
    const int k = par[0].SourceCount;
    EXPECT_EQ(par.size(), par[0].ParityCount);
    std::vector<std::optional<std::span<const uint8_t>>> src(k);
    for (int s = 0; s < k; s++) {
      auto it = sent.find(uint16_t(par[0].BaseSeq + s));
      if (it == sent.end() || it->second.empty() || it->second.size() > kMaxFECPayload) {
        ADD_FAILURE() << "group " << id << " names a packet that cannot be a source";
        return checked;
      }
      src[s] = std::span<const uint8_t>(it->second);
    }
    const int lose = std::min<int>(k, par[0].ParityCount);
    for (int s = 0; s < lose; s++) src[(s * 5 + id) % k].reset();
    auto rec = RecoverRSBlock(src, par);
    if (!rec.ok()) {
      ADD_FAILURE() << "group " << id << ": " << rec.error_text();
      return checked;
    }
    for (const auto& r : *rec) EXPECT_EQ(r.Payload, sent.at(r.Seq)) << "group " << id;
    checked++;
  }
  return checked;
}

// A packet left unprotected (keyframe-only configuration, not a keyframe)
// ends the running block, so the keyframe packets after it cannot join a
// block with a hole in it.
TEST(RSFECEncoderTest, UnprotectedPacketEndsTheBlock) {
  RSFECEncoder enc;
  enc.Configure(Cfg(8, 2, 10, 2, true));
  std::map<uint16_t, Bytes> sent;
  std::vector<Out> all;
  uint16_t q = 0;
  auto send = [&](Bytes p) {
    sent[q] = p;
    auto f = Take(enc.Ingest(q++, p));
    all.insert(all.end(), f.begin(), f.end());
    return f.size();
  };
  for (int u = 0; u < 3; u++) send(Video(1, u, 20, 0, 40 + u));
  enc.Configure(Cfg(0, 0, 10, 2, true));
  EXPECT_EQ(send(Video(1, 3, 20, 0, 50)), 2u);  // unprotected now: {0, 1, 2} is flushed
  EXPECT_EQ(enc.BufferedCount(), 0);
  send(Video(1, 4, 20, 0, 51));
  for (int u = 0; u < 12; u++) send(Video(2, u, 45, 0, 60 + u));  // a keyframe
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].f.BaseSeq, 0);
  EXPECT_EQ(all[0].f.SourceCount, 3);
  EXPECT_EQ(all[2].f.BaseSeq, 5);
  EXPECT_EQ(all[2].f.SourceCount, 10);
  EXPECT_EQ(all[2].f.Flags, RSFECFrame::kFlagKeyframe);
  EXPECT_EQ(CheckGroups(all, sent), 2);
}

TEST(RSFECEncoderTest, KeyframeDetection) {
  struct Case {
    const char* what;
    int avgFrames;   // frames of 20 source units sent first
    int units;       // source units of the frame under test
    bool keyframe;
  } cases[] = {
      {"45 units, first frame", 0, 45, true},
      {"38 units against an average of 20", 6, 38, true},
      {"37 units against an average of 20", 6, 37, false},
      {"23 units never", 6, 23, false},
      {"39 units without an average", 0, 39, false},
  };
  for (const auto& c : cases) {
    RSFECEncoder enc;
    // Normal blocks of 2 so every frame's packets are flushed quickly.
    enc.Configure(Cfg(2, 1, 4, 3, true));
    uint16_t q = 0;
    uint16_t frame = 1;
    for (int i = 0; i < c.avgFrames; i++, frame++)
      for (int u = 0; u < 20; u++) enc.Ingest(q++, Video(frame, u, 20, 0));
    auto f = Take(enc.Ingest(q++, Video(frame, 0, c.units, 0)));
    auto g = Take(enc.Ingest(q++, Video(frame, 1, c.units, 0)));
    if (c.keyframe) {
      EXPECT_TRUE(g.empty()) << c.what;  // keyframe target k is 4
      f = Take(enc.Ingest(q++, Video(frame, 2, c.units, 0)));
      f = Take(enc.Ingest(q++, Video(frame, 3, c.units, 0)));
      ASSERT_EQ(f.size(), 3u) << c.what;
      EXPECT_EQ(f[0].f.Flags, RSFECFrame::kFlagKeyframe);
      EXPECT_EQ(f[0].f.SourceCount, 4);
    } else {
      ASSERT_EQ(g.size(), 1u) << c.what;
      EXPECT_EQ(g[0].f.Flags, 0);
    }
  }
}

TEST(RSFECEncoderTest, KeyframeBlockFlushesAtTheLastSourceUnitAndAtFrameEnd) {
  // A keyframe of 46 units, 43 of them source units, all received: blocks
  // of 10, then the last source unit (index 42) flushes a block of 3; the
  // FEC units after it still count as past the last source unit.
  RSFECEncoder enc;
  enc.Configure(Cfg(12, 1, 10, 2, true));
  uint16_t q = 0;
  std::map<int, int> flushedAt;  // unit index -> SourceCount
  for (int u = 0; u < 46; u++) {
    auto f = Take(enc.Ingest(q++, Video(1, u, 46, 3)));
    if (!f.empty()) {
      EXPECT_EQ(f.size(), 2u);
      EXPECT_EQ(f[0].f.Flags, RSFECFrame::kFlagKeyframe);
      flushedAt[u] = f[0].f.SourceCount;
    }
  }
  EXPECT_EQ(flushedAt, (std::map<int, int>{{9, 10}, {19, 10}, {29, 10}, {39, 10}, {42, 3}, {44, 2}}));
  // The single packet left is below the minimum of 2 when the next frame starts.
  EXPECT_TRUE(enc.Ingest(q++, Video(2, 0, 10, 0)).empty());
  EXPECT_EQ(enc.BufferedCount(), 1);

  // A keyframe whose last units were lost is flushed when the next frame begins.
  RSFECEncoder e2;
  e2.Configure(Cfg(12, 1, 10, 2, true));
  q = 0;
  for (int u = 0; u < 15; u++) e2.Ingest(q++, Video(1, u, 45, 0));
  EXPECT_EQ(e2.BufferedCount(), 5);
  auto f = Take(e2.Ingest(q++, Video(2, 0, 20, 0)));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].f.BaseSeq, 10);
  EXPECT_EQ(f[0].f.SourceCount, 5);
  EXPECT_EQ(f[0].f.Flags, RSFECFrame::kFlagKeyframe);
  EXPECT_EQ(e2.BufferedCount(), 1);
}

TEST(RSFECEncoderTest, ANonKeyframeBlockTurnsKeyframeAndTakesStrongerTargets) {
  RSFECEncoder enc;
  enc.Configure(Cfg(8, 2, 6, 4, true));
  uint16_t q = 0;
  for (int u = 0; u < 3; u++) enc.Ingest(q++, Video(1, u, 20, 0));
  // A new keyframe frame begins; the running non-keyframe block takes it in
  // with k lowered to 6 and m raised to 4.
  std::vector<Out> f;
  for (int u = 0; u < 3 && f.empty(); u++) f = Take(enc.Ingest(q++, Video(2, u, 50, 0)));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].f.SourceCount, 6);
  EXPECT_EQ(f[0].f.BaseSeq, 0);
  EXPECT_EQ(f[0].f.Flags, 1);
}

// ---- Recovery ----

TEST(RSRecoveryTest, RecoversUpToMErasures) {
  std::mt19937 rng(11);
  for (auto [k, m] : AllKM()) {
    for (int trial = 0; trial < 6; trial++) {
      std::vector<Bytes> payloads;
      RSFECEncoder enc;
      enc.Configure(Cfg(k, m));
      std::vector<Out> frames;
      const uint16_t base = static_cast<uint16_t>(rng());
      for (int i = 0; i < k; i++) {
        payloads.push_back(RandomBytes(rng, 1 + rng() % (trial % 2 ? kMaxFECPayload : 40)));
        payloads.back()[0] = 0x01;  // never a video packet, so blocks run to k
        auto f = Take(enc.Ingest(uint16_t(base + i), payloads.back()));
        frames.insert(frames.end(), f.begin(), f.end());
      }
      ASSERT_EQ(frames.size(), size_t(m));
      // Lose e sources and keep e parity frames (chosen at random).
      const int e = std::min(k, 1 + int(rng() % m));
      std::vector<int> order(k);
      for (int i = 0; i < k; i++) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::optional<std::span<const uint8_t>>> src(k);
      for (int i = 0; i < k; i++) src[i] = std::span<const uint8_t>(payloads[i]);
      for (int j = 0; j < e; j++) src[order[j]].reset();
      std::shuffle(frames.begin(), frames.end(), rng);
      std::vector<RSFECFrame> par;
      for (int j = 0; j < e; j++) par.push_back(frames[j].f);
      auto rec = RecoverRSBlock(src, par);
      ASSERT_TRUE(rec.ok()) << rec.error_text() << " k=" << k << " m=" << m << " e=" << e;
      ASSERT_EQ(rec->size(), size_t(e));
      for (const auto& r : *rec) {
        EXPECT_EQ(r.Payload, payloads[r.Index]) << k << "," << m;
        EXPECT_EQ(r.Seq, uint16_t(base + r.Index));
      }
      // One more loss than parity received cannot be repaired.
      if (e < k) {
        src[order[e]].reset();
        EXPECT_FALSE(RecoverRSBlock(src, par).ok());
      }
    }
  }
}

TEST(RSRecoveryTest, RejectsFramesThatDoNotDescribeTheBlock) {
  std::mt19937 rng(12);
  RSFECEncoder enc;
  enc.Configure(Cfg(4, 2));
  std::vector<Bytes> payloads;
  std::vector<Out> frames;
  for (int i = 0; i < 4; i++) {
    payloads.push_back(RandomBytes(rng, 30));
    payloads.back()[0] = 0x01;
    auto f = Take(enc.Ingest(uint16_t(i), payloads.back()));
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_EQ(frames.size(), 2u);
  std::vector<std::optional<std::span<const uint8_t>>> src(4);
  for (int i = 0; i < 4; i++) src[i] = std::span<const uint8_t>(payloads[i]);
  src[1].reset();
  Bytes shorter(10, 0);
  Bytes longSrc(31, 0);
  struct Case {
    const char* what;
    std::function<void(std::vector<RSFECFrame>&, decltype(src)&)> change;
  } cases[] = {
      {"no parity", [](auto& p, auto&) { p.clear(); }},
      {"other group", [](auto& p, auto&) { p[1].GroupID++; }},
      {"duplicate index", [](auto& p, auto&) { p[1].ParityIndex = p[0].ParityIndex; }},
      {"other length", [&](auto& p, auto&) { p[1].CodedPayload = shorter; }},
      {"wrong k", [](auto&, auto& s) { s.pop_back(); }},
      {"source longer than parity", [&](auto&, auto& s) { s[0] = std::span<const uint8_t>(longSrc); }},
  };
  for (const auto& c : cases) {
    std::vector<RSFECFrame> par{frames[0].f, frames[1].f};
    auto s = src;
    c.change(par, s);
    EXPECT_FALSE(RecoverRSBlock(s, par).ok()) << c.what;
  }
  std::vector<RSFECFrame> par{frames[0].f, frames[1].f};
  auto ok = RecoverRSBlock(src, par);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].Payload, payloads[1]);
}

TEST(RSFECFrameTest, RoundTripAndRejections) {
  Bytes body(17, 0xC3);
  RSFECFrame f;
  f.GroupID = 0x1234;
  f.BaseSeq = 0xFFFE;
  f.SourceCount = 12;
  f.ParityCount = 3;
  f.ParityIndex = 2;
  f.Flags = 1;
  f.CodedLenField = 0xA55A;
  f.CodedPayload = body;
  Bytes wire = f.Encode();
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 10),
            (Bytes{0x12, 0x34, 0xFF, 0xFE, 12, 3, 2, 1, 0xA5, 0x5A}));
  auto d = RSFECFrame::Decode(wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GroupID, f.GroupID);
  EXPECT_EQ(d->BaseSeq, f.BaseSeq);
  EXPECT_EQ(d->SourceCount, 12);
  EXPECT_EQ(d->ParityCount, 3);
  EXPECT_EQ(d->ParityIndex, 2);
  EXPECT_EQ(d->Flags, 1);
  EXPECT_EQ(d->CodedLenField, 0xA55A);
  EXPECT_EQ(Bytes(d->CodedPayload.begin(), d->CodedPayload.end()), body);

  auto with = [&](size_t at, uint8_t v) {
    Bytes w = wire;
    w[at] = v;
    return w;
  };
  struct Bad {
    const char* what;
    Bytes data;
  } bad[] = {
      {"empty", {}},
      {"header only", Bytes(wire.begin(), wire.begin() + 10)},
      {"short header", Bytes(wire.begin(), wire.begin() + 9)},
      {"group 0", [&] { Bytes w = with(0, 0); w[1] = 0; return w; }()},
      {"k 1", with(4, 1)},
      {"k 17", with(4, 17)},
      {"m 0", with(5, 0)},
      {"m 5", with(5, 5)},
      {"index = m", with(6, 3)},
  };
  for (const auto& b : bad) EXPECT_FALSE(RSFECFrame::Decode(b.data)) << b.what;
  Bytes tooLong(kRSParityHeaderSize + kMaxFECPayload + 1, 0);
  std::copy(wire.begin(), wire.begin() + 10, tooLong.begin());
  EXPECT_FALSE(RSFECFrame::Decode(tooLong));
  tooLong.pop_back();
  EXPECT_TRUE(RSFECFrame::Decode(tooLong));
}

// Any stream (gaps, video frames of all sizes, configuration changes, sizes
// out of range) gives frames whose sources are exactly the packets sent
// under BaseSeq .. BaseSeq + k - 1, so the phone rebuilds the right bytes.
TEST(RSFECEncoderTest, FramesAlwaysDescribeTheSentSources) {
  std::mt19937 rng(21);
  RSFECEncoder enc;
  const RSFECConfig configs[] = {Cfg(12, 1, 10, 2, true), Cfg(8, 2, 8, 3, true),
                                 Cfg(8, 3, 6, 4, true),   Cfg(6, 3, 6, 4, true),
                                 Cfg(0, 0, 10, 2, true),  Cfg(0, 0)};
  std::map<uint16_t, Bytes> sent;
  uint16_t q = 0;
  uint16_t frame = 0;
  int unit = 0, units = 20;
  int checked = 0;
  for (int i = 0; i < 20000; i++) {
    if (rng() % 100 == 0) enc.Configure(configs[rng() % std::size(configs)]);
    if (rng() % 200 == 0) q = static_cast<uint16_t>(q + 1 + rng() % 5);  // a gap
    Bytes p;
    if (unit >= units) {
      frame++;
      unit = 0;
      units = rng() % 4 == 0 ? 30 + int(rng() % 40) : 8 + int(rng() % 20);
    }
    switch (rng() % 100) {
      case 0: case 1: case 2: p = Plain(1 + rng() % 200, uint8_t(rng())); break;
      case 3: p = Bytes(rng() % 2 ? 0 : kMaxFECPayload + 5, 2); break;
      default: p = Video(frame, unit++, units, 0, 24 + rng() % 1000); break;
    }
    for (size_t j = 24; j < p.size() && p[0] == 2; j++) p[j] = uint8_t(rng());
    sent[q] = p;
    auto frames = Take(enc.Ingest(q, p));
    q++;
    checked += CheckGroups(frames, sent);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace ombrix::protocol
