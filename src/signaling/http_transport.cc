/*
 * Exchanges sealed envelopes with HTTP publish/subscribe servers through libcurl, one topic per
 * channel. Perform drives a single transfer and returns its status, date and body; the
 * single-server class turns those results into health, back-off and clock-offset state guarded by
 * mu. Publishing posts one body, fetching reads the stored messages and takes the last one that
 * opens, and watching holds a stream open and reconnects after growing delays. The multi-server
 * class fans the same calls out over several single-server objects and merges what they return.
 * NewTransport chooses between the two by the number of URLs, and a stop token can end a blocking
 * call early.
 */
#include "signaling/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/base64url.h"
#include "base/strings.h"
#include "profile/signal_url.h"
#include "signaling/envelope.h"
#include "signaling/knock_guard.h"

namespace ombrix::signaling {

namespace {

using base::MonoTime;
using namespace std::chrono_literals;

// Must run before a handle is created. The function-local static makes concurrent first callers
// wait for one initialisation, so curl_global_init runs once however many threads start together.
void GlobalInit() {
  static const bool ok = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)ok;
}

// Truncates toward zero, so 1.9 ms becomes 1. The result has to be a real long because
// curl_easy_setopt is variadic and reads the millisecond options as that type; another integer
// width would be misread.
long Millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Replaces the first "%s" only. The argument is appended rather than passed to a printf-style
// function, so a percent sign inside it stays literal. A format without the marker comes back
// unchanged.
std::string Format(std::string_view fmt, std::string_view arg) {
  std::string out;
  size_t p = fmt.find("%s");
  if (p == std::string_view::npos) return std::string(fmt);
  out.append(fmt.substr(0, p));
  out.append(arg);
  out.append(fmt.substr(p + 2));
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX pairs into bytes: "a%3Ab" becomes "a:b". A percent sign without two hex digits after
// it is copied as it stands, so malformed input is kept and never rejected.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The bound keeps both digits inside the view: in "%41" the sign is at index 0 and 0 + 2 < 3
    // holds, while in "%4" it does not and the sign is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// One HTTP exchange through its own multi handle.
struct Exchange {
  std::string method = "GET";
  std::string url;
  // Perform gives libcurl a pointer into this string, not a copy, so it must stay unchanged until
  // the exchange ends.
  std::string body;
  std::vector<std::string> headers;
  base::Duration connect_timeout = 10s;
  // RunStream leaves this at zero because its answer has no natural end; should_abort limits it
  // instead.
  base::Duration total_timeout{0};  // zero: none
  // Upper bound on how late should_abort can notice its condition while the connection is silent.
  base::Duration poll_interval = 100ms;
  // Limits the collected body only. Bytes handed to on_data are not counted against it.
  size_t max_body = 4096;
  // Streaming: called once the final headers are in, then with body bytes
  // of a 200 answer instead of collecting them.
  std::function<void(long status, const std::string& date)> on_headers;
  std::function<void(std::string_view)> on_data;
  // Checked every poll; true ends the exchange.
  std::function<bool(MonoTime now, bool headers_done)> should_abort;
  const base::Clock* clock = nullptr;
};

// A cancelled or aborted exchange can still carry a status if its headers had arrived, so callers
// have to test cancelled before they trust status. An error text is set only when no final headers
// came in.
struct ExchangeResult {
  long status = 0;  // 0: no answer
  std::string date;
  std::string body;
  bool headers_done = false;
  bool cancelled = false;
  bool aborted = false;
  std::string error;  // transport error text when status is 0
};

// Shared by the two libcurl callbacks of one exchange. It lives on Perform's stack, which is
// enough because the callbacks run only inside that call.
struct ExchangeState {
  Exchange* ex;
  ExchangeResult* res;
  CURL* easy;
  // Set when OnBody stops the transfer on purpose, so that Perform can tell the resulting write
  // error from a real one.
  bool body_full = false;
};

// libcurl calls this once per header line, including the status line and the blank line that
// closes a header block. Returning anything but the full size would make it fail the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* st = static_cast<ExchangeState*>(ud);
  std::string_view line(data, size * n);
  if (base::StartsWith(line, "HTTP/")) {
    st->res->date.clear();  // a new (interim or final) answer
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers end with a blank line too. A 103 followed by a 200 passes here twice, and
    // only the 200 sets the status and fires on_headers.
    if (code >= 200) {
      st->res->status = code;
      st->res->headers_done = true;
      if (st->ex->on_headers) st->ex->on_headers(code, st->res->date);
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        base::EqualsIgnoreCase(base::TrimView(line.substr(0, colon)), "date")) {
      st->res->date = base::Trim(line.substr(colon + 1));
    }
  }
  return size * n;
}

// Streams the body of a 200 answer to on_data, and otherwise collects it up to max_body. An error
// page therefore never reaches a line parser, even when on_data is set.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* st = static_cast<ExchangeState*>(ud);
  std::string_view chunk(data, size * n);
  if (st->ex->on_data && st->res->status == 200) {
    st->ex->on_data(chunk);
    return chunk.size();
  }
  // The min keeps the unsigned subtraction from wrapping. With a limit of 4096 and 4000 bytes
  // held, room is 96: a 200-byte chunk adds 96 bytes and stops the transfer, while a 96-byte chunk
  // fits and reading goes on.
  size_t room = st->ex->max_body - std::min(st->ex->max_body, st->res->body.size());
  st->res->body.append(chunk.substr(0, std::min(room, chunk.size())));
  if (chunk.size() > room) {
    st->body_full = true;
    return 0;  // read no further; the answer is complete enough
  }
  return chunk.size();
}

