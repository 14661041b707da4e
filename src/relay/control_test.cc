// Control messages over a session's reliable channel: refusals, the console
// list, wake and Wake-on-LAN with their limits, the service catalog, stop,
// bridge refusals. The relay runs on loopback with virtual time; wake
// datagrams go to a loopback listener, Wake-on-LAN sends are captured.
#include <gtest/gtest.h>

#include <mutex>

#include "base/random.h"
#include "discovery/wake.h"
#include "support/media_test_support.h"

namespace ombrix::relay {
namespace {

namespace pr = ombrix::protocol;
using testing::ConsoleSocket;
using testing::StreamFixture;
using testing::StreamFixtureOptions;

// Every test here connects with these capabilities; the stop test clears the pacing bit from them.
constexpr uint16_t kCaps = 0x7F;

// Builds a console entry with only the fields the tests look up. The id is stored exactly as
// given, so letter case matters to the host id cases, and the name is derived from it: "H1" gives
// "PS5-H1".
discovery::ConsoleInfo Console(const std::string& id, const std::string& ip,
                               discovery::HostState st = discovery::HostState::kReady) {
  discovery::ConsoleInfo c;
  c.HostID = id;
  c.Name = "PS5-" + id;
  c.IP = ip;
  c.State = st;
  return c;
}

// Replaces the whole console list while holding the relay's lock, since the message handlers read
// that list under the same mutex from the relay's side.
void SetConsoles(RelayServer& r, std::vector<discovery::ConsoleInfo> list) {
  auto l = RelayServerPeer::Lock(r);
  RelayServerPeer::SetConsoles(r, std::move(list));
}

// ---- Open stream refusals -------------------------------------------------

TEST(OpenStream, RefusalsAndHostIDResolution) {
  StreamFixture f({.allowLoopback = true, .staticIPs = {"192.168.77.5"}});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  // 10.20.0.9 is a discovered console; "ABCDEF" is known at 127.0.0.1.
  SetConsoles(*f.relay, {Console("abcdef", "127.0.0.1"), Console("0123", "10.20.0.9")});
  // This port is in the relay's UDP allow-set, so a refused case that uses it is refused for its
  // address alone.
  const int port = f.console.port();
  struct Case {
    const char* name;
    std::string ip, hostID;
    int port;
    bool ok;
    std::string want;  // error text, or resolvedIP when ok
  } cases[] = {
      {"public address", "8.8.8.8", "", port, false, "不允许转发到非局域网地址：8.8.8.8"},
      {"not an address", "console.local", "", port, false, "不允许转发到非局域网地址：console.local"},
      {"empty address", "", "", port, false, "不允许转发到非局域网地址："},
      {"CGNAT address", "100.64.1.1", "", port, false, "不允许转发到非局域网地址：100.64.1.1"},
      {"private host that is no console", "10.20.0.10", "", port, false,
       "目标地址不在家庭局域网内：10.20.0.10"},
      {"port 0", "127.0.0.1", "", 0, false, "不允许转发到该 UDP 端口：0"},
      {"port outside the allow-set", "127.0.0.1", "", 5353, false, "不允许转发到该 UDP 端口：5353"},
      {"host id in other letter case wins over the address", "8.8.8.8", "ABCDEF", port, true,
       "127.0.0.1"},
      {"unknown host id keeps the address", "127.0.0.1", "ffff", port, true, "127.0.0.1"},
      {"discovered console", "10.20.0.9", "", port, true, "10.20.0.9"},
      {"static console address", "192.168.77.5", "", port, true, "192.168.77.5"},
  };
  // All cases run on one session, so a refusal must leave it usable and a later open must succeed
  // after an earlier one.
  for (const Case& c : cases) {
    auto j = f.AskJson(pr::kCtrlOpenStreamRequest, f.OpenBody(c.ip, c.port, "", c.hostID),
                       pr::kCtrlOpenStreamResponse);
    ASSERT_TRUE(j) << c.name;
    // The default is the opposite of the expected value, so an answer without the "ok" key fails
    // the check instead of passing by chance.
    EXPECT_EQ(j->value("ok", !c.ok), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(j->value("resolvedIP", ""), c.want) << c.name;
      // The handler leaves out an empty field altogether, so a success carries no "error" and a
      // refusal no "resolvedIP".
      EXPECT_FALSE(j->contains("error")) << c.name;
    } else {
      EXPECT_EQ(j->value("error", ""), c.want) << c.name;
      EXPECT_FALSE(j->contains("resolvedIP")) << c.name;
    }
  }
  EXPECT_EQ(f.LogCount("打开 PS5 UDP 转发：127.0.0.1:" + std::to_string(port)), 2);
  EXPECT_EQ(f.LogCount("打开 PS5 UDP 转发：10.20.0.9:"), 1);
}

// Loopback is refused by the first, private-address check, which looks at the allowLoopback
// setting alone. The home-LAN check would also accept loopback for a relay bound to loopback only,
// but it is not reached.
TEST(OpenStream, LoopbackRefusedUnlessAllowed) {
  StreamFixture f({.allowLoopback = false});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  auto j = f.AskJson(pr::kCtrlOpenStreamRequest, f.OpenBody("127.0.0.1", f.console.port()),
                     pr::kCtrlOpenStreamResponse);
  ASSERT_TRUE(j);
  // The parsed object prints its keys sorted, so "error" precedes "ok" here although the relay
  // writes "ok" first.
  EXPECT_EQ(j->dump(), R"({"error":"不允许转发到非局域网地址：127.0.0.1","ok":false})");
}

// A body that is no JSON object, or a field of the wrong type or range, makes the handler return
// without answering. The bodies cover each way: a port as text, above 65535, negative or
// fractional, and an address or mode that is not a string.
TEST(OpenStream, MalformedRequestsGetNoAnswer) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  const std::string port = std::to_string(f.console.port());
  const std::string bodies[] = {
      "", "not json", "[1,2]", "\"text\"",
      R"({"targetIP":"127.0.0.1","udpPort":")" + port + "\"}",
      R"({"targetIP":"127.0.0.1","udpPort":70000})",
      R"({"targetIP":"127.0.0.1","udpPort":-1})",
      R"({"targetIP":"127.0.0.1","udpPort":9296.5})",
      R"({"targetIP":7,"udpPort":)" + port + "}",
      R"({"targetIP":"127.0.0.1","udpPort":)" + port + R"(,"mode":false})",
  };
  for (const std::string& b : bodies) {
    // Silence can only be shown by waiting, so each body costs the whole timeout; keep it short
    // when adding cases.
    EXPECT_FALSE(f.Ask(pr::kCtrlOpenStreamRequest, b, pr::kCtrlOpenStreamResponse, 80)) << b;
  }
  // Keys match in any letter case; unknown keys are ignored.
  auto j = f.AskJson(pr::kCtrlOpenStreamRequest,
                     R"({"TARGETIP":"127.0.0.1","UdpPort":)" + port + R"(,"extra":[1]})",
                     pr::kCtrlOpenStreamResponse);
  // This answer also shows that the silence above came from the bodies and not from a session that
  // had died.
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->value("ok", false));
}

