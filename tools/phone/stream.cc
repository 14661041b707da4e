// ombrix-phone stream: open a console stream through the relay, receive and
// repair its media, answer with NACKs and link reports, print figures each
// second.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/json.h"
#include "phone/client.h"
#include "phone/commands.h"
#include "phone/media_receiver.h"
#include "protocol/wire.h"

namespace ombrix::phone {

namespace pr = ombrix::protocol;

base::Result<std::unique_ptr<PhoneClient>> ConnectForCommand(const CommonOptions& o);

namespace {

uint64_t Fnv1a(std::span<const uint8_t> d) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : d) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The console simulator stamps each payload with a magic, a counter and the
// CLOCK_MONOTONIC send time (see tools/console_sim/README.md); a real console
// does not, and then no latency is shown.
std::optional<int64_t> SimTimestampNs(std::span<const uint8_t> p);
}  // namespace
bool SimPayloadIntact(std::span<const uint8_t> p, uint64_t* counter);
namespace {

struct Percentiles {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double At(double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  }
};

base::Result<pr::DeliveredMessage> OpenStream(PhoneClient& c, const CommonOptions& o) {
  base::OrderedJson req;
  req["targetIP"] = o.Get("ip", "");
  req["hostID"] = o.Get("host-id", "");
  req["udpPort"] = o.GetInt("port", 9296);
  if (!o.Get("mode", "").empty()) req["mode"] = o.Get("mode", "");
  std::string body = base::DumpJson(req);
  return c.Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                   {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, pr::kCtrlOpenStreamResponse,
                   std::chrono::milliseconds(o.GetInt("reply-timeout", 3000)));
}

void StreamError(const CommonOptions& o, const std::string& what, const char* reason = nullptr) {
  if (o.json) {
    base::OrderedJson j = Typed("error");
    j["ok"] = false;
    j["error"] = what;
    if (reason) j["reason"] = reason;
    std::printf("%s\n", base::DumpJson(j).c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "ombrix-phone: %s\n", what.c_str());
  }
}

}  // namespace

