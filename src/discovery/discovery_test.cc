// Pure parts of discovery: the SRCH bytes, reply parsing with its limits,
// kind inference, console records and their JSON, the address helpers and
// the subnet scan targets.
#include "discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace ombrix::discovery {
namespace {

using ::testing::ElementsAre;

// The s suffix keeps the closing zero byte in the expected text; a plain literal would stop at it
// and compare one byte short.
TEST(SearchRequest, ExactBytesForBothProtocolVersions) {
  using namespace std::string_literals;
  EXPECT_EQ(SearchRequest("ps5"),
            "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n\0"s);
  EXPECT_EQ(SearchRequest("ps4"),
            "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00020020\n\0"s);
  // Only the exact text "ps4" selects the PS4 version.
  EXPECT_EQ(SearchRequest("PS4"), SearchRequest("ps5"));
  EXPECT_EQ(SearchRequest(""), SearchRequest("ps5"));
  // 16 bytes of request line, 34 of header name with its colon, 8 version digits, a newline and
  // the zero byte make 60.
  EXPECT_EQ(SearchRequest("ps5").size(), 60u);
  EXPECT_EQ(SearchRequest("ps4").size(), 60u);
}

// One row of the parsing table. status and headers are read only when ok is true, so refused rows
// carry 0 and an empty map.
struct ParseCase {
  const char* name;
  std::string datagram;
  bool ok;
  int status;
  std::map<std::string, std::string> headers;  // subset that must be present
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(ParseResponse, Table) {
  using namespace std::string_literals;
  // Each datagram is a std::string built with the s suffix, because some rows hold a zero byte in
  // the middle or at the front that a C string would lose.
  const ParseCase cases[] = {
      {"ps5 ready",
       "HTTP/1.1 200 Ok\nhost-id:A1B2C3D4E5F6\nhost-type:PS5\nhost-name:Living Room\n"
       "host-request-port:997\nrunning-app-name:Astro\n"
       "device-discovery-protocol-version:00030010\n\0"s,
       true,
       200,
       {{"host-id", "A1B2C3D4E5F6"},
        {"host-name", "Living Room"},
        {"running-app-name", "Astro"},
        {"host-request-port", "997"}}},
      {"ps4 standby with CR LF",
       "HTTP/1.1 620 Server Standby\r\nhost-id:0123456789AB\r\nhost-type:PS4\r\n"
       "device-discovery-protocol-version:00020020\r\n\r\n"s,
       true,
       620,
       {{"host-id", "0123456789AB"}, {"host-type", "PS4"}}},
      {"empty lines before the status line and padding around values",
       "\n\n  HTTP/1.1 200 Ok  \n  host-id :  X1  \n"s, true, 200, {{"host-id", "X1"}}},
      {"status only, no text", "HTTP/1.1 200"s, true, 200, {}},
      {"digits run ends at a letter", "HTTP/1.1 200OK\nhost-id:x"s, true, 200, {{"host-id", "x"}}},
      {"header names are lower-cased", "HTTP/1.1 200 Ok\nHost-ID:abc\nHOST-NAME:N"s, true, 200,
       {{"host-id", "abc"}, {"host-name", "N"}}},
      {"later duplicate replaces earlier", "HTTP/1.1 200 Ok\nhost-id:one\nhost-id:two"s, true,
       200, {{"host-id", "two"}}},
      {"value keeps later colons", "HTTP/1.1 200 Ok\nhost-name:a:b:c"s, true, 200,
       {{"host-name", "a:b:c"}}},
      {"bytes after the zero byte are ignored", "HTTP/1.1 200 Ok\nhost-id:real\n\0host-id:fake\n"s,
       true, 200, {{"host-id", "real"}}},
      {"HTTP/1.0 refused", "HTTP/1.0 200 Ok\nhost-id:x"s, false, 0, {}},
      {"no digits refused", "HTTP/1.1 OK\nhost-id:x"s, false, 0, {}},
      {"only the prefix refused", "HTTP/1.1 "s, false, 0, {}},
      {"four status digits refused", "HTTP/1.1 2000 Ok\nhost-id:x"s, false, 0, {}},
      {"overflowing status refused", "HTTP/1.1 99999999999999999999 Ok\nhost-id:x"s, false, 0, {}},
      {"empty datagram refused", ""s, false, 0, {}},
      {"zero byte first refused", "\0HTTP/1.1 200 Ok"s, false, 0, {}},
      {"lowercase http refused", "http/1.1 200 Ok"s, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.datagram);
    // A mismatch here leaves the whole test, so the rows after it do not run; the trace above
    // names the row that stopped it.
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused row has no Response, so the reads below would dereference an empty optional.
    if (!c.ok) continue;
    EXPECT_EQ(r->StatusCode, c.status);
    // Header gives "" for an absent name, and the table expects no empty value, so a match also
    // proves that the header is present. Headers the row does not list are not checked.
    for (const auto& [k, v] : c.headers) EXPECT_EQ(r->Header(k), v) << k;
  }
}

// The three lines after the status line fail in different ways: an empty name before the first
// colon, no colon at all, and a name that is empty once its blanks are trimmed. None of them may
// refuse the reply or leave an entry.
TEST(ParseResponse, SkipsLinesWithoutNameAndKeepsStatusLine) {
  auto r = ParseResponse("HTTP/1.1 620 Server Standby\n:host-id:x\nno colon here\n \t:\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusLine, "HTTP/1.1 620 Server Standby");
  EXPECT_TRUE(r->Headers.empty());
}

// One datagram crosses several limits at once, to show that hitting a limit drops or cuts the
// entry concerned while the rest of the reply is still parsed.
TEST(ParseResponse, HeaderLimits) {
  std::string d = "HTTP/1.1 200 Ok\n";
  d += "host-name:" + Repeat('n', 5000) + "\n";       // value longer than the cap
  d += Repeat('h', kMaxHeaderNameBytes + 1) + ":v\n";  // name longer than the cap
  // A multi-byte character straddling the cut is not split.
  d += "running-app-name:" + Repeat('a', kMaxHeaderValueBytes - 1) + "\xE6\xB8\xB8\n";
  // This offers 42 more names on top of host-name and running-app-name, 44 in all against a limit
  // of 32, so the map is full before the last line arrives.
  for (size_t i = 0; i < kMaxHeaders + 10; i++) d += "x-" + std::to_string(i) + ":1\n";
  d += "host-name:last\n";  // an existing name is still replaced after the cap
  auto r = ParseResponse(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("host-name"), "last");
  // A name of 65 bytes is dropped as a whole, not stored under a shortened name.
  EXPECT_EQ(r->Headers.count(Repeat('h', kMaxHeaderNameBytes + 1)), 0u);
  // The value is 255 letters plus one 3-byte character, 258 bytes. A plain cut at 256 would keep
  // the first byte of that character, so the cut has to fall back to 255.
  EXPECT_EQ(r->Header("running-app-name"), Repeat('a', kMaxHeaderValueBytes - 1));
  EXPECT_LE(r->Headers.size(), kMaxHeaders);
  for (const auto& [k, v] : r->Headers) EXPECT_LE(v.size(), kMaxHeaderValueBytes) << k;

  // The long host-name above was overwritten by "last", so the exact cut to 256 bytes needs a
  // reply of its own.
  auto big = ParseResponse("HTTP/1.1 200 Ok\nhost-name:" + Repeat('n', 3000));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Header("host-name").size(), kMaxHeaderValueBytes);
  auto long_status = ParseResponse("HTTP/1.1 200 " + Repeat('x', 3000));
  ASSERT_TRUE(long_status);
  // The status line obeys the same cap as a header value, although its status code is still read.
  EXPECT_LE(long_status->StatusLine.size(), kMaxHeaderValueBytes);
}

// The first two rows set the version against a contradicting host-type, and the version wins.
// Version 99 matches neither protocol and there is no host-type, so that row falls through to the
// fallback. host-type is matched without regard to case and may carry more text, as in "ps4 pro",
// while the fallback must be exactly "ps4": "PS4" gives PS5.
TEST(InferredKind, VersionThenHostTypeThenFallback) {
  struct Case {
    const char* reply;
    const char* fallback;
    ConsoleKind want;
  } cases[] = {
      {"HTTP/1.1 200 Ok\ndevice-discovery-protocol-version:00020020\nhost-type:PS5", "", ConsoleKind::kPS4},
      {"HTTP/1.1 200 Ok\ndevice-discovery-protocol-version:00030010\nhost-type:PS4", "ps4", ConsoleKind::kPS5},
      {"HTTP/1.1 200 Ok\nhost-type:ps4 pro", "ps5", ConsoleKind::kPS4},
      {"HTTP/1.1 200 Ok\nhost-type:Ps5", "ps4", ConsoleKind::kPS5},
      {"HTTP/1.1 200 Ok\ndevice-discovery-protocol-version:99", "ps4", ConsoleKind::kPS4},
      {"HTTP/1.1 200 Ok", "ps4", ConsoleKind::kPS4},
      {"HTTP/1.1 200 Ok", "", ConsoleKind::kPS5},
      {"HTTP/1.1 200 Ok", "PS4", ConsoleKind::kPS5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " / " + c.fallback);
    auto r = ParseResponse(c.reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->InferredKind(c.fallback), c.want);
  }
}

TEST(ConsoleFromResponse, RecordFields) {
  auto r = ParseResponse("HTTP/1.1 620 Server Standby\nhost-id:ABC\nhost-type:PS5\n");
  ASSERT_TRUE(r);
  auto c = ConsoleFromResponse(*r, "192.168.1.20", "ps5");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->HostID, "ABC");
  EXPECT_EQ(c->Name, "192.168.1.20");  // no host-name: the address
  EXPECT_EQ(c->State, HostState::kStandby);
  EXPECT_EQ(c->Kind, ConsoleKind::kPS5);
  // The reply and the address carry no timing, so a record built from them alone has no round
  // trip.
  EXPECT_FALSE(c->RoundTripMs);

