/*
 * Stamps each message with local time, keeps it in a bounded list in memory and, when file output
 * is on, appends it with its date to the log file. The memory lock is released before the file
 * work starts, so readers of lines() do not wait for the disk. The change notifier is separate,
 * with its own lock and a rate limit.
 */
#include "relay/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/file.h"

namespace ombrix::relay {

namespace {

// The local date ("2026-03-01") and clock time ("14:05:09") of one instant.
struct LocalStamp {
  std::string date, clock;
};

LocalStamp LocalStampOf(double unixSeconds) {
  // Rounding down keeps times before the epoch in their own second: -0.5 becomes -1, where a plain
  // cast gives 0.
  time_t t = static_cast<time_t>(std::floor(unixSeconds));
  struct tm tm {};
  localtime_r(&t, &tm);
  char date[32], clock[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {date, clock};
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the loop goes on from there: 60 of 100 bytes taken leaves 40 from offset
    // 60.
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EventLog::EventLog(const base::Clock* clock, std::string filePath, bool writesFile)
    : clock_(clock), filePath_(std::move(filePath)), writesFile_(writesFile) {}

void EventLog::append(std::string_view message) {
  const LocalStamp stamp = LocalStampOf(clock_->UnixNow());
  std::string line = stamp.clock;
  line += ' ';
  line += message;
  {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(line);
    while (lines_.size() > kMaxLogLines) lines_.pop_front();
  }
  // The file outlives the day: its lines carry the date as well.
  if (writesFile_ && !filePath_.empty()) appendToFile(stamp.date + " " + line);
}

std::vector<std::string> EventLog::lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return {lines_.begin(), lines_.end()};
}

void EventLog::appendToFile(const std::string& line) {
  // Errors are ignored: the in-memory log still has the line.
  std::lock_guard<std::mutex> fl(fileMu_);
  std::string dir = base::DirName(filePath_);
  if (!dir.empty()) (void)base::MakeDirs(dir, 0755);
  struct stat st {};
  if (::lstat(filePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) > kLogFileCutThreshold) {
    base::ReadFileResult rf = base::ReadWholeFile(filePath_, 64u << 20);
    // The size check keeps the subtraction below from wrapping. For 600000 bytes the first 337856
    // go and 262144 stay.
    if (rf.outcome == base::ReadOutcome::kOk && rf.data.size() > kLogFileKeepBytes) {
      std::string_view tail(rf.data);
      tail.remove_prefix(rf.data.size() - kLogFileKeepBytes);
      (void)base::WriteFileAtomic(filePath_, tail, 0644, ".ombrix-log-");
    }
  }
  // Opened after the cut, so the new line lands behind the kept tail. O_NOFOLLOW makes the open
  // fail on a symbolic link.
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)WriteAll(fd, line + "\n");
  ::close(fd);
}

void ChangeNotifier::notify(bool force) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!onChange_) return;
    base::MonoTime now = clock_->Now();
    // A call within 250 ms is dropped, not postponed. A clock that went backwards lets the call
    // through.
    if (!force && lastAt_ && now - *lastAt_ < std::chrono::milliseconds(250) && now >= *lastAt_) {
      return;
    }
    lastAt_ = now;
    // The copy lets the callback run without mu_, so it may call notify or setCallback itself
    // without deadlock.
    fn = onChange_;
  }
  fn();
}

void ChangeNotifier::setCallback(std::function<void()> onChange) {
  std::lock_guard<std::mutex> l(mu_);
  onChange_ = std::move(onChange);
}

}  // namespace ombrix::relay
