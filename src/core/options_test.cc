/*
 * Checks the path from environment and arguments to Options, and from Options to the start-up
 * decisions. Environment variables come from in-memory tables, so the results do not depend on the
 * machine running the tests. The first test calls the env helpers directly, the next ones go
 * through ParseOptions for good and bad command lines, and the usage test stops after
 * DefineOptions. The last test fills Options by hand and calls the decision helpers without any
 * parsing.
 */
#include "core/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ombrix::core {
namespace {

// The map is captured by value, so the lookup stays usable after the caller's table is gone. A
// missing name gives nullopt while a name with empty text gives that text, which lets the tests
// tell the two apart.
EnvLookup TableEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvDefaults, TrimmedEmptyIsUnsetAndBoolSpellings) {
  struct Case {
    std::string var, value;
    std::string want_string;  // for string variables
    int64_t want_int;         // for integer variables
    bool want_bool;           // for bool variables (default false)
  } cases[] = {
      {"S", "  /srv/ombrix \t", "/srv/ombrix", 0, false},
      {"S", "   ", "dflt", 0, false},
      {"S", "", "dflt", 0, false},
      {"I", " 5000 ", "", 5000, false},
      {"I", "+7", "", 7, false},
      {"I", "-3", "", -3, false},
      {"I", "abc", "", 9, false},    // unparsable: the default
      {"I", "0x10", "", 9, false},   // decimal only
      {"I", "99999999999999999999", "", 9, false},
      {"B", "1", "", 0, true},
      {"B", " YES ", "", 0, true},
      {"B", "On", "", 0, true},
      {"B", "true", "", 0, true},
      {"B", "maybe", "", 0, false},
      {"B", "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    EnvLookup env = TableEnv({{c.var, c.value}});
    // Only the column that belongs to the chosen helper is compared; the other expected values in
    // the row are fillers.
    if (c.var == "S") {
      EXPECT_EQ(envString(env, "S", "dflt"), c.want_string);
    }
    if (c.var == "I") {
      // The default is 9 rather than 0, so a fallback is visible: "abc", "0x10" and the number too
      // large for 64 bits give 9, while "-3" gives -3.
      EXPECT_EQ(envInt(env, "I", 9), c.want_int);
    }
    if (c.var == "B") {
      // With a false default, "maybe" and a recognized "off" look the same, so the checks after
      // the loop repeat this with a true default.
      EXPECT_EQ(envBool(env, "B", false), c.want_bool);
    }
  }
  // "off"/"no"/"0"/"false" override a true default; an unknown word keeps it.
  for (std::string v : {"0", "false", "NO", " off "})
    EXPECT_FALSE(envBool(TableEnv({{"B", v}}), "B", true)) << v;
  // The whole word has to match: "nope" starts with "no" and still leaves the default in force.
  EXPECT_TRUE(envBool(TableEnv({{"B", "nope"}}), "B", true));
}

// Each case pairs an environment with arguments and a check that looks just at the fields the case
// is about.
TEST(ParseOptions, EnvironmentSuppliesDefaultsAndFlagsWin) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::function<void(const Options&)> check;
  };
  std::vector<Case> cases = {
      {{}, {}, [](const Options& o) {
         // With no variables and no arguments, the built-in defaults show through.
         EXPECT_FALSE(o.headless);
         EXPECT_EQ(o.port, 0);
         EXPECT_EQ(o.ui_addr, "127.0.0.1:0");
         EXPECT_EQ(o.config_dir, "");
         EXPECT_FALSE(o.low_mem);
       }},
      {{{"OMBRIX_PORT", " 5000 "}, {"OMBRIX_HEADLESS", "yes"}, {"OMBRIX_CONFIG_DIR", " /c "}},
       {},
       [](const Options& o) {
         // Blanks around the values are gone: " 5000 " parses as a number and " /c " becomes "/c".
         EXPECT_EQ(o.port, 5000);
         EXPECT_TRUE(o.headless);
         EXPECT_EQ(o.config_dir, "/c");
       }},
      {{{"OMBRIX_PORT", "5000"}, {"OMBRIX_HEADLESS", "1"}},
       {"--port", "6000", "--headless=false"},
       [](const Options& o) {
         // The port value comes as a separate argument, while the switch takes its value after an
         // equals sign. That form lets the command line turn off what the environment turned on.
         EXPECT_EQ(o.port, 6000);
         EXPECT_FALSE(o.headless);
       }},
      {{{"OMBRIX_PORT", "abc"}}, {}, [](const Options& o) { EXPECT_EQ(o.port, 0); }},
      {{{"OMBRIX_UI_ADDR", "  "}, {"OMBRIX_LAN_UI", "on"}},
       {},
       [](const Options& o) {
         // A blank variable falls back to the loopback address. LAN mode does not alter ui_addr
         // during parsing; ConsoleAddress replaces it later.
         EXPECT_EQ(o.ui_addr, "127.0.0.1:0");
         EXPECT_TRUE(o.lan_ui);
       }},
      {{{"OMBRIX_PS5_IP", " 192.168.1.20 "}},
       {},
       [](const Options& o) { EXPECT_EQ(o.ps5_ips, "192.168.1.20"); }},
      {{{"OMBRIX_PS5_IPS", "192.168.1.21,192.168.1.22"}, {"OMBRIX_PS5_IP", "192.168.1.20"}},
       {},
       [](const Options& o) { EXPECT_EQ(o.ps5_ips, "192.168.1.21,192.168.1.22"); }},
      {{{"OMBRIX_PS5_IPS", " "}, {"OMBRIX_PS5_IP", "192.168.1.20"}},
       {},
       [](const Options& o) { EXPECT_EQ(o.ps5_ips, "192.168.1.20"); }},
      {{{"OMBRIX_LOW_MEM", "yes"}, {"OMBRIX_MEM_LIMIT", " 64M "}, {"OMBRIX_MAX_SESSIONS", "+3"}},
       {},
       [](const Options& o) {
         EXPECT_TRUE(o.low_mem);
         // The limit is still text at this stage, trimmed but not converted to bytes.
         EXPECT_EQ(o.mem_limit, "64M");
         EXPECT_EQ(o.max_sessions, 3);
       }},
      {{{"OMBRIX_PRESETS", "moonlight"}, {"OMBRIX_ALLOW_TCP_PORTS", "80"},
        {"OMBRIX_ALLOW_UDP_PORTS", "9"}, {"OMBRIX_NAME", " 客厅 "}, {"OMBRIX_PLATFORM", "nas"},
        {"OMBRIX_BIND_INTERFACE", "br-lan"}, {"OMBRIX_UI_TOKEN", "t0k"}},
       {"--name", "书房"},
       [](const Options& o) {
         EXPECT_EQ(o.presets, "moonlight");
         EXPECT_EQ(o.allow_tcp_ports, "80");
         EXPECT_EQ(o.allow_udp_ports, "9");
         // The flag replaces the name from the environment, while the other variables in this case
         // keep their effect.
         EXPECT_EQ(o.name, "书房");
         EXPECT_EQ(o.platform, "nas");
         EXPECT_EQ(o.bind_interface, "br-lan");
         EXPECT_EQ(o.ui_token, "t0k");
       }},
      // Flags without a variable ignore look-alike variables.
      {{{"OMBRIX_OPEN", "1"}, {"OMBRIX_VERSION", "1"}, {"OMBRIX_READY_FILE", "/r"},
        {"OMBRIX_WATCH_PARENT", "1"}, {"OMBRIX_SELFTEST", "1"}, {"OMBRIX_MINIMIZED", "1"}},
       {},
       [](const Options& o) {
         EXPECT_FALSE(o.open || o.version || o.watch_parent || o.selftest || o.minimized);
         EXPECT_EQ(o.ready_file, "");
       }},
      {{},
       {"-headless", "--minimized", "--ready-file", "/tmp/r.json", "--watch-parent", "--ui-addr",
        "127.0.0.1:0", "--platform", "mac"},
       [](const Options& o) {
         // One dash and two dashes are equivalent, and a switch without a value does not swallow
         // the argument after it.
         EXPECT_TRUE(o.headless && o.minimized && o.watch_parent);
         EXPECT_EQ(o.ready_file, "/tmp/r.json");
         EXPECT_EQ(o.platform, "mac");
       }},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("case " + std::to_string(i));
    ParsedOptions p = ParseOptions("ombrix-core", cases[i].args, TableEnv(cases[i].env));
    // Ends the test on a failed parse, since checking half-filled options would only add
    // misleading failures; the diagnostics tell why.
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.diagnostics;
    EXPECT_EQ(p.exit_status, 0);
    cases[i].check(p.options);
  }
}

