// Internal to the network module (not part of its API): one datagram sent
// with sendmsg and a single int-valued control message, the form both the
// per-datagram TTL / hop limit send and the IPv6 don't-fragment send take.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

namespace ombrix::network::detail {

// Sends data to the address in *to (len bytes of it) with one control
// message (level, type, value); retried on EINTR. Returns what sendmsg
// returns: the bytes sent, or -1 with errno set.
inline ssize_t SendWithIntControl(int fd, std::span<const uint8_t> data, sockaddr_storage* to,
                                  socklen_t len, int level, int type, int value) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = to;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &value, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace ombrix::network::detail
