// UPnP Internet Gateway Device client: SSDP discovery of the home router,
// its description, and SOAP requests that open the relay's UDP port on the
// router's WAN side (IPv4) and IPv6 firewall pinholes.
//
// Everything the router sends is outside input. A gateway is trusted only
// as far as it stays on the LAN: an SSDP reply must come from inside the LAN
// subnet, its LOCATION must be plain http on that same address, and every
// control URL must stay on the description's host and port. HTTP goes
// straight to the router (no proxy, no redirects, bounded time and size).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "network/addr.h"
#include "network/interfaces.h"

namespace ombrix::network {

inline constexpr const char* kUPnPMappingDescription = "Ombrix";

struct UPnPOptions {
  uint16_t ssdp_port = 1900;                                 // tests point discovery at a stand-in
  std::chrono::milliseconds discovery_window{2000};
  std::chrono::milliseconds http_timeout{4000};              // per exchange
  size_t max_body = 256 * 1024;
  uint32_t lease_seconds = 3600;
};

struct UPnPService {
  std::string ServiceType;
  std::string ControlURL;  // absolute, on the description's host and port
  friend bool operator==(const UPnPService&, const UPnPService&) = default;
};

// What a later call (renewal, delete on Stop) needs to reach the router again.
struct UPnPGateway {
  std::string Location;  // the description URL
  UPnPService WAN;       // WANIPConnection or WANPPPConnection
};

struct UPnPResult {
  std::string WANIPv4;     // the router's answer when it is an IPv4 address (may be private/CGNAT)
  std::string ExternalIPv4;  // WANIPv4 only when it is public; never CGNAT, private or 0.0.0.0
  bool IPv4Mapped = false;
  uint32_t LeaseSeconds = 0;  // of the IPv4 mapping: 3600, or 0 (permanent) after fault 725
  bool IPv6Pinhole = false;
  std::string RouterDescription;  // friendlyName
  std::optional<UPnPGateway> Gateway;  // set when a WAN service was found
};

// Discovery, description, external address, port mapping and pinholes.
// Never fails; missing parts stay empty or false.
UPnPResult SetupUPnP(std::stop_token stop, const std::vector<std::string>& ipv6s, uint16_t port,
                     const LANInfo& lan, const UPnPOptions& opt = {});

// Removes the relay's UDP mapping of port, but only when the router reports
// this relay's LAN address as its internal client. True when it was removed.
bool DeleteUPnPPortMapping(std::stop_token stop, const UPnPGateway& gw, uint16_t port, const LANInfo& lan,
                           const UPnPOptions& opt = {});

// The WAN address may be shown to phones as external: a strictly parsed
// IPv4 that is neither private, loopback, CGNAT, link-local, 0/8 nor
// multicast/reserved.
bool WANCountsAsExternal(std::string_view ip);

// ---------------------------------------------------------------------------
// Pieces (exposed for tests and fuzzing).

std::vector<std::string> gatewayCandidates(const LANInfo& lan);
std::string BuildSSDPSearch();  // the 137-byte M-SEARCH
// The LOCATION header value of an SSDP reply (name case-insensitive, value
// trimmed), when it is a URL with a non-empty host without ':'.
std::optional<std::string> extractSSDPHeaderLocation(std::string_view reply);
// The reply's location when the sender lies in the LAN subnet and the
// location is http on exactly the sender's address.
std::optional<std::string> AcceptSSDPReply(std::string_view reply, const UDPEndpoint& from, const LANInfo& lan);

struct HTTPURL {
  std::string scheme, host, path;  // path with query
  uint16_t port = 0;
};
// An absolute http/https URL (curl's parser); port filled from the scheme.
std::optional<HTTPURL> ParseHTTPURL(std::string_view url);
// rel resolved against base (absolute rel stays as it is); nothing when it
// does not parse.
std::optional<std::string> ResolveURL(std::string_view base, std::string_view rel);

// Services of a description: base = URLBase when present and parsable, else
// the location; only control URLs that resolve to http on the location's
// host and port are kept.
std::vector<UPnPService> parseServices(std::string_view xml, std::string_view location);

// Trimmed text of the first element named exactly tag (no namespace
// prefix); "" when absent or the XML does not parse.
std::string tagValue(std::string_view tag, std::string_view xml);

std::string BuildSOAPBody(std::string_view service_type, std::string_view action,
                          const std::vector<std::pair<std::string, std::string>>& args);

struct SOAPOutcome {
  bool transport_ok = false;  // an HTTP answer came back
  long status = 0;
  bool success = false;       // HTTP 200 with the <action>Response element and no fault
  bool fault = false;         // a SOAP Fault / UPnPError element
  int fault_code = 0;         // errorCode, -1 when missing or not a number
  std::string body;
};
// Reads a SOAP answer (status and body) for action.
SOAPOutcome ReadSOAPAnswer(long status, std::string body, std::string_view action);

struct HTTPResponse {
  long status = 0;
  std::string body;
};
// One exchange with libcurl: http only, no proxy, no redirects, bounded by
// timeout and stop, body at most max_body bytes (more is an error).
base::Result<HTTPResponse> httpRequest(std::stop_token stop, std::string_view method, std::string_view url,
                                       std::string_view body, const std::vector<std::string>& headers,
                                       std::chrono::milliseconds timeout, size_t max_body);

SOAPOutcome soapCall(std::stop_token stop, const UPnPService& svc, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& args, const UPnPOptions& opt);

// AddPortMapping with the fault rules: 725 (permanent leases only) retries
// with lease 0; 718 (conflict) deletes and re-adds only a mapping whose
// internal client is lan_ip; anything else fails.
// *lease_used receives the lease of the mapping made.
bool addPortMapping(std::stop_token stop, const UPnPService& svc, uint16_t port, std::string_view lan_ip,
                    const UPnPOptions& opt, uint32_t* lease_used = nullptr);

// SSDP search from the LAN address; the first acceptable location.
std::optional<std::string> findIGDLocation(std::stop_token stop, const LANInfo& lan,
                                           const std::vector<std::string>& candidates, const UPnPOptions& opt);

}  // namespace ombrix::network
