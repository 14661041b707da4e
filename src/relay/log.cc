// The event log (240 lines in memory, every line also appended to
// Ombrix.log, which is cut to its last 256 KiB once it passes 512 KiB) and
// the rate-limited change notification.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "base/file.h"
#include "relay/server.h"

namespace ombrix::relay {

namespace {

// Stamps each relay message with the local time, keeps it in a bounded queue in memory, appends it
// to a file and then signals a change. appendLog drives these steps: it changes the queue under mu
// and releases mu before notifyChange takes it again, so a caller must not hold mu. File work runs
// under logFileMu instead, so a slow disk does not block users of mu.
std::string LocalClockText(double unixSeconds) {
  time_t t = static_cast<time_t>(std::floor(unixSeconds));
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data; the next round starts at the first unwritten byte.
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void RelayServer::appendLog(std::string_view message) {
  std::string line = LocalClockText(clk->UnixNow());
  line += ' ';
  line += message;
  {
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(line);
    while (logs.size() > kMaxLogLines) logs.pop_front();
  }
  if (!bindLoopbackOnly && !logFilePath.empty()) appendLogFile(line);
  notifyChange(false);
}

void RelayServer::appendLogFile(const std::string& line) {
  // Errors are ignored: the in-memory log still has the line.
  std::lock_guard<std::mutex> fl(logFileMu);
  std::string dir = base::DirName(logFilePath);
  if (!dir.empty()) (void)base::MakeDirs(dir, 0755);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is never read or cut here.
  if (::lstat(logFilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) > kLogFileCutThreshold) {
    base::ReadFileResult rf = base::ReadWholeFile(logFilePath, 64u << 20);
    if (rf.outcome == base::ReadOutcome::kOk && rf.data.size() > kLogFileKeepBytes) {
      std::string_view tail(rf.data);
      tail.remove_prefix(rf.data.size() - kLogFileKeepBytes);
      (void)base::WriteFileAtomic(logFilePath, tail, 0644, ".ombrix-log-");
    }
  }
  int fd = ::open(logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0644);
  if (fd < 0) return;
  (void)WriteAll(fd, line + "\n");
  ::close(fd);
}

void RelayServer::notifyChange(bool force) {
  if (!onChange) return;
  {
    std::lock_guard<std::mutex> l(mu);
    base::MonoTime now = clk->Now();
    // After a call at 10.00 s, one at 10.20 s is dropped and one at 10.25 s passes. Dropped calls
    // leave the stamp alone, so a steady burst still gets through.
    if (!force && lastChangeNotifyAt && now - *lastChangeNotifyAt < std::chrono::milliseconds(250) &&
        now >= *lastChangeNotifyAt) {
      return;
    }
    lastChangeNotifyAt = now;
  }
  // Runs without mu, so the callback may use methods that lock it.
  onChange();
}

}  // namespace ombrix::relay