// ---- Console list and catalog -------------------------------------------------

TEST(ConsoleList, EmptyIsAnArrayAndConsolesKeepTheirOrder) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  // The list starts as an explicit JSON array, so with no consoles the phone gets "[]" and not
  // "null".
  EXPECT_EQ(f.Ask(pr::kCtrlConsoleListRequest, "", pr::kCtrlConsoleList), "[]");
  auto a = Console("H1", "192.168.1.20");
  auto b = Console("H2", "192.168.1.7", discovery::HostState::kStandby);
  b.RunningAppName = "Astro";
  SetConsoles(*f.relay, {a, b});
  // The expected text is built with the same ToJson and in the order the consoles were set, so a
  // relay that sorted them, for example by address, would fail.
  base::OrderedJson want = base::OrderedJson::array({discovery::ToJson(a), discovery::ToJson(b)});
  EXPECT_EQ(f.Ask(pr::kCtrlConsoleListRequest, "ignored body", pr::kCtrlConsoleList), base::DumpJson(want));
}

// The catalog is built anew for each request from the current configuration, which is why a device
// added after the connect shows up in it.
TEST(ServiceCatalog, CarriesAllowSetsAndDevicesWithoutBroadcast) {
  StreamFixture f({.extraUDPPorts = {5050}});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  {
    // The handler reads the configuration under this lock while it builds the catalog, so the
    // change must be made under it too.
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::cfg(*f.relay).WOLDevices = {{"d1", "NAS", "AA:BB:CC:DD:EE:01", "", "192.168.1.255"}};
  }
  auto j = f.AskJson(pr::kCtrlServiceCatalogRequest, "", pr::kCtrlServiceCatalog);
  ASSERT_TRUE(j);
  std::vector<uint16_t> udp = (*j)["allowedUDPPorts"].get<std::vector<uint16_t>>();
  EXPECT_NE(std::find(udp.begin(), udp.end(), 5050), udp.end());
  EXPECT_NE(std::find(udp.begin(), udp.end(), f.console.port()), udp.end());
  EXPECT_TRUE(std::is_sorted(udp.begin(), udp.end()));
  // The device was saved with a broadcast address and an empty IP; neither appears in what the
  // phone receives.
  EXPECT_EQ((*j)["wolDevices"].dump(), R"([{"id":"d1","mac":"AA:BB:CC:DD:EE:01","name":"NAS"}])");
  EXPECT_EQ((*j)["enabledPresets"].dump(), R"(["ps5"])");
  EXPECT_EQ((*j)["maxConcurrentSessions"], 1);
}

