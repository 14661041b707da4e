/*
 * Checks the parts of the UPnP client that work on plain text: candidate lists, the search
 * datagram, the filtering of replies and descriptions, SOAP bodies and answers, and the external
 * address rule. None of the tests calls findIGDLocation, httpRequest or the mapping functions, so
 * no router is needed. The larger tests walk a table of named cases and attach the name to a
 * failure, so a new rule usually needs just one more row. The tests share no state.
 */
#include "network/upnp.h"

#include <gtest/gtest.h>

namespace ombrix::network {
namespace {

// ip must be a valid IPv4 literal, since its parsed value is dereferenced; the mask is passed on
// as an optional.
LANInfo Lan(const char* ip, const char* mask) {
  return MakeLANInfo("eth0", *ParseIPv4(ip), ParseIPv4(mask));
}

TEST(UPnPCandidates, Table) {
  // With a /24 mask the network step and the prefix step both yield .1 and .254, so five additions
  // end as three entries.
  EXPECT_EQ(gatewayCandidates(Lan("192.168.1.23", "255.255.255.0")),
            (std::vector<std::string>{"192.168.1.1", "192.168.1.254", "239.255.255.250"}));
  // With a /16 mask the two steps differ, so nothing is merged. The order is part of the check, as
  // it is the order in which the searches are sent.
  EXPECT_EQ(gatewayCandidates(Lan("10.0.5.7", "255.255.0.0")),
            (std::vector<std::string>{"10.0.0.1", "10.0.255.254", "10.0.5.1", "10.0.5.254", "239.255.255.250"}));
}

TEST(UPnPSSDP, SearchBytes) {
  const std::string s = BuildSSDPSearch();
  // The length guards the middle of the ST line, which the two checks below do not compare.
  EXPECT_EQ(s.size(), 137u);
  EXPECT_TRUE(s.starts_with("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"));
  EXPECT_TRUE(s.ends_with("InternetGatewayDevice:1\r\n\r\n"));
}

TEST(UPnPSSDP, AcceptReplyTable) {
  const LANInfo lan = Lan("192.168.1.23", "255.255.255.0");
  struct Case {
    const char* name;
    std::string reply;
    const char* from;
    std::optional<std::string> want;
  };
  auto reply = [](std::string loc_line) { return "HTTP/1.1 200 OK\r\nST: x\r\n" + loc_line + "\r\n\r\n"; };
  // In the two rows with a sender outside the LAN the location names that same sender, so the
  // subnet check alone has to refuse them. The last row arrives from an IPv4-mapped IPv6 address
  // and must be treated as plain 192.168.1.1.
  const Case cases[] = {
      {"upper case", reply("LOCATION: http://192.168.1.1:5000/desc.xml"), "192.168.1.1:1900",
       "http://192.168.1.1:5000/desc.xml"},
      {"lower case, padded", reply("location :  http://192.168.1.1/d  "), "192.168.1.1:1900", "http://192.168.1.1/d"},
      {"location on another host", reply("LOCATION: http://192.168.1.77:5000/desc.xml"), "192.168.1.1:1900",
       std::nullopt},
      {"location on a host name", reply("LOCATION: http://router.lan:5000/desc.xml"), "192.168.1.1:1900",
       std::nullopt},
      {"sender outside the LAN", reply("LOCATION: http://192.168.2.1:5000/desc.xml"), "192.168.2.1:1900",
       std::nullopt},
      {"public sender", reply("LOCATION: http://8.8.8.8/desc.xml"), "8.8.8.8:1900", std::nullopt},
      {"https", reply("LOCATION: https://192.168.1.1/desc.xml"), "192.168.1.1:1900", std::nullopt},
      {"ftp", reply("LOCATION: ftp://192.168.1.1/desc.xml"), "192.168.1.1:1900", std::nullopt},
      {"ipv6 literal", reply("LOCATION: http://[fe80::1]:5000/desc.xml"), "192.168.1.1:1900", std::nullopt},
      {"no location", reply("SERVER: x"), "192.168.1.1:1900", std::nullopt},
      {"bad then good line",
       "HTTP/1.1 200 OK\r\nLocation: http://[::1]/x\r\nLocation: http://192.168.1.1:80/y\r\n\r\n",
       "192.168.1.1:1900", "http://192.168.1.1:80/y"},
      {"mapped sender", reply("LOCATION: http://192.168.1.1:5000/d"), "[::ffff:192.168.1.1]:1900",
       "http://192.168.1.1:5000/d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptSSDPReply(c.reply, *UDPEndpoint::Parse(c.from), lan), c.want) << c.name;
  }
}

TEST(UPnPDescription, ServicesStayOnTheGateway) {
  // The file name matters: a relative ctl replaces rootDesc.xml and resolves to /ctl, while a
  // URLBase ending in /upnp/ gives /upnp/ctl.
  const std::string loc = "http://192.168.1.1:5000/rootDesc.xml";
  auto desc = [](std::string urlbase, std::string services) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlbase +
           "<device><serviceList>" + services + "</serviceList></device></root>";
  };
  auto svc = [](std::string type, std::string ctl) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + ctl + "</controlURL></service>";
  };
  const std::string ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
  struct Case {
    const char* name;
    std::string xml;
    std::vector<UPnPService> want;
  };
  // An empty list means the service was dropped. In the row with two services, the refused first
  // one must not stop the loop before the second.
  const Case cases[] = {
      {"relative", desc("", svc(ip, "/ctl/IPConn")), {{ip, "http://192.168.1.1:5000/ctl/IPConn"}}},
      {"relative without slash", desc("", svc(ip, "ctl")), {{ip, "http://192.168.1.1:5000/ctl"}}},
      {"url base on the same host",
       desc("<URLBase>http://192.168.1.1:5000/upnp/</URLBase>", svc(ip, "ctl")),
       {{ip, "http://192.168.1.1:5000/upnp/ctl"}}},
      {"url base on another host", desc("<URLBase>http://192.168.1.9:5000/</URLBase>", svc(ip, "ctl")), {}},
      {"absolute on another host", desc("", svc(ip, "http://192.168.1.9:5000/ctl")), {}},
      {"absolute on another port", desc("", svc(ip, "http://192.168.1.1:5001/ctl")), {}},
      {"absolute https", desc("", svc(ip, "https://192.168.1.1:5000/ctl")), {}},
      {"missing type", desc("", svc("", "/ctl")), {}},
      {"two services, one kept",
       desc("", svc(ip, "http://10.1.1.1/x") + svc("urn:x:WANIPv6FirewallControl:1", "/fw")),
       {{"urn:x:WANIPv6FirewallControl:1", "http://192.168.1.1:5000/fw"}}},
      {"not xml", "<root><service>", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseServices(c.xml, loc), c.want) << c.name;
  }
}

TEST(UPnPXML, TagValueAndAnswers) {
  EXPECT_EQ(tagValue("friendlyName", "<r><friendlyName>  Box 7590 </friendlyName></r>"), "Box 7590");
  // The prefix counts in tagValue, so x:friendlyName is a different name.
  EXPECT_EQ(tagValue("friendlyName", "<r><x:friendlyName xmlns:x=\"u\">a</x:friendlyName></r>"), "");
  EXPECT_EQ(tagValue("friendlyName", "<r><friendlyName>a</r>"), "") << "not well-formed";
  EXPECT_EQ(tagValue("friendlyName", "<r/>"), "");

  struct Case {
    const char* name;
    long status;
    std::string body;
    bool success, fault;
    int code;
  };
  const std::string ok = "<s:Envelope xmlns:s=\"e\"><s:Body><u:AddPortMappingResponse xmlns:u=\"x\"/></s:Body></s:Envelope>";
  auto fault = [](std::string code) {
    return "<s:Envelope xmlns:s=\"e\"><s:Body><s:Fault><detail><UPnPError><errorCode>" + code +
           "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  // The code column is 0 without a fault and -1 for a fault whose number cannot be used: x7 has a
  // letter, and the huge number exceeds nine digits. The last row shows that a fault outweighs
  // status 200.
  const Case cases[] = {
      {"200 with response", 200, ok, true, false, 0},
      {"500 with the response element", 500, ok, false, false, 0},
      {"500 without fault", 500, "<html>oops</html>", false, false, 0},
      {"404 empty", 404, "", false, false, 0},
      {"200 without response element", 200, "<s:Envelope xmlns:s=\"e\"><s:Body/></s:Envelope>", false, false, 0},
      {"200 other action's response", 200,
       "<s:Envelope xmlns:s=\"e\"><s:Body><u:DeletePortMappingResponse/></s:Body></s:Envelope>", false, false, 0},
      {"fault 718", 500, fault("718"), false, true, 718},
      {"fault without number", 500, fault("x7"), false, true, -1},
      {"fault with huge number", 500, fault("99999999999999"), false, true, -1},
      {"fault in a 200", 200, fault("725"), false, true, 725},
  };
  for (const auto& c : cases) {
    SOAPOutcome o = ReadSOAPAnswer(c.status, c.body, "AddPortMapping");
    EXPECT_EQ(o.success, c.success) << c.name;
    EXPECT_EQ(o.fault, c.fault) << c.name;
    EXPECT_EQ(o.fault_code, c.code) << c.name;
  }
}

TEST(UPnPSOAP, BodyLayout) {
  // Compares the full text, so the argument order and the element written for an empty value are
  // fixed as well.
  EXPECT_EQ(BuildSOAPBody("urn:s:1", "DeletePortMapping", {{"NewRemoteHost", ""}, {"NewExternalPort", "9"}}),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
            "xmlns:u=\"urn:s:1\"><NewRemoteHost></NewRemoteHost><NewExternalPort>9</NewExternalPort>"
            "</u:DeletePortMapping></s:Body></s:Envelope>");
}

TEST(UPnPWAN, CountsAsExternal) {
  for (const char* ip : {"203.0.113.5", "8.8.8.8", "100.63.255.255", "100.128.0.1"}) {
    EXPECT_TRUE(WANCountsAsExternal(ip)) << ip;
  }
  for (const char* ip : {"100.64.0.1", "100.127.3.2", "10.0.0.1", "192.168.1.1", "172.16.0.1", "0.0.0.0",
                         "127.0.0.1", "169.254.1.1", "224.0.0.1", "255.255.255.255", "", "1.2.3"}) {
    EXPECT_FALSE(WANCountsAsExternal(ip)) << ip;
  }
}

}  // namespace
}  // namespace ombrix::network
