/*
 * Tests the text helpers together with base64url coding and UUID generation. Fixed tables cover
 * exact results, and random data covers round trips.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/random.h"

namespace ombrix::base {
namespace {

TEST(Base64URL, RoundTripsEveryLength) {
  // Lengths 0 to 39 cover each remainder modulo 3, so full and partial final groups are all coded.
  for (size_t n = 0; n < 40; n++) {
    std::vector<uint8_t> d(n);
    RandomBytes(d);
    std::string enc = Base64URLEncode(d);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64URLDecode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, d);
    // The encoder writes no padding, but the decoder is expected to accept "==" after any length.
    auto padded = Base64URLDecode(enc + "==");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, d);
  }
  EXPECT_FALSE(Base64URLDecode("ab+c").has_value());
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("a").has_value());
  // The bits of FB FF split into 62, 63 and, filled with two zero bits, 60, which are "-", "_" and
  // "8".
  EXPECT_EQ(Base64URLEncode(std::string_view("\xfb\xff")), "-_8");
}

// The case with limit 1 has two three-byte characters and keeps the first whole, which shows that
// the limit counts code points and not bytes.
TEST(Strings, SanitizeText) {
  struct Case {
    std::string in;
    size_t cap;
    std::string want;
  } cases[] = {
      {"plain", 64, "plain"},
      {"a\x01\nb\x7f", 64, "ab"},
      {"\xff" "x", 64, "\xEF\xBF\xBDx"},
      {"\xe6\xb8\xb8\xe6\x88\x8f", 1, "\xe6\xb8\xb8"},
      {"\xc2\x85zz", 64, "zz"},  // C1 control NEL
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeText(c.in, c.cap), c.want) << c.in;
}

// The invalid cases each aim at a different check in the decoder. Literals such as "\xe2\x82" "A"
// are split because A is a hexadecimal digit and would join the escape before it.
TEST(Strings, DecodeUTF8At) {
  struct Case {
    std::string in;
    size_t at;
    size_t want_len;  // 0 = not a valid sequence at `at`
    uint32_t want_cp;
  } cases[] = {
      {"A", 0, 1, 0x41},
      {"x\xc3\xa9", 1, 2, 0xE9},
      {"\xe2\x82\xac", 0, 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 0, 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 0, 4, 0x10FFFF},
      {"\xc0\x80", 0, 0, 0},              // overlong NUL
      {"\xe0\x80\x80", 0, 0, 0},          // overlong 3-byte form
      {"\xf0\x8f\xbf\xbf", 0, 0, 0},      // overlong 4-byte form
      {"\xed\xa0\x80", 0, 0, 0},          // surrogate U+D800
      {"\xf4\x90\x80\x80", 0, 0, 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0, 0},      // lead byte never valid
      {"\x80", 0, 0, 0},                  // lone continuation byte
      {"\xe2\x82", 0, 0, 0},              // cut off at the end
      {"\xe2\x82" "A", 0, 0, 0},          // continuation missing
      {"\xe2\x82\xac", 1, 0, 0},          // inside a sequence
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(DecodeUTF8At(c.in, c.at, &cp), c.want_len) << c.in << " at " << c.at;
    // The code point is compared only on success, since a failed decode does not set it.
    if (c.want_len != 0) {
      EXPECT_EQ(cp, c.want_cp) << c.in;
    }
  }
}

TEST(Random, UUIDv4Shape) {
  for (int i = 0; i < 100; i++) EXPECT_TRUE(IsUUIDv4(NewUUIDv4()));
  EXPECT_FALSE(IsUUIDv4("00000000-0000-0000-0000-000000000000"));
}

}  // namespace
}  // namespace ombrix::base
