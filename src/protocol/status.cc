/*
 * Turns a Status record into JSON text that fits a byte limit, and reads such text back.
 * EncodeStatusJSON builds a fresh object through StatusToJson for each attempt and prints it,
 * leaving out more each time until the text fits. ParseStatusJSON goes the other way: it checks
 * the nesting first, then parses, then copies over the keys whose values have the expected type.
 * Nothing is kept between calls.
 */
#include "protocol/status.h"

#include <algorithm>

namespace ombrix::protocol {

base::OrderedJson StatusToJson(const Status& s, bool withHosts, bool withHealth) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = s.name;
  j["port"] = s.port;
  if (!s.lanIPv4.empty()) j["lanIPv4"] = s.lanIPv4;
  // The array is created before the loop so that the key exists, in its place in the order, even
  // with no addresses.
  j["globalIPv6s"] = base::OrderedJson::array();
  for (const auto& a : s.globalIPv6s) j["globalIPv6s"].push_back(a);
  if (!s.externalIPv4.empty()) j["externalIPv4"] = s.externalIPv4;
  j["hosts"] = base::OrderedJson::array();
  if (withHosts)
    for (const auto& h : s.hosts) j["hosts"].push_back(h);
  if (!s.relayVersion.empty()) j["relayVersion"] = s.relayVersion;
  if (s.capabilities != 0) j["capabilities"] = s.capabilities;
  if (withHealth && s.health.has_value()) j["health"] = *s.health;
  return j;
}

std::string EncodeStatusJSON(const Status& s, size_t maxBytes) {
  // With this cap the text fits a 16-bit length field whole, so the length-prefixed writer in
  // wire.cc has nothing to cut.
  const size_t limit = std::min<size_t>(maxBytes, 65535);
  // Shrink by dropping whole parts, never by cutting text: a cut JSON text is
  // useless to the phone. Health goes first (advisory), then the console
  // list (the phone can ask for it over the reliable channel).
  std::string text = base::DumpJson(StatusToJson(s, true, true));
  if (text.size() <= limit) return text;
  // Without health the second text would equal the first, so that attempt is skipped.
  if (s.health.has_value()) {
    text = base::DumpJson(StatusToJson(s, true, false));
    if (text.size() <= limit) return text;
  }
  text = base::DumpJson(StatusToJson(s, false, false));
  if (text.size() <= limit) return text;
  return "{}";
}

namespace {

// Deeper nesting than any status has is refused before parsing: printing or
// walking a deeply nested value recurses once per level.
constexpr int kMaxStatusDepth = 32;

// Counts open brackets only; whether they match is left to the parser. With maxDepth 32, the 33rd
// level returns false.
bool NestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is consumed here, so \" does not end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return true;
}

}  // namespace

std::optional<Status> ParseStatusJSON(std::string_view text) {
  if (!NestingWithin(text, kMaxStatusDepth)) return std::nullopt;
  auto j = base::ParseOrderedJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  Status s;
  auto str = [&](const char* key, std::string* out) {
    auto it = j->find(key);
    if (it != j->end() && it->is_string()) *out = it->get<std::string>();
  };
  str("name", &s.name);
  str("lanIPv4", &s.lanIPv4);
  str("externalIPv4", &s.externalIPv4);
  str("relayVersion", &s.relayVersion);
  auto u16 = [&](const char* key, uint16_t* out) {
    auto it = j->find(key);
    // The range is checked before the cast: 70000 would otherwise become 4464. Negative or
    // fractional numbers leave the default too.
    if (it != j->end() && it->is_number_unsigned() && it->get<uint64_t>() <= 65535)
      *out = static_cast<uint16_t>(it->get<uint64_t>());
  };
  u16("port", &s.port);
  u16("capabilities", &s.capabilities);
  if (auto it = j->find("globalIPv6s"); it != j->end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) s.globalIPv6s.push_back(a.get<std::string>());
  // Unlike the addresses above, entries are kept whatever their JSON type.
  if (auto it = j->find("hosts"); it != j->end() && it->is_array())
    for (const auto& h : *it) s.hosts.push_back(h);
  if (auto it = j->find("health"); it != j->end() && it->is_object()) s.health = *it;
  return s;
}

}  // namespace ombrix::protocol
