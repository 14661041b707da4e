// The phone client tells "nothing is listening there" (an ICMP port
// unreachable comes back for its datagrams) from "no answer" (a socket that
// takes the datagrams and never replies), for probe and hello, on loopback.
#include "phone/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace ombrix::phone {
namespace {

using namespace std::chrono_literals;

// No peer in these tests opens a datagram, so the secret only has to be accepted as a key. The
// port here is not used either: Open gets the relay's address separately.
PairingInfo TestPairing() {
  PairingInfo p;
  p.id = "3f2a6c1e-8d4b-4f1a-9c2e-7b5d0a1e2f3c";
  p.name = "test";
  p.secret.assign(32, 7);
  p.port = 49295;
  return p;
}

// A UDP socket on 127.0.0.1 (port chosen by the system).
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
  LoopbackSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the system for a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { Close(); }
  // Can be called twice: resetting fd keeps the destructor from closing a number that another
  // socket has been given since. The port stays readable, which the closed-port cases rely on.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Answers every datagram with a few bytes that are no pong and no hello-ack.
struct JunkAnswerer {
  LoopbackSocket sock;
  // Written by the test's thread and read by the answering one, hence atomic.
  std::atomic<bool> stop{false};
  std::thread t;
  JunkAnswerer() {
    // Wakes the receive call every 20 ms; without it the thread would block for good on a quiet
    // socket and the join in the destructor would hang.
    timeval tv{0, 20000};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, when the socket and the stop flag are ready for use.
    t = std::thread([this] {
      while (!stop) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A receive timeout gives -1, and then there is nobody to answer.
        if (n > 0) ::sendto(sock.fd, "junk", 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread has to end before the members are destroyed, because it still uses the socket.
  ~JunkAnswerer() {
    stop = true;
    t.join();
  }
};

// Runs each kind of peer through a real exchange and checks the reason, the text and the time
// taken. The junk peer shows that a datagram which does not open neither ends the wait nor passes
// for an answer.
TEST(PhoneClient, NothingListeningIsToldFromNoAnswer) {
  enum class Peer { kClosedPort, kSilentSocket, kJunk };
  struct Case {
    const char* name;
    Peer peer;
    bool hello;  // hello instead of probe
    NoAnswer want;
    const char* text;
  } cases[] = {
      {"probe, port closed", Peer::kClosedPort, false, NoAnswer::kRefused,
       "nothing is listening there (ICMP port unreachable) - wrong port, or the relay is not running?"},
      {"hello, port closed", Peer::kClosedPort, true, NoAnswer::kRefused, "no hello-ack from 127.0.0.1:"},
      {"probe, socket never answers", Peer::kSilentSocket, false, NoAnswer::kSilent,
       "no answer to 2 attempts of 400 ms - a firewall dropping UDP"},
      {"hello, socket never answers", Peer::kSilentSocket, true, NoAnswer::kSilent, "no hello-ack from 127.0.0.1:"},
      {"probe, answers that are no pong", Peer::kJunk, false, NoAnswer::kSilent, "no answer to 2 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSocket closed;
    closed.Close();  // the port is free now: nothing listens on it
    // Bound but never read: the system accepts the datagrams, so no ICMP error comes back and only
    // the timeout can end an attempt.
    LoopbackSocket silent;
    JunkAnswerer junk;
    uint16_t port = c.peer == Peer::kClosedPort ? closed.port : c.peer == Peer::kSilentSocket ? silent.port : junk.sock.port;
    network::UDPEndpoint to(*network::IPAddr::Parse("127.0.0.1"), port);
    auto client = PhoneClient::Open(TestPairing(), to);
    ASSERT_TRUE(client.ok()) << client.error_text();
    auto t0 = std::chrono::steady_clock::now();
    std::string err;
    if (c.hello) {
      // Two attempts of 400 ms, the numbers the expected texts spell out; change them together.
      auto r = (*client)->Hello(HelloOptions{}, 400ms, 2);
      ASSERT_FALSE(r.ok());
      err = r.error_text();
    } else {
      auto r = (*client)->Probe(400ms, 2);
      ASSERT_FALSE(r.ok());
      err = r.error_text();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ((*client)->lastNoAnswer(), c.want) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(err.rfind(c.hello ? "no hello-ack from 127.0.0.1:" + std::to_string(port)
                                : "no pong from 127.0.0.1:" + std::to_string(port), 0), 0u) << err;
    if (c.want == NoAnswer::kRefused) {
      // The error comes back at once, well before one attempt's timeout.
      EXPECT_LT(took, 400ms);
    } else {
      // Two waits of 400 ms make 800 ms; the lower bound leaves some slack for timing but still
      // exceeds a single attempt.
      EXPECT_GE(took, 700ms);  // both attempts waited for
    }
  }
}

// Checks the wording without any socket; the address is only printed.
TEST(PhoneClient, NoAnswerNamesAndTexts) {
  network::UDPEndpoint to(*network::IPAddr::Parse("192.168.1.20"), 49295);
  struct {
    NoAnswer why;
    const char* name;
    const char* text;
  } cases[] = {
      {NoAnswer::kRefused, "refused", "no pong from 192.168.1.20:49295: nothing is listening there"},
      {NoAnswer::kUnreachable, "unreachable", "no pong from 192.168.1.20:49295: the host is unreachable"},
      {NoAnswer::kSilent, "no-answer", "no pong from 192.168.1.20:49295: no answer to 1 attempt of 1000 ms"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(NoAnswerName(c.why), c.name);
    // One attempt is passed so that the singular "1 attempt of 1000 ms" is covered, where the test
    // above covers the plural.
    EXPECT_EQ(NoAnswerText(c.why, "pong", to, 1000ms, 1).rfind(c.text, 0), 0u) << NoAnswerText(c.why, "pong", to, 1000ms, 1);
  }
}

}  // namespace
}  // namespace ombrix::phone
