// ombrix-netinfo: shows what the network facilities see on this machine
// (the LAN choice, global IPv6 addresses, proxy tunnels) and sends or
// receives single test datagrams with the socket helpers. Used by the
// namespace tests and for diagnosing a machine by hand.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network/interfaces.h"
#include "network/socket.h"

namespace net = ombrix::network;

namespace {

using Args = std::vector<std::string>;

// Gives back 2, so a command can end with `return Usage()` when its operands are wrong; 1 is the
// status for a socket or device that could not be set up.
int Usage() {
  std::fprintf(stderr,
               "usage: ombrix-netinfo [--force IFACE] <command> [args]\n"
               "  lan                      the chosen LAN interface and address\n"
               "  ipv6 [LIMIT]             global IPv6 addresses in order\n"
               "  ipv6map                  global IPv6 address -> interface\n"
               "  proxy                    proxy tunnel interfaces (198.18.0.0/15)\n"
               "  snapshot                 every interface with its flags and addresses\n"
               "  send DEST [--ttl N] [--df] [--size N] [--tag T] [--bind LOCAL] [--iface I] [--then-plain T]\n"
               "  recv LOCAL MS [--iface I] [--buf N]   print datagrams for MS milliseconds\n"
               "  rebind IFACE1 IFACE2     bind a socket to IFACE1, then try IFACE2\n"
               "  hold-tun NAME SECONDS    attach to a tun device so it has carrier\n");
  return 2;
}

// Takes the word after the first match, whatever it looks like: in `send D --ttl 3` the value of
// --ttl is "3". A name that comes last has no value and gives def, and writing the bound as i + 1
// also keeps an empty list from wrapping around.
std::string Opt(const Args& a, const std::string& name, const std::string& def = "") {
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == name) return a[i + 1];
  }
  return def;
}

// Compares whole words at every position, so a switch such as --df may stand before or after the
// options that take values.
bool Flag(const Args& a, const std::string& name) {
  for (const auto& s : a) {
    if (s == name) return true;
  }
  return false;
}

// Having no LAN is a valid answer here: it prints "lan none" and still exits with 0, so a script
// has to read the text and not the status.
int CmdLan() {
  auto lan = net::ActiveLANIPv4();
  if (!lan) {
    std::printf("lan none\n");
    return 0;
  }
  std::printf("lan %s %s %s %d %s %s\n", lan->Interface.c_str(), lan->IP.c_str(), lan->Netmask.c_str(),
              lan->PrefixLength, lan->Subnet.c_str(), lan->Broadcast.c_str());
  return 0;
}

int CmdIPv6(const Args& a) {
  // a[0] is the command itself, so the limit is a[1]. atoi turns a word that is no number into 0,
  // which is passed on as it stands.
  int limit = a.size() > 1 ? std::atoi(a[1].c_str()) : 6;
  for (const auto& s : net::GlobalIPv6Addresses(limit)) std::printf("ipv6 %s\n", s.c_str());
  return 0;
}

int CmdIPv6Map() {
  for (const auto& [addr, iface] : net::GlobalIPv6InterfaceMap()) std::printf("ipv6map %s %s\n", addr.c_str(), iface.c_str());
  return 0;
}

int CmdProxy() {
  auto names = net::TUNProxyInterfaces(net::collectInterfaceSnapshots(), net::CurrentOSName());
  // Both sources must agree: the names picked from a fresh snapshot and the library's own verdict.
  // If either says no, the answer is "inactive".
  if (names.empty() || !net::IsTUNProxyActive()) {
    std::printf("proxy inactive\n");
    return 0;
  }
  std::printf("proxy active");
  for (const auto& n : names) std::printf(" %s", n.c_str());
  std::printf("\n");
  return 0;
}

