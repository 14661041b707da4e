// Sony's console discovery protocol: the SRCH request, the parsing of the
// HTTP-like replies, and the Scanner that probes a list of addresses or a
// subnet and measures each console's round trip. Every call is blocking,
// owns its own socket for its duration and keeps no state between calls;
// each takes a stop_token so the caller can cancel it at any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "discovery/console_info.h"
#include "network/interfaces.h"

namespace ombrix::discovery {

inline constexpr uint16_t kPS5DiscoveryPort = 9302;
inline constexpr uint16_t kPS4DiscoveryPort = 987;
inline constexpr const char* kPS5ProtocolVersion = "00030010";
inline constexpr const char* kPS4ProtocolVersion = "00020020";

// The most consoles one probe keeps; replies from further addresses are
// dropped (a home LAN has a handful; this bounds a flood of fake replies).
inline constexpr size_t kMaxConsoles = 32;
// Reply parsing limits: header names longer than kMaxHeaderNameBytes are
// skipped, values are cut to kMaxHeaderValueBytes, at most kMaxHeaders
// distinct names are kept, and a status code has at most 3 digits.
inline constexpr size_t kMaxHeaderNameBytes = 64;
inline constexpr size_t kMaxHeaderValueBytes = 256;
inline constexpr size_t kMaxHeaders = 32;
inline constexpr size_t kMaxStatusDigits = 3;
// Receive buffer for replies; longer datagrams are recognised and dropped.
inline constexpr size_t kReplyBufferBytes = 4096;

// A parsed discovery reply.
struct Response {
  int StatusCode = 0;
  std::string StatusLine;                      // the whole first line
  std::map<std::string, std::string> Headers;  // lower-cased name -> trimmed value
  // device-discovery-protocol-version, then host-type, then the fallback
  // ("ps4" exactly gives ps4, anything else ps5).
  ConsoleKind InferredKind(std::string_view fallback) const;
  // The header value or "" when absent.
  std::string Header(std::string_view lower_name) const;
};

// Parses one reply datagram; nothing when it is not a discovery reply (no
// "HTTP/1.1 " status line, no digits, or more than kMaxStatusDigits digits).
std::optional<Response> ParseResponse(std::string_view datagram);

// The console record a reply makes for the responder ip (dotted IPv4):
// host-id, host-name (ip when empty) and running-app-name repaired to valid
// UTF-8 without control characters and cut to their limits; state from the
// status code; kind from InferredKind(fallback_kind). Nothing when the
// repaired host-id is empty.
std::optional<ConsoleInfo> ConsoleFromResponse(const Response& r, std::string_view ip,
                                               std::string_view fallback_kind);

// Discovery settings, copied by value into each call. Zero values mean the
// defaults noted on each field.
struct Scanner {
  std::string Kind;                 // "ps4" = PlayStation 4; anything else PS5
  std::string SourceIP;             // local address to bind; "" = any
  std::string Interface;            // interface to bind to; "" = none
  base::Duration Timeout{};         // final collection window; <= 0: 1 s
  base::Duration RetryInterval{};   // window after other cycles; <= 0: 350 ms
  int Attempts = 0;                 // send cycles; < 1: 1
  uint16_t Port = 0;                // 0: 987 for "ps4", else 9302
  int WakeAttempts = 0;             // WAKEUP sends; < 1: 3
  base::Duration WakeInterval{};    // pause between WAKEUP sends; <= 0: 120 ms

  // Probes every address of the list that parses strictly as IPv4 (the
  // IPv4-mapped IPv6 form counts); other entries are skipped. Only replies
  // from a probed private (or loopback) address count, from any source port
  // (a PS4 answers from a random port); the table holds at most
  // kMaxConsoles addresses.
  // Results sorted by IPSortKey of IP. An error when the socket cannot be
  // opened, or "cancelled" when stop fired (never a partial list, so a
  // caller keeps its previous list).
  base::Result<std::vector<ConsoleInfo>> ProbeIPs(const std::vector<std::string>& ips,
                                                  std::stop_token stop = {}) const;
  // Probes prefix.1 .. prefix.254 (prefix = three octets without a trailing
  // dot, e.g. "192.168.1"), leaving out the texts in exclude. An empty
  // prefix gives an empty list; a prefix that is not three octets an error.
  // When SourceIP lies in that /24 and is an address of this machine, only
  // the host addresses of its interface's real subnet are probed (as
  // ScanLANSubnet with that netmask).
  base::Result<std::vector<ConsoleInfo>> ScanSubnet(std::string_view prefix,
                                                    const std::set<std::string>& exclude,
                                                    std::stop_token stop = {}) const;
  // Probes the host addresses of the LAN's real subnet (lan_ip AND netmask),
  // limited to the /24 that holds lan_ip: see SubnetScanTargets. A missing
  // or unusable netmask counts as 255.255.255.0. This is the scan the relay
  // uses: ScanSubnet's prefix alone cannot keep a scan inside a /25.
  base::Result<std::vector<ConsoleInfo>> ScanLANSubnet(std::string_view lan_ip,
                                                       std::string_view netmask,
                                                       const std::set<std::string>& exclude,
                                                       std::stop_token stop = {}) const;
  // The same for the chosen LAN (its IP and real Netmask).
  base::Result<std::vector<ConsoleInfo>> ScanLANSubnet(const network::LANInfo& lan,
                                                       const std::set<std::string>& exclude,
                                                       std::stop_token stop = {}) const;
  // Sends the WAKEUP request (wake.h) WakeAttempts times, WakeInterval apart.
  // Errors: bad credential, bad address (texts of the wake module), socket
  // failures; the last send error when no send succeeded; "cancelled" when
  // stopped before any send.
  base::Status Wake(std::string_view console_ip, std::string_view credential,
                    std::stop_token stop = {}) const;

  // Effective values of the fields above.
  bool IsPS4() const { return Kind == "ps4"; }
  std::string EffectiveKind() const { return Kind.empty() ? "ps5" : Kind; }
  uint16_t EffectivePort() const;
  base::Duration EffectiveTimeout() const;
  base::Duration EffectiveRetryInterval() const;
  int EffectiveAttempts() const;
  int EffectiveWakeAttempts() const;
  base::Duration EffectiveWakeInterval() const;
};

// The fixed scanner the relay uses: ps5, 1.2 s, 350 ms, 2 attempts, port 0.
Scanner StandardRelayScanner();

// The SRCH datagram (60 bytes): "SRCH * HTTP/1.1\n"
// "device-discovery-protocol-version:<v>\n\0", v by kind ("ps4" exactly).
std::string SearchRequest(std::string_view kind);

// Scan targets inside the real subnet of lan_ip/netmask, limited to the /24
// holding lan_ip and to .1-.254 of it; the network and broadcast addresses
// of the subnet are left out, and so is every text in exclude. Ascending.
// Nothing when lan_ip or netmask is not strict IPv4 or the mask is not
// contiguous. A /24 gives the 254 hosts, a /25 the 126 of its half, a /23
// the 254 of lan_ip's /24 (x.y.z.0 and .255 are never probed).
std::optional<std::vector<std::string>> SubnetScanTargets(std::string_view lan_ip,
                                                          std::string_view netmask,
                                                          const std::set<std::string>& exclude = {});

// Four decimal parts 0-255 (strict), first part neither 0 nor >= 224.
bool IsUsableSourceIP(std::string_view ip);
// The IPv4 address (or a mapped one) as a big-endian number; 0 otherwise.
uint32_t IPSortKey(std::string_view ip);

}  // namespace ombrix::discovery
