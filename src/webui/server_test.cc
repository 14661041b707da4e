/*
 * Exercises the console server against a scripted in-memory backend. Many tests build a Request
 * and call Handle directly, which covers access checks, routing and JSON rules without a socket;
 * others send raw HTTP to the bound loopback port to see headers, body limits, keep-alive and
 * event streams. The backend's fields are both the script (errors, delays, names) and the record
 * of what got through, and the server can reach them from its own threads, so tests lock the
 * backend's mutex or use its atomics. That lock has to be released before the next Handle call,
 * because the backend's methods take it themselves.
 */
#include "webui/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace ombrix::webui {
namespace {

using namespace std::chrono_literals;

// Records every call; the state record has the keys the server reads.
class FakeBackend : public ConsoleBackend {
 public:
  // Guards the plain fields below, apart from refreshTime. The counters that
  // RefreshNetworkAndHosts and FirewallAllowed touch are atomics because those two methods take no
  // lock.
  std::mutex mu;
  bool running = true;
  int starts = 0, stops = 0;
  bool pref = false;
  std::string startError;
  std::string name = "box";
  uint16_t port = 49295;
  std::vector<std::string> calls;
  // -99 is a marker that no expected session limit equals (the tests expect 0, 1 or 8), so finding
  // it afterwards proves UpdateServiceConfig was not called.
  int maximum = -99;
  std::vector<uint16_t> tcp, udp;
  std::string qr = "lumenwick://relay?d=QRFORM";
  std::string pairing = "lumenwick://relay?d=FULLFORM";
  // Holds the three characters that the page encoding escapes and one byte that is invalid UTF-8,
  // so every state response exercises both rules.
  std::string relayName = "<b>&\xff";
  std::atomic<int> refreshes{0};
  std::atomic<int> refreshRunning{0};
  std::atomic<int> maxConcurrentRefresh{0};
  // Neither atomic nor locked, yet read during a refresh: set it before the first refresh is
  // requested.
  std::chrono::milliseconds refreshTime{0};
  std::atomic<int> firewallAsks{0};