int StreamCommand(const CommonOptions& o) {
  auto cr = ConnectForCommand(o);
  if (!cr.ok()) {
    StreamError(o, cr.error_text());
    return 1;
  }
  PhoneClient& c = **cr;
  double seconds = static_cast<double>(o.GetInt("seconds", 5));
  long uplink = o.GetInt("uplink", 3);
  bool dup = o.Flag("dup");
  // --restart: stop, then open again (on a new session with --new-session);
  // --reopen: open again on the same session without a stop.
  const bool reopen = o.Flag("reopen");
  int opens = (o.Flag("restart") || reopen) ? 2 : 1;
  // --nack-delay-ms: hold each NACK back this long (to see the relay's ring
  // age limit from outside).
  const auto nackDelay = std::chrono::milliseconds(o.GetInt("nack-delay-ms", 0));
  std::ofstream dump;
  if (!o.Get("dump", "").empty()) dump.open(o.Get("dump", ""), std::ios::trunc);
  int rc = 0;
  for (int round = 0; round < opens; round++) {
    auto resp = OpenStream(c, o);
    if (!resp.ok()) {
      StreamError(o, resp.error_text());
      return 1;
    }
    std::string text(resp->Body.begin(), resp->Body.end());
    auto j = base::ParseJson(text);
    if (o.json) {
      auto oj = base::OrderedJson::parse(text, nullptr, false);
      if (oj.is_discarded()) oj = text;
      std::printf("%s\n", base::DumpJson(WithType("open", oj)).c_str());
    } else {
      std::printf("open: %s\n", text.c_str());
    }
    std::fflush(stdout);
    if (!j || !j->is_object() || !j->value("ok", false)) return 1;

    MediaReceiver::Options mo;
    mo.nack = !o.Flag("no-nack");
    MediaReceiver rx(mo);
    Percentiles lat;
    std::optional<uint64_t> firstSeq;
    uint64_t lastRtx = 0;
    rx.onDeliver = [&](const DeliveredPacket& d) {
      if (!firstSeq) firstSeq = d.seq;
      if (dump.is_open()) {
        dump << "{\"round\":" << round << ",\"seq\":" << (d.seq - *firstSeq) << ",\"how\":\""
             << ArrivalName(d.how) << "\",\"len\":" << d.payload.size() << ",\"fnv\":\"" << std::hex
             << Fnv1a(d.payload) << std::dec << "\"";
        uint64_t ctr = 0;
        if (!d.payload.empty()) {
          bool intact = SimPayloadIntact(d.payload, &ctr);
          dump << ",\"sim\":" << (intact ? "true" : "false");
          if (intact) dump << ",\"ctr\":" << ctr << ",\"kind\":" << int(d.payload[0] & 0x0F);
        }
        dump << "}\n";
      }
      if (d.how == Arrival::kOriginal) {
        if (auto ts = SimTimestampNs(d.payload)) {
          int64_t age = MonotonicNs() - *ts;
          if (age >= 0) lat.Add(static_cast<double>(age) / 1e6);
        }
      }
    };
    uint16_t firstWireSeq = 0;
    bool sawFirst = false;
    // After a re-open on the same session, media the relay had already
    // numbered for the old stream may still arrive after the open answer;
    // the new stream is the one whose numbers start again near 0.
    bool anchored = round == 0 || !reopen;
    uint64_t staleIgnored = 0;
    c.onSessionDatagram = [&](const SessionDatagram& d) {
      if (d.type == pr::kTypeMedia) {
        auto m = pr::DecodeMedia(d.plaintext);
        if (!m) return;
        if (!anchored) {
          if (m->seq >= 64) {
            staleIgnored++;
            return;
          }
          anchored = true;
        }
        if (!sawFirst) {
          sawFirst = true;
          firstWireSeq = m->seq;
        }
        rx.OnMedia(m->seq, m->flags, m->payload, d.at);
      } else if (d.type == pr::kTypeXORParity) {
        rx.OnXORParity(d.plaintext, d.at);
      } else if (d.type == pr::kTypeRSParity) {
        rx.OnRSParity(d.plaintext, d.at);
      }
    };
    // Uplink: the console starts streaming after it hears from the phone.
    for (long i = 0; i < uplink; i++) {
      std::string body = "ombrix-uplink " + std::to_string(i);
      auto plain = pr::EncodeMedia(static_cast<uint16_t>(i), dup ? pr::kMediaFlagDuplicated : 0,
                                   {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
      (void)c.Send(pr::kTypeMedia, plain);
      if (dup) (void)c.Send(pr::kTypeMedia, plain);
    }
    auto start = base::MonoClock::now();
    // A client keeps talking to the console while it streams; the console
    // (and the simulator) stop streaming to a peer that has gone quiet.
    auto nextKeepalive = start + std::chrono::seconds(5);
    long keepalives = 0;
    auto nextSecond = start + std::chrono::seconds(1);
    auto nextReport = start + std::chrono::milliseconds(100);
    auto nextPing = start;
    std::deque<std::pair<base::MonoTime, std::vector<uint16_t>>> heldNacks;
    uint16_t rttMs = 0;
    MediaCounters prev;
    int second = 0;
    // The relay answers pings and sends media: nothing at all from it for
    // this long means the session has ended or the relay has gone.
    const auto silenceLimit = std::chrono::seconds(o.GetInt("silence-limit", 3));
    base::MonoTime lastHeard = start;
    uint64_t heardCount = c.datagramsIn();
    bool silent = false;
    while (base::MonoClock::now() - start < std::chrono::duration<double>(seconds)) {
      c.Poll(std::chrono::milliseconds(2));
      auto now = base::MonoClock::now();
      if (c.datagramsIn() != heardCount) {
        heardCount = c.datagramsIn();
        lastHeard = now;
      } else if (now - lastHeard >= silenceLimit) {
        silent = true;
        break;
      }
      rx.Advance(now);
      auto nacks = rx.DueNacks(now);
      if (!nacks.empty()) heldNacks.emplace_back(now + nackDelay, std::move(nacks));
      while (!heldNacks.empty() && heldNacks.front().first <= now) {
        (void)c.Send(pr::kTypeNack, pr::EncodeNack(heldNacks.front().second));
        heldNacks.pop_front();
      }
      if (now >= nextKeepalive) {
        std::string body = "ombrix-keepalive " + std::to_string(keepalives);
        auto plain = pr::EncodeMedia(static_cast<uint16_t>(uplink + keepalives), 0,
                                     {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
        (void)c.Send(pr::kTypeMedia, plain);
        keepalives++;
        nextKeepalive = now + std::chrono::seconds(5);
      }
      if (now >= nextReport) {
        auto rep = rx.TakeLinkReport(now, rttMs);
        (void)c.Send(pr::kTypeLinkReport, pr::EncodeLinkReport(rep));
        nextReport = now + std::chrono::milliseconds(100);
      }
      if (now >= nextPing) {
        // A ping without waiting: the reply is measured on arrival by Ping's
        // own loop, so only start one when none is pending.
        auto r = c.Ping(std::chrono::milliseconds(200));
        if (r.ok()) rttMs = static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::milliseconds>(r->rtt).count());
        nextPing = base::MonoClock::now() + std::chrono::milliseconds(500);
      }
      if (now >= nextSecond) {
        const auto& k = rx.counters();
        double p50 = lat.At(0.5), p99 = lat.At(0.99);
        if (o.json) {
          base::OrderedJson s = Typed("second");
          s["round"] = round;
          s["second"] = ++second;
          s["packets"] = k.original - prev.original;
          s["retransmits"] = k.retransmits - prev.retransmits;
          s["recoveredXOR"] = k.recoveredXOR - prev.recoveredXOR;
          s["recoveredRS"] = k.recoveredRS - prev.recoveredRS;
          s["lost"] = k.lost - prev.lost;
          s["parityXOR"] = k.parityXOR - prev.parityXOR;
          s["parityRS"] = k.parityRS - prev.parityRS;
          s["nacked"] = k.nacksSent - prev.nacksSent;
          s["kbps"] = (k.bytes - prev.bytes) * 8 / 1000;
          s["rttMs"] = rttMs;
          if (!lat.v.empty()) {
            s["latencyP50Ms"] = p50;
            s["latencyP99Ms"] = p99;
          }
          std::printf("%s\n", base::DumpJson(s).c_str());
        } else {
          std::printf("[%d s] packets %" PRIu64 " rtx %" PRIu64 " xor %" PRIu64 " rs %" PRIu64
                      " lost %" PRIu64 " parity %" PRIu64 "/%" PRIu64 " nacked %" PRIu64 " %" PRIu64
                      " kbit/s rtt %u ms",
                      ++second, k.original - prev.original, k.retransmits - prev.retransmits,
                      k.recoveredXOR - prev.recoveredXOR, k.recoveredRS - prev.recoveredRS, k.lost - prev.lost,
                      k.parityXOR - prev.parityXOR, k.parityRS - prev.parityRS, k.nacksSent - prev.nacksSent,
                      (k.bytes - prev.bytes) * 8 / 1000, rttMs);
          if (!lat.v.empty()) std::printf(" latency p50 %.2f ms p99 %.2f ms", p50, p99);
          std::printf("\n");
        }
        std::fflush(stdout);
        prev = k;
        lat.v.clear();
        nextSecond += std::chrono::seconds(1);
      }
    }
    (void)lastRtx;
    const auto& k = rx.counters();
    base::OrderedJson s = Typed("total");
    s["round"] = round;
    s["total"] = true;
    s["firstSeq"] = firstWireSeq;
    if (staleIgnored) s["staleIgnored"] = staleIgnored;
    s["delivered"] = k.delivered;
    s["packets"] = k.original;
    s["retransmits"] = k.retransmits;
    s["recoveredXOR"] = k.recoveredXOR;
    s["recoveredRS"] = k.recoveredRS;
    s["lost"] = k.lost;
    s["duplicates"] = k.duplicates;
    s["parityXOR"] = k.parityXOR;
    s["parityRS"] = k.parityRS;
    s["badParity"] = k.badParity;
    if (silent) s["silent"] = true;
    std::printf("%s\n", base::DumpJson(s).c_str());
    std::fflush(stdout);
    if (k.delivered == 0) rc = 1;
    if (silent) {
      // Not "0 lost": the figures stop where the relay fell silent.
      int icmp = c.TakeICMPError();
      std::string why = icmp == ECONNREFUSED ? " (ICMP port unreachable: the relay is not running any more?)"
                                             : " (the session ended or the relay went away?)";
      StreamError(o,
                  "the session went silent: no datagram from " + c.relay().ToString() + " for " +
                      std::to_string(silenceLimit.count()) + " s" + why,
                  "silent");
      c.Bye();
      return 1;
    }
    if (o.Flag("stop-after") || (round + 1 < opens && !reopen)) {
      auto stop = c.Request(pr::kChannelControl, pr::kCtrlStopRequest, {}, pr::kCtrlStopAck,
                            std::chrono::milliseconds(o.GetInt("reply-timeout", 3000)));
      std::printf("%s\n", stop.ok() ? "{\"type\":\"stop\",\"stopped\":true}" : "{\"type\":\"stop\",\"stopped\":false}");
      if (round + 1 < opens && o.Flag("new-session")) {
        HelloOptions h;
        h.clientName = o.Get("name", "ombrix-phone");
        h.capabilities = static_cast<uint16_t>(o.GetInt("caps", 0x7F));
        auto s2 = c.Hello(h, std::chrono::milliseconds(o.GetInt("timeout", 1000)), 3);
        if (!s2.ok()) return 1;
      }
    }
    c.onSessionDatagram = nullptr;
  }
  c.Bye();
  return rc;
}

namespace {

// Simulator payloads: video (kind 2) counter at 9, time at 17, filler from
// 29; audio (kind 3) counter at 1, time at 9, filler from 20. The filler byte
// at offset i of the packet is (counter + i) mod 256.
struct SimFields {
  uint64_t counter = 0;
  int64_t ns = 0;
  size_t fillerAt = 0;
};

std::optional<SimFields> SimFieldsOf(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  SimFields f;
  if ((p[0] & 0x0F) == 2 && p.size() >= 29) {
    f.counter = base::GetU64(p.data() + 9);
    f.ns = static_cast<int64_t>(base::GetU64(p.data() + 17));
    f.fillerAt = 29;
  } else if ((p[0] & 0x0F) == 3 && p.size() >= 20) {
    f.counter = base::GetU64(p.data() + 1);
    f.ns = static_cast<int64_t>(base::GetU64(p.data() + 9));
    f.fillerAt = 20;
  } else {
    return std::nullopt;
  }
  return f;
}

std::optional<int64_t> SimTimestampNs(std::span<const uint8_t> p) {
  auto f = SimFieldsOf(p);
  if (!f) return std::nullopt;
  return f->ns;
}

}  // namespace

// True when the payload is a simulator packet whose filler matches its
// counter, i.e. it arrived byte for byte as the simulator built it.
bool SimPayloadIntact(std::span<const uint8_t> p, uint64_t* counter) {
  auto f = SimFieldsOf(p);
  if (!f) return false;
  for (size_t i = f->fillerAt; i < p.size(); i++) {
    if (p[i] != static_cast<uint8_t>(f->counter + i)) return false;
  }
  if (counter) *counter = f->counter;
  return true;
}

}  // namespace ombrix::phone
