// The subscription stream as a server might send it: the input is cut into
// chunks (chunk sizes from the first byte) and fed to the line splitter with
// a small line limit; every line goes to the event parser, the HTTP date
// parser and the clock learner, which must stay within its one-hour bound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/ntfy_stream.h"

using namespace ombrix::signaling;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 37;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  LineSplitter lines(512);
  ClockOffsetLearner clock;
  const double local = 1.8e9;
  size_t total = 0;
  auto on_line = [&](std::string_view line) {
    Check(line.size() <= 512);
    total += line.size();
    if (auto ev = ParseNtfyEventLine(line)) {
      clock.Learn(static_cast<double>(ev->time), local, {});
    }
    if (auto t = ParseHTTPDate(line)) clock.Learn(static_cast<double>(*t), local, {});
    Check(!clock.known() || std::fabs(clock.offset_sec()) <= ClockOffsetLearner::kDefaultLimitSec);
  };
  for (size_t i = 0; i < in.size(); i += chunk) lines.Feed(in.substr(i, chunk), on_line);
  Check(total <= in.size());
  return 0;
}
