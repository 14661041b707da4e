/*
 * Turns subscription bytes into events and server times into a clock offset. LineSplitter collects
 * bytes until a newline and hands over each line that fits, and ParseNtfyEventLine reads one such
 * line. ParseHTTPDate yields Unix seconds, a form ClockOffsetLearner accepts as a server time. The
 * splitter and the learner keep state between calls, so each stream needs its own splitter.
 */
#include "signaling/ntfy_stream.h"

#include <time.h>

#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace ombrix::signaling {

std::optional<NtfyEvent> ParseNtfyEventLine(std::string_view line) {
  std::string_view t = base::TrimView(line);
  if (t.empty() || t.size() > kMaxStreamLine) return std::nullopt;
  auto j = base::ParseJson(t);
  if (!j || !j->is_object()) return std::nullopt;
  NtfyEvent ev;
  // An absent or null field keeps its empty default and counts as success; a value of another type
  // rejects the whole line.
  auto str = [&](const char* key, std::string* out) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!str("id", &ev.id) || !str("event", &ev.event) || !str("message", &ev.message)) {
    return std::nullopt;
  }
  auto tm = j->find("time");
  if (tm != j->end() && !tm->is_null()) {
    if (tm->is_number_integer()) {
      ev.time = tm->get<int64_t>();
    } else if (tm->is_number_unsigned()) {
      uint64_t v = tm->get<uint64_t>();
      ev.time = v > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(v);
    } else {
      return std::nullopt;  // ntfy sends whole seconds
    }
  }
  return ev;
}

// The view given to on_line points into buf_, which is cleared right after the call, so a callback
// must copy what it keeps.
void LineSplitter::Feed(std::string_view chunk,
                        const std::function<void(std::string_view)>& on_line) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
    // One byte beyond the limit is allowed for a "\r" before the newline.
    const bool too_long = buf_.size() + part.size() > max_line_ + 1;
    // The line was already counted when its start was dropped, so its remainder is skipped
    // silently up to the newline.
    if (discarding_) {
      if (nl != std::string_view::npos) discarding_ = false;
    } else if (nl == std::string_view::npos) {
      if (too_long) {
        buf_.clear();
        oversized_++;
        discarding_ = true;
      } else {
        buf_.append(part);
      }
    } else if (too_long) {
      buf_.clear();
      oversized_++;
    } else {
      buf_.append(part);
      if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
      // With a limit of 16, a 17-byte line gets this far. It is delivered if its last byte was the
      // dropped "\r", otherwise it is counted as oversized.
      if (buf_.size() <= max_line_) {
        on_line(buf_);
      } else {
        oversized_++;
      }
      buf_.clear();
    }
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s = base::Trim(text);
  if (s.empty() || s.size() > 64) return std::nullopt;
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : kForms) {
    struct tm tm;
    // Cleared for each form, since a failed strptime may leave fields half filled.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), f, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, whatever the local time zone.
    time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    return static_cast<int64_t>(t);
  }
  return std::nullopt;
}

bool ClockOffsetLearner::Learn(double server_unix, double local_unix, base::MonoTime now) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(server_unix > 0) || !std::isfinite(server_unix) || !std::isfinite(local_unix)) return false;
  const double sample = local_unix - server_unix;
  if (std::fabs(sample) > limit_) return false;
  if (!known_ || std::fabs(sample - offset_) > kJumpSec) {
    offset_ = sample;
  } else {
    offset_ = (sample + 3 * offset_) / 4;
  }
  known_ = true;
  last_sync_ = now;
  return true;
}

}  // namespace ombrix::signaling
