/*
 * Publishes the ready file, watches the parent process, runs the service in a terminal and tests
 * the whole stack on loopback. The terminal run takes one snapshot of the backend, turns it into
 * the banner, and then blocks until it is told to stop. The self-test stacks a relay, a console
 * backend and a web server, then queries that server with HttpGetLoopback as an outside client
 * would. Its guards are local objects, so the order of their declarations fixes the order of the
 * teardown. Failures come back as a status whose text names the step.
 */
#include "core/lifecycle.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/go_quote.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/buildinfo.h"
#include "core/console_backend.h"
#include "platform/platform.h"
#include "profile/config.h"
#include "profile/platform_kind.h"
#include "relay/server.h"
#include "webui/qr.h"

namespace ombrix::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

base::Status writeReadyFile(const std::string& path, const std::string& url,
                            const std::string& token, uint16_t port) {
  std::string dir = base::DirName(path);
  // An empty or "." directory means the current one, which needs no making.
  if (!dir.empty() && dir != ".") {
    base::Status st = base::MakeDirs(dir, 0700);
    if (!st.ok()) return st;
  }
  // The ordered type keeps insertion order, so the assignments below fix the order of the keys in
  // the file.
  base::OrderedJson j = base::OrderedJson::object();
  j["url"] = url;
  j["token"] = token;
  j["port"] = port;
  j["pid"] = static_cast<int64_t>(getpid());
  // The rename means a reader polling path finds the former record or the complete new one, not
  // half of it.
  return base::WriteFileAtomic(path, base::DumpJson(j), 0600, ".ombrix-ready-");
}

// The caller has to keep the returned thread, since destroying a jthread requests a stop and joins
// it. trigger runs on the watcher thread itself, so it must not destroy or join that thread.
std::jthread startParentWatchdog(int parent, std::function<void()> trigger) {
  if (parent <= 1 || !trigger) return {};
  return std::jthread([parent, trigger = std::move(trigger)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      std::unique_lock<std::mutex> l(m);
      // Nothing notifies cv; the wait ends after a full second or as soon as a stop is requested.
      // The predicate is constantly false, so a spurious wake-up does not shorten the second, and
      // the result is false in both cases. That is why the token is asked again next.
      if (cv.wait_for(l, stop, std::chrono::seconds(1), [] { return false; })) return;
      if (stop.stop_requested()) return;
      // When a parent dies, the kernel hands its children to init or to a subreaper, so a changed
      // id means that the parent is gone. With parent 4200, a reading of 1 or of 900 fires the
      // trigger.
      int now = static_cast<int>(getppid());
      if (now <= 1 || now != parent) {
        trigger();
        return;
      }
    }
  });
}

std::string HeadlessBanner(const base::OrderedJson& snap, webui::Server* console,
                           const std::string& url, bool is_terminal) {
  // Keys absent from the snapshot fall back to an empty text or 0, so a partial snapshot still
  // gives a banner.
  std::string platform = snap.value("platform", std::string());
  int port = snap.value("boundPort", 0);
  std::string lanIPv4 = base::Trim(snap.value("lanIPv4", std::string()));
  std::string out = "Ombrix 正在运行（" + platform + " · UDP " + std::to_string(port) + "）\n";
  std::string address = url;
  if (console && console->LANMode() &&
      (url.find("0.0.0.0") != std::string::npos || !lanIPv4.empty()))
    address = console->LANBaseURL(lanIPv4);
  // The address carries the console token; off a terminal (a log file, a
  // pipe) it is printed without it.
  if (!is_terminal) address = address.substr(0, address.find('?'));
  out += "管理控制台（仅限局域网访问）：" + address + "\n";
  if (!is_terminal) return out;
  std::string pairing = snap.value("pairingURL", std::string());
  out += "手机配对链接：" + pairing + "\n";
  // The QR code has a link of its own; if that is blank, the full pairing link is encoded instead.
  std::string qr = base::Trim(snap.value("qrPairingURL", std::string()));
  if (qr.empty()) qr = pairing;
  base::Result<webui::QRMatrix> m = webui::EncodeQRMatrix(qr);
  // A link that cannot be encoded only leaves out the picture; the text link above it is still
  // printed.
  if (m.ok()) {
    out += "\n请使用 iPhone / iPad 版 Lumenwick 扫描下方配对二维码：\n";
    out += webui::QRMatrixToTerminalText(*m);
  }
  return out;
}

void runHeadless(webui::ConsoleBackend& backend, webui::Server* console, const std::string& url,
                 bool open, const QuitSignal* quit) {
  base::OrderedJson snap = backend.Snapshot();
  bool tty = isatty(STDOUT_FILENO) == 1;
  std::string banner = HeadlessBanner(snap, console, url, tty);
  fwrite(banner.data(), 1, banner.size(), stdout);
  // Off a terminal, stdout is normally fully buffered, so without the flush the banner could stay
  // unseen for as long as the wait below lasts.
  fflush(stdout);
  if (open) {
    // The browser gets the address with its query, even when the banner was printed without it.
    std::string address = url;
    if (console && console->LANMode()) address = console->LANBaseURL(snap.value("lanIPv4", std::string()));
    (void)platform::OpenBrowser(address);
  }
  int signo = 0;
  WaitForStop(quit, &signo);
}

