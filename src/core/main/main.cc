// ombrix-core: the headless service core of Ombrix.
#include <string>
#include <vector>

#include "core/env.h"
#include "core/signals.h"
#include "core/startup.h"

int main(int argc, char** argv) {
  // Before any thread exists: the stop signals are taken synchronously by
  // the main thread, never by a handler.
  ombrix::core::BlockStopSignals();
  std::vector<std::string> args(argv, argv + argc);
  return ombrix::core::CoreMain(args, ombrix::core::ProcessEnv());
}
