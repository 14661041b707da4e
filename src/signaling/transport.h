// The signaling transport as the relay sees it: publish host advertisements,
// watch the knock topic, report a status text, a health state and the learned
// server clock offset. Implemented over ntfy-compatible HTTP servers
// (http_transport.h); tests may provide their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "signaling/records.h"

namespace ombrix::signaling {

// The transport's own state, for health classification (never parse the
// status text for it).
enum class TransportState : uint8_t {
  kUnconfigured,   // no server at all
  kConfigInvalid,  // the topic could not be derived
  kReady,          // created, no stream yet
  kLive,           // the knock stream is open
  kReconnecting,   // the stream failed and is being reopened
  kRateLimited,    // inside a back-off after HTTP 429
};
std::string_view TransportStateName(TransportState s);  // "ready", "rateLimited", …
// The health digest's signaling code: "disabled", "unreachable" (the topic
// cannot be derived), "rateLimited", "reconnecting" or "ready" (ready or live).
std::string_view SignalingStateCode(TransportState s);

struct TransportHealth {
  TransportState state = TransportState::kReady;
  bool healthy = true;          // publishing to it is expected to work
  size_t healthy_sources = 1;   // servers in good health
  size_t total_sources = 1;
  // Zero when none: the last publish request actually sent, and the end of
  // a rate-limit back-off during which publishes are not sent at all.
  base::MonoTime last_publish_attempt{};
  base::MonoTime backoff_until{};
};

using KnockCallback = std::function<void(const KnockPayload&)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Phone-side counterparts, used by tests and tools: the newest record on
  // the relay's host topic, or on its knock topic; "no host advertisement"
  // or "no knock" when none opens.
  virtual base::Result<HostAdvertisement> FetchHostAdvertisement(std::stop_token stop,
                                                                 std::string_view relayID,
                                                                 std::span<const uint8_t> secret) = 0;
  virtual base::Result<KnockPayload> FetchKnock(std::stop_token stop, std::string_view relayID,
                                                std::span<const uint8_t> secret) = 0;
  // Seals ad and posts it on the host topic of ad.RelayID.
  virtual base::Status PublishHostAdvertisement(std::stop_token stop,
                                                std::span<const uint8_t> secret,
                                                const HostAdvertisement& ad) = 0;
  virtual base::Status SendKnock(std::stop_token stop, std::string_view relayID,
                                 std::span<const uint8_t> secret, const KnockPayload& knock) = 0;
  virtual std::string StatusLabel() const = 0;
  // Subscribes to the knock topic and calls on_knock (in a subscription
  // task; several at once with several servers) for every knock that opens
  // under secret. Returns when stop is requested.
  virtual void WatchKnocks(std::stop_token stop, std::string relayID, std::vector<uint8_t> secret,
                           KnockCallback on_knock) = 0;

  // Local clock minus server clock, when learned.
  virtual std::optional<base::Duration> ClockOffset() const = 0;
  virtual bool IsHealthy() const = 0;
  virtual TransportHealth Health() const = 0;
};

}  // namespace ombrix::signaling