// A malformed line must give status 2 and the exact message followed by the usage text. A help
// request gives status 0 and the usage text alone.
TEST(ParseOptions, MalformedCommandLineExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // "" for help (usage only)
  } cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--port=x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {{"--max-sessions", "many"}, 2, "invalid value \"many\" for flag -max-sessions: parse error"},
      {{"--version=please"}, 2, "invalid boolean value \"please\" for -version: parse error"},
      {{"--config-dir"}, 2, "flag needs an argument: -config-dir"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedOptions p = ParseOptions("ombrix-core", c.args, TableEnv({}));
    EXPECT_EQ(p.exit_status, c.status);
    // Help has no message, so its prefix is empty and the usage header is expected at position 0;
    // otherwise the header follows the message's line break.
    std::string want_prefix = c.first_line.empty() ? "" : c.first_line + "\n";
    EXPECT_EQ(p.diagnostics.substr(0, want_prefix.size()), want_prefix);
    // 22 is the length of the expected header, line break included, so it has to change along with
    // the program name.
    EXPECT_EQ(p.diagnostics.substr(want_prefix.size(), 22), "Usage of ombrix-core:\n");
  }
}

// The usage names every option once, in name order, with its kind, and shows
// environment-supplied defaults.
TEST(ParseOptions, UsageShowsEveryFlagAndEnvironmentDefaults) {
  // Defining the flags is enough for the usage text, so nothing is parsed here.
  FlagSet fs("ombrix-core");
  Options o;
  DefineOptions(&fs, &o, TableEnv({{"OMBRIX_PORT", "5000"}, {"OMBRIX_LOW_MEM", "on"}}));
  std::string usage = fs.Usage();
  // Collects the heading line of each flag. Such a line starts with two blanks and a dash, which
  // are cut off, so "  -port int" becomes "port int"; description lines are indented further and
  // do not match.
  std::vector<std::string> heads;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         size_t start = 0;
         // Each round takes the text up to the next line break and continues just behind it. Text
         // after the last break would not be collected.
         for (size_t p; (p = usage.find('\n', start)) != std::string::npos; start = p + 1)
           lines.push_back(usage.substr(start, p - start));
         return lines;
       }())
    if (line.rfind("  -", 0) == 0) heads.push_back(line.substr(3));
  // A new option has to be added here at its place in name order. Switches have no type word after
  // the name, unlike string and int options.
  const std::vector<std::string> want = {
      "allow-tcp-ports string", "allow-udp-ports string", "bind-interface string",
      "config-dir string",      "diagnose",               "headless",
      "json",                   "lan-ui",                 "lan-ui-tokenless",
      "low-mem",                "max-sessions int",       "mem-limit string",
      "minimized",              "name string",            "open",
      "platform string",        "port int",               "presets string",
      "ps5-ips string",         "ready-file string",      "selftest",               "stun-servers string",
      "ui-addr string",         "ui-token string",        "version",
      "watch-parent"};
  EXPECT_EQ(heads, want);
  // The default shown is the value from the environment, and a number appears without quotes.
  EXPECT_NE(usage.find("  -port int\n    \t覆盖 UDP 监听端口（1-65535） (default 5000)\n"),
            std::string::npos);
  EXPECT_NE(usage.find("低内存/老设备模式（限制 GC 内存并降级高开销 RS-FEC） (default true)\n"),
            std::string::npos);
  // The line break directly after the description shows that a false default is not printed.
  EXPECT_NE(usage.find("允许局域网设备访问 Web 控制台（禁止公网访问）\n"), std::string::npos);
  // A string default is printed in quotes.
  EXPECT_NE(usage.find("管理控制台绑定地址 (default \"127.0.0.1:0\")\n"), std::string::npos);
}

