/*
 * Runs the flag parser and the integer parsers over tables of inputs and expected results. Each
 * command-line row gets a new FlagSet bound to new variables, so nothing set by one row reaches
 * the next. Successful parses are judged by the variables, the leftover arguments and an empty
 * diagnostics string; failures and help are judged by the diagnostics, with the usage part taken
 * from Usage() itself. The layout of that usage text is pinned literally in one separate test, so
 * a change of layout fails there and not in the others.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::core {
namespace {

// The FlagSet keeps raw pointers to these members, so a Vars has to stay in place until Parse has
// returned.
struct Vars {
  bool headless = false;
  bool lan = true;  // defaults to true so "=false" is observable
  int64_t port = 0;
  std::string name;
};

// Each definition writes its default to the target at once. What the rows expect for flags that
// are not given therefore comes from here: headless false, lan true, port 0, name empty.
void Define(FlagSet* fs, Vars* v) {
  fs->Bool("headless", &v->headless, false, "run headless");
  fs->Bool("lan-ui", &v->lan, true, "lan");
  fs->Int("port", &v->port, 0, "udp port");
  fs->String("name", &v->name, "", "display name");
}

TEST(FlagSet, ParsesLikeGoFlagPackage) {
  // After args come the four expected targets and then what Args() must return. In the row
  // "--headless", "-", "--port=3", headless becomes true, port keeps 0, and "-" stays in rest; the
  // "--" of a later row is dropped from it.
  struct Case {
    std::vector<std::string> args;
    bool headless;
    bool lan;
    int64_t port;
    std::string name;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-headless"}, true, true, 0, "", {}},
      {{"--headless"}, true, true, 0, "", {}},
      {{"--headless=true", "-lan-ui=false"}, true, false, 0, "", {}},
      {{"--lan-ui=0", "--headless=T"}, true, false, 0, "", {}},
      // A bool flag never takes the next argument: "false" ends the flags.
      {{"--lan-ui", "false", "--headless"}, false, true, 0, "", {"false", "--headless"}},
      {{"-port", "5"}, false, true, 5, "", {}},
      {{"--port=49295"}, false, true, 49295, "", {}},
      {{"--port", "0x10"}, false, true, 16, "", {}},
      {{"--port", "-7"}, false, true, -7, "", {}},  // the next argument, even with a dash
      {{"--name", "--headless"}, false, true, 0, "--headless", {}},
      {{"--name="}, false, true, 0, "", {}},
      {{"-name=a=b c"}, false, true, 0, "a=b c", {}},
      {{"--port", "1", "--port", "2"}, false, true, 2, "", {}},  // last one wins
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"run", "--headless"}, false, true, 0, "", {"run", "--headless"}},
      {{"--headless", "-", "--port=3"}, true, true, 0, "", {"-", "--port=3"}},
      {{"--", "--headless"}, false, true, 0, "", {"--headless"}},
      {{}, false, true, 0, "", {}},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the trace is what tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vars v;
    FlagSet fs("prog");
    Define(&fs, &v);
    std::string diag;
    // An ASSERT, because the targets say little after a failed parse; it also ends the test, so
    // later rows do not run.
    ASSERT_EQ(fs.Parse(c.args, &diag), FlagSet::Outcome::kOk) << diag;
    EXPECT_EQ(diag, "");
    EXPECT_EQ(v.headless, c.headless);
    EXPECT_EQ(v.lan, c.lan);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSet, MalformedCommandLinesGiveMessageThenUsage) {
  // The message names a flag with one dash and without its value, however it was typed: "-x=1" is
  // reported as -x and "--nope" as -nope. A syntax error instead repeats the argument as given.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-x=1"}, "flag provided but not defined: -x"},
      {{"---headless"}, "bad flag syntax: ---headless"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--headless", "--name"}, "flag needs an argument: -name"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"--port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"--port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--port", "端口\t1"}, "invalid value \"端口\\t1\" for flag -port: parse error"},
      {{"--headless=yes"}, "invalid boolean value \"yes\" for -headless: parse error"},
      {{"--headless="}, "invalid boolean value \"\" for -headless: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Vars v;
    FlagSet fs("prog");
    Define(&fs, &v);
    std::string diag;
    EXPECT_EQ(fs.Parse(c.args, &diag), FlagSet::Outcome::kError);
    // Comparing the whole string also shows that exactly one message is written before the usage.
    EXPECT_EQ(diag, c.message + "\n" + fs.Usage());
  }
}

TEST(FlagSet, HelpPrintsOnlyTheUsage) {
  // No h or help flag is defined, yet both names are recognised, even with a value as in
  // "-help=1". In the last row help ends the parse, so the undefined "--nope" is never reported.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help=1"}, {"--headless", "-h", "--nope"}}) {
    Vars v;
    FlagSet fs("prog");
    Define(&fs, &v);
    std::string diag;
    EXPECT_EQ(fs.Parse(args, &diag), FlagSet::Outcome::kHelp);
    EXPECT_EQ(diag, fs.Usage());
  }
}

TEST(FlagSet, UsageListsFlagsByNameWithNonZeroDefaults) {
  bool b1 = false, b2 = false;
  int64_t n1 = 0, n2 = 0;
  std::string s1, s2;
  // The definitions below are out of name order while the expected text is sorted. Defaults of 0,
  // false and the empty string are not shown, a string default is quoted, a bool has no type word,
  // and a line break inside a usage text is followed by the same indent.
  FlagSet fs("/opt/ombrix-core");
  fs.String("ui-addr", &s1, "127.0.0.1:0", "控制台地址");
  fs.String("name", &s2, "", "名称");
  fs.Int("port", &n1, 5000, "端口");
  fs.Int("max-sessions", &n2, 0, "最大\n并发");
  fs.Bool("headless", &b1, true, "无界面");
  fs.Bool("open", &b2, false, "打开");
  EXPECT_EQ(fs.Usage(),
            "Usage of /opt/ombrix-core:\n"
            "  -headless\n    \t无界面 (default true)\n"
            "  -max-sessions int\n    \t最大\n    \t并发\n"
            "  -name string\n    \t名称\n"
            "  -open\n    \t打开\n"
            "  -port int\n    \t端口 (default 5000)\n"
            "  -ui-addr string\n    \t控制台地址 (default \"127.0.0.1:0\")\n");
}

TEST(ParseGoInt, PrefixesSignsSeparatorsAndRange) {
  // want is compared only in rows with ok set, err only in the others. The limits are not
  // symmetric: 9223372036854775808 is one above INT64_MAX, so it fails as it stands but parses
  // with a minus sign. "08" fails because the leading 0 selects octal, which has no digit 8.
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0", true, 0, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"0x1F", true, 31, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},  // a leading zero means octal
      {"0b101", true, 5, ""},
      {"1_000", true, 1000, ""},
      {"0x_ff", true, 255, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"-9223372036854775809", false, 0, "value out of range"},
      {"0xffffffffffffffffff", false, 0, "value out of range"},
      {"", false, 0, "parse error"},
      {"-", false, 0, "parse error"},
      {"08", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1e3", false, 0, "parse error"},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> r = ParseGoInt(c.in);
    // An ASSERT, because the branch below reads a value or an error text according to c.ok, and r
    // must hold the matching one.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok)
      EXPECT_EQ(*r, c.want) << c.in;
    else
      EXPECT_EQ(r.error_text(), c.err) << c.in;
  }
  // The decimal form takes no prefixes or separators.
  EXPECT_EQ(*ParseGoDecimal("017"), 17);
  EXPECT_FALSE(ParseGoDecimal("0x10").ok());
  EXPECT_FALSE(ParseGoDecimal("1_000").ok());
}

}  // namespace
}  // namespace ombrix::core
