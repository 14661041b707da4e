/*
 * Tests endpoint sorting and building, and the pairing links made from a profile. Most checks read
 * a finished link: PayloadOf strips the prefix and decodes it, PayloadJSON parses the result, and
 * Keys and EntriesOf pull out the parts to compare. A link test therefore covers the sorting, JSON
 * and base64url steps together. BaseProfile supplies the fixed starting profile, and each test
 * changes only the fields it is about.
 */
#include "profile/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/json.h"
#include "base/strings.h"
#include "profile/config.h"

namespace ombrix::profile {
namespace {

// Decodes a link back into its payload text.
std::string PayloadOf(const std::string& url) {
  // Searching back from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(kPairingURLPrefix, 0), 0u) << url;
  std::string d = url.substr(kPairingURLPrefix.size());
  // Only the URL alphabet may appear, so "=" padding fails here as well as "+" and "/".
  for (char c : d) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  auto raw = Base64URLDecode(d);
  EXPECT_TRUE(raw.ok());
  // After a failed decode the test is already marked as failed; the empty text avoids reading a
  // value that is not there.
  return raw.ok() ? std::string(raw->begin(), raw->end()) : "";
}

base::OrderedJson PayloadJSON(const std::string& url) {
  auto j = base::ParseOrderedJson(PayloadOf(url));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // and an empty JSON value goes back.
  EXPECT_TRUE(j.has_value());
  return j.value_or(base::OrderedJson());
}

std::vector<std::string> Keys(const base::OrderedJson& j) {
  std::vector<std::string> out;
  // Follows the stored order, so comparing the result checks key order as well as presence.
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

using Entries = std::vector<std::vector<std::string>>;

Entries EntriesOf(const base::OrderedJson& j) {
  Entries out;
  // The conversion accepts only strings, so a port written as a number would fail here.
  for (const auto& e : j.at("e")) out.push_back(e.get<std::vector<std::string>>());
  return out;
}

// Leaves the endpoints and signal setting empty, so a test that needs them must fill them in.
Profile BaseProfile() {
  Profile p;
  p.ID = "0b3e5a4c-1d2f-4a6b-8c9d-0e1f2a3b4c5d";
  p.Name = "Den";
  p.Secret.assign(32, 0x5A);
  p.Port = 49295;
  p.Platform = Platform::kLinux;
  return p;
}

TEST(EndpointTest, SortOrderAndDisplay) {
  // Covers every kind in shuffled order, plus two ties: IPv6 hosts that differ only in text, and
  // one external host with two ports.
  std::vector<Endpoint> in = {
      {"192.168.1.2", 49295, EndpointKind::kLANIPv4},
      {"home.example.org", 49295, EndpointKind::kCustom},
      {"203.0.113.9", 49295, EndpointKind::kExternalIPv4},
      {"203.0.113.9", 40000, EndpointKind::kExternalIPv4},
      {"2001:db8::2", 49295, EndpointKind::kIPv6},
      {"2001:db8::10", 49295, EndpointKind::kIPv6},
  };
  std::vector<Endpoint> want = {
      {"2001:db8::10", 49295, EndpointKind::kIPv6},  // byte-wise: "1" < "2"
      {"2001:db8::2", 49295, EndpointKind::kIPv6},
      {"203.0.113.9", 40000, EndpointKind::kExternalIPv4},
      {"203.0.113.9", 49295, EndpointKind::kExternalIPv4},
      {"home.example.org", 49295, EndpointKind::kCustom},
      {"192.168.1.2", 49295, EndpointKind::kLANIPv4},
  };
  std::vector<Endpoint> copy = in;
  EXPECT_EQ(SortEndpoints(in), want);
  EXPECT_EQ(in, copy) << "the input stays unchanged";
  EXPECT_EQ(want[0].DisplayAddress(), "[2001:db8::10]:49295");
  EXPECT_EQ(want[2].DisplayAddress(), "203.0.113.9:40000");
  EXPECT_EQ(base::DumpJson(want[4].ToJson()),
            R"({"host":"home.example.org","port":49295,"kind":"custom"})");
}

TEST(EndpointTest, BuildFromNetworkPicture) {
  const uint16_t kPort = 49295;
  struct Case {
    const char* label;
    EndpointInputs in;
    Entries want;  // [code, host, port]
  };
  // Each row starts from the default inputs plus the relay port, so it states only what differs:
  // unset flags are false and unset addresses are empty.
  auto inputs = [&](auto fill) {
    EndpointInputs in;
    in.port = kPort;
    fill(in);
    return in;
  };
  const Case cases[] = {
      {"LAN and one IPv6", inputs([](EndpointInputs& i) {
         i.lan_ipv4 = "192.168.1.2";
         i.global_ipv6s = {"2001:db8::1"};
       }),
       {{"6", "2001:db8::1", "49295"}, {"l", "192.168.1.2", "49295"}}},
      {"UPnP single NAT, STUN port differs", inputs([](EndpointInputs& i) {
         // The mapped port and the port seen by STUN differ, so both are listed, the lower one
         // first.
         i.external_ipv4 = "203.0.113.9";
         i.stun_external_port = 40000;
         i.upnp_ipv4_mapped = true;
       }),
       {{"4", "203.0.113.9", "40000"}, {"4", "203.0.113.9", "49295"}}},
      {"UPnP, STUN port equals relay port", inputs([](EndpointInputs& i) {
         i.external_ipv4 = "203.0.113.9";
         // Both sources name the same address and port, which must give one entry rather than two.
         i.stun_external_port = kPort;
         i.upnp_ipv4_mapped = true;
       }),
       {{"4", "203.0.113.9", "49295"}}},
      {"double NAT with STUN port", inputs([](EndpointInputs& i) {
         i.external_ipv4 = "203.0.113.9";
         i.stun_external_port = 40000;
         i.upnp_ipv4_mapped = true;
         // The second NAT rules out the UPnP mapping, so 49295 goes and only the STUN port stays.
         i.double_nat = true;
       }),
       {{"4", "203.0.113.9", "40000"}}},
      {"double NAT without STUN port", inputs([](EndpointInputs& i) {
         i.external_ipv4 = "203.0.113.9";
         // Without a STUN port, the relay port is still listed as the fallback.
         i.double_nat = true;
       }),
       {{"4", "203.0.113.9", "49295"}}},
      {"custom host", inputs([](EndpointInputs& i) {
         i.custom_host = "home.example.org";
         i.lan_ipv4 = "10.0.0.2";
       }),
       {{"c", "home.example.org", "49295"}, {"l", "10.0.0.2", "49295"}}},
      {"loopback only", inputs([](EndpointInputs& i) {
         i.loopback_only = true;
         i.lan_ipv4 = "192.168.1.2";  // ignored in loopback mode
       }),
       {{"6", "::1", "49295"}, {"l", "127.0.0.1", "49295"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Profile p = BaseProfile();
    p.Endpoints = BuildProfileEndpoints(tc.in);
    // Comparing through the link also checks the kind codes and the port text, not just the built
    // list.
    EXPECT_EQ(EntriesOf(PayloadJSON(p.PairingURL())), tc.want);
  }
}

TEST(PairingURLTest, PayloadKeysValuesAndOmissions) {
  Profile p = BaseProfile();
  // Given in reverse of the expected order, so the payload itself has to sort them.
  p.Endpoints = {{"192.168.1.2", 49295, EndpointKind::kLANIPv4},
                 {"2001:db8::1", 49295, EndpointKind::kIPv6}};
  // Normalising must drop the trailing slash and lower the scheme's case, yet keep the servers in
  // their given order.
  p.SignalURL = "https://b.example/,HTTPS://a.example";
  base::OrderedJson j = PayloadJSON(p.PairingURL());
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"v", "id", "n", "k", "p", "e", "s", "pl"}));
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["id"], p.ID);
  EXPECT_EQ(j["n"], "Den");
  std::string k = j["k"].get<std::string>();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(k.size(), 43u);
  auto secret = Base64URLDecode(k);
  // Stops the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret, p.Secret);
  EXPECT_EQ(j["p"], 49295);
  EXPECT_EQ(EntriesOf(j), (Entries{{"6", "2001:db8::1", "49295"}, {"l", "192.168.1.2", "49295"}}));
  EXPECT_EQ(j["s"], "https://b.example,https://a.example");
  EXPECT_EQ(j["pl"], "lin");

  // No endpoint, no signal setting, unknown platform: "e" is [], s and pl go.
  Profile bare = BaseProfile();
  bare.Platform = Platform::kUnknown;
  // Compared as raw text, which also pins the key order and the absence of spaces.
  std::string text = PayloadOf(bare.PairingURL());
  EXPECT_EQ(text, R"({"v":1,"id":")" + bare.ID + R"(","n":"Den","k":")" +
                      base::Base64URLEncode(bare.Secret) + R"(","p":49295,"e":[]})");
}