  // Builds the record under the lock, so a snapshot never mixes values from before and after a
  // change. isRunning has to stay the first key, because a test compares the opening bytes of the
  // state JSON.
  base::OrderedJson Snapshot() override {
    std::lock_guard<std::mutex> l(mu);
    base::OrderedJson s = base::OrderedJson::object();
    s["isRunning"] = running;
    s["platform"] = "mac";
    s["boundPort"] = port;
    s["relayName"] = relayName;
    s["lanIPv4"] = "192.168.1.9";
    s["pairingURL"] = pairing;
    s["qrPairingURL"] = qr;
    s["logs"] = base::OrderedJson::array();
    return s;
  }
  bool IsRunning() override {
    std::lock_guard<std::mutex> l(mu);
    return running;
  }
  // Counts the attempt before looking at startError, so a failed start is counted too but leaves
  // running as it was.
  base::Status Start() override {
    std::lock_guard<std::mutex> l(mu);
    starts++;
    if (!startError.empty()) return base::Err(startError);
    running = true;
    return base::OkStatus();
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(mu);
    stops++;
    running = false;
  }
  void SetRelayEnabledPref(bool enabled) override {
    std::lock_guard<std::mutex> l(mu);
    pref = enabled;
  }
  // Deliberately takes no lock: with mu held, overlapping refreshes would queue up here and
  // maxConcurrentRefresh could never show more than 1.
  void RefreshNetworkAndHosts(std::stop_token) override {
    int now = ++refreshRunning;
    int seen = maxConcurrentRefresh.load();
    // Raises the maximum to now without losing a higher value stored by another thread. A failed
    // exchange reloads seen, so with now = 2 and a stored 3 the loop ends and the 3 stays.
    while (now > seen && !maxConcurrentRefresh.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(refreshTime);
    refreshes++;
    --refreshRunning;
  }
  // Refuses the name "bad" before storing anything. Any other call stores the port as given, even
  // 0, so a 0 passed through by the server would show up in the next check of port.
  base::Status UpdateConfig(const std::string& n, uint16_t p, const std::string&,
                            const std::string&) override {
    std::lock_guard<std::mutex> l(mu);
    if (n == "bad") return base::Err("名称无效");
    name = n;
    port = p;
    return base::OkStatus();
  }
  // Keeps the port lists and the session limit exactly as received, so the tests see the values
  // after the server's own parsing and clamping. The first argument is ignored.
  base::Status UpdateServiceConfig(const std::vector<std::string>&, const std::vector<uint16_t>& t,
                                   int m, const std::vector<uint16_t>& u) override {
    std::lock_guard<std::mutex> l(mu);
    tcp = t;
    udp = u;
    maximum = m;
    return base::OkStatus();
  }
  base::Result<base::OrderedJson> AddWOLDevice(const std::string& id, const std::string& n,
                                               const std::string& mac, const std::string&,
                                               const std::string&) override {
    if (mac.empty()) return base::Err("MAC 地址无效");
    base::OrderedJson d = base::OrderedJson::object();
    d["id"] = id.empty() ? "new-id" : id;
    d["name"] = n;
    d["mac"] = mac;
    return d;
  }
  base::Status RemoveWOLDevice(const std::string& id) override {
    if (id.empty()) return base::Err("设备不存在");
    return base::OkStatus();
  }
  // Records the target before the empty check, so a refused wake leaves an entry in calls as well.
  base::Status SendWOL(const std::string& target, const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("wol:" + target);
    if (target.empty()) return base::Err("缺少设备");
    return base::OkStatus();
  }
  base::Status RegenerateSecret() override { return base::OkStatus(); }
  std::string ExportLogText() override { return "report"; }
  bool GetAutoStart() override { return false; }
  base::Status SetAutoStart(bool) override { return base::Err("no agent"); }
  // Counts the questions, which is how a test can tell a cached answer from a fresh one.
  bool FirewallAllowed(uint16_t) override {
    firewallAsks++;
    return true;
  }
  base::Status AllowFirewallPort(uint16_t p) override {
    return p == 0 ? base::Err("invalid port") : base::OkStatus();
  }
};

// One HTTP exchange over a real socket: sends raw bytes, reads until the
// peer closes or the timeout passes.
std::string Exchange(uint16_t port, const std::string& raw, std::chrono::milliseconds timeout = 3s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty string stands for a failed connection; the callers' checks on the status line then
  // fail.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  while (off < raw.size()) {
    // The server may answer and close before it has read a large body. MSG_NOSIGNAL turns the
    // resulting SIGPIPE into an error return, and the break still goes on to read whatever reply
    // arrived.
    ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  // The deadline starts after sending, so the timeout limits only the reading; connect and send
  // block for as long as they need.
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    // Clamped at 0 because poll takes a negative timeout as "wait forever", and the deadline can
    // pass between the loop test and this call.
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed and a negative value means an error such as a reset; both keep what
    // was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Sends the request and returns without reading the reply, so the stream may not be registered
// yet: wait on OpenEventStreams() before relying on it. The caller owns the descriptor; -1 means
// the connection failed.
int OpenStream(uint16_t port, const std::string& token) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // The token travels in the query here, and the Host header carries the real port because the
  // host check compares it.
  std::string req = "GET /api/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads what arrives on fd within the time.
std::string ReadFor(int fd, std::chrono::milliseconds d) {
  // Leaves fd open and returns early only on a close or an error, so an open stream takes the full
  // time. A descriptor of -1 is ignored by poll, which makes the result an empty string after the
  // wait.
  std::string out;
  auto end = std::chrono::steady_clock::now() + d;
  char buf[65536];
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    // Checked before each poll, so a stream that keeps delivering data cannot hold the loop past
    // the deadline.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Searches on from p + 1 rather than past the match, so overlapping matches count: "aa" occurs
// twice in "aaa". The needles used here cannot overlap themselves.
size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

// Linux lists one directory per thread under /proc/self/task. The figure covers the whole process,
// so compare two readings only when no other thread starts or ends between them. Returns -1 when
// the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the real one is read
  // back for the Host value. The empty gitTag is on purpose: a test checks that its key is left
  // out.
  void SetUp() override {
    srv = NewServer(fake, BuildFields{"3.2.0", "abc123", "", "linux"});
    auto url = srv->StartWithOptions("127.0.0.1:0", false, "", false);
    ASSERT_TRUE(url.ok()) << url.error_text();
    base_url = *url;
    host = "127.0.0.1:" + std::to_string(srv->Port());
  }
  // Builds a request that passes every access check, so a test changes just the part it is about.
  // The content type is set only along with a body, which leaves a POST without a body untyped.
  Request Req(std::string method, std::string target, std::string body = "",
              std::string ctype = "application/json") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = host;
    r.tokenHeader = srv->Token();
    r.body = std::move(body);
    if (!r.body.empty()) r.contentType = std::move(ctype);
    r.remote = "127.0.0.1:40000";
    return r;
  }
  // A body that does not parse becomes a default Json, so the test fails at its own field check.
  base::Json JSONOf(const Response& r) { return base::ParseJson(r.body).value_or(base::Json()); }

  // Declared before srv on purpose. Members are destroyed in reverse order, and the server holds a
  // reference to the backend that its threads may use until it has stopped.
  FakeBackend fake;
  std::unique_ptr<Server> srv;
  std::string base_url, host;
};

TEST_F(ServerTest, DefaultStartTokenAndBaseURL) {
  const std::string& tok = srv->Token();
  // 48 lowercase hex digits at 4 bits each make a 192-bit token.
  ASSERT_EQ(tok.size(), 48u);
  for (char c : tok) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(base_url, "http://127.0.0.1:" + std::to_string(srv->Port()) + "/?token=" + tok);
  EXPECT_FALSE(srv->LANMode());
  // An empty host falls back to lanIPv4 from the fake's snapshot, even though this server listens
  // on loopback; the next check shows that spaces around a given host are trimmed.
  EXPECT_EQ(srv->LANBaseURL(""), "http://192.168.1.9:" + std::to_string(srv->Port()) + "/?token=" + tok);
  EXPECT_EQ(srv->LANBaseURL(" 10.0.0.2 "), "http://10.0.0.2:" + std::to_string(srv->Port()) + "/?token=" + tok);
}

TEST_F(ServerTest, TokenFromQueryHeaderOrCookieAndOneCharacterWrong) {
  std::string tok = srv->Token();
  std::string wrong = tok;
  // Changes one character and keeps the length, so a comparison of lengths or prefixes alone would
  // not catch it. Choosing between "a" and "b" guarantees that the character really differs.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    std::string target, header, cookie;
    int status;
  } cases[] = {
      {"/api/state", "", "", 401},
      {"/api/state?token=" + tok, "", "", 200},
      {"/api/state", tok, "", 200},
      {"/api/state", "", "a=b; ombrix_token=" + tok, 200},
      {"/api/state?token=" + wrong, "", "", 401},
      {"/api/state", wrong, "", 401},
      {"/api/state", "", "ombrix_token=" + wrong, 401},
      {"/app.js", "", "", 401},
      {"/", "", "", 401},
  };
  for (const Case& c : cases) {
    Request r = Req("GET", c.target);
    // Replaces the valid token that Req filled in; otherwise it would authorize every case in the
    // table.
    r.tokenHeader = c.header;
    r.cookie = c.cookie;
    Response resp = srv->Handle(r);
    EXPECT_EQ(resp.status, c.status) << c.target << " h=" << c.header << " c=" << c.cookie;
    if (c.status == 401) {
      EXPECT_EQ(resp.body, "unauthorized\n");
    }
  }
}

TEST_F(ServerTest, IndexSetsTheCookieOnlyForAMatchingQueryToken) {
  Request r = Req("GET", "/?token=" + srv->Token());
  // Leaves the query token as the sole credential, since that is the path that sets the cookie.
  r.tokenHeader.clear();
  Response resp = srv->Handle(r);
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.contentType, "text/html; charset=utf-8");
  EXPECT_NE(resp.body.find("Ombrix"), std::string::npos);
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.headers[0].second,
            "ombrix_token=" + srv->Token() + "; Path=/; HttpOnly; SameSite=Strict");
  // By header only: the page loads, no cookie.
  Response byHeader = srv->Handle(Req("GET", "/"));
  EXPECT_EQ(byHeader.status, 200);
  EXPECT_TRUE(byHeader.headers.empty());
}