// ---- Wake -------------------------------------------------------------------------

TEST(Wake, SendsWakeupOnceAtATimeAndRateLimited) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  // A console's discovery port on a loopback address of its own (random, so
  // parallel runs do not collide).
  std::string ip;
  // Starting from an error makes the loop below try at least one address.
  base::Result<network::UDPSocket> l = base::Err("no address");
  for (int i = 0; i < 50 && !l.ok(); i++) {
    // Each of the last two octets falls in 1..250, because the remainder is 0..249 and one is
    // added; 0 and 255 are never picked.
    ip = "127.31." + std::to_string(base::RandomU64() % 250 + 1) + "." + std::to_string(base::RandomU64() % 250 + 1);
    l = network::ListenUDP4OnInterface(ip + ":9302", "");
  }
  ASSERT_TRUE(l.ok()) << l.error_text();
  // The key is hexadecimal: BEEF is 48879, the decimal number looked for in the datagrams below.
  const std::string body = R"({"ip":")" + ip + R"(","hostID":"","registKey":"BEEF"})";

  // Public, and private outside the home LAN (not the LAN subnet, not a
  // discovered or static console): refused before anything is sent.
  for (const char* target : {"8.8.8.8", "10.9.9.9", "192.168.77.1"}) {
    // The missing hostID and registKey read as empty strings, so the request is well formed and
    // only its address is refused. The address check comes before the rate limit is started, so
    // these three do not delay the accepted wake that follows without any clock advance.
    EXPECT_EQ(f.Ask(pr::kCtrlWakeRequest, std::string(R"({"ip":")") + target + R"("})", pr::kCtrlWakeResponse),
              R"({"ok":false,"error":"目标地址不在家庭局域网内"})")
        << target;
  }

  // Two requests at once: the second is refused while the first runs.
  f.SendReliable(pr::kChannelControl, pr::kCtrlWakeRequest, body);
  f.SendReliable(pr::kChannelControl, pr::kCtrlWakeRequest, body);
  // The answers arrive in reverse order. The second request is refused at once by the handler,
  // while the first is answered by its task only after the wake sends are done. Both limits apply
  // to the second request, and the running one is reported ahead of the 2 s one.
  auto first = f.Await(pr::kChannelControl, pr::kCtrlWakeResponse);
  auto second = f.Await(pr::kChannelControl, pr::kCtrlWakeResponse);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::string(first->Body.begin(), first->Body.end()),
            R"({"ok":false,"error":"上一个唤醒请求仍在进行，请稍后再试"})");
  EXPECT_EQ(std::string(second->Body.begin(), second->Body.end()), R"({"ok":true})");

  // Right after it (virtual time stands still): too soon.
  EXPECT_EQ(f.Ask(pr::kCtrlWakeRequest, body, pr::kCtrlWakeResponse),
            R"({"ok":false,"error":"唤醒请求过于频繁，请稍后再试"})");
  // Exactly 2 s after the previous start is already enough; only a sooner request is refused.
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(f.Ask(pr::kCtrlWakeRequest, body, pr::kCtrlWakeResponse), R"({"ok":true})");

  // The console saw WAKEUP requests with the credential in decimal.
  std::vector<uint8_t> buf(2048);
  int wakeups = 0;
  // Reads until a receive yields nothing within its timeout, so surplus datagrams from refused
  // requests would be counted as well.
  for (;;) {
    auto r = network::RecvFrom(l->fd(), buf, 50);
    if (r.status != network::RecvStatus::kOk) break;
    std::string text(buf.begin(), buf.begin() + static_cast<long>(r.size));
    EXPECT_NE(text.find("WAKEUP * HTTP/1.1"), std::string::npos);
    EXPECT_NE(text.find("user-credential:48879"), std::string::npos);
    wakeups++;
  }
  // Two requests were accepted, the first of the pair and the one after the clock advance, which
  // gives 2 x 3 = 6.
  EXPECT_EQ(wakeups, 6);  // three sends per accepted request
  // The task logs after it has sent its answer, so the line may still be on its way when the
  // answer is here; hence a wait and not a plain count.
  EXPECT_EQ(f.WaitLogCount("已向 " + ip + " 发出唤醒包", 2), 2);
}

