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
  kUnreachable,    // a check of the servers got no answer; no stream opened since
};
std::string_view TransportStateName(TransportState s);  // "ready", "rateLimited", …
// The health digest's signaling code: "disabled", "unreachable" (the topic
// cannot be derived, or a check reached no server), "rateLimited",
// "reconnecting" or "ready" (ready or live).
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

// One read of a relay's host topic on every server (the signaling check of
// `ombrix-core --diagnose`).
struct ServerCheck {
  size_t answered = 0;              // servers that answered the read
  size_t total = 0;                 // servers asked
  bool advertisementFound = false;  // an advertisement of the relay opened
  std::string error;                // the last failure of a server that did not answer
};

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

  // Reads the relay's host topic once on every server; publishes nothing.
  // Each answer teaches the transport the server's clock; a server that
  // does not answer reports kUnreachable until its knock stream opens. This
  // default (for transports without servers of their own) counts the fetch
  // of an advertisement as the one answer.
  virtual ServerCheck CheckServers(std::stop_token stop, std::string_view relayID,
                                   std::span<const uint8_t> secret) {
    ServerCheck c;
    c.total = 1;
    base::Result<HostAdvertisement> ad = FetchHostAdvertisement(stop, relayID, secret);
    if (ad.ok()) {
      c.answered = 1;
      c.advertisementFound = true;
    } else {
      c.error = ad.error_text();
    }
    return c;
  }
};

}  // namespace ombrix::signaling
