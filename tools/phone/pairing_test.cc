// The phone's reading of pairing links, checked against links made by the
// relay's own profile code, and against malformed payloads.
#include "phone/pairing.h"
#include "phone/client.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "profile/profile.h"

namespace ombrix::phone {
namespace {

profile::Profile SampleProfile() {
  profile::Profile p;
  p.ID = "3f2a6c1e-8d4b-4f1a-9c2e-7b5d0a1e2f3c";
  p.Name = "Living room <&>";
  p.Secret.assign(32, 0);
  // The largest value is 31 * 7 = 217, so no byte wraps and each position holds a different value,
  // which exposes reordered or shifted bytes.
  for (int i = 0; i < 32; i++) p.Secret[i] = static_cast<uint8_t>(i * 7);
  p.Port = 49295;
  p.Endpoints = {{"2001:db8::1", 49295, profile::EndpointKind::kIPv6},
                 {"192.168.1.20", 49295, profile::EndpointKind::kLANIPv4}};
  return p;
}

// Both link forms the profile can produce must parse to the same fields, so a change to the writer
// that the parser does not follow fails here.
TEST(PairingLink, ReadsWhatTheRelayWrites) {
  auto p = SampleProfile();
  for (const std::string& link : {p.PairingURL(), p.QRPairingURL()}) {
    auto info = ParsePairingLink(link);
    ASSERT_TRUE(info.ok()) << info.error_text();
    EXPECT_EQ(info->id, p.ID);
    EXPECT_EQ(info->name, p.Name);
    EXPECT_EQ(info->secret, p.Secret);
    EXPECT_EQ(info->port, 49295);
    // The size is asserted, not just expected, because the lines below index the list. Order
    // matters too: the IPv6 entry was put in first and must come out first.
    ASSERT_EQ(info->endpoints.size(), 2u);
    EXPECT_EQ(info->endpoints[0].kind, "6");
    EXPECT_EQ(info->endpoints[0].host, "2001:db8::1");
    EXPECT_EQ(info->endpoints[1].kind, "l");
    EXPECT_EQ(info->endpoints[1].host, "192.168.1.20");
    EXPECT_EQ(PairingTargets(*info).size(), 2u);
  }
}

// The text is encoded as given, with no JSON check, so the tests can also wrap broken payloads in
// an otherwise valid link.
std::string LinkOf(const std::string& json) { return "lumenwick://relay?d=" + base::Base64URLEncode(json); }

// The complete example link of docs/protocol.md reads as the document's
// field-by-field table says.
TEST(PairingLink, TheDocumentedExampleLink) {
  // A fixed literal does not pass through the relay's encoder, so it still catches writer and
  // parser drifting together, which the round trip above would miss.
  auto info = ParsePairingLink(
      "lumenwick://relay?d=eyJ2IjoxLCJpZCI6IjNmMmE2YzFlLThkNGItNGYxYS05YzJlLTdiNWQwYTFlMmYzYyIsIm4iOiJMaXZpbmcgcm9v"
      "bSIsImsiOiJBQWNPRlJ3aktqRTRQMFpOVkZ0aWFYQjNmb1dNazVxaHFLLTJ2Y1RMMHRrIiwicCI6NDkyOTUsImUiOltbIjYiLCIyMDAxOmRi"
      "ODo6MSIsIjQ5Mjk1Il0sWyJsIiwiMTkyLjE2OC4xLjIwIiwiNDkyOTUiXV0sInMiOiJodHRwczovL250ZnkuZXhhbXBsZS5vcmciLCJwbCI6"
      "ImxpbiJ9");
  ASSERT_TRUE(info.ok()) << info.error_text();
  EXPECT_EQ(info->id, "3f2a6c1e-8d4b-4f1a-9c2e-7b5d0a1e2f3c");
  EXPECT_EQ(info->name, "Living room");
  ASSERT_EQ(info->secret.size(), 32u);
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(info->secret[i], i * 7) << i;
  EXPECT_EQ(info->port, 49295);
  ASSERT_EQ(info->endpoints.size(), 2u);
  EXPECT_EQ(info->endpoints[0].kind, "6");
  EXPECT_EQ(info->endpoints[0].host, "2001:db8::1");
  EXPECT_EQ(info->endpoints[1].kind, "l");
  EXPECT_EQ(info->endpoints[1].host, "192.168.1.20");
  EXPECT_EQ(info->endpoints[1].port, 49295);
  EXPECT_EQ(info->signal, "https://ntfy.example.org");
  EXPECT_EQ(info->platform, "lin");
}

TEST(PairingLink, RejectsMalformedPayloads) {
  // A valid 32-byte secret, so that the cases using it reach the check they name instead of
  // stopping at the secret. AAAA in the short case decodes to only 3 bytes.
  const std::string k = base::Base64URLEncode(std::string(32, 'x'));
  struct Case {
    const char* what;
    std::string link;
  } cases[] = {
      {"wrong scheme", "http://relay?d=abc"},
      {"no payload", "lumenwick://relay?x=1"},
      {"not base64url", "lumenwick://relay?d=***"},
      {"not JSON", LinkOf("nope")},
      {"wrong version", LinkOf(R"({"v":2,"k":")" + k + R"(","p":1})")},
      {"short secret", LinkOf(R"({"v":1,"k":"AAAA","p":1})")},
      {"port zero", LinkOf(R"({"v":1,"k":")" + k + R"(","p":0})")},
      {"port too big", LinkOf(R"({"v":1,"k":")" + k + R"(","p":70000})")},
      {"endpoint not a triple", LinkOf(R"({"v":1,"k":")" + k + R"(","p":1,"e":[["l","1.2.3.4"]]})")},
      {"endpoint port text", LinkOf(R"({"v":1,"k":")" + k + R"(","p":1,"e":[["l","1.2.3.4","x"]]})")},
  };
  // Only the failure is checked, not which error came back; the case name tells which link was
  // wrongly accepted.
  for (const auto& c : cases) EXPECT_FALSE(ParsePairingLink(c.link).ok()) << c.what;
  // The same template with a usable port must parse; otherwise a fault in the template itself
  // could make the cases above pass for the wrong reason.
  EXPECT_TRUE(ParsePairingLink(LinkOf(R"({"v":1,"k":")" + k + R"(","p":5})")).ok());
}

}  // namespace
}  // namespace ombrix::phone
