// File helpers: reads that tell "missing" from "unreadable", and the one
// atomic-write path every persisted file goes through.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace ombrix::base {

enum class ReadOutcome { kOk, kMissing, kError };

struct ReadFileResult {
  ReadOutcome outcome = ReadOutcome::kError;
  std::string data;
  std::string error;  // strerror text when outcome is kError
};

// Reads a whole file (at most max_bytes; larger files are an error).
ReadFileResult ReadWholeFile(const std::string& path, size_t max_bytes = 16 << 20);

// Writes data to path atomically: a uniquely named temporary file in the same
// directory (opened O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC with `mode`), written,
// fsync'ed, renamed over path, and the directory fsync'ed. On any failure the
// temporary file is removed and path is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix = "");

// mkdir -p with the given mode for directories it creates; existing
// directories keep their mode.
Status MakeDirs(const std::string& path, mode_t mode);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

}  // namespace ombrix::base
