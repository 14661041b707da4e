/*
 * Checks the envelope format, the refusals on both the sealing and opening side, the buffer rules
 * and the nonce counters. Most tests seal a predictable byte pattern under a fixed key, then
 * compare the bytes, open the result again, or damage it and expect a refusal. Because sealing is
 * deterministic for a given key, counter and input, envelopes made through different functions can
 * be compared byte for byte. The counter tests run a sequence to its end and then let several
 * threads draw from one counter.
 */
#include "protocol/seal.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "protocol/wire.h"

namespace ombrix::protocol {
namespace {

// Repeats one byte over the whole key, so equal fills give equal keys and different fills give
// different ones, with no randomness between runs.
AEAD KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return AEAD(k);
}

// Yields 3, 10, 17 and so on, modulo 256. As 7 is odd, the values repeat only after 256 bytes, so
// data shifted by a few bytes does not compare equal.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(SealTest, RoundTripAndHeaderLayout) {
  const AEAD aead = KeyOf(0x11);
  // Size 0 covers an envelope that is only header and tag; the larger sizes span many cipher
  // blocks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{1200}}) {
    SCOPED_TRACE(n);
    const auto pt = Pattern(n);
    // The session id has eight different bytes, so a wrong byte order would show in the header
    // comparison. The counter has its top bit set to show that the direction bit travels
    // unchanged.
    auto env = SealWithAEAD(kTypeReliableData, 0x0102030405060708, 0x8000000000000009, pt, &aead);
    ASSERT_TRUE(env.ok());
    ASSERT_EQ(env->size(), n + 34);
    const std::vector<uint8_t> header(env->begin(), env->begin() + 18);
    EXPECT_EQ(header, (std::vector<uint8_t>{0x01, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0, 0, 0, 0,
                                            0, 0, 9}));

    auto o = OpenWithAEAD(*env, &aead);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->type, kTypeReliableData);
    EXPECT_EQ(o->sessionId, 0x0102030405060708u);
    EXPECT_EQ(o->counter, 0x8000000000000009u);
    EXPECT_EQ(o->plaintext, pt);

    // Exactly the plaintext length, the smallest output that is accepted.
    std::vector<uint8_t> out(n);
    auto v = OpenWithAEADInto(*env, &aead, out);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::vector<uint8_t>(v->plaintext.begin(), v->plaintext.end()), pt);

    // Opening in place overwrites the ciphertext, so it works on a copy.
    auto copy = *env;
    auto ip = OpenWithAEADInPlace(copy, &aead);
    ASSERT_TRUE(ip.has_value());
    // The view must point into the datagram itself, right after the header, which shows that
    // nothing was moved or allocated.
    EXPECT_EQ(ip->plaintext.data(), copy.data() + 18);
    EXPECT_EQ(std::vector<uint8_t>(ip->plaintext.begin(), ip->plaintext.end()), pt);
  }
}