// The address passes the home-LAN check, so the wake task starts and the error comes from the
// scanner's Wake. The task must pass that text to the phone and also log it.
TEST(Wake, BadCredentialIsAnsweredAndLogged) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  // The upper-case "IP" key is matched without regard to case.
  auto j = f.AskJson(pr::kCtrlWakeRequest, R"({"IP":"127.31.7.10","registKey":"xyz"})", pr::kCtrlWakeResponse);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->value("ok", true));
  EXPECT_EQ(j->value("error", ""), discovery::kErrBadCredential);
  EXPECT_EQ(f.WaitLogCount(std::string("向 127.31.7.10 发送唤醒包失败：") + discovery::kErrBadCredential, 1), 1);
}

// ---- Wake-on-LAN --------------------------------------------------------------------

TEST(WakeOnLAN, DeviceLookupChecksAndLimit) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  struct sent {
    std::string mac, ip, broadcast, local;
  };
  // The hook runs in the relay's wake task while the test reads the list from its own thread.
  std::mutex m;
  std::vector<sent> sends;
  // Takes the place of the network send and records its arguments after lookup and normalisation,
  // so the cases can compare the final MAC, addresses and local bind address.
  RelayServerPeer::wolSendHook(*f.relay) = [&](const std::string& mac, const std::string& ip, const std::string& bc,
                             const std::string& local, const std::string&) {
    std::lock_guard<std::mutex> g(m);
    sends.push_back({mac, ip, bc, local});
    return base::OkStatus();
  };
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    RelayServerPeer::cfg(*f.relay).WOLDevices = {{"nas", "NAS", "AA:BB:CC:DD:EE:01", "192.168.1.9", "192.168.1.255"}};
    // The phone may name home-LAN addresses only: here a static console.
    RelayServerPeer::staticConsoleIPs(*f.relay) = {"192.168.1.10"};
  }
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
    std::optional<sent> want;
  } cases[] = {
      {"saved device by id", R"({"deviceId":" nas "})", R"({"ok":true})",
       sent{"AA:BB:CC:DD:EE:01", "192.168.1.9", "192.168.1.255", "127.0.0.1"}},
      {"saved device by MAC in lower case, given IP wins", R"({"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.10"})",
       R"({"ok":true})", sent{"AA:BB:CC:DD:EE:01", "192.168.1.10", "192.168.1.255", "127.0.0.1"}},
      {"unsaved MAC in dash notation", R"({"mac":"00-11-22-33-44-55"})", R"({"ok":true})",
       sent{"00:11:22:33:44:55", "", "", "127.0.0.1"}},
      {"bad MAC", R"({"mac":"00-11"})", R"({"ok":false,"error":"无效 MAC 地址格式：\"00-11\""})", std::nullopt},
      {"no device", R"({})", R"({"ok":false,"error":"MAC 地址不能为空"})", std::nullopt},
      {"public target", R"({"mac":"00:11:22:33:44:55","ip":"8.8.8.8"})",
       R"({"ok":false,"error":"WOL 目标 IP 必须为家庭局域网私网地址"})", std::nullopt},
      {"public broadcast", R"({"mac":"00:11:22:33:44:55","broadcastIP":"8.8.8.255"})",
       R"({"ok":false,"error":"WOL 广播地址必须为局域网地址或 255.255.255.255"})", std::nullopt},
      {"private target outside the home LAN", R"({"mac":"00:11:22:33:44:55","ip":"10.9.9.9"})",
       R"({"ok":false,"error":"目标地址不在家庭局域网内：10.9.9.9"})", std::nullopt},
      {"private broadcast outside the home LAN", R"({"mac":"00:11:22:33:44:55","broadcastIP":"10.9.9.255"})",
       R"({"ok":false,"error":"目标地址不在家庭局域网内：10.9.9.255"})", std::nullopt},
      {"limited broadcast", R"({"mac":"00:11:22:33:44:55","broadcastIP":"255.255.255.255"})", R"({"ok":true})",
       sent{"00:11:22:33:44:55", "", "255.255.255.255", "127.0.0.1"}},
  };
  for (const Case& c : cases) {
    // A request that SendWOL refuses, such as one with a bad MAC, has already started the 2 s
    // limit. Without the advance the next case would be told it came too soon.
    f.clock.Advance(std::chrono::seconds(3));
    size_t before = sends.size();
    EXPECT_EQ(f.Ask(pr::kCtrlWOLRequest, c.body, pr::kCtrlWOLResponse), c.answer) << c.name;
    std::lock_guard<std::mutex> g(m);
    // The answer is sent after SendWOL returns, so a send belonging to this case is already
    // recorded by now.
    ASSERT_EQ(sends.size(), before + (c.want ? 1 : 0)) << c.name;
    if (c.want) {
      EXPECT_EQ(sends.back().mac, c.want->mac) << c.name;
      EXPECT_EQ(sends.back().ip, c.want->ip) << c.name;
      EXPECT_EQ(sends.back().broadcast, c.want->broadcast) << c.name;
      EXPECT_EQ(sends.back().local, c.want->local) << c.name;
    }
  }
  // The two sends to the saved device, one found by id and one by MAC. The handler logs nothing
  // itself; the line is written before the answer goes out, so no wait is needed.
  EXPECT_EQ(f.LogCount("已发送 Wake-on-LAN 魔术包 → AA:BB:CC:DD:EE:01"), 2);

  // A second request within 2 s is refused without sending.
  f.clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(f.Ask(pr::kCtrlWOLRequest, R"({"deviceId":"nas"})", pr::kCtrlWOLResponse), R"({"ok":true})");
  size_t before = sends.size();
  // The clock has not moved since the accepted request, so zero seconds have passed.
  EXPECT_EQ(f.Ask(pr::kCtrlWOLRequest, R"({"deviceId":"nas"})", pr::kCtrlWOLResponse),
            R"({"ok":false,"error":"唤醒请求过于频繁，请稍后再试"})");
  EXPECT_EQ(sends.size(), before);
}

