/*
 * Runs the console's request checks over tables of accepted and refused texts: client addresses,
 * Host and Origin headers, tokens, request targets, cookies and content types. The functions keep
 * no state, so the tests are independent and need no server or network. Most refused inputs sit
 * just beside an accepted one, so a loosened comparison or range shows up as a failure.
 */
#include "webui/access.h"

#include <gtest/gtest.h>

namespace ombrix::webui {
namespace {

TEST(AccessTest, ClientAddressFilter) {
  struct Case {
    const char* remote;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5000", true},     {"10.1.2.3:1", true},        {"172.16.0.1:1", true},
      {"172.31.255.255:9", true},   {"172.32.0.1:9", false},     {"192.168.1.20:80", true},
      {"169.254.3.4:1", true},      {"[fe80::1%en0]:1234", true}, {"fe80::1%en0", true},
      {"[fd00::5]:1", true},        {"[::1]:2", true},           {"8.8.8.8:53", false},
      {"[2001:db8::1]:1", false},   {"100.64.0.1:1", false},     {"[::ffff:8.8.8.8]:1", false},
      {"[::ffff:192.168.0.2]:1", true}, {"garbage", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsClientIPAllowed(c.remote), c.allowed) << c.remote;
}

TEST(AccessTest, LoopbackHosts) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  // Any address in 127/8 is loopback, not just 127.0.0.1.
  EXPECT_TRUE(IsLoopbackHost("127.8.9.1"));
  EXPECT_TRUE(IsLoopbackHost("LocalHost"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost(""));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("192.168.1.1"));
}

TEST(AccessTest, HostHeaderAgainstDNSRebinding) {
  const std::vector<std::string> ips = {"192.168.77.1", "fe80::1"};
  const std::vector<std::string> names = {"relaybox", "relaybox.local"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},      {"localhost:8080", true},      {"LOCALHOST:8080", true},
      {"[::1]:8080", true},          {"192.168.77.1:8080", true},   {"RelayBox:8080", true},
      {"relaybox.local:8080", true}, {"[fe80::1]:8080", true},      {"127.0.0.1:8081", false},
      {"127.0.0.1", false},          {"evil.example:8080", false},  {"192.168.77.2:8080", false},
      {"localhost.evil.example:8080", false}, {"", false},          {"[::1:8080", false},
      {"127.0.0.1:80800", false},    {"127.0.0.1:", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HostHeaderAllowed(c.host, 8080, ips, names), c.allowed) << c.host;
  EXPECT_TRUE(HostHeaderAllowed("localhost", 80, ips, names));
}

TEST(AccessTest, OriginMustMatchHost) {
  EXPECT_TRUE(OriginMatchesHost("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(OriginMatchesHost("http://LOCALHOST:8080", "localhost:8080"));
  EXPECT_FALSE(OriginMatchesHost("http://evil.example", "127.0.0.1:8080"));
  EXPECT_FALSE(OriginMatchesHost("http://127.0.0.1:9999", "127.0.0.1:8080"));
  EXPECT_FALSE(OriginMatchesHost("null", "127.0.0.1:8080"));
  // Host and port agree here, so only the scheme can cause the refusal.
  EXPECT_FALSE(OriginMatchesHost("https://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(OriginMatchesHost("http://127.0.0.1:8080/x", "127.0.0.1:8080"));
}

TEST(AccessTest, TokenComparison) {
  std::string tok(48, 'a');
  EXPECT_TRUE(TokenMatches(tok, tok));
  std::string one = tok;
  // Differences in the last and then the first byte show that the whole length is compared.
  one[47] = 'b';
  EXPECT_FALSE(TokenMatches(one, tok));
  one = tok;
  one[0] = 'b';
  EXPECT_FALSE(TokenMatches(one, tok));
  EXPECT_FALSE(TokenMatches(tok.substr(0, 47), tok));
  EXPECT_FALSE(TokenMatches("", tok));
}

TEST(AccessTest, QueryCookieAndTarget) {
  // "%63" is the letter c, so the value reads "abcd"; the later token=zz is not reached.
  EXPECT_EQ(QueryParam("a=1&token=ab%63d&token=zz", "token").value(), "abcd");
  EXPECT_EQ(QueryParam("v=123", "token"), std::nullopt);
  EXPECT_EQ(QueryParam("token=a+b", "token").value(), "a b");
  EXPECT_EQ(CookieValue("x=1; ombrix_token=abc; ombrix_token=def", "ombrix_token").value(), "abc");
  // The cookie name must match in full; a longer name with the same start is a different cookie.
  EXPECT_EQ(CookieValue("ombrix_tokenx=1", "ombrix_token"), std::nullopt);

  auto t = ParseTarget("/api/qr.svg?v=123");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/qr.svg");
  EXPECT_EQ(t->query, "v=123");
  // The encoded forms must fail like the plain ones. "/a%5c..%5cb" has no ".." segment between
  // slashes, so it is the backslash that refuses it; "%zz" and "%4" fail in decoding.
  for (const char* bad : {"/assets/../../etc/passwd", "/assets/%2e%2e/%2e%2e/etc/passwd",
                          "/%2E%2E/x", "/assets/..%2fx/..", "/a/./b", "/a%5c..%5cb", "/a%00b",
                          "/a%zz", "/a%4", "relative", ""}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

TEST(AccessTest, ContentTypesEscapesAndExportNames) {
  EXPECT_TRUE(IsJSONContentType("application/json"));
  EXPECT_TRUE(IsJSONContentType("Application/JSON; charset=utf-8"));
  EXPECT_FALSE(IsJSONContentType("text/plain"));
  EXPECT_FALSE(IsJSONContentType("application/x-www-form-urlencoded"));
  EXPECT_FALSE(IsJSONContentType(""));
  // Quotes stay as they are, since they are part of the JSON syntax.
  EXPECT_EQ(EscapeJSONForHTML(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
  struct {
    const char* in;
    const char* out;
  } names[] = {{"mac", "Mac"}, {" NAS ", "NAS"}, {"box", "Box"}, {"ios", "iOS"},
               {"linux", "Linux"}, {"android", "Android"}, {"windows", "Windows"}, {"?", "Windows"}};
  // " NAS " shows that spaces and case are ignored, "?" that an unknown platform falls back to
  // Windows.
  for (auto& n : names) EXPECT_EQ(ExportFilePrefix(n.in), n.out);
}

}  // namespace
}  // namespace ombrix::webui
