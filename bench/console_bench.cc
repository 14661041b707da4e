// Console server throughput: GET /api/state requests per second and p99
// latency over keep-alive connections while 32 event streams are open,
// beside a bare Boost.Beast handler that answers the same bytes in the same
// run (the floor that routing, checks and state building add to).
//
//   console_bench [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webui/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using ombrix::base::OrderedJson;
using ombrix::base::Status;

namespace {

// A state record of realistic size: the designed keys and a full log.
OrderedJson BenchSnapshot() {
  // The client runs below depend on the encoded size of this record, so adding or dropping keys
  // changes what both servers are measured with.
  OrderedJson s = OrderedJson::object();
  s["isRunning"] = true;
  s["platform"] = "linux";
  s["startedAtUnix"] = 1797650000;
  s["serviceUptimeSec"] = 1234;
  s["boundPort"] = 49295;
  s["relayId"] = "e0630d18-8d6c-4455-8dcd-4306aae54422";
  s["relayName"] = "Living room";
  // Only the length of these values matters. The 29-character filler goes into 18 keys, so the
  // strings add a fixed number of bytes from run to run.
  for (const char* k : {"customHost", "signalURL", "effectiveSignalURL", "signalingStatus",
                        "boundInterface", "lanIPv4", "externalIPv4", "routerWANIPv4",
                        "activeClientDescription", "activeClientName", "activeClientAddress",
                        "lastDisconnectedClient", "lastError", "healthTier", "healthHeadline",
                        "healthSummary", "triageCode", "compactDiagnosticText"})
    s[k] = "some text of a typical length";
  // The prefix is 20 characters long, so the two addresses come to 440 and 320 characters.
  s["pairingURL"] = "lumenwick://relay?d=" + std::string(420, 'A');
  s["qrPairingURL"] = "lumenwick://relay?d=" + std::string(300, 'B');
  s["globalIPv6s"] = OrderedJson::array({"2001:db8::1", "2001:db8::2"});
  s["discoveredHosts"] = OrderedJson::array();
  for (const char* k : {"packetsForwarded", "bytesForwarded", "currentBytesPerSecond",
                        "nackRetransmits", "fecPacketsSent", "totalSessions"})
    s[k] = 123456789;
  s["allowedTCPPorts"] = OrderedJson::array({22, 80, 443, 8080, 9295, 9296, 9297});
  s["allowedUDPPorts"] = OrderedJson::array({9295, 9296, 9297, 9302, 47998, 47999, 48000});
  s["wolDevices"] = OrderedJson::array();
  OrderedJson logs = OrderedJson::array();
  // The log dominates the answer's size. Its text is partly non-ASCII, so each line takes more
  // bytes in UTF-8 than it has characters.
  for (int i = 0; i < 240; i++) logs.push_back("09:05:31 会话 1234 已结束：客户端 iPhone (192.168.1.20:5000)");
  s["logs"] = std::move(logs);
  return s;
}

// A backend that does no work of its own: the calls return success, a constant or an empty value
// at once, so the time measured belongs to the server in front of it. The record is built once and
// not changed afterwards, so overlapping calls only read it. Snapshot returns by value, so each
// call still copies the whole record, and that copy is part of the console's figure.
class BenchBackend : public ombrix::webui::ConsoleBackend {
 public:
  OrderedJson snap = BenchSnapshot();
  OrderedJson Snapshot() override { return snap; }
  bool IsRunning() override { return true; }
  Status Start() override { return {}; }
  void Stop() override {}
  void SetRelayEnabledPref(bool) override {}
  void RefreshNetworkAndHosts(std::stop_token) override {}
  Status UpdateConfig(const std::string&, uint16_t, const std::string&, const std::string&) override { return {}; }
  Status UpdateServiceConfig(const std::vector<std::string>&, const std::vector<uint16_t>&, int,
                             const std::vector<uint16_t>&) override { return {}; }
  ombrix::base::Result<OrderedJson> AddWOLDevice(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, const std::string&) override {
    return OrderedJson::object();
  }
  Status RemoveWOLDevice(const std::string&) override { return {}; }
  Status SendWOL(const std::string&, const std::string&, const std::string&) override { return {}; }
  Status RegenerateSecret() override { return {}; }
  std::string ExportLogText() override { return ""; }
  bool GetAutoStart() override { return false; }
  Status SetAutoStart(bool) override { return {}; }
  bool FirewallAllowed(uint16_t) override { return true; }
  Status AllowFirewallPort(uint16_t) override { return {}; }
};

// Opens a blocking loopback connection for the load clients and the event streams. The caller owns
// the descriptor and must close it; a failed connect closes it here and returns -1.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back small requests and add delay that is not the
  // server's.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A stalled server makes recv fail after five seconds, which ReadResponse reports as an error,
  // so the client thread ends and can be joined.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads one response with a Content-Length body; false on error.
bool ReadResponse(int fd, std::string& buf, int* status) {
  // Looks in buf before receiving, because an earlier recv may already have brought bytes of this
  // response. A caller must therefore keep one buffer per connection and pass it to every call.
  while (true) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      // The name is matched exactly, and a match beyond the header end lies in the body, so it
      // does not count as a length.
      if (cl == std::string::npos || cl > end) return false;
      size_t len = std::stoul(buf.substr(cl + 16));
      // The blank line takes 4 bytes: with the header ending at 120 and a length of 30000, the
      // response is complete at 30124 bytes. The status is then read at offset 9, just past
      // "HTTP/1.1 ".
      if (buf.size() >= end + 4 + len) {
        *status = std::atoi(buf.c_str() + 9);
        // Removes just this response, so that the next call starts at the next status line.
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// The rate and latencies cover answered requests only and stay 0 if there were none. A client that
// cannot connect adds its whole request quota to errors, while a failed request adds one and ends
// that client.
struct Figures {
  double rps = 0, p50us = 0, p99us = 0;
  size_t errors = 0;
};

// Each client sends its next request only after the previous answer, so rate and latency are tied
// together: 4 clients at 100 us per answer reach about 40000 requests per second.
Figures Load(uint16_t port, const std::string& request, int clients, int perClient) {
  // Sized before the threads start, so each one appends to its own element without a lock. The
  // lists are merged only after the joins.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<size_t> errors{0};
  // The clock starts before the threads, so thread creation and connecting count in the rate but
  // not in the latencies.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; c++) {
    ts.emplace_back([&, c] {
      int fd = Connect(port);
      if (fd < 0) {
        errors += perClient;
        return;
      }
      std::string buf;
      lat[c].reserve(perClient);
      for (int i = 0; i < perClient; i++) {
        auto a = std::chrono::steady_clock::now();
        int status = 0;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !ReadResponse(fd, buf, &status) || status != 200) {
          errors++;
          break;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
      }
      close(fd);
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.errors = errors;
  if (!all.empty()) {
    f.rps = all.size() / secs;
    // With 800 samples the median is index 400 and p99 is index 792 of the sorted list. The clamp
    // keeps the index inside the list.
    f.p50us = all[all.size() / 2];
    f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// The floor: one I/O thread, keep-alive, the same answer bytes, no checks.
class BareServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The first accept is
  // queued before the thread starts, since run() would return at once with no work pending.
  explicit BareServer(std::string body) : body_(std::move(body)), acc_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The thread must have left run() before the members it uses are destroyed. Handlers still
  // pending are dropped with the io_context.
  ~BareServer() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  // One connection, kept alive by the shared pointer in its pending handler. On an error no new
  // operation is queued, so the last reference goes and the socket closes.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(asio::ip::tcp::socket s, const std::string& b) : stream(std::move(s)), body(b) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    const std::string& body;
    void Read() {
      // The request is emptied before each read, while buf is kept because it may already hold
      // bytes of the next request.
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->res = {http::status::ok, 11};
        self->res.set(http::field::content_type, "application/json; charset=utf-8");
        self->res.set(http::field::cache_control, "no-store");
        self->res.body() = self->body;
        self->res.keep_alive(true);
        // Sets Content-Length from the body, which ReadResponse needs to find the end of the
        // answer.
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](beast::error_code ec2, size_t) {
          if (!ec2) self->Read();
        });
      });
    }
  };
  void Accept() {
    acc_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s), body_)->Read();
      Accept();
    });
  }
  // The order of these members matters: the acceptor needs a living io_context, and connections
  // released with the io_context refer to body_, so body_ is destroyed last.
  std::string body_;
  asio::io_context ioc_{1};
  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int clients = 4;
  // A quick run makes 4 x 200 = 800 requests per server, a full one 20000.
  const int perClient = quick ? 200 : 5000;

  BenchBackend backend;
  auto srv = ombrix::webui::NewServer(backend, ombrix::webui::BuildFields{"3.2.0", "", "", "linux"});
  auto url = srv->StartWithOptions("127.0.0.1:0", false, "", false);
  if (!url.ok()) {
    std::fprintf(stderr, "start: %s\n", url.error_text().c_str());
    return 1;
  }
  uint16_t port = srv->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);

  // 32 open event streams, drained by one reader thread.
  std::vector<int> streams;
  // Nobody waits for the answer here; the drain thread reads it along with the events.
  std::string sreq = "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\nX-Relay-Token: " + srv->Token() + "\r\n\r\n";
  for (size_t i = 0; i < ombrix::webui::kMaxEventStreams; i++) {
    int fd = Connect(port);
    if (fd >= 0 && send(fd, sreq.data(), sreq.size(), MSG_NOSIGNAL) > 0) streams.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char tmp[65536];
    // The list of streams is complete before this thread starts and is closed only after it is
    // joined, so it needs no lock. MSG_DONTWAIT keeps one quiet stream from holding up the others.
    while (!stop) {
      for (int fd : streams) {
        while (recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Waits up to 5 seconds (500 x 10 ms) for the server to register the streams, then measures with
  // however many there are.
  for (int i = 0; i < 500 && srv->OpenEventStreams() < streams.size(); i++) std::this_thread::sleep_for(10ms);

  std::string req = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-Relay-Token: " + srv->Token() + "\r\n\r\n";
  // Encodes the state with the page encoder and adds a newline, giving the bare server a body of
  // matching content.
  std::string body = ombrix::webui::EncodeJSONForPage(srv->buildUIState()) + "\n";
  Figures console = Load(port, req, clients, perClient);

  BareServer bare(body);
  std::string breq = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bare.port()) + "\r\n\r\n";
  Figures floor = Load(bare.port(), breq, clients, perClient);

  // The streams and the drain thread run through both measurements, so the two servers face the
  // same background load.
  stop = true;
  drain.join();
  for (int fd : streams) close(fd);
  size_t open = srv->OpenEventStreams();
  srv->Close();

  std::printf("console /api/state, %d keep-alive clients x %d requests, %zu event streams open, %zu-byte answer\n",
              clients, perClient, open, body.size());
  std::printf("%-22s %12s %10s %10s %7s\n", "server", "requests/s", "p50 us", "p99 us", "errors");
  std::printf("%-22s %12.0f %10.0f %10.0f %7zu\n", "console (webui)", console.rps, console.p50us, console.p99us, console.errors);
  std::printf("%-22s %12.0f %10.0f %10.0f %7zu\n", "bare Beast, same bytes", floor.rps, floor.p50us, floor.p99us, floor.errors);
  if (floor.rps > 0) std::printf("console / bare: %.2f of the requests per second\n", console.rps / floor.rps);
  return console.errors || floor.errors ? 1 : 0;
}
