/*
 * Opens and binds UDP sockets, sends datagrams with or without their own TTL, and receives them
 * against a deadline. Both listeners go through Listen, which parses the address, sets the
 * options, binds, and hands the descriptor out inside an owning UDPSocket. The send and receive
 * functions take a bare descriptor and keep no state of their own, so the owner has to stay open
 * while they run. SendToWithTTL falls back to SendTo when the TTL cannot be attached, and the
 * errno stored by RecvFrom can be passed to IsFatalSocketReadError to decide whether to go on
 * reading.
 */
#include "network/socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "network/interfaces.h"
#include "network/send_control.h"

namespace ombrix::network {

// ---------------------------------------------------------------------------
// UDPSocket

UDPSocket::~UDPSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UDPSocket& UDPSocket::operator=(UDPSocket&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its stale
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// Gives up ownership without closing. The move operations and Close depend on fd_ being -1
// afterwards, so that the destructor does not close the same number twice.
int UDPSocket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string UDPSocket::Close() {
  if (fd_ < 0) return "";
  // Ownership ends before close() is called, so even a failed close is not repeated by the
  // destructor, when the number might already belong to another descriptor.
  int fd = release();
  if (::close(fd) != 0) return std::strerror(errno);
  return "";
}

bool UDPSocket::Shutdown() const {
  if (fd_ < 0) return false;
  // An unconnected UDP socket answers ENOTCONN but is shut down all the same
  // (and its blocked readers are woken).
  return ::shutdown(fd_, SHUT_RDWR) == 0 || errno == ENOTCONN;
}

// After a listen on port 0 this is how the port chosen by the kernel becomes known.
std::optional<UDPEndpoint> UDPSocket::LocalEndpoint() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

bool UDPSocket::IsIPv6() const {
  if (fd_ < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET6;
}

// ---------------------------------------------------------------------------
// Listeners

namespace {

// Error texts in the usual lower-case system form ("address already in use").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // The first letter is lowered only if the second is not a capital too, so "Address already in
  // use" changes while a text that starts with an acronym keeps its form.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// ":port", "a.b.c.d:port" (IPv4) or ":port", "[v6]:port" (IPv6).
std::optional<UDPEndpoint> ParseLocal(std::string_view local, bool ipv6) {
  if (!local.empty() && local.front() == ':') {
    auto port = ParsePort(local.substr(1));
    if (!port) return std::nullopt;
    return UDPEndpoint(ipv6 ? IPAddr::V6({}) : IPAddr::V4({}), *port);
  }
  auto ep = UDPEndpoint::Parse(local);
  if (!ep) return std::nullopt;
  // A well-formed address of the other family is refused here, so the caller reports "invalid
  // address" instead of a later bind error.
  if (ipv6 != ep->is_v6()) return std::nullopt;
  return ep;
}

base::Result<UDPSocket> Listen(std::string_view local, std::string_view iface, bool ipv6) {
  const char* net = ipv6 ? "udp6" : "udp4";
  std::string prefix = std::string("listen ") + net + " " + std::string(local) + ": ";
  auto ep = ParseLocal(local, ipv6);
  if (!ep) return base::Err(prefix + "invalid address");
  // sock owns the descriptor from here on, so each early return below closes it.
  UDPSocket sock(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.valid()) return base::Err(prefix + "socket: " + ErrnoText(errno));
  // Best-effort options; their failures leave a working socket.
  if (ipv6) SetIPv6Only(sock.fd());
  // A blank name means no binding was asked for. The result is dropped, so an unknown interface
  // still gives a socket, just not one tied to it.
  if (!base::TrimView(iface).empty()) BindFDToInterface(sock.fd(), ipv6, iface);
  SetInteractiveVideoServiceType(sock.fd(), ipv6);
  SetReceiveBuffer(sock.fd());
  SetSendBuffer(sock.fd());
  sockaddr_storage ss{};
  socklen_t len = ep->ToSockaddr(&ss);
  if (len == 0) return base::Err(prefix + "invalid address");
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Err(prefix + "bind: " + ErrnoText(errno));
  }
  return sock;
}

}  // namespace

base::Result<UDPSocket> ListenUDP4OnInterface(std::string_view local, std::string_view iface) {
  return Listen(local, iface, false);
}

base::Result<UDPSocket> ListenUDP6OnlyOnInterface(std::string_view local, std::string_view iface) {
  return Listen(local, iface, true);
}

// kNeedsRecreate and kFailed both come out as false. A caller that must tell them apart has to use
// BindFDToInterface itself.
bool BindPacketConnToInterface(const UDPSocket& s, bool ipv6, std::string_view iface) {
  if (!s.valid() || base::TrimView(iface).empty()) return false;
  return BindFDToInterface(s.fd(), ipv6, iface) == InterfaceBinding::kBound;
}

bool BindRawSocketToInterface(int fd, bool ipv6, std::string_view iface) {
  if (fd < 0 || base::TrimView(iface).empty()) return false;
  return BindFDToInterface(fd, ipv6, iface) == InterfaceBinding::kBound;
}

// Linux refuses this change once the socket is bound, which is why Listen calls it before bind.
bool SetIPv6Only(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == 0;
}

bool EnableBroadcast(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0;
}

// ---------------------------------------------------------------------------
// Sends

namespace {

// Only EINTR is retried. Other failures return at once with errno intact, which SendTo needs to
// choose its second attempt.
ssize_t SendToRaw(int fd, std::span<const uint8_t> data, const sockaddr_storage& ss, socklen_t len) {
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

bool SendTo(int fd, std::span<const uint8_t> data, const UDPEndpoint& to) {
  if (fd < 0 || !to.valid()) return false;
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(&ss);
  ssize_t n = SendToRaw(fd, data, ss, len);
  if (n < 0 && (errno == EAFNOSUPPORT || errno == EINVAL)) {
    // The endpoint's family differs from the socket's: an IPv4 endpoint on
    // an IPv6 socket goes in mapped form, a mapped one on IPv4 unmapped.
    int other = to.is_v4() ? AF_INET6 : AF_INET;
    // ss is rewritten in the other family's form. A length of 0 means the address has no such
    // form, as with a true IPv6 address on an IPv4 socket.
    len = to.ToSockaddr(&ss, other);
    if (len == 0) return false;
    n = SendToRaw(fd, data, ss, len);
  }
  // An empty datagram counts as sent, because 0 bytes out of 0 were handed over.
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

namespace {

// AF_UNSPEC stands for a failed lookup and makes SendToWithTTL use a plain send.
int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

}  // namespace

bool SendToWithTTL(int fd, std::span<const uint8_t> data, const UDPEndpoint& to, int ttl) {
  if (fd < 0 || !to.valid()) return false;
  if (ttl < 1 || ttl > 255) return SendTo(fd, data, to);
  int family = SocketFamily(fd);
  if (family != AF_INET && family != AF_INET6) return SendTo(fd, data, to);
  sockaddr_storage ss{};
  // The address is built for the socket's family from the start, so the retry in the other family
  // that SendTo makes is not needed here.
  socklen_t len = to.ToSockaddr(&ss, family);
  if (len == 0) return false;
  // An IPv4 (or IPv4-mapped) destination takes the IPv4 option even on an
  // IPv6 socket: the kernel sends it through the IPv4 path.
  bool v4_dest = to.ip.Unmap().is_v4();

  ssize_t n = detail::SendWithIntControl(fd, data, &ss, len, v4_dest ? IPPROTO_IP : IPPROTO_IPV6,
                                         v4_dest ? IP_TTL : IPV6_HOPLIMIT, ttl);
  if (n < 0 && (errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    // The system does not take the per-datagram TTL: normal TTL instead.
    return SendTo(fd, data, to);
  }
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

// ---------------------------------------------------------------------------
// Receive

RecvResult RecvFrom(int fd, std::span<uint8_t> buf, int timeout_ms) {
  RecvResult r;
  if (fd < 0) {
    r.status = RecvStatus::kError;
    r.error = EBADF;
    return r;
  }
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so further rounds of the loop share one time budget instead of
  // each starting a new one. The steady clock keeps it independent of changes to the system time.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int flags = 0;
    // With a negative timeout poll is skipped and recvmsg itself does the waiting, with no flags
    // set.
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A used-up budget still gets one poll with 0 ms, so timeout_ms 0 picks up a datagram that
      // is already queued.
      if (left < 0) left = 0;
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0) {
        // A signal is reported rather than retried here, which lets the caller look at its own
        // stop condition first.
        if (errno == EINTR) {
          r.status = RecvStatus::kInterrupted;
          return r;
        }
        r.status = RecvStatus::kError;
        r.error = errno;
        return r;
      }
      if (pr == 0) {
        r.status = RecvStatus::kTimeout;
        return r;
      }
      // poll reports a closed descriptor as an event, not as a failure. Other events, such as
      // POLLERR or POLLHUP, go on to recvmsg, which delivers the actual error or the shutdown.
      if (p.revents & POLLNVAL) {
        r.status = RecvStatus::kError;
        r.error = EBADF;
        return r;
      }
      flags = MSG_DONTWAIT;  // another reader may have taken the datagram
    }
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) {
        r.status = RecvStatus::kInterrupted;
        return r;
      }
      // Reached when poll saw a datagram that was gone by the time of the read. Without a timeout,
      // a socket in non-blocking mode gets kError with EAGAIN instead, which is not a fatal error.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeout_ms >= 0) {
        if (Clock::now() >= deadline) {
          r.status = RecvStatus::kTimeout;
          return r;
        }
        continue;
      }
      r.status = RecvStatus::kError;
      r.error = errno;
      return r;
    }
    // The byte count alone cannot tell: an empty datagram also gives 0, but it comes with a sender
    // address and so a non-zero name length.
    if (n == 0 && msg.msg_namelen == 0) {
      // No datagram and no sender: the socket was shut down.
      r.status = RecvStatus::kClosed;
      r.error = ESHUTDOWN;
      return r;
    }
    // For a truncated datagram n is the part that fitted, so 100 bytes into a 10-byte buffer give
    // size 10.
    r.size = static_cast<size_t>(n);
    if (auto from = UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen)) r.from = *from;
    r.status = (msg.msg_flags & MSG_TRUNC) ? RecvStatus::kTruncated : RecvStatus::kOk;
    return r;
  }
}

// Errors not listed leave the socket usable. ECONNREFUSED, for instance, only reflects an ICMP
// answer to an earlier send.
bool IsFatalSocketReadError(int err) {
  switch (err) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case ESHUTDOWN:
    case EADDRNOTAVAIL:
    case ENXIO:
    case ENODEV:
      return true;
    default:
      return false;
  }
}

}  // namespace ombrix::network
