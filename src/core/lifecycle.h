// The end pieces of the service core's life: the ready file a supervisor
// reads, the parent watchdog, the terminal run with the pairing QR code, and
// the self-test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/result.h"
#include "core/signals.h"
#include "webui/server.h"

namespace ombrix::core {

// Writes {"url","token","port","pid"} (compact, no newline) to path through
// a ".ombrix-ready-" temporary file and a rename, mode 0600; a missing
// directory is made with mode 0700.
base::Status writeReadyFile(const std::string& path, const std::string& url,
                            const std::string& token, uint16_t port);

// Checks every second that the parent is still `parent`; otherwise fires
// trigger once. An empty thread when parent <= 1 or there is no trigger.
std::jthread startParentWatchdog(int parent, std::function<void()> trigger);

// The terminal output of a service run (what runHeadless prints).
// is_terminal: standard output is a terminal; only then do the pairing link
// and its QR code (and the console token) appear.
std::string HeadlessBanner(const base::OrderedJson& snap, webui::Server* console,
                           const std::string& url, bool is_terminal);

// Prints the banner, opens the console in a browser when asked, then waits
// for SIGINT, SIGTERM or SIGHUP, or the quit signal (when given).
void runHeadless(webui::ConsoleBackend& backend, webui::Server* console, const std::string& url,
                 bool open, const QuitSignal* quit);

// A start-up check without side effects: a loopback-only relay and console
// in a fresh temporary directory, the page, the state and the QR code
// fetched over HTTP. Leaves nothing behind.
base::Status runSelfTest(const std::string& platform);

// A small HTTP/1.1 GET on 127.0.0.1 for the self-test; timeout covers the
// whole exchange.
struct HttpAnswer {
  int status = 0;
  std::string commit;  // X-Ombrix-Commit
  std::string body;
};
base::Result<HttpAnswer> HttpGetLoopback(uint16_t port, const std::string& target,
                                         std::chrono::milliseconds timeout);

}  // namespace ombrix::core
