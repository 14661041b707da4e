/*
 * Places, reads and validates the small JSON file through which the core tells the shell its
 * console address and token. MakeReadyDir and ReadyFileName choose the location before the core
 * starts, and ReadyPoller::Poll then calls ReadReadyFile repeatedly. Each read checks the
 * directory, then the opened file, then the contents through DecodeReadyInfo, and ends as not yet,
 * refused or ready. Only a fully checked result carries an origin, from which MakeCoreAPIURL
 * builds request addresses.
 */
#include "shell/logic/ready_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "shell/logic/url_policy.h"

namespace ombrix::shell {
namespace {

constexpr size_t kMaxReadyFile = 64 * 1024;

// Expects the result of lstat, so a symbolic link fails the directory test. The mask 077 covers
// each group and other bit: 0700 passes, 0710 does not.
bool PrivateDir(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// Returns the reason for the first check that fails. The link test comes before the directory test
// because lstat reports a link as not being a directory, which would hide the more exact reason.
std::string DirProblem(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return "cannot inspect directory " + dir + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "directory is a symbolic link: " + dir;
  if (!S_ISDIR(st.st_mode)) return "not a directory: " + dir;
  if (st.st_uid != uid) return "directory not owned by this user: " + dir;
  if ((st.st_mode & 077) != 0) return "directory is open to group or others: " + dir;
  return "";
}

// The value of the query parameter `name` (no percent-decoding: the core's
// token is hexadecimal), or nullopt.
std::optional<std::string> QueryParam(std::string_view path_and_query, std::string_view name) {
  // For "/?token=ab&x=1#top" the query is "token=ab&x=1" and the parameter token gives "ab". A
  // bare "token" with no equals sign counts as present with no value.
  size_t q = path_and_query.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = path_and_query.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  std::optional<std::string> found;
  for (const std::string& kv : base::Split(query, '&')) {
    size_t eq = kv.find('=');
    // Without an equals sign eq is npos, and substr(0, npos) takes the whole piece as the key.
    std::string_view k = std::string_view(kv).substr(0, eq);
    if (k != name) continue;
    if (found) return std::nullopt;  // two token parameters: ambiguous
    found = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
  }
  return found;
}

}  // namespace

base::Result<std::string> MakeReadyDir(std::string_view runtime_dir, std::string_view fallback_tmp,
                                       uid_t uid) {
  std::string parent;
  if (!runtime_dir.empty() && runtime_dir[0] == '/') {
    struct stat st {};
    if (lstat(std::string(runtime_dir).c_str(), &st) == 0 && PrivateDir(st, uid)) {
      parent = std::string(runtime_dir);
    }
  }
  if (parent.empty()) {
    // The fallback parent is used without the ownership and mode checks made on the runtime
    // directory; the privacy comes from the new directory created inside it. A relative fallback
    // gives way to /tmp.
    parent = (!fallback_tmp.empty() && fallback_tmp[0] == '/') ? std::string(fallback_tmp) : "/tmp";
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::string templ = parent + "/ombrix-ready-XXXXXX";
  // mkdtemp fills in the X characters inside templ, so from here on templ is the final path.
  if (mkdtemp(templ.data()) == nullptr) {
    return base::Err("cannot create ready-file directory under " + parent + ": " + std::strerror(errno));
  }
  // Makes the mode exactly 0700 whatever the umask left of it. If that fails, the new directory is
  // removed so that an error leaves nothing behind.
  if (chmod(templ.c_str(), 0700) != 0) {
    rmdir(templ.c_str());
    return base::Err("cannot set mode of " + templ);
  }
  return templ;
}

std::string ReadyFileName(pid_t shell_pid) {
  std::string uuid = base::NewUUIDv4();
  for (char& c : uuid) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "ombrix-ready-" + std::to_string(shell_pid) + "-" + uuid + ".json";
}

base::Result<CoreReadyInfo> DecodeReadyInfo(std::string_view text, pid_t child_pid) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return base::Err("not a JSON object");
  auto url = j->find("url");
  auto token = j->find("token");
  auto port = j->find("port");
  auto pid = j->find("pid");
  if (url == j->end() || !url->is_string()) return base::Err("missing or invalid url");
  if (token == j->end() || !token->is_string()) return base::Err("missing or invalid token");
  if (port == j->end() || !port->is_number_integer()) return base::Err("missing or invalid port");
  if (pid == j->end() || !pid->is_number_integer()) return base::Err("missing or invalid pid");
  // An unsigned JSON number can exceed int64_t and would turn negative in a plain conversion. It
  // is capped first at 1048576, which is still above 65535, so an oversized port fails the range
  // check; negative numbers take the signed branch.
  int64_t port_v = port->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(
                                                    port->get<uint64_t>(), 1u << 20))
                                              : port->get<int64_t>();
  if (port_v < 1 || port_v > 65535) return base::Err("port out of range");
  // Same capping for the pid: 2^40 fits int64_t but lies beyond int32_t, so a huge value is
  // refused and cannot wrap into a plausible pid.
  int64_t pid_v = pid->is_number_unsigned()
                      ? static_cast<int64_t>(std::min<uint64_t>(pid->get<uint64_t>(), 1ull << 40))
                      : pid->get<int64_t>();
  if (pid_v < std::numeric_limits<int32_t>::min() || pid_v > std::numeric_limits<int32_t>::max()) {
    return base::Err("pid out of range");
  }
  CoreReadyInfo info;
  info.url = url->get<std::string>();
  info.token = token->get<std::string>();
  info.port = static_cast<uint16_t>(port_v);
  info.pid = static_cast<int32_t>(pid_v);

