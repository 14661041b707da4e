/*
 * Reads whole files, replaces files through a temporary one and creates directory chains, using
 * POSIX calls directly. Failures come back as values carrying a text, not as exceptions. The
 * writer and the directory maker both find the parent through DirName; the writer joins it with a
 * random name, so that the temporary file lies beside its target and the rename stays within one
 * directory.
 */
#include "base/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/random.h"

namespace ombrix::base {

// The outcome starts as kError, so a failing path only has to fill in the error text. A failure
// after some reads leaves the earlier chunks in data, so check outcome before using it.
ReadFileResult ReadWholeFile(const std::string& path, size_t max_bytes) {
  ReadFileResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.outcome = ReadOutcome::kMissing;
    } else {
      r.error = std::strerror(errno);
    }
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = std::strerror(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past max_bytes; a file of exactly max_bytes is
    // accepted.
    if (r.data.size() + static_cast<size_t>(n) > max_bytes) {
      r.error = "file too large";
      ::close(fd);
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.outcome = ReadOutcome::kOk;
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// "x" gives ".", "/x" gives "/", and "a/b/" gives "a/b", because only the last slash counts.
std::string DirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix) {
  std::string dir = DirName(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string prefix = temp_prefix.empty() ? "." + base + ".tmp-" : std::string(temp_prefix);
  std::string tmp;
  int fd = -1;
  // O_EXCL makes a name that is already taken fail with EEXIST; only that error is retried, with a
  // new random name.
  for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
    tmp = JoinPath(dir, prefix + RandomHex(8));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Err(std::strerror(errno));
  }
  if (fd < 0) return Err("cannot create a temporary file");
  // The error number is passed by value because close and unlink may overwrite errno before the
  // text is made.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(std::strerror(e));
  };
  // The umask may have narrowed the mode; set it exactly.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(std::strerror(e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return OkStatus();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Err("empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Err(path + ": not a directory");
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    Status s = MakeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  // EEXIST is accepted because another process may create the directory after the stat, and
  // because for "a/b/" the recursion has already made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Err(path + ": " + std::strerror(errno));
  }
  return OkStatus();
}

}  // namespace ombrix::base
