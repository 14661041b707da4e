// A private network namespace for a whole test program: entered while the
// program starts, before any thread exists, so every later thread lives in
// it too. Only its own loopback exists there, so a relay started with a
// LAN-facing configuration reaches nothing outside.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace ombrix::testing {

inline bool EnterPrivateNetns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}
inline const bool gPrivateNetns = EnterPrivateNetns();

#define REQUIRE_PRIVATE_NETNS()                                                        \
  do {                                                                                 \
    if (!::ombrix::testing::gPrivateNetns) GTEST_SKIP() << "needs a private network namespace (root)"; \
  } while (0)

}  // namespace ombrix::testing
