/*
 * Decides which endpoints of a knock may be punched and whether a knock id is new.
 * FilterKnockEndpoints parses each host as an IP literal, unmaps it, applies the IPv4 or IPv6
 * rules and drops repeats. SeenKnocks keeps a map for lookup and a queue in arrival order for
 * expiry, both changed under one mutex. The queue is trimmed only from its front, so callers must
 * pass times that do not go backwards.
 */
#include "signaling/knock_guard.h"

#include <set>

#include "base/strings.h"
#include "network/interfaces.h"

namespace ombrix::signaling {

namespace {

// The ends are handled apart because shifting a 32-bit value by 32 is undefined in C++. Prefix 24
// gives 0xFFFFFF00.
uint32_t Mask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~((1u << (32 - prefix)) - 1);
}

bool AllowedIPv4(const network::IPAddr& ip, const std::optional<IPv4Subnet>& lan) {
  const uint32_t v = ip.v4_u32();
  const uint8_t first = static_cast<uint8_t>(v >> 24);
  if (first == 0 || first == 127 || first >= 224) return false;  // 0/8, loopback, multicast, 240/4, broadcast
  if (network::IsNonPublicIPv4(ip)) {
    if (!lan) return false;
    const auto b = ip.v4();
    if (!lan->Contains(b)) return false;
    // In a /31 both addresses are usable hosts, and in a /32 the single address equals both
    // network and broadcast, so this test would refuse them all.
    if (lan->prefix < 31 && (b == lan->Broadcast() || b == lan->network)) return false;
  }
  return true;
}

bool AllowedIPv6(const network::IPAddr& ip) {
  const auto b = ip.v6();
  if (ip.IsUnspecified() || ip.IsLoopback()) return false;
  if (b[0] == 0xff) return false;                          // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace

bool IPv4Subnet::Contains(const network::IPv4Bytes& ip) const {
  const uint32_t m = Mask(prefix);
  return (network::IPv4ToU32(ip) & m) == (network::IPv4ToU32(network) & m);
}

network::IPv4Bytes IPv4Subnet::Broadcast() const {
  return network::IPv4FromU32((network::IPv4ToU32(network) & Mask(prefix)) | ~Mask(prefix));
}

std::vector<KnockTarget> FilterKnockEndpoints(const std::vector<profile::Endpoint>& endpoints,
                                              const std::optional<IPv4Subnet>& lan) {
  std::vector<KnockTarget> out;
  std::set<network::UDPEndpoint> seen;
  for (const profile::Endpoint& e : endpoints) {
    // The cap counts accepted targets, so refused or repeated entries do not use up places.
    if (out.size() >= kMaxKnockEndpoints) break;
    if (e.Port == 0) continue;
    std::string host = base::Trim(e.Host);
    auto parsed = network::IPAddr::Parse(host);
    if (!parsed) continue;
    network::IPAddr ip = parsed->Unmap();
    if (ip.is_v4() ? !AllowedIPv4(ip, lan) : !AllowedIPv6(ip)) continue;
    network::UDPEndpoint addr(ip, e.Port);
    if (!seen.insert(addr).second) continue;
    KnockTarget t{e, addr};
    t.endpoint.Host = host;
    out.push_back(std::move(t));
  }
  return out;
}

void SeenKnocks::ExpireLocked(base::MonoTime now) {
  while (!order_.empty() && now - order_.front().first >= memory_) {
    auto it = seen_.find(order_.front().second);
    if (it != seen_.end() && it->second == order_.front().first) seen_.erase(it);
    order_.pop_front();
  }
}

bool SeenKnocks::FirstSeen(std::string_view id, base::MonoTime now) {
  std::lock_guard<std::mutex> lk(mu_);
  ExpireLocked(now);
  std::string key(id);
  if (seen_.count(key) != 0) return false;
  // The empty check ends the loop even when capacity_ is 0.
  while (seen_.size() >= capacity_ && !order_.empty()) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  seen_.emplace(key, now);
  order_.emplace_back(now, std::move(key));
  return true;
}

void SeenKnocks::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  order_.clear();
  seen_.clear();
}

size_t SeenKnocks::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seen_.size();
}

}  // namespace ombrix::signaling
