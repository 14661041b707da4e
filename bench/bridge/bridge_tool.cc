// ombrix-bridge-bench: the two ends of the bridge benchmark (bench/bridge/
// run.sh), a TCP service on the "LAN" and its client on the "phone".
//
//   serve --listen IP:PORT            one thread per connection; the first byte
//                                     picks the exchange:
//     'B' + u64 count                 bulk: the server sends count bytes, then closes
//     'R' + u16 size                  request/response: echo size-byte messages until EOF
//   bulk --to IP:PORT --bytes N       bulk download; JSON: bytes, seconds, MBps
//   rr --to IP:PORT --count N --size S   N round trips of S bytes after one untimed
//                                     one; JSON: p50/p99 in us
//
// Only numeric addresses; every exchange is bounded by --timeout seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool ParseAddr(const std::string& text, sockaddr_in* out) {
  size_t c = text.rfind(':');
  if (c == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + c + 1)));
  return inet_pton(AF_INET, text.substr(0, c).c_str(), &out->sin_addr) == 1;
}

std::string Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 2; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void SetTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Serve(int fd) {
  SetTimeout(fd, 120);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t mode = 0;
  if (!ReadAll(fd, &mode, 1)) {
    ::close(fd);
    return;
  }
  if (mode == 'B') {
    uint8_t c[8];
    if (ReadAll(fd, c, 8)) {
      uint64_t count = 0;
      for (uint8_t b : c) count = count << 8 | b;
      std::vector<uint8_t> buf(256 * 1024);
      for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 131 + 7);
      while (count > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(count, buf.size()));
        if (!WriteAll(fd, buf.data(), k)) break;
        count -= k;
      }
    }
  } else if (mode == 'R') {
    uint8_t s[2];
    if (ReadAll(fd, s, 2)) {
      size_t size = static_cast<size_t>(s[0] << 8 | s[1]);
      std::vector<uint8_t> buf(std::max<size_t>(size, 1));
      while (ReadAll(fd, buf.data(), size) && WriteAll(fd, buf.data(), size)) {
      }
    }
  }
  ::close(fd);
}

int Connect(const std::string& to, int timeoutSec) {
  sockaddr_in a{};
  if (!ParseAddr(to, &a)) {
    std::fprintf(stderr, "bad address %s\n", to.c_str());
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeout(fd, timeoutSec);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "connect %s: %s\n", to.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int Bulk(int argc, char** argv) {
  uint64_t bytes = std::strtoull(Arg(argc, argv, "--bytes", "67108864").c_str(), nullptr, 10);
  int timeout = std::atoi(Arg(argc, argv, "--timeout", "60").c_str());
  int fd = Connect(Arg(argc, argv, "--to", ""), timeout);
  if (fd < 0) return 1;
  uint8_t req[9] = {'B'};
  for (int i = 0; i < 8; i++) req[1 + i] = static_cast<uint8_t>(bytes >> (56 - 8 * i));
  auto t0 = Clock::now();
  if (!WriteAll(fd, req, sizeof req)) return 1;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<uint64_t>(k);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  std::printf("{\"bytes\":%llu,\"seconds\":%.4f,\"MBps\":%.2f}\n", static_cast<unsigned long long>(got), secs,
              got / secs / 1e6);
  return got == bytes ? 0 : 1;
}

int RoundTrips(int argc, char** argv) {
  long count = std::atol(Arg(argc, argv, "--count", "2000").c_str());
  size_t size = static_cast<size_t>(std::atol(Arg(argc, argv, "--size", "64").c_str()));
  int timeout = std::atoi(Arg(argc, argv, "--timeout", "60").c_str());
  int fd = Connect(Arg(argc, argv, "--to", ""), timeout);
  if (fd < 0 || size == 0 || size > 65535) return 1;
  uint8_t req[3] = {'R', static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  if (!WriteAll(fd, req, sizeof req)) return 1;
  std::vector<uint8_t> out(size, 0x5a), in(size);
  // One untimed round first: through the bridge the local connect returns
  // before the relay has connected, so the first exchange also waits for
  // the bridge's open (one more round trip of the path).
  if (!WriteAll(fd, out.data(), size) || !ReadAll(fd, in.data(), size)) return 1;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; i++) {
    out[0] = static_cast<uint8_t>(i);
    auto t0 = Clock::now();
    if (!WriteAll(fd, out.data(), size) || !ReadAll(fd, in.data(), size) || in != out) {
      std::fprintf(stderr, "round trip %ld failed\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("{\"count\":%ld,\"size\":%zu,\"p50Us\":%.1f,\"p99Us\":%.1f,\"maxUs\":%.1f}\n", count, size, pct(0.5),
              pct(0.99), us.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") {
    sockaddr_in a{};
    if (!ParseAddr(Arg(argc, argv, "--listen", ""), &a)) return 2;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      std::perror("listen");
      return 1;
    }
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      std::thread(Serve, c).detach();
    }
  }
  if (cmd == "bulk") return Bulk(argc, argv);
  if (cmd == "rr") return RoundTrips(argc, argv);
  std::fprintf(stderr, "usage: ombrix-bridge-bench serve|bulk|rr ...\n");
  return 2;
}
