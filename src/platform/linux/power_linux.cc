// Keeping a Linux machine awake and the relay's threads unthrottled: logind's
// sleep/idle inhibitor held by a systemd-inhibit child for as long as the
// relay runs, and per-thread timer slack, I/O priority and nice value. No
// real-time scheduling class is ever asked for: a relay that spins must not
// be able to starve the machine.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace ombrix::platform {
namespace {

// From the kernel's ioprio interface (not in every libc's headers).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBE = 2;

// Raises one thread (Linux keeps the I/O priority and the nice value per
// thread): best-effort I/O priority 0 (any user may ask for it), and nice 0
// when it is worse, or the best that RLIMIT_NICE allows.
void RaiseTask(pid_t tid) {
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, (kIoprioClassBE << kIoprioClassShift) | 0);
  errno = 0;
  int cur = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0 || cur <= 0) return;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0) == 0) return;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NICE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  int best = 20 - static_cast<int>(rl.rlim_cur);  // RLIMIT_NICE counts 1..40 for 19..-20
  if (best < 0) best = 0;
  if (best < cur) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), best);
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// logind runs only under systemd; without both, systemd-inhibit cannot
// inhibit anything.
internal::KeepAwake* SystemKeepAwake() {
  static internal::KeepAwake* k = []() -> internal::KeepAwake* {
    if (::sd_booted() <= 0 || ::access("/run/systemd/seats", F_OK) != 0) return nullptr;
    std::string exe = internal::FindExecutable("systemd-inhibit");
    if (exe.empty()) return nullptr;
    // Never destroyed: at exit the holder ends by its parent-death signal.
    return new internal::KeepAwake(exe, internal::InhibitorArgs());
  }();
  return k;
}

}  // namespace

namespace internal {

std::vector<std::string> InhibitorArgs() {
  // The command under the inhibitor only has to last; systemd-inhibit ends
  // it when it ends itself.
  return {"systemd-inhibit", "--what=sleep:idle", "--who=Ombrix",
          "--why=Ombrix 正在中转手机与主机之间的串流", "--mode=block", "sleep", "infinity"};
}

}  // namespace internal

void ombr_elevate_process_qos() {
  // Timer slack is per thread and inherited by the threads this one starts:
  // the relay's start runs here, so its tasks begin with 1 ns.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  DIR* d = ::opendir("/proc/self/task");
  if (!d) {
    RaiseTask(ThreadId());
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0) continue;
    RaiseTask(static_cast<pid_t>(tid));
  }
  ::closedir(d);
}

void ombr_pin_thread_qos() {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  RaiseTask(ThreadId());
}

std::function<void()> PinRealtimeThread() {
  ombr_pin_thread_qos();
  // A std::jthread's task never moves to another thread, so there is no
  // binding to lift; the raise stays with the thread, which ends with it.
  return [] {};
}

void PreventSleep() {
  ombr_elevate_process_qos();
  if (internal::KeepAwake* k = SystemKeepAwake()) k->Prevent();
}

void AllowSleep() {
  if (internal::KeepAwake* k = SystemKeepAwake()) k->Allow();
}

}  // namespace ombrix::platform
