#include "relay/event_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "base/file.h"
#include "platform/journal.h"

namespace ombrix::relay {

namespace {

// The local date ("2026-03-01") and clock time ("14:05:09") of one instant.
struct LocalStamp {
  std::string date, clock;
};

LocalStamp LocalStampOf(double unixSeconds) {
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
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EventLog::EventLog(const base::Clock* clock, std::string filePath, bool writesFile)
    : clock_(clock), filePath_(std::move(filePath)), writesFile_(writesFile) {
  writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
}

EventLog::~EventLog() {
  writer_.request_stop();
  queueCv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void EventLog::append(std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const LocalStamp stamp = LocalStampOf(clock_->UnixNow());
  std::string line = stamp.clock;
  line += ' ';
  line += text;
  {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(line);
    while (lines_.size() > kMaxLogLines) lines_.pop_front();
  }
  {
    std::lock_guard<std::mutex> q(queueMu_);
    if (queue_.size() >= kLogQueueCapacity) {
      dropped_++;
      return;
    }
    // The file outlives the day: its lines carry the date as well.
    queue_.push_back(queued{stamp.date + " " + line, std::move(text)});
    enqueued_++;
  }
  queueCv_.notify_all();
}

std::vector<std::string> EventLog::lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return {lines_.begin(), lines_.end()};
}

uint64_t EventLog::droppedLines() const {
  std::lock_guard<std::mutex> q(queueMu_);
  return dropped_;
}

void EventLog::flush() {
  std::unique_lock<std::mutex> q(queueMu_);
  const uint64_t target = enqueued_;
  queueCv_.wait(q, [&] { return written_ >= target || !writer_.joinable(); });
}

void EventLog::removeStaleTemporaries() {
  // A cut interrupted by a kill leaves its temporary file (".ombrix-log-"
  // and random hex, ours alone) beside the log: removed before the first
  // line is written.
  const std::string dir = base::DirName(filePath_);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.rfind(".ombrix-log-", 0) != 0) continue;
    const std::string path = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      (void)::unlink(path.c_str());
    }
  }
  ::closedir(d);
}

void EventLog::writerLoop(std::stop_token stop) {
  if (writesFile_ && !filePath_.empty()) {
    std::lock_guard<std::mutex> fl(fileMu_);
    removeStaleTemporaries();
  }
  std::vector<queued> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> q(queueMu_);
      // Lines queued before the stop are still written.
      queueCv_.wait(q, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    writeBatch(batch);
    {
      std::lock_guard<std::mutex> q(queueMu_);
      written_ += batch.size();
    }
    queueCv_.notify_all();
    batch.clear();
  }
}

void EventLog::writeBatch(const std::vector<queued>& batch) {
  // No relay lock is held here: the writer is the log's own thread.
  for (const queued& e : batch) platform::MirrorToJournal(e.message, platform::JournalPriority::kInfo);
  if (!writesFile_ || filePath_.empty()) return;
  std::string text;
  for (const queued& e : batch) {
    text += e.line;
    text += '\n';
  }
  // Errors are ignored: the in-memory log still has the lines.
  std::lock_guard<std::mutex> fl(fileMu_);
  std::string dir = base::DirName(filePath_);
  if (!dir.empty()) (void)base::MakeDirs(dir, 0755);
  trimFileLocked();
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A file of ours left by an older version with wider modes is tightened.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 0077) != 0) {
    (void)::fchmod(fd, 0600);
  }
  (void)WriteAll(fd, text);
  ::close(fd);
}

void EventLog::trimFileLocked() {
  struct stat st {};
  if (::lstat(filePath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) <= kLogFileCutThreshold) {
    return;
  }
  base::ReadFileResult rf = base::ReadWholeFile(filePath_, 64u << 20);
  if (rf.outcome != base::ReadOutcome::kOk || rf.data.size() <= kLogFileKeepBytes) return;
  // The kept part starts at a line: after the first newline of the last
  // 256 KiB (nothing is kept when they hold none).
  std::string_view tail(rf.data);
  tail.remove_prefix(rf.data.size() - kLogFileKeepBytes);
  const size_t nl = tail.find('\n');
  tail = nl == std::string_view::npos ? std::string_view() : tail.substr(nl + 1);
  // A temporary file renamed over the log: a crash leaves the old or the
  // cut file, never a half-written one.
  (void)base::WriteFileAtomic(filePath_, tail, 0600, ".ombrix-log-");
}

void ChangeNotifier::notify(bool force) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!onChange_) return;
    base::MonoTime now = clock_->Now();
    if (!force && lastAt_ && now - *lastAt_ < std::chrono::milliseconds(250) && now >= *lastAt_) {
      return;
    }
    lastAt_ = now;
    fn = onChange_;
  }
  fn();
}

void ChangeNotifier::setCallback(std::function<void()> onChange) {
  std::lock_guard<std::mutex> l(mu_);
  onChange_ = std::move(onChange);
}

}  // namespace ombrix::relay
