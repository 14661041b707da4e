/*
 * Checks the PCP and NAT-PMP codec against literal bytes, then runs the mapping client against a
 * scripted gateway, and finally the route table parser on fixed text. No socket is opened: the
 * client tests pass FakeGateway's exchange where the UDP one would go. The script hands out its
 * answers in order and records the requests, so a test can check both the result and what was
 * sent. Answers that should be accepted must echo the nonce from the request, because the client
 * draws a random one for a new mapping.
 */
#include "network/pcp.h"

#include <gtest/gtest.h>

#include <deque>

namespace ombrix::network {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixed bytes for the codec tests. RefusedAnswers also uses them as a nonce that does not belong
// to the request.
const PCPNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A PCP MAP response built field by field.
Bytes PCPMapResponse(uint8_t result, uint32_t lifetime, const PCPNonce& nonce, uint16_t internal, uint16_t external,
                     IPv4Bytes ext_ip, uint8_t proto = 17) {
  // Written out by hand rather than with the codec's helpers, so an offset mistake there is not
  // repeated here.
  Bytes b(60, 0);
  b[0] = 2;
  // 0x81 is the response bit 0x80 plus the MAP opcode 1.
  b[1] = 0x81;
  b[3] = result;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(lifetime >> (24 - 8 * i));
  b[11] = 42;  // epoch
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[36] = proto;
  b[40] = internal >> 8;
  b[41] = internal & 0xff;
  b[42] = external >> 8;
  b[43] = external & 0xff;
  // The external address field starts at byte 44, so its ffff marker falls on bytes 54 and 55 and
  // the IPv4 address on 56 to 59.
  b[54] = b[55] = 0xff;
  std::copy(ext_ip.begin(), ext_ip.end(), b.begin() + 56);
  return b;
}

TEST(PCPCodec, MapRequestLayout) {
  // The two ports differ so that swapping them would show: 9303 is 0x2457 and 9304 is 0x2458. The
  // lifetime 7200 is 0x1c20.
  Bytes b = BuildPCPMapRequest({{192, 168, 7, 2}, 9303, 9304, 7200, kNonce});
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{2, 1, 0, 0, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 7, 2}));
  EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 36), Bytes(kNonce.begin(), kNonce.end()));
  EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 44), (Bytes{17, 0, 0, 0, 0x24, 0x57, 0x24, 0x58}));
  EXPECT_EQ(Bytes(b.begin() + 44, b.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}));
}

