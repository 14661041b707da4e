// Login start on Linux: which file is written for which kind of run, with
// the running core's options, what GetAutoStart reports, that disabling
// removes every form, and that systemd accepts the unit it would load.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/autostart_text.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "base/test_env.h"
#include "profile/test_tmpdir.h"

namespace ombrix::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::ScopedEnv;

// Gives each test its own configuration, runtime and program directories and points the
// environment at them, so login files and systemctl calls stay inside the temporary tree. No user
// manager appears to run until StartUserManager is called.
class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = tmp_.Sub("config");
    rt_ = tmp_.Sub("run");
    bin_ = tmp_.Sub("bin");
    fs::create_directories(bin_);
    fs::create_directories(rt_);
    ::chmod(rt_.c_str(), 0700);
    log_ = tmp_.Sub("systemctl.log");
    // A stand-in systemctl: records its arguments and does what enable and
    // disable do to the files; fails when the "fail" marker exists.
    std::string wants = cfg_ + "/systemd/user/default.target.wants";
    // The verb is the second argument, after --user. The call is logged before the "fail" marker
    // is checked, and a failing call exits before it touches any link.
    std::ofstream(bin_ + "/systemctl")
        << "#!/bin/sh\necho \"$*\" >> " << log_ << "\n"
        << "[ -e " << tmp_.Sub("fail") << " ] && exit 1\n"
        << "case \"$2\" in\n"
        << "enable) mkdir -p " << wants << " && ln -sf ../ombrix.service " << wants
        << "/ombrix.service ;;\n"
        << "disable) rm -f " << wants << "/ombrix.service ;;\n"
        << "esac\n";
    ::chmod((bin_ + "/systemctl").c_str(), 0755);
    env_.Set("HOME", tmp_.Sub("home").c_str());
    env_.Set("XDG_CONFIG_HOME", cfg_.c_str());
    env_.Set("XDG_RUNTIME_DIR", rt_.c_str());
    env_.Set("PATH", (bin_ + ":/usr/bin:/bin").c_str());
    env_.Set("OMBRIX_APP_BUNDLE", nullptr);
    // The core as it would sit in a directory with a space and specials.
    core_dir_ = tmp_.Sub("my apps %h $HOME");
    fs::create_directories(core_dir_);
    core_ = core_dir_ + "/ombrix-core";
    // A real program file, so that the unit's ExecStart= names something that exists when
    // systemd-analyze checks it.
    fs::copy_file("/bin/true", core_);
    CoreLaunchOptions o;
    o.executable = core_;
    // The space and the quotes make this argument need both quoting and escaping in either format.
    o.config_dir = tmp_.Sub("relay conf/\"q\"");
    o.port = 50123;
    o.bind_interface = "br-lan";
    o.lan_ui = true;
    SetRunningCoreOptions(o);
  }
  // The options are global to the process; resetting them keeps one test's values out of the next.
  void TearDown() override { SetRunningCoreOptions({}); }

  void StartUserManager() {
    fs::create_directories(rt_ + "/systemd");
    // An ordinary empty file is enough, since the code only looks at whether the path exists and
    // never connects to it.
    std::ofstream(rt_ + "/systemd/private") << "";
  }
  std::string DesktopEntry() const { return cfg_ + "/autostart/ombrix.desktop"; }
  std::string Unit() const { return cfg_ + "/systemd/user/ombrix.service"; }
  std::string WantsLink() const { return cfg_ + "/systemd/user/default.target.wants/ombrix.service"; }

  // No temporary file is left beside the final one.
  void ExpectNoTemporaries(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      EXPECT_FALSE(e.path().filename().string().rfind(".ombrix-", 0) == 0) << e.path();
  }

  testing::TempDir tmp_;
  ScopedEnv env_;
  std::string cfg_, rt_, bin_, log_, core_dir_, core_;
};

