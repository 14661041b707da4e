// ombrix-console-sim: simulated PlayStation consoles (discovery, wake and a
// media stream) for tests and demos. See --help and README.md.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <stop_token>
#include <thread>

#include "console_sim/options.h"
#include "console_sim/sim.h"

int main(int argc, char** argv) {
  using namespace ombrix::consolesim;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = ParseSimOptions(args);
  if (!opts.ok()) {
    std::fprintf(stderr, "ombrix-console-sim: %s\n", opts.error_text().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(SimHelpText().c_str(), stdout);
    return 0;
  }
  // SIGINT and SIGTERM end the run through a stop request from a thread of
  // its own (sigwait), so the loop can log its exit line.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source stop;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.request_stop();
  });
  Simulator sim(*opts);
  int rc = 0;
  if (auto st = sim.Open(); !st.ok()) {
    std::fprintf(stderr, "ombrix-console-sim: %s\n", st.error_text().c_str());
    rc = 1;
  } else {
    sim.Run(stop.get_token());
  }
  // Wake the signal thread if the run ended by itself.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return rc;
}
