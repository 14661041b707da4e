/*
 * Runs the client's subcommands: kCommands maps a name to a function that takes the parsed
 * options, prints its results and returns the process exit code. Probe and Bench begin with
 * Connect, which loads the pairing and probes its endpoints in turn; Ping, List and Wake begin
 * with ConnectAndHello, which adds a session handshake with the endpoint that answered. Both leave
 * the reason for a missing answer in g_why, which the commands hand to PrintError, so it has to be
 * read before another connect. With the json option results go out as one JSON object per line,
 * started by Typed or WithType; otherwise they are plain text.
 */
#include "phone/commands.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "discovery/wake.h"
#include "phone/client.h"
#include "protocol/wire.h"

namespace ombrix::phone {

namespace pr = ombrix::protocol;

// Gives def when the key is absent, has no leading number or does not fit a long, so a bad value
// acts as if the option were not given.
long CommonOptions::GetInt(const std::string& k, long def) const {
  auto it = values.find(k);
  if (it == values.end()) return def;
  try {
    // Base 0 lets the prefix choose the base: "0x7F" gives 127 and "010" gives 8. Text after the
    // number is ignored, so "200ms" gives 200.
    return std::stol(it->second, nullptr, 0);
  } catch (...) {
    return def;
  }
}

base::OrderedJson Typed(const char* type) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = type;
  return j;
}

base::OrderedJson WithType(const char* type, const base::OrderedJson& body) {
  base::OrderedJson j = Typed(type);
  if (body.is_object()) {
    for (const auto& [k, v] : body.items()) {
      // The body's own "type" is dropped so that the caller's wins: "wake" with
      // {"type":"x","ok":true} gives {"type":"wake","ok":true}.
      if (k != "type") j[k] = v;
    }
  } else {
    j[type] = body;
  }
  return j;
}