// With the application variable set, the entry starts the application with --minimized, and none
// of the core options from SetUp appear in it.
TEST_F(AutoStartTest, DesktopApplicationGetsAnAutostartEntry) {
  env_.Set("OMBRIX_APP_BUNDLE", "/opt/Ombrix Desktop/ombrix");
  EXPECT_FALSE(GetAutoStart());
  ASSERT_TRUE(SetAutoStart(true).ok());
  EXPECT_TRUE(GetAutoStart());
  EXPECT_EQ(ReadText(DesktopEntry()),
            "[Desktop Entry]\nType=Application\nName=Ombrix\nComment=Ombrix home relay\n"
            "Exec=\"/opt/Ombrix Desktop/ombrix\" --minimized\nTerminal=false\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat st;
  ASSERT_EQ(::stat(DesktopEntry().c_str(), &st), 0);
  // The file is first written under a temporary name, so this checks the mode that the final file
  // ends up with.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ExpectNoTemporaries(cfg_ + "/autostart");

  ASSERT_TRUE(SetAutoStart(false).ok());
  EXPECT_FALSE(fs::exists(DesktopEntry()));
  EXPECT_FALSE(GetAutoStart());
  EXPECT_TRUE(SetAutoStart(false).ok());  // twice: still fine

  // A relative path is refused before anything is written, which is why the state below is still
  // off.
  env_.Set("OMBRIX_APP_BUNDLE", "relative/ombrix");
  EXPECT_FALSE(SetAutoStart(true).ok());
  EXPECT_FALSE(GetAutoStart());
}

// The runtime directory exists but holds no systemd/private, so the choice falls on the desktop
// entry.
TEST_F(AutoStartTest, HeadlessCoreWithoutUserManagerGetsAnEntryWithItsOptions) {
  ASSERT_TRUE(SetAutoStart(true).ok());
  EXPECT_TRUE(GetAutoStart());
  EXPECT_FALSE(fs::exists(Unit()));
  std::string text = ReadText(DesktopEntry());
  // After the C++ literal is read, each quote in the directory name is preceded by two
  // backslashes: one from quoting, doubled for the value.
  std::string want_exec = "Exec=\"" + core_dir_ + "/ombrix-core\" --headless \"--config-dir=" +
                          tmp_.Sub("relay conf/\\\\\"q\\\\\"") +
                          "\" --port=50123 --bind-interface=br-lan --lan-ui\n";
  // The directory's "%" and "$" as the format wants them.
  size_t pct;
  // Turns "%h $HOME" into "%%h \\$HOME". The replacement no longer contains the searched text, so
  // the loop ends.
  while ((pct = want_exec.find("%h $HOME")) != std::string::npos)
    want_exec.replace(pct, 8, "%%h \\\\$HOME");
  EXPECT_THAT(text, ::testing::HasSubstr(want_exec));
  ASSERT_TRUE(SetAutoStart(false).ok());
  EXPECT_FALSE(GetAutoStart());
}

TEST_F(AutoStartTest, HeadlessCoreWithUserManagerGetsAnEnabledUnitThatSystemdAccepts) {
  StartUserManager();
  ASSERT_TRUE(SetAutoStart(true).ok());
  EXPECT_TRUE(GetAutoStart());
  EXPECT_FALSE(fs::exists(DesktopEntry()));
  // An exact match: switching on makes one systemctl call, and no disable comes before it.
  EXPECT_EQ(ReadText(log_), "--user enable ombrix.service\n");
  std::string text = ReadText(Unit());
  std::string dir = core_dir_;
  // In the executable's path only "%" is doubled; "$" stays single.
  dir.replace(dir.find("%h $HOME"), 8, "%%h $HOME");  // no variables in the executable's path
  // A unit takes one backslash before a quote, where the desktop entry needed two.
  std::string conf = tmp_.Sub("relay conf/\\\"q\\\"");
  std::string exec = "ExecStart=\"" + dir + "/ombrix-core\" --headless \"--config-dir=" + conf +
                     "\" --port=50123 --bind-interface=br-lan --lan-ui\n";
  EXPECT_THAT(text, ::testing::HasSubstr(exec));
  EXPECT_THAT(text, ::testing::HasSubstr("Type=notify\n"));
  ExpectNoTemporaries(cfg_ + "/systemd/user");

  // systemd itself loads it (Debian's systemd package; skipped without it).
  if (!internal::FindExecutable("systemd-analyze").empty()) {
    std::string out = tmp_.Sub("verify.out");
    std::string cmd = "systemd-analyze verify --user '" + Unit() + "' >'" + out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << ReadText(out);
    // Empty output matters as well as the exit status, since a warning alone need not make the
    // command fail.
    EXPECT_EQ(ReadText(out), "");
  }

  // Not enabled (the link is gone): not reported as on.
  fs::remove(WantsLink());
  // The unit file is still there; the missing link alone turns the answer to off.
  EXPECT_FALSE(GetAutoStart());
  // Switching on again rewrites the unit and runs enable once more, which restores the link.
  ASSERT_TRUE(SetAutoStart(true).ok());
  EXPECT_TRUE(GetAutoStart());

  ASSERT_TRUE(SetAutoStart(false).ok());
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(WantsLink()));
  EXPECT_FALSE(GetAutoStart());
  // By now the log also holds two enable calls, so only its end is compared.
  EXPECT_THAT(ReadText(log_), ::testing::EndsWith("--user disable ombrix.service\n"));
}

TEST_F(AutoStartTest, AFailedEnableLeavesNothingBehind) {
  StartUserManager();
  std::ofstream(tmp_.Sub("fail")) << "";
  auto st = SetAutoStart(true);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error_text(), ::testing::HasSubstr("systemctl --user enable"));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(GetAutoStart());
}

// Both forms are present with size zero. The link exists too, so only the emptiness of the unit
// file can keep the second form from counting.
TEST_F(AutoStartTest, EmptyFilesDoNotCount) {
  fs::create_directories(cfg_ + "/autostart");
  std::ofstream(DesktopEntry()) << "";
  fs::create_directories(cfg_ + "/systemd/user/default.target.wants");
  std::ofstream(Unit()) << "";
  fs::create_symlink("../ombrix.service", WantsLink());
  EXPECT_FALSE(GetAutoStart());
}

// No fixture here: the runtime path has no systemd/private below it, so the result is a desktop
// entry that can be read back.
TEST(CoreOptionsTest, ARelativeConfigDirIsMadeAbsolute) {
  testing::TempDir tmp;
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", tmp.Sub("cfg").c_str());
  env.Set("XDG_RUNTIME_DIR", tmp.Sub("rt").c_str());
  env.Set("OMBRIX_APP_BUNDLE", nullptr);
  CoreLaunchOptions o;
  o.executable = "/usr/bin/ombrix-core";
  // The "." part goes in normalisation and the trailing slash is stripped afterwards, leaving
  // rel/dir under the current directory.
  o.config_dir = "rel/./dir/";
  SetRunningCoreOptions(o);
  ASSERT_TRUE(SetAutoStart(true).ok());
  std::string cwd = fs::current_path().string();
  // The newline in the expected text shows that nothing follows: no port, interface or LAN flag
  // was set, so this is the last argument.
  EXPECT_THAT(ReadText(tmp.Sub("cfg/autostart/ombrix.desktop")),
              ::testing::HasSubstr("--config-dir=" + cwd + "/rel/dir\n"));
  SetRunningCoreOptions({});
}

}  // namespace
}  // namespace ombrix::platform