// Runs one exchange to its end on the calling thread. The multi interface is used for a single
// handle because its poll can be woken from another thread, which lets a stop request end a silent
// connection at once.
ExchangeResult Perform(Exchange& ex, std::stop_token stop) {
  GlobalInit();
  ExchangeResult res;
  CurlEasy easy = NewHTTPTransport(ex.url);
  if (!easy) {
    res.error = "curl init failed";
    return res;
  }
  CURL* e = easy.get();
  ExchangeState st{&ex, &res, e};
  curl_slist* hdrs = nullptr;
  for (const auto& h : ex.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(ex.connect_timeout));
  if (ex.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(ex.total_timeout));
  if (ex.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex.body.data());
    // The explicit size lets the body hold zero bytes; without it libcurl would measure the data
    // with strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, e);
  const base::Clock& clock = ex.clock ? *ex.clock : base::SystemClock::Instance();
  CURLcode done_code = CURLE_OK;
  bool done = false;
  {
    // curl_multi_wakeup may be called from any thread. The enclosing scope matters: the callback's
    // destructor waits for a running callback, so no wakeup can touch the multi handle once it is
    // cleaned up below.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          done_code = msg->data.result;
        }
      }
      // Completion is tested before the stop token and should_abort, so an answer that has fully
      // arrived is reported as such even if a stop request came in the same round.
      if (done || running == 0) break;
      if (stop.stop_requested()) {
        res.cancelled = true;
        break;
      }
      if (ex.should_abort && ex.should_abort(clock.Now(), res.headers_done)) {
        res.aborted = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, static_cast<int>(Millis(ex.poll_interval)), nullptr);
    }
  }
  // The easy handle is detached before its multi handle goes away. The header list is freed last
  // because libcurl only borrows it during the transfer.
  curl_multi_remove_handle(m, e);
  curl_multi_cleanup(m);
  curl_slist_free_all(hdrs);
  // A failure after the final headers keeps the status and leaves error empty, so only a transfer
  // that broke before them counts as no answer. The more specific errbuf text is preferred over
  // the generic one.
  if (done && done_code != CURLE_OK && !(done_code == CURLE_WRITE_ERROR && st.body_full)) {
    if (!res.headers_done) {
      res.status = 0;
      res.error = errbuf[0] ? errbuf : curl_easy_strerror(done_code);
    }
  }
  // Covers exchanges that ended without a libcurl error yet without final headers, chiefly those
  // cancelled or aborted while waiting.
  if (!res.headers_done && res.error.empty()) {
    res.status = 0;
    res.error = res.cancelled ? "context canceled" : res.aborted ? "no answer in time" : "no answer";
  }
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view TransportStateName(TransportState s) {
  switch (s) {
    case TransportState::kUnconfigured: return "disabled";
    case TransportState::kConfigInvalid: return "configInvalid";
    case TransportState::kReady: return "ready";
    case TransportState::kLive: return "live";
    case TransportState::kReconnecting: return "reconnecting";
    case TransportState::kRateLimited: return "rateLimited";
    case TransportState::kUnreachable: return "unreachable";
  }
  return "ready";
}

// Coarser than TransportStateName: an invalid configuration is reported as unreachable, and live
// is folded into ready.
std::string_view SignalingStateCode(TransportState s) {
  switch (s) {
    case TransportState::kUnconfigured: return "disabled";
    case TransportState::kConfigInvalid:
    case TransportState::kUnreachable: return "unreachable";
    case TransportState::kRateLimited: return "rateLimited";
    case TransportState::kReconnecting: return "reconnecting";
    case TransportState::kReady:
    case TransportState::kLive: return "ready";
  }
  return "ready";
}

void CurlEasyDeleter::operator()(CURL* e) const { curl_easy_cleanup(e); }

// Applies the settings shared by all handles made here. libcurl copies string options, so the
// local and temporary strings may go out of scope after each call.
void ConfigureOutboundHTTP(CURL* e, std::string_view url) {
  std::string u(url);
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  // Transfers run on several threads at once, and signal-based timeouts inside libcurl would
  // affect the whole process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx is handed back as a plain status, which the callers in this class treat as a failure;
  // the request and its Authorization header are not sent on to another location.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // This sets the lowest accepted version; later TLS versions can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // libcurl reads http_proxy for plain http; only an https URL may go
  // through the environment's proxy (HTTPS_PROXY / ALL_PROXY / NO_PROXY).
  if (!base::StartsWith(base::ToLower(u.substr(0, 8)), "https://")) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
}

// Returns a null handle if libcurl cannot create one, and callers must test for it as Perform
// does.
CurlEasy NewHTTPTransport(std::string_view url) {
  GlobalInit();
  CurlEasy e(curl_easy_init());
  if (e) ConfigureOutboundHTTP(e.get(), url);
  return e;
}

// ---------------------------------------------------------------------------

