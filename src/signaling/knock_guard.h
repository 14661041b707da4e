// Guards for incoming knocks: which of a knock's endpoints may be punched,
// and a time-keyed memory of handled knock ids so that a knock replayed
// within its acceptance window is not answered twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "network/addr.h"
#include "profile/profile.h"

namespace ombrix::signaling {

inline constexpr size_t kMaxKnockEndpoints = 8;

// An IPv4 subnet, network address and prefix length (0..32).
struct IPv4Subnet {
  network::IPv4Bytes network{};
  int prefix = 32;
  bool Contains(const network::IPv4Bytes& ip) const;
  // The directed broadcast address (network | ~mask).
  network::IPv4Bytes Broadcast() const;
};

// One endpoint of a knock that may be punched, with its parsed address.
struct KnockTarget {
  profile::Endpoint endpoint;     // as the phone sent it (host trimmed)
  network::UDPEndpoint address;   // IPv4-mapped forms unmapped
};

// The punchable endpoints of a knock, in the knock's order: only IP literals
// (a host name is never resolved: a knock must not make the relay query
// DNS), port 1-65535; never loopback, unspecified, multicast, broadcast,
// 0.0.0.0/8, 240.0.0.0/4, or IPv6 link-local (unusable without a zone);
// a non-public IPv4 address (private, CGNAT, link-local) only inside lan
// (none given: never). Duplicate addresses are kept once, and at most 8
// targets are returned.
std::vector<KnockTarget> FilterKnockEndpoints(const std::vector<profile::Endpoint>& endpoints,
                                              const std::optional<IPv4Subnet>& lan);

// Knock ids handled recently, remembered by time. The relay accepts a knock
// whose creation time is up to 300 s from its clock either way, so one knock
// stays acceptable for up to 600 s after it first arrives; the default
// memory is a little longer than that. Thread-safe.
class SeenKnocks {
 public:
  static constexpr base::Duration kDefaultMemory = std::chrono::seconds(660);
  // Upper bound on remembered ids; knocks are sealed under the pairing key,
  // so only paired phones can add ids. At the bound the oldest is forgotten.
  static constexpr size_t kDefaultCapacity = 4096;

  explicit SeenKnocks(base::Duration memory = kDefaultMemory, size_t capacity = kDefaultCapacity)
      : memory_(memory), capacity_(capacity) {}

  // True when id was not seen within the memory (and records it now); false
  // for a repeat, which is not recorded again (its first time stays).
  bool FirstSeen(std::string_view id, base::MonoTime now);
  void Clear();
  size_t size() const;

 private:
  void ExpireLocked(base::MonoTime now);

  const base::Duration memory_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::pair<base::MonoTime, std::string>> order_;  // oldest first
  std::unordered_map<std::string, base::MonoTime> seen_;
};

}  // namespace ombrix::signaling
