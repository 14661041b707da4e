// The simulator stops streaming to a peer that has gone: one that sends no
// uplink for --peer-idle seconds, and one whose socket is closed (its packets
// come back ICMP port unreachable). Real sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "console_sim/options.h"
#include "console_sim/sim.h"

namespace ombrix::consolesim {
namespace {

using namespace std::chrono_literals;

uint16_t FreeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Datagrams that arrive on fd within d.
int CountFor(int fd, std::chrono::milliseconds d) {
  int n = 0;
  auto end = std::chrono::steady_clock::now() + d;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) n++;
  }
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(SimulatorPeers, GonePeersAreNoLongerStreamedTo) {
  struct Case {
    const char* name;
    bool close_socket;  // else: stay open and silent
    const char* why;
  } cases[] = {{"no uplink for --peer-idle", false, "\"why\":\"no uplink\""},
               {"socket closed: port unreachable", true, "\"why\":\"port unreachable\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = ::testing::TempDir() + "sim_peers_" + std::to_string(::getpid()) + ".jsonl";
    ::unlink(log.c_str());
    uint16_t port = FreeUDPPort();
    auto opts = ParseSimOptions({"--stream", "127.0.0.1:" + std::to_string(port), "--bitrate-kbps", "500",
                                 "--peer-idle", c.close_socket ? "0" : "0.4", "--log", log});
    ASSERT_TRUE(opts.ok()) << opts.error_text();
    Simulator sim(*opts);
    ASSERT_TRUE(sim.Open().ok());
    std::jthread run([&](std::stop_token st) { sim.Run(st); });

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, "up", 2, 0), 2);
    EXPECT_GT(CountFor(fd, 200ms), 5);  // streaming
    if (c.close_socket) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(300ms);
    } else {
      std::this_thread::sleep_for(400ms);  // past the idle limit
      CountFor(fd, 50ms);                  // whatever was under way
      EXPECT_EQ(CountFor(fd, 300ms), 0);   // and then nothing
    }
    run.request_stop();
    run.join();
    if (fd >= 0) ::close(fd);
    std::string text = ReadAll(log);
    EXPECT_NE(text.find("\"ev\":\"peer-gone\""), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find(c.why), std::string::npos);
    EXPECT_NE(text.find("\"peers_gone\":1"), std::string::npos);
    ::unlink(log.c_str());
  }
}

}  // namespace
}  // namespace ombrix::consolesim
