// ombrix-phone's command line: what is accepted, what each mistake says, and
// that the usage shows every option with its real default.
#include "phone/options.h"

#include "phone/bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::phone {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    // Runs of spaces and a trailing one produce no empty words, so "" becomes an empty argument
    // list, which is how the "no command" case is reached.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Each line must parse; where a key is given, its stored text is compared too. The last line ends
// with "--", which closes the options without counting as a positional argument.
TEST(PhoneArgs, AcceptedLines) {
  struct Case {
    const char* line;
    const char* key;   // a value to look at ("" = none)
    const char* want;  // its parsed text
  } cases[] = {
      {"probe cfg.json", "", ""},
      {"probe --json cfg.json --to 10.0.0.1:49295", "to", "10.0.0.1:49295"},  // options after the path
      {"ping cfg.json --count 3 --interval=20", "count", "3"},
      {"ping --caps 0x14 cfg.json", "caps", "20"},                  // hex read, kept as decimal
      {"ping --caps=0 cfg.json", "caps", "0"},
      {"wake cfg.json --ip 10.0.0.3 --regist-key 1A2B3C4D --wait-ready 30", "wait-ready", "30"},
      {"stream cfg.json --ip 10.0.0.2 --port 9296 --seconds 1 --reopen", "port", "9296"},
      {"stream cfg.json --ip 10.0.0.2 --dump /tmp/d.jsonl --silence-limit 5", "silence-limit", "5"},
      {"list cfg.json --reply-timeout 500", "reply-timeout", "500"},
      {"ping lumenwick://relay?d=abc -- ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParsePhoneArgs(Words(c.line));
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r->help);
    if (*c.key) {
      // The fallback equals none of the expected texts, so an option that was dropped shows up as
      // a mismatch.
      EXPECT_EQ(r->options.Get(c.key, "(missing)"), c.want);
    }
  }
  // Flags need separate checks, because they are not kept among the values that Get reads above.
  auto j = ParsePhoneArgs(Words("stream cfg.json --ip 10.0.0.2 --json --dup"));
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(j->options.json);
  EXPECT_TRUE(j->options.Flag("dup"));
  EXPECT_FALSE(j->options.Flag("restart"));
  EXPECT_EQ(j->options.pairing, "cfg.json");
}

TEST(PhoneArgs, BridgeCommandsTakeTheirOperandsBeforeThePairing) {
  // Options may sit anywhere; the operands keep their order, the pairing is last.
  auto r = ParsePhoneArgs(Words("tcp --json 8080 192.168.1.20:22 --once cfg.json --listen 0.0.0.0"));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->options.operands, (std::vector<std::string>{"8080", "192.168.1.20:22"}));
  EXPECT_EQ(r->options.pairing, "cfg.json");
  EXPECT_EQ(r->options.Get("listen", ""), "0.0.0.0");
  // --window was not on the line, so 40 can come just from the table; -1 would mean that the
  // default was not filled in.
  EXPECT_EQ(r->options.GetInt("window", -1), 40);
  EXPECT_TRUE(r->options.Flag("once"));
  // The parser counts operands but does not judge them, so a local port of 0 passes here. Their
  // content is the subject of the next test.
  auto u = ParsePhoneArgs(Words("udp 0 192.168.1.20:47998 cfg.json"));
  ASSERT_TRUE(u.ok()) << u.error_text();
  EXPECT_EQ(u->options.GetInt("idle", -1), 60);
  EXPECT_NE(CommandUsage(*FindCommand("tcp")).find("usage: ombrix-phone tcp [options] LOCALPORT HOST:PORT <pairing"),
            std::string::npos);
}

