// The relay's endpoint picture beyond the LAN and IPv6 fields it shares
// with the profile: what STUN saw, what the router said and which port
// mapping this relay holds, when UPnP last ran, and the key of the last
// logged network summary. RelayServer::refreshEndpoints (endpoints.cc)
// fills it; the maintenance task renews the mapping and Stop removes it.
//
// Locks: refreshMu serialises full refreshes, the light binding sync and
// mapping renewal; it is taken before the relay's mu and held across the
// network exchanges. The data fields are read and written under the relay's
// mu only (never across network work). stun has its own lock (a leaf).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "network/interfaces.h"
#include "network/port_mapping.h"
#include "network/stun.h"

namespace ombrix::relay {

// How long a STUN query waits for its answers.
inline constexpr std::chrono::milliseconds kSTUNQueryLimit{1800};
// UPnP runs again after this long even when nothing changed.
inline constexpr base::Duration kUPnPRefreshInterval = std::chrono::minutes(30);

// The network and router calls of the refresh; empty members are the real
// network module (tests put stand-ins here before Start).
struct endpointSeams {
  std::function<std::optional<network::LANInfo>()> activeLAN;
  std::function<std::vector<std::string>()> globalIPv6s;
  std::function<std::map<std::string, std::string>()> ipv6InterfaceMap;
  std::function<bool()> tunProxyActive;
  std::function<network::PortMappingResult(std::stop_token, const network::LANInfo&, uint16_t,
                                           const std::vector<std::string>&)>
      mapPort;
  std::function<bool(std::stop_token, const network::LANInfo&, uint16_t, network::PortMappingResult&)>
      renewPort;
  std::function<bool(std::stop_token, const network::LANInfo&, const network::PortMappingResult&)>
      unmapPort;
  // Replaces the STUN query over the relay's IPv4 socket.
  std::function<std::optional<network::STUNResult>(std::stop_token)> stun;
};

// What one refresh found, as the summary line and its change key show it.
struct netSummaryInput {
  std::string iface;  // interface shown: name, "<forced>(未就绪)" or "?"
  int ipv6Count = 0;
  std::optional<network::STUNResult> stun;
  std::string wan;     // the router's WAN address, "" when unknown
  bool mapped = false;  // the relay's IPv4 port is mapped on the router
  std::string method;   // "upnp", "pcp", "natpmp" or ""
  bool doubleNAT = false;
};
struct netSummary {
  std::string line;
  std::string key;
};
netSummary BuildNetSummary(const netSummaryInput& in);
// "UPnP", "PCP", "NAT-PMP" (the name a user knows the method by).
std::string MappingMethodLabel(const std::string& method);

class EndpointPicture {
 public:
  std::mutex refreshMu;
  network::STUNTransactions stun;
  std::vector<network::STUNServer> stunServers;  // fixed at construction
  endpointSeams seams;

  // Under the relay's mu.
  std::string routerWANIPv4;
  std::string routerDescription;
  bool natSymmetric = false;
  bool upnpIPv6Pinhole = false;
  // The mapping this relay made, with the LAN and port it was made for.
  std::optional<network::PortMappingResult> mapping;
  network::LANInfo mappingLAN;
  uint16_t mappingPort = 0;
  base::MonoTime mappedAt{};
  std::optional<base::MonoTime> lastUPnPRefresh;
  std::optional<base::MonoTime> lastRefreshAt;
  std::string lastNetSummary;
  // The STUN answer of the last refresh, as it came.
  std::optional<network::STUNResult> lastSTUN;

  // The method of the mapping held, "" without one.
  std::string method() const { return mapping && mapping->Mapped() ? mapping->Method : ""; }
  // UPnP (the router exchange) is due: forced, never ran, the LAN address
  // changed, or the last run is older than 30 minutes.
  bool routerDue(const std::string& lanIP, const std::string& storedLAN, bool force,
                 base::MonoTime now) const;
  // A held mapping with a limited lifetime whose renewal time has come.
  bool renewalDue(base::MonoTime now) const;
  // A new run starts with no router knowledge carried over but the
  // description (shown until the next refresh).
  void resetForRun();
};

}  // namespace ombrix::relay
