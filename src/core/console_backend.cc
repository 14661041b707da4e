#include "core/console_backend.h"

#include <cmath>
#include <ctime>

#include "base/file.h"
#include "base/redact.h"
#include "base/strings.h"
#include "discovery/console_info.h"
#include "profile/platform_kind.h"
#include "profile/profile.h"
#include "profile/signal_url.h"

namespace ombrix::core {

base::OrderedJson RelayConsoleBackend::Snapshot() { return relay_.Snapshot(); }

base::Result<base::OrderedJson> RelayConsoleBackend::AddWOLDevice(const std::string& id,
                                                                  const std::string& name,
                                                                  const std::string& mac,
                                                                  const std::string& ip,
                                                                  const std::string& broadcast) {
  base::Result<profile::WOLDevice> d = relay_.AddWOLDevice(id, name, mac, ip, broadcast);
  if (!d.ok()) return d.error();
  return profile::WOLDeviceToJson(*d);
}

base::Status RelayConsoleBackend::SetAutoStart(bool /*enabled*/) {
  return base::Err("login auto-start is not available in this build");
}

base::Status RelayConsoleBackend::AllowFirewallPort(uint16_t port) {
  if (port == 0) return base::Err("invalid port");
  return base::OkStatus();
}

std::string RedactForExport(std::string_view text, const std::string& signalSetting,
                            const std::string& effectiveSignalURL) {
  std::vector<std::string> texts;
  for (const std::string& setting : {signalSetting, effectiveSignalURL}) {
    base::Result<profile::SignalURLs> urls = profile::NormalizeSignalURLs(setting);
    if (!urls.ok()) continue;
    for (const std::string& u : urls->urls) {
      texts.push_back(base::Trim(u));
      // host[:port] and the bare host name.
      std::string_view rest = u;
      size_t sep = rest.find("://");
      if (sep != std::string_view::npos) rest.remove_prefix(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      size_t at = rest.rfind('@');
      if (at != std::string_view::npos) rest.remove_prefix(at + 1);
      texts.emplace_back(rest);
      std::string host(rest);
      if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
      } else if (size_t c = host.rfind(':'); c != std::string::npos) {
        host.resize(c);
      }
      std::string lh = base::ToLower(host);
      if (lh != "127.0.0.1" && lh != "::1" && lh != "localhost") texts.push_back(host);
    }
  }
  return base::RedactSensitiveText(text, "lumenwick", profile::kDefaultSignalHost, texts);
}

std::string RelayConsoleBackend::ExportLogText() {
  base::OrderedJson s = Snapshot();
  profile::Config cfg = relay_.Config();
  std::string effective = s.value("effectiveSignalURL", std::string());
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string header = "Ombrix " + s.value("platform", std::string()) + " 日志 (" + cfg.Name +
                       ") · " + std::string(relay::kDefaultAppVersion) + "\n导出时间：" + stamp +
                       "\n监听端口：UDP " + std::to_string(s.value("boundPort", 0)) + "（" +
                       (s.value("isRunning", false) ? "运行中" : "已停止") + "）";
  std::string body;
  relay_.FlushLogFile();  // lines still queued for the writer belong in the export
  base::ReadFileResult rf = base::ReadWholeFile(relay_.LogFilePath());
  if (rf.outcome == base::ReadOutcome::kOk && !base::TrimView(rf.data).empty()) {
    std::vector<std::string> lines = base::Split(base::TrimView(rf.data), '\n');
    size_t from = lines.size() > 400 ? lines.size() - 400 : 0;
    for (size_t i = from; i < lines.size(); i++) {
      if (i > from) body += "\n";
      body += lines[i];
    }
  } else {
    std::vector<std::string> logs = relay_.Logs();
    for (size_t i = 0; i < logs.size(); i++) body += (i ? "\n" : "") + logs[i];
  }
  std::string text = header;
  if (!body.empty()) text += "\n\n== " + s.value("platform", std::string()) + " 家庭直连运行日志 ==\n" + body;
  return RedactForExport(text, cfg.SignalURL, effective);
}

}  // namespace ombrix::core
