// Linux interface snapshot: names, flags and addresses from getifaddrs, the
// IPv6 per-address flags from a netlink RTM_GETADDR dump (or
// /proc/net/if_inet6 when netlink is unavailable), and the default-route
// interfaces from /proc/net/route and /proc/net/ipv6_route.
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/file.h"
#include "network/interfaces.h"
#include "network/linux/procfs.h"

namespace ombrix::network {

namespace {

// The index is part of the key because one address, a link-local fe80::1 for example, can exist on
// several interfaces at once. The defaulted comparison supplies the ordering std::map needs.
struct V6Key {
  unsigned ifindex;
  IPv6Bytes addr;
  auto operator<=>(const V6Key&) const = default;
};

// Both sources store the flags here as raw IFA_F_* bits; collectInterfaceSnapshots translates them
// when it copies them out.
struct V6Info {
  uint32_t ifa_flags;
  int prefix_len;
};

// One netlink dump of the IPv6 addresses. Nothing when netlink fails.
std::optional<std::map<V6Key, V6Info>> DumpIPv6AddrFlags() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  // With a one-second limit on each receive, a reply that never arrives makes recv fail and the
  // dump return nothing, instead of blocking the caller.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_INET6;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    ::close(fd);
    return std::nullopt;
  }

  std::map<V6Key, V6Info> out;
  // The messages are read in place through nlmsghdr pointers, so the buffer needs that type's
  // alignment.
  alignas(nlmsghdr) char buf[32768];
  bool done = false;
  // Bounded: a dump of a few thousand addresses fits in far fewer reads.
  for (int reads = 0; reads < 4096 && !done; ++reads) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // An interrupted receive is retried, but it still uses up one of the 4096 reads.
    if (n < 0 && errno == EINTR) continue;
    // A timeout, error or empty read discards what was gathered so far, so the caller falls back
    // to the proc file rather than using part of a dump.
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    size_t len = static_cast<size_t>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      // The break leaves only the walk through this buffer; done is what ends the outer receive
      // loop.
      if (nh->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      // The length test must come before the cast, as a shorter message would not hold a whole
      // ifaddrmsg.
      if (nh->nlmsg_type != RTM_NEWADDR || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
      if (ifa->ifa_family != AF_INET6) continue;
      // The header field has only 8 bits, so this is a starting value that an IFA_FLAGS attribute
      // replaces below. A bit such as 0x200 can arrive only through the attribute.
      uint32_t flags = ifa->ifa_flags;
      std::optional<IPv6Bytes> addr, local;
      int rta_len = static_cast<int>(IFA_PAYLOAD(nh));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rta_len); rta = RTA_NEXT(rta, rta_len)) {
        size_t plen = RTA_PAYLOAD(rta);
        if ((rta->rta_type == IFA_ADDRESS || rta->rta_type == IFA_LOCAL) && plen == 16) {
          IPv6Bytes b{};
          std::memcpy(b.data(), RTA_DATA(rta), 16);
          (rta->rta_type == IFA_ADDRESS ? addr : local) = b;
        } else if (rta->rta_type == IFA_FLAGS && plen == sizeof(uint32_t)) {
          std::memcpy(&flags, RTA_DATA(rta), sizeof(uint32_t));  // the full 32-bit word
        }
      }
      // On point-to-point links IFA_LOCAL is the own address.
      std::optional<IPv6Bytes> own = local ? local : addr;
      // A message with neither address attribute adds nothing, and a repeated key keeps the latest
      // values.
      if (own) out[V6Key{ifa->ifa_index, *own}] = V6Info{flags, ifa->ifa_prefixlen};
    }
  }
  ::close(fd);
  // Running out of reads before NLMSG_DONE means the map may be incomplete, which counts as
  // failure.
  if (!done) return std::nullopt;
  return out;
}

