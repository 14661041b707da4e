/*
 * Pins down the URL policy with tables of addresses and expected answers, measured against one
 * fixed console origin. The near misses matter as much as the matches: they differ from the
 * console in just the port, host or scheme. An empty origin stands for the time before the core is
 * known. The last test covers the names given to downloads.
 */
#include "shell/logic/url_policy.h"

#include <gtest/gtest.h>

namespace ombrix::shell {
namespace {

// Written the way OriginOf writes an origin, with a lower-case scheme, an explicit port and no
// trailing slash. A slash at the end would make the comparisons fail.
constexpr char kConsole[] = "http://127.0.0.1:41234";

TEST(URLPolicy, NavigationDecisions) {
  // Refusals come about in two ways. Port 99999, the space in "a b" and the user name fail in
  // ParseURL, while data:, file: and javascript: parse but match no rule. A malformed http address
  // is thus refused, not passed to the opener.
  struct Case {
    const char* url;
    NavigationDecision want;
  } cases[] = {
      {"http://127.0.0.1:41234/?token=abc", NavigationDecision::kInside},
      {"HTTP://127.0.0.1:41234/app.js", NavigationDecision::kInside},
      {"http://127.0.0.1:41234", NavigationDecision::kInside},
      {"about:blank", NavigationDecision::kInside},
      {"blob:http://127.0.0.1:41234/5b1c", NavigationDecision::kInside},
      // Another loopback port is another program: not trusted with the
      // console's cookie, so it goes to the system's opener.
      {"http://127.0.0.1:8080/", NavigationDecision::kSystemOpener},
      {"http://localhost:41234/", NavigationDecision::kSystemOpener},
      {"http://127.0.0.2:41234/", NavigationDecision::kSystemOpener},
      {"https://127.0.0.1:41234/", NavigationDecision::kSystemOpener},
      {"http://[::1]:41234/", NavigationDecision::kSystemOpener},
      {"http://192.168.1.1/", NavigationDecision::kSystemOpener},
      {"https://example.com/privacy", NavigationDecision::kSystemOpener},
      {"mailto:someone@example.com", NavigationDecision::kSystemOpener},
      {"http://user@127.0.0.1:41234/", NavigationDecision::kRefuse},
      {"blob:http://127.0.0.1:9/5b1c", NavigationDecision::kRefuse},
      {"data:text/html,<script>1</script>", NavigationDecision::kRefuse},
      {"file:///etc/passwd", NavigationDecision::kRefuse},
      {"javascript:alert(1)", NavigationDecision::kRefuse},
      {"ombrix://pair?x", NavigationDecision::kRefuse},
      {"http://127.0.0.1:99999/", NavigationDecision::kRefuse},
      {"http://127.0.0.1:41234/a b", NavigationDecision::kRefuse},
      {"not a url", NavigationDecision::kRefuse},
      {"", NavigationDecision::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideNavigation(c.url, kConsole), c.want) << c.url;
  }
  // Before the core is known nothing but about: stays inside.
  EXPECT_EQ(DecideNavigation("http://127.0.0.1:41234/", ""), NavigationDecision::kSystemOpener);
  EXPECT_EQ(DecideNavigation("about:blank", ""), NavigationDecision::kInside);
}

TEST(URLPolicy, ConsoleOriginIsExact) {
  EXPECT_TRUE(IsConsoleOrigin("http://127.0.0.1:41234/api/state?token=x", kConsole));
  EXPECT_FALSE(IsConsoleOrigin("http://127.0.0.1:41235/", kConsole));
  // Without a port the address means port 80, which is not 41234.
  EXPECT_FALSE(IsConsoleOrigin("http://127.0.0.1/", kConsole));
  EXPECT_FALSE(IsConsoleOrigin("http://127.0.0.1:41234/", ""));
  // The default port is written out, so both spellings of an address give one origin.
  auto u = ParseURL("http://127.0.0.1/");
  ASSERT_TRUE(u);
  EXPECT_EQ(OriginOf(*u), "http://127.0.0.1:80");
}

TEST(URLPolicy, ScriptMessagesOnlyFromTheConsolesMainFrame) {
  EXPECT_TRUE(AcceptScriptMessage(true, "http://127.0.0.1:41234/?token=t", kConsole));
  EXPECT_FALSE(AcceptScriptMessage(false, "http://127.0.0.1:41234/", kConsole));
  EXPECT_FALSE(AcceptScriptMessage(true, "http://127.0.0.1:8080/", kConsole));
  // about:blank may load in the window, yet its messages are not accepted, because it has no
  // console origin.
  EXPECT_FALSE(AcceptScriptMessage(true, "about:blank", kConsole));
  EXPECT_FALSE(AcceptScriptMessage(true, "", kConsole));
}

TEST(URLPolicy, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.255.0.9", "[::1]"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  // Each entry breaks one rule: a name, a wrong first part, too few parts, a leading zero, a part
  // above 255, a hex part, another IPv6 address, an empty text, a trailing dot, and ::1 without
  // its brackets.
  for (const char* h : {"localhost", "128.0.0.1", "127.0.0", "127.0.0.01", "127.0.0.256", "0x7f.0.0.1",
                        "[::2]", "", "127.0.0.1.", "::1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(URLPolicy, OpenerSchemes) {
  EXPECT_TRUE(IsOpenerScheme("https://example.com"));
  EXPECT_TRUE(IsOpenerScheme("mailto:a@b"));
  // A web address needs "//" to pass, whereas mailto: does without it.
  EXPECT_FALSE(IsOpenerScheme("http:relative"));
  EXPECT_FALSE(IsOpenerScheme("file:///tmp/x"));
  // With no colon there is no scheme, so a text that looks like a command-line option does not
  // reach the opener.
  EXPECT_FALSE(IsOpenerScheme("-help"));
  EXPECT_FALSE(IsOpenerScheme("smb://nas/share"));
}

TEST(URLPolicy, DownloadNames) {
  EXPECT_EQ(SafeDownloadName("Ombrix-Linux-20250314-093005.txt"), "Ombrix-Linux-20250314-093005.txt");
  EXPECT_EQ(SafeDownloadName("../../.bashrc"), "bashrc");
  // Both kinds of slash separate path elements, and the newline inside the name is dropped.
  EXPECT_EQ(SafeDownloadName("a\\b/c\n.txt"), "c.txt");
  EXPECT_EQ(SafeDownloadName(""), "Ombrix-export");
  // Stripping the leading dots leaves nothing, so the fallback name is used.
  EXPECT_EQ(SafeDownloadName("..."), "Ombrix-export");
  // The limit counts code points. The input is ASCII, so its size in bytes is the same number.
  EXPECT_LE(SafeDownloadName(std::string(500, 'x')).size(), 80u);
}

}  // namespace
}  // namespace ombrix::shell
