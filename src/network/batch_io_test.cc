#include "network/batch_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/socket.h"

namespace ombrix::network {
namespace {

UDPSocket Listen4() {
  auto s = ListenUDP4OnInterface("127.0.0.1:0", "");
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(s.value()) : UDPSocket();
}

std::vector<uint8_t> Datagram(size_t size, uint8_t tag) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; i++) d[i] = static_cast<uint8_t>(tag + i);
  return d;
}

// Whatever mix of sizes goes out, with segmentation offload or without, the
// receiver gets the same datagrams with the same boundaries and bytes, in
// order; runs of one size go as one GSO send when the kernel takes it.
TEST(SendBatch, DeliversEveryDatagramWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    size_t maxSyscallsWithGSO;  // when the kernel offers GSO
    size_t gsoSends;            // when the kernel offers GSO
  } cases[] = {
      {"one run of one size", std::vector<size_t>(40, 1228), 1, 1},
      {"a run ending shorter", {1228, 1228, 1228, 1228, 300}, 1, 1},
      {"mixed sizes", {1228, 200, 1228, 1228, 1228, 90, 90, 1228, 17}, 5, 2},
      {"more than one GSO send holds", std::vector<size_t>(100, 1228), 2, 2},
      {"single datagram", {500}, 1, 0},
  };
  for (bool gso : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (gso ? " (gso)" : " (sendmmsg)"));
      UDPSocket tx = Listen4(), rx = Listen4();
      const int big = 4 << 20;
      (void)::setsockopt(rx.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
      std::vector<std::vector<uint8_t>> sent;
      SendBatch b;
      for (size_t i = 0; i < c.sizes.size(); i++) sent.push_back(Datagram(c.sizes[i], static_cast<uint8_t>(i)));
      for (const auto& d : sent) b.Add(d);
      std::atomic<bool> useGSO{gso};
      EXPECT_EQ(b.Send(tx.fd(), *rx.LocalEndpoint(), useGSO), sent.size());
      if (gso && useGSO.load()) {
        EXPECT_LE(b.LastSyscalls(), c.maxSyscallsWithGSO);
        EXPECT_EQ(b.LastGSOSends(), c.gsoSends);
      } else {
        EXPECT_EQ(b.LastGSOSends(), 0u);
      }
      RecvBatch r(16, 2048);
      std::vector<std::vector<uint8_t>> got;
      while (got.size() < sent.size()) {
        const int n = r.Read(rx.fd());
        ASSERT_GT(n, 0);
        for (size_t i = 0; i < r.size(); i++) {
          auto d = r.at(i);
          EXPECT_FALSE(d.truncated);
          EXPECT_EQ(d.from, *tx.LocalEndpoint());
          got.emplace_back(d.data.begin(), d.data.end());
        }
      }
      EXPECT_EQ(got, sent);
    }
  }
}

// A read takes every waiting datagram up to the batch's count, flags the
// ones longer than a buffer, and a shut-down socket reads as 0.
TEST(RecvBatch, TakesWhatWaitsUpToItsCountAndSeesShutdown) {
  UDPSocket tx = Listen4(), rx = Listen4();
  const auto to = *rx.LocalEndpoint();
  for (int i = 0; i < 6; i++) {
    auto d = Datagram(i == 2 ? 300 : 100, static_cast<uint8_t>(i));
    ASSERT_TRUE(SendTo(tx.fd(), d, to));
  }
  RecvBatch r(4, 200);
  ASSERT_EQ(r.Read(rx.fd()), 4);
  EXPECT_FALSE(r.at(0).truncated);
  EXPECT_TRUE(r.at(2).truncated);
  EXPECT_EQ(r.at(2).data.size(), 200u);
  EXPECT_EQ(r.at(3).data[0], 3);
  ASSERT_EQ(r.Read(rx.fd()), 2);
  EXPECT_EQ(r.at(1).data[0], 5);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rx.Shutdown();
  });
  EXPECT_EQ(r.Read(rx.fd()), 0);
  closer.join();
}

}  // namespace
}  // namespace ombrix::network