base::Result<std::unique_ptr<HTTPPubSubTransport>> HTTPPubSubTransport::New(std::string_view url,
                                                                            TransportOptions opts) {
  auto norm = profile::NormalizeSignalURLs(url);
  if (!norm.ok()) return norm.error();
  if (norm->off || norm->urls.empty()) return base::Err("signaling transport is disabled");
  if (norm->urls.size() != 1) return base::Err("signaling transport needs exactly one URL");
  const std::string& canon = norm->urls[0];
  size_t scheme_end = canon.find("://");
  if (scheme_end == std::string::npos) return base::Err("invalid signal URL");
  size_t auth_start = scheme_end + 3;
  size_t auth_end = canon.find('/', auth_start);
  if (auth_end == std::string::npos) auth_end = canon.size();
  std::string_view authority(canon.data() + auth_start, auth_end - auth_start);
  std::string auth_header;
  // Ends up without trailing slashes, because each request appends "/" and the topic itself.
  std::string clean = canon;
  // The last '@' separates credentials from host, so an unencoded '@' within the password does not
  // cut the host short.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    // The split comes before decoding, so an encoded colon stays inside its part: "u:a%3Ab" gives
    // user "u" and password "a:b". Without a colon, npos makes the whole text the user name and
    // the password stays empty.
    size_t colon = info.find(':');
    std::string user = PercentDecode(info.substr(0, colon));
    std::string pass = colon == std::string_view::npos ? "" : PercentDecode(info.substr(colon + 1));
    std::string cred = user + ":" + pass;
    auth_header = "Basic " + base::Base64StdEncode(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
    clean = canon.substr(0, auth_start) + std::string(authority.substr(at + 1)) +
            canon.substr(auth_end);
  }
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  std::string display = profile::DisplaySignalHost(canon);
  return std::unique_ptr<HTTPPubSubTransport>(
      new HTTPPubSubTransport(std::move(clean), std::move(display), std::move(auth_header), opts));
}

HTTPPubSubTransport::HTTPPubSubTransport(std::string clean, std::string display, std::string auth,
                                         TransportOptions opts)
    : cleanBaseURL(std::move(clean)),
      displayHost(std::move(display)),
      authHeader(std::move(auth)),
      opts_(opts),
      clock_(opts.clock ? *opts.clock : base::SystemClock::Instance()) {}

std::string HTTPPubSubTransport::Label(std::string_view fmt) const {
  return Format(fmt, displayHost);
}

// Caller must hold mu. The order is the priority: a bad configuration outranks everything, then a
// running back-off from either publishing or streaming, then the result of the last check, and
// last the stream's own state. Back-offs expire simply by comparison with now.
TransportState HTTPPubSubTransport::StateLocked(MonoTime now) const {
  if (streamState == TransportState::kConfigInvalid) return streamState;
  if (now < rateLimitedUntil || now < streamBackoffUntil) return TransportState::kRateLimited;
  // Before any stream, a check that reached nothing is the best knowledge.
  if (streamState == TransportState::kReady && checkUnanswered)
    return TransportState::kUnreachable;
  return streamState;
}

// The state is copied under the lock and the text is built after it is released, which keeps
// string work out of the critical section.
std::string HTTPPubSubTransport::StatusLabel() const {
  TransportState s;
  {
    std::lock_guard<std::mutex> lk(mu);
    s = StateLocked(clock_.Now());
  }
  switch (s) {
    case TransportState::kConfigInvalid: return "跨平台信令配置无效";
    case TransportState::kRateLimited: return Label("信令限流退避中 (%s)");
    case TransportState::kLive: return Label("加密信令实时待命 (%s)");
    case TransportState::kReconnecting: return Label("跨平台信令重连中 (%s)");
    case TransportState::kUnreachable: return Label("跨平台信令不可达 (%s)");
    default: return Label("跨平台信令就绪 (%s)");
  }
}

// A default MonoTime means no cooldown was set. Nothing has to clear the field on expiry; the
// server counts as healthy again from the instant the clock reaches it.
bool HTTPPubSubTransport::IsHealthy() const {
  std::lock_guard<std::mutex> lk(mu);
  return cooldownUntil == MonoTime{} || cooldownUntil <= clock_.Now();
}

TransportHealth HTTPPubSubTransport::Health() const {
  std::lock_guard<std::mutex> lk(mu);
  TransportHealth h;
  const MonoTime now = clock_.Now();
  h.state = StateLocked(now);
  h.healthy = cooldownUntil == MonoTime{} || cooldownUntil <= now;
  h.healthy_sources = h.healthy ? 1 : 0;
  h.total_sources = 1;
  h.last_publish_attempt = lastPublishAttempt;
  // Only the publish back-off is reported, since that is what makes PostMessage refuse. A stream
  // back-off shows up in state but does not hold up publishing.
  h.backoff_until = rateLimitedUntil > now ? rateLimitedUntil : MonoTime{};
  return h;
}

// Empty until a server time has been learned, so callers can tell an unknown offset from an offset
// of zero.
std::optional<base::Duration> HTTPPubSubTransport::ClockOffset() const {
  std::lock_guard<std::mutex> lk(mu);
  if (!clock.known()) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(clock.offset_sec()));
}

MonoTime HTTPPubSubTransport::LastClockSync() const {
  std::lock_guard<std::mutex> lk(mu);
  return clock.known() ? clock.last_sync() : MonoTime{};
}