TEST(SealTest, NonceIsPrefixAndCounter) {
  // An independent open with the raw AEAD: nonce = "OMBX" || counter BE,
  // associated data = the 18 header bytes.
  const AEAD aead = KeyOf(0x22);
  const auto pt = Pattern(40);
  // Eight distinct counter bytes reveal any swap in the nonce. Opening with the raw cipher below
  // keeps a mistake shared by sealing and opening from cancelling itself out.
  auto env = SealWithAEAD(kTypeProbe, 0, 0x1234567890ABCDEF, pt, &aead);
  ASSERT_TRUE(env.ok());
  const std::array<uint8_t, 12> nonce = {'O', 'M', 'B', 'X', 0x12, 0x34, 0x56, 0x78,
                                         0x90, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(MakeNonce(0x1234567890ABCDEF), nonce);
  std::vector<uint8_t> out(pt.size());
  ASSERT_TRUE(aead.Open(out, nonce, std::span(*env).first(18), std::span(*env).subspan(18)));
  EXPECT_EQ(out, pt);
}

TEST(SealTest, OpenRejections) {
  const AEAD aead = KeyOf(0x33);
  const AEAD other = KeyOf(0x34);
  const auto pt = Pattern(20);
  auto good = *SealWithAEAD(kTypeMedia, 77, 5, pt, &aead);
  // An empty plaintext gives the shortest valid envelope, so removing a single byte from it tests
  // the length limit exactly.
  auto minimal = *SealWithAEAD(kTypePing, 77, 6, {}, &aead);
  ASSERT_EQ(minimal.size(), 34u);
  EXPECT_TRUE(OpenWithAEAD(minimal, &aead).has_value());

  // Takes the datagram by value, so each case alters its own copy and good stays intact.
  auto with = [&](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const AEAD* key;
  };
  // The cases mix two kinds of refusal: some fail the length, version or AEAD pointer check before
  // any decryption, while the others parse correctly and are stopped only by the tag.
  std::vector<Case> cases = {
      {"33 bytes", std::vector<uint8_t>(minimal.begin(), minimal.end() - 1), &aead},
      {"empty", {}, &aead},
      {"version 0", with(good, 0, 0x00), &aead},
      {"version 2", with(good, 0, 0x02), &aead},
      {"nil aead", good, nullptr},
      {"wrong key", good, &other},
      // The type is authenticated: another known type fails the tag.
      {"type changed to known", with(good, 1, kTypeNack), &aead},
      {"session id changed", with(good, 5, static_cast<uint8_t>(good[5] ^ 1)), &aead},
      {"counter changed", with(good, 17, static_cast<uint8_t>(good[17] ^ 1)), &aead},
  };
  for (uint8_t t : {0, 7, 8, 15, 18, 31, 38, 47, 52, 64, 255})
    cases.push_back({"unknown type", with(good, 1, t), &aead});
  for (const auto& c : cases) {
    EXPECT_FALSE(OpenWithAEAD(c.datagram, c.key).has_value()) << c.name;
    // The in-place form may leave its buffer changed even on failure, so it never gets the
    // datagram stored in the case.
    auto copy = c.datagram;
    EXPECT_FALSE(OpenWithAEADInPlace(copy, c.key).has_value()) << c.name;
  }
  // Every single bit flip anywhere, and every truncation.
  for (size_t i = 0; i < good.size(); i++)
    for (int b = 0; b < 8; b++) {
      // Starts from the intact envelope each time so that exactly one bit is wrong. For 54 bytes
      // this makes 432 attempts, covering header, ciphertext and tag.
      auto bad = good;
      bad[i] ^= static_cast<uint8_t>(1 << b);
      ASSERT_FALSE(OpenWithAEAD(bad, &aead).has_value()) << "byte " << i << " bit " << b;
    }
  for (size_t n = 0; n < good.size(); n++)
    ASSERT_FALSE(OpenWithAEAD(std::span(good).first(n), &aead).has_value()) << n;
  // A plaintext buffer that is too small.
  std::vector<uint8_t> small(pt.size() - 1);
  // The envelope is valid, so the 19-byte buffer for a 20-byte plaintext is the only reason to
  // refuse.
  EXPECT_FALSE(OpenWithAEADInto(good, &aead, small).has_value());
}

TEST(SealTest, SealErrors) {
  const AEAD aead = KeyOf(0x44);
  const auto pt = Pattern(10);
  struct Case {
    const char* name;
    uint64_t counter;
    const AEAD* key;
    size_t out;
    std::string_view error;
  };
  // Ten plaintext bytes need 44 bytes of output. The first three cases provide that, so their
  // errors come from the AEAD or the counter, and the last is a single byte short.
  const Case cases[] = {
      {"nil aead", 1, nullptr, 44, kErrNilAEAD},
      {"counter 0", 0, &aead, 44, kErrCounterExhausted},
      {"counter 0 with direction bit", kDirectionBit, &aead, 44, kErrCounterExhausted},
      {"buffer one short", 1, &aead, 43, kErrBufferTooSmall},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.out);
    auto r = SealWithAEADInto(std::span<uint8_t>(out), kTypeMedia, 1, c.counter, pt, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), c.error) << c.name;
    // The vector form sizes its own buffer and cannot run short, so the case with 43 bytes is left
    // out here.
    if (c.out == 44) {
      std::vector<uint8_t> dst;
      auto st = SealWithAEADInto(&dst, kTypeMedia, 1, c.counter, pt, c.key);
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error_text(), c.error);
      auto m = SealMediaInto(out, 1, c.counter, 0, 0, pt, c.key);
      EXPECT_FALSE(m.ok()) << c.name;
    }
  }
}

