// The management console's HTTP server: the page, the JSON API, the live
// event stream and the pairing QR code, over Boost.Beast. One I/O thread
// serves every connection and event stream; request work that may block
// (state snapshots, relay actions) runs on a few worker threads, so a slow
// action never stalls the streams.
//
// Access: every request's Host header must name this machine on the
// console's port (DNS rebinding); in LAN mode the client must be on a
// private, link-local or loopback address; cross-site requests are refused;
// then the token (query "token", header "X-Relay-Token" or cookie
// "ombrix_token") is compared in constant time. Tokenless access exists only
// in LAN mode when bound to a non-loopback address and asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webui/backend.h"

namespace ombrix::webui {

class Conn;

inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMaxEventStreams = 32;
inline constexpr size_t kEventQueueCapacity = 4;
inline constexpr int kWorkerThreads = 4;

// Fixed texts of the server's refusals.
inline constexpr char kMsgLANOnly[] = "forbidden: LAN access only";
inline constexpr char kMsgBadHost[] = "forbidden: host not allowed";
inline constexpr char kMsgCrossSite[] = "forbidden: cross-site request";
inline constexpr char kMsgUnauthorized[] = "unauthorized";
inline constexpr char kMsgMethod[] = "method not allowed";
inline constexpr char kMsgNotJSON[] = "unsupported media type: application/json required";
inline constexpr char kMsgTooLarge[] = "request body too large";
inline constexpr char kMsgTooManyStreams[] = "too many event streams";
inline constexpr char kMsgBadRequestFormat[] = "请求格式无效";
inline constexpr char kMsgPortRange[] = "UDP 端口必须在 1 到 65535 之间";

// Build fields that the state record carries.
struct BuildFields {
  std::string appVersion;
  std::string gitCommit;  // also the "X-Ombrix-Commit" header; omitted when empty
  std::string gitTag;
  std::string goos = "linux";
};

// One parsed request, as the handlers see it (tests build these directly).
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // raw request target
  std::string host;    // Host header
  std::string origin;
  std::string secFetchSite;
  std::string tokenHeader;  // X-Relay-Token
  std::string cookie;
  std::string contentType;
  std::string body;
  std::string remote;  // peer address, "ip:port" or "[ip]:port"
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool eventStream = false;  // the connection becomes an event stream
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (IPv4 only), starts serving on the I/O thread and returns
  // BaseURL(). Call once.
  base::Result<std::string> StartWithOptions(const std::string& addr, bool lanConsole,
                                             const std::string& fixedToken, bool tokenless);
  std::string BaseURL() const;
  // The address to show LAN users: host (trimmed), else the snapshot's
  // lanIPv4, else 127.0.0.1, with the console port, and the token unless
  // tokenless.
  std::string LANBaseURL(std::string_view host);
  const std::string& Token() const { return token_; }
  uint16_t Port() const { return boundPort_; }
  bool LANMode() const { return lanMode_; }
  bool Tokenless() const { return allowTokenlessLAN_; }

  // Wakes every open event stream; never blocks on a client.
  void NotifyStateChanged();
  // Graceful shutdown: stops accepting, ends the event streams, lets
  // running requests finish for up to 2 s, then stops every thread.
  // Nothing happens when the server never started. Idempotent.
  void Close();

  // The state record: the snapshot's keys, then autoStart, firewallAllowed,
  // appVersion, gitCommit, gitTag, goos, lanMode.
  base::OrderedJson buildUIState();
  // Routes one request (checks included). Event-stream requests that pass
  // come back with eventStream set; the connection code does the rest.
  Response Handle(const Request& req);

  // Figures for tests and benchmarks.
  size_t OpenEventStreams() const { return streamCount_.load(); }
  uint64_t RefreshesRun() const { return refreshesRun_.load(); }

  struct Impl;

 private:
  friend class Conn;
  friend std::unique_ptr<Server> NewServer(ConsoleBackend& backend, BuildFields build);
  Server(ConsoleBackend& backend, BuildFields build);

  Response HandleGuarded(const Request& req, const std::string& path, const std::string& query);
  Response HandleIndex(const Request& req, const std::string& path, const std::string& query);
  bool Authorized(const Request& req, const std::string& query) const;
  bool HostAllowed(const Request& req);
  Response ActionOK(base::OrderedJson extra = nullptr);
  void RequestRefresh();
  bool cachedFirewallAllowed(uint16_t port);
  void invalidateFirewallCache();

  ConsoleBackend& backend_;
  BuildFields build_;
  std::string token_;
  std::string addr_;
  uint16_t boundPort_ = 0;
  bool lanMode_ = false;
  bool allowTokenlessLAN_ = false;
  bool started_ = false;

  std::mutex fwMu_;
  uint16_t fwCachePort_ = 0;
  std::chrono::steady_clock::time_point fwCacheAt_{};
  bool fwCacheValue_ = false;

  // Local addresses and names for the Host check, re-read at most every 2 s.
  std::mutex hostMu_;
  std::chrono::steady_clock::time_point hostsAt_{};
  std::vector<std::string> localIPs_;
  std::vector<std::string> ownNames_;

  // At most one refresh runs and one waits, whatever the number of requests.
  std::mutex refreshMu_;
  bool refreshRunning_ = false;
  bool refreshPending_ = false;
  std::atomic<uint64_t> refreshesRun_{0};

  std::atomic<size_t> streamCount_{0};
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(ConsoleBackend& backend, BuildFields build);

// JSON text for the wire: compact, invalid UTF-8 replaced, "<", ">" and
// "&" escaped.
std::string EncodeJSONForPage(const base::OrderedJson& j);
// One event of the stream: "event: state\ndata: <json>\n\n".
std::string FormatStateEvent(const base::OrderedJson& state);

}  // namespace ombrix::webui
