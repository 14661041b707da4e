/*
 * Checks the STUN codec, the transaction table, the query and the server list without touching a
 * network. Header, Attr and Reply assemble datagrams byte by byte, so the parser is tested against
 * an independent encoding. In the query tests a fake resolver supplies addresses, and a fake
 * sender plays the servers by passing replies straight to the table from inside the send call.
 * Everything runs on the test's own thread, but timeouts use the real clock, so cases with silent
 * servers take their full time limit.
 */
#include "network/stun.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix::network {
namespace {

using Bytes = std::vector<uint8_t>;

const STUNTransactionID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The defaults make a success response carrying kTx; other arguments spoil one property at a time.
// The length field stays 0 even when attributes follow, which the parser does not notice because
// it goes by the datagram's size.
Bytes Header(const STUNTransactionID& tx = kTx, uint8_t t0 = 0x01, uint8_t t1 = 0x01) {
  Bytes b = {t0, t1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  return b;
}
// A negative declared_len means the real size; any other value goes into the length field as
// given, to build attributes that claim more than they hold. Padding goes by the size of the whole
// message, which works because the header is 20 bytes, a multiple of 4.
void Attr(Bytes& b, uint16_t type, Bytes value, int declared_len = -1) {
  const uint16_t len = declared_len < 0 ? static_cast<uint16_t>(value.size()) : static_cast<uint16_t>(declared_len);
  b.push_back(type >> 8);
  b.push_back(type & 0xff);
  b.push_back(len >> 8);
  b.push_back(len & 0xff);
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
}
// 192.168.1.1:34800 in each encoding.
const Bytes kXor = {0, 0x01, 0xA6, 0xE2, 0xE1, 0xBA, 0xA5, 0x43};
const Bytes kPlainOther = {0, 0x01, 0x04, 0xD2, 10, 0, 0, 9};  // 10.0.0.9:1234
// Family 0x02 with 20 value bytes passes the parser's length test, so only the family check keeps
// it from being read as IPv4.
const Bytes kXorV6 = {0, 0x02, 0xA6, 0xE2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(STUNRequest, LayoutAndFreshIDs) {
  STUNRequest a = BuildSTUNBindingRequest(), b = BuildSTUNBindingRequest();
  EXPECT_EQ((Bytes{a.bytes.begin(), a.bytes.begin() + 8}), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(a.txid.begin(), a.txid.end(), a.bytes.begin() + 8));
  EXPECT_NE(a.txid, b.txid);
}

TEST(STUNParse, Table) {
  struct Case {
    const char* name;
    Bytes data;
    std::optional<STUNMappedAddress> want;
  };
  auto msg = [](std::initializer_list<std::pair<uint16_t, Bytes>> attrs) {
    Bytes b = Header();
    for (auto& [t, v] : attrs) Attr(b, t, v);
    return b;
  };
  // The second attribute claims 200 bytes but only 8 follow.
  Bytes overrun = msg({{0x0001, kPlainOther}});
  Attr(overrun, 0x0020, kXor, 200);  // runs past the end: the walk stops, MAPPED stands
  // The attribute added to this and the next two messages is valid, so only the changed id or type
  // can cause the refusal.
  Bytes wrong_tx = Header({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  Attr(wrong_tx, 0x0020, kXor);
  Bytes request_type = Header(kTx, 0x00, 0x01);
  Attr(request_type, 0x0020, kXor);
  Bytes error_type = Header(kTx, 0x01, 0x11);
  Attr(error_type, 0x0020, kXor);
  const Bytes hdr = Header();
  // Seven bytes are declared, and Attr's padding makes the eighth physically present. The parser
  // must go by the declared length to refuse it.
  Bytes short_attr = msg({{0x0020, {0, 1, 0xA6, 0xE2, 0xE1, 0xBA, 0xA5}}});
  const Case cases[] = {
      {"xor decodes", msg({{0x0020, kXor}}), STUNMappedAddress{"192.168.1.1", 34800}},
      {"mapped only", msg({{0x0001, kPlainOther}}), STUNMappedAddress{"10.0.0.9", 1234}},
      {"xor after mapped wins", msg({{0x0001, kPlainOther}, {0x0020, kXor}}), STUNMappedAddress{"192.168.1.1", 34800}},
      {"xor before mapped wins", msg({{0x0020, kXor}, {0x0001, kPlainOther}}), STUNMappedAddress{"192.168.1.1", 34800}},
      {"unknown attribute skipped with padding", msg({{0x8022, {'a', 'b', 'c'}}, {0x0020, kXor}}),
       STUNMappedAddress{"192.168.1.1", 34800}},
      {"overrun stops, earlier stands", overrun, STUNMappedAddress{"10.0.0.9", 1234}},
      {"ipv6 only", msg({{0x0020, kXorV6}}), std::nullopt},
      {"ipv6 then ipv4", msg({{0x0020, kXorV6}, {0x0001, kPlainOther}}), STUNMappedAddress{"10.0.0.9", 1234}},
      {"no attributes", Header(), std::nullopt},
      {"value shorter than 8", short_attr, std::nullopt},
      {"wrong transaction id", wrong_tx, std::nullopt},
      {"request type", request_type, std::nullopt},
      {"error response type", error_type, std::nullopt},
      {"19 bytes", Bytes(hdr.begin(), hdr.begin() + 19), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSTUNMappedAddress(c.data, kTx), c.want) << c.name;
  }
}

TEST(STUNParse, LooksLikeReply) {
  EXPECT_TRUE(LooksLikeSTUNReply(Header()));
  EXPECT_FALSE(LooksLikeSTUNReply(Header(kTx, 0x00, 0x01)));
  Bytes no_cookie = Header();
  // Clears the last cookie byte only, so size and type still match.
  no_cookie[7] = 0;
  EXPECT_FALSE(LooksLikeSTUNReply(no_cookie));
  EXPECT_FALSE(LooksLikeSTUNReply(Bytes(19, 1)));
}

// The inverse of the parser's XOR step: port 40000 is 0x9C40, sent as 0x9C40 ^ 0x2112 = 0xBD52,
// and the address bytes are XORed with 21 12 A4 42. The ip must be valid IPv4 text, as the parse
// result is dereferenced unchecked.
Bytes Reply(const STUNTransactionID& tx, const std::string& ip, uint16_t port) {
  auto a = *ParseIPv4(ip);
  Bytes b = Header(tx);
  Attr(b, 0x0020, {0, 1, static_cast<uint8_t>((port ^ 0x2112) >> 8), static_cast<uint8_t>((port ^ 0x2112) & 0xff),
                   static_cast<uint8_t>(a[0] ^ 0x21), static_cast<uint8_t>(a[1] ^ 0x12),
                   static_cast<uint8_t>(a[2] ^ 0xA4), static_cast<uint8_t>(a[3] ^ 0x42)});
  return b;
}

// For valid literals only, since the parse result is dereferenced without a check.
UDPEndpoint EP(const char* text) { return *UDPEndpoint::Parse(text); }

// The table accepts only the queried server's reply with that query's id;
// forged or foreign replies neither count nor remove the entry.
TEST(STUNTransactionsTest, MatchesServerAndTransaction) {
  STUNTransactions t;
  const STUNTransactionID tx2 = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  t.Begin();
  t.AddPending(EP("198.51.100.1:3478"), kTx);
  t.AddPending(EP("198.51.100.2:19302"), tx2);

  EXPECT_FALSE(t.Deliver(Reply(kTx, "203.0.113.5", 40000), EP("198.51.100.9:3478"))) << "foreign sender";
  EXPECT_FALSE(t.Deliver(Reply(kTx, "203.0.113.5", 40000), EP("198.51.100.1:3479"))) << "right host, wrong port";
  // tx2 is pending, but for the other server. The table looks up the sender first and then
  // compares that entry's id alone.
  EXPECT_FALSE(t.Deliver(Reply(tx2, "203.0.113.6", 1), EP("198.51.100.1:3478"))) << "other query's id";
  EXPECT_FALSE(t.Deliver(Header(kTx), EP("198.51.100.1:3478"))) << "no mapped address";
  // Both entries have survived the four refusals, so the real replies below can still match.
  EXPECT_EQ(t.PendingCount(), 2u);

  EXPECT_TRUE(t.Deliver(Reply(kTx, "203.0.113.5", 40000), EP("198.51.100.1:3478")));
  // The first delivery erased the entry. If the repeat counted, Answers below would be 3.
  EXPECT_FALSE(t.Deliver(Reply(kTx, "203.0.113.5", 40000), EP("198.51.100.1:3478"))) << "duplicate";
  // An IPv4-mapped sender (dual-stack socket) matches the IPv4 key.
  EXPECT_TRUE(t.Deliver(Reply(tx2, "203.0.113.5", 40000), EP("[::ffff:198.51.100.2]:19302")));
  // Nothing is pending any more, so this returns at once and the five seconds are only an upper
  // limit.
  auto r = t.Wait(std::chrono::steady_clock::now() + std::chrono::seconds(5), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IP, "203.0.113.5");
  EXPECT_EQ(r->Port, 40000);
  EXPECT_FALSE(r->Symmetric);
  EXPECT_EQ(r->Answers, 2);
  // Wait has closed the round, so Deliver refuses before it looks at the sender.
  EXPECT_FALSE(t.Deliver(Reply(kTx, "203.0.113.5", 40000), EP("198.51.100.1:3478"))) << "after the round";
}

// Four servers on a simulated network: the query returns as soon as every
// resolvable server answered, or at its time limit with what it has.
TEST(STUNQuery, SymmetricAndPartialAnswers) {
  struct Case {
    const char* name;
    std::vector<int> answer_ports;  // per server, 0 = no answer
    std::optional<uint16_t> want_port;
    bool want_symmetric;
    NATMapping want_kind;
  };
  // With 5000, 5001, 5000, 5000 the first port is reported and the second sets the symmetric flag.
  // A lone 6000 leaves the flag false, yet the mapping is unknown because two answers are needed.
  const Case cases[] = {
      {"same ports", {5000, 5000, 5000, 5000}, 5000, false, NATMapping::kEndpointIndependent},
      {"different ports", {5000, 5001, 5000, 5000}, 5000, true, NATMapping::kSymmetric},
      {"only one answers", {0, 0, 6000, 0}, 6000, false, NATMapping::kUnknown},
      {"none answers", {0, 0, 0, 0}, std::nullopt, false, NATMapping::kUnknown},
  };
  const std::vector<STUNServer> servers = {
      {"a", 3478}, {"b", 3478}, {"c", 3478}, {"d", 19302}};
  auto resolve = [](const STUNServer& s) -> std::optional<UDPEndpoint> {
    // The host's letter becomes the last octet, 'a' giving 198.51.100.97. The four endpoints must
    // differ, or the query would skip some as duplicates.
    return UDPEndpoint(IPAddr::V4({198, 51, 100, static_cast<uint8_t>(s.Host[0])}), s.Port);
  };
  for (const auto& c : cases) {
    STUNTransactions t;
    size_t idx = 0;
    auto send = [&](std::span<const uint8_t> d, const UDPEndpoint& to) {
      // idx counts sends, which matches the server order because every server resolves and none is
      // skipped.
      const int port = c.answer_ports[idx++];
      if (port == 0) return true;
      STUNTransactionID tx;
      // Takes the id from bytes 8 to 19 of the request, as a real server would to echo it. Deliver
      // locks the table's mutex, so this also relies on the query not holding that lock while it
      // sends.
      std::copy(d.begin() + 8, d.begin() + 20, tx.begin());
      // Delivered at once, in server order: the entry is pending before the
      // send, and the first answer's port is the one reported.
      t.Deliver(Reply(tx, "203.0.113.7", port), to);
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = QuerySTUNViaBoundSocket(t, send, servers, std::chrono::milliseconds(300), {}, resolve);
    const bool all_answered = std::count(c.answer_ports.begin(), c.answer_ports.end(), 0) == 0;
    if (all_answered) {
      // 250 ms is below the 300 ms limit, so passing shows that the last answer ended the wait,
      // not the deadline.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << c.name;
    }
    // Must be an ASSERT: a result where none is wanted would otherwise lead to dereferencing an
    // empty want_port below.
    ASSERT_EQ(r.has_value(), c.want_port.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->IP, "203.0.113.7") << c.name;
      EXPECT_EQ(r->Port, *c.want_port) << c.name;
      EXPECT_EQ(r->Symmetric, c.want_symmetric) << c.name;
    }
    EXPECT_EQ(ClassifyNATMapping(r), c.want_kind) << c.name;
  }
}

TEST(STUNQuery, NoResolvableServerGivesNothingAtOnce) {
  STUNTransactions t;
  int sends = 0;
  // With no address nothing is sent, and the query ends the round without calling Wait, so the
  // ten-second limit does not slow the test.
  auto r = QuerySTUNViaBoundSocket(
      t, [&](std::span<const uint8_t>, const UDPEndpoint&) { return ++sends, true; }, {{"x", 1}},
      std::chrono::seconds(10), {}, [](const STUNServer&) { return std::optional<UDPEndpoint>(); });
  EXPECT_FALSE(r);
  EXPECT_EQ(sends, 0);
}

TEST(STUNServers, ParseList) {
  EXPECT_EQ(ParseSTUNServerList("").value(), DefaultSTUNServers());
  EXPECT_EQ(ParseSTUNServerList("  ").value(), DefaultSTUNServers());
  EXPECT_EQ(DefaultSTUNServers().size(), 4u);
  EXPECT_EQ(std::count_if(DefaultSTUNServers().begin(), DefaultSTUNServers().end(),
                          [](const STUNServer& s) { return s.Port == 3478; }),
            3);
  auto two = ParseSTUNServerList(" stun.example.org:3478 , 10.0.0.1:19302");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value(), (std::vector<STUNServer>{{"stun.example.org", 3478}, {"10.0.0.1", 19302}}));
  // Covers a missing port, ports 0, 65536 (one above the 16-bit range) and "x", an empty host, an
  // empty entry between two good ones, and hosts with a space, a semicolon or brackets. One bad
  // entry fails the whole list.
  for (const char* bad : {"stun.example.org", "host:0", "host:65536", ":3478", "a:1,,b:2", "a b:1", "host:x",
                          "a;rm:1", "[::1]:3478"}) {
    EXPECT_FALSE(ParseSTUNServerList(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ombrix::network
