#include "core/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace ombrix::core {
namespace {

TEST(QuitSignal, FiringFromManyThreadsWakesTheWaitOnce) {
  BlockStopSignals();
  QuitSignal quit;
  EXPECT_FALSE(quit.fired());
  std::vector<std::jthread> firers;
  for (int i = 0; i < 4; i++) firers.emplace_back([&] { quit.Fire(); });
  int signo = -1;
  EXPECT_EQ(WaitForStop(&quit, &signo), StopReason::kQuit);
  EXPECT_EQ(signo, -1);
  EXPECT_TRUE(quit.fired());
}

TEST(WaitForStop, TakesAProcessSignalAndDropsTheRest) {
  // Each stop signal, with another one pending behind it.
  const int signals[][2] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGTERM}, {SIGTERM, SIGHUP}};
  for (const auto& pair : signals) {
    SCOPED_TRACE(pair[0]);
    BlockStopSignals();
    QuitSignal quit;
    ASSERT_EQ(kill(getpid(), pair[0]), 0);
    ASSERT_EQ(kill(getpid(), pair[1]), 0);  // a second, also pending
    int signo = 0;
    EXPECT_EQ(WaitForStop(&quit, &signo), StopReason::kSignal);
    EXPECT_TRUE(signo == pair[0] || signo == pair[1]) << signo;
    // All are unblocked now and nothing is pending (else this process would
    // have died on the second one).
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGINT));
    EXPECT_FALSE(sigismember(&pending, SIGTERM));
    EXPECT_FALSE(sigismember(&pending, SIGHUP));
  }
}

}  // namespace
}  // namespace ombrix::core
