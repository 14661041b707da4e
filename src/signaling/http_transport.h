// The ntfy-compatible HTTP transport: one server (HTTPPubSubTransport) with
// health, back-off, clock-offset learning and a status text, several raced
// together (MultiHTTPPubSubTransport), and the client settings used for every
// outbound HTTP(S) request of the relay (NewHTTPTransport).
//
// Publish = POST <base>/<topic> with the envelope text; subscribe = GET
// <base>/<topic>/json?since=30s read as JSON lines. Requests run on libcurl,
// each through its own multi handle so that cancellation and the stream's
// deadlines take effect within one poll interval.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "signaling/ntfy_stream.h"
#include "signaling/transport.h"

typedef void CURL;

namespace ombrix::signaling {

// Every duration of the transport; tests shorten them.
struct TransportTimings {
  base::Duration publish_timeout = std::chrono::seconds(6);
  base::Duration connect_timeout = std::chrono::seconds(10);
  base::Duration header_timeout = std::chrono::seconds(30);   // from the start of a request
  base::Duration line_watchdog = std::chrono::seconds(95);    // no line at all, keepalives included
  base::Duration reconnect_initial = std::chrono::seconds(1);
  base::Duration reconnect_max = std::chrono::seconds(15);
  base::Duration stable_stream = std::chrono::seconds(15);    // a stream this long resets the delay
  base::Duration rate_limit_backoff = std::chrono::seconds(15);  // least reconnect delay after 429
  base::Duration unhealthy_cooldown = std::chrono::seconds(60);
  base::Duration poll_interval = std::chrono::milliseconds(100);
};

struct TransportOptions {
  TransportTimings timings;
  const base::Clock* clock = nullptr;  // the system clock when null
};

inline constexpr std::string_view kUserAgent = "Ombrix/1";

// Applies the outbound client settings to a libcurl easy handle for url:
// only http and https, no redirects, TLS 1.2 or later with peer and host
// verification against the system's CA bundle; a proxy only for https URLs
// and only when the environment names one (HTTPS_PROXY, ALL_PROXY, NO_PROXY).
void ConfigureOutboundHTTP(CURL* easy, std::string_view url);
// A new easy handle with those settings (the url is set too).
struct CurlEasyDeleter {
  void operator()(CURL* e) const;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
CurlEasy NewHTTPTransport(std::string_view url);

class HTTPPubSubTransport final : public Transport {
 public:
  // Errors: those of NormalizeSignalURL; "signaling transport is disabled"
  // for "off" or nothing; "signaling transport needs exactly one URL" for a list.
  static base::Result<std::unique_ptr<HTTPPubSubTransport>> New(std::string_view url,
                                                                TransportOptions opts = {});

  base::Result<HostAdvertisement> FetchHostAdvertisement(std::stop_token stop,
                                                         std::string_view relayID,
                                                         std::span<const uint8_t> secret) override;
  base::Result<KnockPayload> FetchKnock(std::stop_token stop, std::string_view relayID,
                                        std::span<const uint8_t> secret) override;
  base::Status PublishHostAdvertisement(std::stop_token stop, std::span<const uint8_t> secret,
                                        const HostAdvertisement& ad) override;
  base::Status SendKnock(std::stop_token stop, std::string_view relayID,
                         std::span<const uint8_t> secret, const KnockPayload& knock) override;
  std::string StatusLabel() const override;
  void WatchKnocks(std::stop_token stop, std::string relayID, std::vector<uint8_t> secret,
                   KnockCallback on_knock) override;
  std::optional<base::Duration> ClockOffset() const override;
  bool IsHealthy() const override;
  TransportHealth Health() const override;
  ServerCheck CheckServers(std::stop_token stop, std::string_view relayID,
                           std::span<const uint8_t> secret) override;

  // When the offset was last learned (zero when never).
  base::MonoTime LastClockSync() const;
  const std::string& clean_base_url() const { return cleanBaseURL; }
  const std::string& display_host() const { return displayHost; }
  bool has_auth() const { return !authHeader.empty(); }

