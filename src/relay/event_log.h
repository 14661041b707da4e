// The relay's event log: the last 240 lines in memory and every line
// appended to Ombrix.log, which is cut to its last 256 KiB once it passes
// 512 KiB. Also the rate-limited change notification.
//
// Locks: each class has its own, taken with no other relay lock held
// (EventLog's memory lock and file lock are leaves; nothing is called out
// while they are held).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace ombrix::relay {

inline constexpr size_t kMaxLogLines = 240;
inline constexpr size_t kLogFileCutThreshold = 524288;  // cut once larger than this
inline constexpr size_t kLogFileKeepBytes = 262144;     // keep the last this many bytes

class EventLog {
 public:
  // filePath: the log file, reported even when writesFile is false
  // (loopback-only runs keep their log in memory).
  EventLog(const base::Clock* clock, std::string filePath, bool writesFile);

  // Adds "hh:mm:ss message" (local time) to memory and
  // "YYYY-MM-DD hh:mm:ss message" to the file.
  void append(std::string_view message);
  // A copy of the lines in memory, oldest first.
  std::vector<std::string> lines() const;
  const std::string& filePath() const { return filePath_; }

 private:
  void appendToFile(const std::string& line);

  const base::Clock* clock_;
  const std::string filePath_;
  const bool writesFile_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // [mu_]
  std::mutex fileMu_;              // orders file appends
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
