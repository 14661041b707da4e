// The console over the real relay: the login auto-start toggle reaches the
// platform's login start and reads back what it wrote, and the log export
// is the relay's report.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/console_backend.h"
#include "platform/platform.h"
#include "base/test_env.h"
#include "profile/test_tmpdir.h"
#include "relay/server.h"
#include "webui/server.h"

namespace ombrix::core {
namespace {

using testing::ScopedEnv;

// Runs a real relay, backend and console server over a temporary home, so that requests go through
// the whole chain down to the login-start entry on disk.
class ConsoleBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp.Sub("cfg"));
    std::filesystem::create_directories(tmp.Sub("run"));
    // No user service manager here (an empty runtime directory): the login
    // start is an XDG autostart entry.
    env.Set("HOME", tmp.path().c_str());
    env.Set("XDG_CONFIG_HOME", tmp.Sub("cfg").c_str());
    env.Set("XDG_RUNTIME_DIR", tmp.Sub("run").c_str());
    env.Set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    env.Set("OMBRIX_APP_BUNDLE", nullptr);
    // The login start carries the running core's options, so they are set before any test can
    // switch it on.
    platform::SetRunningCoreOptions({"/usr/bin/ombrix-core", "", 0, "", false});
    relay::RelayOptions o;
    o.Store = std::make_shared<profile::ConfigStore>(tmp.Sub("config.json"));
    o.LogDir = tmp.Sub("logs");
    o.BindLoopbackOnly = true;
    o.DisableSideEffects = true;
    o.DeviceName = "Console Test";
    auto r = relay::NewRelayServer(std::move(o));
    ASSERT_TRUE(r.ok());
    relay = std::move(*r);
    backend = std::make_unique<RelayConsoleBackend>(*relay);
    srv = webui::NewServer(*backend, webui::BuildFields{"3.2.0", "abc", "", "linux"});
    // Port 0 lets the system choose a free port; Do() asks the server which one it got.
    ASSERT_TRUE(srv->StartWithOptions("127.0.0.1:0", false, "", false).ok());
  }
  void TearDown() override {
    // TearDown still runs when an ASSERT in SetUp fails, and srv is null if that happened before
    // it was created.
    if (srv) srv->Close();
  }
  // Hands the request straight to Handle() without a socket, with the host and token taken from
  // the running server.
  webui::Response Do(std::string method, std::string target, std::string body = "") {
    webui::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = "127.0.0.1:" + std::to_string(srv->Port());
    r.tokenHeader = srv->Token();
    r.body = std::move(body);
    if (!r.body.empty()) r.contentType = "application/json";
    r.remote = "127.0.0.1:40000";
    return srv->Handle(r);
  }
  // Reads the toggle as the console reports it, through the state endpoint rather than the
  // platform call.
  bool StateAutoStart() {
    base::Json j = base::ParseJson(Do("GET", "/api/state").body).value_or(base::Json());
    return j.value("autoStart", false);
  }

  // Order matters: members are destroyed last to first, so the backend goes before the relay it
  // refers to, and the environment and directory outlast both.
  ombrix::testing::TempDir tmp;
  ScopedEnv env;
  std::unique_ptr<relay::RelayServer> relay;
  std::unique_ptr<RelayConsoleBackend> backend;
  std::unique_ptr<webui::Server> srv;
};

TEST_F(ConsoleBackendTest, AutoStartToggleRoundTripsThroughTheLoginStart) {
  const std::string entry = tmp.Sub("cfg") + "/autostart/ombrix.desktop";
  EXPECT_FALSE(StateAutoStart());
  webui::Response on = Do("POST", "/api/autostart", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  // The same switch is checked in three places: the file on disk, the console's state and the
  // platform's own answer.
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(StateAutoStart());
  EXPECT_TRUE(platform::GetAutoStart());

  webui::Response off = Do("POST", "/api/autostart", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(StateAutoStart());
}

TEST_F(ConsoleBackendTest, LogExportIsTheRelaysReport) {
  relay->appendLog("hello from the test");
  webui::Response ex = Do("GET", "/api/logs/export");
  ASSERT_EQ(ex.status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(ex.body.rfind("Ombrix ", 0), 0u);
  // The newlines on both sides require the "no LAN hosts" text to be a whole line.
  EXPECT_NE(ex.body.find("\n局域网主机：暂无\n"), std::string::npos);
  EXPECT_NE(ex.body.find("hello from the test"), std::string::npos);
  // The pairing URL in the relay's state must not appear in the exported report.
  EXPECT_EQ(ex.body.find(relay->Snapshot()["pairingURL"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace ombrix::core