  if (info.pid != child_pid) {
    return base::Err("pid " + std::to_string(info.pid) + " is not the core's (" +
                     std::to_string(child_pid) + ")");
  }
  auto u = ParseURL(info.url);
  if (!u || !u->has_authority || u->scheme != "http") return base::Err("url is not a http URL");
  if (!IsLoopbackHost(u->host)) return base::Err("url is not a loopback address: " + u->host);
  if (u->port != info.port) return base::Err("url port does not match port");
  if (info.token.empty()) return base::Err("empty token");
  // A missing token parameter and a repeated one both give nullopt here, so both are refused just
  // like a different value.
  auto t = QueryParam(u->path_and_query, "token");
  if (!t || *t != info.token) return base::Err("url token does not match token");
  // Filled last, so an origin exists only in an info that passed the checks above.
  info.origin = OriginOf(*u);
  return info;
}

ReadyRead ReadReadyFile(const std::string& dir, const std::string& name, pid_t child_pid, uid_t uid) {
  ReadyRead r;
  if (std::string p = DirProblem(dir, uid); !p.empty()) {
    r.status = ReadyStatus::kRefused;
    r.reason = p;
    return r;
  }
  // O_NOFOLLOW repeats the link check at the moment of opening, in case the directory was swapped
  // for a link after DirProblem looked at it.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    r.status = ReadyStatus::kRefused;
    r.reason = "cannot open directory " + dir + ": " + std::strerror(errno);
    return r;
  }
  // The name is resolved inside the directory already opened. O_NONBLOCK keeps the open of a FIFO
  // without a writer from hanging the poll, so fstat gets the chance to refuse it, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Saved before close, which may overwrite errno.
  int open_errno = errno;
  close(dfd);
  if (fd < 0) {
    if (open_errno == ENOENT) return r;  // not yet written
    r.status = ReadyStatus::kRefused;
    r.reason = open_errno == ELOOP ? "ready file is a symbolic link"
                                   : std::string("cannot open ready file: ") + std::strerror(open_errno);
    return r;
  }
  struct stat st {};
  std::string data;
  std::string problem;
  // The checks use the open descriptor, not the path, so they describe the same file that is read
  // below even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    problem = "cannot inspect ready file";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "ready file is not a regular file";
  } else if (st.st_uid != uid) {
    problem = "ready file not owned by this user";
  } else if ((st.st_mode & 07777) != 0600) {
    problem = "ready file mode is not 0600";
  } else if (st.st_size > static_cast<off_t>(kMaxReadyFile)) {
    problem = "ready file too large";
  } else {
    // One byte more than the limit, so a file that grew after fstat is noticed: reading 65537
    // bytes means it is too large.
    data.resize(kMaxReadyFile + 1);
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    if (got > kMaxReadyFile) problem = "ready file too large";
  }
  close(fd);
  if (!problem.empty()) {
    r.status = ReadyStatus::kRefused;
    r.reason = problem;
    return r;
  }
  // A file that is not a complete JSON object is still being written by
  // something other than the core's rename; it counts as not yet ready.
  auto j = base::ParseJson(data);
  // This first parse separates "keep waiting" from "refused": text cut off halfway leaves the
  // default kNotYet, while a complete object that lacks a key goes on to DecodeReadyInfo and is
  // refused.
  if (!j || !j->is_object()) return r;
  auto info = DecodeReadyInfo(data, child_pid);
  if (!info.ok()) {
    r.status = ReadyStatus::kRefused;
    r.reason = info.error_text();
    return r;
  }
  r.status = ReadyStatus::kReady;
  r.info = std::move(info.value());
  return r;
}

ReadyRead ReadyPoller::Poll() {
  ReadyRead r = ReadReadyFile(dir_, name_, pid_, uid_);
  // insert reports true just for a reason not seen before, so reasons A, B, A produce two log
  // lines. The refusal itself is still returned on each poll.
  if (r.status == ReadyStatus::kRefused && logged_.insert(r.reason).second && log_) {
    log_("ready file refused: " + r.reason);
  }
  return r;
}

std::string MakeCoreAPIURL(const CoreReadyInfo& info, std::string_view path) {
  if (info.origin.empty()) return "";
  std::string out = info.origin;
  // A path without a leading slash gets one: "api/state" becomes "/api/state". The path must not
  // contain a query of its own, because "?token=" is appended unconditionally.
  if (path.empty() || path[0] != '/') out += '/';
  out += path;
  out += "?token=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for values from 0x80 up. A
  // slash (0x2F) in the token becomes "%2F".
  for (unsigned char c : info.token) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace ombrix::shell