TEST(SealTest, DistinctCountersGiveDistinctCiphertexts) {
  const AEAD aead = KeyOf(0x55);
  const auto pt = Pattern(64);
  auto a = *SealWithAEAD(kTypeMedia, 9, 1, pt, &aead);
  auto b = *SealWithAEAD(kTypeMedia, 9, 2, pt, &aead);
  // The header is skipped because it contains the counter and would differ anyway; the comparison
  // is about the encrypted part.
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 18, a.end()),
            std::vector<uint8_t>(b.begin() + 18, b.end()));
}

TEST(SealTest, BuffersAreReused) {
  const AEAD aead = KeyOf(0x66);
  std::vector<uint8_t> dst;
  // Larger than the biggest envelope below, 1400 + 34 = 1434 bytes, so no resize has a reason to
  // move the data.
  dst.reserve(2000);
  const uint8_t* before = dst.data();
  // Growing and then shrinking shows that the size follows each plaintext while the storage stays
  // where it is.
  for (size_t n : {100, 1400, 10}) {
    ASSERT_TRUE(SealWithAEADInto(&dst, kTypeMedia, 1, 3, Pattern(n), &aead).ok());
    EXPECT_EQ(dst.data(), before);
    EXPECT_EQ(dst.size(), n + 34);
  }
  // A plaintext inside the destination vector is refused rather than read
  // after a reallocation.
  dst.resize(50);
  auto st = SealWithAEADInto(&dst, kTypeMedia, 1, 3, std::span(dst).first(10), &aead);
  EXPECT_FALSE(st.ok());
}

TEST(SealTest, PlaintextInsideOutputSpan) {
  // The span form copes with a plaintext already inside the output buffer,
  // wherever it lies.
  const AEAD aead = KeyOf(0x77);
  const auto pt = Pattern(100);
  // Sealed from a separate buffer with the same key, counter and header fields, so it is the exact
  // result that the overlapping calls must reproduce.
  const auto expected = *SealWithAEAD(kTypeReliableData, 4, 8, pt, &aead);
  // The offsets put the plaintext at the start of the header area, partly across it, exactly in
  // its final place, and beyond that place, so it has to move right, stay, or move left.
  for (size_t at : {0, 5, 18, 30}) {
    std::vector<uint8_t> buf(200, 0);
    std::copy(pt.begin(), pt.end(), buf.begin() + at);
    auto r = SealWithAEADInto(std::span<uint8_t>(buf), kTypeReliableData, 4, 8,
                              std::span(buf).subspan(at, pt.size()), &aead);
    ASSERT_TRUE(r.ok());
    // Only the first 134 bytes belong to the envelope; the rest of the 200-byte buffer is not
    // compared.
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *r), expected) << at;
  }
}

TEST(SealTest, MediaForms) {
  const AEAD aead = KeyOf(0x88);
  const auto payload = Pattern(700);
  std::vector<uint8_t> dst, scratch;
  // The sequence number has two different bytes, so the scratch checks below can confirm that the
  // high byte comes first.
  ASSERT_TRUE(SealMediaWithAEADInto(&dst, &scratch, 42, 0x8000000000000007, 0xBEEF,
                                    kMediaFlagRetransmit, payload, &aead)
                  .ok());
  ASSERT_EQ(scratch.size(), payload.size() + 3);
  EXPECT_EQ(scratch[0], 0xBE);
  EXPECT_EQ(scratch[1], 0xEF);
  EXPECT_EQ(scratch[2], kMediaFlagRetransmit);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), scratch.begin() + 3));

  std::vector<uint8_t> span(payload.size() + 37);
  // Uses the same arguments as the vector form, so both ways of building the media envelope must
  // give identical bytes.
  auto n = SealMediaInto(span, 42, 0x8000000000000007, 0xBEEF, kMediaFlagRetransmit, payload, &aead);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(span.begin(), span.begin() + *n), dst);

  auto o = OpenWithAEAD(dst, &aead);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->type, kTypeMedia);
  auto m = DecodeMedia(o->plaintext);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->seq, 0xBEEF);
  EXPECT_EQ(m->flags, kMediaFlagRetransmit);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), m->payload.begin()));

  // One byte less than the 700 + 37 required.
  std::vector<uint8_t> tooSmall(payload.size() + 36);
  EXPECT_FALSE(SealMediaInto(tooSmall, 42, 7, 1, 0, payload, &aead).ok());
}

