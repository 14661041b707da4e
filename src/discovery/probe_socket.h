// Internal to the discovery module (not part of its API): the one IPv4 UDP
// socket a probe, wake or Wake-on-LAN call owns, with reads that wait until
// a deadline and wake at once when the caller's stop_token fires, and the
// IPv4 address checks that probing and waking share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "network/addr.h"

namespace ombrix::discovery::detail {

class ProbeSocket {
 public:
  // Opens an IPv4 UDP socket bound to bind_ip (strict IPv4 or IPv4-mapped
  // text; "" = any) port 0, tied to iface when one is named.
  static base::Result<ProbeSocket> Open(std::string_view bind_ip, std::string_view iface);

  ProbeSocket(ProbeSocket&& o) noexcept;
  ProbeSocket& operator=(ProbeSocket&& o) noexcept;
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  ~ProbeSocket();

  base::Status SendTo(const network::UDPEndpoint& to, std::span<const uint8_t> data);
  base::Status SendTo(const network::UDPEndpoint& to, std::string_view data);
  bool EnableBroadcast();
  network::UDPEndpoint LocalEndpoint() const;

  enum class Recv {
    kDatagram,   // *n bytes in buf from *from
    kTruncated,  // a datagram larger than buf arrived and was dropped
    kTimeout,    // the deadline passed
    kStopped,    // the stop_token fired
    kError,      // any other read error
  };
  // Waits until a datagram arrives, the deadline passes or stop fires.
  Recv RecvUntil(base::MonoTime deadline, std::stop_token stop, std::span<uint8_t> buf,
                 size_t* n, network::UDPEndpoint* from);

 private:
  ProbeSocket(int fd, int wake_fd, int wake_wr) : fd_(fd), wake_fd_(wake_fd), wake_wr_(wake_wr) {}
  void Close();
  int fd_ = -1;
  int wake_fd_ = -1;  // polled beside fd_; readable once stop fired
  int wake_wr_ = -1;  // written by the stop callback (== wake_fd_ for an eventfd)
};

// The IPv4 address (host order) of strict IPv4 or IPv4-mapped IPv6 text; no
// octal, padded or shortened forms.
std::optional<uint32_t> StrictIPv4U32(std::string_view text);

// 10/8, 172.16/12, 192.168/16 and loopback: the only sources a console reply
// may come from and the only unicast Wake-on-LAN targets (a console lives on
// the home LAN; loopback serves the relay's loopback-only mode and tests).
bool IsPrivateOrLoopback(uint32_t a);

// The outcome of a burst of repeated sends (WAKEUP, Wake-on-LAN): success
// once any datagram went out, else the last send's error, else "cancelled"
// (stopped before the first send).
class SendBurst {
 public:
  void Add(const base::Status& st) {
    if (st.ok()) {
      any_ok_ = true;
    } else {
      last_err_ = st.error();
    }
  }
  base::Status Outcome() const {
    if (any_ok_) return base::OkStatus();
    if (last_err_) return *last_err_;
    return base::Err("cancelled");
  }

 private:
  bool any_ok_ = false;
  std::optional<base::Error> last_err_;
};

// Sleeps for d unless stop fires first; false when stopped.
bool SleepFor(base::Duration d, std::stop_token stop);

// The netmask ("a.b.c.d") of the local interface address equal to local_ip,
// else of an interface whose subnet holds target_ip; "" when none matches.
std::string LocalNetmaskFor(std::string_view local_ip, std::string_view target_ip);

}  // namespace ombrix::discovery::detail
