#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/random.h"

namespace ombrix::base {
namespace {

TEST(Base64URL, RoundTripsEveryLength) {
  for (size_t n = 0; n < 40; n++) {
    std::vector<uint8_t> d(n);
    RandomBytes(d);
    std::string enc = Base64URLEncode(d);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = Base64URLDecode(enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, d);
    auto padded = Base64URLDecode(enc + "==");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, d);
  }
  EXPECT_FALSE(Base64URLDecode("ab+c").has_value());
  EXPECT_FALSE(Base64URLDecode("a").has_value());
  EXPECT_EQ(Base64URLEncode(std::string_view("\xfb\xff")), "-_8");
}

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

TEST(Random, UUIDv4Shape) {
  for (int i = 0; i < 100; i++) EXPECT_TRUE(IsUUIDv4(NewUUIDv4()));
  EXPECT_FALSE(IsUUIDv4("00000000-0000-0000-0000-000000000000"));
}

}  // namespace
}  // namespace ombrix::base
