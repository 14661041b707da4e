// The relay's event log: the last 240 lines in memory and every line
// appended to Ombrix.log (created 0600: it holds phone names and
// addresses), which is cut to at most its last 256 KiB, at a line boundary,
// once it passes 512 KiB. Each line is also mirrored to the systemd journal
// when standard error is the journal. Also the rate-limited change
// notification.
//
// The file and the journal are written by the log's own writer thread from
// a bounded queue, so no caller (receive and media threads included) ever
// waits on the disk: when the queue is full the line is dropped from the
// file and counted (the memory copy keeps it).
//
// Locks: each class has its own, taken with no other relay lock held
// (EventLog's memory lock, queue lock and file lock are leaves; nothing is
// called out while they are held).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace ombrix::relay {

inline constexpr size_t kMaxLogLines = 240;
inline constexpr size_t kLogFileCutThreshold = 524288;  // cut once larger than this
inline constexpr size_t kLogFileKeepBytes = 262144;     // keep at most the last this many bytes
inline constexpr size_t kLogQueueCapacity = 1024;       // lines waiting for the writer

class EventLog {
 public:
  // filePath: the log file, reported even when writesFile is false
  // (loopback-only runs keep their log in memory).
  EventLog(const base::Clock* clock, std::string filePath, bool writesFile);
  // Writes what is still queued, then ends the writer.
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Adds "hh:mm:ss message" (local time) to memory and queues
  // "YYYY-MM-DD hh:mm:ss message" for the file and the message for the
  // journal. CR and LF in the message become spaces, so one call is one
  // line. Never blocks on the disk.
  void append(std::string_view message);
  // A copy of the lines in memory, oldest first.
  std::vector<std::string> lines() const;
  const std::string& filePath() const { return filePath_; }
  // Waits until every line queued before the call is written.
  void flush();
  // Lines the file and journal lost because the queue was full.
  uint64_t droppedLines() const;

 private:
  struct queued {
    std::string line;     // with the date and clock prefix, for the file
    std::string message;  // without it, for the journal
  };
  void writerLoop(std::stop_token stop);
  void writeBatch(const std::vector<queued>& batch);
  void trimFileLocked();
  void removeStaleTemporaries();  // fileMu_ held

  const base::Clock* clock_;
  const std::string filePath_;
  const bool writesFile_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // [mu_]

  mutable std::mutex queueMu_;
  std::condition_variable_any queueCv_;  // lines queued, or the writer went idle
  std::deque<queued> queue_;             // [queueMu_]
  uint64_t enqueued_ = 0;                // [queueMu_] lines ever queued
  uint64_t written_ = 0;                 // [queueMu_] lines the writer finished
  uint64_t dropped_ = 0;                 // [queueMu_]

  std::mutex fileMu_;  // every operation on Ombrix.log (append, cut)
  std::jthread writer_;
};

// Calls the owner's change callback, at most once per 250 ms unless forced.
// The callback runs with no lock held.
class ChangeNotifier {
 public:
  ChangeNotifier(const base::Clock* clock, std::function<void()> onChange)
      : clock_(clock), onChange_(std::move(onChange)) {}
  void notify(bool force);
  // Replaces the callback (tests); a notification already under way may
  // still call the old one.
  void setCallback(std::function<void()> onChange);

 private:
  const base::Clock* clock_;
  std::mutex mu_;
  std::function<void()> onChange_;        // [mu_]
  std::optional<base::MonoTime> lastAt_;  // [mu_]
};

}  // namespace ombrix::relay