// Connect, write and read are chained as nested handlers on a private io_context, and run() drives
// them on the calling thread. The handlers capture locals by reference, which holds because run()
// returns only after the last of them has finished.
base::Result<HttpAnswer> HttpGetLoopback(uint16_t port, const std::string& target,
                                         std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.keep_alive(false);
  http::response_parser<http::string_body> parser;
  // 8 << 20 is 8388608 bytes; a longer body ends the read with an error.
  parser.body_limit(8 << 20);
  // Starts out as a failure and turns into success only when the final read handler stores an
  // empty error code.
  beast::error_code result = asio::error::timed_out;
  // Set once and not renewed between the steps: with 3 s, a connect that takes 1 s leaves 2 s for
  // the write and the read.
  stream.expires_after(timeout);
  stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec) {
          result = ec;
          return;
        }
        http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
          if (ec2) {
            result = ec2;
            return;
          }
          http::async_read(stream, buf, parser, [&](beast::error_code ec3, size_t) { result = ec3; });
        });
      });
  ioc.run();
  if (result) return base::Err(result.message());
  HttpAnswer a;
  a.status = static_cast<int>(parser.get().result_int());
  // An answer without this header gives an empty commit.
  a.commit = std::string(parser.get()["X-Ombrix-Commit"]);
  a.body = parser.get().body();
  return a;
}

namespace {

// Removes the self-test's directory on every way out.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() {
    if (path.empty()) return;
    // With an error code passed in, a file system error is not thrown, which from a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};


}  // namespace

// Each return after the guards exist unwinds them in reverse: the web server closes, the relay
// stops, and the directory goes last, when neither should still need it.
base::Status runSelfTest(const std::string& platformText) {
  std::string tmpBase = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t) tmpBase = t;
  std::string tmpl = base::JoinPath(tmpBase, "ombrix-selftest-XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return base::Err(std::string("create temp dir: ") + std::strerror(errno));
  TempDirGuard dir{buf.data()};

  relay::RelayOptions ro;
  ro.Platform = profile::ParsePlatform(platformText);
  ro.Store = std::make_shared<profile::ConfigStore>(base::JoinPath(dir.path, profile::kConfigFileName));
  ro.LogDir = dir.path;
  ro.AllowLoopback = true;
  ro.BindLoopbackOnly = true;
  ro.DisableSideEffects = true;
  base::Result<std::unique_ptr<relay::RelayServer>> made = relay::NewRelayServer(std::move(ro));
  if (!made.ok()) return base::Err("NewRelayServer: " + made.error_text());
  std::unique_ptr<relay::RelayServer> relaySrv = std::move(*made);
  struct StopRelay {
    relay::RelayServer& r;
    ~StopRelay() { r.Stop(); }
  };
  base::Status st = relaySrv->Start(0);
  if (!st.ok()) return base::Err("relaySrv.Start: " + st.error_text());
  // Made only after Start has succeeded, so a relay that failed to start is not stopped.
  StopRelay stopRelay{*relaySrv};

  RelayConsoleBackend backend(*relaySrv);
  const Info& info = BuildInfo();
  std::unique_ptr<webui::Server> ui =
      webui::NewServer(backend, webui::BuildFields{info.Version, info.GitCommit, info.GitTag});
  // Port 0 lets the system choose a free port, which ui->Port() supplies for the requests below.
  base::Result<std::string> url = ui->StartWithOptions("127.0.0.1:0", false, "", false);
  if (!url.ok()) return base::Err("uiSrv.StartWithOptions: " + url.error_text());
  struct CloseUI {
    webui::Server& s;
    ~CloseUI() { s.Close(); }
  } closeUI{*ui};

  // This applies to each request, so the three together may take about 9 s.
  const auto timeout = std::chrono::seconds(3);
  std::string token = ui->Token();
  uint16_t port = ui->Port();
  std::string indexTarget = "/?token=" + token;
  base::Result<HttpAnswer> index = HttpGetLoopback(port, indexTarget, timeout);
  if (!index.ok()) return base::Err("GET index: " + index.error_text());
  if (index->status != 200 || index->body.find("Ombrix") == std::string::npos)
    return base::Err("unexpected index response: status=" + std::to_string(index->status) +
                     " len=" + std::to_string(index->body.size()));
  base::Result<HttpAnswer> state = HttpGetLoopback(port, "/api/state?token=" + token, timeout);
  if (!state.ok()) return base::Err("GET /api/state: " + state.error_text());
  if (state->status != 200) return base::Err("/api/state status=" + std::to_string(state->status));
  // A build that records no commit has nothing to compare, so the check is skipped.
  if (!info.GitCommit.empty() && state->commit != info.GitCommit)
    return base::Err("X-Ombrix-Commit mismatch: got=" + base::GoQuote(state->commit) +
                     " want=" + base::GoQuote(info.GitCommit));
  std::optional<base::Json> j = base::ParseJson(state->body);
  if (!j || !j->is_object()) return base::Err("decode UIState: invalid JSON");
  // Missing fields read as false, 0 or empty, so a bare {} is refused below just like wrong
  // values.
  bool running = j->value("isRunning", false);
  int boundPort = j->value("boundPort", 0);
  bool hasQR = !j->value("qrPairingURL", std::string()).empty();
  std::string ver = j->value("appVersion", std::string());
  if (!running || boundPort == 0 || !hasQR || ver.empty())
    return base::Err(std::string("invalid UIState in selftest: running=") +
                     (running ? "true" : "false") + " port=" + std::to_string(boundPort) +
                     " qr=" + (hasQR ? "true" : "false") + " ver=" + base::GoQuote(ver));
  base::Result<HttpAnswer> svg = HttpGetLoopback(port, "/api/qr.svg?token=" + token, timeout);
  if (!svg.ok()) return base::Err("GET /api/qr.svg: " + svg.error_text());
  if (svg->status != 200 || svg->body.find("<svg") == std::string::npos)
    return base::Err("unexpected /api/qr.svg response: status=" + std::to_string(svg->status));
  return base::OkStatus();
}

}  // namespace ombrix::core