namespace {

// Keeps the fraction, unlike a cast to Millis: 1500 microseconds give 1.5.
double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How long to wait for the answer to a request in an open session. It is separate from --timeout,
// which covers probes, handshakes and pings, and each command passes its own default.
Millis ReplyTimeout(const CommonOptions& o, long def) { return Millis(o.GetInt("reply-timeout", def)); }

// In JSON mode the error goes to stdout as one more record, so a reader of that stream sees the
// failure too; text errors go to stderr. The "reason" key is left out for kNone.
void PrintError(const CommonOptions& o, const std::string& what, NoAnswer why = NoAnswer::kNone) {
  if (o.json) {
    base::OrderedJson j = Typed("error");
    j["ok"] = false;
    j["error"] = what;
    if (why != NoAnswer::kNone) j["reason"] = NoAnswerName(why);
    std::printf("%s\n", base::DumpJson(j).c_str());
  } else {
    std::fprintf(stderr, "ombrix-phone: %s\n", what.c_str());
  }
}

// The client whose probe was answered, owned here, with that probe's reply.
struct Connected {
  std::unique_ptr<PhoneClient> client;
  ProbeReply probe;
};

// Why the last Connect / ConnectAndHello failed, for the error record.
NoAnswer g_why = NoAnswer::kNone;

// Loads the pairing and finds the first target that answers a probe.
base::Result<Connected> Connect(const CommonOptions& o) {
  auto pairing = LoadPairing(o.pairing);
  if (!pairing.ok()) return pairing.error();
  std::vector<network::UDPEndpoint> targets;
  // --to replaces the pairing's endpoints instead of adding to them. The pairing is still loaded
  // first, since opening a client needs it.
  if (o.values.count("to")) {
    auto ep = network::UDPEndpoint::Parse(o.Get("to", ""));
    if (!ep) return base::Err("--to wants HOST:PORT with a numeric host");
    targets.push_back(*ep);
  } else {
    targets = PairingTargets(*pairing);
  }
  if (targets.empty()) return base::Err("the pairing has no numeric endpoint; use --to");
  Millis timeout(o.GetInt("timeout", 1000));
  std::string errors;
  g_why = NoAnswer::kNone;
  for (const auto& t : targets) {
    // Each target gets a client of its own, destroyed at the end of the round if its probe fails.
    // A failed Open ends the search at once; only a failed Probe moves on to the next target.
    auto c = PhoneClient::Open(*pairing, t, nullptr,
                               static_cast<uint16_t>(o.GetInt("local-port", 0)));
    if (!c.ok()) return c.error();
    auto p = (*c)->Probe(timeout, static_cast<int>(o.GetInt("attempts", 2)));
    if (p.ok()) return Connected{std::move(*c), std::move(*p)};
    // Read now, while the client still exists. With several targets g_why ends up with the last
    // one's reason, while errors joins the texts of all of them with "; ".
    g_why = (*c)->lastNoAnswer();
    errors += (errors.empty() ? "" : "; ") + p.error_text();
  }
  return base::Err(errors);
}

// Opens a session on the client that Connect found, so the probe and the handshake use the same
// client and endpoint.
base::Result<Connected> ConnectAndHello(const CommonOptions& o) {
  auto c = Connect(o);
  if (!c.ok()) return c;
  HelloOptions h;
  h.clientName = o.Get("name", "ombrix-phone");
  h.capabilities = static_cast<uint16_t>(o.GetInt("caps", 0x7F));
  h.requestedSize = static_cast<uint16_t>(o.GetInt("size", 0));
  // The default is 3 tries here and 2 for the probe, but a given --attempts or --timeout applies
  // to both.
  auto s = c->client->Hello(h, Millis(o.GetInt("timeout", 1000)),
                            static_cast<int>(o.GetInt("attempts", 3)));
  if (!s.ok()) {
    // The return below destroys the client, so its reason is saved first.
    g_why = c->client->lastNoAnswer();
    return s.error();
  }
  return c;
}

// Shows the relay's status from the probe reply alone; no session is opened, so there is no Bye
// either.
int Probe(const CommonOptions& o) {
  auto c = Connect(o);
  if (!c.ok()) {
    PrintError(o, c.error_text(), g_why);
    return 1;
  }
  const base::Json& st = c->probe.status;
  if (o.json) {
    base::OrderedJson j = Typed("probe");
    j["ok"] = true;
    j["relay"] = c->client->relay().ToString();
    j["rttMs"] = Ms(c->probe.rtt);
    // Parsed from the raw text into the ordered type, to show the keys as the relay sent them. The
    // false turns exceptions off, so a malformed status does not throw here.
    j["status"] = base::OrderedJson::parse(c->probe.statusJson, nullptr, false);
    std::printf("%s\n", base::DumpJson(j).c_str());
    return 0;
  }
  // Gives an empty string when the key is absent or not a string. The type is checked first
  // because get would throw on a mismatch.
  auto str = [&](const char* k) { return st.contains(k) && st[k].is_string() ? st[k].get<std::string>() : ""; };
  std::printf("relay:        %s\n", str("name").c_str());
  std::printf("address:      %s (rtt %.2f ms)\n", c->client->relay().ToString().c_str(), Ms(c->probe.rtt));
  std::printf("port:         %lld\n", st.contains("port") && st["port"].is_number() ? st["port"].get<long long>() : 0LL);
  long long caps = st.contains("capabilities") && st["capabilities"].is_number() ? st["capabilities"].get<long long>() : 0;
  std::printf("capabilities: 0x%02llx\n", caps);
  std::printf("version:      %s\n", str("relayVersion").c_str());
  if (!str("lanIPv4").empty()) std::printf("lan IPv4:     %s\n", str("lanIPv4").c_str());
  if (st.contains("globalIPv6s") && st["globalIPv6s"].is_array())
    for (const auto& a : st["globalIPv6s"]) if (a.is_string()) std::printf("IPv6:         %s\n", a.get<std::string>().c_str());
  if (!str("externalIPv4").empty()) std::printf("external:     %s\n", str("externalIPv4").c_str());
  if (st.contains("hosts") && st["hosts"].is_array()) {
    std::printf("consoles:     %zu\n", st["hosts"].size());
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw and end the command.
    for (const auto& h : st["hosts"]) std::printf("  %s\n", h.dump(-1, ' ', false, base::Json::error_handler_t::replace).c_str());
  }
  return 0;
}

// Sends the pings one after another over one session and prints each result as it is known, then a
// summary.
int Ping(const CommonOptions& o) {
  auto c = ConnectAndHello(o);
  if (!c.ok()) {
    PrintError(o, c.error_text(), g_why);
    return 1;
  }
  long count = o.GetInt("count", 5);
  Millis interval(o.GetInt("interval", 200));
  const auto& s = c->client->session();
  if (!o.json)
    std::printf("session %016" PRIx64 " with %s, capabilities 0x%02x, datagram size %u\n", s.id,
                c->client->relay().ToString().c_str(), s.capabilities, s.acceptedSize);
  int lost = 0;
  std::vector<double> rtts;
  for (long i = 0; i < count; i++) {
    auto r = c->client->Ping(Millis(o.GetInt("timeout", 1000)));
    if (r.ok()) {
      rtts.push_back(Ms(r->rtt));
      if (o.json) {
        base::OrderedJson j = Typed("reply");
        j["seq"] = i;
        j["rttMs"] = Ms(r->rtt);
        if (r->relayClockMs) j["relayClockMs"] = *r->relayClockMs;
        std::printf("%s\n", base::DumpJson(j).c_str());
      } else {
        // The temporary string behind c_str() lives until the end of the whole printf call, so the
        // pointer stays valid while it is used.
        std::printf("reply %ld: %.3f ms%s\n", i, Ms(r->rtt),
                    r->relayClockMs ? (" relay clock " + std::to_string(*r->relayClockMs) + " ms").c_str() : "");
      }
    } else {
      lost++;
      // Taken right after the failed ping, before the polling below gives the client more to do.
      NoAnswer why = c->client->lastNoAnswer();
      if (o.json) {
        base::OrderedJson j = Typed("timeout");
        j["seq"] = i;
        j["reason"] = NoAnswerName(why);
        j["error"] = r.error_text();
        std::printf("%s\n", base::DumpJson(j).c_str());
      } else {
        std::printf("reply %ld: %s\n", i, why == NoAnswer::kSilent ? "timeout" : r.error_text().c_str());
      }
    }
    // The pause between pings is spent polling, so the client goes on being served instead of
    // sleeping. There is no pause after the last ping.
    if (i + 1 < count) {
      base::MonoTime until = base::MonoClock::now() + interval;
      while (base::MonoClock::now() < until) c->client->Poll(Millis(5));
    }
  }
  c->client->Bye();
  std::sort(rtts.begin(), rtts.end());
  // The upper middle value for an even number of replies: with 4 replies it is index 2, the third
  // smallest. With no replies it is 0.
  double med = rtts.empty() ? 0 : rtts[rtts.size() / 2];
  if (o.json) {
    base::OrderedJson j = Typed("summary");
    j["ok"] = lost == 0;
    j["sent"] = count;
    j["lost"] = lost;
    j["medianMs"] = med;
    std::printf("%s\n", base::DumpJson(j).c_str());
  } else {
    std::printf("%ld sent, %d lost, median %.3f ms\n", count, lost, med);
  }
  // Partial loss still exits with 0, though the JSON summary then has "ok" false; losing every
  // ping gives 1.
  return lost == count ? 1 : 0;
}

// Measures two things in turn: full handshakes, each with a new client, and then pings over a
// single session.
int Bench(const CommonOptions& o) {
  // Loaded here as well as in Connect, which does not hand its copy back, because the clients
  // opened below need it.
  auto pairing = LoadPairing(o.pairing);
  if (!pairing.ok()) {
    PrintError(o, pairing.error_text());
    return 1;
  }
  auto c = Connect(o);
  if (!c.ok()) {
    PrintError(o, c.error_text(), g_why);
    return 1;
  }
  // The endpoint that answered the probe, so the timed runs do not include the search for one.
  network::UDPEndpoint target = c->client->relay();
  long n = o.GetInt("count", 200);
  Millis timeout(o.GetInt("timeout", 1000));
  int failed = 0;
  auto t0 = base::MonoClock::now();
  // The time for a round covers opening the client, the handshake and the Bye. Failed handshakes
  // also count in the rate, with the time they spent waiting.
  for (long i = 0; i < n; i++) {
    auto cl = PhoneClient::Open(*pairing, target);
    if (!cl.ok()) return 1;
    HelloOptions h;
    h.clientName = "bench";
    if (!(*cl)->Hello(h, timeout, 2).ok()) failed++;
    (*cl)->Bye();
  }
  double hs_secs = std::chrono::duration<double>(base::MonoClock::now() - t0).count();
  // Ping rate over one session, one ping in flight at a time.
  auto cl = PhoneClient::Open(*pairing, target);
  if (!cl.ok()) return 1;
  HelloOptions h;
  h.clientName = "bench";
  if (!(*cl)->Hello(h, timeout, 3).ok()) {
    PrintError(o, "no session for the ping run");
    return 1;
  }
  long pings = o.GetInt("pings", 2000);
  std::vector<double> rtts;
  rtts.reserve(static_cast<size_t>(pings));
  auto p0 = base::MonoClock::now();
  for (long i = 0; i < pings; i++) {
    auto r = (*cl)->Ping(timeout);
    // A lost ping adds its waiting time to the run but no sample, so the rate below is replies per
    // second, and the percentiles cover answered pings only.
    if (r.ok()) rtts.push_back(Ms(r->rtt));
  }
  double p_secs = std::chrono::duration<double>(base::MonoClock::now() - p0).count();
  (*cl)->Bye();
  std::sort(rtts.begin(), rtts.end());
  // Picks from the sorted samples by position: with 50 of them, 0.99 gives 49.5, cut to index 49,
  // the last. The min keeps a q of 1 inside the array.
  auto pct = [&](double q) { return rtts.empty() ? 0.0 : rtts[std::min(rtts.size() - 1, static_cast<size_t>(q * rtts.size()))]; };
  if (o.json) {
    base::OrderedJson j = Typed("bench");
    j["handshakes"] = n;
    j["handshakeFailures"] = failed;
    j["handshakesPerSec"] = n / hs_secs;
    j["pings"] = pings;
    j["pingReplies"] = rtts.size();
    j["pingsPerSec"] = rtts.size() / p_secs;
    j["pingP50Ms"] = pct(0.5);
    j["pingP99Ms"] = pct(0.99);
    std::printf("%s\n", base::DumpJson(j).c_str());
  } else {
    std::printf("handshakes: %ld in %.3f s = %.0f/s (%d failed)\n", n, hs_secs, n / hs_secs, failed);
    std::printf("pings:      %zu/%ld in %.3f s = %.0f/s, rtt p50 %.3f ms p99 %.3f ms\n", rtts.size(), pings,
                p_secs, rtts.size() / p_secs, pct(0.5), pct(0.99));
  }
  return failed == n ? 1 : 0;
}

// JSON: the relay's object with "type" = what in front of its keys; any
// other body (the console list is an array) under the key named what.
void PrintMessage(const CommonOptions& o, const char* what, const pr::DeliveredMessage& m) {
  std::string body(m.Body.begin(), m.Body.end());
  if (o.json) {
    auto j = base::OrderedJson::parse(body, nullptr, false);
    // A body that is not JSON becomes a JSON string, which WithType then wraps: "abc" under "wake"
    // prints {"type":"wake","wake":"abc"}.
    if (j.is_discarded()) j = body;
    std::printf("%s\n", base::DumpJson(WithType(what, j)).c_str());
  } else {
    std::printf("%s: %s\n", what, base::RepairUTF8(body).c_str());
  }
}

// One line per console: address, state, kind, name, host id (JSON: the
// message). Flushed, so a reader of a file sees each list as it comes.
void PrintConsoleList(const CommonOptions& o, const pr::DeliveredMessage& m) {
  if (o.json) {
    PrintMessage(o, "consoles", m);
  } else {
    auto list = base::ParseJson(std::string(m.Body.begin(), m.Body.end()));
    // An answer that is not a JSON array is printed whole, so that unexpected content can still be
    // seen.
    if (!list || !list->is_array()) {
      PrintMessage(o, "consoles", m);
    } else if (list->empty()) {
      std::printf("no consoles\n");
    } else {
      auto text = [](const base::Json& c, const char* k) {
        // A missing or non-string field prints as empty, so one odd entry does not stop the list.
        return c.is_object() && c.contains(k) && c[k].is_string() ? base::RepairUTF8(c[k].get<std::string>()) : std::string();
      };
      for (const base::Json& c : *list) {
        std::printf("%-15s  %-7s  %-3s  %s (%s)%s\n", text(c, "ip").c_str(), text(c, "state").c_str(),
                    text(c, "kind").c_str(), text(c, "name").c_str(), text(c, "hostID").c_str(),
                    text(c, "runningAppName").empty() ? "" : ("  playing " + text(c, "runningAppName")).c_str());
      }
    }
  }
  std::fflush(stdout);
}

// Prints the answer to one list request, then with --follow SECONDS goes on printing lists that
// come without a new request.
int List(const CommonOptions& o) {
  auto c = ConnectAndHello(o);
  if (!c.ok()) {
    PrintError(o, c.error_text(), g_why);
    return 1;
  }
  auto m = c->client->Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList,
                              ReplyTimeout(o, 3000));
  if (!m.ok()) {
    PrintError(o, m.error_text());
    return 1;
  }
  PrintConsoleList(o, *m);
  // --follow: later lists (a list request's scan sends a second one when it
  // changed the list), each printed as it comes.
  const auto until = base::MonoClock::now() + std::chrono::seconds(o.GetInt("follow", 0));
  while (base::MonoClock::now() < until) {
    // Each wait gets only the time that is left, so lists that keep coming cannot stretch the
    // total.
    auto left = std::chrono::duration_cast<Millis>(until - base::MonoClock::now());
    auto next = c->client->WaitMessage(pr::kChannelControl, pr::kCtrlConsoleList, left);
    // A wait that fails, by running out of time or otherwise, ends the following; the command
    // still exits with 0 because the first list was printed.
    if (!next.ok()) break;
    if (!o.json) std::printf("--\n");
    PrintConsoleList(o, *next);
  }
  c->client->Bye();
  return 0;
}

