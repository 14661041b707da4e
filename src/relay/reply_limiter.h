// Pairing-key replies (pong, hello-ack) are rate-limited per source
// address, so replayed probes or hellos cannot make the relay a reflector:
// a sender that has not proven itself gets a small budget per address and
// shares an overall one; a proven session address (which a replayer can
// spoof as well) gets a larger budget of its own, far above what a real
// phone sends, and is not held back by the overall budget. Also the
// throttle of the per-address probe log line.
//
// Not locked itself: the relay's mu guards both (every method: mu held).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "network/addr.h"

namespace ombrix::relay {

inline constexpr double kUnprovenRepliesPerSecPerAddr = 10;
inline constexpr double kUnprovenReplyBurstPerAddr = 20;
inline constexpr double kUnprovenRepliesPerSecTotal = 200;
inline constexpr double kUnprovenReplyBurstTotal = 400;
inline constexpr double kProvenRepliesPerSecPerAddr = 20;
inline constexpr double kProvenReplyBurstPerAddr = 40;
inline constexpr size_t kMaxReplyBuckets = 4096;
inline constexpr size_t kMaxPingLogEntries = 1024;

class ReplyLimiter {
 public:
  // True (and takes a token of the address, and of the total unless
  // proven) when a reply to this address may go out now. proven: the
  // address is that of a session that sent a valid session datagram.
  bool allow(const network::UDPEndpoint& to, base::MonoTime now, bool proven = false);
  void reset();
  size_t trackedAddresses() const { return buckets_.size() + provenBuckets_.size(); }

 private:
  struct bucket {
    double tokens = 0;
    base::MonoTime last{};
  };
  using bucketMap = std::unordered_map<network::IPAddr, bucket>;
  static void refill(bucket& b, double rate, double burst, base::MonoTime now);
  // The address's bucket (refilled), or null when the table is full of
  // addresses that still hold information.
  static bucket* bucketFor(bucketMap& m, const network::IPAddr& key, double rate, double burst,
                           base::MonoTime now);

  bucketMap buckets_;
  bucketMap provenBuckets_;
  bucket total_;
};

// At most one probe log line per address every 2 s, in bounded memory.
class ProbeLogThrottle {
 public:
  // True (and records now) when a line for addrText may be logged.
  bool allow(const std::string& addrText, base::MonoTime now);
  void reset() { lastAt_.clear(); }
  size_t size() const { return lastAt_.size(); }

 private:
  void prune(base::MonoTime now);
  std::unordered_map<std::string, base::MonoTime> lastAt_;
};

}  // namespace ombrix::relay
