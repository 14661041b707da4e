// Port Control Protocol (RFC 6887) MAP requests for the relay's UDP port,
// with NAT-PMP (RFC 6886) as the fallback for gateways that answer PCP with
// version 0 or "unsupported version". Our own small codec: both formats are
// a few fixed fields, and owning the parser lets it be fuzzed and checked
// field by field (nonce, protocol, port) against the request.
//
// The transport is injectable (GatewayExchange) so the logic runs on tables
// in tests; MakeUDPGatewayExchange is the real one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "network/addr.h"
#include "network/interfaces.h"

namespace ombrix::network {

inline constexpr uint16_t kPCPPort = 5351;  // PCP and NAT-PMP server port
inline constexpr uint8_t kPCPVersion = 2;
using PCPNonce = std::array<uint8_t, 12>;

// ---------------------------------------------------------------------------
// Codec.

// PCP MAP request (60 bytes) for UDP.
struct PCPMapRequest {
  IPv4Bytes client{};  // this host's LAN address (sent IPv4-mapped)
  uint16_t internal_port = 0;
  uint16_t suggested_external_port = 0;
  uint32_t lifetime = 0;  // 0 deletes
  PCPNonce nonce{};
};
std::vector<uint8_t> BuildPCPMapRequest(const PCPMapRequest& r);

enum class PCPReplyKind {
  kInvalid,            // too short, not a response, unknown layout
  kNATPMPOnly,         // version 0 answer, or PCP "unsupported version": use NAT-PMP
  kMap,                // a PCP MAP response (check result_code)
};
struct PCPMapReply {
  PCPReplyKind kind = PCPReplyKind::kInvalid;
  uint8_t result_code = 0;  // 0 = success
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  PCPNonce nonce{};
  uint8_t protocol = 0;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  IPAddr external_ip;  // unmapped (IPv4 for an IPv4 NAT)
};
PCPMapReply ParsePCPReply(std::span<const uint8_t> data);

// NAT-PMP requests: external address (2 bytes), UDP mapping (12 bytes).
std::vector<uint8_t> BuildNATPMPExternalAddressRequest();
std::vector<uint8_t> BuildNATPMPMapRequest(uint16_t internal_port, uint16_t suggested_external_port,
                                           uint32_t lifetime);
struct NATPMPReply {
  uint8_t opcode = 0;       // 128 (address) or 129 (UDP mapping)
  uint16_t result_code = 0;  // 0 = success
  uint32_t epoch = 0;
  IPv4Bytes external_ip{};  // opcode 128
  uint16_t internal_port = 0, external_port = 0;  // opcode 129
  uint32_t lifetime = 0;    // opcode 129
};
// A version-0 response of 12 (address) or 16 (UDP mapping) bytes; nothing
// for anything else.
std::optional<NATPMPReply> ParseNATPMPReply(std::span<const uint8_t> data);

// ---------------------------------------------------------------------------
// Client.

// Sends request to the gateway and returns the first reply from the
// gateway's address and port 5351, retrying on silence (the exchange owns the
// schedule); nothing after the last try or when stop is requested.
using GatewayExchange = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> request)>;

// A UDP socket on the LAN address (bound to the LAN interface) talking to
// gateway:port; waits 250, 500 and 1000 ms (RFC 6886 start of the schedule,
// cut short so a silent gateway costs under 2 s).
GatewayExchange MakeUDPGatewayExchange(const LANInfo& lan, const IPv4Bytes& gateway, std::stop_token stop,
                                       uint16_t port = kPCPPort);

struct GatewayMapping {
  std::string Method;  // "pcp" or "natpmp"
  std::string ExternalIPv4;  // "" when the gateway did not say or it is not public
  std::string GatewayWANIPv4;  // what the gateway reported, public or not
  uint16_t InternalPort = 0;
  uint16_t ExternalPort = 0;
  uint32_t LifetimeSeconds = 0;
  PCPNonce Nonce{};  // PCP: the nonce renewals and the delete must repeat
  // Renew well before half the lifetime (RFC 6886 / 6887 advise renewing
  // at about half): 45% of it, at least 1 s.
  std::chrono::seconds RenewAfter() const;
};

// Maps UDP port (internal = suggested external) for lifetime seconds: PCP
// first, NAT-PMP when the gateway answers version 0 / unsupported version.
// A renewal passes the previous mapping (same method, nonce and external
// port suggestion).
base::Result<GatewayMapping> MapPortPCPOrNATPMP(const GatewayExchange& ex, const IPv4Bytes& client, uint16_t port,
                                                uint32_t lifetime, const GatewayMapping* previous = nullptr);
// Deletes the mapping (lifetime 0, same method and nonce).
base::Status DeletePCPOrNATPMPMapping(const GatewayExchange& ex, const IPv4Bytes& client, const GatewayMapping& m);

// The gateway of the lowest-metric IPv4 default route in /proc/net/route
// text (optionally of one interface); nothing when there is none.
std::optional<IPv4Bytes> DefaultGatewayFromProcRoute(std::string_view text, std::string_view iface = "");
std::optional<IPv4Bytes> DefaultGatewayIPv4(std::string_view iface = "");

}  // namespace ombrix::network
