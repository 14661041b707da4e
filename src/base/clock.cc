/*
 * Reads the wall clock as fractional or whole Unix seconds and provides the shared SystemClock.
 */
#include "base/clock.h"

namespace ombrix::base {

double SystemClock::UnixNow() const {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SystemClock& SystemClock::Instance() {
  // Built on the first call, and only once even if several threads arrive together.
  static SystemClock clock;
  return clock;
}

int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ombrix::base