TEST_F(ServerTest, SecurityRefusals) {
  struct Case {
    const char* what;
    std::function<void(Request&)> edit;
    int status;
  } cases[] = {
      {"foreign host name", [](Request& r) { r.host = "evil.example:" + r.host.substr(10); }, 403},
      {"right host, wrong port", [](Request& r) { r.host = "127.0.0.1:1"; }, 403},
      {"no host header", [](Request& r) { r.host.clear(); }, 403},
      {"foreign origin", [](Request& r) { r.origin = "http://evil.example"; }, 403},
      {"cross-site fetch", [](Request& r) { r.secFetchSite = "cross-site"; }, 403},
      {"same origin", [this](Request& r) { r.origin = "http://" + host; }, 200},
      {"same-origin fetch", [](Request& r) { r.secFetchSite = "same-origin"; }, 200},
      {"traversal", [](Request& r) { r.target = "/assets/../../etc/passwd"; }, 404},
      {"encoded traversal", [](Request& r) { r.target = "/assets/%2e%2e/%2e%2e/etc/passwd"; }, 404},
      {"root traversal", [](Request& r) { r.target = "/%2E%2E/%2E%2E/etc/passwd"; }, 404},
      {"missing asset", [](Request& r) { r.target = "/assets/nope.js"; }, 404},
      {"unknown api", [](Request& r) { r.target = "/api/nope"; }, 404},
  };
  for (const Case& c : cases) {
    Request r = Req("GET", "/api/state");
    c.edit(r);
    EXPECT_EQ(srv->Handle(r).status, c.status) << c.what;
  }
  // Bodies only as JSON, and only by POST.
  Request plain = Req("POST", "/api/toggle", "{\"enabled\":false}", "text/plain");
  EXPECT_EQ(srv->Handle(plain).status, 415);
  Request form = Req("POST", "/api/config", "name=x", "application/x-www-form-urlencoded");
  EXPECT_EQ(srv->Handle(form).status, 415);
  // Req adds a content type to any body, so it has to be removed again to test a body without one.
  Request noType = Req("POST", "/api/toggle", "{\"enabled\":false}");
  noType.contentType.clear();
  EXPECT_EQ(srv->Handle(noType).status, 415);
  EXPECT_EQ(srv->Handle(Req("GET", "/api/toggle")).status, 405);
  EXPECT_EQ(srv->Handle(Req("GET", "/api/toggle")).body, "method not allowed\n");
  std::lock_guard<std::mutex> l(fake.mu);
  // The refused bodies asked for enabled:false, which on this running relay would have called
  // Stop.
  EXPECT_EQ(fake.stops, 0);  // no refused request reached the relay
}