TEST(NonceCounterTest, SequenceAndExhaustion) {
  // The default is the relay side, so the first value carries the direction bit together with
  // counter 1.
  NonceCounter relay;
  EXPECT_EQ(relay.nextServerNonce(), 0x8000000000000001u);
  EXPECT_EQ(relay.nextServerNonce(), 0x8000000000000002u);

  NonceCounter phone(false);
  EXPECT_EQ(phone.Next(), 1u);
  EXPECT_EQ(phone.Next(), 2u);

  // The last counter is handed out once; after it the counter never wraps
  // back to 1 (that would reuse nonces under the same key) and sealing with
  // what it returns fails.
  NonceCounter last(true, 0xFFFFFFFFFFFFFFFF);
  // Holding the last counter is not yet exhaustion; that begins once it has been handed out.
  EXPECT_FALSE(last.Exhausted());
  EXPECT_EQ(last.nextServerNonce(), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_TRUE(last.Exhausted());
  const AEAD aead = KeyOf(0x99);
  // Repeated calls show that the exhausted state is permanent and does not move on to a usable
  // value.
  for (int i = 0; i < 3; i++) {
    const uint64_t c = last.nextServerNonce();
    EXPECT_EQ(c & kCounterMask, 0u);
    auto r = SealWithAEAD(kTypePing, 1, c, {}, &aead);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), kErrCounterExhausted);
  }
  // On the phone side the direction bit is clear, so the exhausted marker is plain 0.
  NonceCounter phoneLast(false, kCounterMask);
  EXPECT_EQ(phoneLast.Next(), kCounterMask);
  EXPECT_EQ(phoneLast.Next(), 0u);
}

TEST(NonceCounterTest, ConcurrentCallersGetDistinctValues) {
  NonceCounter c;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  {
    // The inner block ends the lifetime of the jthreads, whose destructors join them, so all
    // results are complete before they are read below.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&, t] {
        // Each thread touches only its own inner vector, and the outer one is never resized while
        // they run, so no lock is needed.
        got[t].reserve(kEach);
        for (int i = 0; i < kEach; i++) got[t].push_back(c.nextServerNonce());
      });
  }
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // A set drops duplicates, so a full count of 80000 means that no value was given out twice.
  // Together with the expected smallest and largest values below, it also proves that none was
  // skipped.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
  EXPECT_EQ(*all.begin(), kFirstServerNonce);
  EXPECT_EQ(*all.rbegin(), kDirectionBit | (kThreads * kEach));
}

TEST(RandomTest, CountersAndIds) {
  // The values are random, so the test checks only what must hold for each draw: the direction bit
  // and a nonzero counter.
  for (int i = 0; i < 200; i++) {
    const uint64_t r = RandomNonceCounter(true);
    EXPECT_NE(r & kDirectionBit, 0u);
    EXPECT_NE(r & kCounterMask, 0u);
    const uint64_t p = RandomNonceCounter(false);
    EXPECT_EQ(p & kDirectionBit, 0u);
    EXPECT_NE(p, 0u);
    EXPECT_NE(RandomNonZeroUint64(), 0u);
  }
}

TEST(PeekTest, HeaderChecks) {
  const AEAD aead = KeyOf(0xAA);
  auto env = *SealWithAEAD(kTypeHello, 0xFFEE, 0x55, Pattern(3), &aead);
  auto h = PeekEnvelopeHeader(env);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type, kTypeHello);
  EXPECT_EQ(h->sessionId, 0xFFEEu);
  EXPECT_EQ(h->counter, 0x55u);
  // One byte under the minimum length, although the 18 header bytes are all present.
  EXPECT_FALSE(PeekEnvelopeHeader(std::span(env).first(33)).has_value());
  env[1] = 6;  // reserved but known
  // The type was changed without sealing again, so the tag no longer matches; the header is still
  // accepted because peeking does not verify it.
  EXPECT_TRUE(PeekEnvelopeHeader(env).has_value());
  env[1] = 9;
  EXPECT_FALSE(PeekEnvelopeHeader(env).has_value());
}

}  // namespace
}  // namespace ombrix::protocol
