// The start-up's feedback helpers: which --ps5-ips pieces are reported as
// refused (the relay's own rule decides), and the filling of the texts.
#include "core/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::core {
namespace {

TEST(RefusedStaticConsoleIPs, ReportsEveryPieceTheRelayDrops) {
  struct Case {
    const char* text;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"", {}},
      {"192.168.1.20", {}},
      {"10.0.0.7, 172.16.5.5;192.168.1.20", {}},
      {"8.8.8.8", {"8.8.8.8"}},  // public: an open UDP forward for a phone
      {"192.168.1.20, 8.8.8.8 ; 10.0.0.7", {"8.8.8.8"}},
      {"100.64.0.1", {"100.64.0.1"}},  // carrier-grade NAT is not the home LAN
      {"169.254.1.1", {"169.254.1.1"}},
      {"127.0.0.1", {"127.0.0.1"}},    // loopback only in tests of the relay
      {"172.32.0.1", {"172.32.0.1"}},  // just outside 172.16/12
      {"010.0.0.7", {"010.0.0.7"}},    // no octal or padded forms
      {"10.1", {"10.1"}},
      {"console.local", {"console.local"}},
      {"\t10.0.0.7\n\r,,;;  ", {}},
      {"1.1.1.1 2.2.2.2", {"1.1.1.1", "2.2.2.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RefusedStaticConsoleIPs(c.text), c.refused);
  }
}

TEST(FormatFeedback, FillsPlaceholdersInOrder) {
  EXPECT_EQ(FormatFeedback(kMsgConfigLoaded, {"/x/config.json"}),
            "配置文件：/x/config.json（已有配置，沿用原配对身份）");
  EXPECT_EQ(FormatFeedback(kMsgPortIgnored, {"70000", "49295"}),
            "警告：已忽略 --port 70000（端口需为 1-65535），使用已保存的端口 49295");
  EXPECT_EQ(FormatFeedback(kMsgNoLAN, {}).find("%s"), std::string::npos);
  // A value that itself holds "%s" is not expanded again; a missing value
  // leaves its place empty.
  EXPECT_EQ(FormatFeedback("a %s b %s c", {"%s"}), "a %s b  c");
  EXPECT_EQ(FormatFeedback("100% %s", {"x"}), "100% x");
}

}  // namespace
}  // namespace ombrix::core