TEST_F(ServerTest, ToggleEnablesARunningRelayWithoutRestart) {
  Response r = srv->Handle(Req("POST", "/api/toggle", R"({"enabled":true})"));
  EXPECT_EQ(r.status, 200);
  {
    // The lock lives in its own block because the next Handle call takes the same non-recursive
    // mutex inside the fake; holding it across that call would deadlock.
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.starts, 0);
    EXPECT_EQ(fake.stops, 0);
    EXPECT_TRUE(fake.pref);
  }
  // Switches the relay off so that the next enable has to call Start and meets startError; on a
  // running relay Start is skipped, as checked above.
  EXPECT_EQ(srv->Handle(Req("POST", "/api/toggle", R"({"enabled":false})")).status, 200);
  {
    std::lock_guard<std::mutex> l(fake.mu);
    fake.startError = "listen udp :49295: address already in use";
  }
  Response fail = srv->Handle(Req("POST", "/api/toggle", R"({"enabled":true})"));
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(JSONOf(fail)["ok"], false);
  EXPECT_EQ(JSONOf(fail)["error"], "listen udp :49295: address already in use");
  // Text that is not JSON and a field of the wrong type both give 400, while a failure in the
  // backend gives 500.
  EXPECT_EQ(srv->Handle(Req("POST", "/api/toggle", "not json")).status, 400);
  EXPECT_EQ(srv->Handle(Req("POST", "/api/toggle", R"({"enabled":"yes"})")).status, 400);
}

