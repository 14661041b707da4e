// The console pump of a stream: only the console's address is forwarded,
// a datagram of a replaced stream is dropped, and read errors end the pump
// and close its socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "protocol/fec.h"
#include "protocol/rs_fec.h"
#include "support/media_test_support.h"

namespace ombrix::relay {
namespace {

namespace pr = ombrix::protocol;
using testing::AudioPacket;
using testing::ConsoleSocket;
using testing::kNoPacing;
using testing::StreamFixture;
using testing::Streaming;
using testing::VideoPacket;

TEST(Pump, OnlyTheConsolesAddressIsForwarded) {
  Streaming t(kNoPacing);
  ASSERT_TRUE(t.ok);
  struct Case {
    const char* name;
    std::string from;
    bool forwarded;
  } cases[] = {
      {"another LAN host", "127.0.0.2", false},
      {"another port of the console", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    ConsoleSocket other(c.from);
    const auto p = AudioPacket(60, 3);
    other.SendTo(p, t.relayStream);
    EXPECT_EQ(t.f.TakeMedia(1, 80).size(), c.forwarded ? 1u : 0u) << c.name;
  }
}

TEST(Pump, DatagramOfAReplacedStreamIsDropped) {
  Streaming t(kNoPacing);
  ASSERT_TRUE(t.ok);
  auto s = t.f.Session();
  const uint64_t gen = RelayServerPeer::Downlink(*s).streamGen;
  struct Case {
    const char* name;
    uint64_t pumpGen;
    bool forwarded;
  } cases[] = {
      {"pump of a replaced stream", gen - 1, false},
      {"pump of the current stream", gen, true},
  };
  for (const Case& c : cases) {
    auto sock = relaySocket::Listen(false, "127.0.0.1", 0, "");
    ASSERT_TRUE(sock.ok());
    RelaySocketPtr rs = *sock;
    const auto p = VideoPacket(4, 0, 1, 200, 4);
    t.f.console.SendTo(p, network::UDPEndpoint(*network::IPAddr::Parse("127.0.0.1"), rs->localPort));
    std::stop_source run, stream;
    std::thread pump([&] {
      RelayServerPeer::pumpConsoleToPhone(*t.f.relay, run.get_token(), stream.get_token(), s, rs, c.pumpGen,
                                 *network::IPAddr::Parse("127.0.0.1"));
    });
    EXPECT_EQ(t.f.TakeMedia(1, 100).size(), c.forwarded ? 1u : 0u) << c.name;
    stream.request_stop();
    pump.join();
    EXPECT_TRUE(rs->isClosed());
  }
}

// Read errors: a fatal one (the descriptor stopped being a socket) ends the
// pump at once; others are retried with back-off, and eight in a row end it.
// Both ways the stream socket is closed.
TEST(Pump, ReadErrorsEndThePumpAndCloseTheSocket) {
  Streaming t(kNoPacing);
  ASSERT_TRUE(t.ok);
  auto s = t.f.Session();
  const uint64_t gen = RelayServerPeer::Downlink(*s).streamGen;
  const network::IPAddr lo = *network::IPAddr::Parse("127.0.0.1");
  for (bool fatal : {true, false}) {
    SCOPED_TRACE(fatal ? "fatal" : "repeated");
    auto sock = relaySocket::Listen(false, "127.0.0.1", 0, "");
    ASSERT_TRUE(sock.ok());
    RelaySocketPtr rs = *sock;
    // A closed port: each send to it comes back as ECONNREFUSED on the
    // connected socket's next read.
    ConsoleSocket gone;
    const network::UDPEndpoint closed = gone.endpoint();
    { ConsoleSocket drop = std::move(gone); }
    if (fatal) {
      int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(devnull, 0);
      ASSERT_GE(::dup3(devnull, rs->fd(), O_CLOEXEC), 0);
      ::close(devnull);
    } else {
      sockaddr_storage ss{};
      socklen_t n = closed.ToSockaddr(&ss, AF_INET);
      ASSERT_EQ(::connect(rs->fd(), reinterpret_cast<sockaddr*>(&ss), n), 0);
    }
    std::stop_source run, stream;
    std::atomic<bool> done{false};
    std::thread pump([&] {
      RelayServerPeer::pumpConsoleToPhone(*t.f.relay, run.get_token(), stream.get_token(), s, rs, gen, lo);
      done = true;
    });
    if (!fatal) {
      const uint8_t x = 1;
      ASSERT_EQ(::send(rs->fd(), &x, 1, 0), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(rs->isClosed()) << "one error is retried";
      // Keep errors coming until the pump gives up (it sleeps 10..250 ms
      // between reads: eight failures take about 0.8 s).
      for (int i = 0; i < 300 && !done; i++) {
        (void)::send(rs->fd(), &x, 1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (int i = 0; i < 300 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    if (!done) stream.request_stop();
    pump.join();
    EXPECT_TRUE(rs->isClosed());
  }
}

// Overload: with time frozen the pacer lets almost nothing out, so a long
// burst overflows its 1024-packet queue. Every packet dropped must be one
// the phone can see and ask for: each has a sequence number that never
// arrived, the session's figures count exactly those, and a NACK for them
// brings back the very bytes the console sent.

}  // namespace
}  // namespace ombrix::relay
