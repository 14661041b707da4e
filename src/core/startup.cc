#include "core/startup.h"

#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"
#include "core/buildinfo.h"
#include "core/console_backend.h"
#include "core/diagnose.h"
#include "core/lifecycle.h"
#include "core/memory.h"
#include "core/options.h"
#include "core/service_notify.h"
#include "core/signals.h"
#include "network/interfaces.h"
#include "platform/platform.h"
#include "profile/config.h"
#include "profile/platform_kind.h"
#include "profile/service_presets.h"
#include "relay/server.h"
#include "webui/server.h"

namespace ombrix::core {
namespace {

void WriteOut(FILE* f, std::string_view text) {
  if (!text.empty()) fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

int Fatal(std::string_view prefix, std::string_view detail) {
  WriteOut(stderr, std::string(prefix) + std::string(detail) + "\n");
  return 1;
}

void Feedback(std::string_view format, const std::vector<std::string>& args) {
  WriteOut(stderr, FormatFeedback(format, args) + "\n");
}

// Where the configuration came from: the path, and whether it is new or
// replaced an unusable file (a mistyped --config-dir shows up as new).
void ReportConfig(const profile::ConfigStore& store) {
  std::optional<profile::LoadSummary> load = store.LastLoad();
  if (!load) return;
  switch (load->outcome) {
    case profile::LoadOutcome::kLoaded:
      Feedback(kMsgConfigLoaded, {load->path});
      break;
    case profile::LoadOutcome::kCreated:
      Feedback(kMsgConfigCreated, {load->path});
      break;
    case profile::LoadOutcome::kReplaced:
      Feedback(kMsgConfigReplaced, {load->path, load->reason, load->kept_aside});
      break;
  }
}

// The LAN the relay will scan from: a forced interface that does not exist
// or has no private IPv4 address, or no LAN interface at all.
void ReportLAN(const std::string& bind_iface) {
  if (!bind_iface.empty() && if_nametoindex(bind_iface.c_str()) == 0) {
    Feedback(kMsgBindInterfaceMissing, {base::SanitizeText(bind_iface, 64)});
    return;
  }
  if (network::ActiveLANIPv4()) return;
  if (!bind_iface.empty()) {
    Feedback(kMsgBindInterfaceNoLAN, {base::SanitizeText(bind_iface, 64)});
  } else {
    Feedback(kMsgNoLAN, {});
  }
}

// The console server's change notifier, read by the relay's OnChange. Until
// the console exists the callback finds nothing and does nothing.
class ChangeLink {
 public:
  void Set(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    notify_ = std::move(fn);
  }
  void Notify() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = notify_;
    }
    if (fn) fn();
  }

