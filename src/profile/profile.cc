/*
 * Builds the list of addresses at which a phone can try the relay, and packs it with the relay's
 * identity and secret into a pairing link. BuildProfileEndpoints turns the network picture into a
 * sorted list. PairingPayloadJSON sorts again, trims the list and name for the QR form, and writes
 * compact JSON, which the two URL methods encode behind the link prefix. Nothing is cached, so
 * each call reflects the profile as it stands.
 */
#include "profile/profile.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/strings.h"
#include "profile/signal_url.h"

namespace ombrix::profile {

std::string_view EndpointKindText(EndpointKind k) {
  switch (k) {
    case EndpointKind::kIPv6: return "ipv6";
    case EndpointKind::kExternalIPv4: return "externalIPv4";
    case EndpointKind::kCustom: return "custom";
    case EndpointKind::kLANIPv4: return "lanIPv4";
  }
  // Reached only by a value outside the enumerators; it reads as custom, and EndpointKindCode
  // falls back the same way.
  return "custom";
}

std::string_view EndpointKindCode(EndpointKind k) {
  switch (k) {
    case EndpointKind::kIPv6: return "6";
    case EndpointKind::kExternalIPv4: return "4";
    case EndpointKind::kCustom: return "c";
    case EndpointKind::kLANIPv4: return "l";
  }
  return "c";
}

std::string Endpoint::DisplayAddress() const {
  std::string port = std::to_string(Port);
  // Host holds IPv6 text bare, so the brackets are what separate its colons from the one before
  // the port.
  if (Kind == EndpointKind::kIPv6) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

base::OrderedJson Endpoint::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["host"] = Host;
  j["port"] = Port;
  j["kind"] = std::string(EndpointKindText(Kind));
  return j;
}

std::vector<Endpoint> SortEndpoints(const std::vector<Endpoint>& in) {
  std::vector<Endpoint> out = in;
  std::stable_sort(out.begin(), out.end(), [](const Endpoint& a, const Endpoint& b) {
    // Compares kind, then host, then port, a strict ordering as std::stable_sort requires. Host
    // order is textual, not numeric: "2001:db8::10" comes before "2001:db8::2".
    if (a.Priority() != b.Priority()) return a.Priority() < b.Priority();
    if (a.Host == b.Host) return a.Port < b.Port;
    return a.Host < b.Host;
  });
  return out;
}

std::vector<Endpoint> BuildProfileEndpoints(const EndpointInputs& in) {
  std::vector<Endpoint> eps;
  // Returns early, so loopback mode ignores every input but the port.
  if (in.loopback_only) {
    eps.push_back({"::1", in.port, EndpointKind::kIPv6});
    eps.push_back({"127.0.0.1", in.port, EndpointKind::kLANIPv4});
    return SortEndpoints(eps);
  }
  for (const std::string& a : in.global_ipv6s) eps.push_back({a, in.port, EndpointKind::kIPv6});
  if (!in.external_ipv4.empty()) {
    // The STUN port is skipped when a usable UPnP mapping already covers the same number, which
    // would list one address twice. With relay port 49295, STUN port 40000 and UPnP on a single
    // NAT, both ports are listed.
    if (in.stun_external_port != 0 &&
        (in.double_nat || !in.upnp_ipv4_mapped || in.stun_external_port != in.port)) {
      eps.push_back({in.external_ipv4, in.stun_external_port, EndpointKind::kExternalIPv4});
    }
    // A UPnP mapping counts only without double NAT. Otherwise the relay port is listed just as a
    // fallback, when STUN gave no port.
    if (in.upnp_ipv4_mapped && !in.double_nat) {
      eps.push_back({in.external_ipv4, in.port, EndpointKind::kExternalIPv4});
    } else if (in.stun_external_port == 0) {
      eps.push_back({in.external_ipv4, in.port, EndpointKind::kExternalIPv4});
    }
  }
  if (!in.custom_host.empty()) eps.push_back({in.custom_host, in.port, EndpointKind::kCustom});
  if (!in.lan_ipv4.empty()) eps.push_back({in.lan_ipv4, in.port, EndpointKind::kLANIPv4});
  return SortEndpoints(eps);
}

namespace {

// <, > and & only ever occur inside JSON strings, so escaping them in the
// compact text escapes exactly the string contents.
std::string EscapeHTMLChars(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  // Going byte by byte is sound for UTF-8, since the bytes of a multi-byte character never equal
  // an ASCII one.
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string SignalField(const std::string& signal_url) {
  std::string s = base::Trim(signal_url);
  if (s.empty()) return s;
  base::Result<SignalURL> n = NormalizeSignalURL(s);
  // A setting that fails to normalise still goes out, trimmed but otherwise as written; only a
  // blank one drops the key.
  if (!n.ok()) return s;
  if (n->off) return "off";
  return n->joined;
}

}  // namespace

std::string PairingPayloadJSON(const Profile& p, bool qr_form) {
  std::vector<Endpoint> eps = SortEndpoints(p.Endpoints);
  std::string name = p.Name;
  if (qr_form) {
    std::vector<Endpoint> kept;
    size_t ipv6 = 0;
    for (const Endpoint& e : eps) {
      // The counter moves only for IPv6 entries. As the list is already sorted, the lowest-sorting
      // addresses stay, and other kinds pass without limit.
      if (e.Kind == EndpointKind::kIPv6 && ++ipv6 > kQRMaxIPv6Endpoints) continue;
      kept.push_back(e);
    }
    eps = std::move(kept);
    name = base::TruncateCodePoints(base::RepairUTF8(name), kQRNameMaxCodePoints);
  }
  // Keys keep their insertion order, so the order of the assignments below is the order in the
  // link.
  base::OrderedJson j = base::OrderedJson::object();
  j["v"] = 1;
  j["id"] = p.ID;
  j["n"] = name;
  j["k"] = base::Base64URLEncode(p.Secret);
  j["p"] = p.Port;
  base::OrderedJson e = base::OrderedJson::array();
  for (const Endpoint& ep : eps) {
    base::OrderedJson entry = base::OrderedJson::array();
    entry.push_back(std::string(EndpointKindCode(ep.Kind)));
    entry.push_back(ep.Host);
    // The port is text here, making each entry three strings, while "p" above is a number.
    entry.push_back(std::to_string(ep.Port));
    e.push_back(std::move(entry));
  }
  j["e"] = std::move(e);
  std::string s = SignalField(p.SignalURL);
  if (!s.empty()) j["s"] = s;
  std::string_view pl = CompactToken(p.Platform);
  if (!pl.empty()) j["pl"] = std::string(pl);
  // Escaping must follow the dump; done earlier, the dump would escape the added backslashes
  // again.
  return EscapeHTMLChars(base::DumpJson(j));
}

std::string Profile::PairingURL() const {
  return std::string(kPairingURLPrefix) + base::Base64URLEncode(PairingPayloadJSON(*this, false));
}

std::string Profile::QRPairingURL() const {
  return std::string(kPairingURLPrefix) + base::Base64URLEncode(PairingPayloadJSON(*this, true));
}

}  // namespace ombrix::profile