int CmdSnapshot() {
  auto snap = net::collectInterfaceSnapshots();
  std::printf("default4 %s\ndefault6 %s\n", snap.DefaultRouteV4Interface.c_str(), snap.DefaultRouteV6Interface.c_str());
  for (const auto& i : snap.Interfaces) {
    // Each flag carries its own leading space, so one that is not set leaves no gap: `iface eth0
    // index=2 up running`.
    std::printf("iface %s index=%u%s%s%s%s\n", i.Name.c_str(), i.Index, i.Up ? " up" : "", i.Running ? " running" : "",
                i.Loopback ? " loopback" : "", i.PointToPoint ? " p2p" : "");
    // An IPv4 address may come without a netmask, and then "-" holds the column.
    for (const auto& a : i.IPv4) {
      std::printf("  inet %s mask %s\n", net::FormatIPv4(a.addr).c_str(),
                  a.netmask ? net::FormatIPv4(*a.netmask).c_str() : "-");
    }
    for (const auto& a : i.IPv6) {
      std::printf("  inet6 %s/%d flags 0x%x\n", net::FormatIPv6(a.addr).c_str(), a.prefix_len, a.flags);
    }
  }
  return 0;
}

// Builds "tag|" and fills it with dots up to size; CmdRecv cuts at the '|' to get the tag back.
// The size is a minimum: ("x", 5) gives "x|...", but ("hello", 3) still gives the six bytes
// "hello|".
std::vector<uint8_t> Payload(const std::string& tag, size_t size) {
  std::string s = tag + "|";
  if (s.size() < size) s.append(size - s.size(), '.');
  return {s.begin(), s.end()};
}

int CmdSend(const Args& a) {
  if (a.size() < 2) return Usage();
  auto dest = net::UDPEndpoint::Parse(a[1]);
  if (!dest) {
    std::fprintf(stderr, "bad destination %s\n", a[1].c_str());
    return 2;
  }
  // The default is the wildcard address with port 0, in the destination's family, so the kernel
  // picks a free port. The socket below is opened for that same family.
  std::string bind = Opt(a, "--bind", dest->is_v6() ? "[::]:0" : ":0");
  std::string iface = Opt(a, "--iface");
  auto sock = dest->is_v6() ? net::ListenUDP6OnlyOnInterface(bind, iface) : net::ListenUDP4OnInterface(bind, iface);
  if (!sock.ok()) {
    std::fprintf(stderr, "%s\n", sock.error_text().c_str());
    return 1;
  }
  size_t size = static_cast<size_t>(std::atoi(Opt(a, "--size", "32").c_str()));
  std::string tag = Opt(a, "--tag", "x");
  std::vector<uint8_t> p = Payload(tag, size);
  bool ok;
  // --df is looked at first, so a --ttl given along with it has no effect.
  if (Flag(a, "--df")) {
    ok = net::SendToDontFragment(sock->fd(), p, *dest);
  } else if (!Opt(a, "--ttl").empty()) {
    ok = net::SendToWithTTL(sock->fd(), p, *dest, std::atoi(Opt(a, "--ttl").c_str()));
  } else {
    ok = net::SendTo(sock->fd(), p, *dest);
  }
  std::printf("sent %s %s\n", tag.c_str(), ok ? "ok" : "fail");
  // The second datagram leaves through the same socket with a plain SendTo, so the receiver can
  // see whether the TTL or DF setting of the first send still holds.
  std::string plain = Opt(a, "--then-plain");
  if (!plain.empty()) {
    bool ok2 = net::SendTo(sock->fd(), Payload(plain, size), *dest);
    std::printf("sent %s %s\n", plain.c_str(), ok2 ? "ok" : "fail");
  }
  // A failed send also ends with 0; the result is in the "ok" or "fail" of the printed line.
  return 0;
}