// Asks for the console list every half second until the woken console
// (by host id when one was given, else by address) is "ready".
int WaitReady(const CommonOptions& o, PhoneClient& c, std::chrono::seconds limit) {
  // Host ids are compared in lower case on both sides, so the case typed by the user does not
  // matter.
  std::string ip = o.Get("ip", ""), id = base::ToLower(o.Get("host-id", ""));
  auto start = base::MonoClock::now();
  std::string last = "not listed";
  for (int round = 0;; round++) {
    auto m = c.Request(pr::kChannelControl, pr::kCtrlConsoleListRequest, {}, pr::kCtrlConsoleList,
                       ReplyTimeout(o, 3000));
    // A failed request or an unreadable list is not fatal; the next round asks again until the
    // limit.
    if (m.ok()) {
      auto list = base::ParseJson(std::string(m->Body.begin(), m->Body.end()));
      if (list && list->is_array()) {
        for (const base::Json& e : *list) {
          if (!e.is_object()) continue;
          std::string eip = e.value("ip", ""), eid = base::ToLower(e.value("hostID", ""));
          // When a host id is given the address is not compared at all, so a console listed under
          // another address still matches.
          if (!(id.empty() ? eip == ip : eid == id)) continue;
          // Kept for the final error, which reports the last state seen, or "not listed" if no
          // entry ever matched.
          last = e.value("state", "");
          if (last == "ready") {
            double secs = std::chrono::duration<double>(base::MonoClock::now() - start).count();
            if (o.json) {
              base::OrderedJson j = Typed("ready");
              j["ok"] = true;
              j["ip"] = eip;
              j["hostID"] = e.value("hostID", "");
              j["seconds"] = secs;
              std::printf("%s\n", base::DumpJson(j).c_str());
            } else {
              std::printf("ready: %s after %.1f s\n", eip.c_str(), secs);
            }
            return 0;
          }
        }
      }
    }
    // Checked after the request, so at least one is made whatever the limit. With quick answers
    // and a limit of 1 s, requests go out at about 0, 0.5 and 1 s; a slow last answer can run past
    // the limit.
    if (base::MonoClock::now() - start >= limit) break;
    base::MonoTime until = base::MonoClock::now() + Millis(500);
    while (base::MonoClock::now() < until) c.Poll(Millis(20));
  }
  PrintError(o, "the console " + (id.empty() ? ip : o.Get("host-id", "")) + " is not ready after " +
                    std::to_string(limit.count()) + " s (last seen: " + last + ")");
  return 1;
}