// Takes mu itself, so it must not be called with the lock held; the mutex is not recursive.
void HTTPPubSubTransport::LearnClock(double server_unix) {
  std::lock_guard<std::mutex> lk(mu);
  clock.Learn(server_unix, clock_.UnixNow(), clock_.Now());
}

// A missing or unparsable date is ignored and leaves the current estimate as it was.
void HTTPPubSubTransport::LearnDateHeader(const std::string& date) {
  if (date.empty()) return;
  if (auto t = ParseHTTPDate(date)) LearnClock(static_cast<double>(*t));
}

// Turns the result of a publish into health. Two failures in a row change nothing visible; the
// third starts the cooldown.
void HTTPPubSubTransport::RecordOutcome(Outcome o) {
  std::lock_guard<std::mutex> lk(mu);
  const MonoTime now = clock_.Now();
  switch (o) {
    case Outcome::kOK:
      failures = 0;
      cooldownUntil = {};
      break;
    case Outcome::kRateLimited:
      // A 429 is still an answer, so the failure count restarts, but the server is set aside at
      // once. The max means a later call can lengthen the limit and never shorten it.
      failures = 0;
      cooldownUntil = now + opts_.timings.unhealthy_cooldown;
      rateLimitedUntil = std::max(rateLimitedUntil, cooldownUntil);
      break;
    case Outcome::kFailed:
      // The count is not reset when the cooldown runs out, so a single further failure starts the
      // next cooldown; it takes a success or a 429 to return to zero.
      if (++failures >= 3) cooldownUntil = now + opts_.timings.unhealthy_cooldown;
      break;
    case Outcome::kCancelled:
      break;  // lost a race or the relay stopped: says nothing about the server
  }
}

// Posts one sealed body and classifies the answer. With counts_for_health false the outcome leaves
// the health fields alone, but a running back-off still blocks the send and the attempt time is
// still recorded.
base::Status HTTPPubSubTransport::PostMessage(std::stop_token stop, const std::string& topic,
                                              const std::string& body, bool counts_for_health) {
  {
    std::lock_guard<std::mutex> lk(mu);
    const MonoTime now = clock_.Now();
    // Refused locally, with no request sent. It returns before lastPublishAttempt is touched, so
    // that field marks real attempts only.
    if (rateLimitedUntil != MonoTime{} && now < rateLimitedUntil) {
      return base::Err(Label("信令限流退避中 (%s)"));
    }
    lastPublishAttempt = now;
  }
  Exchange ex;
  ex.method = "POST";
  ex.url = cleanBaseURL + "/" + topic;
  ex.body = body;
  // The bare "Expect:" makes libcurl drop its own Expect header, which saves the wait for a 100
  // answer before the body is sent.
  ex.headers = {"Content-Type: text/plain; charset=utf-8", "Cache: yes", "Expect:"};
  if (!authHeader.empty()) ex.headers.push_back("Authorization: " + authHeader);
  // Capped so that connecting cannot be allowed more time than the whole publish.
  ex.connect_timeout = std::min(opts_.timings.connect_timeout, opts_.timings.publish_timeout);
  ex.total_timeout = opts_.timings.publish_timeout;
  ex.poll_interval = opts_.timings.poll_interval;
  ex.clock = &clock_;
  ExchangeResult r = Perform(ex, stop);
  // Tested first because a cancelled exchange may already hold a status, and that must not be
  // counted for or against the server.
  if (r.cancelled) {
    if (counts_for_health) RecordOutcome(Outcome::kCancelled);
    return base::Err("context canceled");
  }
  if (r.status == 0) {
    if (counts_for_health) RecordOutcome(Outcome::kFailed);
    return base::Err("信令发布失败：" + r.error);
  }
  // Learned before the status is judged: an error answer carries a usable server time as well.
  LearnDateHeader(r.date);
  if (r.status == 429) {
    if (counts_for_health) RecordOutcome(Outcome::kRateLimited);
    return base::Err("信令返回限流 (429)");
  }
  if (r.status >= 200 && r.status <= 299) {
    if (counts_for_health) RecordOutcome(Outcome::kOK);
    return base::OkStatus();
  }
  if (counts_for_health) RecordOutcome(Outcome::kFailed);
  return base::Err("信令发布失败 HTTP " + std::to_string(r.status));
}

base::Status HTTPPubSubTransport::PublishHostAdvertisement(std::stop_token stop,
                                                           std::span<const uint8_t> secret,
                                                           const HostAdvertisement& ad) {
  auto topic = ChannelTopic(ad.RelayID, secret, kChannelHost);
  if (!topic.ok()) return topic.error();
  const std::string text = ad.ToJsonText();
  // The size is worked out from the text length before sealing, so an oversized advertisement
  // costs neither encryption nor a request.
  if (EnvelopeTextSize(text.size()) > kMaxMessageBytes) {
    return base::Err("host advertisement exceeds the message limit");
  }
  auto body = SealEnvelopeText(text, secret);
  if (!body.ok()) return body.error();
  return PostMessage(stop, *topic, *body, true);
}

