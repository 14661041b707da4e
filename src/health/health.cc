/*
 * Condenses a NetworkPicture into a digest, judges it and renders the result as JSON or as a
 * compact text card. The digest normalises raw fields into short labels, and the evaluation reads
 * both picture and digest, walks an ordered rule table and takes the wording from an outcome
 * table. The card builds the digest once and passes it to the evaluation, so both describe the
 * same moment. Apart from constant tables nothing is shared or kept between calls.
 */
#include "health/health.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "health/classifiers.h"
#include "profile/signal_url.h"

namespace ombrix::health {

// These words are compared literally by the rules below and also go into the JSON and the card, so
// renaming one changes the verdicts too. The return after the switch serves a value outside the
// enumerators.
std::string_view SignalingStateText(SignalingState s) {
  switch (s) {
    case SignalingState::kDisabled: return "disabled";
    case SignalingState::kUnreachable: return "unreachable";
    case SignalingState::kRateLimited: return "rateLimited";
    case SignalingState::kReconnecting: return "reconnecting";
    case SignalingState::kReady: return "ready";
  }
  return "disabled";
}

// The setting outranks the transport: signaling switched off is disabled, and a setting that fails
// to parse or names no URL is unreachable even if a transport reports ready. Only then does the
// transport's condition count.
SignalingState SignalingStateFor(std::string_view signal_setting,
                                 std::optional<TransportCondition> transport) {
  auto urls = profile::NormalizeSignalURLs(signal_setting);
  if (urls.ok() && urls->off) return SignalingState::kDisabled;
  if (!urls.ok() || urls->urls.empty()) return SignalingState::kUnreachable;
  // Usable URLs but no transport at all reads as disabled, not as a connection failure.
  if (!transport) return SignalingState::kDisabled;
  switch (*transport) {
    case TransportCondition::kReady: return SignalingState::kReady;
    case TransportCondition::kReconnecting: return SignalingState::kReconnecting;
    case TransportCondition::kRateLimited: return SignalingState::kRateLimited;
    case TransportCondition::kUnreachable: return SignalingState::kUnreachable;
  }
  return SignalingState::kUnreachable;
}

// ---------------------------------------------------------------------------
// Digest

namespace {

// Order matters: without an external address nothing is known, even if the symmetric flag is set.
// A double NAT stays "cone" despite a working mapping, so "open" needs both a mapping and a single
// NAT.
std::string_view NATKind(const NetworkPicture& p) {
  if (base::TrimView(p.externalIPv4).empty()) return "unknown";
  if (p.natSymmetric) return "symmetric";
  if (p.doubleNAT || !p.upnpIPv4Mapped) return "cone";
  return "open";
}

}  // namespace

HealthDigest BuildHealthDigest(const NetworkPicture& p) {
  HealthDigest d;
  d.Version = 1;
  d.Platform = std::string(profile::CompactToken(p.platform));
  d.AppVersion = p.appVersion;
  // A stopped relay reports 0 even if the picture still carries an earlier uptime.
  d.UptimeSec = p.running && p.uptimeSec > 0 ? p.uptimeSec : 0;
  d.IPv6Count = static_cast<int>(p.globalIPv6s.size());
  // Only the first address supplies the prefix; the empty check also guards front().
  d.IPv6Prefix = p.globalIPv6s.empty() ? "" : IPv6Prefix16(p.globalIPv6s.front());
  d.NAT = std::string(NATKind(p));
  d.DoubleNAT = p.doubleNAT;
  d.UPnPV4 = p.upnpIPv4Mapped;
  d.UPnPV6 = p.upnpIPv6Pinhole;
  d.TUNActive = p.tunProxyActive;
  d.WANKind = std::string(WANIPv4Kind(base::TrimView(p.routerWANIPv4).empty() ? p.externalIPv4
                                                                               : p.routerWANIPv4));
  d.LANSubnet = LANSubnet24(p.lanIPv4);
  // Reads the subnet set on the line above, so the two must stay in this order.
  d.RouterBrand = std::string(InferRouterBrand(p.routerDescription, d.LANSubnet));
  d.RouterModel = SanitizeRouterModel(p.routerDescription);
  d.FirewallOK = p.firewallAllowed;
  d.ClockDriftSec = p.clockDriftSec;
  d.SignalingState = std::string(SignalingStateText(p.signaling));
  d.KnocksReceived = p.knocksReceived;
  d.KnocksDroppedClock = p.knocksDroppedClock;
  d.PunchesSent = p.punchesSent;
  d.PS5Count = static_cast<int>(p.consoleStates.size());
  d.PS5States = p.consoleStates;
  // Whole seconds, rounded down; 0 stands for no usable time and is left out of the JSON. The
  // finite check keeps out infinity, which would pass the comparison with 0.
  d.CapturedAt = std::isfinite(p.nowUnix) && p.nowUnix > 0 ? std::floor(p.nowUnix) : 0;
  return d;
}

base::OrderedJson HealthDigestToJson(const HealthDigest& d) {
  base::OrderedJson j = base::OrderedJson::object();
  j["v"] = d.Version;
  if (!d.Platform.empty()) j["plat"] = d.Platform;
  if (!d.AppVersion.empty()) j["ver"] = d.AppVersion;
  // Zero means not running or unknown here and is omitted, whereas the counters below are written
  // even at 0.
  if (d.UptimeSec != 0) j["upSec"] = d.UptimeSec;
  j["v6Count"] = d.IPv6Count;
  if (!d.IPv6Prefix.empty()) j["v6Prefix"] = d.IPv6Prefix;
  j["nat"] = d.NAT;
  j["doubleNAT"] = d.DoubleNAT;
  j["wanKind"] = d.WANKind;
  j["upnpV4"] = d.UPnPV4;
  j["upnpV6"] = d.UPnPV6;
  if (!d.LANSubnet.empty()) j["lanSubnet"] = d.LANSubnet;
  if (!d.RouterBrand.empty()) j["routerBrand"] = d.RouterBrand;
  if (!d.RouterModel.empty()) j["routerModel"] = d.RouterModel;
  // Tests whether a value is present, not whether it is true: a blocked firewall is written as
  // false and only an unmeasured one is missing. The clock drift works the same way, so a drift of
  // 0 is written.
  if (d.FirewallOK) j["fwOk"] = *d.FirewallOK;
  j["tunActive"] = d.TUNActive;
  if (d.ClockDriftSec) j["clockDriftSec"] = *d.ClockDriftSec;
  if (!d.SignalingState.empty()) j["sigState"] = d.SignalingState;
  j["knocksRecv"] = d.KnocksReceived;
  j["knocksDroppedClock"] = d.KnocksDroppedClock;
  j["punchesSent"] = d.PunchesSent;
  j["ps5Count"] = d.PS5Count;
  if (!d.PS5States.empty()) j["ps5States"] = d.PS5States;
  if (d.CapturedAt != 0) j["capturedAt"] = d.CapturedAt;
  return j;
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// Ties a rule to its texts. A new outcome needs a row in kOutcomes as well as in kRules; without
// the former, RowFor would show the texts for a stopped relay.
enum class Outcome {
  kStopped,
  kHostError,
  kSignalUnreachable,
  kFirewall,
  kNoConsole,
  kProxy,
  kClockDrift,
  kDoubleNATNoV6,
  kRestrictedNoV6,
  kNoV6NoUPnP,
  kSignalUnstable,
  kGreat,
};

struct OutcomeRow {
  Outcome outcome;
  std::string_view tier, headline, summary, scenario, code;
};

// What each outcome shows. An empty summary here is filled in by the
// evaluation (host error: the error text; clock drift: the drift; great: the
// channel and console count).
constexpr OutcomeRow kOutcomes[] = {
    {Outcome::kStopped, "blocked", "家庭直连已暂停", "开启后，出门用手机流量也能连回家玩 PS5",
     "localHostBlocker", "#RELAY_STOPPED"},
    {Outcome::kHostError, "blocked", "连接遇到一点问题", "", "localHostBlocker", "#RELAY_HOST_ERROR"},
    {Outcome::kSignalUnreachable, "blocked", "暂无法连接打洞服务且无 IPv6",
     "请检查本机网络连接，或临时关闭代理后点刷新", "mobileCellularOrSignalingBlocked",
     "#RELAY_SIGNAL_UNREACHABLE"},
    {Outcome::kFirewall, "actionNeeded", "还差一步即可使用", "需要放行系统网络权限后，出门才能连回家",
     "localHostBlocker", "#RELAY_HOST_FIREWALL"},
    {Outcome::kNoConsole, "actionNeeded", "还没找到家里的 PS5",
     "PS5 可能未开遥控游玩，或与这台设备不在同一路由器下", "crossSubnetNoPS5",
     "#RELAY_CROSS_SUBNET_NO_PS5"},
    {Outcome::kProxy, "advisory", "本地已就绪，代理软件可能拦截 5G 连入",
     "检测到 VPN / 代理软件运行中，若出门连不上请开启「绕过局域网」", "localHostBlocker",
     "#RELAY_HOST_TUN_PROXY"},
    {Outcome::kClockDrift, "advisory", "本机系统时间偏差较大，建议同步时间", "", "localHostBlocker",
     "#RELAY_CLOCK_DRIFT"},
    {Outcome::kDoubleNATNoV6, "advisory", "本地已就绪，但家里两层路由可能拦住 5G",
     "检测到光猫与路由器双层结构且无公网 IPv6，建议花 2 分钟按指引开启 IPv6", "doubleNATNoIPv6",
     "#RELAY_NO_V6_DOUBLE_NAT"},
    {Outcome::kRestrictedNoV6, "advisory", "本地已就绪，但家里网络可能拦住 5G",
     "未检测到公网 IPv6 且外网呈共享/对称受限状态，建议花 2 分钟开启路由器 IPv6",
     "cgnatSymmetricNoIPv6", "#RELAY_NO_V6_SYMMETRIC"},
    {Outcome::kNoV6NoUPnP, "advisory", "本地已就绪，建议开启 IPv6 或 UPnP",
     "当前未检测到公网 IPv6 且 UPnP 未通，部分 5G 网络下可能难以直连", "doubleNATNoIPv6",
     "#RELAY_NO_V6_NO_UPNP"},
    {Outcome::kSignalUnstable, "advisory", "本地已就绪，打洞信令正在重连",
     "若家里没有公网 IPv6，信令波动可能影响 5G 穿透，可点刷新或检查网络",
     "mobileCellularOrSignalingBlocked", "#RELAY_SIGNAL_UNSTABLE"},
    {Outcome::kGreat, "great", "已就绪，出门随时可连", "", "", "#RELAY_OK"},
};

// The facts the rules read, from the picture and its digest.
struct Facts {
  // References, not copies, so the picture and digest must outlive this object; it lives only for
  // one evaluation.
  const NetworkPicture& p;
  const HealthDigest& d;
  bool noV6() const { return d.IPv6Count == 0; }
  // Rule 8's trigger: no IPv6 and something on the IPv4 side that can keep a
  // phone out. A missing mapping is harmless behind a plain cone NAT with a
  // public WAN address.
  bool restrictedV4() const {
    // With a cone NAT, a public WAN address and one router, UPnP being off does not count as
    // restricted. If the NAT kind is "unknown" instead, the same missing mapping does.
    bool plainPublicCone = d.NAT == "cone" && d.WANKind == "public" && !d.DoubleNAT;
    return d.DoubleNAT || d.NAT == "symmetric" || d.WANKind == "cgnat" || d.WANKind == "private" ||
           (!d.UPnPV4 && !plainPublicCone);
  }
};

struct Rule {
  Outcome outcome;
  // A plain function pointer, which works only while the lambdas capture nothing; whatever a rule
  // needs must come through Facts.
  bool (*applies)(const Facts&);
};

// First matching row wins; read top to bottom.
constexpr Rule kRules[] = {
    {Outcome::kStopped, [](const Facts& f) { return !f.p.running; }},
    {Outcome::kHostError, [](const Facts& f) { return !base::TrimView(f.p.lastError).empty(); }},
    {Outcome::kSignalUnreachable,
     [](const Facts& f) { return f.d.SignalingState == "unreachable" && f.noV6(); }},
    {Outcome::kFirewall,
     [](const Facts& f) { return f.p.firewallAllowed.has_value() && !*f.p.firewallAllowed; }},
    {Outcome::kNoConsole, [](const Facts& f) { return f.p.consoleStates.empty(); }},
    {Outcome::kProxy, [](const Facts& f) { return f.d.TUNActive; }},
    {Outcome::kClockDrift,
     [](const Facts& f) { return f.d.ClockDriftSec && std::llabs(*f.d.ClockDriftSec) > 45; }},
    {Outcome::kDoubleNATNoV6,
     [](const Facts& f) {
       // Picks out the two-router case, where the WAN address is itself private. It has to stand
       // before the next rule, which accepts any double NAT and would take it over.
       return f.noV6() && f.restrictedV4() && f.d.DoubleNAT && f.d.WANKind == "private";
     }},
    {Outcome::kRestrictedNoV6,
     [](const Facts& f) {
       // Takes carrier NAT, symmetric NAT and the double NATs left over from the rule above. What
       // remains for the next rule is, for example, a single private WAN address or a missing
       // mapping.
       return f.noV6() && f.restrictedV4() &&
              (f.d.WANKind == "cgnat" || f.d.NAT == "symmetric" || f.d.DoubleNAT);
     }},
    {Outcome::kNoV6NoUPnP, [](const Facts& f) { return f.noV6() && f.restrictedV4(); }},
    {Outcome::kSignalUnstable,
     [](const Facts& f) {
       // Comes after the rules for missing IPv6, so a relay with both problems is told about the
       // network rather than the passing signaling trouble.
       return f.d.SignalingState == "reconnecting" || f.d.SignalingState == "rateLimited";
     }},
    {Outcome::kGreat, [](const Facts&) { return true; }},
};

const OutcomeRow& RowFor(Outcome o) {
  for (const OutcomeRow& r : kOutcomes)
    if (r.outcome == o) return r;
  // Reached only if an outcome has no row; the reference stays valid because the table is static.
  return kOutcomes[0];
}

std::string ChannelText(const HealthDigest& d) {
  // The evaluation gets here without IPv6 and without UPnP only for a plain public cone NAT, as
  // the earlier rules take the other cases; hence the neutral wording.
  if (d.IPv6Count == 0) return d.UPnPV4 ? "UPnP 直连通道" : "直连通道";
  return d.UPnPV4 ? "IPv6 + UPnP 双通道" : "IPv6 直连通道";
}

}  // namespace

HealthEvaluation EvaluateHealth(const NetworkPicture& p) { return EvaluateHealth(p, BuildHealthDigest(p)); }

// Looks up the fixed texts for an exact code, including its leading "#". No picture is involved,
// so the summary stays empty for host error, clock drift and great, and the router fields keep
// their defaults.
std::optional<HealthEvaluation> OutcomeForCode(std::string_view code) {
  for (const OutcomeRow& r : kOutcomes) {
    if (r.code != code) continue;
    HealthEvaluation e;
    e.tier = r.tier;
    e.headline = r.headline;
    e.summary = r.summary;
    e.triageScenario = r.scenario;
    e.triageCode = r.code;
    return e;
  }
  return std::nullopt;
}

// The digest must be built from this same picture, because the rules mix fields of both; a digest
// from another moment could give a verdict that fits neither.
HealthEvaluation EvaluateHealth(const NetworkPicture& p, const HealthDigest& d) {
  HealthEvaluation e;
  std::string subnet = LANSubnet24(p.lanIPv4);
  e.routerBrand = std::string(InferRouterBrand(p.routerDescription, subnet));
  if (!subnet.empty()) e.routerAdminURL = "http://" + subnet + ".1";

  Facts facts{p, d};
  Outcome outcome = Outcome::kGreat;
  // The last rule accepts everything, so the loop always ends in a match.
  for (const Rule& r : kRules) {
    if (r.applies(facts)) {
      outcome = r.outcome;
      break;
    }
  }
  const OutcomeRow& row = RowFor(outcome);
  e.tier = row.tier;
  e.headline = row.headline;
  e.summary = row.summary;
  e.triageScenario = row.scenario;
  e.triageCode = row.code;
  switch (outcome) {
    case Outcome::kHostError:
      // Never empty here, since the rule fires only for an error that is not blank after trimming.
      e.summary = base::Trim(p.lastError);
      break;
    case Outcome::kClockDrift: {
      // The text needs at most 112 bytes plus the NUL, even with a 20-character number, so it is
      // never cut inside a character. Check this again when rewording it.
      char buf[160];
      // Dereferencing the drift is allowed because its rule matches only when a value is present,
      // and only beyond 45 seconds either way: 45 passes, 46 does not.
      std::snprintf(buf, sizeof buf, "本机时钟与网络时间相差约 %lld 秒，建议在系统设置同步时间以确保秒连",
                    static_cast<long long>(*d.ClockDriftSec));
      e.summary = buf;
      break;
    }
    case Outcome::kGreat:
      e.summary = ChannelText(d) + " · 已找到 " + std::to_string(p.consoleStates.size()) + " 台 PS5";
      break;
    default:
      break;
  }
  return e;
}

// ---------------------------------------------------------------------------
// Card and shared texts

std::string FormatDuration(int64_t seconds) {
  // Negative input counts as zero. Days are split off only from 86400 on: 86399 gives "23:59:59",
  // and 93784 gives "1 天 02:03:04".
  int64_t s = seconds < 0 ? 0 : seconds;
  char hms[32];
  std::snprintf(hms, sizeof hms, "%02lld:%02lld:%02lld", static_cast<long long>((s % 86400) / 3600),
                static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
  if (s < 86400) return hms;
  return std::to_string(s / 86400) + " 天 " + hms;
}

std::string_view PlatformDisplayName(profile::Platform p) {
  switch (p) {
    case profile::Platform::kMac: return "Mac";
    case profile::Platform::kNAS: return "NAS / Docker";
    case profile::Platform::kBox: return "直连盒";
    case profile::Platform::kIOS: return "iPhone";
    case profile::Platform::kLinux: return "Linux";
    case profile::Platform::kAndroid: return "Android";
    // Any platform not named above, a newly added one included, is shown as Windows.
    default: return "Windows";
  }
}

// Expects the tokens that InferRouterBrand returns; "other" and unknown tokens get the generic
// label.
std::string_view RouterBrandLabel(std::string_view brand) {
  if (brand == "zte") return "中兴";
  if (brand == "asus") return "华硕";
  if (brand == "huawei") return "华为/荣耀";
  if (brand == "tplink") return "TP-Link/水星";
  if (brand == "xiaomi") return "小米/Redmi";
  if (brand == "openwrt") return "OpenWrt/软路由";
  return "路由器/光猫";
}

std::string FormatCompactDiagnosticCard(const NetworkPicture& p) {
  HealthDigest d = BuildHealthDigest(p);
  HealthEvaluation e = EvaluateHealth(p, d);

  std::string consoles = "0台";
  if (!p.consoleStates.empty()) {
    // The count covers all consoles but the word describes only the first: three consoles with the
    // first on standby give "3台(休眠)".
    const std::string& st = p.consoleStates.front();
    std::string_view word = st == "ready" ? "开机" : st == "standby" ? "休眠" : "未知";
    consoles = std::to_string(p.consoleStates.size()) + "台(" + std::string(word) + ")";
  }
  // An unmeasured firewall reads as normal, separate from a measured one that allows or blocks.
  std::string_view firewall =
      !p.firewallAllowed ? "正常" : (*p.firewallAllowed ? "已放行" : "未放行");
  std::string v6 = "0";
  if (!p.globalIPv6s.empty()) {
    v6 = std::to_string(p.globalIPv6s.size());
    if (!d.IPv6Prefix.empty()) v6 += "(" + d.IPv6Prefix + ":*)";
  }
  std::string v4 = MaskIPv4ForCard(p.externalIPv4);
  // The mark needs an external address to attach to, so a blank one stays a bare "无".
  if (p.natSymmetric && !base::TrimView(p.externalIPv4).empty()) v4 += "(对称)";
  std::string router(RouterBrandLabel(e.routerBrand));
  if (!d.LANSubnet.empty()) router += "(" + d.LANSubnet + ".*)";
  std::string clock = "未测";
  if (p.clockDriftSec) {
    char buf[32];
    // The plus flag always prints a sign, which tells a measured "+0s" apart from the "未测" for no
    // measurement.
    std::snprintf(buf, sizeof buf, "%+llds", static_cast<long long>(*p.clockDriftSec));
    clock = buf;
  }
  // The build's own version; a relay that does not know it shows the
  // release the card format was made for.
  std::string version = base::Trim(p.appVersion);
  if (version.empty()) version = "3.2.0";

  // Uptime comes from the digest, not the picture, so a stopped relay shows 00:00:00. The code and
  // headline come first and the signaling line last, which decides what survives the cut below.
  std::string text = "[Ombrix诊断] " + e.triageCode + "\n结论:" + e.headline + "\n基站:" +
                     std::string(PlatformDisplayName(p.platform)) + " " + version + "|在线" +
                     FormatDuration(d.UptimeSec) + "|PS5:" + consoles + "|防火墙:" +
                     std::string(firewall) + "|代理:" + (p.tunProxyActive ? "开" : "关") +
                     "\n网络:IPv6=" + v6 + "|IPv4=" + v4 + "|双层=" + (p.doubleNAT ? "是" : "否") +
                     "|UPnP=" + (p.upnpIPv4Mapped ? "已通" : "未通") + "|路由=" + router +
                     "\n信令:" + d.SignalingState + "|收敲门=" + std::to_string(p.knocksReceived) +
                     "(时钟丢" + std::to_string(p.knocksDroppedClock) + ")|打洞=" +
                     std::to_string(p.punchesSent) + "|时钟=" + clock;
  // The limit is in code points, so a Chinese character costs the same as a Latin letter, and an
  // overlong card loses its tail, never its first line's code unless the limit is tiny.
  return CutWithEllipsis(text, kCardMaxCodePoints);
}

}  // namespace ombrix::health