// Tests the helpers on hand-filled Options, which also allows values such as an empty address that
// the default would normally replace.
TEST(StartupDecisions, ConsoleAddressPortAndRelayStart) {
  struct AddrCase {
    std::string ui_addr;
    bool lan;
    std::string want;
  } addrs[] = {
      {"127.0.0.1:0", false, "127.0.0.1:0"},
      {" 127.0.0.1:9000 ", false, "127.0.0.1:9000"},
      {"127.0.0.1:0", true, "0.0.0.0:49296"},
      {"", true, "0.0.0.0:49296"},
      {"127.0.0.1:8080", true, "127.0.0.1:8080"},
  };
  for (const AddrCase& c : addrs) {
    Options o;
    o.ui_addr = c.ui_addr;
    o.lan_ui = c.lan;
    // LAN mode replaces just the empty and the default address; the row with port 8080 keeps its
    // loopback address in LAN mode.
    EXPECT_EQ(ConsoleAddress(o), c.want) << c.ui_addr << " lan=" << c.lan;
  }

  // The rows cover both ends of the port range and the values just outside it. Port 65536 with
  // headless set still starts the relay, but with 0, meaning the configured port.
  struct StartCase {
    int64_t port;
    bool headless;
    bool stored_enabled;
    uint16_t want_port;
    bool want_start;
  } starts[] = {
      {0, false, false, 0, false},  {0, false, true, 0, true},
      {0, true, false, 0, true},    {70000, false, false, 0, false},
      {-1, false, false, 0, false}, {1, false, false, 1, true},
      {65535, false, false, 65535, true}, {65536, true, false, 0, true},
  };
  for (const StartCase& c : starts) {
    Options o;
    o.port = c.port;
    o.headless = c.headless;
    EXPECT_EQ(RelayStartPort(o), c.want_port) << c.port;
    EXPECT_EQ(ShouldStartRelay(o, c.stored_enabled), c.want_start)
        << c.port << " " << c.headless << " " << c.stored_enabled;
  }

  Options o;
  o.max_sessions = int64_t{1} << 40;
  EXPECT_EQ(MaxSessionsOption(o), INT32_MAX);  // clamped, not wrapped to 0
  // Blank text must give an empty list, not a list holding one empty string.
  o.ps5_ips = "  ";
  EXPECT_TRUE(StaticPS5IPsOption(o).empty());
  o.ps5_ips = " 192.168.1.20,192.168.1.21 ";
  // The outer blanks are removed and the comma stays, so two addresses remain one element.
  EXPECT_EQ(StaticPS5IPsOption(o), std::vector<std::string>{"192.168.1.20,192.168.1.21"});
}

}  // namespace
}  // namespace ombrix::core