int CmdRecv(const Args& a) {
  if (a.size() < 3) return Usage();
  // The opening bracket decides the family: "[::]:9000" listens on IPv6, ":9000" on IPv4.
  bool v6 = !a[1].empty() && a[1][0] == '[';
  auto sock = v6 ? net::ListenUDP6OnlyOnInterface(a[1], Opt(a, "--iface"))
                 : net::ListenUDP4OnInterface(a[1], Opt(a, "--iface"));
  if (!sock.ok()) {
    std::fprintf(stderr, "%s\n", sock.error_text().c_str());
    return 1;
  }
  // Flushed at once, because stdout to a pipe is buffered in blocks: a script can wait for "ready"
  // before it sends.
  std::printf("ready\n");
  std::fflush(stdout);
  int total = std::atoi(a[2].c_str());
  std::vector<uint8_t> buf(static_cast<size_t>(std::atoi(Opt(a, "--buf", "65536").c_str())));
  // One fixed end on the steady clock. Each receive waits only for what is left, so with MS 1000 a
  // datagram at 300 ms leaves about 700 ms for the next and traffic can't stretch the run.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    net::RecvResult r = net::RecvFrom(sock->fd(), buf, static_cast<int>(left));
    if (r.status == net::RecvStatus::kTimeout) break;
    if (r.status == net::RecvStatus::kInterrupted) continue;
    // A cut datagram is still reported, as "truncated"; any other status that gets this far ends
    // the loop.
    if (r.status != net::RecvStatus::kOk && r.status != net::RecvStatus::kTruncated) break;
    std::string s(reinterpret_cast<char*>(buf.data()), r.size);
    // Without a '|' find gives npos, and the whole text is taken as the tag.
    std::string tag = s.substr(0, s.find('|'));
    std::printf("%s %s %zu from %s\n", r.status == net::RecvStatus::kOk ? "got" : "truncated", tag.c_str(), r.size,
                r.from.ToString().c_str());
    std::fflush(stdout);
  }
  return 0;
}

int CmdRebind(const Args& a) {
  if (a.size() < 3) return Usage();
  auto sock = net::ListenUDP4OnInterface(":0", a[1]);
  if (!sock.ok()) return 1;
  std::printf("first %s\n", net::BoundInterface(sock->fd()).c_str());
  auto b = net::BindFDToInterface(sock->fd(), false, a[2]);
  const char* text = b == net::InterfaceBinding::kBound           ? "bound"
                     : b == net::InterfaceBinding::kNeedsRecreate ? "needs-recreate"
                                                                   : "failed";
  // The name is read back from the socket after the attempt, so the line shows the binding really
  // in force, also when the result is "needs-recreate" or "failed".
  std::printf("rebind %s now %s\n", text, net::BoundInterface(sock->fd()).c_str());
  return 0;
}

// The carrier lasts only while the descriptor is open, so the process attaches and then sleeps
// with it open.
int CmdHoldTun(const Args& a) {
  if (a.size() < 3) return Usage();
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("/dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // snprintf cuts a longer name to 15 characters and keeps the closing zero that the kernel
  // interface needs.
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", a[1].c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  // The kernel writes the final name back into ifr, so a pattern such as "tun%d" is printed as the
  // device it became.
  std::printf("holding %s\n", ifr.ifr_name);
  std::fflush(stdout);
  int secs = std::atoi(a[2].c_str());
  // Anything outside 1 to 300 becomes 60, not the nearest limit: 600 holds for 60 seconds, and so
  // does a word that is no number.
  if (secs < 1 || secs > 300) secs = 60;
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a(argv + 1, argv + argc);
  // Recognised only as the first word, and applied before the command runs. The erase moves the
  // command to a[0]; `--force eth0` alone leaves an empty list and ends in Usage.
  if (a.size() >= 2 && a[0] == "--force") {
    net::SetBindInterface(a[1]);
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.empty()) return Usage();
  const std::string& cmd = a[0];
  if (cmd == "lan") return CmdLan();
  if (cmd == "ipv6") return CmdIPv6(a);
  if (cmd == "ipv6map") return CmdIPv6Map();
  if (cmd == "proxy") return CmdProxy();
  if (cmd == "snapshot") return CmdSnapshot();
  if (cmd == "send") return CmdSend(a);
  if (cmd == "recv") return CmdRecv(a);
  if (cmd == "rebind") return CmdRebind(a);
  if (cmd == "hold-tun") return CmdHoldTun(a);
  return Usage();
}
