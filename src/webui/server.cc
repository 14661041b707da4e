/*
 * Runs the console's HTTP server, with one thread for socket work and several workers for
 * requests. StartWithOptions binds the port and starts the threads, DoAccept makes a Conn per
 * socket, and the Conn posts each request to a worker, which runs Server::Handle and posts the
 * answer back. A request for events turns its Conn into a subscriber that gets a fresh state on a
 * timer or after NotifyStateChanged. Connection state belongs to the I/O thread, apart from the
 * atomic signal count; the token, port and mode are set before the threads start. Close ends it
 * all and joins the threads.
 */
#include "webui/server.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "profile/service_presets.h"
#include "webui/access.h"
#include "webui/assets.h"
#include "webui/qr.h"

namespace ombrix::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Covers the whole first request, body included, because DoRead sets one deadline for the complete
// read.
constexpr auto kFirstHeaderDeadline = std::chrono::seconds(5);
// Runs from the end of the previous answer, so it bounds both the wait for the next request and
// the reading of it.
constexpr auto kIdleDeadline = std::chrono::seconds(15);
constexpr auto kWriteDeadline = std::chrono::seconds(10);
// Counted from the end of the last write, so a slow client gets its states further apart instead
// of a growing queue.
constexpr auto kEventTick = std::chrono::seconds(1);
constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Event streams count too. With 256 connections live, the next socket is closed without an answer.
constexpr size_t kMaxConnections = 256;

Response Plain(int status, std::string_view msg) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(msg) + "\n";
  return r;
}

Response JSONResponse(int status, const base::OrderedJson& j) {
  Response r;
  r.status = status;
  r.contentType = "application/json; charset=utf-8";
  r.body = EncodeJSONForPage(j) + "\n";
  return r;
}

Response ActionError(int status, std::string_view msg) {
  base::OrderedJson j = base::OrderedJson::object();
  j["ok"] = false;
  j["error"] = std::string(msg);
  return JSONResponse(status, j);
}

// Copies the embedded bytes, since the response owns its body and later moves it into the message
// being written.
Response AssetResponse(const Asset& a) {
  Response r;
  r.contentType = std::string(AssetContentType(a.name));
  r.body = std::string(a.data);
  return r;
}

// Typed reads of a decoded request body: a missing key or null is the zero
// value; a value of another type is a decode error.
struct BodyReader {
  // Only a reference, so the decoded body must outlive the reader.
  const base::Json& j;
  // Holds the first failure. The readers return a zero or partial value after one, so a caller
  // must test this before it uses what it read.
  std::string error;

  bool Bool(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      Fail(key, "bool");
      return false;
    }
    return it->get<bool>();
  }
  std::string String(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      Fail(key, "string");
      return {};
    }
    return it->get<std::string>();
  }
  int64_t Int(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    return IntOf(*it, key);
  }
  // Accepts whole numbers that fit int64_t. 443 is stored as unsigned and passes through the
  // second test; 9223372036854775808 is one too large and fails, and so does 80.5.
  int64_t IntOf(const base::Json& v, const char* key) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    }
    Fail(key, "integer");
    return 0;
  }
  std::vector<int64_t> IntList(const char* key) {
    std::vector<int64_t> out;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) {
      Fail(key, "array of integers");
      return out;
    }
    // A bad element is stored as 0 and the loop goes on, so the list keeps its length while error
    // marks it unusable.
    for (const auto& v : *it) out.push_back(IntOf(v, key));
    return out;
  }
  std::vector<std::string> StringList(const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) {
      Fail(key, "array of strings");
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        Fail(key, "array of strings");
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  void Fail(const char* key, const char* want) {
    if (error.empty()) error = std::string("invalid JSON body: \"") + key + "\" must be " + want;
  }
};

// Decodes a request body as one JSON object; the error text otherwise.
std::optional<base::Json> DecodeBody(const std::string& body, std::string* error) {
  if (base::TrimView(body).empty()) {
    *error = "invalid JSON body: empty";
    return std::nullopt;
  }
  std::optional<base::Json> j = base::ParseJson(body);
  if (!j) {
    *error = "invalid JSON body: not JSON";
    return std::nullopt;
  }
  if (!j->is_object()) {
    *error = "invalid JSON body: not an object";
    return std::nullopt;
  }
  return j;
}