 private:
  std::mutex mu_;
  std::function<void()> notify_;
};

// Service settings given on the command line (presets, extra ports,
// maximum sessions) replace the stored ones that were given and are written
// into config.json; the others keep their stored values.
base::Status ApplyServiceSettings(relay::RelayServer& relay, const std::vector<std::string>& presets,
                                  const std::vector<uint16_t>& tcp,
                                  const std::vector<uint16_t>& udp, int max_sessions) {
  profile::Config cfg = relay.Config();
  const std::vector<std::string>& p = presets.empty() ? cfg.ServicePresets : presets;
  const std::vector<uint16_t>& t = tcp.empty() ? cfg.ExtraTCPPorts : tcp;
  const std::vector<uint16_t>& u = udp.empty() ? cfg.ExtraUDPPorts : udp;
  int m = max_sessions >= 1 ? max_sessions : cfg.MaxConcurrentSessions;
  return relay.UpdateServiceConfig(p, t, m, u);
}

// A --name that differs from the stored one renames the relay. A refused
// name (control characters, too long) or a failed save does not stop the
// start; it is reported with the name kept.
void ApplyName(relay::RelayServer& relay, const std::string& name) {
  profile::Config cfg = relay.Config();
  if (name == cfg.Name) return;
  base::Status st = relay.UpdateConfig(name, cfg.Port, cfg.CustomHost, cfg.SignalURL);
  if (!st.ok()) Feedback(kMsgNameRefused, {st.error_text(), cfg.Name});
}

int ServiceLife(const Options& o) {
  // Step 4-5: memory settings.
  base::Result<MemLimit> limit = parseMemLimitBytes(o.mem_limit, o.low_mem);
  if (!limit.ok()) return Fatal(kMsgBadMemLimit, limit.error_text());
  MemorySettings mem;
  mem.low_mem = o.low_mem;
  mem.reclaim_growth_percent = o.low_mem ? 50 : 100;
  mem.soft_limit = *limit;
  ApplyMemorySettings(mem);

  // Step 6: port and preset lists.
  base::Result<std::vector<uint16_t>> tcp = profile::ParseCSVPortList(o.allow_tcp_ports);
  if (!tcp.ok()) return Fatal(kMsgBadTCPPorts, tcp.error_text());
  base::Result<std::vector<uint16_t>> udp = profile::ParseCSVPortList(o.allow_udp_ports);
  if (!udp.ok()) return Fatal(kMsgBadUDPPorts, udp.error_text());
  std::vector<std::string> presets = profile::ParseCSVPresets(o.presets);

  // Step 7: single instance, only for an interactive core on the default
  // configuration.
  std::string config_dir = base::Trim(o.config_dir);
  std::function<void()> release_lock = [] {};
  if (!o.headless && config_dir.empty()) {
    platform::SingleInstance lock = platform::AcquireSingleInstance(kSingleInstanceName);
    if (lock.held_by_another) return 0;
    release_lock = lock.release;
  }

  // Step 8: configuration directory and store.
  if (config_dir.empty()) {
    base::Result<std::string> dir = platform::DefaultConfigDir();
    config_dir = dir.ok() ? *dir : ".";
  }
  auto store = std::make_shared<profile::ConfigStore>(
      base::JoinPath(config_dir, profile::kConfigFileName));

  // Step 9: the forced interface, before any socket exists.
  std::string bind_iface = base::Trim(o.bind_interface);
  if (!bind_iface.empty()) network::SetBindInterface(bind_iface);

  // What a login start must repeat to bring up this same relay.
  platform::SetRunningCoreOptions(
      {"", base::Trim(o.config_dir), RelayStartPort(o), bind_iface, o.lan_ui});

  // Step 10: the relay.
  auto change_link = std::make_shared<ChangeLink>();
  relay::RelayOptions ro;
  ro.Platform = profile::ParsePlatform(o.platform);
  ro.StaticPS5IPs = StaticPS5IPsOption(o);
  ro.MaxSessions = MaxSessionsOption(o);
  // Test setting: namespace tests run the maintenance schedule faster.
  if (const char* tick = std::getenv("OMBRIX_MAINTENANCE_TICK_MS"); tick && std::atoi(tick) > 0)
    ro.MaintenanceTick = std::chrono::milliseconds(std::atoi(tick));
  if (auto stun = network::ParseSTUNServerList(o.stun_servers); stun.ok()) {
    ro.STUNServers = *stun;
  } else {
    std::fprintf(stderr, "ombrix-core: --stun-servers / OMBRIX_STUN_SERVERS: %s; using the built-in STUN servers\n",
                 stun.error_text().c_str());
    ro.STUNServers = network::DefaultSTUNServers();
  }
  ro.LowMemMode = o.low_mem;
  ro.Store = store;
  ro.LogDir = platform::DefaultLogDir();
  ro.OnChange = [change_link] { change_link->Notify(); };
  base::Result<std::unique_ptr<relay::RelayServer>> made = relay::NewRelayServer(std::move(ro));
  if (!made.ok()) return Fatal(kMsgRelayInit, made.error_text());
  relay::RelayServer& relay = **made;

  // What the user should know before the run: the configuration in use,
  // values that were not taken, the LAN the relay will scan.
  ReportConfig(*store);
  if (o.port != 0 && RelayStartPort(o) == 0) {
    Feedback(kMsgPortIgnored, {std::to_string(o.port), std::to_string(relay.Config().Port)});
  }
  for (const std::string& ip : RefusedStaticConsoleIPs(o.ps5_ips)) {
    Feedback(kMsgStaticIPRefused, {base::SanitizeText(ip, 64)});
  }
  ReportLAN(bind_iface);

  // Step 11: service settings from the command line.
  if (!presets.empty() || !tcp->empty() || !udp->empty() || o.max_sessions > 0) {
    base::Status st =
        ApplyServiceSettings(relay, presets, *tcp, *udp, o.max_sessions >= 1 ? MaxSessionsOption(o) : 0);
    if (!st.ok()) return Fatal(kMsgServiceConfig, st.error_text());
  }

  // Step 12: the display name.
  std::string name = base::Trim(o.name);
  if (!name.empty()) ApplyName(relay, name);

  // Step 13: the management console, bound to the relay's change callback.
  RelayConsoleBackend backend(relay);
  const Info& info = BuildInfo();
  std::unique_ptr<webui::Server> console =
      webui::NewServer(backend, webui::BuildFields{info.Version, info.GitCommit, info.GitTag});
  base::Result<std::string> url =
      console->StartWithOptions(ConsoleAddress(o), o.lan_ui, o.ui_token, TokenlessLANOption(o));
  if (!url.ok()) return Fatal(kMsgConsoleStart, url.error_text());
  webui::Server* console_ptr = console.get();
  change_link->Set([console_ptr] { console_ptr->NotifyStateChanged(); });

  // Step 14: the relay run. A failed start is not fatal: the relay logged
  // it and keeps its text for the state record, and the console stays up
  // to retry.
  if (ShouldStartRelay(o, relay.Config().RelayEnabled)) {
    const uint16_t port = RelayStartPort(o);
    base::Status started = relay.Start(port);  // keeps the machine awake while it runs
    if (!started.ok()) {
      Feedback(kMsgRelayStartFailed,
               {started.error_text(), std::to_string(port != 0 ? port : relay.Config().Port)});
    }
  }

  // Step 15: the ready file.
  std::string ready = base::Trim(o.ready_file);
  if (!ready.empty()) {
    base::Status st = writeReadyFile(ready, *url, console->Token(), console->Port());
    if (!st.ok()) {
      change_link->Set(nullptr);
      console->Close();
      relay.Stop();
      return Fatal(kMsgReadyFile, st.error_text());
    }
  }

  // Step 16: the quit signal and the parent watchdog.
  QuitSignal quit;
  std::jthread watchdog;
  if (o.watch_parent) watchdog = startParentWatchdog(static_cast<int>(getppid()), [&quit] { quit.Fire(); });

  // The service manager (Type=notify) learns that the relay listens.
  ServiceNotifier service;
  service.Ready();

  // Step 17: the terminal run; headless it also ends on the quit signal.
  runHeadless(backend, console.get(), *url, o.open, o.headless ? &quit : nullptr);

  // Step 18: orderly stop.
  service.Stopping();
  if (watchdog.joinable()) {
    watchdog.request_stop();
    watchdog.join();
  }
  relay.Stop();
  change_link->Set(nullptr);
  console->Close();
  release_lock();
  return 0;
}

}  // namespace