TEST_F(ServerTest, ConfigAndServicesRules) {
  Response keep = srv->Handle(Req("POST", "/api/config", R"({"name":"n1","port":0})"));
  EXPECT_EQ(keep.status, 200);
  EXPECT_EQ(JSONOf(keep)["ok"], true);
  EXPECT_TRUE(JSONOf(keep)["state"].is_object());
  {
    std::lock_guard<std::mutex> l(fake.mu);
    // Port 0 in the request means "keep the current port": the fake would have stored a 0 had it
    // received one.
    EXPECT_EQ(fake.port, 49295);
  }
  // The range has to be checked before narrowing: 70000 cast to uint16_t would become the
  // valid-looking port 4464.
  Response range = srv->Handle(Req("POST", "/api/config", R"({"port":70000})"));
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(JSONOf(range)["error"], "UDP 端口必须在 1 到 65535 之间");
  EXPECT_EQ(JSONOf(srv->Handle(Req("POST", "/api/config", R"({"name":"bad","port":5})")))["error"],
            "名称无效");

  // The session limit is clamped to 1..8, so 12 becomes 8 and -3 becomes 1, but 0 passes
  // unchanged. When both are sent, extraTCPText wins over extraTCPPorts: the result is 22 and
  // 8080, not 1, 2 and 3. One invalid port refuses the whole request.
  struct Svc {
    std::string body;
    int status;
    int maximum;
    std::vector<uint16_t> tcp;
    std::string error;
  } svcs[] = {
      {R"({"maxConcurrentSessions":12})", 200, 8, {}, ""},
      {R"({"maxConcurrentSessions":-3})", 200, 1, {}, ""},
      {R"({"maxConcurrentSessions":0})", 200, 0, {}, ""},
      {R"({"extraTCPText":"22, 8080","extraTCPPorts":[1,2,3]})", 200, 0, {22, 8080}, ""},
      {R"({"extraTCPPorts":[70000]})", 400, 0, {}, "无效 TCP 端口：70000"},
      {R"({"extraUDPPorts":[0]})", 400, 0, {}, "无效 UDP 端口：0"},
      {R"({"servicePresets":"ps5"})", 400, 0, {}, "请求格式无效"},
      {R"([1])", 400, 0, {}, "请求格式无效"},
  };
  for (const Svc& s : svcs) {
    {
      std::lock_guard<std::mutex> l(fake.mu);
      // Reset for every case, otherwise the limit stored by the previous case would hide whether
      // this one reached the backend.
      fake.maximum = -99;
    }
    Response r = srv->Handle(Req("POST", "/api/services", s.body));
    EXPECT_EQ(r.status, s.status) << s.body;
    std::lock_guard<std::mutex> l(fake.mu);
    if (s.status == 200) {
      EXPECT_EQ(fake.maximum, s.maximum) << s.body;
      EXPECT_EQ(fake.tcp, s.tcp) << s.body;
    } else {
      EXPECT_EQ(fake.maximum, -99) << s.body;
      EXPECT_EQ(JSONOf(r)["error"], s.error) << s.body;
    }
  }
}

