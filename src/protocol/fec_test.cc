/*
 * Feeds numbered packets to the encoder and checks which calls hand back a parity frame, what that
 * frame covers and that a lost packet can be rebuilt from it. Expected parities come from XorOf, a
 * plain reference separate from the encoder, while RecoverXORLoss plays the phone's side. The last
 * two tests build frames by hand to check the wire format and the inputs that decoding and
 * recovery refuse. Random data comes from fixed seeds, so a failure repeats.
 */
#include "protocol/fec.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace ombrix::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes RandomPayload(std::mt19937& rng, size_t len) {
  Bytes b(len);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// XOR of payloads zero-padded to the longest, as the phone would compute it.
Bytes XorOf(const std::vector<Bytes>& ps) {
  size_t longest = 0;
  for (const auto& p : ps) longest = std::max(longest, p.size());
  Bytes out(longest, 0);
  // A byte past the end of a short payload is left alone, which equals XOR with zero: for lengths
  // 10 and 20, bytes 10 to 19 are the longer one's own.
  for (const auto& p : ps)
    for (size_t i = 0; i < p.size(); i++) out[i] ^= p[i];
  return out;
}

TEST(FECEncoderTest, InterleavedGroupsCoverEveryStrideLane) {
  std::mt19937 rng(1);
  FECEncoder enc;
  enc.Configure({4, 2});
  std::map<uint16_t, Bytes> sent;
  std::vector<std::pair<uint16_t, XORParityFrame>> out;
  std::vector<Bytes> outPayloads;
  // Stride 2 gives two lanes, {10, 12, 14, 16} and {11, 13, 15, 17}. Each closes on its fourth
  // packet, so parities are due at 16 and 17.
  for (uint16_t q = 10; q <= 17; q++) {
    sent[q] = RandomPayload(rng, 20 + q * 7);
    auto f = enc.Ingest(q, sent[q]);
    if (f) {
      out.emplace_back(q, *f);
      outPayloads.emplace_back(f->Payload.begin(), f->Payload.end());
    }
  }
  ASSERT_EQ(out.size(), 2u);
  struct Want {
    uint16_t at, base;
  } want[] = {{16, 10}, {17, 11}};
  for (size_t i = 0; i < 2; i++) {
    const auto& [at, f] = out[i];
    EXPECT_EQ(at, want[i].at);
    EXPECT_EQ(f.BaseSeq, want[i].base);
    EXPECT_EQ(f.Count, 4);
    EXPECT_EQ(f.Stride, 2);
    std::vector<Bytes> members;
    // For the even lane the lengths are 90, 104, 118 and 132, whose XOR is 192.
    uint16_t lenXor = 0;
    for (int j = 0; j < 4; j++) {
      members.push_back(sent[f.CoveredSeq(j)]);
      lenXor ^= static_cast<uint16_t>(members.back().size());
    }
    EXPECT_EQ(f.LengthXor, lenXor);
    EXPECT_EQ(outPayloads[i], XorOf(members));
  }
}

TEST(FECEncoderTest, GapAbandonsPartialGroupsOfAllLanes) {
  FECEncoder enc;
  enc.Configure({2, 2});
  Bytes p(30, 0xAB);
  EXPECT_FALSE(enc.Ingest(10, p));
  EXPECT_FALSE(enc.Ingest(11, p));
  // 12 would close lane 0's group {10, 12}; after the gap it starts afresh.
  EXPECT_FALSE(enc.Ingest(13, p));
  EXPECT_FALSE(enc.Ingest(14, p));
  // Had 11 survived the gap, 13 would have closed {11, 13}. Instead 13 and 15 form that lane's
  // next group.
  auto f = enc.Ingest(15, p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->BaseSeq, 13);
  EXPECT_EQ(f->Count, 2);
}