// A successful dump is used even when it is empty; the proc file is read only after a netlink
// failure. If that file can't be read either, the map is empty and the snapshot still lists its
// IPv6 addresses, without flags from here.
std::map<V6Key, V6Info> IPv6AddrFlags() {
  if (auto nl = DumpIPv6AddrFlags()) return *nl;
  std::map<V6Key, V6Info> out;
  auto file = base::ReadWholeFile("/proc/net/if_inet6", 4 << 20);
  if (file.outcome != base::ReadOutcome::kOk) return out;
  for (const auto& a : linux_net::ParseIfInet6(file.data)) {
    out[V6Key{a.ifindex, a.addr}] = V6Info{a.ifa_flags, a.prefix_len};
  }
  return out;
}

// A failed read becomes an empty string, which the route parsers turn into "no default route".
std::string ReadProc(const char* path) {
  auto file = base::ReadWholeFile(path, 4 << 20);
  return file.outcome == base::ReadOutcome::kOk ? file.data : std::string();
}

}  // namespace

InterfacesSnapshot collectInterfaceSnapshots() {
  InterfacesSnapshot snap;
  ifaddrs* list = nullptr;
  // On failure the snapshot goes back without interfaces, and the default routes are not looked
  // up.
  if (::getifaddrs(&list) != 0) return snap;
  std::map<V6Key, V6Info> v6flags = IPv6AddrFlags();

  // getifaddrs returns an entry per address, so one interface can appear many times. The map holds
  // positions rather than pointers because push_back may move the elements of the vector.
  std::map<std::string, size_t> by_name;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || ifa->ifa_name[0] == '\0') continue;
    std::string name = ifa->ifa_name;
    // The size before push_back is the position the new element will get. For a known name,
    // emplace changes nothing and returns the position stored earlier.
    auto [it, inserted] = by_name.emplace(name, snap.Interfaces.size());
    if (inserted) {
      InterfaceSnapshot s;
      s.Name = name;
      s.Index = ::if_nametoindex(name.c_str());
      s.Up = (ifa->ifa_flags & IFF_UP) != 0;
      s.Running = (ifa->ifa_flags & IFF_RUNNING) != 0;
      s.Loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      s.PointToPoint = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
      snap.Interfaces.push_back(std::move(s));
    }
    // This reference is taken after the push_back above, which could have invalidated an earlier
    // one.
    InterfaceSnapshot& s = snap.Interfaces[it->second];
    // An entry without an address has still registered its interface, so interfaces with no
    // addresses appear in the snapshot.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, ifa->ifa_addr, sizeof(in));
      IPv4IfAddr a;
      std::memcpy(a.addr.data(), &in.sin_addr, 4);
      if (ifa->ifa_netmask != nullptr && ifa->ifa_netmask->sa_family == AF_INET) {
        sockaddr_in m{};
        std::memcpy(&m, ifa->ifa_netmask, sizeof(m));
        IPv4Bytes mb{};
        std::memcpy(mb.data(), &m.sin_addr, 4);
        a.netmask = mb;
      }
      s.IPv4.push_back(a);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, ifa->ifa_addr, sizeof(in6));
      IPv6IfAddr a;
      std::memcpy(a.addr.data(), &in6.sin6_addr, 16);
      // The two sources are read at different moments, so an address may be missing from the map.
      // It is then still listed, with flags and prefix length left at their initial values.
      auto f = v6flags.find(V6Key{s.Index, a.addr});
      if (f != v6flags.end()) {
        a.flags = linux_net::TranslateIfaFlags(f->second.ifa_flags);
        a.prefix_len = f->second.prefix_len;
      }
      s.IPv6.push_back(a);
    }
  }
  ::freeifaddrs(list);

  snap.DefaultRouteV4Interface = linux_net::DefaultRouteV4FromProc(ReadProc("/proc/net/route"));
  snap.DefaultRouteV6Interface = linux_net::DefaultRouteV6FromProc(ReadProc("/proc/net/ipv6_route"));
  return snap;
}

}  // namespace ombrix::network
