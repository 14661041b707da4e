// Linux forms of the socket options: SO_BINDTODEVICE for interface binding,
// IP_TOS / IPV6_TCLASS + SO_PRIORITY for the service type, SO_RCVBUFFORCE
// where permitted, and the don't-fragment send.
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "network/interfaces.h"
#include "network/send_control.h"
#include "network/socket.h"

namespace ombrix::network {

namespace {

// DSCP AF41 (RFC 4594 multimedia conferencing) in the upper six bits.
constexpr int kInteractiveVideoTOS = 34 << 2;
// Highest SO_PRIORITY an unprivileged process may set (0..6); 5 = video.
constexpr int kInteractiveVideoPriority = 5;

constexpr std::array<int, 5> kReceiveLadder = {4 << 20, 2 << 20, 1 << 20, 512 << 10, 256 << 10};
constexpr std::array<int, 4> kSendLadder = {2 << 20, 1 << 20, 512 << 10, 256 << 10};

int BufferLadder(int fd, int force_opt, int plain_opt, std::span<const int> ladder) {
  bool privileged = true;
  int got = FirstAcceptedSize(ladder, [&](int size) {
    if (!privileged) return false;
    if (::setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof(size)) == 0) return true;
    if (errno == EPERM) privileged = false;
    return false;
  });
  if (got == 0) {
    // Without CAP_NET_ADMIN the kernel caps SO_RCVBUF / SO_SNDBUF at its
    // maximum rather than refusing: asking for the largest size gets the
    // largest the system allows.
    int size = ladder.front();
    if (::setsockopt(fd, SOL_SOCKET, plain_opt, &size, sizeof(size)) != 0) return 0;
  }
  int actual = 0;
  socklen_t len = sizeof(actual);
  if (::getsockopt(fd, SOL_SOCKET, plain_opt, &actual, &len) != 0) return 0;
  return actual;
}

}  // namespace

InterfaceBinding BindFDToInterface(int fd, bool /*ipv6*/, std::string_view iface) {
  std::string name(base::TrimView(iface));
  if (fd < 0 || name.empty() || name.size() >= IF_NAMESIZE) return InterfaceBinding::kFailed;
  if (::if_nametoindex(name.c_str()) == 0) return InterfaceBinding::kFailed;
  std::string current = BoundInterface(fd);
  if (current == name) return InterfaceBinding::kBound;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size() + 1)) == 0) {
    return InterfaceBinding::kBound;
  }
  // Linux lets an unprivileged process bind a socket to a device once, but
  // not move it to another one.
  if (errno == EPERM && !current.empty()) return InterfaceBinding::kNeedsRecreate;
  return InterfaceBinding::kFailed;
}

std::string BoundInterface(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof(name) - 1;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "";
  return std::string(name, strnlen(name, sizeof(name)));
}

bool SetInteractiveVideoServiceType(int fd, bool ipv6) {
  int tos = kInteractiveVideoTOS;
  bool ok = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) == 0
                 : ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0;
  // After IP_TOS, which resets the priority from the TOS value.
  int prio = kInteractiveVideoPriority;
  ok = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio)) == 0 && ok;
  return ok;
}

int SetReceiveBuffer(int fd) { return BufferLadder(fd, SO_RCVBUFFORCE, SO_RCVBUF, kReceiveLadder); }
int SetSendBuffer(int fd) { return BufferLadder(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSendLadder); }

namespace {

bool SendV6DontFrag(int fd, std::span<const uint8_t> data, const UDPEndpoint& to) {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(&ss, AF_INET6);
  if (len == 0) return false;
  ssize_t n = detail::SendWithIntControl(fd, data, &ss, len, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}

// The source address the kernel would pick for dest on this interface.
std::optional<IPv4Bytes> RouteSource(const std::string& device, const IPv4Bytes& dest) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (!device.empty()) {
    ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size() + 1));
  }
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(9);
  std::memcpy(&d.sin_addr, dest.data(), 4);
  std::optional<IPv4Bytes> src;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof(d)) == 0) {
    sockaddr_in l{};
    socklen_t len = sizeof(l);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &len) == 0) {
      IPv4Bytes b{};
      std::memcpy(b.data(), &l.sin_addr, 4);
      src = b;
    }
  }
  ::close(fd);
  return src;
}