TEST(FECEncoderTest, ConfigureClampsAndRebuilds) {
  struct Case {
    FECConfig in, want;
  } cases[] = {
      {{1, 1}, {0, 1}},  {{40, 2}, {16, 2}}, {{4, 0}, {4, 1}},
      {{4, 9}, {4, 4}},  {{-3, -1}, {0, 1}}, {{2, 4}, {2, 4}},
  };
  for (const auto& c : cases) {
    FECEncoder enc;
    enc.Configure(c.in);
    EXPECT_EQ(enc.config(), c.want) << c.in.GroupSize << "/" << c.in.Stride;
  }
  // A new configuration abandons the partial groups; the same one keeps them.
  FECEncoder enc;
  Bytes p(10, 1);
  enc.Configure({2, 1});
  enc.Ingest(0, p);
  enc.Configure({2, 1});
  EXPECT_TRUE(enc.Ingest(1, p));
  enc.Ingest(2, p);
  // Packet 2 is waiting when the size changes. Had it been kept, {2, 3, 4} would close at 4; the
  // first group is {3, 4, 5} instead.
  enc.Configure({3, 1});
  enc.Ingest(3, p);
  EXPECT_FALSE(enc.Ingest(4, p));
  auto f = enc.Ingest(5, p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->BaseSeq, 3);
}

TEST(FECEncoderTest, UnprotectablePayloadsChangeNothingAndOffGivesNothing) {
  FECEncoder enc;
  enc.Configure({2, 1});
  Bytes p(100, 7), big(kMaxFECPayload + 1, 1), edge(kMaxFECPayload, 2);
  enc.Ingest(5, p);
  EXPECT_FALSE(enc.Ingest(6, Bytes{}));
  EXPECT_FALSE(enc.Ingest(6, big));
  // 6 is still the expected number, so the group {5, 6} completes.
  auto f = enc.Ingest(6, edge);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload.size(), kMaxFECPayload);
  EXPECT_EQ(f->LengthXor, 100 ^ kMaxFECPayload);

  enc.Configure({0, 1});
  for (uint16_t q = 0; q < 40; q++) EXPECT_FALSE(enc.Ingest(q, p));
}

TEST(FECEncoderTest, SequenceNumbersWrap) {
  FECEncoder enc;
  enc.Configure({3, 1});
  Bytes p(8, 3);
  enc.Ingest(65534, p);
  enc.Ingest(65535, p);
  // 65534 + 2 is 65536, which is 0 in 16 bits, so the wrap is no gap and the group completes.
  auto f = enc.Ingest(0, p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->BaseSeq, 65534);
  EXPECT_EQ(f->CoveredSeq(2), 0);
}

// Losing any one packet of a group, or a burst of `stride` consecutive
// packets, is repaired from the parity and the rest of each group.
TEST(FECEncoderTest, PhoneRecoversOneLossPerGroup) {
  std::mt19937 rng(7);
  const FECConfig configs[] = {{10, 1}, {10, 2}, {6, 3}, {4, 2}, {4, 3}, {2, 4}, {16, 1}};
  for (const FECConfig& cfg : configs) {
    FECEncoder enc;
    enc.Configure(cfg);
    std::map<uint16_t, Bytes> sent;
    struct Parity {
      XORParityFrame frame;
      Bytes payload;
    };
    std::vector<Parity> parities;
    // The first 36 numbers run up to 65535 and the rest start again at 0. The 200 numbers are
    // distinct, so `sent` keeps each packet.
    for (int i = 0; i < 200; i++) {
      uint16_t q = static_cast<uint16_t>(65500 + i);  // crosses the wrap
      sent[q] = RandomPayload(rng, 1 + rng() % kMaxFECPayload);
      if (auto f = enc.Ingest(q, sent[q])) {
        parities.push_back({*f, Bytes(f->Payload.begin(), f->Payload.end())});
        // The frame must refer to the copy held beside it, since recovery runs after many more
        // Ingest calls.
        parities.back().frame.Payload = parities.back().payload;
      }
    }
    ASSERT_FALSE(parities.empty());
    for (const Parity& par : parities) {
      const XORParityFrame& f = par.frame;
      for (int missing = 0; missing < f.Count; missing++) {
        std::vector<std::span<const uint8_t>> others;
        for (int j = 0; j < f.Count; j++)
          if (j != missing) others.emplace_back(sent.at(f.CoveredSeq(j)));
        auto rec = RecoverXORLoss(f, others);
        ASSERT_TRUE(rec);
        EXPECT_EQ(*rec, sent.at(f.CoveredSeq(missing)));
      }
    }
    // A burst of `stride` consecutive losses hits each group at most once.
    std::map<uint16_t, int> hits;
    // Counts how many parities cover each packet. Packets of groups still open after the 200th are
    // in no parity and so are not checked.
    for (const Parity& par : parities)
      for (int j = 0; j < par.frame.Count; j++) hits[par.frame.CoveredSeq(j)]++;
    for (const auto& [q, n] : hits) EXPECT_EQ(n, 1);
  }
}