// ---- Stop -----------------------------------------------------------------------------

TEST(Stop, EndsTheSessionsMediaForGoodAndANewSessionStreams) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps & ~pr::kCapPacing));
  ASSERT_TRUE(f.OpenConsole());
  auto relayStream = f.Uplink("hello");
  ASSERT_TRUE(relayStream);

  // Checks that no acknowledgement is pending before the request, so the one awaited next must
  // answer it.
  auto ack = f.Await(pr::kChannelControl, pr::kCtrlStopAck, 50);
  EXPECT_FALSE(ack);
  f.SendReliable(pr::kChannelControl, pr::kCtrlStopRequest, "");
  ack = f.Await(pr::kChannelControl, pr::kCtrlStopAck);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->Body.empty());

  // The console's packets no longer reach the phone, and an open is refused
  // instead of answering "ok" with no media behind it.
  f.console.SendTo(testing::AudioPacket(40, 1), *relayStream);
  // The console still sends to the relay address it learned from the uplink, but the stop has
  // closed the session's resources.
  EXPECT_TRUE(f.TakeMedia(1, 100).empty());
  // A stop ends only the media: the reliable channel still carries this request and its refusal.
  // The closed downlink is checked before the home-LAN rule and the port, so a valid target gets
  // this text too.
  auto j = f.AskJson(pr::kCtrlOpenStreamRequest, f.OpenBody("127.0.0.1", f.console.port()),
                     pr::kCtrlOpenStreamResponse);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->value("error", ""), "本会话的串流已停止，请重新连接后再打开");
  auto s = f.Session();
  ASSERT_TRUE(s);
  {
    auto l = RelayServerPeer::Lock(*f.relay);
    // The refused open must not have created a new console socket.
    EXPECT_FALSE(RelayServerPeer::stream(*s).sock);
  }

  // A new session streams again.
  ASSERT_TRUE(f.Connect(kCaps & ~pr::kCapPacing));
  ASSERT_TRUE(f.OpenConsole());
  // The new session's stream may use another relay address, so the console has to learn it from a
  // fresh uplink packet before it can send back.
  auto again = f.Uplink("again");
  ASSERT_TRUE(again);
  f.console.SendTo(testing::AudioPacket(40, 2), *again);
  auto got = f.TakeMedia(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, pr::kTypeMedia);
}