// Asks the relay to wake a console and prints its answer. With --wait-ready it then keeps the same
// session to watch the console list, and the exit code comes from that wait.
int Wake(const CommonOptions& o) {
  auto c = ConnectAndHello(o);
  if (!c.ok()) {
    PrintError(o, c.error_text(), g_why);
    return 1;
  }
  base::OrderedJson req;
  req["ip"] = o.Get("ip", "");
  req["hostID"] = o.Get("host-id", "");
  // The key goes as the 8 hex digits the console's registration gave; the
  // hex-of-ASCII form some tools store is turned back into them.
  std::string key = o.Get("regist-key", "");
  // A key the decoder does not accept is sent as it was typed.
  if (auto plain = discovery::DecodeASCIIHexRegistKey(key)) key = *plain;
  req["registKey"] = key;
  std::string body = base::DumpJson(req);
  auto m = c->client->Request(pr::kChannelControl, pr::kCtrlWakeRequest,
                              {reinterpret_cast<const uint8_t*>(body.data()), body.size()},
                              pr::kCtrlWakeResponse, ReplyTimeout(o, 5000));
  if (!m.ok()) {
    PrintError(o, m.error_text());
    return 1;
  }
  PrintMessage(o, "wake", *m);
  auto j = base::ParseJson(std::string(m->Body.begin(), m->Body.end()));
  // Only a JSON object with "ok" true counts as success; a missing "ok" reads as false.
  if (!(j && j->is_object() && j->value("ok", false))) {
    c->client->Bye();
    return 1;
  }
  long wait = o.GetInt("wait-ready", 0);
  int rc = wait > 0 ? WaitReady(o, *c->client, std::chrono::seconds(wait)) : 0;
  c->client->Bye();
  return rc;
}

}  // namespace

// The way in for commands defined outside this namespace block. The caller takes ownership of the
// client with its session open; the probe reply is dropped, and on failure only the error is
// returned.
base::Result<std::unique_ptr<PhoneClient>> ConnectForCommand(const CommonOptions& o) {
  auto c = ConnectAndHello(o);
  if (!c.ok()) return c.error();
  return std::move(c->client);
}



// The header's extern declaration gives this const map external linkage, which main needs to look
// commands up; without it a const at namespace scope would be local to this file.
const std::map<std::string, CommandFn> kCommands = {
    {"probe", Probe}, {"ping", Ping}, {"bench", Bench}, {"list", List}, {"wake", Wake}, {"stream", StreamCommand},
    {"tcp", TCPCommand},    {"udp", UDPCommand},
};

}  // namespace ombrix::phone