// Gives 0 for "no usable port": a missing key, a value that is not an integer, or one out of range
// such as 70000.
uint16_t SnapshotPort(const base::OrderedJson& snap) {
  auto it = snap.find("boundPort");
  if (it == snap.end() || !it->is_number_integer()) return 0;
  int64_t v = it->get<int64_t>();
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

std::string SnapshotString(const base::OrderedJson& snap, const char* key) {
  auto it = snap.find(key);
  if (it == snap.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Falls back to the plain pairing link when the QR one is missing or blank. The result may be
// empty, which the QR encoder then reports as an error.
std::string QRContent(const base::OrderedJson& snap) {
  std::string qr = SnapshotString(snap, "qrPairingURL");
  if (!base::TrimView(qr).empty()) return qr;
  return SnapshotString(snap, "pairingURL");
}

std::string LocalStamp() {
  time_t t = time(nullptr);
  struct tm tm {};
  // Fills a local struct; localtime would share one static buffer between the worker threads.
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Replaces both lists. If the interfaces or the host name cannot be read, that list stays empty.
void ReadLocalHosts(std::vector<std::string>* ips, std::vector<std::string>* names) {
  ips->clear();
  names->clear();
  struct ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) == 0) {
    for (struct ifaddrs* p = ifa; p; p = p->ifa_next) {
      // getifaddrs may list an interface without an address.
      if (!p->ifa_addr) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (p->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips->push_back(buf);
      } else if (p->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) ips->push_back(buf);
      }
    }
    freeifaddrs(ifa);
  }
  char host[256] = {};
  // One byte is held back so the name stays terminated even when it is cut short.
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    std::string h(host);
    names->push_back(h);
    // A host "box" gives "box" and "box.local"; a name that already ends in ".local", in any
    // letter case, is kept once.
    if (!base::EndsWith(base::ToLower(h), ".local")) names->push_back(h + ".local");
  }
}

}  // namespace

std::string EncodeJSONForPage(const base::OrderedJson& j) {
  return EscapeJSONForHTML(base::DumpJson(j));
}

// The blank line ends the event. The JSON has to stay on one line, because a line break would end
// the data field early.
std::string FormatStateEvent(const base::OrderedJson& state) {
  return "event: state\ndata: " + EncodeJSONForPage(state) + "\n\n";
}

// ---- Connections ----------------------------------------------------------

class Conn;

struct Server::Impl {
  // Members are destroyed in reverse order, so the sockets and timers held further down go before
  // the contexts they depend on.
  asio::io_context ioc{1};
  asio::io_context work;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioGuard;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
  std::optional<tcp::acceptor> acceptor;
  std::jthread ioThread;
  std::vector<std::jthread> workers;
  std::stop_source stop;  // cancels refreshes on shutdown

  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns;
  bool shuttingDown = false;
  // Atomic because Server::Close watches it from the caller's thread while the I/O thread changes
  // it.
  std::atomic<size_t> liveConns{0};

  std::mutex subMu;  // guards subscribers
  // Also walked by NotifyStateChanged on other threads, hence its own mutex, unlike conns.
  std::set<std::shared_ptr<Conn>> subscribers;