TEST(PCPCodec, ReplyTable) {
  struct Case {
    const char* name;
    Bytes data;
    PCPReplyKind kind;
  };
  // The bad cases are copies of this valid answer with one byte changed or the last one cut off,
  // so each isolates a single check.
  Bytes ok = PCPMapResponse(0, 3600, kNonce, 9303, 40001, {203, 0, 113, 5});
  Bytes request = ok;
  request[1] = 0x01;
  Bytes peer = ok;
  // 0x82 is a response with opcode 2, which fails the comparison with 0x81 although its length and
  // version are right.
  peer[1] = 0x82;
  Bytes v1 = ok;
  // Version 1 with result 0 is invalid; the same answer with result 1 would count as a NAT-PMP
  // hint.
  v1[0] = 1;
  Bytes pcp_unsupp = ok;
  pcp_unsupp[3] = 1;
  const Case cases[] = {
      {"map success", ok, PCPReplyKind::kMap},
      {"59 bytes", Bytes(ok.begin(), ok.end() - 1), PCPReplyKind::kInvalid},
      {"request, not response", request, PCPReplyKind::kInvalid},
      {"PEER opcode", peer, PCPReplyKind::kInvalid},
      {"NAT-PMP unsupported version", {0, 0x82, 0, 1, 0, 0, 0, 9}, PCPReplyKind::kNATPMPOnly},
      {"PCP unsupported version", pcp_unsupp, PCPReplyKind::kNATPMPOnly},
      {"other version", v1, PCPReplyKind::kInvalid},
      {"3 bytes", {2, 0x81, 0}, PCPReplyKind::kInvalid},
      {"empty", {}, PCPReplyKind::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePCPReply(c.data).kind, c.kind) << c.name;
  // The field checks use distinct values, so a field read from the wrong offset would not match by
  // chance.
  PCPMapReply r = ParsePCPReply(ok);
  EXPECT_EQ(r.lifetime, 3600u);
  EXPECT_EQ(r.epoch, 42u);
  EXPECT_EQ(r.nonce, kNonce);
  EXPECT_EQ(r.internal_port, 9303);
  EXPECT_EQ(r.external_port, 40001);
  EXPECT_EQ(r.external_ip.ToString(), "203.0.113.5");
}

TEST(NATPMPCodec, RequestsAndReplies) {
  EXPECT_EQ(BuildNATPMPExternalAddressRequest(), (Bytes{0, 0}));
  // 9303 appears twice as 0x24, 0x57, and 3600 is 0x0e10 in the last four bytes.
  EXPECT_EQ(BuildNATPMPMapRequest(9303, 9303, 3600), (Bytes{0, 1, 0, 0, 0x24, 0x57, 0x24, 0x57, 0, 0, 0x0e, 0x10}));
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  };
  // Covers both sides of the length rules: 11 bytes for an address and 17 for a mapping fail,
  // while an 8-byte error answer passes because nothing after the epoch is needed.
  const Case cases[] = {
      {"address", {0, 128, 0, 0, 0, 0, 0, 7, 203, 0, 113, 5}, true},
      {"address 11 bytes", {0, 128, 0, 0, 0, 0, 0, 7, 203, 0, 113}, false},
      {"mapping", {0, 129, 0, 0, 0, 0, 0, 7, 0x24, 0x57, 0x9c, 0x41, 0, 0, 0x0e, 0x10}, true},
      {"mapping 17 bytes", {0, 129, 0, 0, 0, 0, 0, 7, 0x24, 0x57, 0x9c, 0x41, 0, 0, 0x0e, 0x10, 0}, false},
      {"error, header only", {0, 129, 0, 3, 0, 0, 0, 7}, true},
      {"request opcode", {0, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0}, false},
      {"TCP mapping opcode", {0, 130, 0, 0, 0, 0, 0, 7, 0x24, 0x57, 0x9c, 0x41, 0, 0, 0x0e, 0x10}, false},
      {"version 2", {2, 128, 0, 0, 0, 0, 0, 7, 203, 0, 113, 5}, false},
      {"7 bytes", {0, 128, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNATPMPReply(c.data).has_value(), c.ok) << c.name;
  // 0x9c, 0x41 is 40001, so the internal and external ports can be told apart.
  auto m = ParseNATPMPReply(Bytes{0, 129, 0, 0, 0, 0, 0, 7, 0x24, 0x57, 0x9c, 0x41, 0, 0, 0x0e, 0x10});
  EXPECT_EQ(m->internal_port, 9303);
  EXPECT_EQ(m->external_port, 40001);
  EXPECT_EQ(m->lifetime, 3600u);
  EXPECT_EQ(ParseNATPMPReply(Bytes{0, 129, 0, 3, 0, 0, 0, 7})->result_code, 3);
}

// A gateway script: answers each request in turn and keeps what it got.
struct FakeGateway {
  // One function per expected request, in order. Each receives the request bytes, so it can copy
  // the nonce into its answer.
  std::deque<std::function<std::optional<Bytes>(const Bytes&)>> answers;
  std::vector<Bytes> requests;
  GatewayExchange exchange() {
    // Captures this, so the gateway object must outlive the exchange made from it.
    return [this](std::span<const uint8_t> req) -> std::optional<Bytes> {
      requests.emplace_back(req.begin(), req.end());
      // An exhausted script acts like a silent gateway. The request has been recorded by then, so
      // unexpected extra requests still show in the count.
      if (answers.empty()) return std::nullopt;
      auto f = answers.front();
      answers.pop_front();
      return f(requests.back());
    };
  }
};

PCPNonce NonceOf(const Bytes& req) {
  PCPNonce n;
  // Bytes 24 to 35 hold the nonce, so this fits PCP requests only; a NAT-PMP request has at most
  // 12 bytes.
  std::copy(req.begin() + 24, req.begin() + 36, n.begin());
  return n;
}

const IPv4Bytes kClient = {192, 168, 7, 2};

TEST(PCPClient, MapRenewDelete) {
  FakeGateway gw;
  gw.answers.push_back([](const Bytes& q) { return PCPMapResponse(0, 1200, NonceOf(q), 9303, 40001, {203, 0, 113, 5}); });
  auto m = MapPortPCPOrNATPMP(gw.exchange(), kClient, 9303, 3600);
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(m->Method, "pcp");
  EXPECT_EQ(m->ExternalIPv4, "203.0.113.5");
  EXPECT_EQ(m->ExternalPort, 40001);
  EXPECT_EQ(m->LifetimeSeconds, 1200u) << "the gateway's lifetime, not the one asked for";
  // 1200 * 9 / 20 = 540, which the next check confirms is earlier than half the lifetime, 600.
  EXPECT_EQ(m->RenewAfter(), std::chrono::seconds(540));
  EXPECT_LT(m->RenewAfter(), std::chrono::seconds(600));

  // Renewal repeats the nonce and suggests the port the gateway gave.
  gw.answers.push_back([](const Bytes& q) { return PCPMapResponse(0, 1200, NonceOf(q), 9303, 40001, {203, 0, 113, 5}); });
  auto again = MapPortPCPOrNATPMP(gw.exchange(), kClient, 9303, 3600, &m.value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(NonceOf(gw.requests[1]), NonceOf(gw.requests[0]));
  // Bytes 42 and 43 hold the suggested external port. It is now 40001 rather than 9303, taken from
  // the previous mapping.
  EXPECT_EQ(gw.requests[1][42] << 8 | gw.requests[1][43], 40001);

  // Even for a delete the answer must match nonce, protocol and internal port, or the client
  // reports an error.
  gw.answers.push_back([](const Bytes& q) { return PCPMapResponse(0, 0, NonceOf(q), 9303, 40001, {203, 0, 113, 5}); });
  EXPECT_TRUE(DeletePCPOrNATPMPMapping(gw.exchange(), kClient, *m).ok());
  EXPECT_EQ(Bytes(gw.requests[2].begin() + 4, gw.requests[2].begin() + 8), (Bytes{0, 0, 0, 0})) << "lifetime 0";
  EXPECT_EQ(NonceOf(gw.requests[2]), m->Nonce);
}

TEST(PCPClient, RefusedAnswers) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> answer;
  };
  // The cases fail at different stages: no answer, an answer too short to parse, one that does not
  // match the request, and a matching one with a non-zero result.
  const Case cases[] = {
      {"silence", [](const Bytes&) { return std::nullopt; }},
      {"other nonce", [](const Bytes&) { return PCPMapResponse(0, 60, kNonce, 9303, 1, {203, 0, 113, 5}); }},
      {"other port", [](const Bytes& q) { return PCPMapResponse(0, 60, NonceOf(q), 9304, 1, {203, 0, 113, 5}); }},
      {"TCP", [](const Bytes& q) { return PCPMapResponse(0, 60, NonceOf(q), 9303, 1, {203, 0, 113, 5}, 6); }},
      {"NOT_AUTHORIZED", [](const Bytes& q) { return PCPMapResponse(2, 60, NonceOf(q), 9303, 1, {203, 0, 113, 5}); }},
      {"garbage", [](const Bytes&) { return Bytes{2, 0x81}; }},
  };
  for (const auto& c : cases) {
    FakeGateway gw;
    gw.answers.push_back(c.answer);
    EXPECT_FALSE(MapPortPCPOrNATPMP(gw.exchange(), kClient, 9303, 3600).ok()) << c.name;
    // Exactly one request means that neither silence nor a refusal made the client go on to
    // NAT-PMP.
    EXPECT_EQ(gw.requests.size(), 1u) << c.name;
  }
}

TEST(PCPClient, CGNATAddressIsNotExternal) {
  FakeGateway gw;
  gw.answers.push_back([](const Bytes& q) { return PCPMapResponse(0, 60, NonceOf(q), 9303, 9303, {100, 64, 0, 9}); });
  auto m = MapPortPCPOrNATPMP(gw.exchange(), kClient, 9303, 3600);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->GatewayWANIPv4, "100.64.0.9");
  EXPECT_EQ(m->ExternalIPv4, "");
}