TEST(XORParityFrameTest, RoundTripAndRejections) {
  Bytes body(33, 0x5A);
  XORParityFrame f{0xBEEF, 4, 3, 0x0102, body};
  Bytes wire = f.Encode();
  ASSERT_EQ(wire.size(), kXORParityHeaderSize + body.size());
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{0xBE, 0xEF, 4, 3, 0x01, 0x02}));
  auto d = XORParityFrame::Decode(wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->BaseSeq, 0xBEEF);
  EXPECT_EQ(d->Count, 4);
  EXPECT_EQ(d->Stride, 3);
  EXPECT_EQ(d->LengthXor, 0x0102);
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), body);

  // The count and stride rows carry one payload byte, so the named field alone is at fault, each
  // just past a limit: 2..16 for count, 1..4 for stride.
  struct Bad {
    const char* what;
    Bytes data;
  } bad[] = {
      {"empty", {}},
      {"header only", {0, 1, 2, 1, 0, 5}},
      {"short header", {0, 1, 2, 1, 0}},
      {"count 1", {0, 1, 1, 1, 0, 1, 9}},
      {"count 17", {0, 1, 17, 1, 0, 1, 9}},
      {"stride 0", {0, 1, 2, 0, 0, 1, 9}},
      {"stride 5", {0, 1, 2, 5, 0, 1, 9}},
  };
  for (const auto& b : bad) EXPECT_FALSE(XORParityFrame::Decode(b.data)) << b.what;
  Bytes tooLong(kXORParityHeaderSize + kMaxFECPayload + 1, 0);
  // A valid count and stride leave the length as the only reason to refuse.
  tooLong[2] = 2;
  tooLong[3] = 1;
  EXPECT_FALSE(XORParityFrame::Decode(tooLong));
  tooLong.pop_back();
  EXPECT_TRUE(XORParityFrame::Decode(tooLong));
}

TEST(XORParityFrameTest, RecoveryRejectsInconsistentInput) {
  Bytes a(10, 1), b(20, 2), longer(40, 3);
  Bytes par = XorOf({a, b});
  // The length XOR is 10 ^ 20 = 30. Given `a`, 30 ^ 10 yields 20, the length of `b`.
  XORParityFrame f{0, 2, 1, static_cast<uint16_t>(a.size() ^ b.size()), par};
  // A group of 2 needs exactly one other packet: `none` has too few, `two` too many, and the one
  // in `tooLong` (40 bytes) outgrows the 20-byte parity.
  std::vector<std::span<const uint8_t>> none, two{a, b}, tooLong{longer};
  EXPECT_FALSE(RecoverXORLoss(f, none));
  EXPECT_FALSE(RecoverXORLoss(f, two));
  EXPECT_FALSE(RecoverXORLoss(f, tooLong));
  // A length XOR that names a length beyond the parity payload is refused.
  XORParityFrame badLen = f;
  // With `a` given, this works out to a missing length of 500, past the 20 parity bytes.
  badLen.LengthXor = static_cast<uint16_t>(a.size() ^ 500);
  std::vector<std::span<const uint8_t>> justA{a};
  EXPECT_FALSE(RecoverXORLoss(badLen, justA));
  auto rec = RecoverXORLoss(f, justA);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, b);
}

}  // namespace
}  // namespace ombrix::protocol