// The two operand parsers differ at zero: port 0 is refused in a target but accepted as a local
// port. Brackets around an IPv6 address are stripped, so "[fe80::1]:80" gives host "fe80::1" and
// port 80.
TEST(PhoneArgs, BridgeOperandsAreChecked) {
  struct Case {
    const char* text;
    bool target;      // HOST:PORT (else LOCALPORT)
    const char* want; // "" = an error
  } cases[] = {
      {"192.168.1.20:22", true, "192.168.1.20 22"},
      {"[fe80::1]:80", true, "fe80::1 80"},
      {"192.168.1.20:0", true, ""},
      {"192.168.1.20:65536", true, ""},
      {"192.168.1.20", true, ""},
      {":22", true, ""},
      {"192.168.1.20:2x", true, ""},
      {"0", false, "0"},
      {"65535", false, "65535"},
      {"65536", false, ""},
      {"-1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Stays empty when parsing fails, so one comparison covers both directions: a bad text that is
    // accepted and a good one that is refused.
    std::string got;
    if (c.target) {
      auto t = ParseBridgeTarget(c.text);
      if (t.ok()) got = t->host + " " + std::to_string(t->port);
    } else {
      auto p = ParseLocalPort(c.text);
      if (p.ok()) got = std::to_string(*p);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The wording is matched in part, so the rest of a message may change freely. Most lines hold one
// mistake; in a line with several, the result would depend on the order of the parser's stages,
// where option errors come before the positional count and missing required options come last.
TEST(PhoneArgs, MistakesAreErrorsThatSayWhat) {
  struct Case {
    const char* line;
    const char* error;  // a part of the message
  } cases[] = {
      {"", "no command"},
      {"frob cfg.json", "unknown command frob"},
      {"ping cfg.json --bogus 1", "unknown option --bogus for ping"},
      {"probe cfg.json --count 3", "unknown option --count for probe"},  // another command's option
      {"ping -x cfg.json", "unknown option -x"},
      {"ping cfg.json --count", "option --count needs a value"},
      {"ping cfg.json --count abc", "--count wants a number from 1 to 1000000, not \"abc\""},
      {"ping cfg.json --count 0", "--count wants a number from 1"},
      {"ping cfg.json --count -3", "--count wants a number"},
      {"ping cfg.json --count 12x", "not \"12x\""},
      {"ping cfg.json --count 010", "not \"010\""},  // no silent octal
      {"ping cfg.json --timeout 99999999999999999999", "--timeout wants a number"},
      {"ping cfg.json --caps 0x10000", "--caps wants a number from 0 to 65535"},
      {"stream cfg.json --ip 10.0.0.2 --port 70000", "--port wants a number from 1 to 65535"},
      {"ping cfg.json --json=1", "option --json takes no value"},
      {"ping", "give the pairing link"},
      {"ping a.json b.json", "exactly one pairing link"},
      {"wake cfg.json --regist-key 1A2B3C4D", "wake needs --ip"},
      {"wake cfg.json --ip 10.0.0.3", "wake needs --regist-key"},
      {"stream cfg.json", "stream needs --ip"},
      {"wake cfg.json --ip 10.0.0.3 --regist-key 1 --wait-ready 4000", "--wait-ready wants a number from 0 to 3600"},
      {"tcp cfg.json", "tcp wants LOCALPORT HOST:PORT and the pairing link"},
      {"udp 5000 cfg.json", "(2 arguments given)"},
      {"tcp 1 2:3 4 cfg.json", "(4 arguments given)"},
      {"tcp 8080 10.0.0.2:80 cfg.json --window 0", "--window wants a number from 1"},
  };
  for (const auto& c : cases) {
    auto r = ParsePhoneArgs(Words(c.line));
    // Fatal on purpose: the next line reads the error text, which makes sense just for a failed
    // parse.
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.error_text().find(c.error), std::string::npos) << c.line << " -> " << r.error_text();
  }
}

TEST(PhoneArgs, HelpAndUsageShowEveryOptionWithItsDefault) {
  // Covers both routes to help: as the first word, and as an option after a command. "ping --help"
  // also shows that no pairing argument is needed then.
  for (const char* line : {"--help", "help", "-h", "ping --help", "ping cfg.json -h", "help stream"}) {
    auto r = ParsePhoneArgs(Words(line));
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_TRUE(r->help) << line;
  }
  EXPECT_EQ(ParsePhoneArgs(Words("help stream"))->command, "stream");

  std::string all = PhoneUsage();
  for (const auto& c : CommandSpecs()) {
    // The trailing space demands the whole name, so a command that is merely the start of another
    // cannot pass for it.
    EXPECT_NE(all.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
    std::string u = CommandUsage(c);
    // A copy, since the command's own options are appended and the shared table must stay
    // unchanged.
    std::vector<OptionSpec> every = CommonOptionSpecs();
    every.insert(every.end(), c.options.begin(), c.options.end());
    for (const auto& o : every) {
      EXPECT_NE(u.find(std::string("--") + o.name), std::string::npos) << c.name << " --" << o.name;
      // Options with a null or empty default print none, so there is nothing to look for.
      if (o.def && *o.def) {
        EXPECT_NE(u.find(std::string("--") + o.name), std::string::npos);
        // The default printed on the option's own line.
        size_t at = u.find(std::string("--") + o.name + " ");
        if (at == std::string::npos) at = u.find(std::string("--") + o.name + "\n");
        ASSERT_NE(at, std::string::npos) << o.name;
        // Cut at the line's end, so that a default printed for a different option further down
        // cannot satisfy the check.
        std::string line = u.substr(at, u.find('\n', at) - at);
        EXPECT_NE(line.find(std::string("(default ") + o.def + ")"), std::string::npos) << line;
      }
    }
  }
  // The defaults shown are the ones used: an option left out reads as its default.
  auto ping = ParsePhoneArgs(Words("ping cfg.json"));
  ASSERT_TRUE(ping.ok());
  // -1 lies outside the range of every option read here, so it cannot be mistaken for a real
  // default.
  EXPECT_EQ(ping->options.GetInt("count", -1), 5);
  EXPECT_EQ(ping->options.GetInt("interval", -1), 200);
  // The default is stored as the text "0x7f", so this also shows that GetInt reads hex, giving
  // 127.
  EXPECT_EQ(ping->options.GetInt("caps", -1), 0x7f);
  EXPECT_EQ(ping->options.GetInt("timeout", -1), 1000);
  // A nullptr default must leave the key out altogether, so that a caller can tell that no address
  // was given.
  EXPECT_FALSE(ping->options.values.count("to"));
  auto bench = ParsePhoneArgs(Words("bench cfg.json"));
  // ping and bench both have a --count, with defaults 5 and 200; each command must get its own.
  EXPECT_EQ(bench->options.GetInt("count", -1), 200);
  auto wake = ParsePhoneArgs(Words("wake cfg.json --ip 10.0.0.3 --regist-key 1"));
  EXPECT_EQ(wake->options.GetInt("reply-timeout", -1), 5000);
  // Pins the column layout as well as the default: after "--count N" come 15 spaces, which fill
  // the 26-wide left column together with the two-space indent.
  EXPECT_NE(CommandUsage(*FindCommand("ping")).find("--count N               pings to send (default 5)"),
            std::string::npos);
  EXPECT_NE(CommandUsage(*FindCommand("bench")).find("(default 200)"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::phone
