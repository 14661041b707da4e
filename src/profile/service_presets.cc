/*
 * Turns preset names and extra port numbers into the allowed TCP and UDP ports, and reports the
 * outcome as a JSON catalog. Text input is split into pieces and then normalised, so later steps
 * see known lower-case ids and valid ports. ResolveAllowedPorts merges the ports of the normalised
 * presets with the extras into sets and copies those into lists. BuildServiceCatalog takes the
 * finished sets from its caller, and ToJson writes the result. The one piece of shared state is
 * the constant preset table.
 */
#include "profile/service_presets.h"

#include <algorithm>
#include <charconv>

#include "base/go_quote.h"
#include "base/strings.h"

namespace ombrix::profile {
namespace {

bool IsCSVSeparator(char c) { return c == '\t' || c == ' ' || c == ',' || c == ';' || c == '\n'; }

// Runs of separators count as one, so no piece is ever empty: "8080;22 22" gives "8080", "22",
// "22", and ",, ;" gives an empty list.
std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsCSVSeparator(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !IsCSVSeparator(text[i])) i++;
    // start equals i only when separators ran to the end of the text; without the test a trailing
    // comma would add an empty piece.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

const std::vector<ServicePreset>& BuiltinServicePresets() {
  // Built on the first call and kept for the life of the process, so references to it stay valid.
  // Ids must be written in lower case here, since lookup lower-cases the query but not the table.
  static const std::vector<ServicePreset> kPresets = {
      {"ps5", "PS5 / PS4 遥控游玩", "PlayStation 5/4 遥控控制通道与 Takion 媒体串流（默认开启）",
       {9295}, {9296, 9297, 9302, 987}},
      {"moonlight", "Moonlight / Sunshine PC 串流",
       "PC 桌面与游戏串流（Sunshine / Apollo / GameStream）", {47984, 47989, 47990, 48010},
       {47998, 47999, 48000, 48002, 48010}},
      {"xbox", "Xbox 家庭串流", "Xbox 串流控制与媒体通道", {9002}, {5050, 9002, 3074}},
      {"lan_web", "家庭内网 NAS / SSH / RDP / Web",
       "安全直连家里路由器、NAS（群晖/威联通/飞牛/绿联）、Home Assistant、SSH 与远程桌面",
       {22, 80, 443, 445, 3389, 5000, 5001, 5666, 5667, 5900, 8080, 8123, 8443, 9000, 9090},
       {}},
  };
  return kPresets;
}

std::optional<ServicePreset> FindServicePreset(std::string_view id) {
  std::string key = base::ToLower(base::TrimView(id));
  for (const ServicePreset& p : BuiltinServicePresets())
    if (p.ID == key) return p;
  return std::nullopt;
}

std::vector<std::string> NormalizeServicePresets(const std::vector<std::string>& presets) {
  std::vector<std::string> out;
  for (const std::string& raw : presets) {
    std::string id = base::ToLower(base::TrimView(raw));
    if (!FindServicePreset(id)) continue;
    // Compared after trimming and lower-casing, so "XBOX" followed by "xbox" yields one entry at
    // the first position.
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  // An explicit "ps5" keeps its place: {"moonlight", "ps5"} is unchanged, while {"moonlight"}
  // becomes {"ps5", "moonlight"}.
  if (std::find(out.begin(), out.end(), kAlwaysOnPreset) == out.end())
    out.insert(out.begin(), std::string(kAlwaysOnPreset));
  return out;
}

std::vector<uint16_t> NormalizePortList(const std::vector<uint16_t>& ports) {
  std::vector<uint16_t> out;
  for (uint16_t p : ports)
    if (p != 0) out.push_back(p);
  std::sort(out.begin(), out.end());
  // std::unique removes only neighbouring repeats, which is why the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> ParseCSVPresets(std::string_view text) {
  // Blank text must return before normalising, which would turn an empty list into {"ps5"} and
  // hide that nothing was given. A text such as "foo" does get that far and yields {"ps5"}.
  if (base::TrimView(text).empty()) return {};
  return NormalizeServicePresets(SplitCSV(text));
}

base::Result<std::vector<uint16_t>> ParseCSVPortList(std::string_view text) {
  if (base::TrimView(text).empty()) return std::vector<uint16_t>{};
  std::vector<uint16_t> ports;
  for (const std::string& piece : SplitCSV(text)) {
    unsigned value = 0;
    const char* first = piece.data();
    const char* last = piece.data() + piece.size();
    bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Overflow shows up in ec, while 65536 and 0 parse and fail the range test. The first bad
    // piece ends the parse, so no partial list is returned.
    if (!digits || ec != std::errc() || ptr != last || value < 1 || value > 65535)
      return base::Err("无效端口号：" + base::GoQuote(piece) + "（需为 1-65535）");
    ports.push_back(static_cast<uint16_t>(value));
  }
  return NormalizePortList(ports);
}

AllowedPorts ResolveAllowedPorts(const std::vector<std::string>& presets,
                                 const std::vector<uint16_t>& extra_tcp,
                                 const std::vector<uint16_t>& extra_udp) {
  AllowedPorts out;
  // Normalising here means the "ps5" ports are present even when presets is empty or holds only
  // unknown names.
  for (const std::string& id : NormalizeServicePresets(presets)) {
    std::optional<ServicePreset> p = FindServicePreset(id);
    if (!p) continue;
    for (uint16_t port : p->TCPPorts)
      if (port) out.tcp.insert(port);
    for (uint16_t port : p->UDPPorts)
      if (port) out.udp.insert(port);
  }
  for (uint16_t port : extra_tcp)
    if (port) out.tcp.insert(port);
  for (uint16_t port : extra_udp)
    if (port) out.udp.insert(port);
  // A std::set iterates in ascending order, so the lists come out sorted. They are copies and must
  // be filled after the last insert to match the sets.
  out.tcp_list.assign(out.tcp.begin(), out.tcp.end());
  out.udp_list.assign(out.udp.begin(), out.udp.end());
  return out;
}

std::vector<uint16_t> SortedAllowedPortList(const PortSet& set) {
  std::vector<uint16_t> out;
  for (uint16_t p : set)
    if (p) out.push_back(p);
  return out;
}

base::OrderedJson ServiceCatalogResponse::ToJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["enabledPresets"] = base::OrderedJson::array();
  for (const std::string& p : EnabledPresets) j["enabledPresets"].push_back(p);
  j["allowedTCPPorts"] = base::OrderedJson::array();
  for (uint16_t p : AllowedTCPPorts) j["allowedTCPPorts"].push_back(p);
  j["allowedUDPPorts"] = base::OrderedJson::array();
  for (uint16_t p : AllowedUDPPorts) j["allowedUDPPorts"].push_back(p);
  j["wolDevices"] = base::OrderedJson::array();
  for (const WOLDeviceSummary& d : WOLDevices) {
    base::OrderedJson e = base::OrderedJson::object();
    e["id"] = d.ID;
    e["name"] = d.Name;
    e["mac"] = d.MAC;
    // The key is left out altogether when there is no address, rather than sent as an empty
    // string.
    if (!d.IP.empty()) e["ip"] = d.IP;
    j["wolDevices"].push_back(std::move(e));
  }
  j["maxConcurrentSessions"] = MaxConcurrentSessions;
  j["lowMemMode"] = LowMemMode;
  return j;
}

ServiceCatalogResponse BuildServiceCatalog(const Config& cfg, const PortSet& tcp,
                                           const PortSet& udp, int max_sessions,
                                           bool low_mem) {
  ServiceCatalogResponse r;
  r.EnabledPresets = NormalizeServicePresets(cfg.ServicePresets);
  // Ports come from the sets passed in, not from the presets in cfg, so extra ports show up in the
  // catalog too.
  r.AllowedTCPPorts = SortedAllowedPortList(tcp);
  r.AllowedUDPPorts = SortedAllowedPortList(udp);
  for (const WOLDevice& d : cfg.WOLDevices) r.WOLDevices.push_back({d.ID, d.Name, d.MAC, d.IP});
  r.MaxConcurrentSessions = max_sessions;
  r.LowMemMode = low_mem;
  return r;
}

}  // namespace ombrix::profile
