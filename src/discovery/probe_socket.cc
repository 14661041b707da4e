/*
 * Wraps one IPv4 UDP socket together with a wake descriptor, so that a blocking receive can be
 * ended at once by a stop request. Open creates both and hands them to a move-only style owner
 * that closes them. RecvUntil polls the two descriptors until a datagram, the deadline or a stop;
 * its stop callback writes to the wake descriptor from the stopping thread. The free functions add
 * a sleep that can be stopped, strict address parsing, and a netmask lookup over this machine's
 * interfaces.
 */
#include "discovery/probe_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include "network/interfaces.h"
#include "network/socket.h"

namespace ombrix::discovery::detail {
namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// An eventfd takes exactly an 8-byte number, a pipe any byte. The result can be ignored: a write
// refused because the pipe is full means the read end is readable already.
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
  // Port 0 lets the system pick a free port; LocalEndpoint tells which one.
  std::string local = ":0";
  std::string_view ip = base::TrimView(bind_ip);
  if (!ip.empty()) {
    // Parsed strictly; the parsed address (an IPv4-mapped form unmapped) is
    // what gets bound.
    auto parsed = network::IPAddr::Parse(ip);
    if (!parsed || !parsed->Unmap().is_v4()) {
      return base::Err("listen udp4 " + base::SanitizeText(ip, 64) + ":0: invalid address");
    }
    local = parsed->Unmap().ToString() + ":0";
  }
  auto sock = network::ListenUDP4OnInterface(local, iface);
  if (!sock.ok()) return sock.error();
  // From here the raw descriptor must be closed by hand on failure, until the ProbeSocket returned
  // below owns it.
  int fd = sock->release();
#ifdef __linux__
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // An eventfd is both ends in one, so the two members hold the same number; Close relies on
  // comparing them.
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
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Err(ErrnoText("eventfd", err));
  }
  return ProbeSocket(fd, wake, wake_wr);
}

// The source is left with -1 in each member, so its destructor closes nothing.
ProbeSocket::ProbeSocket(ProbeSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      wake_fd_(std::exchange(o.wake_fd_, -1)),
      wake_wr_(std::exchange(o.wake_wr_, -1)) {}

ProbeSocket& ProbeSocket::operator=(ProbeSocket&& o) noexcept {
  // Without this check a self-move would close the descriptors it is meant to keep.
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
  // Closing an eventfd twice could hit an unrelated descriptor that was given the same number in
  // between.
  if (wake_wr_ >= 0 && wake_wr_ != wake_fd_) ::close(wake_wr_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = wake_fd_ = wake_wr_ = -1;
}

// Sends one datagram, starting again when a signal interrupts the call. An endpoint without an
// IPv4 form is refused before anything is sent.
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

bool ProbeSocket::EnableBroadcast() { return network::EnableBroadcast(fd_); }

// Gives a default endpoint when the address cannot be read.
network::UDPEndpoint ProbeSocket::LocalEndpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  auto ep = network::UDPEndpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return ep ? *ep : network::UDPEndpoint{};
}

// Writes n and from only when it returns kDatagram. The object must stay in place during the call,
// because the callback holds this.
ProbeSocket::Recv ProbeSocket::RecvUntil(base::MonoTime deadline, std::stop_token stop,
                                         std::span<uint8_t> buf, size_t* n,
                                         network::UDPEndpoint* from) {
  std::stop_callback on_stop(stop, [this] { WakeFD(wake_wr_); });
  for (;;) {
    if (stop.stop_requested()) return Recv::kStopped;
    auto now = base::MonoClock::now();
    if (now >= deadline) return Recv::kTimeout;
    // Rounded up: 0.4 ms left becomes 1. Rounding down would give poll a zero wait and spin until
    // the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Keeps the value within int for poll. A longer wait takes several rounds: 150 s runs as 60,
    // 60 and 30.
    if (left > 60000) left = 60000;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int pr = ::poll(fds, 2, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Recv::kError;
    }
    // Checked before reading, so a stop wins over a datagram that arrived together with it.
    if (stop.stop_requested()) return Recv::kStopped;
    // After a plain timeout the top of the loop decides whether the deadline has passed. POLLERR
    // goes on to the receive call, which reports the error.
    if (pr == 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;

    auto r = network::RecvFrom(fd_, buf, 0);
    switch (r.status) {
      case network::RecvStatus::kOk:
        *from = r.from;
        *n = r.size;
        return Recv::kDatagram;
      case network::RecvStatus::kTruncated:
        // A datagram cut by the buffer is never a whole reply: drop it.
        return Recv::kTruncated;
      case network::RecvStatus::kTimeout:
      case network::RecvStatus::kInterrupted:
        continue;
      case network::RecvStatus::kClosed:
      case network::RecvStatus::kError:
        return Recv::kError;
    }
    return Recv::kError;
  }
}

// True when the full time passed, false when stopped. A zero or negative duration does not wait
// but still reports a stop.
bool SleepFor(base::Duration d, std::stop_token stop) {
  if (d <= base::Duration::zero()) return !stop.stop_requested();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds: the wait ends by time or by stop; tell them
  // apart by the token.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::optional<uint32_t> StrictIPv4U32(std::string_view text) {
  auto a = network::IPAddr::Parse(text);
  if (!a) return std::nullopt;
  network::IPAddr v4 = a->Unmap();
  if (!v4.is_v4()) return std::nullopt;
  return v4.v4_u32();
}

bool IsPrivateOrLoopback(uint32_t a) {
  return network::IsPrivateLANIPv4(network::IPAddr::V4U32(a), /*allow_loopback=*/true);
}

std::string LocalNetmaskFor(std::string_view local_ip, std::string_view target_ip) {
  auto parse = [](std::string_view t) { return StrictIPv4U32(base::TrimView(t)).value_or(0); };
  uint32_t l = parse(local_ip), t = parse(target_ip);
  if (l == 0 && t == 0) return "";
  std::string exact, holding;
  for (const auto& iface : network::collectInterfaceSnapshots().Interfaces) {
    for (const auto& a : iface.IPv4) {
      if (!a.netmask) continue;
      uint32_t addr = network::IPv4ToU32(a.addr);
      uint32_t m = network::IPv4ToU32(*a.netmask);
      if (l != 0 && addr == l && exact.empty()) exact = network::FormatIPv4U32(m);
      // A zero mask would match every target, so it is left out.
      if (t != 0 && m != 0 && (addr & m) == (t & m) && holding.empty()) {
        holding = network::FormatIPv4U32(m);
      }
    }
  }
  return !exact.empty() ? exact : holding;
}

}  // namespace ombrix::discovery::detail
