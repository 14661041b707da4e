// Service presets and port allow-lists: which LAN TCP/UDP ports a phone may
// reach through the relay. The user enables named presets and lists extra
// ports; the relay turns them into two allow-sets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/config.h"

namespace ombrix::profile {

struct ServicePreset {
  std::string ID;
  std::string Label;
  std::string Description;
  std::vector<uint16_t> TCPPorts;
  std::vector<uint16_t> UDPPorts;
};

// The preset that every normalised list contains.
inline constexpr std::string_view kAlwaysOnPreset = "ps5";

// The built-in table: ps5, moonlight, xbox, lan_web, in that order.
const std::vector<ServicePreset>& BuiltinServicePresets();

// id trimmed and lower-cased, compared exactly; a copy of the entry.
std::optional<ServicePreset> FindServicePreset(std::string_view id);

// Known ids only, trimmed and lower-cased, first occurrence kept in order;
// "ps5" put in front when missing.
std::vector<std::string> NormalizeServicePresets(const std::vector<std::string>& presets);

// Zeros and repeats dropped, ascending.
std::vector<uint16_t> NormalizePortList(const std::vector<uint16_t>& ports);

// Command-line forms, split at tabs, spaces, ",", ";" and line feeds.
// Empty (after trimming) text gives an empty list, which callers read as
// "not given"; unknown preset names are dropped.
std::vector<std::string> ParseCSVPresets(std::string_view text);
// Each piece must be a decimal 1..65535, else the error
// "无效端口号：%q（需为 1-65535）" with the piece quoted.
base::Result<std::vector<uint16_t>> ParseCSVPortList(std::string_view text);

using PortSet = std::set<uint16_t>;  // port 0 is never a member

struct AllowedPorts {
  PortSet tcp;
  PortSet udp;
  std::vector<uint16_t> tcp_list;  // ascending
  std::vector<uint16_t> udp_list;  // ascending
};

AllowedPorts ResolveAllowedPorts(const std::vector<std::string>& presets,
                                 const std::vector<uint16_t>& extra_tcp,
                                 const std::vector<uint16_t>& extra_udp);

// The non-zero members, ascending.
std::vector<uint16_t> SortedAllowedPortList(const PortSet& set);

struct WOLDeviceSummary {
  std::string ID;
  std::string Name;
  std::string MAC;
  std::string IP;  // omitted from JSON when empty; the broadcast address is never sent
};

// What a phone receives when it asks for the service catalog.
struct ServiceCatalogResponse {
  std::vector<std::string> EnabledPresets;
  std::vector<uint16_t> AllowedTCPPorts;
  std::vector<uint16_t> AllowedUDPPorts;
  std::vector<WOLDeviceSummary> WOLDevices;
  int MaxConcurrentSessions = 1;
  bool LowMemMode = false;

  // Keys in order: enabledPresets, allowedTCPPorts, allowedUDPPorts,
  // wolDevices, maxConcurrentSessions, lowMemMode; lists always arrays.
  base::OrderedJson ToJson() const;
};

// The catalog for a configuration, the relay's allow-sets, its effective
// session maximum and its low-memory flag.
ServiceCatalogResponse BuildServiceCatalog(const Config& cfg, const PortSet& tcp,
                                           const PortSet& udp, int max_sessions,
                                           bool low_mem);

}  // namespace ombrix::profile
