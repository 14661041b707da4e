#include "base/go_quote.h"

#include <gtest/gtest.h>

namespace ombrix::base {
namespace {

TEST(GoQuoteTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"端口 8080", "\"端口 8080\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},         // invalid UTF-8 bytes
      {"\xe7\xab", "\"\\xe7\\xab\""},         // truncated sequence
      {"\xc2\x85", "\"\\u0085\""},            // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},            // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},        // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},        // byte order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  for (const Case& tc : cases) EXPECT_EQ(GoQuote(tc.in), tc.want) << tc.want;
}

}  // namespace
}  // namespace ombrix::base
