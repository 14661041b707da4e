// UPnP IGD client: SSDP, description, SOAP.
#include "network/upnp.h"

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <memory>
#include <pugixml.hpp>

#include "base/strings.h"
#include "network/socket.h"

namespace ombrix::network {
namespace {

// BuildSSDPSearch writes this address out again in its HOST header, so the two have to change
// together.
constexpr const char* kSSDPGroup = "239.255.255.250";

// Owns one libcurl URL handle and frees it on scope exit, early returns included. Use it as a
// plain local: a copy would free the same handle again.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The local part of an element name ("u:Foo" -> "Foo").
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Walks the tree depth first and returns the first match, or a null node that tests false. Routers
// pick their own prefixes, so s:Fault and SOAP-ENV:Fault must both match Fault.
pugi::xml_node FindByLocalName(const pugi::xml_node& root, std::string_view local) {
  return root.find_node([&](const pugi::xml_node& n) { return n.type() == pugi::node_element && LocalName(n.name()) == local; });
}

// load_buffer works on its own copy of the bytes, so xml need not outlive doc. Empty input has no
// root element and gives false.
bool ParseXML(pugi::xml_document& doc, std::string_view xml) {
  // No entity expansion beyond the five predefined ones; pugixml never fetches.
  return doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype).status == pugi::status_ok;
}

// A null node has an empty child_value, so a missing element reads the same as an empty one;
// parseServices relies on that.
std::string NodeText(const pugi::xml_node& n) { return base::Trim(n.child_value()); }

// Compares parsed addresses, so text that does not parse matches nothing, not even itself. This is
// how a host name such as router.lan gets refused by the callers.
bool SameIPv4Text(std::string_view a, std::string_view b) {
  auto x = ParseIPv4(base::TrimView(a));
  auto y = ParseIPv4(base::TrimView(b));
  return x && y && *x == *y;
}

}  // namespace

bool WANCountsAsExternal(std::string_view text) {
  auto ip = ParseIPv4(text);
  if (!ip) return false;
  if ((*ip)[0] == 0 || (*ip)[0] >= 224) return false;
  return !IsNonPublicIPv4(text);
}

std::vector<std::string> gatewayCandidates(const LANInfo& lan) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  auto ip = ParseIPv4(lan.IP);
  auto mask = ParseIPv4(lan.Netmask);
  if (ip && mask) {
    const uint32_t a = IPv4ToU32(*ip), m = IPv4ToU32(*mask);
    add(FormatIPv4U32((a & m) | 1));
    add(FormatIPv4U32((a | ~m) - 1));
  }
  if (!lan.SubnetPrefix24.empty()) {
    add(lan.SubnetPrefix24 + ".1");
    add(lan.SubnetPrefix24 + ".254");
  }
  add(kSSDPGroup);
  return out;
}

std::string BuildSSDPSearch() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "\r\n";
}

