/*
 * Moves UDP datagrams in batches, filling per-datagram headers that point into vectors kept
 * between calls. A read prepares one slot per possible datagram, and at() then turns a filled slot
 * into a view of its bytes and its sender. A send first settles the destination in the address
 * family of the socket, then walks the list and cuts it into runs. Runs of equal size go out as
 * one segmented send, the rest through sendmmsg, which also takes over a run whose segmented send
 * failed.
 */
#include "network/batch_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Lets the file build with headers that lack the name. Whether the running kernel supports the
// option shows only when sendGSO tries it.
#define UDP_SEGMENT 103
#endif

namespace ombrix::network {

// A count of 0 is raised to 1, so a read has at least one slot. All slots share one flat block,
// slot i starting at i * size_. The vectors keep their size afterwards, so the pointers set up by
// Read stay valid.
RecvBatch::RecvBatch(size_t count, size_t size)
    : count_(count < 1 ? 1 : count),
      size_(size),
      bufs_(count_ * size_),
      names_(count_),
      iovs_(count_),
      msgs_(count_) {}

int RecvBatch::Read(int fd) {
  // Reset first, so that size() is 0 after a failed read or a shutdown instead of still naming the
  // previous batch.
  n_ = 0;
  for (size_t i = 0; i < count_; i++) {
    iovs_[i] = iovec{bufs_.data() + i * size_, size_};
    // The kernel overwrites the name length, flags and byte count of a header, so each read starts
    // from fresh ones.
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_WAITFORONE: block for the first datagram, then take only what is
  // already queued.
  const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(count_), MSG_WAITFORONE, nullptr);
  if (n < 0) return -errno;
  // A shut-down socket reads as one empty datagram without a sender.
  if (n == 1 && msgs_[0].msg_len == 0 && msgs_[0].msg_hdr.msg_namelen == 0) return 0;
  n_ = static_cast<size_t>(n);
  return n;
}

// i must be below size(); it is not checked. The data view points into the slot and is overwritten
// by the next Read.
RecvBatch::Datagram RecvBatch::at(size_t i) const {
  Datagram d;
  const mmsghdr& m = msgs_[i];
  const size_t len = m.msg_len < size_ ? m.msg_len : size_;
  d.data = std::span<const uint8_t>(bufs_.data() + i * size_, len);
  d.truncated = (m.msg_hdr.msg_flags & MSG_TRUNC) != 0;
  // When the sender's address cannot be converted, from stays a default, invalid endpoint.
  if (auto from = UDPEndpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&names_[i]),
                                            m.msg_hdr.msg_namelen)) {
    d.from = *from;
  }
  return d;
}

size_t SendBatch::sendMmsg(int fd, const sockaddr_storage& ss, socklen_t len, size_t from,
                           size_t to) {
  const size_t n = to - from;
  // Sized before the loop because each header keeps a pointer into iovs_; growing it along the way
  // could move the elements and leave those pointers dangling.
  iovs_.resize(n);
  msgs_.resize(n);
  for (size_t i = 0; i < n; i++) {
    iovs_[i] = iovec{const_cast<uint8_t*>(items_[from + i].data()), items_[from + i].size()};
    msgs_[i] = mmsghdr{};
    msgs_[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&ss);
    msgs_[i].msg_hdr.msg_namelen = len;
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  int failures = 0;
  while (done < n) {
    syscalls_++;
    const int r = ::sendmmsg(fd, msgs_.data() + done, static_cast<unsigned>(n - done), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A datagram the kernel refuses (buffer full, unreachable) is lost like
      // a failed sendto; the rest still goes.
      if (++failures > 2) break;
      done++;
      continue;
    }
    // The kernel may take fewer than offered. If it takes 7 of 10, the next round starts at header
    // 7 with the remaining 3.
    done += static_cast<size_t>(r);
  }
  return done;
}

// Joins the items into one payload that the kernel cuts again every segment bytes, so all but the
// last must have exactly that size. Sizes 1228, 1228 and 300 make 2756 bytes, which are cut back
// into the same three datagrams.
bool SendBatch::sendGSO(int fd, const sockaddr_storage& ss, socklen_t len, size_t from,
                        size_t to, size_t segment) {
  const size_t n = to - from;
  iovs_.resize(n);
  for (size_t i = 0; i < n; i++) {
    iovs_[i] = iovec{const_cast<uint8_t*>(items_[from + i].data()), items_[from + i].size()};
  }
  // Aligned because CMSG_FIRSTHDR hands out a cmsghdr pointer into this plain char array.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&ss);
  msg.msg_namelen = len;
  msg.msg_iov = iovs_.data();
  msg.msg_iovlen = n;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // Fits 16 bits: a run has two or more items and at most kMaxGSOBytes (65000) in total.
  const uint16_t seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
  for (;;) {
    syscalls_++;
    const ssize_t r = ::sendmsg(fd, &msg, 0);
    if (r >= 0) {
      gsoSends_++;
      return true;
    }
    if (errno == EINTR) continue;
    // errno is left as sendmsg set it; Send reads it to decide whether to give up on offload.
    return false;
  }
}

size_t SendBatch::Send(int fd, const UDPEndpoint& to, std::atomic<bool>& gso) {
  syscalls_ = 0;
  gsoSends_ = 0;
  if (items_.empty() || fd < 0 || !to.valid()) return 0;
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(&ss);
  if (len == 0) return 0;
  // An IPv4 phone on an IPv6 socket: the mapped form.
  sockaddr_storage own{};
  socklen_t ownLen = sizeof(own);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) == 0 &&
      own.ss_family != ss.ss_family) {
    len = to.ToSockaddr(&ss, own.ss_family);
    // An IPv6 destination that is not IPv4-mapped has no form for an IPv4 socket, so nothing is
    // sent.
    if (len == 0) return 0;
  }
  size_t sent = 0;
  size_t i = 0;
  const size_t n = items_.size();
  while (i < n) {
    // The longest run of equal-sized datagrams from i (its last may be
    // shorter) that fits one GSO send.
    size_t j = i + 1;
    const size_t segment = items_[i].size();
    size_t bytes = segment;
    if (gso.load(std::memory_order_relaxed)) {
      // With 100 datagrams of 1228 bytes the byte limit ends the first run at 52 (63856 bytes),
      // and the other 48 form a second one.
      while (j < n && j - i < kMaxSegments && bytes + items_[j].size() <= kMaxGSOBytes &&
             items_[j].size() <= segment) {
        bytes += items_[j].size();
        const bool shorter = items_[j].size() < segment;
        j++;
        // A shorter datagram can only close a run; anything added after it would be cut at the
        // wrong place.
        if (shorter) break;
      }
    }
    if (j - i >= 2) {
      if (sendGSO(fd, ss, len, i, j, segment)) {
        sent += j - i;
        i = j;
        continue;
      }
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // No segmentation offload here: plain batches from now on.
        gso.store(false, std::memory_order_relaxed);
      }
      sent += sendMmsg(fd, ss, len, i, j);
      i = j;
      continue;
    }
    // No run worth segmenting: the datagrams up to the next run go in one
    // sendmmsg.
    size_t k = i + 1;
    // k stops where two neighbours of equal size begin, leaving them for a segmented send. With
    // sizes 90, 200, 1228, 1228 it stops at 2, so the first two go out here.
    if (gso.load(std::memory_order_relaxed)) {
      while (k < n && !(k + 1 < n && items_[k + 1].size() == items_[k].size())) k++;
    } else {
      k = n;
    }
    sent += sendMmsg(fd, ss, len, i, k);
    i = k;
  }
  return sent;
}

}  // namespace ombrix::network
