/*
 * Checks the path from the console's JSON to the menu: text is decoded into a RelayUIState, and a
 * phase with that optional state yields a header line and a MenuModel. Action answers are checked
 * apart from it, by status, body and transport error. The expected titles are exact, so a change
 * of wording has to be made here too. On optional fields, EXPECT_FALSE checks that the optional is
 * empty, while EXPECT_EQ with false checks that it holds false.
 */
#include "shell/logic/relay_state.h"

#include <gtest/gtest.h>

namespace ombrix::shell {
namespace {

// A running state with auto-start known and off. Passing std::nullopt leaves the port unknown,
// which is how the header cases reach the default port.
RelayUIState Running(std::optional<uint16_t> port = 50000) {
  RelayUIState s;
  s.isRunning = true;
  s.boundPort = port;
  s.autoStart = false;
  return s;
}

TEST(RelayState, Decode) {
  auto s = DecodeRelayUIState(
      R"({"isRunning":true,"boundPort":50000,"activeClientName":"A","pairingURL":"p","autoStart":true,"x":1})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->isRunning);
  EXPECT_EQ(s->boundPort, 50000);
  EXPECT_EQ(s->activeClientName, "A");
  EXPECT_EQ(s->pairingURL, "p");
  EXPECT_EQ(s->autoStart, true);
  // The page sends boundPort null; wrong types count as absent.
  s = DecodeRelayUIState(R"({"isRunning":false,"boundPort":null,"autoStart":"yes","pairingURL":7})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->boundPort);
  EXPECT_FALSE(s->autoStart);
  EXPECT_FALSE(s->pairingURL);
  // Without a bool isRunning there is no state at all: the number 1 is not taken as true, and a
  // missing key fails too.
  EXPECT_FALSE(DecodeRelayUIState(R"({"isRunning":1})"));
  EXPECT_FALSE(DecodeRelayUIState(R"({"boundPort":1})"));
  EXPECT_FALSE(DecodeRelayUIState("unauthorized\n"));
  EXPECT_FALSE(DecodeRelayUIState("[true]"));
  // 70000 is above 65535, the largest uint16_t, so the port counts as absent instead of wrapping
  // to 4464. The rest of the state survives.
  auto big = DecodeRelayUIState(R"({"isRunning":true,"boundPort":70000})");
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->boundPort);
}

TEST(RelayState, HeaderLines) {
  RelayUIState paused;
  RelayUIState playing = Running();
  // The name is trimmed at both ends but keeps its inner space, and a client name takes the place
  // of the port line.
  playing.activeClientName = "  Alice 的手机\n";
  RelayUIState spaces = Running(std::nullopt);
  // A name of nothing but whitespace counts as no client, so the header falls back to the port
  // line.
  spaces.activeClientName = " \t\r\n";
  // The phase outranks the state: a running state changes nothing in the header while the core is
  // starting or has exited.
  struct Case {
    CorePhase phase;
    std::optional<RelayUIState> state;
    const char* want;
  } cases[] = {
      {CorePhase::kStarting, std::nullopt, "○ 正在启动基站核心…"},
      {CorePhase::kStarting, Running(), "○ 正在启动基站核心…"},
      {CorePhase::kConnected, std::nullopt, "○ 正在连接本地基站…"},
      {CorePhase::kConnected, Running(), "● 家庭直连运行中 · UDP 50000"},
      {CorePhase::kConnected, Running(std::nullopt), "● 家庭直连运行中 · UDP 49295"},
      {CorePhase::kConnected, spaces, "● 家庭直连运行中 · UDP 49295"},
      {CorePhase::kConnected, playing, "● 正在游玩：Alice 的手机"},
      {CorePhase::kConnected, paused, "○ 家庭直连已暂停"},
      {CorePhase::kExited, Running(), "○ 基站核心已退出"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderText(c.phase, c.state), c.want) << c.want;
}

TEST(RelayState, MenuItemsSendWhatTheyShow) {
  // No known state: toggle and auto-start are disabled and send nothing.
  for (CorePhase p : {CorePhase::kStarting, CorePhase::kConnected, CorePhase::kExited}) {
    MenuModel m = BuildMenuModel(p, std::nullopt);
    EXPECT_FALSE(m.Find("toggle")->enabled);
    EXPECT_EQ(m.Find("toggle")->title, "开启家庭直连");
    EXPECT_FALSE(m.Find("autostart")->enabled);
    EXPECT_FALSE(m.toggle_sends);
    EXPECT_FALSE(m.autostart_sends);
    // Restart depends on the phase alone here: it is offered once the core has exited.
    EXPECT_EQ(m.Find("restart")->enabled, p == CorePhase::kExited);
  }
  MenuModel m = BuildMenuModel(CorePhase::kConnected, Running());
  EXPECT_EQ(m.Find("toggle")->title, "暂停家庭直连");
  // Each item sends the opposite of what it shows: running with auto-start off gives false for the
  // toggle and true for auto-start.
  EXPECT_EQ(m.toggle_sends, false);
  EXPECT_EQ(m.autostart_sends, true);
  EXPECT_FALSE(m.Find("autostart")->checked);

  RelayUIState paused;
  paused.autoStart = true;
  m = BuildMenuModel(CorePhase::kConnected, paused);
  EXPECT_EQ(m.Find("toggle")->title, "开启家庭直连");
  EXPECT_EQ(m.toggle_sends, true);
  EXPECT_TRUE(m.Find("autostart")->checked);
  EXPECT_EQ(m.autostart_sends, false);

  // A state without autoStart leaves the auto-start item unknown.
  paused.autoStart.reset();
  // The two items depend on separate fields, so losing autoStart must not disable the toggle.
  m = BuildMenuModel(CorePhase::kConnected, paused);
  EXPECT_FALSE(m.Find("autostart")->enabled);
  EXPECT_FALSE(m.autostart_sends);
  EXPECT_TRUE(m.Find("toggle")->enabled);
  // A stale state of an exited core shows nothing known.
  m = BuildMenuModel(CorePhase::kExited, Running());
  EXPECT_FALSE(m.toggle_sends);
  EXPECT_FALSE(m.Find("toggle")->enabled);
}

TEST(RelayState, MenuDump) {
  // The dump fixes the order of the items as well. A separator is a bare "-", and only the check
  // item has a fourth column.
  std::string d = DumpMenu(BuildMenuModel(CorePhase::kStarting, std::nullopt));
  EXPECT_EQ(d,
            "header\t○ 正在启动基站核心…\tdisabled\n-\nopen\t打开控制台\tenabled\n"
            "toggle\t开启家庭直连\tdisabled\nrefresh\t刷新网络与主机\tenabled\n"
            "copy\t复制手机配对链接\tenabled\n-\nautostart\t开机自动运行\tdisabled\t[ ]\n"
            "browser\t在默认浏览器中打开\tenabled\n-\nrestart\t重新启动基站核心\tdisabled\n"
            "quit\t退出 Ombrix\tenabled\n");
}

TEST(RelayState, ActionAnswers) {
  // When a body does not decode, the status decides. In the 403 row the nested isRunning is a
  // string, so the whole body is rejected, its ok:true included. In the 500 row with only
  // ok:false, the body decodes but names no error, so the message is made from the status.
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> transport;
    bool ok;
    std::optional<std::string> error;
    bool has_state;
  } cases[] = {
      {200, R"({"ok":true,"state":{"isRunning":false}})", std::nullopt, true, std::nullopt, true},
      {200, R"({"ok":true})", std::nullopt, true, std::nullopt, false},
      {200, "", std::nullopt, true, std::nullopt, false},
      {204, "not json", std::nullopt, true, std::nullopt, false},
      {500, R"({"ok":false,"error":"端口被占用"})", std::nullopt, false, "端口被占用", false},
      // Failures the body does not describe are failures all the same.
      {400, "json: cannot unmarshal\n", std::nullopt, false, "请求失败 (400)", false},
      {401, "unauthorized\n", std::nullopt, false, "请求失败 (401)", false},
      {500, "", std::nullopt, false, "请求失败 (500)", false},
      {500, R"({"ok":false})", std::nullopt, false, "请求失败 (500)", false},
      {403, R"({"ok":true,"state":{"isRunning":"x"}})", std::nullopt, false, "请求失败 (403)", false},
      {0, "", std::string("Connection refused"), false, "Connection refused", false},
  };
  for (const auto& c : cases) {
    APIActionResponse r = DecodeActionAnswer(c.status, c.body, c.transport);
    // An unset ok counts as a failure here, the same as false.
    EXPECT_EQ(r.ok.value_or(false), c.ok) << c.status << " " << c.body;
    EXPECT_EQ(r.error, c.error) << c.status << " " << c.body;
    EXPECT_EQ(r.state.has_value(), c.has_state) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace ombrix::shell
