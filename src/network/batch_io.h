// Batched UDP I/O: many datagrams per system call. RecvBatch reads with
// recvmmsg into fixed buffers it owns; SendBatch sends a list of datagrams to
// one address with sendmmsg, or as one UDP GSO super-datagram when they all
// share one size (the last may be shorter), falling back to sendmmsg for
// good once the kernel refuses segmentation offload on that socket.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "network/addr.h"

namespace ombrix::network {

class RecvBatch {
 public:
  // Up to `count` datagrams of up to `size` bytes each per read.
  RecvBatch(size_t count, size_t size);
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  struct Datagram {
    std::span<const uint8_t> data;
    bool truncated = false;  // longer than the buffer: the part that fitted
    UDPEndpoint from;
  };
  // Blocks for at least one datagram and takes what else is waiting (at
  // most `count`). Returns the number read, 0 when the socket was shut down,
  // or -errno.
  int Read(int fd);
  size_t size() const { return n_; }
  Datagram at(size_t i) const;

 private:
  size_t count_, size_;
  std::vector<uint8_t> bufs_;
  std::vector<sockaddr_storage> names_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  size_t n_ = 0;
};

class SendBatch {
 public:
  // Largest number of segments one GSO send carries (the kernel's limit).
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxGSOBytes = 65000;

  // Datagrams to send; the views must stay valid until Send returns.
  void Clear() { items_.clear(); }
  void Add(std::span<const uint8_t> d) { items_.push_back(d); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // Sends every datagram to `to` on fd. gso: whether to try segmentation
  // offload; set to false when the kernel refused it. Returns how many
  // datagrams the kernel took.
  size_t Send(int fd, const UDPEndpoint& to, std::atomic<bool>& gso);

  // Figures of the last Send, for tests and the benchmark.
  size_t LastSyscalls() const { return syscalls_; }
  size_t LastGSOSends() const { return gsoSends_; }

 private:
  size_t sendMmsg(int fd, const sockaddr_storage& ss, socklen_t len, size_t from, size_t to);
  // One GSO send of items [from, to); false when the kernel refused it.
  bool sendGSO(int fd, const sockaddr_storage& ss, socklen_t len, size_t from, size_t to,
               size_t segment);

  std::vector<std::span<const uint8_t>> items_;
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
  size_t syscalls_ = 0;
  size_t gsoSends_ = 0;
};

}  // namespace ombrix::network