// ---- Bridges: refusals of the channel gate (bridges_test.cc has the rest) -----------

TEST(Bridges, OpensAreRefusedWithTheirTexts) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  // Loopback is an accepted target in this fixture, so each refusal is due to the port. The text
  // depends on the channel and does not say whether address or port was wrong.
  struct Case {
    uint8_t channel, openSub, resultSub;
    uint16_t port;
    const char* text;
  } cases[] = {
      // 9 is in no allow-set (9295, the console's, is: bridges_test.cc connects there).
      {pr::kChannelTCPBridge, pr::kTCPOpen, pr::kTCPOpenResult, 9, "不允许连接的目标地址或端口"},
      {pr::kChannelTCPBridge, pr::kTCPOpen, pr::kTCPOpenResult, 0, "不允许连接的目标地址或端口"},
      {pr::kChannelUDPBridge, pr::kUDPOpen, pr::kUDPOpenResult, 9296, "不允许连接的目标地址或 UDP 端口"},
  };
  // Each open gets its own id, 41 to 43, so an answer that repeats an earlier id would be noticed.
  uint16_t id = 40;
  for (const Case& c : cases) {
    auto body = pr::EncodeBridgeOpen({++id, c.port, "127.0.0.1"});
    f.SendReliable(c.channel, c.openSub, body);
    auto m = f.Await(c.channel, c.resultSub);
    ASSERT_TRUE(m);
    auto r = pr::DecodeBridgeOpenResult(m->Body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, id);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason, c.text);
    // Shorter than 5 bytes: no answer.
    f.SendReliable(c.channel, c.openSub, std::span<const uint8_t>(body.data(), 4));
    EXPECT_FALSE(f.Await(c.channel, c.resultSub, 60));
  }
}

// ---- Sending and the window ----------------------------------------------------------

TEST(SendReliable, GoneSessionDropsAndWindowWaitFollowsAcks) {
  StreamFixture f;
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.Connect(kCaps));
  const uint64_t id = f.phone->sessionId;
  // This reference keeps the session object alive after the relay has dropped it, which the last
  // checks need.
  auto s = f.Session();
  ASSERT_TRUE(s);
  std::stop_source stop;
  // Three unacknowledged messages: a limit of 3 blocks, 4 lets through.
  for (int i = 0; i < 3; i++) RelayServerPeer::sendReliableToSession(*f.relay, s, 0, 99, {});
  // The phone has not been pumped yet, so nothing is acknowledged, and each empty message counts
  // as one.
  EXPECT_EQ(RelayServerPeer::reliable(*s).UnackedCount(), 3u);
  EXPECT_TRUE(RelayServerPeer::waitSessionReliableWindow(*f.relay, stop.get_token(), s, nullptr, 4));
  bool closed = true;
  // With 3 unacknowledged and a limit of 3 the wait loop is entered, and the closed callback ends
  // it on its first pass with false.
  EXPECT_FALSE(RelayServerPeer::waitSessionReliableWindow(*f.relay, stop.get_token(), s, [&] { return closed; }, 3));
  // The phone acknowledges (Pump does): the wait returns true.
  std::thread phoneSide([&] {
    for (int i = 0; i < 3; i++) f.Pump(500);
  });
  // A limit of 1 returns only when the count reaches 0, so all three messages must be
  // acknowledged. The phone is pumped on another thread because this call blocks.
  EXPECT_TRUE(RelayServerPeer::waitSessionReliableWindow(*f.relay, stop.get_token(), s, nullptr, 1));
  // The phone is used from this thread again below, so the helper must have finished with it.
  phoneSide.join();

  f.phone->send(pr::kTypeBye, {});
  EXPECT_FALSE(RelayServerPeer::findSession(*f.relay, id));
  // The session is no longer live, so the message is dropped before it is numbered or queued, and
  // the phone receives nothing.
  RelayServerPeer::sendReliableToSession(*f.relay, s, 0, 99, {});
  EXPECT_FALSE(f.Pump(60));
  // A limit of 0 always enters the wait loop, where the session is checked for being live. With a
  // higher limit and few messages outstanding the loop would be skipped and the call would return
  // true without looking at the session.
  EXPECT_FALSE(RelayServerPeer::waitSessionReliableWindow(*f.relay, stop.get_token(), s, nullptr, 0));
}

}  // namespace
}  // namespace ombrix::relay
