#include "discovery/probe_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/strings.h"

namespace ombrix::discovery::detail {
namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

void WakeFD(int fd) {
#ifdef __linux__
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof(one));
  (void)r;
#else
  char b = 1;
  ssize_t r = ::write(fd, &b, 1);
  (void)r;
#endif
}

}  // namespace

base::Result<ProbeSocket> ProbeSocket::Open(std::string_view bind_ip, std::string_view iface) {
  network::IPAddr addr = network::IPAddr::V4U32(0);
  std::string_view ip = base::TrimView(bind_ip);
  if (!ip.empty()) {
    auto parsed = network::IPAddr::Parse(ip);
    if (!parsed || !parsed->Unmap().is_v4()) {
      return base::Err("listen udp4 " + std::string(ip) + ":0: invalid IPv4 address");
    }
    addr = parsed->Unmap();
  }
  network::UDPEndpoint local(addr, 0);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(ErrnoText("socket", errno));
  std::string name = base::Trim(iface);
  if (!name.empty()) {
    // Best effort, as with every interface binding: a vanished interface
    // leaves a working unbound socket.
#ifdef SO_BINDTODEVICE
    (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                       static_cast<socklen_t>(name.size()));
#endif
  }
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(&ss, AF_INET);
  if (len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Err(ErrnoText(("listen udp4 " + local.ToString()).c_str(), err));
  }
#ifdef __linux__
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wake_wr = wake;
#else
  int pipefds[2] = {-1, -1};
  int wake = -1, wake_wr = -1;
  if (::pipe(pipefds) == 0) {
    wake = pipefds[0];
    wake_wr = pipefds[1];
    ::fcntl(wake, F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_wr, F_SETFD, FD_CLOEXEC);
    ::fcntl(wake_wr, F_SETFL, O_NONBLOCK);
  }
#endif
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::Err(ErrnoText("eventfd", err));
  }
  return ProbeSocket(fd, wake, wake_wr);
}

ProbeSocket::ProbeSocket(ProbeSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      wake_fd_(std::exchange(o.wake_fd_, -1)),
      wake_wr_(std::exchange(o.wake_wr_, -1)) {}

ProbeSocket& ProbeSocket::operator=(ProbeSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    wake_fd_ = std::exchange(o.wake_fd_, -1);
    wake_wr_ = std::exchange(o.wake_wr_, -1);
  }
  return *this;
}

ProbeSocket::~ProbeSocket() { Close(); }

void ProbeSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_wr_ >= 0 && wake_wr_ != wake_fd_) ::close(wake_wr_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = wake_fd_ = wake_wr_ = -1;
}

base::Status ProbeSocket::SendTo(const network::UDPEndpoint& to, std::span<const uint8_t> data) {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(&ss, AF_INET);
  if (len == 0) return base::Err("write udp " + to.ToString() + ": address not IPv4");
  for (;;) {
    ssize_t r = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), len);
    if (r >= 0) return base::OkStatus();
    if (errno == EINTR) continue;
    return base::Err(ErrnoText(("write udp " + to.ToString()).c_str(), errno));
  }
}

base::Status ProbeSocket::SendTo(const network::UDPEndpoint& to, std::string_view data) {
  return SendTo(to, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                             data.size()));
}

bool ProbeSocket::EnableBroadcast() {
  int one = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) == 0;
}

network::UDPEndpoint ProbeSocket::LocalEndpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  auto ep = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return ep ? *ep : network::UDPEndpoint{};
}

ProbeSocket::Recv ProbeSocket::RecvUntil(base::MonoTime deadline, std::stop_token stop,
                                         std::span<uint8_t> buf, size_t* n,
                                         network::UDPEndpoint* from) {
  std::stop_callback on_stop(stop, [this] { WakeFD(wake_wr_); });
  for (;;) {
    if (stop.stop_requested()) return Recv::kStopped;
    auto now = base::MonoClock::now();
    if (now >= deadline) return Recv::kTimeout;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left > 60000) left = 60000;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int pr = ::poll(fds, 2, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Recv::kError;
    }
    if (stop.stop_requested()) return Recv::kStopped;
    if (pr == 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;

    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t r = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Recv::kError;
    }
    // A datagram cut by the buffer is never a whole reply: drop it.
    if (msg.msg_flags & MSG_TRUNC) return Recv::kTruncated;
    auto ep = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss),
                                                 msg.msg_namelen);
    *from = ep ? *ep : network::UDPEndpoint{};
    *n = static_cast<size_t>(r);
    return Recv::kDatagram;
  }
}

bool SleepFor(base::Duration d, std::stop_token stop) {
  if (d <= base::Duration::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

std::string LocalNetmaskFor(std::string_view local_ip, std::string_view target_ip) {
  auto local = network::IPAddr::Parse(base::TrimView(local_ip));
  auto target = network::IPAddr::Parse(base::TrimView(target_ip));
  uint32_t l = local && local->Unmap().is_v4() ? local->Unmap().v4_u32() : 0;
  uint32_t t = target && target->Unmap().is_v4() ? target->Unmap().v4_u32() : 0;
  if (l == 0 && t == 0) return "";
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return "";
  std::string exact, holding;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    if (i->ifa_addr->sa_family != AF_INET || i->ifa_netmask->sa_family != AF_INET) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (l != 0 && a == l && exact.empty()) exact = network::FormatIPv4U32(m);
    if (t != 0 && m != 0 && (a & m) == (t & m) && holding.empty()) {
      holding = network::FormatIPv4U32(m);
    }
  }
  ::freeifaddrs(ifs);
  return !exact.empty() ? exact : holding;
}

}  // namespace ombrix::discovery::detail
