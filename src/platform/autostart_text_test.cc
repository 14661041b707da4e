// The login-start texts: the launch agent's property list, the systemd user
// unit and the XDG autostart entry, with the escaping each format needs.
#include "platform/autostart_text.h"

#include <gtest/gtest.h>

namespace ombrix::platform::autostart {
namespace {

// Compares the whole text, so a change in key order, indentation or line ends shows up here. The
// "&" in the bundle name proves that arguments pass through the XML escaper.
TEST(LaunchAgentPlistTest, GoldenTextWithEscapedArguments) {
  base::Result<std::string> p =
      BuildLaunchAgentPlist("com.lumenwick.ombrix", {"/Applications/A&B.app/Contents/MacOS/Ombrix",
                                                     "--minimized"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.lumenwick.ombrix</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/A&amp;B.app/Contents/MacOS/Ombrix</string>\n"
            "\t\t<string>--minimized</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<false/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
  // A label alone is not enough: without arguments there is nothing to launch.
  EXPECT_FALSE(BuildLaunchAgentPlist("x", {}).ok());
}

TEST(LaunchAgentPlistTest, XMLEscapeText) {
  struct Case {
    std::string in, want;
  };
  // Literals such as "\x01" "b" are split because "b" is itself a hex digit and would otherwise be
  // read as part of the escape. In the invalid UTF-8 case FF is no lead byte at all, while C3 asks
  // for a second byte that is not there; each gives one replacement.
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {"家庭", "家庭"},
      {std::string("a\x01" "b", 3), "a\xEF\xBF\xBD" "b"},   // not an XML character
      {"\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // invalid UTF-8
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(XMLEscapeText(c.in), c.want) << c.in;
}

TEST(LaunchAgentPlistTest, DetectAppBundleFromExecutable) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The second case mixes a doubled slash with other letter case: the slash is collapsed and the
  // case of the bundle name is kept. The last three fail for different reasons: wrong parent
  // directories, a bundle name that is only the suffix, and Resources where MacOS is needed.
  const Case cases[] = {
      {"/Applications/Ombrix.app/Contents/MacOS/ombrix-core", "/Applications/Ombrix.app"},
      {"/Applications//Ombrix.APP/contents/macos/x", "/Applications/Ombrix.APP"},
      {"/usr/local/bin/ombrix-core", ""},
      {"/x/.app/Contents/MacOS/y", ""},
      {"/Applications/Ombrix.app/Contents/Resources/y", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectAppBundleFromExecutable(c.in), c.want) << c.in;
}

// Starts from default options, which must add nothing beyond the two fixed words, then sets every
// option to pin the order of the flags.
TEST(CoreArgsTest, CarriesTheOptionsThatWereGiven) {
  CoreLaunchOptions o;
  o.executable = "/usr/bin/ombrix-core";
  EXPECT_EQ(CoreHeadlessArgs(o), (std::vector<std::string>{"/usr/bin/ombrix-core", "--headless"}));
  o.config_dir = "/srv/ombrix";
  o.port = 50000;
  o.bind_interface = "br-lan";
  o.lan_ui = true;
  EXPECT_EQ(CoreHeadlessArgs(o),
            (std::vector<std::string>{"/usr/bin/ombrix-core", "--headless", "--config-dir=/srv/ombrix",
                                      "--port=50000", "--bind-interface=br-lan", "--lan-ui"}));
  o.port = 70000;  // not a port: left out
  o.lan_ui = false;
  // Four remain: the executable, --headless, --config-dir and --bind-interface.
  EXPECT_EQ(CoreHeadlessArgs(o).size(), 4u);
}

TEST(SystemdUnitTest, QuotesAndEscapesArguments) {
  struct Case {
    std::string in, want;
  };
  // "100%" and "$HOME" are doubled yet stay unquoted, as neither holds a character that forces
  // quotes. The tab and newline case must come out as the two-character escapes \t and \n, because
  // a raw newline would end the ExecStart= line. Valid UTF-8 is copied while the lone FF byte
  // becomes a hex escape.
  const Case cases[] = {
      {"--port=49295", "--port=49295"},
      {"/a b", "\"/a b\""},
      {"100%", "100%%"},                        // a specifier otherwise
      {"$HOME", "$$HOME"},                      // a variable otherwise
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {";", "\";\""},                           // a command separator otherwise
      {"", "\"\""},
      {"x\ty\nz", "\"x\\ty\\nz\""},
      {std::string("a\x01", 2), "\"a\\x01\""},
      {"家庭 直连", "\"家庭 直连\""},
      {"\xFF", "\"\\xff\""},
      {"'q'", "\"'q'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdQuoteArg(c.in), c.want) << c.in;
  // The executable's path is never variable-expanded: "$" stays single.
  EXPECT_EQ(SystemdQuoteArg("/opt/$x %y/core", true), "\"/opt/$x %%y/core\"");
}

// The executable and the configuration directory each contain a space, so each is quoted as a
// whole word, option name included. The plain flags between and after them stay bare, and the
// trailing "%" is doubled inside its quotes.
TEST(SystemdUnitTest, GoldenUserUnit) {
  base::Result<std::string> u = BuildSystemdUserUnit(
      {"/opt/my apps/ombrix-core", "--headless", "--config-dir=/home/u/Ombrix 100%", "--lan-ui"});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u,
            "# Written by Ombrix when start at login is turned on; removed when it is turned off.\n"
            "[Unit]\n"
            "Description=Ombrix home relay\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/my apps/ombrix-core\" --headless \"--config-dir=/home/u/Ombrix 100%%\" "
            "--lan-ui\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "TimeoutStopSec=15s\n"
            "WatchdogSec=30s\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // An empty vector has to be refused before its first element is looked at.
  EXPECT_FALSE(BuildSystemdUserUnit({}).ok());
  EXPECT_FALSE(BuildSystemdUserUnit({"ombrix-core", "--headless"}).ok());  // not absolute
}

TEST(DesktopEntryTest, QuotesAndEscapesArguments) {
  struct Case {
    std::string in, want;
  };
  // The expected strings carry three layers: the C++ literal, the doubling of backslashes for the
  // value, and the quoting of the argument. For a"b, quoting gives \" and doubling makes it \\",
  // which the literal spells with five backslashes and a quote. ";", "&" and "|" force quotes but
  // take no backslash inside them.
  const Case cases[] = {
      {"--minimized", "--minimized"},
      {"/a b", "\"/a b\""},
      {"50%", "50%%"},
      {"a\"b", "\"a\\\\\"b\""},    // \" inside quotes, then the backslash doubled
      {"a\\b", "\"a\\\\\\\\b\""},  // four backslashes for one
      {"$x`y`", "\"\\\\$x\\\\`y\\\\`\""},
      {"a;b&c|d", "\"a;b&c|d\""},
      {"", "\"\""},
      {"家庭", "家庭"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> q = DesktopExecQuote(c.in);
    ASSERT_TRUE(q.ok()) << c.in;
    EXPECT_EQ(*q, c.want) << c.in;
  }
  EXPECT_FALSE(DesktopExecQuote("a\nb").ok());
  // 0x7F lies above the range below 0x20, so it depends on its own comparison.
  EXPECT_FALSE(DesktopExecQuote(std::string("a\x7f", 2)).ok());
}

// Neither argument needs quoting here, which pins the bare form of Exec= and the single space
// between words.
TEST(DesktopEntryTest, GoldenEntry) {
  base::Result<std::string> d = BuildAutostartDesktopEntry({"/opt/Ombrix/ombrix", "--minimized"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Ombrix\n"
            "Comment=Ombrix home relay\n"
            "Exec=/opt/Ombrix/ombrix --minimized\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The first argument is fine; the newline in the second must still fail the entry as a whole.
  EXPECT_FALSE(BuildAutostartDesktopEntry({"/x", "a\nb"}).ok());
}

}  // namespace
}  // namespace ombrix::platform::autostart
