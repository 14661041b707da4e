// Host services on macOS: the ~/Library folders and the system's "open".
#include <string>

#include "base/file.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace ombrix::platform {
namespace {

// Builds the per-user Library paths, opens URLs, holds off sleep, raises priorities and manages
// the login plist. Directory lookups start from the home directory; logs and locks fall back to
// the temporary base, while configuration reports an error. PreventSleep raises the process and
// then starts a caffeinate child through one shared KeepAwake, which AllowSleep ends. Enabling
// autostart works out the program arguments, renders the plist text and writes it, in that order,
// and GetAutoStart judges the state from that file alone.
constexpr const char* kAppDir = "Ombrix";

// ~/Library/<sub>/Ombrix; empty without a home directory.
std::string LibraryDir(const char* sub) {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(base::JoinPath(base::JoinPath(home, "Library"), sub), kAppDir);
}

}  // namespace

base::Result<std::string> DefaultConfigDir() {
  std::string d = LibraryDir("Application Support");
  if (d.empty()) return base::Err("无法确定用户主目录");
  return d;
}

std::string DefaultLogDir() {
  std::string d = LibraryDir("Logs");
  if (!d.empty()) return d;
  return base::JoinPath(base::JoinPath(internal::TempBase(), kAppDir), "Logs");
}

std::string DefaultLockDir() {
  std::string d = LibraryDir("Caches");
  if (!d.empty()) return d;
  return base::JoinPath(internal::TempBase(), kAppDir);
}

// The check must precede the launch because open also accepts file paths and options. The list
// passed on starts with argv[0], then the URL as a single argument, with no shell to quote for.
base::Status OpenBrowser(std::string_view url) {
  base::Status ok = internal::CheckBrowserURL(url);
  if (!ok.ok()) return ok;
  return internal::LaunchDetached("/usr/bin/open", "open", std::string(url));
}

}  // namespace ombrix::platform

// ---- Keeping the Mac awake and the relay's threads at interactive class ----

#include <mach/mach.h>
#include <mach/task_policy.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mach-o/dyld.h>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "base/strings.h"
#include "platform/autostart_text.h"

extern "C" int setiopolicy_np(int iotype, int scope, int policy);

namespace ombrix::platform {
namespace {

// With -w and our pid, caffeinate exits when this process does, even after a kill that runs no
// cleanup. The object is therefore deliberately never deleted; creation happens once, on first
// use, and is thread-safe as a function-local static.
internal::KeepAwake& Caffeinate() {
  static internal::KeepAwake* k = new internal::KeepAwake(
      "/usr/bin/caffeinate",
      {"caffeinate", "-i", "-s", "-w", std::to_string(static_cast<long>(::getpid()))});
  return *k;
}

std::mutex g_mu;  // guards g_options
CoreLaunchOptions g_options;

}  // namespace

// Each call stands alone and its result is dropped, so a refused policy doesn't stop the later
// ones. The zero priority takes the process out of Darwin's background state.
void ombr_elevate_process_qos() {
  ::setpriority(4 /* PRIO_DARWIN_PROCESS */, 0, 0);
  struct task_qos_policy qos = {LATENCY_QOS_TIER_0, THROUGHPUT_QOS_TIER_0};
  ::task_policy_set(mach_task_self(), TASK_BASE_QOS_POLICY, reinterpret_cast<task_policy_t>(&qos),
                    TASK_QOS_POLICY_COUNT);
  ::task_policy_set(mach_task_self(), TASK_OVERRIDE_QOS_POLICY,
                    reinterpret_cast<task_policy_t>(&qos), TASK_QOS_POLICY_COUNT);
  struct task_category_policy cat = {TASK_NONUI_APPLICATION};
  ::task_policy_set(mach_task_self(), TASK_CATEGORY_POLICY, reinterpret_cast<task_policy_t>(&cat),
                    TASK_CATEGORY_POLICY_COUNT);
  ::setiopolicy_np(0 /* IOPOL_TYPE_DISK */, 0 /* IOPOL_SCOPE_PROCESS */, 1 /* IOPOL_IMPORTANT */);
}

// Acts on the calling thread only, so it must run on the thread to be raised. The relative
// priority 0 is the highest within the class.
void ombr_pin_thread_qos() { ::pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); }

