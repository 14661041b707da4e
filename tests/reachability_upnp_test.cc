// The UPnP client against a router stand-in on loopback: discovery, the
// description, the external address and the mapping fault rules, and the
// refusals (foreign LOCATION, foreign control URL).
#include <gtest/gtest.h>

#include <map>

#include "network/upnp.h"
#include "support/upnp_standin.h"

namespace ombrix::network {
namespace {

using testing::SOAPFault;
using testing::SOAPResponse;
using testing::UPnPStandIn;
using Reply = UPnPStandIn::Reply;

// Entry and the request checks below spell this number out as 9303, so they have to change
// together with it.
constexpr uint16_t kPort = 9303;

LANInfo LoopbackLAN() { return MakeLANInfo("lo", {127, 0, 0, 1}, IPv4Bytes{255, 0, 0, 0}); }

UPnPOptions Opts(const UPnPStandIn& r) {
  UPnPOptions o;
  o.ssdp_port = r.ssdp_port();
  o.discovery_window = std::chrono::milliseconds(400);
  o.http_timeout = std::chrono::milliseconds(2000);
  return o;
}

Reply ExternalIP(const std::string& ip) {
  return {200, SOAPResponse("GetExternalIPAddress", "<NewExternalIPAddress>" + ip + "</NewExternalIPAddress>")};
}
Reply Entry(const std::string& client) {
  return {200, SOAPResponse("GetSpecificPortMappingEntry",
                            "<NewInternalPort>9303</NewInternalPort><NewInternalClient>" + client +
                                "</NewInternalClient><NewPortMappingDescription>Ombrix</NewPortMappingDescription>")};
}

// Scripted answers: per action a list of replies used in turn (the last repeats).
struct Script {
  std::map<std::string, std::vector<Reply>> replies;
  // Calls so far per action. It may grow past the length of the reply list, since the lookup
  // clamps the index.
  std::map<std::string, size_t> used;
  // With the replies {fault 725, ok}, the first call takes index 0 and gets the fault, the second
  // takes index 1 and gets ok, and a third is clamped from 2 to 1 and gets ok again.
  Reply operator()(const std::string& action, const std::string&) {
    auto it = replies.find(action);
    // An unscripted action gets an HTTP error with no SOAP fault in it. The empty check also keeps
    // size() - 1 below from wrapping around.
    if (it == replies.end() || it->second.empty()) return {500, "<html>no</html>"};
    size_t& n = used[action];
    const Reply& r = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return r;
  }
};

// Returns the lease of each AddPortMapping request in the order sent, so the tests can see which
// lease every attempt asked for.
std::vector<std::string> Leases(const UPnPStandIn& r) {
  std::vector<std::string> out;
  for (const auto& q : r.requests()) {
    if (q.soap_action != "AddPortMapping") continue;
    // 18 is the length of the opening tag, so a points at the first digit. The AddPortMapping body
    // must contain the element.
    const size_t a = q.body.find("<NewLeaseDuration>") + 18;
    out.push_back(q.body.substr(a, q.body.find("</NewLeaseDuration>") - a));
  }
  return out;
}

// Runs the whole setup once per table row and checks three things: whether a mapping was made,
// which SOAP actions were sent in which order, and the lease of every add attempt.
TEST(UPnPStandInTest, MappingFaultRules) {
  const Reply ok_add{200, SOAPResponse("AddPortMapping")};
  const Reply ok_del{200, SOAPResponse("DeletePortMapping")};
  struct Case {
    const char* name;
    std::map<std::string, std::vector<Reply>> script;
    bool want_mapped;
    std::vector<std::string> want_actions;  // after GetExternalIPAddress
    std::vector<std::string> want_leases;
  };
  // The rules held here: fault 725 is retried once with lease 0. Fault 718 leads to an entry
  // query, and only a mapping that names our own address is deleted and added again, with the
  // lease then in use. Other failures end after one attempt. The row with another host's mapping
  // scripts successful delete and add replies, so a client that wrongly took the mapping over
  // would succeed and fail the test.
  const Case cases[] = {
      {"plain success", {{"AddPortMapping", {ok_add}}}, true, {"AddPortMapping"}, {"3600"}},
      {"fault 725 retries with lease 0",
       {{"AddPortMapping", {{500, SOAPFault(725)}, ok_add}}}, true, {"AddPortMapping", "AddPortMapping"},
       {"3600", "0"}},
      {"fault 725 twice",
       {{"AddPortMapping", {{500, SOAPFault(725)}, {500, SOAPFault(725)}}}}, false,
       {"AddPortMapping", "AddPortMapping"}, {"3600", "0"}},
      {"718 on our own mapping: delete and re-add",
       {{"AddPortMapping", {{500, SOAPFault(718)}, ok_add}},
        {"GetSpecificPortMappingEntry", {Entry("127.0.0.1")}},
        {"DeletePortMapping", {ok_del}}},
       true, {"AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"},
       {"3600", "3600"}},
      {"725 then 718 on our own mapping keeps lease 0",
       {{"AddPortMapping", {{500, SOAPFault(725)}, {500, SOAPFault(718)}, ok_add}},
        {"GetSpecificPortMappingEntry", {Entry("127.0.0.1")}},
        {"DeletePortMapping", {ok_del}}},
       true,
       {"AddPortMapping", "AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"},
       {"3600", "0", "0"}},
      {"718 on another host's mapping: left alone",
       {{"AddPortMapping", {{500, SOAPFault(718)}, ok_add}},
        {"GetSpecificPortMappingEntry", {Entry("127.0.0.9")}},
        {"DeletePortMapping", {ok_del}}},
       false, {"AddPortMapping", "GetSpecificPortMappingEntry"}, {"3600"}},
      {"718 and the entry query fails",
       {{"AddPortMapping", {{500, SOAPFault(718)}}}, {"GetSpecificPortMappingEntry", {{500, SOAPFault(714)}}}},
       false, {"AddPortMapping", "GetSpecificPortMappingEntry"}, {"3600"}},
      {"HTTP 500 without fault", {{"AddPortMapping", {{500, "<html>Internal error</html>"}}}}, false,
       {"AddPortMapping"}, {"3600"}},
      {"HTTP 404 empty", {{"AddPortMapping", {{404, ""}}}}, false, {"AddPortMapping"}, {"3600"}},
      {"200 without the response element", {{"AddPortMapping", {{200, "<ok/>"}}}}, false, {"AddPortMapping"},
       {"3600"}},
      {"other fault", {{"AddPortMapping", {{500, SOAPFault(501)}}}}, false, {"AddPortMapping"}, {"3600"}},
  };
  for (const auto& c : cases) {
    UPnPStandIn router;
    // Shared, so that copies of the handler go on using the same call counters and the script
    // lives as long as any of them.
    auto script = std::make_shared<Script>();
    script->replies = c.script;
    // Added to every row, so the table only has to script the mapping actions.
    script->replies["GetExternalIPAddress"] = {ExternalIP("203.0.113.9")};
    router.set_handler([script](const std::string& a, const std::string& b) { return (*script)(a, b); });
    UPnPResult r = SetupUPnP({}, {}, kPort, LoopbackLAN(), Opts(router));
    EXPECT_EQ(r.IPv4Mapped, c.want_mapped) << c.name;
    // The addresses are expected in failing rows as well: a refused mapping must not discard what
    // the router said about its WAN side.
    EXPECT_EQ(r.WANIPv4, "203.0.113.9") << c.name;
    EXPECT_EQ(r.ExternalIPv4, "203.0.113.9") << c.name;
    EXPECT_EQ(r.RouterDescription, "Stand-in Router") << c.name;
    std::vector<std::string> actions = router.actions();
    // Stops here on an empty list, since front() and erase() below need an element.
    ASSERT_FALSE(actions.empty()) << c.name;
    EXPECT_EQ(actions.front(), "GetExternalIPAddress") << c.name;
    // Drops the address query checked just above, leaving the actions that want_actions lists.
    actions.erase(actions.begin());
    EXPECT_EQ(actions, c.want_actions) << c.name;
    EXPECT_EQ(Leases(router), c.want_leases) << c.name;
  }
}

TEST(UPnPStandInTest, RequestCarriesTheRelaysMapping) {
  UPnPStandIn router;
  router.set_handler([](const std::string& a, const std::string&) -> Reply {
    if (a == "GetExternalIPAddress") return ExternalIP("203.0.113.9");
    return {200, SOAPResponse(a)};
  });
  ASSERT_TRUE(SetupUPnP({}, {}, kPort, LoopbackLAN(), Opts(router)).IPv4Mapped);
  const auto reqs = router.requests();
  // The three are the description fetch, the external address query and the AddPortMapping, so
  // index 2 below is the mapping request. A mismatch ends the test before any indexing.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[2].path, "/ctl/IPConn");
  // Each element is searched for separately, so their order in the body does not matter, but tag
  // and value must match exactly.
  for (const char* part : {"<NewExternalPort>9303</NewExternalPort>", "<NewProtocol>UDP</NewProtocol>",
                           "<NewInternalPort>9303</NewInternalPort>", "<NewInternalClient>127.0.0.1</NewInternalClient>",
                           "<NewPortMappingDescription>Ombrix</NewPortMappingDescription>"}) {
    EXPECT_NE(reqs[2].body.find(part), std::string::npos) << part;
  }
}

// The samples are a carrier-grade NAT address, a private one and the unspecified address. Each is
// still reported as the WAN address, while the external address stays empty because none can be
// reached from the internet.
TEST(UPnPStandInTest, NonPublicWANIsNeverExternal) {
  for (const char* wan : {"100.64.3.2", "192.168.0.1", "0.0.0.0"}) {
    UPnPStandIn router;
    router.set_handler([wan](const std::string& a, const std::string&) -> Reply {
      if (a == "GetExternalIPAddress") return ExternalIP(wan);
      return {200, SOAPResponse(a)};
    });
    UPnPResult r = SetupUPnP({}, {}, kPort, LoopbackLAN(), Opts(router));
    EXPECT_EQ(r.WANIPv4, wan);
    EXPECT_EQ(r.ExternalIPv4, "") << wan;
  }
}

// Refusals: the client must not follow a gateway off its own address.
TEST(UPnPStandInTest, ForeignLocationAndControlURLAreRefused) {
  UPnPStandIn other("127.0.0.2");  // a second "host" on the LAN
  // The second host would answer any action with success, so a client that strayed to it would get
  // through and leave a trace in requests().
  other.set_handler([](const std::string& a, const std::string&) -> Reply { return {200, SOAPResponse(a)}; });
  {
    UPnPStandIn router;
    // The advertised URL is the only foreign part here. The client has to reject it before
    // fetching, so even the router description stays empty.
    router.set_location(other.base_url() + "/desc.xml");
    UPnPResult r = SetupUPnP({}, {}, kPort, LoopbackLAN(), Opts(router));
    EXPECT_FALSE(r.Gateway) << "LOCATION on another host";
    EXPECT_EQ(r.RouterDescription, "");
    EXPECT_TRUE(other.requests().empty()) << "nothing fetched from the other host";
  }
  {
    UPnPStandIn router;
    // Here the description comes from the right host and only its control URL points elsewhere.
    // The description is therefore read and its name kept, but no gateway results.
    router.set_description(UPnPStandIn::IGDDescription(other.base_url() + "/ctl/IPConn"));
    router.set_handler([](const std::string& a, const std::string&) -> Reply { return {200, SOAPResponse(a)}; });
    UPnPResult r = SetupUPnP({}, {}, kPort, LoopbackLAN(), Opts(router));
    EXPECT_FALSE(r.Gateway) << "control URL on another host";
    EXPECT_FALSE(r.IPv4Mapped);
    EXPECT_EQ(r.RouterDescription, "Stand-in Router");
    EXPECT_TRUE(other.requests().empty()) << "no SOAP sent to the other host";
    // The client must not fall back to sending the SOAP call to the router's own address either.
    EXPECT_TRUE(router.actions().empty());
  }
}

TEST(UPnPStandInTest, URLBaseAndPinhole) {
  UPnPStandIn router;
  const std::string fw =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>"
      "<controlURL>fw</controlURL></service>";
  // Both control URLs, ipc and fw, are relative, so their final paths depend on the URLBase
  // inserted next.
  std::string desc = UPnPStandIn::IGDDescription("ipc", fw);
  desc.insert(desc.find("<device>"), "<URLBase>{BASE}/base/</URLBase>");
  router.set_description(desc);
  router.set_handler([](const std::string& a, const std::string&) -> Reply {
    if (a == "GetExternalIPAddress") return ExternalIP("203.0.113.9");
    // Only the AddPinhole answer carries a UniqueID; the other actions get an empty response
    // element.
    return {200, SOAPResponse(a, a == "AddPinhole" ? "<UniqueID>7</UniqueID>" : "")};
  });
  // The second IPv6 entry cannot be parsed and must be skipped without spoiling the first, so just
  // one firewall request is expected below.
  UPnPResult r = SetupUPnP({}, {"2001:db8::5", "not an address"}, kPort, LoopbackLAN(), Opts(router));
  EXPECT_TRUE(r.IPv4Mapped);
  EXPECT_TRUE(r.IPv6Pinhole);
  std::vector<std::string> paths;
  for (const auto& q : router.requests()) paths.push_back(q.path);
  // In order: the description, the external address query, the port mapping and the pinhole. ipc
  // resolved against /base/ gives /base/ipc, and fw gives /base/fw.
  EXPECT_EQ(paths, (std::vector<std::string>{"/desc.xml", "/base/ipc", "/base/ipc", "/base/fw"}));
  EXPECT_NE(router.requests().back().body.find("<InternalClient>2001:db8::5</InternalClient>"), std::string::npos);
  // The pinhole names UDP by its IP protocol number, 17, where the port mapping request uses the
  // word UDP.
  EXPECT_NE(router.requests().back().body.find("<Protocol>17</Protocol>"), std::string::npos);
}

TEST(UPnPStandInTest, DeleteChecksTheInternalClient) {
  for (const char* owner : {"127.0.0.1", "127.0.0.9"}) {
    UPnPStandIn router;
    router.set_handler([owner](const std::string& a, const std::string&) -> Reply {
      if (a == "GetSpecificPortMappingEntry") return Entry(owner);
      return {200, SOAPResponse(a)};
    });
    // The gateway is filled in by hand, so this test does not depend on a SetupUPnP call having
    // found it.
    UPnPGateway gw{router.base_url() + "/desc.xml",
                   {"urn:schemas-upnp-org:service:WANIPConnection:1", router.base_url() + "/ctl/IPConn"}};
    const bool ours = std::string(owner) == "127.0.0.1";
    EXPECT_EQ(DeleteUPnPPortMapping({}, gw, kPort, LoopbackLAN(), Opts(router)), ours) << owner;
    std::vector<std::string> want = {"GetSpecificPortMappingEntry"};
    if (ours) want.push_back("DeletePortMapping");
    EXPECT_EQ(router.actions(), want) << owner;
  }
}

TEST(UPnPStandInTest, OversizedDescriptionIsDropped) {
  UPnPStandIn router;
  // The description is valid and followed by 307200 spaces, so its size is the only reason to
  // reject it. It has to be dropped whole, not cut short and parsed, hence the empty router
  // description.
  router.set_description(UPnPStandIn::IGDDescription() + std::string(300 * 1024, ' '));
  UPnPResult r = SetupUPnP({}, {}, kPort, LoopbackLAN(), Opts(router));
  EXPECT_FALSE(r.Gateway);
  EXPECT_EQ(r.RouterDescription, "");
}

}  // namespace
}  // namespace ombrix::network
