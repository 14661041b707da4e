#include "relay/reply_limiter.h"

#include <algorithm>
#include <chrono>

namespace ombrix::relay {

void ReplyLimiter::refill(bucket& b, double rate, double burst, base::MonoTime now) {
  if (b.last == base::MonoTime{}) {
    b.tokens = burst;
  } else if (now > b.last) {
    b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate);
  }
  b.last = std::max(b.last, now);
}

bool ReplyLimiter::allow(const network::UDPEndpoint& to, base::MonoTime now) {
  refill(total_, kUnprovenRepliesPerSecTotal, kUnprovenReplyBurstTotal, now);
  if (total_.tokens < 1) return false;

  network::IPAddr key = to.ip.Unmap();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxReplyBuckets) {
      // Forget addresses whose bucket has refilled completely: they hold no
      // information any more.
      const base::Duration full = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(kUnprovenReplyBurstPerAddr / kUnprovenRepliesPerSecPerAddr));
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        b = (now - b->second.last >= full) ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= kMaxReplyBuckets) return false;
    }
    it = buckets_.emplace(key, bucket{}).first;
  }
  refill(it->second, kUnprovenRepliesPerSecPerAddr, kUnprovenReplyBurstPerAddr, now);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  total_.tokens -= 1;
  return true;
}

void ReplyLimiter::reset() {
  buckets_.clear();
  total_ = {};
}

void ProbeLogThrottle::prune(base::MonoTime now) {
  for (auto it = lastAt_.begin(); it != lastAt_.end();) {
    it = (now - it->second >= std::chrono::seconds(2) || now < it->second) ? lastAt_.erase(it)
                                                                           : std::next(it);
  }
}

bool ProbeLogThrottle::allow(const std::string& addrText, base::MonoTime now) {
  if (lastAt_.size() >= kMaxPingLogEntries / 2) prune(now);
  auto it = lastAt_.find(addrText);
  if (it == lastAt_.end()) {
    if (lastAt_.size() >= kMaxPingLogEntries) return false;
    lastAt_.emplace(addrText, now);
    return true;
  }
  if (now - it->second < std::chrono::seconds(2)) return false;
  it->second = now;
  return true;
}

}  // namespace ombrix::relay
