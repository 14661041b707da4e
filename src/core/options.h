// The options of ombrix-core: one command-line flag each, most with an
// OMBRIX_* environment variable that supplies the flag's default (a flag on
// the command line always wins).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/flags.h"

namespace ombrix::core {

struct Options {
  bool headless = false;         // --headless / OMBRIX_HEADLESS
  bool minimized = false;        // --minimized (accepted, no effect in the core)
  int64_t port = 0;              // --port / OMBRIX_PORT
  std::string config_dir;        // --config-dir / OMBRIX_CONFIG_DIR
  std::string ui_addr;           // --ui-addr / OMBRIX_UI_ADDR, default "127.0.0.1:0"
  bool lan_ui = false;           // --lan-ui / OMBRIX_LAN_UI
  std::string ui_token;          // --ui-token / OMBRIX_UI_TOKEN
  bool lan_ui_tokenless = false; // --lan-ui-tokenless / OMBRIX_LAN_UI_TOKENLESS
  std::string platform;          // --platform / OMBRIX_PLATFORM
  std::string name;              // --name / OMBRIX_NAME
  std::string bind_interface;    // --bind-interface / OMBRIX_BIND_INTERFACE
  std::string ps5_ips;           // --ps5-ips / OMBRIX_PS5_IPS, else OMBRIX_PS5_IP
  std::string stun_servers;      // --stun-servers / OMBRIX_STUN_SERVERS
  std::string presets;           // --presets / OMBRIX_PRESETS
  std::string allow_tcp_ports;   // --allow-tcp-ports / OMBRIX_ALLOW_TCP_PORTS
  std::string allow_udp_ports;   // --allow-udp-ports / OMBRIX_ALLOW_UDP_PORTS
  int64_t max_sessions = 0;      // --max-sessions / OMBRIX_MAX_SESSIONS
  bool low_mem = false;          // --low-mem / OMBRIX_LOW_MEM
  std::string mem_limit;         // --mem-limit / OMBRIX_MEM_LIMIT
  bool open = false;             // --open
  std::string ready_file;        // --ready-file
  bool watch_parent = false;     // --watch-parent
  bool version = false;          // --version
  bool selftest = false;         // --selftest
  bool diagnose = false;         // --diagnose
  bool json = false;             // --json (with --diagnose)
};

inline constexpr char kDefaultUIAddr[] = "127.0.0.1:0";
inline constexpr char kLanUIAddr[] = "0.0.0.0:49296";

// Defines every flag of Options on fs, with defaults from env.
void DefineOptions(FlagSet* fs, Options* opts, const EnvLookup& env);

struct ParsedOptions {
  Options options;
  FlagSet::Outcome outcome = FlagSet::Outcome::kOk;
  std::string diagnostics;  // what goes to stderr (message and usage)
  // The process exit status when outcome is not kOk: 0 for help, 2 for a
  // malformed command line.
  int exit_status = 0;
};

// Parses argv[1..] of a program called `program`.
ParsedOptions ParseOptions(const std::string& program, const std::vector<std::string>& args,
                           const EnvLookup& env);

// The console's listen address: the trimmed --ui-addr; with --lan-ui an
// empty address or exactly "127.0.0.1:0" becomes "0.0.0.0:49296".
std::string ConsoleAddress(const Options& o);
// Whether LAN clients may use the console without a token: only when
// asked for with --lan-ui-tokenless, in LAN mode, without a fixed token. An
// empty --ui-token alone never opens the console (a random token is made).
bool TokenlessLANOption(const Options& o);
// The port handed to the relay's Start: --port when it is 1..65535, else 0
// (keep the configured port).
uint16_t RelayStartPort(const Options& o);
// Whether the relay is started at launch: the stored relayEnabled, a usable
// --port, or --headless.
bool ShouldStartRelay(const Options& o, bool stored_relay_enabled);
// --max-sessions clamped into the int range (the relay clamps it to 1..16).
int MaxSessionsOption(const Options& o);
// The one-element static console list from a non-empty trimmed --ps5-ips.
std::vector<std::string> StaticPS5IPsOption(const Options& o);

}  // namespace ombrix::core
