/*
 * Token buckets decide whether a reply may go out, and a timestamp per address decides whether a
 * probe line may be logged. A reply check finds or creates the bucket of its address, credits the
 * time passed, then spends one token or refuses. Unproven replies must also pass one shared
 * bucket, while proven ones use a separate table and skip it. The caller supplies the time, and
 * both kinds of table are capped and pruned of entries too old to matter.
 */
#include "relay/reply_limiter.h"

#include <algorithm>
#include <chrono>

namespace ombrix::relay {

void ReplyLimiter::refill(bucket& b, double rate, double burst, base::MonoTime now) {
  // A default time marks a bucket that was never used, which starts full.
  if (b.last == base::MonoTime{}) {
    b.tokens = burst;
  } else if (now > b.last) {
    // At rate 10 and burst 20, a bucket at 3 tokens holds 8 after 0.5 s and stops at 20 after 5 s.
    b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.last).count() * rate);
  }
  // Never moved back, or an earlier now would let the same interval be credited twice.
  b.last = std::max(b.last, now);
}

ReplyLimiter::bucket* ReplyLimiter::bucketFor(bucketMap& m, const network::IPAddr& key,
                                              double rate, double burst, base::MonoTime now) {
  auto it = m.find(key);
  if (it == m.end()) {
    if (m.size() >= kMaxReplyBuckets) {
      // Forget addresses whose bucket has refilled completely: they hold no
      // information any more.
      const base::Duration full = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(burst / rate));
      // Both per-address budgets refill in 2 s (20 / 10 and 40 / 20), so a bucket untouched that
      // long equals a new one.
      for (auto b = m.begin(); b != m.end();) {
        b = (now - b->second.last >= full) ? m.erase(b) : std::next(b);
      }
      if (m.size() >= kMaxReplyBuckets) return nullptr;
    }
    it = m.emplace(key, bucket{}).first;
  }
  refill(it->second, rate, burst, now);
  return &it->second;
}

bool ReplyLimiter::allow(const network::UDPEndpoint& to, base::MonoTime now, bool proven) {
  const network::IPAddr key = to.ip.Unmap();
  if (proven) {
    bucket* b = bucketFor(provenBuckets_, key, kProvenRepliesPerSecPerAddr, kProvenReplyBurstPerAddr, now);
    if (!b || b->tokens < 1) return false;
    b->tokens -= 1;
    return true;
  }
  refill(total_, kUnprovenRepliesPerSecTotal, kUnprovenReplyBurstTotal, now);
  // Checked before the lookup, so an exhausted total adds no bucket. Tokens are taken only once
  // both checks pass, so a refused address does not drain the total.
  if (total_.tokens < 1) return false;
  bucket* b = bucketFor(buckets_, key, kUnprovenRepliesPerSecPerAddr, kUnprovenReplyBurstPerAddr, now);
  if (!b || b->tokens < 1) return false;
  b->tokens -= 1;
  total_.tokens -= 1;
  return true;
}

void ReplyLimiter::reset() {
  buckets_.clear();
  provenBuckets_.clear();
  total_ = {};
}

void ProbeLogThrottle::prune(base::MonoTime now) {
  for (auto it = lastAt_.begin(); it != lastAt_.end();) {
    // An entry dated after now is dropped too; kept, it would silence its address until the clock
    // caught up.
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