TEST(PCPClient, FallsBackToNATPMP) {
  // Runs both ways a gateway can turn PCP down: a version 0 answer of 8 bytes, and a full version
  // 2 answer with result 1.
  for (bool pcp_style : {false, true}) {
    FakeGateway gw;
    gw.answers.push_back([pcp_style](const Bytes& q) -> std::optional<Bytes> {
      if (pcp_style) {
        // Ports of 0 do no harm here, since the result byte settles the fallback before any port
        // is compared.
        Bytes b = PCPMapResponse(1, 0, NonceOf(q), 0, 0, {0, 0, 0, 0});
        return b;
      }
      return Bytes{0, 0x81, 0, 1, 0, 0, 0, 9};
    });
    // The address answer must come before the mapping answer, because the client asks in that
    // order.
    gw.answers.push_back([](const Bytes&) { return Bytes{0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 7}; });
    gw.answers.push_back([](const Bytes&) { return Bytes{0, 129, 0, 0, 0, 0, 0, 9, 0x24, 0x57, 0x24, 0x57, 0, 0, 0x1c, 0x20}; });
    auto m = MapPortPCPOrNATPMP(gw.exchange(), kClient, 9303, 7200);
    ASSERT_TRUE(m.ok()) << m.error_text();
    EXPECT_EQ(m->Method, "natpmp");
    EXPECT_EQ(m->ExternalIPv4, "198.51.100.7");
    EXPECT_EQ(m->ExternalPort, 9303);
    EXPECT_EQ(m->LifetimeSeconds, 7200u);
    // One PCP attempt, one address request and one mapping request.
    ASSERT_EQ(gw.requests.size(), 3u);
    EXPECT_EQ(gw.requests[1], (Bytes{0, 0}));
    EXPECT_EQ(gw.requests[2], BuildNATPMPMapRequest(9303, 9303, 7200));

    // The delete goes straight to NAT-PMP with lifetime 0 and external port 0.
    gw.answers.push_back([](const Bytes&) { return Bytes{0, 129, 0, 0, 0, 0, 0, 9, 0x24, 0x57, 0, 0, 0, 0, 0, 0}; });
    EXPECT_TRUE(DeletePCPOrNATPMPMapping(gw.exchange(), kClient, *m).ok());
    // The mapping holds external port 9303, so this also shows that the delete does not pass it
    // on.
    EXPECT_EQ(gw.requests.back(), BuildNATPMPMapRequest(9303, 0, 0));
  }
}