// Passes false for health: a knock that fails does not push the server towards its cooldown.
base::Status HTTPPubSubTransport::SendKnock(std::stop_token stop, std::string_view relayID,
                                            std::span<const uint8_t> secret,
                                            const KnockPayload& knock) {
  auto topic = ChannelTopic(relayID, secret, kChannelKnock);
  if (!topic.ok()) return topic.error();
  auto body = SealEnvelopeBase64URL(knock, secret);
  if (!body.ok()) return body.error();
  return PostMessage(stop, *topic, *body, false);
}

// Reads what the server has stored for the topic and returns the still sealed messages in the
// order received. An empty list is a success; errors are kept for cancellation, no answer and
// statuses other than 200.
base::Result<std::vector<std::string>> HTTPPubSubTransport::PollMessages(std::stop_token stop,
                                                                         const std::string& topic) {
  Exchange ex;
  ex.url = cleanBaseURL + "/" + topic + "/json?poll=1&since=all";
  ex.headers = {"Accept: application/x-ndjson, application/json"};
  if (!authHeader.empty()) ex.headers.push_back("Authorization: " + authHeader);
  ex.connect_timeout = opts_.timings.connect_timeout;
  ex.total_timeout = opts_.timings.publish_timeout;
  ex.poll_interval = opts_.timings.poll_interval;
  ex.clock = &clock_;
  std::vector<std::string> messages;
  // A chunk can end in the middle of a line, so the splitter has to live across calls of on_data.
  LineSplitter lines;
  ex.on_data = [&](std::string_view chunk) {
    lines.Feed(chunk, [&](std::string_view line) {
      auto ev = ParseNtfyEventLine(line);
      if (ev && ev->event == "message" && !ev->message.empty()) messages.push_back(ev->message);
    });
  };
  ExchangeResult r = Perform(ex, stop);
  if (r.cancelled) return base::Err("context canceled");
  if (r.status == 0) return base::Err("信令读取失败：" + r.error);
  LearnDateHeader(r.date);
  if (r.status != 200) return base::Err("信令读取失败 HTTP " + std::to_string(r.status));
  return messages;
}

base::Result<HostAdvertisement> HTTPPubSubTransport::FetchHostAdvertisement(
    std::stop_token stop, std::string_view relayID, std::span<const uint8_t> secret) {
  auto topic = ChannelTopic(relayID, secret, kChannelHost);
  if (!topic.ok()) return topic.error();
  auto msgs = PollMessages(stop, *topic);
  if (!msgs.ok()) return msgs.error();
  // Walks back from the last message received and skips those that do not open with this secret,
  // so foreign or damaged messages on the topic do not hide an earlier valid one.
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    auto ad = OpenEnvelopeBase64URL<HostAdvertisement>(*it, secret);
    if (ad.ok()) return ad;
  }
  return base::Err("no host advertisement");
}

// Reports whether the server answered separately from whether a valid advertisement was found: a
// reachable server with an empty topic gives answered 1 and advertisementFound false.
ServerCheck HTTPPubSubTransport::CheckServers(std::stop_token stop, std::string_view relayID,
                                              std::span<const uint8_t> secret) {
  ServerCheck c;
  c.total = 1;
  auto topic = ChannelTopic(relayID, secret, kChannelHost);
  if (!topic.ok()) {
    c.error = topic.error_text();
    return c;
  }
  auto msgs = PollMessages(stop, *topic);
  if (msgs.ok()) {
    c.answered = 1;
    for (auto it = msgs->rbegin(); it != msgs->rend() && !c.advertisementFound; ++it)
      c.advertisementFound = OpenEnvelopeBase64URL<HostAdvertisement>(*it, secret).ok();
  } else {
    c.error = msgs.error_text();
  }
  // A cancelled read says nothing about the server.
  if (!stop.stop_requested()) {
    std::lock_guard<std::mutex> lk(mu);
    // StateLocked reads this to report unreachable before any stream. A non-200 status counts as
    // unanswered here too, because PollMessages fails on it.
    checkUnanswered = !msgs.ok();
  }
  return c;
}

base::Result<KnockPayload> HTTPPubSubTransport::FetchKnock(std::stop_token stop,
                                                           std::string_view relayID,
                                                           std::span<const uint8_t> secret) {
  auto topic = ChannelTopic(relayID, secret, kChannelKnock);
  if (!topic.ok()) return topic.error();
  auto msgs = PollMessages(stop, *topic);
  if (!msgs.ok()) return msgs.error();
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    auto k = OpenEnvelopeBase64URL<KnockPayload>(*it, secret);
    if (k.ok()) return k;
  }
  return base::Err("no knock");
}