  std::mutex closeMu;
  // Set once and not cleared, so a closed server cannot be started again: started_ stays true as
  // well.
  bool closed = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& srv, Server::Impl& impl, tcp::socket sock)
      : srv_(srv), impl_(impl), stream_(std::move(sock)), timer_(impl.ioc) {
    // The peer is read once, at accept time, as "host:port" with brackets around IPv6, for example
    // "[::1]:5000". It stays empty if the socket is already disconnected.
    beast::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      if (ep.address().is_v6())
        remote_ = "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
      else
        remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
  }

  void Start() { DoRead(); }

  // An event stream ends on shutdown; an idle connection too; a busy one
  // closes after its answer.
  void ShutdownSoft() {
    // A stream also has busy_ set, from the request that opened it, so stream_mode_ has to be
    // tested as well.
    if (stream_mode_ || !busy_) Close();
  }

  // From NotifyStateChanged, on the I/O thread.
  void Wake() {
    // Cancelling makes the waiting handler run with an error, and that handler calls Schedule.
    // During a push nothing is needed, as Schedule runs after the write and finds the signal.
    if (!closed_ && !pushing_) timer_.cancel();
  }

  // Takes one queued signal; false when none was queued.
  bool TakeSignal() {
    // A failed exchange reloads p, so the limit is tested again on the new value. On success p
    // still holds the count from before the change, which is why p > 0 means a signal was taken.
    int p = pending_.load();
    while (p > 0 && !pending_.compare_exchange_weak(p, p - 1)) {
    }
    return p > 0;
  }
  // Queues one signal unless 4 are waiting; true when queued.
  bool PutSignal() {
    // The same loop upwards: p ends below the capacity after a successful add and at the capacity
    // when the queue is full.
    int p = pending_.load();
    while (p < static_cast<int>(kEventQueueCapacity) && !pending_.compare_exchange_weak(p, p + 1)) {
    }
    return p < static_cast<int>(kEventQueueCapacity);
  }

  // May be called repeatedly; closed_ makes later calls do nothing. Pending handlers still run
  // afterwards, which is why they test closed_ first. Callers must hold a shared_ptr, since
  // erasing from conns can drop the set's last reference.
  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    timer_.cancel();
    if (stream_mode_) {
      {
        std::lock_guard<std::mutex> l(impl_.subMu);
        impl_.subscribers.erase(shared_from_this());
      }
      // Gives back the slot that HandleGuarded reserved for this stream.
      srv_.streamCount_.fetch_sub(1);
    }
    impl_.conns.erase(shared_from_this());
    impl_.liveConns.fetch_sub(1);
  }

 private:
  void DoRead() {
    // A parser serves one message, so a new one is made per request. buf_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    parser_->header_limit(kMaxHeaderBytes);
    stream_.expires_after(first_ ? std::chrono::duration_cast<std::chrono::seconds>(kFirstHeaderDeadline)
                                 : std::chrono::duration_cast<std::chrono::seconds>(kIdleDeadline));
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) {
      // The rest of the request is still unread, so the connection cannot carry another one and is
      // closed after the answer.
      WritePlainAndClose(413, kMsgTooLarge);
      return;
    }
    if (ec == http::error::header_limit) {
      WritePlainAndClose(431, "request header fields too large");
      return;
    }
    if (ec) {
      Close();
      return;
    }
    auto& m = parser_->get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.host = std::string(m[http::field::host]);
    req.origin = std::string(m[http::field::origin]);
    req.secFetchSite = std::string(m["Sec-Fetch-Site"]);
    req.tokenHeader = std::string(m["X-Relay-Token"]);
    req.cookie = std::string(m[http::field::cookie]);
    req.contentType = std::string(m[http::field::content_type]);
    req.body = std::move(m.body());
    req.remote = remote_;
    keepAlive_ = m.keep_alive();
    busy_ = true;
    // A handler may block for long, so no deadline runs until the answer is written.
    stream_.expires_never();
    // Handle may block, so it runs on a worker. self keeps the connection alive through both
    // posts, and the answer is handled back on the I/O thread, where the fields may be touched.
    asio::post(impl_.work, [self = shared_from_this(), req = std::move(req)] {
      Response resp = self->srv_.Handle(req);
      asio::post(self->impl_.ioc,
                 [self, resp = std::move(resp)]() mutable { self->OnHandled(std::move(resp)); });
    });
  }

  void OnHandled(Response resp) {
    if (closed_) {
      // The slot was reserved by the handler, but stream_mode_ was not yet set when Close ran, so
      // Close did not return it.
      if (resp.eventStream) srv_.streamCount_.fetch_sub(1);
      return;
    }
    if (resp.eventStream) {
      if (impl_.shuttingDown) {
        // Returned by hand for the same reason: Close gives a slot back only in stream mode.
        srv_.streamCount_.fetch_sub(1);
        Close();
        return;
      }
      StartStream();
      return;
    }
    WriteResponse(std::move(resp), keepAlive_ && !impl_.shuttingDown);
  }

  void AddCommonHeaders(http::response<http::string_body>& res) {
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    if (!srv_.build_.gitCommit.empty()) res.set("X-Ombrix-Commit", srv_.build_.gitCommit);
  }

  void WriteResponse(Response resp, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.status));
    if (!resp.contentType.empty()) res->set(http::field::content_type, resp.contentType);
    AddCommonHeaders(*res);
    // Set after the common headers, so a response can replace one of them by using the same name.
    for (auto& [k, v] : resp.headers) res->set(k, v);
    res->body() = std::move(resp.body);
    res->keep_alive(keep);
    // Works out Content-Length from the body, so it must come after the body is in place.
    res->prepare_payload();
    stream_.expires_after(std::chrono::duration_cast<std::chrono::seconds>(kWriteDeadline));
    // The write refers to the message until it completes, so the handler holds res to keep it
    // alive.
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec || !keep || self->impl_.shuttingDown) {
        self->Close();
        return;
      }
      self->first_ = false;
      self->busy_ = false;
      self->DoRead();
    });
  }

  void WritePlainAndClose(int status, std::string_view msg) {
    // Marks the connection busy, so a shutdown lets this answer finish.
    busy_ = true;
    Response r = Plain(status, msg);
    WriteResponse(std::move(r), false);
  }

  // ---- Event stream ----
  void StartStream() {
    // From here on Close also removes the subscriber and frees the stream slot. Subscribing comes
    // before the first push, so a change during that push leaves a signal behind.
    stream_mode_ = true;
    {
      std::lock_guard<std::mutex> l(impl_.subMu);
      impl_.subscribers.insert(shared_from_this());
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
        "nosniff\r\n";
    if (!srv_.build_.gitCommit.empty()) head += "X-Ombrix-Commit: " + srv_.build_.gitCommit + "\r\n";
    head += "\r\n";
    // Kept until WriteEvent appends the first event, so headers and event go out in one write.
    out_ = std::move(head);
    // The client sends nothing on a stream; any read completion (data, end
    // of stream, error) means it is gone.
    stream_.socket().async_read_some(asio::buffer(scratch_),
                                     [self = shared_from_this()](beast::error_code, size_t) {
                                       self->Close();
                                     });
    Push();
  }

  // Builds a fresh state on a worker, then writes it (after the headers on
  // the first push).
  void Push() {
    // Stays true until the write has completed. That allows one push at a time, so out_ is not
    // changed while the socket is still reading from it.
    pushing_ = true;
    // Building the state asks the backend, which may block, so it is done off the I/O thread.
    asio::post(impl_.work, [self = shared_from_this()] {
      std::string ev = FormatStateEvent(self->srv_.buildUIState());
      asio::post(self->impl_.ioc, [self, ev = std::move(ev)]() mutable { self->WriteEvent(std::move(ev)); });
    });
  }

  void WriteEvent(std::string ev) {
    if (closed_) return;
    // On the first push this follows the headers; later out_ is empty here, as the write handler
    // cleared it.
    out_ += ev;
    stream_.expires_after(std::chrono::duration_cast<std::chrono::seconds>(kWriteDeadline));
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      self->out_.clear();
      self->pushing_ = false;
      if (ec) {
        self->Close();
        return;
      }
      self->stream_.expires_never();
      // Kept as a point in time rather than a delay, so a wake that finds no signal rearms the
      // timer without moving the tick.
      self->nextTick_ = Clock::now() + kEventTick;
      self->Schedule();
    });
  }

  // Takes one signal per push. With two signals waiting, the first causes a push at once, and the
  // call after that write finds the second; when none is left it waits for the tick.
  void Schedule() {
    if (closed_) return;
    if (TakeSignal()) {
      Push();
      return;
    }
    timer_.expires_at(nextTick_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The handler may already have been queued when the connection closed or a push began.
      if (self->closed_ || self->pushing_) return;
      if (!ec) {
        self->Push();  // the tick
      } else {
        self->Schedule();  // woken by a signal (or the tick came due meanwhile)
      }
    });
  }

  Server& srv_;
  Server::Impl& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool first_ = true;
  bool busy_ = false;
  bool keepAlive_ = false;
  bool closed_ = false;

  bool stream_mode_ = false;
  bool pushing_ = false;
  std::atomic<int> pending_{0};
  asio::steady_timer timer_;
  Clock::time_point nextTick_{};
  std::string out_;
  char scratch_[64];
};

