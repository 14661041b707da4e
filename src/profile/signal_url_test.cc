/*
 * Checks how the signal-server text becomes a canonical URL list, a joined string and a display
 * host. Two tables run the list normaliser, one over accepted and one over refused input, and pass
 * the same text to the joining variant so that both agree. The joined result is also fed back in,
 * which shows that a stored canonical setting does not change when read again.
 */
#include "profile/signal_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ombrix::profile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared as the whole message, so any change of wording or punctuation in the normaliser must be
// made here too.
constexpr const char* kSchemeError =
    "打洞信令地址必须以 http:// 或 https:// 开头，留空使用默认，或填 off 关闭";

TEST(SignalURLTest, Normalize) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    bool off;
  };
  const Case cases[] = {
      {"", {std::string(kDefaultSignalURL)}, false},
      {"  \n ", {std::string(kDefaultSignalURL)}, false},
      {"Off", {}, true},
      {" NONE ", {}, true},
      {"disabled", {}, true},
      {"HTTPS://Example.org/topic/?x=1#f", {"https://Example.org/topic"}, false},
      {"https://a.example, https://a.example/ ,https://b.example",
       {"https://a.example", "https://b.example"},
       false},
      {"http://user:pw@h.example:8080/p//", {"http://user:pw@h.example:8080/p"}, false},
      {"https://[2001:db8::1]:443/x", {"https://[2001:db8::1]:443/x"}, false},
      // Characters a URL cannot carry literally are percent-encoded.
      {"https://a.example/主 题/", {"https://a.example/%E4%B8%BB%20%E9%A2%98"}, false},
      {",,https://a.example\r\nhttps://b.example\n", {"https://a.example", "https://b.example"}, false},
      // Only the first four are kept; a fifth piece is not even parsed.
      {"https://1.example,https://2.example,https://3.example,https://4.example,"
       "http://[bad,https://6.example",
       {"https://1.example", "https://2.example", "https://3.example", "https://4.example"},
       false},
      // Duplicates do not count towards the four.
      {"https://1.example,https://1.example/,https://2.example,https://3.example,https://4.example",
       {"https://1.example", "https://2.example", "https://3.example", "https://4.example"},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = NormalizeSignalURLs(tc.in);
    // A fatal check: r must not be dereferenced after a failure, and the cases that follow are
    // then not run.
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->urls, tc.want);
    EXPECT_EQ(r->off, tc.off);
    // The joined canonical form normalises to itself.
    if (!tc.off) {
      // Skipped for off, whose joined text is empty: normalising that again would give the default
      // server, not off.
      auto joined = NormalizeSignalURL(tc.in);
      ASSERT_TRUE(joined.ok());
      auto again = NormalizeSignalURL(joined->joined);
      ASSERT_TRUE(again.ok()) << again.error_text();
      EXPECT_EQ(again->joined, joined->joined);
    }
  }
}

TEST(SignalURLTest, Errors) {
  struct Case {
    std::string in;
    std::string want_prefix;  // whole text for the scheme error
  };
  const Case cases[] = {
      {"example.org", kSchemeError},
      {"ftp://example.org", kSchemeError},
      {",,", kSchemeError},
      {"https://", kSchemeError},
      {"http://:8080/x", kSchemeError},
      {"https:example.org", kSchemeError},
      {"https://a.example,mailto:x@y", kSchemeError},
      {"http://[::1/x", "打洞信令地址格式无效：parse \"http://[::1/x\": missing ']' in host"},
      {"http://a.example:port", "打洞信令地址格式无效：parse \"http://a.example:port\": invalid port"},
      {"http://a.example/%zz", "打洞信令地址格式无效：parse \"http://a.example/%zz\": invalid URL escape \"%zz\""},
      {"://x", "打洞信令地址格式无效：parse \"://x\": missing protocol scheme"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = NormalizeSignalURLs(tc.in);
    ASSERT_FALSE(r.ok());
    // want_prefix is a std::string, so this compares characters and not pointer values.
    if (tc.want_prefix == kSchemeError) {
      EXPECT_EQ(r.error_text(), kSchemeError);
    } else {
      // Only the start is fixed; the parser may add wording after it.
      EXPECT_THAT(r.error_text(), StartsWith(tc.want_prefix));
    }
    EXPECT_FALSE(NormalizeSignalURL(tc.in).ok());
  }
}

TEST(SignalURLTest, JoinedForm) {
  // The line break separates the two pieces and the blanks around each are trimmed, so the joined
  // text has a bare comma.
  auto r = NormalizeSignalURL(" https://a.example/ \n http://b.example:81 ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->joined, "https://a.example,http://b.example:81");
  EXPECT_FALSE(r->off);
  auto off = NormalizeSignalURL("off");
  ASSERT_TRUE(off.ok());
  // Only the flag tells off from other results with no URL text, so a user of joined has to look
  // at off first.
  EXPECT_TRUE(off->off);
  EXPECT_EQ(off->joined, "");
}

TEST(SignalURLTest, DisplayHost) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://a.example/t,https://b.example", "a.example/t (+1)"},
      {"https://a.example:8443/", "a.example:8443"},
      {"", std::string(kDefaultSignalHost)},
      {"off", ""},
      {"ftp://files.example/dir/", "files.example/dir"},  // unusable, still named
      {"not a url", ""},
      {"https://a.example,https://b.example,https://c.example", "a.example (+2)"},
  };
  // The suffix counts the servers after the first: three URLs give " (+2)", a single one gives
  // none.
  for (const Case& tc : cases) EXPECT_EQ(DisplaySignalHost(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace ombrix::profile