// Linux has no per-datagram don't-fragment control message for IPv4, and
// switching IP_MTU_DISCOVER on the shared socket would also change the
// datagrams other threads send meanwhile. So the datagram is built here and
// leaves through its own raw UDP socket with IP_PMTUDISC_DO, from the UDP
// socket's interface, address and port.
bool SendV4DontFrag(int fd, std::span<const uint8_t> data, const UDPEndpoint& to) {
  IPAddr dest = to.ip.Unmap();
  if (!dest.is_v4() || data.size() > 65507) return false;
  sockaddr_storage ls{};
  socklen_t llen = sizeof(ls);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &llen) != 0) return false;
  auto local = UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ls), llen);
  if (!local || local->port == 0) return false;
  std::string device = BoundInterface(fd);
  IPAddr lip = local->ip.Unmap();
  std::optional<IPv4Bytes> src;
  if (lip.is_v4() && !lip.IsUnspecified()) {
    src = lip.v4();
  } else {
    src = RouteSource(device, dest.v4());
  }
  if (!src) return false;

  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (raw < 0) {
    // No CAP_NET_RAW (an ordinary user). A UDP socket in Linux's default
    // path-MTU mode (WANT or DO) already sends every datagram that fits the
    // known path MTU with DF set, so a plain send still behaves as a
    // don't-fragment send for the sizes a path probe can carry; anything
    // else sends nothing.
    int mode = -1;
    socklen_t mlen = sizeof(mode);
    if (::getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &mlen) != 0) return false;
    if (mode != IP_PMTUDISC_WANT && mode != IP_PMTUDISC_DO) return false;
    return SendTo(fd, data, to);
  }
  bool ok = false;
  do {
    // The raw socket would otherwise get a copy of every UDP datagram the
    // host receives; a filter that accepts nothing keeps its queue empty.
    sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog{1, drop_all};
    ::setsockopt(raw, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
    if (!device.empty() &&
        ::setsockopt(raw, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size() + 1)) != 0) {
      break;
    }
    sockaddr_in sb{};
    sb.sin_family = AF_INET;
    std::memcpy(&sb.sin_addr, src->data(), 4);
    if (::bind(raw, reinterpret_cast<sockaddr*>(&sb), sizeof(sb)) != 0) break;
    int pmtu = IP_PMTUDISC_DO;
    if (::setsockopt(raw, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0) break;
    int tos = 0;
    socklen_t tlen = sizeof(tos);
    if (::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &tlen) == 0) ::setsockopt(raw, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));

    std::vector<uint8_t> pkt(8 + data.size());
    uint16_t ulen = static_cast<uint16_t>(pkt.size());
    pkt[0] = static_cast<uint8_t>(local->port >> 8);
    pkt[1] = static_cast<uint8_t>(local->port);
    pkt[2] = static_cast<uint8_t>(to.port >> 8);
    pkt[3] = static_cast<uint8_t>(to.port);
    pkt[4] = static_cast<uint8_t>(ulen >> 8);
    pkt[5] = static_cast<uint8_t>(ulen);
    if (!data.empty()) std::memcpy(pkt.data() + 8, data.data(), data.size());
    IPv4Bytes dst = dest.v4();
    uint32_t sum = SumWords(src->data(), 4, 0);
    sum = SumWords(dst.data(), 4, sum);
    sum += IPPROTO_UDP + ulen;
    sum = SumWords(pkt.data(), pkt.size(), sum);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t csum = static_cast<uint16_t>(~sum);
    if (csum == 0) csum = 0xFFFF;  // 0 would mean "no checksum"
    pkt[6] = static_cast<uint8_t>(csum >> 8);
    pkt[7] = static_cast<uint8_t>(csum);

    sockaddr_in d{};
    d.sin_family = AF_INET;
    std::memcpy(&d.sin_addr, dst.data(), 4);
    ssize_t n;
    do {
      n = ::sendto(raw, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&d), sizeof(d));
    } while (n < 0 && errno == EINTR);
    ok = n >= 0 && static_cast<size_t>(n) == pkt.size();
  } while (false);
  ::close(raw);
  return ok;
}

}  // namespace

bool SendToDontFragment(int fd, std::span<const uint8_t> data, const UDPEndpoint& to) {
  if (fd < 0 || !to.valid()) return false;
  sockaddr_storage ls{};
  socklen_t llen = sizeof(ls);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &llen) != 0) return false;
  if (ls.ss_family == AF_INET6 && to.is_v6() && !to.ip.IsV4Mapped()) return SendV6DontFrag(fd, data, to);
  return SendV4DontFrag(fd, data, to);
}

}  // namespace ombrix::network