// Runs one streaming connection until it ends, is stopped or goes silent. It never retries;
// WatchKnocks decides on the delay from the status and got_events returned here. Callbacks run on
// this thread, inside Perform.
HTTPPubSubTransport::StreamResult HTTPPubSubTransport::RunStream(std::stop_token stop,
                                                                 const std::string& topic,
                                                                 const std::vector<uint8_t>& secret,
                                                                 const KnockCallback& on_knock) {
  StreamResult out;
  const auto& t = opts_.timings;
  Exchange ex;
  // The 30 s replay covers knocks that were sent while the stream was reconnecting, at the price
  // of delivering some of them twice.
  ex.url = cleanBaseURL + "/" + topic + "/json?since=30s";
  ex.headers = {"Accept: application/x-ndjson, application/json", "Cache-Control: no-cache"};
  if (!authHeader.empty()) ex.headers.push_back("Authorization: " + authHeader);
  ex.connect_timeout = t.connect_timeout;
  ex.poll_interval = t.poll_interval;
  ex.clock = &clock_;
  const MonoTime start = clock_.Now();
  MonoTime last_line = start;
  ex.on_headers = [&](long, const std::string& date) {
    LearnDateHeader(date);
    last_line = clock_.Now();  // the watchdog runs from the answer on
  };
  LineSplitter lines;
  ex.on_data = [&](std::string_view chunk) {
    lines.Feed(chunk, [&](std::string_view line) {
      // Set before parsing, so any complete line, even an unknown one, proves the connection
      // alive.
      last_line = clock_.Now();
      auto ev = ParseNtfyEventLine(line);
      if (!ev) return;
      if (ev->event == "open") {
        out.got_events = true;
        // LearnClock locks mu, so it has to come before the lock_guard below; swapping the two
        // would deadlock.
        if (ev->time > 0) LearnClock(static_cast<double>(ev->time));
        std::lock_guard<std::mutex> lk(mu);
        if (streamState != TransportState::kConfigInvalid) streamState = TransportState::kLive;
      } else if (ev->event == "keepalive") {
        out.got_events = true;
        if (ev->time > 0) LearnClock(static_cast<double>(ev->time));
      } else if (ev->event == "message") {
        // A message's time is when it was stored; it may be replayed, so it
        // never moves the clock.
        out.got_events = true;
        if (ev->message.empty()) return;
        // Decrypting and calling on_knock happen without mu held, so the callback may query this
        // transport's status.
        auto knock = OpenEnvelopeBase64URL<KnockPayload>(ev->message, secret);
        if (knock.ok() && on_knock) on_knock(*knock);
      }
    });
  };
  // Two limits in turn: until the headers arrive the time runs from the start of the exchange,
  // afterwards from the last line. A long stream therefore lives on as long as lines keep coming.
  ex.should_abort = [&](MonoTime now, bool headers_done) {
    if (!headers_done) return now - start >= t.header_timeout;
    return now - last_line >= t.line_watchdog;
  };
  ExchangeResult r = Perform(ex, stop);
  out.status = r.status;
  if (r.status != 200) out.got_events = false;
  return out;
}

