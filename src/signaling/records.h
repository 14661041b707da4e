// The two rendezvous records and their JSON codecs: the knock a phone posts on
// the relay's knock topic, and the host advertisement the relay posts on its
// host topic. Keys are written in the order of the format; decoding ignores
// unknown keys and refuses wrong types.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/profile.h"

namespace ombrix::signaling {

// The publish/subscribe server's message size limit; an envelope text must fit.
inline constexpr size_t kMaxMessageBytes = 4096;

// Posted by a phone: {"knockID", "createdAt", "clientEndpoints", "mode"}.
struct KnockPayload {
  std::string KnockID;
  double CreatedAt = 0;  // Unix seconds with fraction
  std::vector<profile::Endpoint> ClientEndpoints;
  std::string Mode;

  std::string ToJsonText() const;
  static base::Result<KnockPayload> FromJsonText(std::string_view text);
  bool operator==(const KnockPayload&) const = default;
};

// Posted by the relay: {"relayID", "updatedAt", "endpoints",
// "replyToKnockID" (omitted when empty), "health" (omitted when absent)}.
// The health digest is the relay's own record, carried here as ready JSON.
struct HostAdvertisement {
  std::string RelayID;
  double UpdatedAt = 0;
  std::vector<profile::Endpoint> Endpoints;
  std::string ReplyToKnockID;
  std::optional<base::OrderedJson> Health;

  base::OrderedJson ToJson() const;
  std::string ToJsonText() const;
  static base::Result<HostAdvertisement> FromJsonText(std::string_view text);
  bool operator==(const HostAdvertisement&) const = default;
};

// The current wall-clock time as Unix nanoseconds / 1e9.
double UnixSecondsNow();
// Zero time point for createdAt <= 0 (or a value no clock can hold), else the
// Unix time with nanosecond precision.
std::chrono::system_clock::time_point CreatedAtTime(double createdAt);

// An advertisement cut to fit a byte budget for its sealed envelope text.
struct FittedAdvertisement {
  HostAdvertisement ad;
  bool compact_health = false;  // the compact status replaced the full digest
  bool health_dropped = false;  // even the compact status did not fit
  size_t endpoints_dropped = 0; // endpoints removed from the end of the list
  size_t envelope_size = 0;     // bytes of the envelope text
};

// Returns the advertisement whose envelope text fits in budget bytes (the
// server's 4096-byte limit by default): the full one when it fits; else with
// compact_health in place of its health digest; else without health; else
// with endpoints removed from the end of the (priority-sorted) list. Fails
// with "host advertisement exceeds the message limit" when even the bare
// record with no endpoints does not fit.
base::Result<FittedAdvertisement> FitHostAdvertisement(
    const HostAdvertisement& ad, const std::optional<base::OrderedJson>& compact_health,
    size_t budget = kMaxMessageBytes);

}  // namespace ombrix::signaling
