// The core's ready file as the shell reads it: where it is placed, how it is
// opened, and the checks its contents must pass before the shell trusts the
// console address and token in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::shell {

struct CoreReadyInfo {
  std::string url;    // console base URL with its token
  std::string token;  // console access token
  uint16_t port = 0;  // console TCP port
  int32_t pid = 0;    // the core's process id
  std::string origin;  // scheme, host and port of url (filled by the checks)
};

// A fresh private directory for one core's ready file: mkdtemp (mode 0700)
// under runtime_dir when that is an absolute directory owned by uid with no
// group or other access, else under fallback_tmp (TMPDIR or /tmp).
base::Result<std::string> MakeReadyDir(std::string_view runtime_dir, std::string_view fallback_tmp,
                                       uid_t uid);

// "ombrix-ready-<shell pid>-<UUID in upper case>.json".
std::string ReadyFileName(pid_t shell_pid);

// Decodes the file's JSON (all four keys with their types) and checks it:
// the url is http on a loopback address, its port equals `port`, its query
// parameter token equals `token`, and `pid` is the child's.
base::Result<CoreReadyInfo> DecodeReadyInfo(std::string_view text, pid_t child_pid);

enum class ReadyStatus {
  kReady,    // info is set
  kNotYet,   // missing, or present but not (yet) decodable JSON
  kRefused,  // present but failing a check; reason says which
};

struct ReadyRead {
  ReadyStatus status = ReadyStatus::kNotYet;
  CoreReadyInfo info;
  std::string reason;
};

// One poll of dir/name: the directory must be a real directory (not a link)
// owned by uid with no group or other access; the file is opened without
// following links and must be a regular file owned by uid with mode 0600
// (no other bits), at most 64 KiB.
ReadyRead ReadReadyFile(const std::string& dir, const std::string& name, pid_t child_pid, uid_t uid);

// Polls one core's ready file: each distinct refusal is logged once (a
// refused file stays refused until the core replaces it, and the poll runs
// 200 times).
class ReadyPoller {
 public:
  ReadyPoller(std::string dir, std::string name, pid_t child_pid, uid_t uid,
              std::function<void(const std::string&)> log)
      : dir_(std::move(dir)), name_(std::move(name)), pid_(child_pid), uid_(uid), log_(std::move(log)) {}
  ReadyRead Poll();

 private:
  std::string dir_, name_;
  pid_t pid_;
  uid_t uid_;
  std::function<void(const std::string&)> log_;
  std::set<std::string> logged_;
};

// The console API address for path: the console's origin, the path, and the
// single query parameter token.
std::string MakeCoreAPIURL(const CoreReadyInfo& info, std::string_view path);

}  // namespace ombrix::shell
