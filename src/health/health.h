// The relay's health: the compact HealthDigest that travels to phones (status
// record, host advertisements) and to the console, the evaluation that gives
// the console its tier, headline, summary, triage scenario and code, and the
// short, privacy-reduced diagnostic card users can share.
//
// Everything here is a pure function of a NetworkPicture: plain data the
// relay fills from the owners of each fact (endpoint refresh, signaling,
// console tracker) under its lock, so this module holds no state and needs
// none of the relay's locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "profile/platform_kind.h"

namespace ombrix::health {

// The rendezvous signaling as the digest reports it.
enum class SignalingState : uint8_t { kDisabled, kUnreachable, kRateLimited, kReconnecting, kReady };
// "disabled", "unreachable", "rateLimited", "reconnecting", "ready".
std::string_view SignalingStateText(SignalingState s);

// What the signaling transport reports of its servers, when one runs.
enum class TransportCondition : uint8_t { kReady, kReconnecting, kRateLimited, kUnreachable };

// The signaling state from the user's signal setting and the transport's
// condition (nullopt when no transport runs):
//   setting "off" (or an alias)         -> disabled
//   setting that does not normalise     -> unreachable (no server can be used;
//                                          never "ready")
//   no transport                        -> disabled
//   otherwise                           -> the transport's condition
SignalingState SignalingStateFor(std::string_view signal_setting,
                                 std::optional<TransportCondition> transport);

// How the IPv4 port mapping on the router was made.
enum class MappingMethod : uint8_t { kNone, kUPnP, kPCP, kNATPMP };

// The relay's network picture: every fact the digest, evaluation and card read.
struct NetworkPicture {
  bool running = false;                  // a relay run is active
  profile::Platform platform = profile::Platform::kUnknown;
  std::string appVersion;                // the build's version text
  int64_t uptimeSec = 0;                 // whole seconds since the run started; 0 when stopped
  std::string lastError;                 // the last start failure text

  std::string lanIPv4;                   // the LAN address
  std::vector<std::string> globalIPv6s;  // global IPv6 addresses with a live socket
  std::string externalIPv4;              // public IPv4 seen by STUN; empty when unknown
  uint16_t stunExternalPort = 0;         // public port seen by STUN
  std::string routerWANIPv4;             // the router's WAN address (UPnP); empty when unknown
  std::string routerDescription;         // the router's own description (UPnP)
  bool natSymmetric = false;             // STUN servers saw different mappings
  bool doubleNAT = false;                // router WAN address is itself non-public
  bool upnpIPv4Mapped = false;           // an IPv4 port mapping is in place
  MappingMethod mappingMethod = MappingMethod::kNone;  // how that mapping was made
  bool upnpIPv6Pinhole = false;          // an IPv6 pinhole is in place
  bool tunProxyActive = false;           // a proxy's tunnel interface is up
  std::optional<bool> firewallAllowed;   // nullopt: the platform does not know

  SignalingState signaling = SignalingState::kDisabled;
  std::optional<int64_t> clockDriftSec;  // RoundDriftSec of the transport's offset
  uint64_t knocksReceived = 0;
  uint64_t knocksDroppedClock = 0;
  uint64_t punchesSent = 0;

  // Each discovered console's state ("ready", "standby", "unknown"), in the
  // order of the console list.
  std::vector<std::string> consoleStates;

  double nowUnix = 0;                    // when the picture was taken (Unix seconds)
};

struct HealthDigest {
  int Version = 1;
  std::string Platform;                  // short code: "mac", "lin", "win", ...
  std::string AppVersion;
  int64_t UptimeSec = 0;
  int IPv6Count = 0;
  std::string IPv6Prefix;
  std::string NAT = "unknown";           // "unknown", "symmetric", "cone", "open"
  bool DoubleNAT = false;
  std::string WANKind = "unknown";       // "cgnat", "private", "public", "unknown"
  bool UPnPV4 = false;
  bool UPnPV6 = false;
  std::string LANSubnet;
  std::string RouterBrand;
  std::string RouterModel;
  std::optional<bool> FirewallOK;
  bool TUNActive = false;
  std::optional<int64_t> ClockDriftSec;
  std::string SignalingState;
  uint64_t KnocksReceived = 0;
  uint64_t KnocksDroppedClock = 0;
  uint64_t PunchesSent = 0;
  int PS5Count = 0;
  std::vector<std::string> PS5States;
  double CapturedAt = 0;

  friend bool operator==(const HealthDigest&, const HealthDigest&) = default;
};

HealthDigest BuildHealthDigest(const NetworkPicture& p);
// The digest as its JSON object, keys in the fixed order
// v, plat, ver, upSec, v6Count, v6Prefix, nat, doubleNAT, wanKind, upnpV4,
// upnpV6, lanSubnet, routerBrand, routerModel, fwOk, tunActive,
// clockDriftSec, sigState, knocksRecv, knocksDroppedClock, punchesSent,
// ps5Count, ps5States, capturedAt; empty texts, zero uptime/capture time,
// absent options and an empty state list are left out.
base::OrderedJson HealthDigestToJson(const HealthDigest& d);

struct HealthEvaluation {
  std::string tier;      // "great", "advisory", "actionNeeded", "blocked"
  std::string headline;
  std::string summary;
  std::string triageScenario;  // empty for "great"
  std::string triageCode;
  std::string routerBrand;
  std::string routerAdminURL;  // "http://a.b.c.1" when the LAN subnet is known
};

// The evaluation of the picture (its digest is built from it).
HealthEvaluation EvaluateHealth(const NetworkPicture& p);
// The same with a digest already built from the picture.
HealthEvaluation EvaluateHealth(const NetworkPicture& p, const HealthDigest& d);

// The texts of the outcome with that triage code ("#RELAY_SIGNAL_UNREACHABLE",
// ...) as the evaluation table holds them (no router fields; a summary the
// evaluation fills in is empty); nullopt for an unknown code. Lets a report
// give one outcome's advice without its own copy of the texts.
std::optional<HealthEvaluation> OutcomeForCode(std::string_view code);

// The diagnostic card: four lines, at most 280 code points.
std::string FormatCompactDiagnosticCard(const NetworkPicture& p);
inline constexpr size_t kCardMaxCodePoints = 280;

// "%02d:%02d:%02d", with "%d 天 " in front from one day on; negative counts as 0.
std::string FormatDuration(int64_t seconds);
// "Mac", "NAS / Docker", "直连盒", "iPhone", "Linux", "Android", else "Windows".
std::string_view PlatformDisplayName(profile::Platform p);
// The brand in words for the card and the log export.
std::string_view RouterBrandLabel(std::string_view brand);

}  // namespace ombrix::health