TEST_F(ServerTest, WOLExportFirewallAndStateRecord) {
  Response add = srv->Handle(Req("POST", "/api/wol/devices", R"({"name":"pc","mac":"AA:BB:CC:DD:EE:FF"})"));
  ASSERT_EQ(add.status, 200);
  base::Json j = JSONOf(add);
  EXPECT_EQ(j["device"]["mac"], "AA:BB:CC:DD:EE:FF");
  // Position 1 is just after the opening brace, so "ok" must be the first key with "device" right
  // behind it.
  EXPECT_EQ(add.body.find("\"ok\":true,\"device\""), 1u);  // key order ok, device, state
  EXPECT_EQ(JSONOf(srv->Handle(Req("POST", "/api/wol/devices", R"({"name":"pc"})")))["error"], "MAC 地址无效");
  EXPECT_EQ(JSONOf(srv->Handle(Req("POST", "/api/wol/delete", "x")))["error"], "请求格式无效");
  EXPECT_EQ(srv->Handle(Req("POST", "/api/wol/wake", R"({"id":" ","mac":" aa:bb "})")).status, 200);
  {
    std::lock_guard<std::mutex> l(fake.mu);
    // The blank id counts as absent, so the MAC address becomes the target, with its spaces
    // trimmed.
    EXPECT_EQ(fake.calls.back(), "wol:aa:bb");
  }
  Response as = srv->Handle(Req("POST", "/api/autostart", R"({"enabled":true})"));
  EXPECT_EQ(as.status, 500);
  EXPECT_EQ(JSONOf(as)["error"], "no agent");

  Response ex = srv->Handle(Req("GET", "/api/logs/export"));
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, "report");
  ASSERT_EQ(ex.headers.size(), 1u);
  EXPECT_EQ(ex.headers[0].first, "Content-Disposition");
  EXPECT_EQ(ex.headers[0].second.rfind("attachment; filename=\"Ombrix-Mac-", 0), 0u);
  // The time stamp changes from run to run, so only the length is compared with a sample name:
  // eight digits, a hyphen, six digits and the extension.
  EXPECT_EQ(ex.headers[0].second.size(), std::string("attachment; filename=\"Ombrix-Mac-20250314-093005.txt\"").size());

  Response st = srv->Handle(Req("GET", "/api/state"));
  EXPECT_EQ(st.contentType, "application/json; charset=utf-8");
  // Page-read JSON: no raw <, >, & and invalid UTF-8 replaced.
  EXPECT_EQ(st.body.find('<'), std::string::npos);
  EXPECT_NE(st.body.find("\\u003cb\\u003e\\u0026\xEF\xBF\xBD"), std::string::npos);
  base::Json state = JSONOf(st);
  EXPECT_EQ(state["appVersion"], "3.2.0");
  EXPECT_EQ(state["gitCommit"], "abc123");
  EXPECT_FALSE(state.contains("gitTag"));
  EXPECT_EQ(state["goos"], "linux");
  EXPECT_EQ(state["lanMode"], false);
  EXPECT_EQ(state["firewallAllowed"], true);
  // The firewall answer is cached for 10 s per port.
  int asks = fake.firewallAsks.load();
  for (int i = 0; i < 5; i++) (void)srv->Handle(Req("GET", "/api/state"));
  // Five more state requests for the same port add no question to the backend, because the first
  // answer is still fresh.
  EXPECT_EQ(fake.firewallAsks.load(), asks);
  EXPECT_EQ(st.body.substr(0, 14), "{\"isRunning\":t");  // snapshot keys first, in order
  EXPECT_EQ(st.body.back(), '\n');
}

TEST_F(ServerTest, QRImagesPreferTheQRFormAndFallBack) {
  Response svg = srv->Handle(Req("GET", "/api/qr.svg?v=123"));
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.contentType, "image/svg+xml; charset=utf-8");
  EXPECT_EQ(svg.body.rfind("<svg", 0), 0u);
  Response png = srv->Handle(Req("GET", "/api/qr.png"));
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.contentType, "image/png");
  // A PNG file starts with the byte 0x89, so the letters stand at offset 1.
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  {
    std::lock_guard<std::mutex> l(fake.mu);
    // Spaces alone count as no QR form, so the server turns to the full pairing URL; with that
    // empty too there is nothing to encode and the answer is 500.
    fake.qr = "   ";
    fake.pairing = "";
  }
  EXPECT_EQ(srv->Handle(Req("GET", "/api/qr.svg")).status, 500);
}

