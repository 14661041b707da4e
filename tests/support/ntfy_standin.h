// Starts tests/support/ntfy_standin.py on 127.0.0.1 for one test and talks
// to its control endpoints. The process is ended (by its own pid) when the
// object goes.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"

#ifndef OMBRIX_NTFY_STANDIN
#error "OMBRIX_NTFY_STANDIN must name the stand-in script"
#endif

// Runs a Python script as a child process, learns its port from the first line it prints, and then
// queries it over HTTP with libcurl. The constructor does the start and the port exchange, so ok()
// has to be true before the address helpers or the queries mean anything. Control fetches raw
// text, Log parses it, and Requests filters the parsed entries.
extern char** environ;

namespace ombrix::testing {

class NtfyStandIn {
 public:
  // Blocks until the child prints a line or closes its output; a failed start shows only in ok().
  explicit NtfyStandIn(std::vector<std::string> extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {"python3", OMBRIX_NTFY_STANDIN, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end still open, fgets would wait forever for a child that died
    // without printing.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char line[64] = {0};
    // "PORT 40123" sets port_ to 40123; a line of another form leaves it 0.
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port_);
    if (f) fclose(f);
  }
  ~NtfyStandIn() {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      // Reaps the child so that no zombie remains.
      waitpid(pid_, &st, 0);
    }
  }
  NtfyStandIn(const NtfyStandIn&) = delete;
  NtfyStandIn& operator=(const NtfyStandIn&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host(); }

  // GET /_control/<what>; returns the body.
  std::string Control(const std::string& what) const {
    std::string body;
    CURL* e = curl_easy_init();
    std::string u = url() + "/_control/" + what;
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    // The plus sign makes the lambda a plain function pointer, which the variadic setopt needs;
    // returning fewer bytes than given would abort the transfer.
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(e);
    curl_easy_cleanup(e);
    return body;
  }

  base::Json Log() const {
    auto j = base::ParseJson(Control("log"));
    return j ? *j : base::Json::array();
  }
  // Request log entries of one method (and, when given, a path suffix).
  std::vector<base::Json> Requests(const std::string& method, const std::string& path_end = "") const {
    std::vector<base::Json> out;
    for (const auto& r : Log()) {
      std::string p = r.value("path", "");
      // For "/topic/json" and "/json" the comparison starts at 11 - 5 = 6; the size test keeps
      // that subtraction from wrapping.
      if (r.value("method", "") == method &&
          (path_end.empty() || (p.size() >= path_end.size() &&
                                p.compare(p.size() - path_end.size(), path_end.size(), path_end) == 0))) {
        out.push_back(r);
      }
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ombrix::testing
