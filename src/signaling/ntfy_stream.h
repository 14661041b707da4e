// Reading an ntfy-compatible subscription: the stream is one JSON object per
// line ({"id", "time", "event", "message"}); this splits bytes into bounded
// lines, parses an event line, parses HTTP dates, and learns the offset
// between the local clock and the server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace ombrix::signaling {

inline constexpr size_t kMaxStreamLine = 256 * 1024;

struct NtfyEvent {
  std::string id;
  int64_t time = 0;  // server time, whole Unix seconds; 0 when absent
  std::string event;
  std::string message;
};

// One stream line, trimmed; nullopt for an empty line or anything that is
// not a JSON object of that shape (invalid UTF-8 included).
std::optional<NtfyEvent> ParseNtfyEventLine(std::string_view line);

// Splits a byte stream at "\n" (a "\r" before it is dropped). A line longer
// than max_line is discarded whole, up to its end, and counted; it never
// grows the buffer past max_line.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxStreamLine) : max_line_(max_line) {}
  void Feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line);
  size_t oversized() const { return oversized_; }

 private:
  const size_t max_line_;
  std::string buf_;
  bool discarding_ = false;
  size_t oversized_ = 0;
};

// An HTTP/1.1 date in IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime
// form ("Sun Nov  6 08:49:37 1994"); the first that parses wins. Unix seconds.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// The learned offset, local clock minus server clock. A server's clock is
// not trusted: a sample further than `limit` (an hour) from the local clock
// is ignored, so a server (or someone replaying old data) cannot move the
// relay's notion of time by more than that. Only times the server stamps on
// its own answers (open and keepalive events, the Date header) are fed in,
// never the times inside stored messages. Not thread-safe; callers lock.
class ClockOffsetLearner {
 public:
  static constexpr double kDefaultLimitSec = 3600;
  static constexpr double kJumpSec = 15;

  explicit ClockOffsetLearner(double limit_sec = kDefaultLimitSec) : limit_(limit_sec) {}

  // server_unix: the server's time in Unix seconds (> 0); local_unix: the
  // local wall clock at the same moment. Returns whether the sample counted.
  bool Learn(double server_unix, double local_unix, base::MonoTime now);
  bool known() const { return known_; }
  double offset_sec() const { return offset_; }
  base::MonoTime last_sync() const { return last_sync_; }

 private:
  double limit_;
  bool known_ = false;
  double offset_ = 0;
  base::MonoTime last_sync_{};
};

}  // namespace ombrix::signaling
