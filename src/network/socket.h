// UDP sockets: interface-bound listeners, socket options, per-datagram
// TTL and don't-fragment sends, and a receive call that reports datagrams
// cut short by the buffer.
//
// Everything is best effort: option helpers return a success flag and never
// log; only creating or binding a listener reports an error text.
// Every descriptor made here is close-on-exec. SO_REUSEADDR is never set:
// on Linux it would let another process take over a relay's UDP port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "network/addr.h"

namespace ombrix::network {

// Owns one datagram socket descriptor. Move-only; closes on destruction.
class UDPSocket {
 public:
  UDPSocket() = default;
  explicit UDPSocket(int fd) : fd_(fd) {}
  ~UDPSocket();
  UDPSocket(UDPSocket&& o) noexcept : fd_(o.release()) {}
  UDPSocket& operator=(UDPSocket&& o) noexcept;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; returns the error text of close(), "" when fine or already closed.
  std::string Close();
  // shutdown(SHUT_RDWR): wakes a thread blocked in RecvFrom on Linux (it then
  // sees RecvStatus::kClosed). Close only once no thread can use the fd.
  bool Shutdown() const;
  // getsockname; nothing when unknown.
  std::optional<UDPEndpoint> LocalEndpoint() const;
  bool IsIPv6() const;  // the socket's family is AF_INET6

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Listeners.
//
// local: ":port" (wildcard), "a.b.c.d:port" for IPv4, "[v6]:port" or
// "[::]:port" / ":port" for IPv6 (port may be 0). iface may be empty.
// Before bind: IPV6_V6ONLY (IPv6 only), the interface binding, the service
// type, the buffer sizes. Failures of those options are ignored (a vanished
// interface leaves a working socket that is not bound to it); only failures
// to create or bind the socket are errors.
base::Result<UDPSocket> ListenUDP4OnInterface(std::string_view local, std::string_view iface);
base::Result<UDPSocket> ListenUDP6OnlyOnInterface(std::string_view local, std::string_view iface);

// ---------------------------------------------------------------------------
// Interface binding (SO_BINDTODEVICE on Linux, IP_BOUND_IF/IPV6_BOUND_IF on
// macOS).

enum class InterfaceBinding {
  kBound,          // bound now (or already bound to this interface)
  kNeedsRecreate,  // bound to another interface and the system refuses to
                   // move it (Linux without CAP_NET_RAW): open a new socket
  kFailed,         // empty or unknown name, or the option failed
};
InterfaceBinding BindFDToInterface(int fd, bool ipv6, std::string_view iface);
// The two design-level forms: true only when the binding was set.
// Re-binding a socket that already carries another interface may need a new
// socket on Linux; callers that must follow an interface change retire the
// socket and listen afresh (see InterfaceBinding::kNeedsRecreate).
bool BindPacketConnToInterface(const UDPSocket& s, bool ipv6, std::string_view iface);
bool BindRawSocketToInterface(int fd, bool ipv6, std::string_view iface);
// The interface a socket is bound to ("" for none or unknown).
std::string BoundInterface(int fd);

// ---------------------------------------------------------------------------
// Options.

bool SetIPv6Only(int fd);
// Interactive video: DSCP AF41 in IP_TOS / IPV6_TCLASS and SO_PRIORITY 5.
bool SetInteractiveVideoServiceType(int fd, bool ipv6);
// Largest accepted of 4, 2, 1 MiB, 512, 256 KiB (receive) and 2, 1 MiB,
// 512, 256 KiB (send). Returns the size the system reports afterwards, or 0.
int SetReceiveBuffer(int fd);
int SetSendBuffer(int fd);
bool EnableBroadcast(int fd);

// The ladder logic on its own: tries each size with try_size and returns the
// first accepted one, or 0. try_size returns whether the system took it.
template <typename TrySize>
int FirstAcceptedSize(std::span<const int> ladder, TrySize&& try_size) {
  for (int size : ladder) {
    if (try_size(size)) return size;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sends. All return true when one datagram was handed to the system whole.
// An IPv4 endpoint on an IPv6 socket is sent in IPv4-mapped form.

bool SendTo(int fd, std::span<const uint8_t> data, const UDPEndpoint& to);

// One datagram with its own time-to-live (IPv4) / hop limit (IPv6), set as a
// control message of this sendmsg only: concurrent and later sends keep the
// socket's default. A ttl outside 1..255 or a system that refuses the
// control message gives a plain send with the default TTL.
bool SendToWithTTL(int fd, std::span<const uint8_t> data, const UDPEndpoint& to, int ttl);

// One datagram that must not be fragmented, without changing the socket for
// other sends:
// - IPv6: an IPV6_DONTFRAG control message on this sendmsg.
// - IPv4: Linux has no per-datagram don't-fragment control message, so the
//   datagram leaves through a short-lived raw UDP socket with
//   IP_PMTUDISC_DO, the same interface, source address and source port as
//   the UDP socket (so NAT mappings and the peer see the relay's port).
//   That needs CAP_NET_RAW; without it the datagram goes out as a plain send
//   when the socket is in Linux's default path-MTU mode (WANT or DO), in
//   which the kernel sets DF on every datagram that fits the known path MTU;
//   otherwise nothing is sent and false returned.
// Returns false when nothing was sent (flag unavailable, too large for the
// path, send error).
bool SendToDontFragment(int fd, std::span<const uint8_t> data, const UDPEndpoint& to);

// ---------------------------------------------------------------------------
// Receive.

enum class RecvStatus {
  kOk,           // one whole datagram in buf[0, size)
  kTruncated,    // the datagram was larger than buf (MSG_TRUNC): drop it
  kTimeout,      // nothing within timeout_ms
  kInterrupted,  // EINTR: retry
  kClosed,       // the socket was shut down (Shutdown()); a closed fd gives kError/EBADF
  kError,        // other error, in `error`
};

struct RecvResult {
  RecvStatus status = RecvStatus::kError;
  size_t size = 0;  // bytes in buf (for kTruncated: the part that fitted)
  UDPEndpoint from;
  int error = 0;    // errno for kError / kClosed
};

// Reads one datagram. timeout_ms < 0 waits without limit (until a datagram,
// a shutdown or an error).
RecvResult RecvFrom(int fd, std::span<uint8_t> buf, int timeout_ms = -1);

// Read errors after which a socket is useless: EBADF, ENOTSOCK, EINVAL,
// ESHUTDOWN, EADDRNOTAVAIL, ENXIO, ENODEV.
bool IsFatalSocketReadError(int err);

}  // namespace ombrix::network
