/*
 * Decides whether a descriptor is the stream named in the environment and, if stderr is, copies
 * log lines to it with a priority prefix. The decision is made at the first query and kept, so
 * later changes to the environment or to stderr go unnoticed. Write failures are dropped silently:
 * mirroring never reports an error to its caller.
 */
#include "platform/journal.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::platform {
namespace {

bool ParseDecimal(std::string_view s, unsigned long long* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be consumed, which rejects "12x"; signs, leading blanks and overflow fail
  // in from_chars.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool StreamIsJournal(std::string_view journal_stream, int fd) {
  size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  if (!ParseDecimal(journal_stream.substr(0, colon), &dev) ||
      !ParseDecimal(journal_stream.substr(colon + 1), &ino))
    return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool StderrIsJournal() {
  static const bool is_journal = [] {
    const char* v = std::getenv("JOURNAL_STREAM");
    return v && StreamIsJournal(v, STDERR_FILENO);
  }();
  return is_journal;
}

std::string FormatJournalLine(JournalPriority priority, std::string_view line) {
  std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out;
  out.reserve(line.size() + prefix.size() + 1);
  bool at_start = true;
  for (char c : line) {
    if (c == '\r') continue;
    // The prefix waits for the next character, so a trailing newline does not start an extra,
    // empty line.
    if (at_start) {
      out += prefix;
      at_start = false;
    }
    out += c;
    if (c == '\n') at_start = true;
  }
  if (at_start && !out.empty()) return out;  // ended with a newline already
  if (at_start) out += prefix;               // an empty line is still a line
  out += '\n';
  return out;
}

void MirrorToJournal(std::string_view line, JournalPriority priority) {
  if (!StderrIsJournal()) return;
  std::string text = FormatJournalLine(priority, line);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Interrupted before anything was written: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ombrix::platform
