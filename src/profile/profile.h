// The pairing profile: everything a phone needs to reach the relay, and the
// pairing link made from it (`lumenwick://relay?d=` + base64url of a compact
// JSON payload), in a full form and a shorter form for QR codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "profile/platform_kind.h"

namespace ombrix::profile {

inline constexpr std::string_view kPairingURLPrefix = "lumenwick://relay?d=";
inline constexpr size_t kQRNameMaxCodePoints = 24;
inline constexpr size_t kQRMaxIPv6Endpoints = 2;

// Sort priority follows the declaration order.
enum class EndpointKind : uint8_t { kIPv6, kExternalIPv4, kCustom, kLANIPv4 };

// "ipv6", "externalIPv4", "custom", "lanIPv4".
std::string_view EndpointKindText(EndpointKind k);
// The code in the pairing link: "6", "4", "c", "l".
std::string_view EndpointKindCode(EndpointKind k);

struct Endpoint {
  std::string Host;  // IPv4 text, IPv6 text without brackets, or a host name
  uint16_t Port = 0;
  EndpointKind Kind = EndpointKind::kLANIPv4;

  int Priority() const { return static_cast<int>(Kind); }
  // "[host]:port" for ipv6, "host:port" otherwise.
  std::string DisplayAddress() const;
  // {"host", "port", "kind"}.
  base::OrderedJson ToJson() const;

  bool operator==(const Endpoint&) const = default;
};

// Priority ascending; equal priority: by port when the hosts are equal, else
// by host text (byte-wise). Returns a new list.
std::vector<Endpoint> SortEndpoints(const std::vector<Endpoint>& in);

// The relay's network picture from which the endpoint list is built.
struct EndpointInputs {
  bool loopback_only = false;
  uint16_t port = 0;  // bound port, or the configured port while none is bound
  std::vector<std::string> global_ipv6s;  // addresses with a live socket
  std::string external_ipv4;              // empty when unknown
  uint16_t stun_external_port = 0;        // 0 when unknown
  bool double_nat = false;
  bool upnp_ipv4_mapped = false;
  std::string custom_host;
  std::string lan_ipv4;  // empty when unknown
};

// The sorted endpoint list of a profile rebuild.
std::vector<Endpoint> BuildProfileEndpoints(const EndpointInputs& in);

// The relay's pairing profile; replaced, never edited, by each rebuild. The
// consoles known at the rebuild are kept by the relay beside it.
struct Profile {
  std::string ID;
  std::string Name;
  std::vector<uint8_t> Secret;  // 32 bytes
  uint16_t Port = 0;
  std::vector<Endpoint> Endpoints;
  // Normalised comma-joined server list in use, "off", or empty.
  std::string SignalURL;
  ::ombrix::profile::Platform Platform = ::ombrix::profile::Platform::kUnknown;
  std::chrono::system_clock::time_point UpdatedAt{};

  // The full link: every endpoint, the full name.
  std::string PairingURL() const;
  // The QR link: only the first two ipv6 endpoints (in sorted order), the
  // name cut to 24 code points.
  std::string QRPairingURL() const;
};

// The compact JSON payload of a link (keys v, id, n, k, p, e, s, pl), as
// compact text with <, > and & escaped as \u003c, \u003e, \u0026.
std::string PairingPayloadJSON(const Profile& p, bool qr_form);

}  // namespace ombrix::profile
