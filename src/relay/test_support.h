// Helpers for the relay's in-process tests: a private directory, a relay on
// loopback with virtual time, and a phone-side UDP socket on loopback.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "network/socket.h"
#include "profile/config.h"
#include "relay/server.h"

namespace ombrix::relay::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-relay-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* p = ::mkdtemp(buf.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline RelayOptions LoopbackOptions(const TempDir& dir, const base::Clock* clock = nullptr) {
  RelayOptions o;
  o.Store = std::make_shared<profile::ConfigStore>(dir.file("config.json"));
  o.LogDir = dir.file("logs");
  o.BindLoopbackOnly = true;
  o.DisableSideEffects = true;
  o.DeviceName = "Test Relay";
  o.Clock = clock;
  return o;
}

// Counts entries of a /proc/self directory (threads or descriptors).
inline int CountProcEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// A phone-side socket on 127.0.0.1 (or ::1) with a receive that gives up
// after a timeout.
class PhoneSocket {
 public:
  explicit PhoneSocket(bool ipv6 = false) {
    auto s = ipv6 ? network::ListenUDP6OnlyOnInterface("[::1]:0", "")
                  : network::ListenUDP4OnInterface("127.0.0.1:0", "");
    if (s.ok()) sock_ = std::move(s.value());
    if (auto ep = sock_.LocalEndpoint()) local_ = *ep;
  }
  const network::UDPEndpoint& endpoint() const { return local_; }
  // One datagram, or nothing within timeout_ms.
  std::optional<std::vector<uint8_t>> Receive(int timeout_ms = 1000) {
    std::vector<uint8_t> buf(65536);
    network::RecvResult r = network::RecvFrom(sock_.fd(), buf, timeout_ms);
    if (r.status != network::RecvStatus::kOk) return std::nullopt;
    buf.resize(r.size);
    return buf;
  }
  // Everything that arrives within timeout_ms of the last datagram.
  std::vector<std::vector<uint8_t>> Drain(int timeout_ms = 50) {
    std::vector<std::vector<uint8_t>> out;
    while (auto d = Receive(timeout_ms)) out.push_back(std::move(*d));
    return out;
  }
  bool SendTo(const std::vector<uint8_t>& data, const network::UDPEndpoint& to) {
    return network::SendTo(sock_.fd(), data, to);
  }

 private:
  network::UDPSocket sock_;
  network::UDPEndpoint local_;
};

}  // namespace ombrix::relay::testing