std::optional<HTTPURL> ParseHTTPURL(std::string_view url) {
  // c_str() ends at the first NUL, so with one inside, libcurl would check a shorter URL than the
  // caller goes on to use.
  if (url.empty() || url.size() > 2048 || url.find('\0') != std::string_view::npos) return std::nullopt;
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  HTTPURL out;
  out.scheme = base::ToLower(u.Get(CURLUPART_SCHEME));
  out.host = u.Get(CURLUPART_HOST);
  out.path = u.Get(CURLUPART_PATH);
  const std::string q = u.Get(CURLUPART_QUERY);
  if (!q.empty()) out.path += "?" + q;
  // Fills in the scheme's default port, 80 for http, so parseServices can compare ports whether or
  // not a URL spells one out.
  auto port = ParsePort(u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if (!port || out.host.empty()) return std::nullopt;
  out.port = *port;
  return out;
}

std::optional<std::string> ResolveURL(std::string_view base, std::string_view rel) {
  if (rel.size() > 2048 || base.size() > 2048) return std::nullopt;
  if (rel.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos) return std::nullopt;
  CurlURL u;
  if (curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against the first. With a base
  // path of /upnp/ a rel of ctl gives /upnp/ctl; with /rootDesc.xml it gives /ctl. An absolute rel
  // replaces the host too, so the caller has to check the result.
  if (curl_url_set(u.h, CURLUPART_URL, std::string(rel).c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string s = u.Get(CURLUPART_URL);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> extractSSDPHeaderLocation(std::string_view reply) {
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t end = reply.find("\r\n", pos);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualsIgnoreCase(base::TrimView(line.substr(0, colon)), "location")) continue;
    std::string value = base::Trim(line.substr(colon + 1));
    auto u = ParseHTTPURL(value);
    // An IPv6 literal has colons in its host. Such a line is passed over without ending the
    // search, so a later LOCATION line can still be used.
    if (!u || u->host.empty() || u->host.find(':') != std::string::npos) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> AcceptSSDPReply(std::string_view reply, const UDPEndpoint& from, const LANInfo& lan) {
  const IPAddr src = from.ip.Unmap();
  if (!src.is_v4()) return std::nullopt;
  const std::string src_text = src.ToString();
  if (!lan.SubnetContains(src_text)) return std::nullopt;
  auto loc = extractSSDPHeaderLocation(reply);
  if (!loc) return std::nullopt;
  auto u = ParseHTTPURL(*loc);
  if (!u || u->scheme != "http" || !SameIPv4Text(u->host, src_text)) return std::nullopt;
  return loc;
}

std::optional<std::string> findIGDLocation(std::stop_token stop, const LANInfo& lan,
                                           const std::vector<std::string>& candidates, const UPnPOptions& opt) {
  auto sock = ListenUDP4OnInterface(lan.IP.empty() ? ":0" : lan.IP + ":0", lan.Interface);
  if (!sock.ok()) return std::nullopt;
  const std::string search = BuildSSDPSearch();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(search.data()), search.size());
  for (const auto& c : candidates) {
    auto ip = ParseIPv4(c);
    if (ip) (void)SendTo(sock->fd(), bytes, UDPEndpoint(IPAddr::V4(*ip), opt.ssdp_port));
  }
  const auto deadline = std::chrono::steady_clock::now() + opt.discovery_window;
  std::array<uint8_t, 4096> buf;
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waiting in slices of at most 100 ms bounds how long a stop request goes unnoticed while no
    // datagram arrives.
    RecvResult r = RecvFrom(sock->fd(), buf, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r.status == RecvStatus::kTimeout || r.status == RecvStatus::kInterrupted || r.status == RecvStatus::kTruncated) {
      continue;
    }
    if (r.status != RecvStatus::kOk) break;
    auto loc = AcceptSSDPReply(std::string_view(reinterpret_cast<const char*>(buf.data()), r.size), r.from, lan);
    if (loc) return loc;
  }
  return std::nullopt;
}

// Matches the whole name, prefix included, unlike FindByLocalName. Callers cannot tell an absent
// element from an empty one or from broken XML.
std::string tagValue(std::string_view tag, std::string_view xml) {
  pugi::xml_document doc;
  if (!ParseXML(doc, xml)) return "";
  auto n = doc.find_node([&](const pugi::xml_node& x) { return x.type() == pugi::node_element && tag == x.name(); });
  return n ? NodeText(n) : "";
}

std::vector<UPnPService> parseServices(std::string_view xml, std::string_view location) {
  std::vector<UPnPService> out;
  auto loc = ParseHTTPURL(location);
  if (!loc) return out;
  pugi::xml_document doc;
  if (!ParseXML(doc, xml)) return out;
  // base serves just to resolve relative control URLs. A URLBase may replace it, but the check
  // below still compares with loc, so a URLBase on another host makes its relative services drop
  // out.
  std::string base(location);
  auto url_base = doc.find_node([](const pugi::xml_node& x) { return x.type() == pugi::node_element && std::string_view(x.name()) == "URLBase"; });
  if (url_base) {
    std::string b = NodeText(url_base);
    if (ParseHTTPURL(b)) base = b;
  }
  std::vector<pugi::xml_node> services;
  // The predicate returns false on purpose so that find_node visits the whole tree, which also
  // picks up the services of nested devices.
  doc.find_node([&](const pugi::xml_node& x) {
    if (x.type() == pugi::node_element && std::string_view(x.name()) == "service") services.push_back(x);
    return false;
  });
  for (const auto& s : services) {
    std::string type = NodeText(s.child("serviceType"));
    std::string ctl = NodeText(s.child("controlURL"));
    if (type.empty() || ctl.empty()) continue;
    auto abs = ResolveURL(base, ctl);
    if (!abs) continue;
    auto u = ParseHTTPURL(*abs);
    // The control URL must stay on the gateway that answered discovery.
    if (!u || u->scheme != "http" || !SameIPv4Text(u->host, loc->host) || u->port != loc->port) continue;
    out.push_back({std::move(type), std::move(*abs)});
  }
  return out;
}

// Arguments are written in vector order, because UPnP expects them in the order the action
// declares. An empty value still yields its element.
std::string BuildSOAPBody(std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& args) {
  std::string b = "<?xml version=\"1.0\"?>"
                  "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  b += "<u:" + std::string(action) + " xmlns:u=\"" + std::string(service_type) + "\">";
  for (const auto& [k, v] : args) b += "<" + k + ">" + v + "</" + k + ">";
  b += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return b;
}

// Called once an HTTP answer exists, so transport_ok is true even for a 404 without XML. An answer
// that is neither a response nor a fault, such as an HTML error page, leaves success and fault
// false.
SOAPOutcome ReadSOAPAnswer(long status, std::string body, std::string_view action) {
  SOAPOutcome o;
  o.transport_ok = true;
  o.status = status;
  pugi::xml_document doc;
  const bool parsed = ParseXML(doc, body);
  if (parsed) {
    auto fault = FindByLocalName(doc, "Fault");
    if (!fault) fault = FindByLocalName(doc, "UPnPError");
    if (fault) {
      o.fault = true;
      o.fault_code = -1;
      auto code = FindByLocalName(doc, "errorCode");
      if (code) {
        std::string t = NodeText(code);
        // Nine digits at most keep the value within int (999999999 is below 2147483647), so stoi
        // cannot throw. Other text leaves the code at -1.
        if (!t.empty() && t.size() <= 9 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          o.fault_code = std::stoi(t);
        }
      }
    }
    if (!o.fault && status == 200) {
      o.success = static_cast<bool>(FindByLocalName(doc, std::string(action) + "Response"));
    }
  }
  o.body = std::move(body);
  return o;
}

namespace {

struct Sink {
  std::string* out;
  size_t max;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  // The test comes before the append, so a body of exactly max still passes and out does not grow
  // beyond it. Returning less than len makes libcurl stop with a write error; overflow tells
  // httpRequest the real cause.
  if (s->out->size() + len > s->max) {
    s->overflow = true;
    return 0;  // aborts the transfer
  }
  s->out->append(data, len);
  return len;
}

// libcurl also calls this while it waits for data, so a stop request can end an idle transfer.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

base::Result<HTTPResponse> httpRequest(std::stop_token stop, std::string_view method, std::string_view url,
                                       std::string_view body, const std::vector<std::string>& headers,
                                       std::chrono::milliseconds timeout, size_t max_body) {
  auto u = ParseHTTPURL(url);
  if (!u || u->scheme != "http") return base::Err("not an http URL");
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return base::Err("curl_easy_init failed");
  CURL* h = c.get();
  HTTPResponse resp;
  Sink sink{&resp.body, max_body};
  // libcurl needs NUL-terminated strings, which a string_view does not promise. body_s must also
  // live until the transfer ends, as CURLOPT_POSTFIELDS keeps the pointer without copying.
  std::string url_s(url), method_s(method), body_s(body);
  curl_easy_setopt(h, CURLOPT_URL, url_s.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Refuses early when the announced length is too large; an answer that announces none is bounded
  // by WriteBody.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  // A name with nothing after the colon removes libcurl's own Expect header, so a POST does not
  // wait for a 100 Continue reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (method_s == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_s.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_s.size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  // Checked before rc, since the abort in WriteBody would otherwise surface as a general write
  // error.
  if (sink.overflow) return base::Err("response larger than " + std::to_string(max_body) + " bytes");
  if (rc != CURLE_OK) return base::Err(curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

SOAPOutcome soapCall(std::stop_token stop, const UPnPService& svc, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& args, const UPnPOptions& opt) {
  const std::string body = BuildSOAPBody(svc.ServiceType, action, args);
  const std::vector<std::string> headers = {
      "Content-Type: text/xml; charset=\"utf-8\"",
      "SOAPAction: \"" + svc.ServiceType + "#" + std::string(action) + "\"",
  };
  auto r = httpRequest(stop, "POST", svc.ControlURL, body, headers, opt.http_timeout, opt.max_body);
  if (!r.ok()) return SOAPOutcome{};
  return ReadSOAPAnswer(r->status, std::move(r->body), action);
}

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// These three values identify a mapping on the router. Adding, querying and deleting start from
// them so that they address the same entry.
Args MappingKey(uint16_t port) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", "UDP"}};
}

SOAPOutcome AddMapping(std::stop_token stop, const UPnPService& svc, uint16_t port, std::string_view lan_ip,
                       uint32_t lease, const UPnPOptions& opt) {
  Args a = MappingKey(port);
  a.push_back({"NewInternalPort", std::to_string(port)});
  a.push_back({"NewInternalClient", std::string(lan_ip)});
  a.push_back({"NewEnabled", "1"});
  a.push_back({"NewPortMappingDescription", kUPnPMappingDescription});
  a.push_back({"NewLeaseDuration", std::to_string(lease)});
  return soapCall(stop, svc, "AddPortMapping", a, opt);
}

// The mapping of port belongs to lan_ip according to the router.
bool MappingIsOurs(std::stop_token stop, const UPnPService& svc, uint16_t port, std::string_view lan_ip,
                   const UPnPOptions& opt) {
  SOAPOutcome e = soapCall(stop, svc, "GetSpecificPortMappingEntry", MappingKey(port), opt);
  // No answer, a fault or no entry count as not ours, so a mapping is deleted only after the
  // router has confirmed its client.
  if (!e.success) return false;
  return SameIPv4Text(tagValue("NewInternalClient", e.body), lan_ip);
}

}  // namespace

bool addPortMapping(std::stop_token stop, const UPnPService& svc, uint16_t port, std::string_view lan_ip,
                    const UPnPOptions& opt, uint32_t* lease_used) {
  uint32_t lease = opt.lease_seconds;
  uint32_t unused = 0;
  uint32_t& used = lease_used ? *lease_used : unused;
  // Set before the request, so after a failure it holds the lease last tried and has meaning only
  // when the result is true.
  used = lease;
  SOAPOutcome r = AddMapping(stop, svc, port, lan_ip, lease, opt);
  if (!r.transport_ok) return false;
  if (r.success) return true;
  // With the default options the first try asks for 3600 seconds; on 725 the second asks for 0, a
  // permanent mapping. A second 725 ends the attempt.
  if (r.fault && r.fault_code == 725) {
    lease = 0;
    used = 0;
    r = AddMapping(stop, svc, port, lan_ip, lease, opt);
    if (!r.transport_ok || (r.fault && r.fault_code == 725)) return false;
    if (r.success) return true;
  }
  // Reached from the first try or from the lease 0 retry, and lease still holds the value last
  // used. The outcome of the delete is ignored, as the repeated add shows whether the port became
  // free.
  if (r.fault && r.fault_code == 718 && MappingIsOurs(stop, svc, port, lan_ip, opt)) {
    (void)soapCall(stop, svc, "DeletePortMapping", MappingKey(port), opt);
    return AddMapping(stop, svc, port, lan_ip, lease, opt).success;
  }
  return false;
}

bool DeleteUPnPPortMapping(std::stop_token stop, const UPnPGateway& gw, uint16_t port, const LANInfo& lan,
                           const UPnPOptions& opt) {
  // The delete request carries no client address and would hit whichever host holds the port, so
  // ownership is asked first.
  if (!MappingIsOurs(stop, gw.WAN, port, lan.IP, opt)) return false;
  return soapCall(stop, gw.WAN, "DeletePortMapping", MappingKey(port), opt).success;
}

UPnPResult SetupUPnP(std::stop_token stop, const std::vector<std::string>& ipv6s, uint16_t port, const LANInfo& lan,
                     const UPnPOptions& opt) {
  UPnPResult res;
  auto location = findIGDLocation(stop, lan, gatewayCandidates(lan), opt);
  if (!location) return res;
  auto desc = httpRequest(stop, "GET", *location, "", {}, opt.http_timeout, opt.max_body);
  if (!desc.ok() || desc->status != 200 || desc->body.empty()) return res;
  res.RouterDescription = tagValue("friendlyName", desc->body);
  const auto services = parseServices(desc->body, *location);
  // Matches by substring so that the version suffix of the type does not matter. The pointer
  // refers into services, which stays unchanged from here on.
  auto find = [&](std::string_view needle) -> const UPnPService* {
    for (const auto& s : services) {
      if (s.ServiceType.find(needle) != std::string::npos) return &s;
    }
    return nullptr;
  };
  const UPnPService* wan = find("WANIPConnection");
  if (!wan) wan = find("WANPPPConnection");
  if (wan) {
    res.Gateway = UPnPGateway{*location, *wan};
    SOAPOutcome ext = soapCall(stop, *wan, "GetExternalIPAddress", {}, opt);
    if (ext.success) {
      std::string ip = tagValue("NewExternalIPAddress", ext.body);
      if (ParseIPv4(ip)) res.WANIPv4 = ip;
      if (WANCountsAsExternal(res.WANIPv4)) res.ExternalIPv4 = res.WANIPv4;
    }
    if (ParseIPv4(lan.IP)) res.IPv4Mapped = addPortMapping(stop, *wan, port, lan.IP, opt, &res.LeaseSeconds);
    // addPortMapping leaves the attempted lease behind on failure, hence the reset.
    if (!res.IPv4Mapped) res.LeaseSeconds = 0;
  }
  if (const UPnPService* fw = find("WANIPv6FirewallControl")) {
    for (const auto& a : ipv6s) {
      auto v6 = ParseIPv6(a);
      if (!v6) continue;  // only strict addresses go into the request
      // This service takes the protocol as a number, 17 for UDP, unlike the name in MappingKey.
      Args args = {{"RemoteHost", ""},       {"RemotePort", "0"}, {"InternalClient", FormatIPv6(*v6)},
                   {"InternalPort", std::to_string(port)}, {"Protocol", "17"},
                   {"LeaseTime", std::to_string(opt.lease_seconds)}};
      // One opened pinhole is enough for true; a failure does not stop the remaining addresses.
      if (soapCall(stop, *fw, "AddPinhole", args, opt).success) res.IPv6Pinhole = true;
    }
  }
  return res;
}

}  // namespace ombrix::network