TEST(PCPClient, NATPMPErrors) {
  FakeGateway gw;
  gw.answers.push_back([](const Bytes&) { return Bytes{0, 0x81, 0, 1, 0, 0, 0, 9}; });
  gw.answers.push_back([](const Bytes&) { return Bytes{0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 7}; });
  // Only 8 bytes with result 2: the parser accepts it and the client turns the code into an error,
  // even though the address request before it succeeded.
  gw.answers.push_back([](const Bytes&) { return Bytes{0, 129, 0, 2, 0, 0, 0, 9}; });  // not authorized
  auto m = MapPortPCPOrNATPMP(gw.exchange(), kClient, 9303, 7200);
  EXPECT_FALSE(m.ok());
}

TEST(DefaultGateway, ProcRoute) {
  // The eth1 route comes first but has metric 200, so eth0 with 100 must replace it. The third row
  // is a subnet route, and wg0 has the lowest metric but neither the gateway flag nor a gateway
  // address.
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0105A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_EQ(DefaultGatewayFromProcRoute(text), (IPv4Bytes{192, 168, 1, 1}));
  // Naming the interface selects its route despite the higher metric. 0105A8C0 read from the low
  // byte is 192.168.5.1.
  EXPECT_EQ(DefaultGatewayFromProcRoute(text, "eth1"), (IPv4Bytes{192, 168, 5, 1}));
  EXPECT_EQ(DefaultGatewayFromProcRoute(text, "wg0"), std::nullopt) << "no gateway";
  // The first line is skipped as the header, so this table has no routes.
  EXPECT_EQ(DefaultGatewayFromProcRoute("Iface\n"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::network
