// Port mapping over UPnP, PCP or NAT-PMP.
#include "network/port_mapping.h"

namespace ombrix::network {
namespace {

// An explicit opt.gateway wins. Otherwise the lookup for the LAN's own interface comes first and
// the one without an interface name is the fallback. When all three give nothing the result is
// empty, and callers stop before any exchange.
std::optional<IPv4Bytes> GatewayFor(const LANInfo& lan, const PortMappingOptions& opt) {
  if (opt.gateway) return opt.gateway;
  if (auto gw = DefaultGatewayIPv4(lan.Interface)) return gw;
  return DefaultGatewayIPv4();
}

// Renewal is due after 45% of the lifetime in whole seconds, so 3600 gives 1620. The product is
// taken in 64 bits because lifetime * 9 no longer fits 32 bits above 477218588. The floor of 1
// matters for lifetimes 1 and 2, which would round to 0 and read as "no renewal needed".
std::chrono::seconds RenewalFor(uint32_t lifetime) {
  if (lifetime == 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max<uint64_t>(1, uint64_t{lifetime} * 9 / 20));
}

}  // namespace

PortMappingResult MapRelayPort(std::stop_token stop, const LANInfo& lan, uint16_t port,
                               const std::vector<std::string>& ipv6s, const PortMappingOptions& opt) {
  PortMappingResult res;
  if (opt.try_upnp) {
    res.UPnP = SetupUPnP(stop, ipv6s, port, lan, opt.upnp);
    // Copied before the IPv4Mapped check, so the addresses UPnP reported survive when it mapped no
    // port and the code goes on to PCP.
    res.RouterWANIPv4 = res.UPnP.WANIPv4;
    res.ExternalIPv4 = res.UPnP.ExternalIPv4;
    if (res.UPnP.IPv4Mapped) {
      res.Method = "upnp";
      res.ExternalPort = port;
      res.LifetimeSeconds = res.UPnP.LeaseSeconds;
      res.RenewAfter = RenewalFor(res.LifetimeSeconds);
      return res;
    }
  }
  auto client = ParseIPv4(lan.IP);
  if (!opt.try_pcp || !client || stop.stop_requested()) return res;
  auto gw = GatewayFor(lan, opt);
  if (!gw) return res;
  GatewayMapping natpmp;
  // Only Method is filled in: passed as the previous mapping, it selects NAT-PMP without a PCP
  // attempt.
  natpmp.Method = "natpmp";
  auto m = MapPortPCPOrNATPMP(MakeUDPGatewayExchange(lan, *gw, stop, opt.pcp_port), *client, port,
                              opt.lifetime_seconds, opt.natpmp_only ? &natpmp : nullptr);
  if (!m.ok()) return res;
  res.Method = m->Method;
  res.ExternalPort = m->ExternalPort;
  res.LifetimeSeconds = m->LifetimeSeconds;
  res.RenewAfter = m->RenewAfter();
  // Without a WAN address from the gateway, the values UPnP may have left above stay in place.
  if (!m->GatewayWANIPv4.empty()) {
    res.RouterWANIPv4 = m->GatewayWANIPv4;
    res.ExternalIPv4 = m->ExternalIPv4;
  }
  // Moved last, because the assignments above still read through m.
  res.Gateway = std::move(m.value());
  return res;
}

bool UnmapRelayPort(std::stop_token stop, const LANInfo& lan, const PortMappingResult& m,
                    const PortMappingOptions& opt) {
  if (m.Method == "upnp") {
    return m.UPnP.Gateway && DeleteUPnPPortMapping(stop, *m.UPnP.Gateway, m.ExternalPort, lan, opt.upnp);
  }
  // This also covers a result where nothing was mapped, since Gateway is then empty.
  if (!m.Gateway) return false;
  auto client = ParseIPv4(lan.IP);
  auto gw = GatewayFor(lan, opt);
  if (!client || !gw) return false;
  return DeletePCPOrNATPMPMapping(MakeUDPGatewayExchange(lan, *gw, stop, opt.pcp_port), *client, *m.Gateway).ok();
}

bool RenewRelayPortMapping(std::stop_token stop, const LANInfo& lan, uint16_t port, PortMappingResult& m,
                           const PortMappingOptions& opt) {
  if (m.Method == "upnp") {
    if (!m.UPnP.Gateway) return false;
    // The lease goes into a local first, so a refused renewal leaves m untouched.
    uint32_t lease = 0;
    if (!addPortMapping(stop, m.UPnP.Gateway->WAN, port, lan.IP, opt.upnp, &lease)) return false;
    m.LifetimeSeconds = lease;
    m.UPnP.LeaseSeconds = lease;
    m.RenewAfter = RenewalFor(lease);
    return true;
  }
  if (!m.Gateway) return false;
  auto client = ParseIPv4(lan.IP);
  auto gw = GatewayFor(lan, opt);
  if (!client || !gw) return false;
  auto r = MapPortPCPOrNATPMP(MakeUDPGatewayExchange(lan, *gw, stop, opt.pcp_port), *client, port,
                              opt.lifetime_seconds, &*m.Gateway);
  if (!r.ok()) return false;
  // The router may grant another external port or lifetime than before, so both are taken over
  // from the reply.
  m.ExternalPort = r->ExternalPort;
  m.LifetimeSeconds = r->LifetimeSeconds;
  m.RenewAfter = r->RenewAfter();
  m.Gateway = std::move(r.value());
  return true;
}

bool IsDoubleNAT(std::string_view router_wan, const std::optional<STUNResult>& stun) {
  if (router_wan.empty()) return false;
  // A non-public WAN address settles the question alone. The STUN answer is needed only for a
  // public one, where a missing or empty answer counts as no double NAT.
  if (IsNonPublicIPv4(router_wan)) return true;
  return stun && !stun->IP.empty() && stun->IP != router_wan;
}

}  // namespace ombrix::network