namespace {

void DoAccept(Server& srv, Server::Impl& impl) {
  impl.acceptor->async_accept(impl.ioc, [&srv, &impl](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || impl.shuttingDown) return;
      // Out of descriptors and the like: try again shortly, do not spin.
      auto t = std::make_shared<asio::steady_timer>(impl.ioc, std::chrono::milliseconds(50));
      // The handler holds t, because destroying the timer would cancel the wait.
      t->async_wait([&srv, &impl, t](beast::error_code) {
        if (!impl.shuttingDown) DoAccept(srv, impl);
      });
      return;
    }
    if (impl.liveConns.load() >= kMaxConnections) {
      beast::error_code ignored;
      // Accepting goes on after the refusal, so room freed by a closed connection is used by the
      // next client.
      sock.close(ignored);
    } else {
      auto c = std::make_shared<Conn>(srv, impl, std::move(sock));
      impl.conns.insert(c);
      impl.liveConns.fetch_add(1);
      c->Start();
    }
    DoAccept(srv, impl);
  });
}

}  // namespace

// ---- Server ---------------------------------------------------------------

std::unique_ptr<Server> NewServer(ConsoleBackend& backend, BuildFields build) {
  return std::unique_ptr<Server>(new Server(backend, std::move(build)));
}

// The random token is used unless StartWithOptions is given a fixed one that is not blank.
Server::Server(ConsoleBackend& backend, BuildFields build)
    : backend_(backend), build_(std::move(build)), token_(base::RandomHex(24)),
      impl_(std::make_unique<Impl>()) {}

Server::~Server() { Close(); }

base::Result<std::string> Server::StartWithOptions(const std::string& addrIn, bool lanConsole,
                                                   const std::string& fixedToken, bool tokenless) {
  if (started_) return base::Err("console server already started");
  std::string addr = base::Trim(addrIn);
  if (addr.empty()) addr = "127.0.0.1:0";
  std::optional<HostPort> hp = SplitHostPort(addr);
  // A host that is not loopback turns LAN mode on whatever lanConsole says; with a loopback host,
  // lanConsole decides.
  lanMode_ = (hp && !IsLoopbackHost(hp->host)) ? true : lanConsole;
  std::string ft = base::Trim(fixedToken);
  if (!ft.empty()) token_ = ft;
  if (!hp || !hp->has_port) return base::Err("listen tcp4 " + addr + ": missing port in address");

  asio::ip::address_v4 ip;
  std::string host = base::Trim(hp->host);
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else if (base::EqualsIgnoreCase(host, "localhost")) {
    ip = asio::ip::address_v4::loopback();
  } else {
    beast::error_code ec;
    ip = asio::ip::make_address_v4(host, ec);
    if (ec) return base::Err("listen tcp4 " + addr + ": not an IPv4 address");
  }
  tcp::endpoint ep(ip, hp->port);
  beast::error_code ec;
  impl_->acceptor.emplace(impl_->ioc);
  impl_->acceptor->open(ep.protocol(), ec);
  if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // started_ is still false here, so a failed start can be tried again.
    impl_->acceptor.reset();
    return base::Err("listen tcp4 " + addr + ": " + ec.message());
  }
  // Read back from the socket, because with port 0 the system picks the port. The URLs and the
  // Host check need the real one.
  tcp::endpoint local = impl_->acceptor->local_endpoint(ec);
  boundPort_ = local.port();
  addr_ = local.address().to_string() + ":" + std::to_string(boundPort_);
  // Tokenless access only as asked for, without a fixed token, in LAN mode
  // and when really listening beyond the loopback interface.
  allowTokenlessLAN_ = ft.empty() && tokenless && lanMode_ && !local.address().is_loopback();
  if (!FindAsset("index.html")) {
    impl_->acceptor.reset();
    return base::Err("console assets: index.html missing");
  }

  started_ = true;
  // The guards keep run() from returning while there is nothing to do; without them the workers
  // would find an empty queue and leave at once.
  impl_->ioGuard.emplace(impl_->ioc.get_executor());
  impl_->workGuard.emplace(impl_->work.get_executor());
  DoAccept(*this, *impl_);
  impl_->ioThread = std::jthread([this] { impl_->ioc.run(); });
  for (int i = 0; i < kWorkerThreads; i++)
    impl_->workers.emplace_back([this] { impl_->work.run(); });
  return BaseURL();
}

