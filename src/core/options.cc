/*
 * Turns the command line and the environment into one Options record and derives the start-up
 * decisions from it. ParseOptions has DefineOptions bind each flag to a field with its default,
 * then lets FlagSet::Parse overwrite the fields whose flags were given. The other functions read a
 * finished Options without changing it. Out-of-range numbers survive parsing and are dealt with in
 * those helpers.
 */
#include "core/options.h"

#include <limits>

#include "base/strings.h"

namespace ombrix::core {

// The flag set receives pointers into o, so o must stay in place until parsing is over. The
// environment is read here, before the command line.
void DefineOptions(FlagSet* fs, Options* o, const EnvLookup& env) {
  fs->Bool("headless", &o->headless, envBool(env, "OMBRIX_HEADLESS", false),
           "以无界面命令行模式运行（不打开桌面窗口与托盘）");
  fs->Bool("minimized", &o->minimized, false, "启动后直接最小化到系统托盘");
  // Zero stands for "not given". The range is not checked here: 70000 is stored, and
  // RelayStartPort later turns it into 0.
  fs->Int("port", &o->port, envInt(env, "OMBRIX_PORT", 0), "覆盖 UDP 监听端口（1-65535）");
  fs->String("config-dir", &o->config_dir, envString(env, "OMBRIX_CONFIG_DIR", ""),
             "自定义配置文件目录");
  fs->String("ui-addr", &o->ui_addr, envString(env, "OMBRIX_UI_ADDR", kDefaultUIAddr),
             "管理控制台绑定地址");
  fs->Bool("lan-ui", &o->lan_ui, envBool(env, "OMBRIX_LAN_UI", false),
           std::string("允许局域网设备访问 Web 控制台") + "（禁止公网访问）");
  fs->String("ui-token", &o->ui_token, envString(env, "OMBRIX_UI_TOKEN", ""),
             "固定控制台访问口令（留空则每次启动随机生成）");
  fs->Bool("lan-ui-tokenless", &o->lan_ui_tokenless, envBool(env, "OMBRIX_LAN_UI_TOKENLESS", false),
           "局域网模式下免口令访问控制台（仅在未设置 --ui-token 时生效，仅限内网）");
  fs->String("platform", &o->platform, envString(env, "OMBRIX_PLATFORM", ""),
             "指定基站形态（windows / android / nas / linux / mac / box）");
  fs->String("name", &o->name, envString(env, "OMBRIX_NAME", ""), "设置基站显示名称");
  fs->String("bind-interface", &o->bind_interface, envString(env, "OMBRIX_BIND_INTERFACE", ""),
             "强制指定监听与局域网扫描使用的网卡名（如 bridge0、br-lan、eth0）");
  // The inner lookup is the default of the outer one, so a blank OMBRIX_PS5_IPS counts as unset
  // and OMBRIX_PS5_IP is used.
  fs->String("ps5-ips", &o->ps5_ips,
             envString(env, "OMBRIX_PS5_IPS", envString(env, "OMBRIX_PS5_IP", "")),
             "可选：静态 PS5 局域网 IPv4 兜底列表（逗号分隔，跨网段或扫描受限时使用）");
  fs->String("stun-servers", &o->stun_servers, envString(env, "OMBRIX_STUN_SERVERS", ""),
             "STUN 服务器列表（逗号分隔 host:port，留空使用内置列表）");
  fs->String("presets", &o->presets, envString(env, "OMBRIX_PRESETS", ""),
             "启用的通用内网服务预设（逗号分隔：ps5,moonlight,xbox,lan_web）");
  fs->String("allow-tcp-ports", &o->allow_tcp_ports, envString(env, "OMBRIX_ALLOW_TCP_PORTS", ""),
             "附加放行的私网 TCP 端口列表（逗号分隔）");
  fs->String("allow-udp-ports", &o->allow_udp_ports, envString(env, "OMBRIX_ALLOW_UDP_PORTS", ""),
             "附加放行的私网 UDP 端口列表（逗号分隔）");
  fs->Int("max-sessions", &o->max_sessions, envInt(env, "OMBRIX_MAX_SESSIONS", 0),
          "最大并发接入客户端数量（1-16）");
  fs->Bool("low-mem", &o->low_mem, envBool(env, "OMBRIX_LOW_MEM", false),
           "开启低内存/老设备模式（限制 GC 内存并降级高开销 RS-FEC）");
  fs->String("mem-limit", &o->mem_limit, envString(env, "OMBRIX_MEM_LIMIT", ""),
             std::string("覆盖") + " malloc " + "软内存上限（例如 48MiB、64M）");
  // From here on the defaults are fixed, so only the command line can set these options.
  fs->Bool("open", &o->open, false, "无 GUI 环境启动时在浏览器中打开控制台");
  fs->String("ready-file", &o->ready_file, "",
             "启动就绪后写入本地 WebUI 地址与令牌 JSON 的文件路径");
  fs->Bool("watch-parent", &o->watch_parent, false, "监控父进程存活，父进程退出时自动优雅关闭");
  fs->Bool("version", &o->version, false, "输出内嵌版本与 Git 溯源指纹并退出");
  fs->Bool("selftest", &o->selftest, false, "执行发版前本地无副作用冒烟自检并退出");
  fs->Bool("diagnose", &o->diagnose, false, "检测本机网络（局域网、IPv6、STUN、路由器映射、双层 NAT、信令、主机）并输出分步报告后退出");
  fs->Bool("json", &o->json, false, "与 --diagnose 同用：以一个 JSON 对象输出报告");
}

ParsedOptions ParseOptions(const std::string& program, const std::vector<std::string>& args,
                           const EnvLookup& env) {
  ParsedOptions out;
  FlagSet fs(program);
  DefineOptions(&fs, &out.options, env);
  out.outcome = fs.Parse(args, &out.diagnostics);
  switch (out.outcome) {
    case FlagSet::Outcome::kOk:
    // Help has status 0 but is still not kOk; CoreMain tests the outcome, not the status, to
    // decide whether to stop.
    case FlagSet::Outcome::kHelp:
      out.exit_status = 0;
      break;
    case FlagSet::Outcome::kError:
      out.exit_status = 2;
      break;
  }
  return out;
}

std::string ConsoleAddress(const Options& o) {
  std::string addr = base::Trim(o.ui_addr);
  if (o.lan_ui && (addr.empty() || addr == kDefaultUIAddr)) addr = kLanUIAddr;
  return addr;
}

bool TokenlessLANOption(const Options& o) {
  // A token made of blanks counts as no token.
  return o.lan_ui && o.lan_ui_tokenless && base::Trim(o.ui_token).empty();
}

uint16_t RelayStartPort(const Options& o) {
  // The range test must come before the cast, which would wrap 70000 to 4464.
  return (o.port >= 1 && o.port <= 65535) ? static_cast<uint16_t>(o.port) : 0;
}

bool ShouldStartRelay(const Options& o, bool stored_relay_enabled) {
  // An out-of-range --port does not start the relay by itself, since it maps to 0.
  return stored_relay_enabled || RelayStartPort(o) != 0 || o.headless;
}

int MaxSessionsOption(const Options& o) {
  // Clamping comes before narrowing: the low 32 bits of 2^40 are zero, so a bare cast would lose
  // the request.
  if (o.max_sessions > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (o.max_sessions < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(o.max_sessions);
}

std::vector<std::string> StaticPS5IPsOption(const Options& o) {
  std::string ips = base::Trim(o.ps5_ips);
  if (ips.empty()) return {};
  // The text is not split here; a comma-separated list travels as a single element.
  return {ips};
}

}  // namespace ombrix::core