std::string FormatFeedback(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next < args.size()) out += args[next];
      next++;
      i++;
      continue;
    }
    out += format[i];
  }
  return out;
}

std::vector<std::string> RefusedStaticConsoleIPs(std::string_view text) {
  std::vector<std::string> refused;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of("\t\r\n ,;", i);
    if (j == std::string_view::npos) j = text.size();
    std::string piece = base::Trim(text.substr(i, j - i));
    i = j + 1;
    if (piece.empty()) continue;
    // The relay's own rule decides; a piece it drops is reported.
    if (relay::ParseStaticConsoleIPs({piece}, false).empty()) refused.push_back(piece);
  }
  return refused;
}

int CoreMain(const std::vector<std::string>& args, const EnvLookup& env) {
  std::string program = args.empty() ? "ombrix-core" : args[0];
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());

  // Step 1: options.
  ParsedOptions parsed = ParseOptions(program, rest, env);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    WriteOut(stderr, parsed.diagnostics);
    return parsed.exit_status;
  }
  const Options& o = parsed.options;

  // Step 2: --version prints the build record and touches nothing else.
  if (o.version) {
    WriteOut(stdout, InfoLine(BuildInfo()));
    return 0;
  }

  // Step 3: --selftest.
  if (o.selftest) {
    base::Status st = runSelfTest(o.platform);
    if (!st.ok()) {
      WriteOut(stderr, "SELFTEST_FAILED: " + st.error_text() + "\n");
      return 1;
    }
    WriteOut(stdout, "SELFTEST_OK\n");
    return 0;
  }

  // Beyond the start-up steps: --diagnose checks the network and exits.
  if (o.diagnose) return RunDiagnose(o);

  return ServiceLife(o);
}

}  // namespace ombrix::core
