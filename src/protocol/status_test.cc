/*
 * Checks the status JSON in both directions: exact text and key order, the order in which parts
 * are dropped under a size limit, and which inputs the parser refuses or partly ignores. Host and
 * Health build small sample objects that the cases put into a Status. The expected texts are
 * compared byte for byte, so a change in key order or omission rules shows up here.
 */
#include "protocol/status.h"

#include <gtest/gtest.h>

namespace ombrix::protocol {
namespace {

base::OrderedJson Host(const std::string& id) {
  base::OrderedJson h = base::OrderedJson::object();
  h["id"] = id;
  h["kind"] = "ps5";
  return h;
}

base::OrderedJson Health() {
  base::OrderedJson h = base::OrderedJson::object();
  h["v"] = 1;
  h["plat"] = "linux";
  return h;
}

TEST(StatusTest, KeyOrderAndOmissions) {
  struct Case {
    const char* name;
    Status s;
    std::string want;
  };
  Status full;
  full.name = "Home";
  full.port = 49295;
  full.lanIPv4 = "192.168.1.2";
  full.globalIPv6s = {"2001:db8::1", "2001:db8::2"};
  full.externalIPv4 = "203.0.113.9";
  full.hosts = {Host("a"), Host("b")};
  full.relayVersion = "0.1.0";
  full.capabilities = 127;
  full.health = Health();

  Status bare;
  bare.name = "";
  bare.port = 0;

  // 119 is 127 without bit 3 (value 8). The copy also drops one text field and health, so
  // omissions are tested in the middle and at the end of the object.
  Status lowMem = full;
  lowMem.capabilities = 119;
  lowMem.lanIPv4.clear();
  lowMem.health.reset();

  const Case cases[] = {
      {"everything", full,
       R"({"name":"Home","port":49295,"lanIPv4":"192.168.1.2","globalIPv6s":["2001:db8::1","2001:db8::2"],)"
       R"("externalIPv4":"203.0.113.9","hosts":[{"id":"a","kind":"ps5"},{"id":"b","kind":"ps5"}],)"
       R"("relayVersion":"0.1.0","capabilities":127,"health":{"v":1,"plat":"linux"}})"},
      {"nothing known: arrays stay, empty texts and zero capabilities go", bare,
       R"({"name":"","port":0,"globalIPv6s":[],"hosts":[]})"},
      {"some omitted", lowMem,
       R"({"name":"Home","port":49295,"globalIPv6s":["2001:db8::1","2001:db8::2"],)"
       R"("externalIPv4":"203.0.113.9","hosts":[{"id":"a","kind":"ps5"},{"id":"b","kind":"ps5"}],)"
       R"("relayVersion":"0.1.0","capabilities":119})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStatusJSON(c.s), c.want) << c.name;
    // Parsing the wanted text and encoding it again must give the same bytes, which shows that no
    // field is lost or reordered on the way back.
    auto back = ParseStatusJSON(c.want);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(EncodeStatusJSON(*back), c.want) << c.name << " (parse and re-encode)";
  }
}

TEST(StatusTest, ShrinksByDroppingHealthThenHosts) {
  Status s;
  s.name = "Home";
  s.port = 1;
  // Distinct 40-letter ids make the hosts list large enough that emptying it clearly shortens the
  // text.
  for (int i = 0; i < 5; i++) s.hosts.push_back(Host(std::string(40, static_cast<char>('a' + i))));
  base::OrderedJson health = Health();
  health["pad"] = std::string(100, 'p');
  s.health = health;

  const std::string full = EncodeStatusJSON(s);
  const std::string noHealth = base::DumpJson(StatusToJson(s, true, false));
  const std::string noHosts = base::DumpJson(StatusToJson(s, false, false));
  // The limits below only tell the three stages apart if each text is strictly shorter than the
  // one before.
  ASSERT_LT(noHosts.size(), noHealth.size());
  ASSERT_LT(noHealth.size(), full.size());
  EXPECT_NE(noHosts.find(R"("hosts":[])"), std::string::npos);

  struct Case {
    size_t limit;
    std::string want;
  };
  // Each stage is tried at its exact size, which must still fit, and at one byte less, which must
  // fall to the next stage. Limits too small for any stage give "{}".
  const Case cases[] = {
      {65535, full},
      {full.size(), full},
      {full.size() - 1, noHealth},
      {noHealth.size(), noHealth},
      {noHealth.size() - 1, noHosts},
      {noHosts.size(), noHosts},
      {noHosts.size() - 1, "{}"},
      {2, "{}"},
      {0, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStatusJSON(s, c.limit), c.want) << "limit " << c.limit;
    // Whatever the limit, the result must still read back as an object, the bare "{}" included.
    EXPECT_TRUE(ParseStatusJSON(EncodeStatusJSON(s, c.limit)).has_value());
  }
}

TEST(StatusTest, NeverCutsAtTheLengthField) {
  // A status larger than the 16-bit length field is never cut in the middle.
  Status s;
  s.name = "Home";
  // Each host prints as 62 bytes, so 2000 of them with commas take about 126,000 bytes, well past
  // 65535 though below the limit asked for.
  for (int i = 0; i < 2000; i++) s.hosts.push_back(Host(std::string(40, 'h')));
  const std::string text = EncodeStatusJSON(s, 1000000);
  EXPECT_LE(text.size(), 65535u);
  auto back = ParseStatusJSON(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->hosts.empty());
  EXPECT_EQ(back->name, "Home");
}

TEST(StatusTest, InvalidUTF8StillGivesValidJSON) {
  Status s;
  // The bytes 0xFF and 0xFE never occur in UTF-8. Only parseable output is required here, not that
  // the name comes back unchanged.
  s.name = std::string("bad\xff\xfe name");
  const std::string text = EncodeStatusJSON(s);
  EXPECT_TRUE(ParseStatusJSON(text).has_value()) << text;
}

TEST(StatusTest, ParseRejectsNonObjects) {
  for (const char* t : {"", "[]", "42", "\"x\"", "{", "null"})
    EXPECT_FALSE(ParseStatusJSON(t).has_value()) << t;
  // Nesting far beyond any real status is refused up front; brackets inside
  // strings do not count.
  const std::string deep = R"({"hosts":)" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_FALSE(ParseStatusJSON(deep).has_value());
  // The name holds 41 brackets and an escaped quote, yet the real depth is 4: the object, two
  // arrays and the inner object.
  const std::string quoted = R"({"name":")" + std::string(40, '[') + R"(\"[","hosts":[[{}]]})";
  auto q = ParseStatusJSON(quoted);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->name, std::string(40, '[') + "\"[");
  // Values of the wrong type or range are skipped one by one; they neither fail the parse nor stop
  // capabilities from being read.
  auto odd = ParseStatusJSON(R"({"name":5,"port":70000,"hosts":"x","capabilities":3})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->name, "");
  EXPECT_EQ(odd->port, 0);
  EXPECT_TRUE(odd->hosts.empty());
  EXPECT_EQ(odd->capabilities, 3);
}

}  // namespace
}  // namespace ombrix::protocol
