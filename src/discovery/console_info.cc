/*
 * Turns console records into JSON and back, and maps kinds, states and reply status numbers to
 * fixed values. ToJson writes the same words that the two parse functions accept, so a changed
 * word must change on both sides or stored records stop loading. Both public readers share one
 * template, which gives back either a whole record or nothing.
 */
#include "discovery/console_info.h"

#include "base/strings.h"
#include "network/addr.h"

namespace ombrix::discovery {

std::string_view ToString(ConsoleKind k) { return k == ConsoleKind::kPS4 ? "ps4" : "ps5"; }

std::string_view ToString(HostState s) {
  switch (s) {
    case HostState::kReady: return "ready";
    case HostState::kStandby: return "standby";
    case HostState::kUnknown: break;
  }
  return "unknown";
}

std::optional<ConsoleKind> ParseConsoleKind(std::string_view text) {
  if (text == "ps5") return ConsoleKind::kPS5;
  if (text == "ps4") return ConsoleKind::kPS4;
  return std::nullopt;
}

std::optional<HostState> ParseHostState(std::string_view text) {
  if (text == "ready") return HostState::kReady;
  if (text == "standby") return HostState::kStandby;
  if (text == "unknown") return HostState::kUnknown;
  return std::nullopt;
}

HostState HostStateFromStatus(int status_code) {
  if (status_code == 200) return HostState::kReady;
  if (status_code == 620) return HostState::kStandby;
  return HostState::kUnknown;
}

base::OrderedJson ToJson(const ConsoleInfo& c) {
  base::OrderedJson j = base::OrderedJson::object();
  j["hostID"] = c.HostID;
  j["name"] = c.Name;
  j["ip"] = c.IP;
  j["kind"] = std::string(ToString(c.Kind));
  j["state"] = std::string(ToString(c.State));
  if (!c.RunningAppName.empty()) j["runningAppName"] = c.RunningAppName;
  if (c.RoundTripMs) j["roundTripMs"] = *c.RoundTripMs;
  return j;
}

namespace {

template <typename J>
std::optional<ConsoleInfo> FromJsonImpl(const J& j) {
  if (!j.is_object()) return std::nullopt;
  // False means a value of the wrong type. A missing or null key returns true and leaves the
  // string empty, so an absent name is tolerated while an absent ip, kind or state fails in the
  // parsing further down.
  auto text = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->template get<std::string>();
    return true;
  };
  std::string host_id, name, ip, kind, state, app;
  if (!text("hostID", &host_id) || !text("name", &name) || !text("ip", &ip) ||
      !text("kind", &kind) || !text("state", &state) || !text("runningAppName", &app)) {
    return std::nullopt;
  }
  auto addr = network::IPAddr::Parse(ip);
  if (!addr || !addr->Unmap().is_v4()) return std::nullopt;
  auto k = ParseConsoleKind(kind);
  auto s = ParseHostState(state);
  if (!k || !s) return std::nullopt;
  ConsoleInfo c;
  c.IP = addr->Unmap().ToString();
  c.HostID = base::SanitizeText(host_id, kMaxHostIDChars);
  c.Name = base::SanitizeText(name, kMaxHostNameChars);
  // Needs IP to be set first; ConsoleFromResponse applies the same fallback to probe replies.
  if (c.Name.empty()) c.Name = c.IP;
  c.Kind = *k;
  c.State = *s;
  c.RunningAppName = base::SanitizeText(app, kMaxRunningAppChars);
  auto rt = j.find("roundTripMs");
  // A bad time is dropped instead of failing the record: 0, -5 and 12.5 all leave RoundTripMs
  // unset, which keeps the at-least-1 rule.
  if (rt != j.end() && rt->is_number_integer()) {
    int64_t v = rt->template get<int64_t>();
    if (v >= 1) c.RoundTripMs = v;
  }
  return c;
}

}  // namespace

std::optional<ConsoleInfo> ConsoleInfoFromJson(const base::Json& j) { return FromJsonImpl(j); }
std::optional<ConsoleInfo> ConsoleInfoFromJson(const base::OrderedJson& j) {
  return FromJsonImpl(j);
}

}  // namespace ombrix::discovery