 private:
  HTTPPubSubTransport(std::string clean, std::string display, std::string auth,
                      TransportOptions opts);

  enum class Outcome { kOK, kRateLimited, kFailed, kCancelled };
  struct StreamResult {
    long status = 0;
    bool got_events = false;
  };

  base::Status PostMessage(std::stop_token stop, const std::string& topic, const std::string& body,
                           bool counts_for_health);
  StreamResult RunStream(std::stop_token stop, const std::string& topic,
                         const std::vector<uint8_t>& secret, const KnockCallback& on_knock);
  base::Result<std::vector<std::string>> PollMessages(std::stop_token stop,
                                                      const std::string& topic);
  void RecordOutcome(Outcome o);
  void LearnClock(double server_unix);
  void LearnDateHeader(const std::string& date);
  TransportState StateLocked(base::MonoTime now) const;
  std::string Label(std::string_view fmt) const;

  const std::string cleanBaseURL;
  const std::string displayHost;
  const std::string authHeader;  // never logged or shown
  const TransportOptions opts_;
  const base::Clock& clock_;

  // Guards the fields below; taken with no other lock held.
  mutable std::mutex mu;
  TransportState streamState = TransportState::kReady;  // kReady, kLive, kReconnecting, kConfigInvalid
  base::MonoTime cooldownUntil{};    // unhealthy until then; zero = healthy
  base::MonoTime rateLimitedUntil{}; // publish 429 back-off; publishes wait it out
  base::MonoTime streamBackoffUntil{};  // subscription 429 back-off (status only)
  base::MonoTime lastPublishAttempt{};
  int failures = 0;
  bool checkUnanswered = false;  // the last CheckServers read got no answer
  ClockOffsetLearner clock;
};

class MultiHTTPPubSubTransport final : public Transport {
 public:
  explicit MultiHTTPPubSubTransport(std::vector<std::unique_ptr<HTTPPubSubTransport>> transports);

  base::Result<HostAdvertisement> FetchHostAdvertisement(std::stop_token stop,
                                                         std::string_view relayID,
                                                         std::span<const uint8_t> secret) override;
  base::Result<KnockPayload> FetchKnock(std::stop_token stop, std::string_view relayID,
                                        std::span<const uint8_t> secret) override;
  // Races the candidates (the healthy servers, or all when none is healthy;
  // a server inside a 429 back-off is never sent to): the first success
  // cancels the others, which do not count that as a failure.
  base::Status PublishHostAdvertisement(std::stop_token stop, std::span<const uint8_t> secret,
                                        const HostAdvertisement& ad) override;
  base::Status SendKnock(std::stop_token stop, std::string_view relayID,
                         std::span<const uint8_t> secret, const KnockPayload& knock) override;
  std::string StatusLabel() const override;
  // Subscribes on every server at once; a knock that arrives from several
  // servers (same knock id) reaches on_knock once.
  void WatchKnocks(std::stop_token stop, std::string relayID, std::vector<uint8_t> secret,
                   KnockCallback on_knock) override;
  std::optional<base::Duration> ClockOffset() const override;
  bool IsHealthy() const override;  // at least one server healthy
  TransportHealth Health() const override;
  // Checks every server at once.
  ServerCheck CheckServers(std::stop_token stop, std::string_view relayID,
                           std::span<const uint8_t> secret) override;

  const std::vector<std::unique_ptr<HTTPPubSubTransport>>& transports() const { return transports_; }

 private:
  template <typename Op>
  base::Status Race(std::stop_token stop, Op op);

  std::vector<std::unique_ptr<HTTPPubSubTransport>> transports_;
};

// The configured signal URL text → a transport: one URL gives a single
// transport, several a multi transport. "signaling transport is disabled"
// for "off" or an empty list.
base::Result<std::unique_ptr<Transport>> NewTransport(std::string_view signalURL,
                                                      TransportOptions opts = {});

}  // namespace ombrix::signaling
