// Logging where a service manager's users look: when standard error is
// connected to the systemd journal (JOURNAL_STREAM names its device and
// inode), event-log lines are mirrored there with a syslog priority prefix
// ("<6>"), which journald turns into the entry's priority.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::platform {

// syslog priorities that the event log uses.
enum class JournalPriority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Whether fd is the stream named by a JOURNAL_STREAM value "<dev>:<inode>"
// (decimal). Anything malformed is "no".
bool StreamIsJournal(std::string_view journal_stream, int fd);
// StreamIsJournal($JOURNAL_STREAM, stderr), decided once per process.
bool StderrIsJournal();

// The text written for one log line: every line of it (a message may span
// several) gets the prefix, so journald keeps the priority on each; CR is
// dropped; the result ends with a newline. Nothing else is added.
std::string FormatJournalLine(JournalPriority priority, std::string_view line);

// Writes FormatJournalLine to stderr when StderrIsJournal(), else nothing.
// One write per call, so lines from several threads do not interleave.
void MirrorToJournal(std::string_view line, JournalPriority priority = JournalPriority::kInfo);

}  // namespace ombrix::platform