std::function<void()> PinRealtimeThread() {
  ombr_pin_thread_qos();
  return [] {};
}

void PreventSleep() {
  ombr_elevate_process_qos();
  Caffeinate().Prevent();
}

void AllowSleep() { Caffeinate().Allow(); }

// ---- The launch agent ----

void SetRunningCoreOptions(CoreLaunchOptions options) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_options = std::move(options);
}

namespace {

base::Result<std::string> LaunchAgentPlistPath() {
  std::string home = base::Trim(HomeDir());
  if (home.empty()) return base::Err("无法定位当前用户主目录");
  return base::JoinPath(base::JoinPath(base::JoinPath(home, "Library"), "LaunchAgents"),
                        std::string(autostart::kLaunchAgentLabel) + ".plist");
}

// Returns empty if the path doesn't fit in the buffer. Symbolic links are resolved where possible,
// else the unresolved path is used.
std::string SelfExecutable() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  char real[PATH_MAX];
  return ::realpath(buf, real) ? real : buf;
}

// A bundle wins over the bare executable: /Applications/Ombrix.app gives
// /Applications/Ombrix.app/Contents/MacOS/Ombrix with --minimized, while a core outside any bundle
// gives its own path with --headless.
base::Result<std::vector<std::string>> ResolveAutoStartProgramArgs() {
  const char* env = std::getenv("OMBRIX_APP_BUNDLE");
  std::string bundle = base::Trim(env ? env : "");
  std::string exe = SelfExecutable();
  if (bundle.empty() && !exe.empty()) bundle = autostart::DetectAppBundleFromExecutable(exe);
  if (!bundle.empty()) {
    // Normalising first lets the prefix test see through dots:
    // /Applications/../Volumes/X/Ombrix.app becomes /Volumes/X/Ombrix.app. It is purely textual
    // and follows no links.
    bundle = std::filesystem::path(bundle).lexically_normal().string();
    // Mounted images and translocated copies live at temporary paths, so a plist naming one could
    // point at nothing by the next login.
    if (base::StartsWith(bundle, "/Volumes/") ||
        bundle.find("/AppTranslocation/") != std::string::npos)
      return base::Err("请先将 Ombrix.app 拖入「应用程序」文件夹后再开启开机自启");
    return std::vector<std::string>{bundle + "/Contents/MacOS/Ombrix", "--minimized"};
  }
  if (exe.empty()) return base::Err("无法确定 ombrix-core 的路径");
  return std::vector<std::string>{exe, "--headless"};
}

}  // namespace

// An empty file or a directory at that path counts as off; the plist's contents are not examined.
bool GetAutoStart() {
  base::Result<std::string> p = LaunchAgentPlistPath();
  struct stat st;
  return p.ok() && ::stat(p->c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

base::Status SetAutoStart(bool enabled) {
  base::Result<std::string> p = LaunchAgentPlistPath();
  if (!p.ok()) return p.error();
  if (!enabled) {
    // An already absent plist is success, so disabling twice is harmless.
    if (::unlink(p->c_str()) == 0 || errno == ENOENT) return base::OkStatus();
    return base::Err(*p + ": " + std::strerror(errno));
  }
  // Arguments and text are settled before the disk is touched, so a refusal here leaves an
  // existing plist as it was.
  base::Result<std::vector<std::string>> args = ResolveAutoStartProgramArgs();
  if (!args.ok()) return args.error();
  base::Result<std::string> text = autostart::BuildLaunchAgentPlist(autostart::kLaunchAgentLabel, *args);
  if (!text.ok()) return text.error();
  base::Status made = base::MakeDirs(base::DirName(*p), 0755);
  if (!made.ok()) return made;
  return base::WriteFileAtomic(*p, *text, 0644, autostart::kPlistTempPrefix);
}

}  // namespace ombrix::platform