  // Codes other than 200 and 620 still make a record, with an unknown state. Code 0 is a valid
  // single digit to the parser, so it gets this far too.
  struct StateCase {
    int code;
    HostState want;
  } states[] = {{200, HostState::kReady}, {620, HostState::kStandby}, {404, HostState::kUnknown},
                {0, HostState::kUnknown}};
  for (auto s : states) {
    auto rr = ParseResponse("HTTP/1.1 " + std::to_string(s.code) + " x\nhost-id:1");
    ASSERT_TRUE(rr);
    // The result is dereferenced directly because each reply here has the host-id "1", which is
    // enough for a record.
    EXPECT_EQ(ConsoleFromResponse(*rr, "10.0.0.2", "")->State, s.want) << s.code;
  }
}

// The samples cover different kinds of damage: FF can never occur in UTF-8, C3 opens a two-byte
// character that 28 does not continue, 80 is a continuation byte without a start, and 01 and 1B
// are control characters.
TEST(ConsoleFromResponse, RepairsOutsideText) {
  // Invalid UTF-8 and control characters in the name must never reach JSON
  // or logs as they came.
  auto r = ParseResponse(
      "HTTP/1.1 200 Ok\nhost-id:ID\xFF\x01\nhost-name:Bad\xC3\x28Name\x1B[31m\n"
      "running-app-name:\xE6\xB8\xB8\xE6\x88\x8F\x80\n");
  ASSERT_TRUE(r);
  auto c = ConsoleFromResponse(*r, "10.0.0.3", "");
  ASSERT_TRUE(c);
  for (const std::string* s : {&c->HostID, &c->Name, &c->RunningAppName}) {
    EXPECT_TRUE(base::IsValidUTF8(*s)) << *s;
    EXPECT_EQ(s->find('\x1B'), std::string::npos);
    EXPECT_EQ(s->find('\x01'), std::string::npos);
  }
  // Only the start of the name is fixed, which leaves open what the repair puts in place of the
  // bad bytes.
  EXPECT_EQ(c->Name.rfind("Bad", 0), 0u);
  // The two whole characters before the stray 80 must survive; repairing a value may not throw
  // away its valid part.
  EXPECT_NE(c->RunningAppName.find("\xE6\xB8\xB8\xE6\x88\x8F"), std::string::npos);
  // The JSON text of the record is valid UTF-8 too.
  EXPECT_TRUE(base::IsValidUTF8(ToJson(*c).dump()));

  // A host-id that is nothing but control characters is no host-id.
  auto empty = ParseResponse("HTTP/1.1 200 Ok\nhost-id:\x01\x02\x7F\nhost-name:x");
  ASSERT_TRUE(empty);
  // The repair leaves nothing of 01 02 7F, and the emptiness check applies to the repaired text. A
  // record without a host-id is refused even though the reply has a usable name.
  EXPECT_FALSE(ConsoleFromResponse(*empty, "10.0.0.3", ""));
  auto missing = ParseResponse("HTTP/1.1 200 Ok\nhost-name:x");
  EXPECT_FALSE(ConsoleFromResponse(*missing, "10.0.0.3", ""));
}

// The comparison is on the dumped text, so it fixes the key order as well as the values. A change
// in the order of fields fails here even when the data is the same.
TEST(ConsoleInfoJson, LayoutAndRoundTrip) {
  ConsoleInfo c;
  c.HostID = "A1";
  c.Name = "PS5-1";
  c.IP = "192.168.1.9";
  c.Kind = ConsoleKind::kPS4;
  c.State = HostState::kStandby;
  // An empty RunningAppName and an unset RoundTripMs are left out of the text, not written as ""
  // or null.
  EXPECT_EQ(ToJson(c).dump(),
            R"({"hostID":"A1","name":"PS5-1","ip":"192.168.1.9","kind":"ps4","state":"standby"})");
  c.RunningAppName = "Game";
  c.RoundTripMs = 3;
  EXPECT_EQ(ToJson(c).dump(),
            R"({"hostID":"A1","name":"PS5-1","ip":"192.168.1.9","kind":"ps4","state":"standby",)"
            R"("runningAppName":"Game","roundTripMs":3})");
  // Going through dump and parse checks the written text itself, not just the Json value in
  // memory.
  auto back = ConsoleInfoFromJson(base::Json::parse(ToJson(c).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// Every text is valid JSON, so parse succeeds and the refusal has to come from
// ConsoleInfoFromJson. After the array in the first row, each object has a single defect: an octet
// above 255, a leading zero, a missing ip, an unknown kind, an unknown state, or a number as
// hostID.
TEST(ConsoleInfoJson, ReadingRefusesBadRecords) {
  const char* bad[] = {
      R"([])",
      R"({"hostID":"a","name":"n","ip":"192.168.1.300","kind":"ps5","state":"ready"})",
      R"({"hostID":"a","name":"n","ip":"192.168.01.3","kind":"ps5","state":"ready"})",
      R"({"hostID":"a","name":"n","kind":"ps5","state":"ready"})",
      R"({"hostID":"a","name":"n","ip":"10.0.0.1","kind":"xbox","state":"ready"})",
      R"({"hostID":"a","name":"n","ip":"10.0.0.1","kind":"ps5","state":"on"})",
      R"({"hostID":5,"name":"n","ip":"10.0.0.1","kind":"ps5","state":"ready"})",
  };
  for (const char* b : bad) EXPECT_FALSE(ConsoleInfoFromJson(base::Json::parse(b))) << b;
  auto ok = ConsoleInfoFromJson(base::Json::parse(
      R"({"hostID":"a","name":"","ip":"::ffff:10.0.0.1","kind":"ps5","state":"ready","roundTripMs":0})"));
  ASSERT_TRUE(ok);
  // The mapped form is stored as plain IPv4, and the empty name is then filled with that plain
  // address, not with the text that was read.
  EXPECT_EQ(ok->IP, "10.0.0.1");
  EXPECT_EQ(ok->Name, "10.0.0.1");
  EXPECT_FALSE(ok->RoundTripMs);  // below 1 is not a measurement
}

TEST(AddressHelpers, UsableSourceAndSortKey) {
  struct Case {
    const char* ip;
    bool usable;
  } cases[] = {{"127.0.0.1", true},     {"192.168.1.20", true},  {"8.8.8.8", true},
               {"0.1.2.3", false},      {"224.0.0.1", false},    {"255.255.255.255", false},
               {"1.2.3", false},        {"1.2.3.256", false},    {"01.2.3.4", false},
               {" 1.2.3.4", false},     {"1.2.3.4.5", false},    {"::ffff:1.2.3.4", false},
               {"223.255.255.255", true}};
  for (auto c : cases) EXPECT_EQ(IsUsableSourceIP(c.ip), c.usable) << c.ip;

  EXPECT_LT(IPSortKey("192.168.1.9"), IPSortKey("192.168.1.10"));
  EXPECT_EQ(IPSortKey("::ffff:10.0.0.2"), IPSortKey("10.0.0.2"));
  // The first part is the highest byte: 10 is 0A and the last part 2 is 02.
  EXPECT_EQ(IPSortKey("10.0.0.2"), 0x0A000002u);
  EXPECT_EQ(IPSortKey("host.lan"), 0u);
  EXPECT_EQ(IPSortKey("fe80::1"), 0u);
}

// The relay's values are checked through the Effective methods, so fields left at zero, such as
// the port and the wake settings, are seen with their defaults applied.
TEST(StandardRelayScanner, FixedValues) {
  Scanner s = StandardRelayScanner();
  EXPECT_EQ(s.Kind, "ps5");
  EXPECT_EQ(s.EffectivePort(), kPS5DiscoveryPort);
  EXPECT_EQ(s.EffectiveTimeout(), std::chrono::milliseconds(1200));
  EXPECT_EQ(s.EffectiveRetryInterval(), std::chrono::milliseconds(350));
  EXPECT_EQ(s.EffectiveAttempts(), 2);
  EXPECT_EQ(s.EffectiveWakeAttempts(), 3);
  EXPECT_EQ(s.EffectiveWakeInterval(), std::chrono::milliseconds(120));
  Scanner ps4;
  ps4.Kind = "ps4";
  EXPECT_EQ(ps4.EffectivePort(), kPS4DiscoveryPort);
  // An explicit port wins over the one chosen by Kind.
  ps4.Port = 5000;
  EXPECT_EQ(ps4.EffectivePort(), 5000);
  Scanner zero;
  // A negative duration counts as unset, exactly like zero.
  zero.Timeout = std::chrono::milliseconds(-5);
  EXPECT_EQ(zero.EffectiveTimeout(), std::chrono::seconds(1));
  EXPECT_EQ(zero.EffectiveRetryInterval(), std::chrono::milliseconds(350));
  EXPECT_EQ(zero.EffectiveAttempts(), 1);
  EXPECT_EQ(zero.EffectiveKind(), "ps5");
}

TEST(SubnetScanTargets, FollowsTheRealNetmaskWithinTheSlash24) {
  struct Case {
    const char* ip;
    const char* mask;
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"192.168.1.7", "255.255.255.0", 254, "192.168.1.1", "192.168.1.254"},
      // /23: only the /24 of the address, still .1-.254.
      {"192.168.3.7", "255.255.254.0", 254, "192.168.3.1", "192.168.3.254"},
      {"192.168.2.7", "255.255.254.0", 254, "192.168.2.1", "192.168.2.254"},
      // /16: also only the /24.
      {"10.1.2.3", "255.255.0.0", 254, "10.1.2.1", "10.1.2.254"},
      // /25: the half holding the address, without its network and broadcast.
      {"192.168.1.200", "255.255.255.128", 126, "192.168.1.129", "192.168.1.254"},
      {"192.168.1.5", "255.255.255.128", 126, "192.168.1.1", "192.168.1.126"},
      // /30: two hosts.
      {"10.0.0.5", "255.255.255.252", 2, "10.0.0.5", "10.0.0.6"},
      // /31: both addresses are hosts.
      {"10.0.0.8", "255.255.255.254", 2, "10.0.0.8", "10.0.0.9"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(std::string(c.ip) + "/" + c.mask);
    auto t = SubnetScanTargets(c.ip, c.mask);
    ASSERT_TRUE(t);
    // The size is asserted before front and back are read, since both are undefined on an empty
    // vector.
    ASSERT_EQ(t->size(), c.count);
    EXPECT_EQ(t->front(), c.first);
    EXPECT_EQ(t->back(), c.last);
  }
  EXPECT_FALSE(SubnetScanTargets("192.168.1.7", "255.0.255.0"));  // not contiguous
  // The mask must be dotted; a prefix length is not accepted in its place.
  EXPECT_FALSE(SubnetScanTargets("192.168.1.7", "24"));
  EXPECT_FALSE(SubnetScanTargets("192.168.1", "255.255.255.0"));
  auto ex = SubnetScanTargets("10.0.0.5", "255.255.255.0", {"10.0.0.5"});
  ASSERT_TRUE(ex);
  // Excluding one of the 254 hosts of a /24 leaves 253, even when it is lan_ip itself.
  EXPECT_EQ(ex->size(), 253u);
  EXPECT_EQ(std::count(ex->begin(), ex->end(), "10.0.0.5"), 0);
}

}  // namespace
}  // namespace ombrix::discovery