// The link carries the token in its query unless tokenless access is on, so it should be handled
// like a password.
std::string Server::BaseURL() const {
  if (allowTokenlessLAN_) return "http://" + addr_ + "/";
  return "http://" + addr_ + "/?token=" + token_;
}

std::string Server::LANBaseURL(std::string_view hostIn) {
  std::string host = base::Trim(hostIn);
  // The host is taken from the argument, then from the snapshot's "lanIPv4", then the loopback
  // address.
  if (host.empty()) host = base::Trim(SnapshotString(backend_.Snapshot(), "lanIPv4"));
  if (host.empty()) host = "127.0.0.1";
  // An IPv6 address needs brackets in a URL: "fe80::1" becomes "[fe80::1]".
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  uint16_t port = boundPort_;
  if (port == 0) {
    std::optional<HostPort> hp = SplitHostPort(addr_);
    if (hp) port = hp->port;
  }
  std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  if (!allowTokenlessLAN_) url += "?token=" + token_;
  return url;
}

void Server::NotifyStateChanged() {
  std::lock_guard<std::mutex> l(impl_->subMu);
  for (const std::shared_ptr<Conn>& c : impl_->subscribers) {
    // Callable from any thread, as the count is atomic and the wake is posted. With the queue full
    // nothing is lost: the signals already waiting lead to a state built later than this change.
    if (c->PutSignal()) asio::post(impl_->ioc, [c] { c->Wake(); });
  }
}

