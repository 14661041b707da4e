// Opening the relay's UDP port on the home router, whichever way the router
// allows: UPnP IGD first (it also gives the WAN address, the router's name
// and IPv6 pinholes), then PCP, then NAT-PMP. The result names the method
// that worked, so renewal and removal use the same one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "network/interfaces.h"
#include "network/pcp.h"
#include "network/stun.h"
#include "network/upnp.h"

namespace ombrix::network {

struct PortMappingOptions {
  UPnPOptions upnp;
  bool try_upnp = true;
  bool try_pcp = true;                // PCP, falling back to NAT-PMP
  bool natpmp_only = false;           // skip PCP and speak NAT-PMP at once (diagnosis)
  std::optional<IPv4Bytes> gateway;   // PCP/NAT-PMP server; default: the LAN interface's default gateway
  uint16_t pcp_port = kPCPPort;
  uint32_t lifetime_seconds = 3600;   // asked of PCP/NAT-PMP
};

struct PortMappingResult {
  std::string Method;          // "upnp", "pcp", "natpmp"; "" when nothing worked
  std::string ExternalIPv4;    // public WAN address the router reported; "" when unknown or non-public
  std::string RouterWANIPv4;   // what the router reported, public or not (for double-NAT detection)
  uint16_t ExternalPort = 0;
  uint32_t LifetimeSeconds = 0;  // 0 with a mapping: permanent (UPnP lease 0)
  std::chrono::seconds RenewAfter{0};  // renew before this much time has passed (0: no renewal needed)
  UPnPResult UPnP;             // the UPnP run (pinholes, router name), also when another method mapped
  std::optional<GatewayMapping> Gateway;  // the PCP / NAT-PMP mapping

  bool Mapped() const { return !Method.empty(); }
};

PortMappingResult MapRelayPort(std::stop_token stop, const LANInfo& lan, uint16_t port,
                               const std::vector<std::string>& ipv6s, const PortMappingOptions& opt = {});

// Removes the mapping made by MapRelayPort (for a clean stop). UPnP removes
// only a mapping the router lists for this relay's LAN address.
bool UnmapRelayPort(std::stop_token stop, const LANInfo& lan, const PortMappingResult& m,
                    const PortMappingOptions& opt = {});

// Renews the mapping m in place with one exchange of the method that made
// it (UPnP AddPortMapping on the known service, PCP / NAT-PMP with the same
// nonce and port suggestion), without discovery. False when the router
// refused or did not answer; m then keeps its old values.
bool RenewRelayPortMapping(std::stop_token stop, const LANInfo& lan, uint16_t port, PortMappingResult& m,
                           const PortMappingOptions& opt = {});

// Another NAT sits in front of the home router: the router's WAN address
// is known and either non-public (private, CGNAT, link-local) or differs
// from the address the STUN servers saw. Without a WAN address: false.
bool IsDoubleNAT(std::string_view router_wan, const std::optional<STUNResult>& stun);

}  // namespace ombrix::network
