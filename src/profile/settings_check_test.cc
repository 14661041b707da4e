/*
 * Runs the two setting checks over tables of accepted and refused texts. Each case has a label
 * that SCOPED_TRACE prints on failure. Name cases also state a fragment of the expected message,
 * which tells apart refusals for length, control characters and encoding.
 */
#include "profile/settings_check.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::profile {
namespace {

TEST(CheckDisplayName, AcceptsNamesAndRefusesWhatWouldForgeOrOverflow) {
  struct Case {
    const char* label;
    std::string name;
    bool ok;
    const char* reason;  // part of the refusal
  };
  // The NUL case passes an explicit length of 3, as the string would otherwise end at "a". The
  // byte escapes spell U+0085 and U+2028 in UTF-8, so they are valid text and must be refused as
  // control characters. The last two cases are not valid UTF-8 at all.
  const Case cases[] = {
      {"empty keeps the stored name", "", true, ""},
      {"plain", "Living Room", true, ""},
      {"chinese", "客厅主机", true, ""},
      {"emoji", "🎮 Den", true, ""},
      {"64 code points", std::string(64, 'a'), true, ""},
      {"64 CJK code points (192 bytes)", [] {
         // Each character takes three bytes, so this name is 192 bytes long yet exactly 64 code
         // points; a limit counted in bytes would refuse it.
         std::string s;
         for (int i = 0; i < 64; i++) s += "客";
         return s;
       }(), true, ""},
      {"65 code points", std::string(65, 'a'), false, "64"},
      {"line feed forges a log line", "Den\n12:00:00 手机已接入：evil", false, "控制字符"},
      {"carriage return", "Den\rX", false, "控制字符"},
      {"tab", "a\tb", false, "控制字符"},
      {"NUL", std::string("a\0b", 3), false, "控制字符"},
      {"DEL", "a\x7f", false, "控制字符"},
      {"C1 next line", "a\xc2\x85z", false, "控制字符"},
      {"line separator", "a\xe2\x80\xa8z", false, "控制字符"},
      {"invalid UTF-8", "a\xff", false, "UTF-8"},
      {"cut sequence", "\xe5\xae", false, "UTF-8"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    base::Status st = CheckDisplayName(tc.name);
    EXPECT_EQ(st.ok(), tc.ok) << (st.ok() ? "" : st.error_text());
    // The message is read only when a refusal was both expected and received; a mismatch has
    // already been reported above.
    if (!tc.ok && !st.ok()) {
      EXPECT_NE(st.error_text().find(tc.reason), std::string::npos) << st.error_text();
    }
  }
}

TEST(CheckCustomHost, HostNamesAndIPLiteralsOnly) {
  // Three of these labels with their dots make 3 * 64 = 192 characters, so a last label of 61
  // reaches the limit of 253 and one of 62 goes past it.
  const std::string label63(63, 'a');
  struct Case {
    const char* label;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"empty clears", "", true},
      {"host name", "home.example.org", true},
      {"single label", "nas", true},
      {"digits and hyphens inside", "my-home-1.ddns.net", true},
      {"trailing dot", "home.example.org.", true},
      {"63-character label", label63 + ".example", true},
      {"IPv4", "203.0.113.7", true},
      {"IPv6", "2001:db8::1", true},
      {"IPv4-mapped IPv6", "::ffff:203.0.113.7", true},
      {"253 characters", label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},
      {"254 characters", label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},
      {"64-character label", std::string(64, 'a') + ".example", false},
      {"with port", "home.example.org:49295", false},
      {"URL", "http://home.example.org/", false},
      {"bracketed IPv6", "[2001:db8::1]", false},
      {"IPv6 with zone", "fe80::1%eth0", false},
      {"space", "home example", false},
      {"line feed", "home.example.org\nX", false},
      {"empty label", "home..example", false},
      {"leading dot", ".example", false},
      {"leading hyphen", "-home.example", false},
      {"trailing hyphen", "home-.example", false},
      {"underscore", "my_home.example", false},
      {"broken IPv4", "192.168.1.300", false},
      {"short IPv4", "10.1", false},
      {"non-ASCII", "家.example", false},
      {"quote", "a\"b", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    base::Status st = CheckCustomHost(tc.host);
    EXPECT_EQ(st.ok(), tc.ok) << (st.ok() ? "" : st.error_text());
  }
  // The text is also one overlong label, so finding "253" in the message shows that the total
  // length is checked first.
  EXPECT_NE(CheckCustomHost(std::string(300, 'a')).error_text().find("253"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::profile