TEST_F(ServerTest, RefreshRunsOnceWithOnePendingWhateverTheCalls) {
  // Long enough for all 20 requests to arrive while the first refresh still runs. Were the loop
  // slower than this, a third refresh would be legitimate and the count below would be wrong.
  fake.refreshTime = 150ms;
  for (int i = 0; i < 20; i++) {
    Response r = srv->Handle(Req("POST", "/api/refresh"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  // One running plus one pending: two refreshes in all, never overlapping.
  auto end = std::chrono::steady_clock::now() + 3s;
  while (srv->RefreshesRun() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // Waits well beyond one 150 ms refresh, so a surplus third run would have finished and been
  // counted.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(srv->RefreshesRun(), 2u);
  EXPECT_EQ(fake.maxConcurrentRefresh.load(), 1);
}

TEST_F(ServerTest, OverTheWireHeadersBodyLimitAndKeepAlive) {
  std::string h = "Host: " + host + "\r\nX-Relay-Token: " + srv->Token() + "\r\n";
  // Both requests go out in one write on one connection. Only the second asks for a close, so two
  // replies prove that the first left the connection open, and the close ends the read before the
  // timeout.
  std::string two = Exchange(srv->Port(),
                             "GET /api/state HTTP/1.1\r\n" + h + "\r\nGET /api/qr.svg HTTP/1.1\r\n" + h +
                                 "Connection: close\r\n\r\n");
  EXPECT_EQ(Count(two, "HTTP/1.1 200 OK"), 2u);
  EXPECT_NE(two.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(two.find("Referrer-Policy: no-referrer"), std::string::npos);
  EXPECT_NE(two.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_NE(two.find("X-Ombrix-Commit: abc123"), std::string::npos);

  // 1 MiB is 16 times kMaxBodyBytes.
  std::string big(1 << 20, 'x');
  std::string resp = Exchange(srv->Port(), "POST /api/config HTTP/1.1\r\n" + h +
                                               "Content-Type: application/json\r\nContent-Length: " +
                                               std::to_string(big.size()) + "\r\n\r\n" + big);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(resp.rfind("HTTP/1.1 413", 0), 0u) << resp.substr(0, 80);

  // A refused request never reaches the backend even over the wire.
  std::string foreign = Exchange(srv->Port(), "GET /api/state HTTP/1.1\r\nHost: evil.example:" +
                                                  std::to_string(srv->Port()) + "\r\nX-Relay-Token: " +
                                                  srv->Token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(ServerTest, EventStreamsFirstEventTicksCoalescingAndLimit) {
  int fd = OpenStream(srv->Port(), srv->Token());
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string first;
  while (first.find("\n\n") == std::string::npos && std::chrono::steady_clock::now() - t0 < 2s)
    first += ReadFor(fd, 50ms);
  auto firstAt = std::chrono::steady_clock::now() - t0;
  // Well below the one-second tick, so the first event must be sent on connecting and not by the
  // timer. Up to 50 ms of the measured time is the length of one ReadFor call.
  EXPECT_LT(firstAt, 300ms);
  EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos);
  size_t body = first.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string ev = first.substr(body + 4);
  // The event text follows the headers directly; chunked encoding would put a size line in front
  // of it.
  ASSERT_EQ(ev.rfind("event: state\ndata: {", 0), 0u);
  EXPECT_TRUE(ev.ends_with("}\n\n"));
  // A raw line break inside the JSON would raise this count and split the data line, which would
  // corrupt the event for the browser.
  EXPECT_EQ(Count(ev, "\n"), 3u);  // exactly two lines and the blank one

  // About one per second without changes.
  std::string more = ReadFor(fd, 2300ms);
  // A 2.3 s window holds two or three one-second ticks, depending on where in the period it
  // begins.
  size_t ticks = Count(more, "event: state\n");
  EXPECT_GE(ticks, 2u);
  EXPECT_LE(ticks, 3u);

  // Ten quick changes: a bounded handful of extra events.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 10; i++) srv->NotifyStateChanged();
  std::string burst = ReadFor(fd, 500ms);
  size_t n = Count(burst, "event: state\n");
  EXPECT_GE(n, 1u);
  // One event that may already be on its way plus a full queue of 4 makes at most 5 for the ten
  // changes.
  EXPECT_LE(n, 1 + kEventQueueCapacity);

  // The stream limit.
  std::vector<int> fds;
  // Starts at 1 because fd already holds one of the 32 places, so 31 more fill the limit.
  for (size_t i = 1; i < kMaxEventStreams; i++) fds.push_back(OpenStream(srv->Port(), srv->Token()));
  auto end = std::chrono::steady_clock::now() + 3s;
  while (srv->OpenEventStreams() < kMaxEventStreams && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->OpenEventStreams(), kMaxEventStreams);
  int extra = OpenStream(srv->Port(), srv->Token());
  // The request over the limit gets an ordinary HTTP reply instead of a stream.
  std::string refused = ReadFor(extra, 1s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused.substr(0, 60);
  close(extra);
  for (int f : fds) close(f);
  close(fd);
  end = std::chrono::steady_clock::now() + 3s;
  while (srv->OpenEventStreams() > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  // Streams closed by their clients must give their places back, or the limit would stay used up.
  EXPECT_EQ(srv->OpenEventStreams(), 0u);
  srv->NotifyStateChanged();  // no stream left: nothing to fail
}

TEST_F(ServerTest, CloseEndsStreamsQuicklyAndStopsItsThreads) {
  std::vector<int> fds;
  for (int i = 0; i < 3; i++) fds.push_back(OpenStream(srv->Port(), srv->Token()));
  auto end = std::chrono::steady_clock::now() + 3s;
  while (srv->OpenEventStreams() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Read once the streams are open, so the server's threads are all running and nothing but Close
  // changes the count.
  int before = ThreadCount();
  auto t0 = std::chrono::steady_clock::now();
  srv->Close();
  // Open streams must not use up the 2 s that Close grants to running requests.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // One I/O thread and kWorkerThreads = 4 workers make five fewer threads after Close.
  EXPECT_EQ(ThreadCount(), before - 1 - kWorkerThreads);
  for (int f : fds) {
    std::string rest = ReadFor(f, 1s);  // ends with the close, not the timeout
    close(f);
  }
  srv->Close();  // a second close does nothing
}

TEST(ServerStartTest, LANModeTokenlessAndFixedToken) {
  FakeBackend fake;
  // A non-loopback address turns LAN mode on; tokenless only when asked.
  auto a = NewServer(fake, BuildFields{});
  ASSERT_TRUE(a->StartWithOptions("0.0.0.0:0", false, "", false).ok());
  EXPECT_TRUE(a->LANMode());
  EXPECT_FALSE(a->Tokenless());
  Request r;
  r.method = "GET";
  r.target = "/api/state";
  // Host and token are valid from here on, so the 403 for the public peer address can come only
  // from the LAN check.
  r.host = "127.0.0.1:" + std::to_string(a->Port());
  r.tokenHeader = a->Token();
  r.remote = "8.8.8.8:1234";
  Response refused = a->Handle(r);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden: LAN access only\n");
  r.remote = "192.168.1.5:1234";
  EXPECT_EQ(a->Handle(r).status, 200);

  auto b = NewServer(fake, BuildFields{});
  auto url = b->StartWithOptions("0.0.0.0:0", true, "", true);
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(b->Tokenless());
  EXPECT_EQ(*url, "http://0.0.0.0:" + std::to_string(b->Port()) + "/");
  r.host = "127.0.0.1:" + std::to_string(b->Port());
  r.tokenHeader.clear();
  EXPECT_EQ(b->Handle(r).status, 200);

  // LAN flag on a loopback address: never tokenless.
  auto c = NewServer(fake, BuildFields{});
  ASSERT_TRUE(c->StartWithOptions("127.0.0.1:0", true, "", true).ok());
  EXPECT_TRUE(c->LANMode());
  EXPECT_FALSE(c->Tokenless());

  auto d = NewServer(fake, BuildFields{});
  // Spaces around a fixed token are trimmed, and the tokenless request has no effect outside LAN
  // mode: the URL still carries the token.
  auto durl = d->StartWithOptions("127.0.0.1:0", false, "  fixed-token ", true);
  ASSERT_TRUE(durl.ok());
  EXPECT_EQ(d->Token(), "fixed-token");
  EXPECT_TRUE(durl->ends_with("/?token=fixed-token"));

  auto e = NewServer(fake, BuildFields{});
  // Server d still listens on this port, so the bind fails and the error comes back in the result.
  auto bad = e->StartWithOptions("127.0.0.1:" + std::to_string(d->Port()), false, "", false);
  EXPECT_FALSE(bad.ok());
  e->Close();  // never started: nothing happens
}

}  // namespace
}  // namespace ombrix::webui
