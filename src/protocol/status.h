// The relay status record carried (as JSON after a 2-byte length) in pong,
// hello-ack and punch datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ombrix::protocol {

// Key order on the wire: name, port, lanIPv4, globalIPv6s, externalIPv4,
// hosts, relayVersion, capabilities, health. Omitted: lanIPv4, externalIPv4
// and relayVersion when empty, capabilities when 0, health when absent.
// globalIPv6s and hosts are always arrays ("[]" when empty).
struct Status {
  std::string name;
  uint16_t port = 0;
  std::string lanIPv4;
  std::vector<std::string> globalIPv6s;
  std::string externalIPv4;
  std::vector<base::OrderedJson> hosts;  // one already-built object per console
  std::string relayVersion;
  uint16_t capabilities = 0;
  std::optional<base::OrderedJson> health;  // the health digest, when known
};

// The full JSON object (with or without hosts and health).
base::OrderedJson StatusToJson(const Status& s, bool withHosts = true, bool withHealth = true);

// The status as JSON text of at most maxBytes bytes, always valid JSON: when
// the full text does not fit, health is dropped, then the hosts list is
// emptied; if even that does not fit, "{}" is given. maxBytes is capped at
// 65535 (the length field); a maxBytes below 2 still gives "{}".
std::string EncodeStatusJSON(const Status& s, size_t maxBytes = 65535);

// Reads a status JSON text back (for phone-side tools and tests). Missing
// keys stay at their defaults; nullopt unless the text is a JSON object.
std::optional<Status> ParseStatusJSON(std::string_view text);

}  // namespace ombrix::protocol
