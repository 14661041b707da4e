// What a phone needs to reach a relay, read from a pairing link
// (lumenwick://relay?d=<base64url JSON>) or from the relay's config.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::phone {

struct PairingEndpoint {
  std::string kind;  // "6", "4", "c", "l" as in the link
  std::string host;
  uint16_t port = 0;
};

struct PairingInfo {
  std::string id;
  std::string name;
  std::vector<uint8_t> secret;  // 32 bytes
  uint16_t port = 0;
  std::vector<PairingEndpoint> endpoints;  // in the link's order
  std::string signal;
  std::string platform;
};

// Parses the link's payload; every field is checked.
base::Result<PairingInfo> ParsePairingLink(std::string_view link);
// Reads id, name, secret and port from a relay's config.json; the endpoint
// list is then 127.0.0.1 at that port.
base::Result<PairingInfo> LoadPairingFromConfig(const std::string& path);
// A link when the text starts with "lumenwick://", else a config.json path.
base::Result<PairingInfo> LoadPairing(std::string_view linkOrPath);

}  // namespace ombrix::phone
