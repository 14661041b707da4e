/*
 * Checks the AEAD, HKDF and session key functions against fixed vectors, then against inputs they
 * have to refuse. Small helpers turn hex strings, text and byte ranges into vectors, and one
 * fixture holds the RFC 8439 example that the seal and open tests start from. Each test builds its
 * own data, so they share no state and can run in any order.
 */
#include "protocol/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::protocol {
namespace {

// Reads two digits per step and ignores an odd last one. A pair with nothing to parse makes
// std::stoi throw, which fails the test.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Values count up modulo 256 because of the cast. Range(0xb0, 80) ends exactly at 0xff, so one
// element more would wrap to 0x00.
std::vector<uint8_t> Range(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  std::vector<uint8_t> key = Range(0x80, 32);
  std::vector<uint8_t> nonce = Hex("070000004041424344454647");
  std::vector<uint8_t> aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> plaintext = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  std::vector<uint8_t> sealed = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  // Gives the fixed-size view that Seal and Open take. It points into nonce, so it is valid only
  // while the fixture lives and nonce keeps its 12 bytes.
  std::span<const uint8_t, 12> Nonce() const { return std::span<const uint8_t, 12>(nonce.data(), 12); }
};

TEST(AEADTest, MatchesRfc8439Vector) {
  Rfc8439 v;
  auto aead = AEAD::New(v.key);
  ASSERT_TRUE(aead.ok());
  // 114 bytes of text plus the tag make 130, so comparing out with sealed covers ciphertext and
  // tag together.
  std::vector<uint8_t> out(v.plaintext.size() + kAEADTagSize);
  ASSERT_EQ(aead->Seal(out, v.Nonce(), v.aad, v.plaintext), out.size());
  EXPECT_EQ(out, v.sealed);

  // In place gives the same bytes.
  std::vector<uint8_t> inplace = v.plaintext;
  // Grow the buffer before taking the plaintext span from it, since resize may reallocate and
  // leave an earlier span dangling.
  inplace.resize(v.plaintext.size() + kAEADTagSize);
  ASSERT_EQ(aead->Seal(inplace, v.Nonce(), v.aad, std::span(inplace).first(v.plaintext.size())),
            inplace.size());
  EXPECT_EQ(inplace, v.sealed);

  std::vector<uint8_t> back(v.plaintext.size());
  ASSERT_TRUE(aead->Open(back, v.Nonce(), v.aad, v.sealed));
  EXPECT_EQ(back, v.plaintext);
}

TEST(AEADTest, OpenRefusesAnyChange) {
  Rfc8439 v;
  auto aead = AEAD::New(v.key);
  ASSERT_TRUE(aead.ok());
  // At 130 bytes this is larger than the 114 needed, so a refusal below can't come from a short
  // output buffer.
  std::vector<uint8_t> back(v.sealed.size());
  // Every single-bit flip of ciphertext or tag, and of the associated data.
  for (size_t i = 0; i < v.sealed.size(); i++) {
    auto bad = v.sealed;
    // Flips bit i % 8 of byte i: bit 0 for byte 0, bit 1 for byte 9.
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_FALSE(aead->Open(back, v.Nonce(), v.aad, bad)) << "byte " << i;
  }
  for (size_t i = 0; i < v.aad.size(); i++) {
    auto bad = v.aad;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aead->Open(back, v.Nonce(), bad, v.sealed)) << "aad byte " << i;
  }
  auto nonce = v.nonce;
  nonce[11] ^= 0x80;
  EXPECT_FALSE(aead->Open(back, std::span<const uint8_t, 12>(nonce.data(), 12), v.aad, v.sealed));
  auto otherKey = v.key;
  otherKey[0] ^= 1;
  EXPECT_FALSE(AEAD::New(otherKey)->Open(back, v.Nonce(), v.aad, v.sealed));
  // Shorter than a tag, and an output buffer that is too small.
  EXPECT_FALSE(aead->Open(back, v.Nonce(), v.aad, std::span(v.sealed).first(15)));
  // One byte short of the 114 needed. The sealed input is intact here, so only the buffer size can
  // cause the refusal.
  std::vector<uint8_t> small(v.plaintext.size() - 1);
  EXPECT_FALSE(aead->Open(small, v.Nonce(), v.aad, v.sealed));
}

TEST(AEADTest, KeyMustBe32Bytes) {
  for (size_t n : {0, 16, 31, 33, 64}) {
    auto r = AEAD::New(std::vector<uint8_t>(n, 7));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error_text(), "aead key must be 32 bytes");
  }
  EXPECT_TRUE(AEAD::New(std::vector<uint8_t>(32, 7)).ok());
}

TEST(AEADTest, SealRefusesShortOutput) {
  Rfc8439 v;
  auto aead = AEAD::New(v.key);
  // 129 bytes, one too few. The 0xEE fill shows whether a refused Seal wrote anything.
  std::vector<uint8_t> out(v.plaintext.size() + kAEADTagSize - 1, 0xEE);
  EXPECT_EQ(aead->Seal(out, v.Nonce(), v.aad, v.plaintext), 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
}

// RFC 5869 appendix A, test cases 1-3 (SHA-256).
TEST(HKDFTest, Rfc5869Vectors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"case 1", std::vector<uint8_t>(22, 0x0b), Range(0x00, 13), Range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Range(0x00, 80), Range(0x60, 80), Range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", std::vector<uint8_t>(22, 0x0b), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking the extract step separately tells a wrong prk from a fault in the expand step.
    auto prk = HKDFExtract(c.salt, c.ikm);
    EXPECT_EQ(std::vector<uint8_t>(prk.begin(), prk.end()), Hex(c.prk));
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(*okm, Hex(c.okm));
  }
}

TEST(HKDFTest, OutputLengthLimit) {
  std::array<uint8_t, 32> prk{};
  // HKDF numbers its 32-byte blocks with a single byte starting at 1, so 255 blocks, or 8160
  // bytes, is the most it can give.
  auto max = HKDFExpand(prk, {}, 255 * 32);
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->size(), 255u * 32);
  EXPECT_FALSE(HKDFExpand(prk, {}, 255 * 32 + 1).ok());
  // Zero length is a valid request that yields an empty vector, not an error.
  auto none = HKDFExpand(prk, {}, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(SessionKeyTest, DerivationAndRejection) {
  const auto psk = Range(0x00, 32);
  const auto cn = Range(0xc0, 16);
  const auto sn = Range(0xa0, 16);
  // These spans only point into cn and sn, which must stay alive and unresized until the last
  // derivation.
  auto cnS = std::span<const uint8_t, 16>(cn.data(), 16);
  auto snS = std::span<const uint8_t, 16>(sn.data(), 16);

  // Value computed independently (Python hmac): HKDF(psk, cn||sn, "ombrix-sk-v1").
  auto key = DeriveSessionKey(psk, cnS, snS);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(std::vector<uint8_t>(key->begin(), key->end()),
            Hex("fbab55bf96f0594ad899f198c2bd17bc1403dbbbafdb7b101f68ab993ea37aa9"));

  // The order of the nonces matters (salt = client || server).
  auto swapped = DeriveSessionKey(psk, snS, cnS);
  ASSERT_TRUE(swapped.ok());
  EXPECT_NE(*swapped, *key);

  auto empty = DeriveSessionKey({}, cnS, snS);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error_text(), "empty psk");
}

}  // namespace
}  // namespace ombrix::protocol
