// A discovered PlayStation console as the rest of the system sees it: the
// record the relay keeps in its console list, sends to phones and stores in
// the pairing profile, with its JSON object form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ombrix::discovery {

// "ps5" or "ps4".
enum class ConsoleKind { kPS5, kPS4 };
// "ready" (reply status 200), "standby" (620) or "unknown" (any other).
enum class HostState { kReady, kStandby, kUnknown };

std::string_view ToString(ConsoleKind k);
std::string_view ToString(HostState s);
// Exact texts "ps5"/"ps4"; nothing for anything else.
std::optional<ConsoleKind> ParseConsoleKind(std::string_view text);
// Exact texts "ready"/"standby"/"unknown"; nothing for anything else.
std::optional<HostState> ParseHostState(std::string_view text);
// 200 ready, 620 standby, anything else unknown.
HostState HostStateFromStatus(int status_code);

struct ConsoleInfo {
  std::string HostID;          // reply header "host-id"; never empty from a probe
  std::string Name;            // "host-name", or the address when that is empty
  std::string IP;              // responder's IPv4 address, dotted
  ConsoleKind Kind = ConsoleKind::kPS5;
  HostState State = HostState::kUnknown;
  std::string RunningAppName;  // "running-app-name"; "" when absent
  std::optional<int64_t> RoundTripMs;  // whole milliseconds, at least 1

  friend bool operator==(const ConsoleInfo&, const ConsoleInfo&) = default;
};

// {"hostID","name","ip","kind","state"[,"runningAppName"][,"roundTripMs"]} in
// this order; runningAppName is left out when empty, roundTripMs when absent.
base::OrderedJson ToJson(const ConsoleInfo& c);
// Reads the object written by ToJson (e.g. from a stored profile). Text
// fields are repaired and cut like probe results; an unknown kind or state,
// a missing or non-text ip, or a non-object fails. Unknown keys are ignored.
std::optional<ConsoleInfo> ConsoleInfoFromJson(const base::Json& j);
std::optional<ConsoleInfo> ConsoleInfoFromJson(const base::OrderedJson& j);

// Limits on console text fields taken from replies or files (code points).
inline constexpr size_t kMaxHostIDChars = 64;
inline constexpr size_t kMaxHostNameChars = 128;
inline constexpr size_t kMaxRunningAppChars = 128;

}  // namespace ombrix::discovery
