// ombrix-reach: what the relay's reachability facilities find from this
// machine, one JSON object per line. Used by the namespace tests and for
// looking at a home network by hand:
//   stun  - public address and port of a bound socket, symmetric NAT
//   map   - open the port on the router (UPnP, PCP, NAT-PMP), optionally
//           wait for one datagram on it, optionally remove the mapping
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "network/interfaces.h"
#include "network/port_mapping.h"
#include "network/socket.h"
#include "network/stun.h"

namespace net = ombrix::network;
using ombrix::base::OrderedJson;

namespace {

using Args = std::vector<std::string>;

// Returns 2 so that callers can tell a wrong command line from a command that ran and found
// nothing, which returns 1.
int Usage() {
  std::fprintf(stderr,
               "usage: ombrix-reach <command> [options]\n"
               "  stun --bind LOCAL [--servers H:P,...] [--timeout-ms N]\n"
               "       servers default to OMBRIX_STUN_SERVERS, else the built-in list\n"
               "  map --bind LOCAL [--method auto|upnp|pcp|natpmp] [--ssdp-port N] [--gateway IP]\n"
               "      [--lifetime S] [--wait-ms N] [--delete]\n"
               "       maps LOCAL's port; with --wait-ms prints the first datagram that arrives\n"
               "       on the socket within N ms; --delete removes the mapping afterwards\n");
  return 2;
}

// The first match wins, and the word after it is taken as the value whatever it looks like. A name
// in last place has no value and yields def; writing the bound as i + 1 also keeps an empty list
// from underflowing.
std::string Opt(const Args& a, const std::string& name, const std::string& def = "") {
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == name) return a[i + 1];
  }
  return def;
}
bool Flag(const Args& a, const std::string& name) {
  for (const auto& s : a) {
    if (s == name) return true;
  }
  return false;
}
void Print(const OrderedJson& j) {
  std::printf("%s\n", ombrix::base::DumpJson(j).c_str());
  // Flushed per line so that a reader on a pipe sees the map result while the command is still
  // waiting for a datagram.
  std::fflush(stdout);
}

int CmdSTUN(const Args& a) {
  auto sock = net::ListenUDP4OnInterface(Opt(a, "--bind", ":0"), "");
  if (!sock.ok()) {
    std::fprintf(stderr, "bind: %s\n", sock.error_text().c_str());
    return 1;
  }
  // Looks for the option itself rather than for a non-empty value, so a list that was given is
  // always parsed and never silently replaced by the configured servers.
  auto servers = a.end() != std::find(a.begin(), a.end(), "--servers") ? net::ParseSTUNServerList(Opt(a, "--servers"))
                                                                       : net::ConfiguredSTUNServers();
  if (!servers.ok()) {
    std::fprintf(stderr, "servers: %s\n", servers.error_text().c_str());
    return 2;
  }
  const auto timeout = std::chrono::milliseconds(std::atoi(Opt(a, "--timeout-ms", "1800").c_str()));
  // The query goes out on the bound socket because a NAT mapping belongs to the local port that
  // sent the packet; another socket could show a different public port.
  auto r = net::QuerySTUNOnSocket(sock->fd(), *servers, timeout, {});
  OrderedJson j;
  if (r) {
    j["ip"] = r->IP;
    j["port"] = r->Port;
    j["symmetric"] = r->Symmetric;
    j["answers"] = r->Answers;
  } else {
    j["ip"] = nullptr;
  }
  // Classified even without an answer, so the nat key is present in both outcomes while port,
  // symmetric and answers are not.
  j["nat"] = std::string(net::NATMappingName(net::ClassifyNATMapping(r)));
  Print(OrderedJson{{"stun", j}});
  return r ? 0 : 1;
}

int CmdMap(const Args& a) {
  auto lan = net::ActiveLANIPv4();
  if (!lan) {
    std::fprintf(stderr, "no LAN interface\n");
    return 1;
  }
  auto sock = net::ListenUDP4OnInterface(Opt(a, "--bind", ":0"), "");
  if (!sock.ok()) {
    std::fprintf(stderr, "bind: %s\n", sock.error_text().c_str());
    return 1;
  }
  // Read back from the socket, since port 0 in --bind lets the system choose and the router needs
  // the real number.
  const uint16_t port = sock->LocalEndpoint()->port;
  net::PortMappingOptions opt;
  const std::string method = Opt(a, "--method", "auto");
  // auto turns on UPnP and PCP; natpmp turns on try_pcp together with natpmp_only; an unknown
  // method leaves all three off.
  opt.try_upnp = method == "auto" || method == "upnp";
  opt.try_pcp = method == "auto" || method == "pcp" || method == "natpmp";
  opt.natpmp_only = method == "natpmp";
  // Text that does not parse as a port or address leaves the option at its own default instead of
  // ending the command.
  if (auto p = net::ParsePort(Opt(a, "--ssdp-port", "1900"))) opt.upnp.ssdp_port = *p;
  if (auto g = net::ParseIPv4(Opt(a, "--gateway"))) opt.gateway = *g;
  opt.lifetime_seconds = static_cast<uint32_t>(std::atoi(Opt(a, "--lifetime", "3600").c_str()));
  auto m = net::MapRelayPort({}, *lan, port, {}, opt);
  OrderedJson j;
  j["lan"] = lan->IP;
  j["port"] = port;
  j["method"] = m.Method;
  j["external_ip"] = m.ExternalIPv4;
  j["external_port"] = m.ExternalPort;
  j["router_wan"] = m.RouterWANIPv4;
  j["lifetime"] = m.LifetimeSeconds;
  j["renew_after"] = m.RenewAfter.count();
  j["router"] = m.UPnP.RouterDescription;
  Print(OrderedJson{{"map", j}});
  // Zero, a negative number or text without leading digits skips the wait. The socket has stayed
  // open since before the mapping, so a datagram arriving in between can already be queued on it.
  if (auto wait = std::atoi(Opt(a, "--wait-ms", "0").c_str()); wait > 0) {
    std::vector<uint8_t> buf(2048);
    auto r = net::RecvFrom(sock->fd(), buf, wait);
    OrderedJson rj;
    if (r.status == net::RecvStatus::kOk) {
      rj["data"] = std::string(buf.begin(), buf.begin() + r.size);
      rj["from"] = r.from.ToString();
    } else {
      rj["data"] = nullptr;
    }
    Print(OrderedJson{{"received", rj}});
  }
  // Runs after the wait, as removing the mapping earlier would close the path the datagram needs.
  if (Flag(a, "--delete") && m.Mapped()) {
    Print(OrderedJson{{"deleted", net::UnmapRelayPort({}, *lan, m, opt)}});
  }
  // The exit code reflects the mapping alone: a wait that timed out or a failed removal shows only
  // in the printed lines.
  return m.Mapped() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first because argv[1] and the range starting at argv + 2 need at least two entries.
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  Args a(argv + 2, argv + argc);
  if (cmd == "stun") return CmdSTUN(a);
  if (cmd == "map") return CmdMap(a);
  return Usage();
}