TEST(PairingURLTest, SignalFieldForms) {
  struct Case {
    std::string setting;
    const char* want;  // nullptr: key omitted
  };
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"off", "off"},
      {"Disabled", "off"},
      {" https://ntfy.example/ ", "https://ntfy.example"},
      {"ftp://bad.example", "ftp://bad.example"},  // kept as written when it fails
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.setting);
    Profile p = BaseProfile();
    p.SignalURL = tc.setting;
    base::OrderedJson j = PayloadJSON(p.PairingURL());
    if (tc.want) {
      // A missing key yields "", which differs from every wanted string, so an omission fails too.
      EXPECT_EQ(j.value("s", ""), tc.want);
    } else {
      EXPECT_FALSE(j.contains("s"));
    }
  }
}

TEST(PairingURLTest, HTMLCharactersAreEscaped) {
  Profile p = BaseProfile();
  p.Name = "<Tom & Jerry>";
  std::string text = PayloadOf(p.PairingURL());
  // The raw text must hold the escapes, while the parsed value below must give the original
  // characters back.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("n":"\u003cTom \u0026 Jerry\u003e")"));
  EXPECT_EQ(PayloadJSON(p.PairingURL())["n"], "<Tom & Jerry>");
}

TEST(PairingURLTest, QRFormCutsNameAndIPv6Entries) {
  Profile p = BaseProfile();
  std::string name;
  // Each character takes three bytes in UTF-8, so a cut that counted bytes would not leave 24 code
  // points.
  for (int i = 0; i < 30; i++) name += "家";
  p.Name = name;
  // The IPv6 entries ending in 4 and 3 come first on purpose: limiting before sorting would keep
  // them instead of 1 and 2.
  p.Endpoints = {{"2001:db8::4", 49295, EndpointKind::kIPv6},
                 {"192.168.1.2", 49295, EndpointKind::kLANIPv4},
                 {"2001:db8::3", 49295, EndpointKind::kIPv6},
                 {"203.0.113.9", 49295, EndpointKind::kExternalIPv4},
                 {"2001:db8::1", 49295, EndpointKind::kIPv6},
                 {"2001:db8::2", 49295, EndpointKind::kIPv6}};

  base::OrderedJson full = PayloadJSON(p.PairingURL());
  EXPECT_EQ(full["n"], name);
  // The full link keeps all four IPv6 addresses and both other entries.
  EXPECT_EQ(full["e"].size(), 6u);

  base::OrderedJson qr = PayloadJSON(p.QRPairingURL());
  std::string qr_name = qr["n"].get<std::string>();
  EXPECT_EQ(base::CodePointCount(qr_name), 24u);
  EXPECT_EQ(qr_name, base::TruncateCodePoints(name, 24));
  EXPECT_EQ(EntriesOf(qr), (Entries{{"6", "2001:db8::1", "49295"},
                                    {"6", "2001:db8::2", "49295"},
                                    {"4", "203.0.113.9", "49295"},
                                    {"l", "192.168.1.2", "49295"}}));
  // The short form trims values only; its keys and their order match the full link.
  EXPECT_EQ(Keys(qr), Keys(full));

  // A short name is not touched.
  p.Name = "Den";
  EXPECT_EQ(PayloadJSON(p.QRPairingURL())["n"], "Den");
}

}  // namespace
}  // namespace ombrix::profile