// Must not be called on the I/O thread or a worker, because it joins them. A second caller returns
// at once, even if the first is still at work.
void Server::Close() {
  {
    std::lock_guard<std::mutex> l(impl_->closeMu);
    if (!started_ || impl_->closed) return;
    impl_->closed = true;
  }
  asio::post(impl_->ioc, [this] {
    impl_->shuttingDown = true;
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
    // A copy, because closing a connection erases it from conns during the loop.
    std::vector<std::shared_ptr<Conn>> all(impl_->conns.begin(), impl_->conns.end());
    for (auto& c : all) c->ShutdownSoft();
  });
  // Asks a running refresh to end early, so that joining the workers below does not wait for a
  // whole scan.
  impl_->stop.request_stop();
  Clock::time_point deadline = Clock::now() + kShutdownGrace;
  // Leaves busy connections up to two seconds to write their answers, and goes on sooner once all
  // are closed.
  while (impl_->liveConns.load() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Whatever is still open after the grace period is cut.
  asio::post(impl_->ioc, [this] {
    std::vector<std::shared_ptr<Conn>> all(impl_->conns.begin(), impl_->conns.end());
    for (auto& c : all) c->Close();
  });
  // Released after the cut is posted, so run() still carries that out and returns only when no
  // work is left.
  impl_->ioGuard.reset();
  impl_->workGuard.reset();
  impl_->ioThread.join();
  // Jobs not yet begun are dropped; the joins wait for those already running.
  impl_->work.stop();
  for (auto& w : impl_->workers) w.join();
  impl_->workers.clear();
  {
    std::lock_guard<std::mutex> l(impl_->subMu);
    impl_->subscribers.clear();
  }
  // The I/O thread has ended, so its set may be touched from here.
  impl_->conns.clear();
}

// ---- State ----------------------------------------------------------------

bool Server::cachedFirewallAllowed(uint16_t port) {
  // Port 0 means no port is known, so the backend is not asked.
  if (port == 0) return false;
  {
    std::lock_guard<std::mutex> l(fwMu_);
    if (fwCachePort_ == port && fwCacheAt_ != Clock::time_point{} &&
        Clock::now() - fwCacheAt_ < std::chrono::seconds(10))
      return fwCacheValue_;
  }
  // Asked without the lock, so a slow answer does not hold up other threads. Two threads may
  // therefore ask at the same moment, and the later store wins.
  bool v = backend_.FirewallAllowed(port);
  std::lock_guard<std::mutex> l(fwMu_);
  fwCachePort_ = port;
  fwCacheAt_ = Clock::now();
  fwCacheValue_ = v;
  return v;
}

void Server::invalidateFirewallCache() {
  std::lock_guard<std::mutex> l(fwMu_);
  // The zero time means "nothing cached" to cachedFirewallAllowed.
  fwCacheAt_ = Clock::time_point{};
}

// Lays the server's own fields over the backend's snapshot, replacing keys of the same name. A
// snapshot that is not an object counts as empty.
base::OrderedJson Server::buildUIState() {
  base::OrderedJson s = backend_.Snapshot();
  if (!s.is_object()) s = base::OrderedJson::object();
  uint16_t port = SnapshotPort(s);
  s["autoStart"] = backend_.GetAutoStart();
  s["firewallAllowed"] = cachedFirewallAllowed(port);
  s["appVersion"] = build_.appVersion;
  if (!build_.gitCommit.empty()) s["gitCommit"] = build_.gitCommit;
  if (!build_.gitTag.empty()) s["gitTag"] = build_.gitTag;
  s["goos"] = build_.goos;
  s["lanMode"] = lanMode_;
  return s;
}

// ---- Routing --------------------------------------------------------------

bool Server::HostAllowed(const Request& req) {
  // Held through the comparison too, since another worker may refill the two lists in place. They
  // are reread when older than two seconds, so a new address is soon accepted.
  std::lock_guard<std::mutex> l(hostMu_);
  Clock::time_point now = Clock::now();
  if (hostsAt_ == Clock::time_point{} || now - hostsAt_ > std::chrono::seconds(2)) {
    ReadLocalHosts(&localIPs_, &ownNames_);
    hostsAt_ = now;
  }
  return HostHeaderAllowed(req.host, boundPort_, localIPs_, ownNames_);
}

// One matching source is enough: a wrong token in the query does not spoil a good cookie.
bool Server::Authorized(const Request& req, const std::string& query) const {
  if (allowTokenlessLAN_) return true;
  // Every source is compared in full, so the time taken does not tell which
  // one (or which byte) failed.
  bool ok = false;
  if (std::optional<std::string> q = QueryParam(query, "token")) ok |= TokenMatches(*q, token_);
  if (!req.tokenHeader.empty()) ok |= TokenMatches(req.tokenHeader, token_);
  if (std::optional<std::string> c = CookieValue(req.cookie, "ombrix_token"))
    ok |= TokenMatches(*c, token_);
  return ok;
}

// Runs on a worker, and the first failing check decides the answer. A bad Host gets 403 even with
// a good token, and a target that does not parse gets 404 before the token is looked at.
Response Server::Handle(const Request& req) {
  if (!HostAllowed(req)) return Plain(403, kMsgBadHost);
  if (lanMode_ && !IsClientIPAllowed(req.remote)) return Plain(403, kMsgLANOnly);
  // Requests without an Origin header pass this test; one that is present must match Host.
  if (base::EqualsIgnoreCase(base::TrimView(req.secFetchSite), "cross-site") ||
      (!req.origin.empty() && !OriginMatchesHost(req.origin, req.host)))
    return Plain(403, kMsgCrossSite);
  std::optional<Target> t = ParseTarget(req.target);
  if (!t) return Plain(404, "404 page not found");
  // The closing slash counts: "/api" goes to HandleIndex, which looks for an asset named "api".
  if (base::StartsWith(t->path, "/api/") || base::StartsWith(t->path, "/assets/")) {
    if (!Authorized(req, t->query)) return Plain(401, kMsgUnauthorized);
    return HandleGuarded(req, t->path, t->query);
  }
  return HandleIndex(req, t->path, t->query);
}

Response Server::HandleIndex(const Request& req, const std::string& path,
                             const std::string& query) {
  if (!Authorized(req, query)) return Plain(401, kMsgUnauthorized);
  if (path == "/") {
    const Asset* index = FindAsset("index.html");
    if (!index) return Plain(500, "missing asset");
    Response r = AssetResponse(*index);
    r.contentType = "text/html; charset=utf-8";
    std::optional<std::string> q = QueryParam(query, "token");
    // The cookie is set only when the query held the right token, so later requests pass without
    // it in their URL. HttpOnly keeps page scripts from reading it.
    if (!allowTokenlessLAN_ && q && TokenMatches(*q, token_))
      r.headers.emplace_back("Set-Cookie",
                             "ombrix_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    return r;
  }
  // "/app.js" is looked up as "app.js", so an asset can be reached with or without the "/assets/"
  // prefix.
  const Asset* a = FindAsset(std::string_view(path).substr(1));
  if (!a) return Plain(404, "404 page not found");
  return AssetResponse(*a);
}

Response Server::ActionOK(base::OrderedJson extra) {
  // Wakes the event streams, so other open pages see the change while the caller gets the new
  // state in its answer.
  NotifyStateChanged();
  base::OrderedJson j = base::OrderedJson::object();
  j["ok"] = true;
  // A null extra leaves "device" out of the answer.
  if (!extra.is_null()) j["device"] = std::move(extra);
  j["state"] = buildUIState();
  return JSONResponse(200, j);
}

// Runs one refresh at a time and merges requests. Three calls during a running refresh set
// refreshPending_ once and lead to a single further run, which starts after all three.
void Server::RequestRefresh() {
  {
    std::lock_guard<std::mutex> l(refreshMu_);
    if (refreshRunning_) {
      refreshPending_ = true;
      return;
    }
    refreshRunning_ = true;
  }
  asio::post(impl_->work, [this] {
    std::stop_token stop = impl_->stop.get_token();
    while (true) {
      backend_.RefreshNetworkAndHosts(stop);
      refreshesRun_.fetch_add(1);
      NotifyStateChanged();
      // Testing for a pending request and clearing refreshRunning_ happen under one lock, so a
      // request arriving in between cannot be missed. After a stop, a pending one is dropped.
      std::lock_guard<std::mutex> l(refreshMu_);
      if (refreshPending_ && !stop.stop_requested()) {
        refreshPending_ = false;
        continue;
      }
      refreshPending_ = false;
      refreshRunning_ = false;
      return;
    }
  });
}

Response Server::HandleGuarded(const Request& req, const std::string& path,
                               const std::string& /*query*/) {
  if (base::StartsWith(path, "/assets/")) {
    // 8 is the length of "/assets/", so "/assets/app.js" is looked up as "app.js".
    const Asset* a = FindAsset(std::string_view(path).substr(8));
    if (!a) return Plain(404, "404 page not found");
    return AssetResponse(*a);
  }
  if (path == "/api/state") return JSONResponse(200, buildUIState());
  if (path == "/api/events") {
    // Reserves a slot before answering. A failed exchange reloads n and the limit is tested again,
    // so parallel requests cannot exceed it. Conn gives the slot back when the stream ends or does
    // not start.
    size_t n = streamCount_.load();
    do {
      if (n >= kMaxEventStreams) return Plain(503, kMsgTooManyStreams);
    } while (!streamCount_.compare_exchange_weak(n, n + 1));
    Response r;
    r.eventStream = true;
    return r;
  }
  if (path == "/api/qr.svg" || path == "/api/qr.png") {
    // With no pairing link the content is empty, and the encoder's error becomes a 500.
    std::string content = QRContent(backend_.Snapshot());
    base::Result<std::string> img =
        path == "/api/qr.svg" ? encodeQRSVG(content) : EncodeQRPNG(content);
    if (!img.ok()) return Plain(500, img.error_text());
    Response r;
    r.contentType = path == "/api/qr.svg" ? "image/svg+xml; charset=utf-8" : "image/png";
    r.body = std::move(*img);
    return r;
  }
  if (path == "/api/logs/export") {
    std::string platform = SnapshotString(backend_.Snapshot(), "platform");
    Response r;
    r.contentType = "text/plain; charset=utf-8";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"Ombrix-" +
                                                      ExportFilePrefix(platform) + "-" +
                                                      LocalStamp() + ".txt\"");
    r.body = backend_.ExportLogText();
    return r;
  }

  static const std::set<std::string> kPostRoutes = {
      "/api/toggle",     "/api/refresh",  "/api/config",      "/api/services",
      "/api/wol/devices", "/api/wol/delete", "/api/wol/wake", "/api/regenerate-secret",
      "/api/autostart",  "/api/firewall"};
  // Tested before the method, so an unknown path gets 404 for any method and a known one gets 405
  // unless it is a POST.
  if (!kPostRoutes.count(path)) return Plain(404, "404 page not found");
  if (req.method != "POST") return Plain(405, kMsgMethod);
  // Bodies only as JSON: a form or text/plain post (what another site can
  // send without asking) is refused before anything is read.
  if ((!req.body.empty() || !req.contentType.empty()) && !IsJSONContentType(req.contentType))
    return Plain(415, kMsgNotJSON);

  std::string derr;
  if (path == "/api/refresh") {
    // Answers at once and leaves out the state; the result reaches the page through the event
    // stream.
    RequestRefresh();
    base::OrderedJson j = base::OrderedJson::object();
    j["ok"] = true;
    return JSONResponse(200, j);
  }
  if (path == "/api/regenerate-secret") {
    base::Status st = backend_.RegenerateSecret();
    if (!st.ok()) return ActionError(500, st.error_text());
    return ActionOK();
  }
  if (path == "/api/firewall") {
    uint16_t port = SnapshotPort(backend_.Snapshot());
    base::Status st = backend_.AllowFirewallPort(port);
    if (!st.ok()) return ActionError(500, st.error_text());
    // Must come before the state is built, or the answer could still show the old cached value.
    invalidateFirewallCache();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    RequestRefresh();
    return ActionOK();
  }

  std::optional<base::Json> body = DecodeBody(req.body, &derr);
  // These routes answer a bad body with a JSON error and a general message; the others send plain
  // text that names the problem.
  const bool jsonError = path == "/api/services" || base::StartsWith(path, "/api/wol/");
  if (!body) return jsonError ? ActionError(400, kMsgBadRequestFormat) : Plain(400, derr);
  BodyReader rd{*body, {}};

  if (path == "/api/toggle" || path == "/api/autostart") {
    bool enabled = rd.Bool("enabled");
    if (!rd.error.empty()) return Plain(400, rd.error);
    if (path == "/api/autostart") {
      base::Status st = backend_.SetAutoStart(enabled);
      if (!st.ok()) return ActionError(500, st.error_text());
      return ActionOK();
    }
    // Stored before the start is tried, so it stays set when the start fails and a 500 is sent.
    backend_.SetRelayEnabledPref(enabled);
    if (enabled) {
      // A running relay stays as it is: enabling it again is not a restart.
      if (!backend_.IsRunning()) {
        base::Status st = backend_.Start();
        if (!st.ok()) return ActionError(500, st.error_text());
      }
    } else {
      backend_.Stop();
    }
    return ActionOK();
  }
  if (path == "/api/config") {
    std::string name = rd.String("name");
    int64_t port = rd.Int("port");
    std::string customHost = rd.String("customHost");
    std::string signalURL = rd.String("signalURL");
    if (!rd.error.empty()) return Plain(400, rd.error);
    // A missing, null or zero port keeps the bound one, and 49295 is used when none is bound.
    // Negative values and those above 65535 are refused below, before the cast to 16 bits.
    if (port == 0) {
      port = SnapshotPort(backend_.Snapshot());
      if (port == 0) port = 49295;
    }
    if (port < 1 || port > 65535) return ActionError(400, kMsgPortRange);
    base::Status st =
        backend_.UpdateConfig(name, static_cast<uint16_t>(port), customHost, signalURL);
    if (!st.ok()) return ActionError(400, st.error_text());
    invalidateFirewallCache();
    return ActionOK();
  }
  if (path == "/api/services") {
    std::vector<std::string> presets = rd.StringList("servicePresets");
    std::vector<int64_t> tcpIn = rd.IntList("extraTCPPorts");
    std::vector<int64_t> udpIn = rd.IntList("extraUDPPorts");
    std::string tcpText = rd.String("extraTCPText");
    std::string udpText = rd.String("extraUDPText");
    int64_t maxSessions = rd.Int("maxConcurrentSessions");
    if (!rd.error.empty()) return ActionError(400, kMsgBadRequestFormat);
    auto ports = [](const std::string& text, const std::vector<int64_t>& list,
                    const char* kind, std::vector<uint16_t>* out) -> std::optional<std::string> {
      // Text that is not blank wins, and the list is then ignored. Otherwise the list is used, and
      // its first value outside 1 to 65535, such as 0 or 65536, ends the request with an error.
      if (!base::TrimView(text).empty()) {
        base::Result<std::vector<uint16_t>> p = profile::ParseCSVPortList(text);
        if (!p.ok()) return p.error_text();
        *out = std::move(*p);
        return std::nullopt;
      }
      for (int64_t v : list) {
        if (v < 1 || v > 65535)
          return std::string("无效 ") + kind + " 端口：" + std::to_string(v);
        out->push_back(static_cast<uint16_t>(v));
      }
      return std::nullopt;
    };
    std::vector<uint16_t> tcp, udp;
    if (auto e = ports(tcpText, tcpIn, "TCP", &tcp)) return ActionError(400, *e);
    if (auto e = ports(udpText, udpIn, "UDP", &udp)) return ActionError(400, *e);
    // Limited before the cast to int: -3 becomes 1 and 12 becomes 8, while 0, also the value of a
    // missing key, is passed on as 0.
    int maximum = maxSessions < 0 ? 1 : maxSessions > 8 ? 8 : static_cast<int>(maxSessions);
    base::Status st = backend_.UpdateServiceConfig(presets, tcp, maximum, udp);
    if (!st.ok()) return ActionError(400, st.error_text());
    return ActionOK();
  }
  // The three Wake-on-LAN routes share these reads, so a field of the wrong type is refused even
  // on a route that does not use it.
  std::string id = rd.String("id");
  std::string mac = rd.String("mac");
  std::string ip = rd.String("ip");
  std::string bcast = rd.String("broadcastIP");
  std::string name = rd.String("name");
  if (!rd.error.empty()) return ActionError(400, kMsgBadRequestFormat);
  if (path == "/api/wol/devices") {
    base::Result<base::OrderedJson> dev = backend_.AddWOLDevice(id, name, mac, ip, bcast);
    if (!dev.ok()) return ActionError(400, dev.error_text());
    // The stored record goes back as "device", next to the new state.
    return ActionOK(*dev);
  }
  if (path == "/api/wol/delete") {
    base::Status st = backend_.RemoveWOLDevice(id);
    if (!st.ok()) return ActionError(400, st.error_text());
    return ActionOK();
  }
  // /api/wol/wake
  std::string target = base::Trim(id);
  // The MAC address serves as the target when no id is given.
  if (target.empty()) target = base::Trim(mac);
  base::Status st = backend_.SendWOL(target, ip, bcast);
  if (!st.ok()) return ActionError(400, st.error_text());
  return ActionOK();
}

}  // namespace ombrix::webui