// Blocks until stop is requested, or returns at once if no topic can be derived, which marks the
// configuration invalid for good. Everything else is retried.
void HTTPPubSubTransport::WatchKnocks(std::stop_token stop, std::string relayID,
                                      std::vector<uint8_t> secret, KnockCallback on_knock) {
  auto topic = ChannelTopic(relayID, secret, kChannelKnock);
  if (!topic.ok()) {
    std::lock_guard<std::mutex> lk(mu);
    streamState = TransportState::kConfigInvalid;
    return;
  }
  const auto& t = opts_.timings;
  base::Duration delay = t.reconnect_initial;
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  while (!stop.stop_requested()) {
    const MonoTime began = clock_.Now();
    StreamResult r = RunStream(stop, *topic, secret, on_knock);
    if (stop.stop_requested()) return;
    const MonoTime now = clock_.Now();
    // Only a stream that both delivered events and lasted long enough resets the delay. One that
    // opens and drops straight away keeps backing off, so a flapping server is not hammered.
    if (r.got_events && now - began >= t.stable_stream) {
      delay = t.reconnect_initial;
    } else if (r.status == 429) {
      // Raises a short delay to the rate-limit minimum but keeps a longer one that has already
      // built up.
      delay = std::max(delay, t.rate_limit_backoff);
      std::lock_guard<std::mutex> lk(mu);
      streamState = TransportState::kReconnecting;
      // Rate-limited only while this back-off lasts.
      streamBackoffUntil = now + delay;
    } else {
      std::lock_guard<std::mutex> lk(mu);
      streamState = TransportState::kReconnecting;
    }
    {
      std::unique_lock<std::mutex> lk(wait_mu);
      // The predicate never holds, so the wait ends by timeout or by a stop request, and the check
      // after it tells the two apart. The condition variable is there to make the sleep
      // interruptible.
      if (wait_cv.wait_for(lk, stop, delay, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    // Doubles up to the cap. With an initial delay of 2 s and a cap of 10 s, repeated failures
    // wait 2, 4, 8, 10 and 10 s.
    delay = std::min(2 * delay, t.reconnect_max);
  }
}

// ---------------------------------------------------------------------------

MultiHTTPPubSubTransport::MultiHTTPPubSubTransport(
    std::vector<std::unique_ptr<HTTPPubSubTransport>> transports)
    : transports_(std::move(transports)) {}

// Speaks for the first healthy server, or for the first in the list if none is healthy. With two
// or more servers the healthy count is added, for example [1/2].
std::string MultiHTTPPubSubTransport::StatusLabel() const {
  if (transports_.empty()) return "跨平台信令未配置";
  const HTTPPubSubTransport* pick = nullptr;
  size_t healthy = 0;
  for (const auto& t : transports_) {
    if (t->IsHealthy()) {
      healthy++;
      if (!pick) pick = t.get();
    }
  }
  if (!pick) pick = transports_.front().get();
  std::string label = pick->StatusLabel();
  if (transports_.size() < 2) return label;
  return label + " [" + std::to_string(healthy) + "/" + std::to_string(transports_.size()) +
         " 源可用]";
}

bool MultiHTTPPubSubTransport::IsHealthy() const {
  for (const auto& t : transports_) {
    if (t->IsHealthy()) return true;
  }
  return false;
}

// Merges the servers into one picture: healthy if at least one is, with the state taken from the
// first healthy server that is not unreachable, then from a healthy unreachable one, then from the
// first in the list.
TransportHealth MultiHTTPPubSubTransport::Health() const {
  TransportHealth h;
  h.total_sources = transports_.size();
  h.healthy_sources = 0;
  if (transports_.empty()) {
    h.state = TransportState::kUnconfigured;
    h.healthy = false;
    return h;
  }
  std::optional<TransportHealth> pick, pickUnreachable;
  MonoTime backoff_min{};
  bool all_backoff = true;
  for (const auto& t : transports_) {
    TransportHealth one = t->Health();
    if (one.healthy) {
      h.healthy_sources++;
      // A server a check could not reach does not speak for the others.
      if (one.state == TransportState::kUnreachable) {
        if (!pickUnreachable) pickUnreachable = one;
      } else if (!pick) {
        pick = one;
      }
    }
    h.last_publish_attempt = std::max(h.last_publish_attempt, one.last_publish_attempt);
    // One server without a back-off means publishing can go ahead now, so no time is reported. If
    // all are backing off, the earliest end counts: 40 s and 25 s from now give 25 s.
    if (one.backoff_until == MonoTime{}) {
      all_backoff = false;
    } else if (backoff_min == MonoTime{} || one.backoff_until < backoff_min) {
      backoff_min = one.backoff_until;
    }
  }
  if (!pick) pick = pickUnreachable;
  if (!pick) pick = transports_.front()->Health();
  h.state = pick->state;
  h.healthy = h.healthy_sources > 0;
  h.backoff_until = all_backoff ? backoff_min : MonoTime{};
  return h;
}

// Takes the offset from the server synchronised most recently and does not average; on a tie the
// earlier one in the list is kept.
std::optional<base::Duration> MultiHTTPPubSubTransport::ClockOffset() const {
  std::optional<base::Duration> best;
  MonoTime best_at{};
  for (const auto& t : transports_) {
    auto off = t->ClockOffset();
    if (!off) continue;
    MonoTime at = t->LastClockSync();
    if (!best || at > best_at) {
      best = off;
      best_at = at;
    }
  }
  return best;
}

// Runs op on all healthy servers at once and succeeds with the first success, cancelling the rest.
// It returns an error only after every candidate has failed.
template <typename Op>
base::Status MultiHTTPPubSubTransport::Race(std::stop_token stop, Op op) {
  std::vector<HTTPPubSubTransport*> candidates;
  for (const auto& t : transports_) {
    if (t->IsHealthy()) candidates.push_back(t.get());
  }
  if (candidates.empty()) {
    // With no healthy server all are tried: a cooldown affects preference and does not block
    // sending.
    for (const auto& t : transports_) candidates.push_back(t.get());
  }
  if (candidates.empty()) return base::Err("no signaling transport configured");
  // A lone candidate runs on the caller's thread with the caller's own token, with no threads
  // started.
  if (candidates.size() == 1) return op(*candidates[0], stop);

  std::stop_source race;
  // Links the caller's token to the internal one, so tasks watch a single token that fires both on
  // outside cancellation and on a win.
  std::stop_callback forward(stop, [&race] { race.request_stop(); });
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
  bool success = false;
  std::optional<base::Error> last_error;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(candidates.size());
    for (HTTPPubSubTransport* c : candidates) {
      // c is captured by value because the loop variable changes, while the rest is captured by
      // reference, which holds since the tasks are joined before those locals go away.
      tasks.emplace_back([&, c] {
        base::Status s = op(*c, race.get_token());
        std::lock_guard<std::mutex> lk(mu);
        finished++;
        if (s.ok()) {
          success = true;
          // Losers then end as cancelled, which RecordOutcome ignores, so losing the race does not
          // harm a server's health.
          race.request_stop();
        } else {
          last_error = s.error();
        }
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return success || finished == candidates.size(); });
    if (success) race.request_stop();
    // Tasks still running need this mutex to report their result, so it must be free before the
    // join.
    lk.unlock();
  }  // joins every task; the losers end within one poll interval
  if (success) return base::OkStatus();
  return last_error ? *last_error : base::Err("context canceled");
}

base::Status MultiHTTPPubSubTransport::PublishHostAdvertisement(std::stop_token stop,
                                                                std::span<const uint8_t> secret,
                                                                const HostAdvertisement& ad) {
  return Race(stop, [&](HTTPPubSubTransport& t, std::stop_token s) {
    return t.PublishHostAdvertisement(s, secret, ad);
  });
}

base::Status MultiHTTPPubSubTransport::SendKnock(std::stop_token stop, std::string_view relayID,
                                                 std::span<const uint8_t> secret,
                                                 const KnockPayload& knock) {
  // A phone wants its knock on every server the relay may be watching.
  if (transports_.empty()) return base::Err("no signaling transport configured");
  std::optional<base::Error> err;
  bool any = false;
  for (const auto& t : transports_) {
    // Servers are tried one after another and a failure does not stop the loop. One success is
    // enough for an overall success; otherwise the last error is returned.
    auto s = t->SendKnock(stop, relayID, secret, knock);
    if (s.ok()) {
      any = true;
    } else {
      err = s.error();
    }
  }
  if (any) return base::OkStatus();
  return *err;
}

// Asks every server and keeps the advertisement with the greatest UpdatedAt, since one of them may
// hold an outdated copy. On equal values the earlier server's copy stays, and errors matter only
// if none was found.
base::Result<HostAdvertisement> MultiHTTPPubSubTransport::FetchHostAdvertisement(
    std::stop_token stop, std::string_view relayID, std::span<const uint8_t> secret) {
  std::optional<HostAdvertisement> best;
  std::optional<base::Error> err;
  for (const auto& t : transports_) {
    auto ad = t->FetchHostAdvertisement(stop, relayID, secret);
    if (!ad.ok()) {
      err = ad.error();
    } else if (!best || ad->UpdatedAt > best->UpdatedAt) {
      best = *ad;
    }
  }
  if (best) return *best;
  return err ? *err : base::Err("no signaling transport configured");
}

ServerCheck MultiHTTPPubSubTransport::CheckServers(std::stop_token stop, std::string_view relayID,
                                                   std::span<const uint8_t> secret) {
  // Sized up front so that the element addresses stay fixed. Each task writes only its own slot,
  // so no lock is needed.
  std::vector<ServerCheck> each(transports_.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < transports_.size(); i++) {
      HTTPPubSubTransport* tp = transports_[i].get();
      ServerCheck* out = &each[i];
      // The captured relayID and secret are views of the caller's data; they remain valid because
      // the threads are joined before this function returns.
      tasks.emplace_back(
          [tp, out, stop, relayID, secret] { *out = tp->CheckServers(stop, relayID, secret); });
    }
  }  // joins; each read ends within the publish time limit
  ServerCheck c;
  for (const ServerCheck& one : each) {
    c.total += one.total;
    c.answered += one.answered;
    c.advertisementFound = c.advertisementFound || one.advertisementFound;
    // The last non-empty error in list order remains, even when other servers answered.
    if (!one.error.empty()) c.error = one.error;
  }
  return c;
}

// Returns the first knock found in list order and does not look for the newest across servers;
// later servers are asked only if earlier ones had none.
base::Result<KnockPayload> MultiHTTPPubSubTransport::FetchKnock(std::stop_token stop,
                                                                std::string_view relayID,
                                                                std::span<const uint8_t> secret) {
  std::optional<base::Error> err;
  for (const auto& t : transports_) {
    auto k = t->FetchKnock(stop, relayID, secret);
    if (k.ok()) return k;
    err = k.error();
  }
  return err ? *err : base::Err("no signaling transport configured");
}

// Runs one watcher thread per server and blocks until all of them return. on_knock is called from
// those threads, so calls for different knocks can overlap and the callback must cope with that.
void MultiHTTPPubSubTransport::WatchKnocks(std::stop_token stop, std::string relayID,
                                           std::vector<uint8_t> secret, KnockCallback on_knock) {
  // The same knock arrives once per server; deliver it once. The memory
  // covers the servers' 30 s replay on reconnect and much more.
  auto seen = std::make_shared<SeenKnocks>();
  const base::Clock& clock = base::SystemClock::Instance();
  KnockCallback once = [seen, &clock, on_knock](const KnockPayload& k) {
    std::string id = base::Trim(k.KnockID);
    // A knock whose trimmed id is empty cannot be recognised again, so it is delivered every time
    // it arrives.
    if (!id.empty() && !seen->FirstSeen(id, clock.Now())) return;
    if (on_knock) on_knock(k);
  };
  std::vector<std::jthread> tasks;
  for (const auto& t : transports_) {
    HTTPPubSubTransport* tp = t.get();
    tasks.emplace_back([tp, stop, relayID, secret, once] { tp->WatchKnocks(stop, relayID, secret, once); });
  }
  // Destroying a jthread requests stop only on its own token, which these lambdas do not use. The
  // watchers end through the caller's stop, and this line waits for that.
  tasks.clear();  // joins
}

// Builds one transport per normalised URL. A single unusable URL fails the whole call and releases
// those already built, so a partly working list is never returned.
base::Result<std::unique_ptr<Transport>> NewTransport(std::string_view signalURL,
                                                      TransportOptions opts) {
  auto norm = profile::NormalizeSignalURLs(signalURL);
  if (!norm.ok()) return norm.error();
  if (norm->off || norm->urls.empty()) return base::Err("signaling transport is disabled");
  std::vector<std::unique_ptr<HTTPPubSubTransport>> list;
  for (const auto& u : norm->urls) {
    auto t = HTTPPubSubTransport::New(u, opts);
    if (!t.ok()) return t.error();
    list.push_back(std::move(*t));
  }
  // With one server the wrapper is skipped, so calls avoid the merging and duplicate filtering
  // that several servers need.
  if (list.size() == 1) return std::unique_ptr<Transport>(std::move(list.front()));
  return std::unique_ptr<Transport>(new MultiHTTPPubSubTransport(std::move(list)));
}

}  // namespace ombrix::signaling
