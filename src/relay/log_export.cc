// The log report users send when asking for help: a status header of ten
// lines, the last 400 lines of the log file (the in-memory lines when the
// file is missing or empty), everything masked by RedactForExport.
#include "relay/log_export.h"

#include <ctime>

#include "base/file.h"
#include "base/redact.h"
#include "base/strings.h"
#include "health/classifiers.h"
#include "health/health.h"
#include "profile/signal_url.h"
#include "relay/server.h"

namespace ombrix::relay {
namespace {

// Builds a plain-text report from a status snapshot, the relay's settings and the log, then masks
// it. ExportLogText flushes the log writer, gathers the values, writes the header and adds the log
// body; RedactForExport comes last, so header and log lines get the same masking. The small JSON
// readers give an empty, false or zero value for a missing or wrongly typed key, so an incomplete
// snapshot still yields a report.
constexpr size_t kExportLogLines = 400;

// The separator goes only between lines, and a start at or past the end gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines, size_t from, const char* sep) {
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += sep;
    out += lines[i];
  }
  return out;
}

std::string TextOf(const base::OrderedJson& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool FlagOf(const base::OrderedJson& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

int64_t NumberOf(const base::OrderedJson& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_number() ? it->get<int64_t>() : 0;
}

const char* TF(bool b) { return b ? "true" : "false"; }

std::string LocalStamp() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

std::string RedactForExport(std::string_view text, const std::vector<std::string>& settings) {
  std::vector<std::string> texts;
  for (const std::string& setting : settings) {
    base::Result<profile::SignalURLs> urls = profile::NormalizeSignalURLs(setting);
    // An invalid setting is skipped alone; the other settings still add their texts.
    if (!urls.ok()) continue;
    for (const std::string& u : urls->urls) {
      texts.push_back(base::Trim(u));
      // host[:port] and the bare host name.
      std::string_view rest = u;
      size_t sep = rest.find("://");
      if (sep != std::string_view::npos) rest.remove_prefix(sep + 3);
      // The path, query and fragment go first, since they may hold an '@' that the next step would
      // take for the end of the user part. With none of them present the whole text stays.
      rest = rest.substr(0, rest.find_first_of("/?#"));
      // The last '@' is the one that ends the user part, even if the credentials hold another.
      size_t at = rest.rfind('@');
      if (at != std::string_view::npos) rest.remove_prefix(at + 1);
      texts.emplace_back(rest);
      std::string host(rest);
      if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        // Brackets mark an IPv6 host, whose own colons must not be taken for the port separator.
        // In [::1]:8443 the closing bracket is at index 4, so three characters from index 1 are
        // kept: ::1.
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      } else if (size_t c = host.rfind(':'); c != std::string::npos) {
        host.resize(c);
      }
      std::string lh = base::ToLower(host);
      // A loopback name is left readable on its own, but its full URL and its host with port are
      // already in the list.
      if (lh != "127.0.0.1" && lh != "::1" && lh != "localhost") texts.push_back(host);
    }
  }
  return base::RedactSensitiveText(text, "lumenwick", profile::kDefaultSignalHost, texts);
}

std::string RelayServer::ExportLogText() const {
  eventLog->flush();  // lines still queued for the writer belong in the export
  const base::OrderedJson s = Snapshot();
  std::string signalSetting, effective, relayName;
  {
    // The settings are copied under mu so that the file read and the masking below run without it.
    std::lock_guard<std::mutex> l(mu);
    signalSetting = cfg.SignalURL;
    effective = effectiveSignalURL;
    relayName = cfg.Name;
  }
  const std::string platformName(health::PlatformDisplayName(platform));

  std::string ipv6;
  if (auto it = s.find("globalIPv6s"); it != s.end() && it->is_array()) {
    for (const auto& a : *it) {
      // Skipped before the separator is added, so an odd entry leaves no stray comma.
      if (!a.is_string()) continue;
      if (!ipv6.empty()) ipv6 += ", ";
      ipv6 += a.get<std::string>();
    }
  }
  if (ipv6.empty()) ipv6 = "未检测到";
  std::string external = TextOf(s, "externalIPv4");
  if (external.empty()) {
    external = "未检测到";
  } else if (FlagOf(s, "natSymmetric")) {
    // The NAT note is added only to a known address; the placeholder for a missing one stays bare.
    external += " (对称 NAT)";
  }
  std::string consoles;
  if (auto it = s.find("discoveredHosts"); it != s.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!consoles.empty()) consoles += ", ";
      consoles += TextOf(c, "name") + "(" + TextOf(c, "ip") + ")";
    }
  }
  if (consoles.empty()) consoles = "暂无";
  std::string drift = "未知";
  // A missing or non-integer drift keeps the "unknown" text, so it cannot be mistaken for a
  // measured zero, which prints as +0.
  if (auto it = s.find("clockDriftSec"); it != s.end() && it->is_number_integer()) {
    char buf[32];
    // The number takes at most 20 characters; with the space, the three-byte UTF-8 unit and the
    // end mark it fits in 32 bytes.
    std::snprintf(buf, sizeof buf, "%+lld 秒", static_cast<long long>(it->get<int64_t>()));
    drift = buf;
  }
  std::string router(health::RouterBrandLabel(TextOf(s, "routerBrand")));
  if (std::string d = TextOf(s, "routerDescription"); !d.empty())
    router += " (" + health::SanitizeRouterModel(d) + ")";
  if (std::string admin = TextOf(s, "routerAdminURL"); !admin.empty()) router += " · " + admin;

  const bool running = FlagOf(s, "isRunning");
  std::vector<std::string> header = {
      "Ombrix " + platformName + " 日志 (" + relayName + ") · " + appVersion,
      "导出时间：" + LocalStamp() + "（时钟偏差：" + drift + "）",
      "体检结论：" + TextOf(s, "triageCode") + " · " + TextOf(s, "healthHeadline"),
      "监听端口：UDP " + std::to_string(NumberOf(s, "boundPort")) + "（" +
          (running ? "运行中" : "已停止") + "，运行时长 " +
          health::FormatDuration(NumberOf(s, "serviceUptimeSec")) + "）",
      "路由识别：" + router,
      "公网 IPv6：" + ipv6,
      "外网 IPv4：" + external + "（双层 NAT=" + TF(FlagOf(s, "isDoubleNAT")) +
          "，UPnP v4/v6=" + TF(FlagOf(s, "upnpIPv4Mapped")) + "/" +
          TF(FlagOf(s, "upnpIPv6Pinhole")) + "，代理=" + TF(FlagOf(s, "tunProxyActive")) + "）",
      "远程信令状态：" + TextOf(s, "signalingStatus"),
      "收到敲门：" + std::to_string(NumberOf(s, "knocksReceived")) + "（时钟超窗丢弃 " +
          std::to_string(NumberOf(s, "knocksDroppedClock")) + "） · 打洞次数：" +
          std::to_string(NumberOf(s, "punchesSent")),
      "局域网主机：" + consoles,
  };
  std::string text = JoinLines(header, 0, "\n");

  std::string body;
  base::ReadFileResult rf = base::ReadWholeFile(LogFilePath());
  // content is a view into rf.data, so rf must live until the lines are split. A failed read and a
  // file of only white space both end up empty and lead to the in-memory lines.
  std::string_view content =
      rf.outcome == base::ReadOutcome::kOk ? base::TrimView(rf.data) : std::string_view();
  if (!content.empty()) {
    std::vector<std::string> lines = base::Split(content, '\n');
    // With 1000 lines the copy starts at index 600. The size test also keeps the unsigned
    // subtraction from wrapping when there are fewer than 400.
    body = JoinLines(lines, lines.size() > kExportLogLines ? lines.size() - kExportLogLines : 0,
                     "\n");
  } else {
    // Taken whole: appendLog already bounds this queue below the export limit.
    body = JoinLines(Logs(), 0, "\n");
  }
  if (!body.empty()) text += "\n\n== " + platformName + " 家庭直连运行日志 ==\n" + body;
  return RedactForExport(text, {signalSetting, effective});
}

}  // namespace ombrix::relay
