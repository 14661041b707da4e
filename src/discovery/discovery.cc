/*
 * Finds consoles by sending UDP search requests to a list of IPv4 addresses and reading the
 * HTTP-like replies, and sends wake-up requests to a single console. The subnet scans work out a
 * target list and hand it to ProbeIPs, which opens one socket and drives a Probe through its send
 * and collect cycles and a final round-trip pass. A reply must pass the source check,
 * ParseResponse and ConsoleFromResponse before it enters the table keyed by address. A stop
 * request during a probe gives the "cancelled" error, not a partial list.
 */
#include "discovery/discovery.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/strings.h"
#include "discovery/probe_socket.h"
#include "discovery/wake.h"
#include "network/addr.h"
#include "network/interfaces.h"

namespace ombrix::discovery {
namespace {

using std::chrono::milliseconds;

// How long the round-trip pass waits for answers.
constexpr base::Duration kRoundTripWindow = milliseconds(800);

using detail::IsPrivateOrLoopback;
using detail::StrictIPv4U32;

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string_view CutBytes(std::string_view s, size_t max) {
  // s[n] is the first byte to be dropped. If it is a continuation byte the cut falls inside a
  // character, so n steps back to that character's lead byte: "abcé" is 5 bytes, and with max 4
  // the result is "abc".
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

std::optional<uint32_t> ContiguousMask(std::string_view netmask) {
  auto m = network::ParseIPv4(netmask);
  if (!m) return std::nullopt;
  uint32_t v = network::IPv4ToU32(*m);
  uint32_t inv = ~v;
  if ((inv & (inv + 1)) != 0) return std::nullopt;
  return v;
}

// One probe's view of the socket and the console table.
class Probe {
 public:
  // Holds a reference to the scanner, which must outlive the probe. Kind and port are read once
  // here, so each send of the probe uses the same request and port.
  Probe(const Scanner& s, detail::ProbeSocket sock, std::stop_token stop)
      : scanner_(s), sock_(std::move(sock)), stop_(std::move(stop)) {
    kind_ = s.EffectiveKind();
    port_ = s.EffectivePort();
    request_ = SearchRequest(kind_);
  }

  // Call before Run. The vector keeps order and duplicates for sending; the set is what
  // AcceptedSource consults, so an address missing from it could answer without being listed.
  void AddTarget(uint32_t a) {
    targets_.push_back(a);
    probed_.insert(a);
  }

  // Each cycle sends to all targets again, including those that have answered, so a lost datagram
  // gets another chance and a console seen in standby can still turn ready. Send errors are
  // ignored so that one unreachable address does not end the scan. False means stopped.
  bool Run() {
    int attempts = scanner_.EffectiveAttempts();
    for (int cycle = 1; cycle <= attempts; cycle++) {
      for (uint32_t t : targets_) {
        if (stop_.stop_requested()) return false;
        (void)sock_.SendTo(Endpoint(t), request_);
      }
      base::Duration window =
          cycle < attempts ? scanner_.EffectiveRetryInterval() : scanner_.EffectiveTimeout();
      // The window starts after the last send, so a long target list does not eat into the
      // listening time.
      Collect(base::MonoClock::now() + window);
      if (stop_.stop_requested()) return false;
    }
    if (!table_.empty()) RoundTrips();
    return !stop_.stop_requested();
  }

  std::vector<ConsoleInfo> Results() const {
    std::vector<ConsoleInfo> out;
    out.reserve(table_.size());
    for (const auto& [addr, info] : table_) out.push_back(info);  // map order = IPSortKey
    return out;
  }

 private:
  network::UDPEndpoint Endpoint(uint32_t a) const {
    return network::UDPEndpoint(network::IPAddr::V4U32(a), port_);
  }

  // The source of a reply counts only when it is an address this probe
  // sent to and a private (or loopback) IPv4 address. Anything else may be
  // a spoofed or stray datagram and must not become a console. The source
  // port is not checked: a PS4 answers a search from a random port of its
  // own (a PS5 answers from its discovery port), so the port says nothing.
  std::optional<uint32_t> AcceptedSource(const network::UDPEndpoint& from) const {
    network::IPAddr ip = from.ip.Unmap();
    if (!ip.is_v4()) return std::nullopt;
    uint32_t a = ip.v4_u32();
    if (!probed_.contains(a) || !IsPrivateOrLoopback(a)) return std::nullopt;
    if (!IsUsableSourceIP(ip.ToString())) return std::nullopt;
    return a;
  }

  // Bad, foreign or truncated datagrams are skipped and listening goes on; any other outcome
  // without a datagram ends the window. The loop tests the deadline itself, so a steady stream of
  // datagrams cannot stretch it.
  void Collect(base::MonoTime deadline) {
    while (base::MonoClock::now() < deadline) {
      size_t n = 0;
      network::UDPEndpoint from;
      auto r = sock_.RecvUntil(deadline, stop_, buf_, &n, &from);
      if (r == detail::ProbeSocket::Recv::kTruncated) continue;
      if (r != detail::ProbeSocket::Recv::kDatagram) return;
      auto src = AcceptedSource(from);
      if (!src) continue;
      auto resp = ParseResponse(
          std::string_view(reinterpret_cast<const char*>(buf_.data()), n));
      if (!resp) continue;
      auto c = ConsoleFromResponse(*resp, network::FormatIPv4U32(*src), kind_);
      if (!c) continue;
      auto it = table_.find(*src);
      // The size cap applies to new addresses alone; a console already in the table is still
      // updated when the table is full.
      if (it != table_.end()) {
        // A late or repeated standby answer never downgrades a ready console.
        if (it->second.State == HostState::kReady && c->State != HostState::kReady) continue;
      } else if (table_.size() >= kMaxConsoles) {
        continue;
      }
      // Replaces the whole record, so apart from the ready rule above the latest answer wins.
      table_[*src] = std::move(*c);
    }
  }

  // Sends one more request to each console found and times the answer. Only RoundTripMs changes
  // here; a console that stays silent remains in the list without a time.
  void RoundTrips() {
    std::map<uint32_t, base::MonoTime> sent;
    for (const auto& [addr, info] : table_) {
      sent[addr] = base::MonoClock::now();
      (void)sock_.SendTo(Endpoint(addr), request_);
    }
    base::MonoTime deadline = base::MonoClock::now() + kRoundTripWindow;
    size_t answered = 0;
    // Ends as soon as every console has answered, so the full window is spent only when some stay
    // silent.
    while (answered < sent.size()) {
      size_t n = 0;
      network::UDPEndpoint from;
      auto r = sock_.RecvUntil(deadline, stop_, buf_, &n, &from);
      if (r == detail::ProbeSocket::Recv::kTruncated) continue;
      if (r != detail::ProbeSocket::Recv::kDatagram) return;
      base::MonoTime now = base::MonoClock::now();
      // Same source rule as Collect: the address counts, not the port.
      network::IPAddr ip = from.ip.Unmap();
      if (!ip.is_v4()) continue;
      auto it = sent.find(ip.v4_u32());
      if (it == sent.end()) continue;
      // Cannot add an entry, because the keys of sent were copied from table_.
      auto& entry = table_[it->first];
      if (entry.RoundTripMs) continue;  // already answered in this pass
      if (!ParseResponse(std::string_view(reinterpret_cast<const char*>(buf_.data()), n))) {
        continue;
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second).count();
      // Rounds to the nearest millisecond: 1499 µs gives 1 and 1500 µs gives 2. 300 µs gives 0,
      // which the next line raises to 1.
      int64_t ms = (us + 500) / 1000;
      entry.RoundTripMs = std::max<int64_t>(ms, 1);
      answered++;
    }
  }

  const Scanner& scanner_;
  detail::ProbeSocket sock_;
  std::stop_token stop_;
  std::string kind_;
  uint16_t port_ = 0;
  std::string request_;
  std::vector<uint32_t> targets_;
  std::set<uint32_t> probed_;
  std::map<uint32_t, ConsoleInfo> table_;
  std::array<uint8_t, kReplyBufferBytes> buf_{};
};

base::Error Cancelled() { return base::Err("cancelled"); }

}  // namespace

// An exact protocol version decides first, then "PS5" or "PS4" anywhere in host-type in any letter
// case, then the kind that was searched for. A fallback other than "ps4" counts as PS5.
ConsoleKind Response::InferredKind(std::string_view fallback) const {
  std::string v = Header("device-discovery-protocol-version");
  if (v == kPS5ProtocolVersion) return ConsoleKind::kPS5;
  if (v == kPS4ProtocolVersion) return ConsoleKind::kPS4;
  std::string type = Header("host-type");
  std::transform(type.begin(), type.end(), type.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  if (type.find("PS5") != std::string::npos) return ConsoleKind::kPS5;
  if (type.find("PS4") != std::string::npos) return ConsoleKind::kPS4;
  return fallback == "ps4" ? ConsoleKind::kPS4 : ConsoleKind::kPS5;
}

std::optional<ConsoleInfo> ConsoleFromResponse(const Response& r, std::string_view ip,
                                               std::string_view fallback_kind) {
  ConsoleInfo c;
  c.HostID = base::SanitizeText(r.Header("host-id"), kMaxHostIDChars);
  // The host id is the one header a reply must carry; the others have a fallback or may stay
  // empty.
  if (c.HostID.empty()) return std::nullopt;
  c.IP = std::string(ip);
  c.Name = base::SanitizeText(r.Header("host-name"), kMaxHostNameChars);
  if (c.Name.empty()) c.Name = c.IP;
  c.Kind = r.InferredKind(fallback_kind);
  c.State = HostStateFromStatus(r.StatusCode);
  c.RunningAppName = base::SanitizeText(r.Header("running-app-name"), kMaxRunningAppChars);
  return c;
}

// The name must be passed in lower case, as ParseResponse stores its keys that way. An absent
// header and an empty one look the same to the caller.
std::string Response::Header(std::string_view lower_name) const {
  auto it = Headers.find(std::string(lower_name));
  return it == Headers.end() ? std::string() : it->second;
}

std::optional<Response> ParseResponse(std::string_view datagram) {
  size_t zero = datagram.find('\0');
  if (zero != std::string_view::npos) datagram = datagram.substr(0, zero);
  // Lines split on LF; a CR right before an LF belongs to the line break.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // start may equal the size, after a final LF or for an empty datagram. The line is then empty
  // and dropped, and the missing LF ends the loop.
  while (start <= datagram.size()) {
    size_t lf = datagram.find('\n', start);
    size_t end = lf == std::string_view::npos ? datagram.size() : lf;
    std::string_view line = datagram.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = base::TrimView(line);
    if (!line.empty()) lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (lines.empty()) return std::nullopt;
  std::string_view first = lines[0];
  // The line is already trimmed, so a match on the trailing space means that at least one more
  // character follows it.
  if (first.size() <= 8 || !base::StartsWith(first, "HTTP/1.1 ")) return std::nullopt;
  std::string_view rest = base::TrimView(first.substr(9));
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  // Limiting the digits bounds the number built below. For "HTTP/1.1 620 Standby" it grows 6, 62,
  // 620, and the text after the digits is not examined.
  if (digits == 0 || digits > kMaxStatusDigits) return std::nullopt;
  Response r;
  for (size_t i = 0; i < digits; i++) r.StatusCode = r.StatusCode * 10 + (rest[i] - '0');
  r.StatusLine = std::string(CutBytes(first, kMaxHeaderValueBytes));
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    // A malformed header line is skipped and does not spoil the reply. The first colon splits the
    // line, so a value may contain colons itself.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = base::TrimView(lines[i].substr(0, colon));
    if (name.empty() || name.size() > kMaxHeaderNameBytes) continue;
    std::string key = base::ToLower(name);
    // The limit counts distinct names. A repeated name still overwrites its earlier value once the
    // map is full.
    if (!r.Headers.contains(key) && r.Headers.size() >= kMaxHeaders) continue;
    std::string_view value = base::TrimView(lines[i].substr(colon + 1));
    r.Headers[key] = std::string(CutBytes(value, kMaxHeaderValueBytes));
  }
  return r;
}

uint16_t Scanner::EffectivePort() const {
  if (Port != 0) return Port;
  return IsPS4() ? kPS4DiscoveryPort : kPS5DiscoveryPort;
}
base::Duration Scanner::EffectiveTimeout() const {
  return Timeout > base::Duration::zero() ? Timeout : std::chrono::seconds(1);
}
base::Duration Scanner::EffectiveRetryInterval() const {
  return RetryInterval > base::Duration::zero() ? RetryInterval : milliseconds(350);
}
int Scanner::EffectiveAttempts() const { return Attempts < 1 ? 1 : Attempts; }
// Below 1 means three sends here, while EffectiveAttempts turns the same input into one.
int Scanner::EffectiveWakeAttempts() const { return WakeAttempts < 1 ? 3 : WakeAttempts; }
base::Duration Scanner::EffectiveWakeInterval() const {
  return WakeInterval > base::Duration::zero() ? WakeInterval : milliseconds(120);
}

// With these values a probe listens for 350 ms, sends again, listens for 1200 ms and, if a console
// was found, waits up to 800 ms more for round trips: at most about 2.35 s plus the sending.
Scanner StandardRelayScanner() {
  Scanner s;
  s.Kind = "ps5";
  s.Timeout = milliseconds(1200);
  s.RetryInterval = milliseconds(350);
  s.Attempts = 2;
  return s;
}

std::string SearchRequest(std::string_view kind) {
  std::string out = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:";
  out += kind == "ps4" ? kPS4ProtocolVersion : kPS5ProtocolVersion;
  out += '\n';
  // The NUL is part of the message and counts in the string's size, so the text must be sent by
  // length; treating it as a C string would lose the last byte.
  out += '\0';
  return out;
}

base::Result<std::vector<ConsoleInfo>> Scanner::ProbeIPs(const std::vector<std::string>& ips,
                                                         std::stop_token stop) const {
  if (ips.empty()) return std::vector<ConsoleInfo>{};
  if (stop.stop_requested()) return Cancelled();
  auto sock = detail::ProbeSocket::Open(SourceIP, Interface);
  if (!sock.ok()) return sock.error();
  Probe probe(*this, std::move(sock.value()), stop);
  bool any = false;
  for (const auto& text : ips) {
    // Text that is not strict IPv4 is skipped without an error, so one bad entry does not stop the
    // others from being probed.
    if (auto a = StrictIPv4U32(text)) {
      probe.AddTarget(*a);
      any = true;
    }
  }
  // Nothing to send to: nothing can answer (the socket was still opened, so
  // a bind failure is reported all the same).
  if (!any) return std::vector<ConsoleInfo>{};
  if (!probe.Run()) return Cancelled();
  return probe.Results();
}

base::Result<std::vector<ConsoleInfo>> Scanner::ScanSubnet(std::string_view prefix,
                                                           const std::set<std::string>& exclude,
                                                           std::stop_token stop) const {
  if (prefix.empty()) return std::vector<ConsoleInfo>{};
  std::string p(prefix);
  // The prefix is three octets without a final dot, such as "192.168.1"; adding ".0" lets the IPv4
  // parser check it.
  if (!network::ParseIPv4(p + ".0")) return base::Err("invalid subnet prefix: " + p);
  // Scanning from the LAN address (as the relay does): stay inside the real
  // subnet of the interface that holds it, which may be smaller than the /24.
  if (auto src = StrictIPv4U32(base::TrimView(SourceIP))) {
    std::string src_text = network::FormatIPv4U32(*src);
    // The added dot keeps prefix "192.168.1" from matching a source of 192.168.10.5.
    if (base::StartsWith(src_text, p + ".")) {
      std::string mask = detail::LocalNetmaskFor(src_text, "");
      if (!mask.empty()) return ScanLANSubnet(src_text, mask, exclude, stop);
    }
  }
  std::vector<std::string> targets;
  targets.reserve(254);
  for (int n = 1; n <= 254; n++) {
    std::string t = p + "." + std::to_string(n);
    if (!exclude.contains(t)) targets.push_back(std::move(t));
  }
  return ProbeIPs(targets, stop);
}

base::Result<std::vector<ConsoleInfo>> Scanner::ScanLANSubnet(
    std::string_view lan_ip, std::string_view netmask, const std::set<std::string>& exclude,
    std::stop_token stop) const {
  // A netmask that is missing or unusable counts as /24, as everywhere else.
  std::string mask(netmask);
  // With the mask made valid here, SubnetScanTargets can fail only on the address, which is what
  // the error below reports.
  if (!ContiguousMask(mask)) mask = "255.255.255.0";
  auto targets = SubnetScanTargets(lan_ip, mask, exclude);
  if (!targets) return base::Err("invalid LAN address: " + base::SanitizeText(lan_ip, 64));
  return ProbeIPs(*targets, stop);
}

base::Result<std::vector<ConsoleInfo>> Scanner::ScanLANSubnet(const network::LANInfo& lan,
                                                              const std::set<std::string>& exclude,
                                                              std::stop_token stop) const {
  return ScanLANSubnet(lan.IP, lan.Netmask, exclude, std::move(stop));
}

std::optional<std::vector<std::string>> SubnetScanTargets(std::string_view lan_ip,
                                                          std::string_view netmask,
                                                          const std::set<std::string>& exclude) {
  auto ip = network::ParseIPv4(lan_ip);
  auto mask = ContiguousMask(netmask);
  if (!ip || !mask) return std::nullopt;
  uint32_t a = network::IPv4ToU32(*ip);
  uint32_t net = a & *mask;
  uint32_t bcast = net | ~*mask;
  // /31 and /32 have no network or broadcast address of their own.
  bool has_edges = (~*mask) >= 3;
  std::vector<std::string> out;
  for (uint32_t n = 1; n <= 254; n++) {
    uint32_t t = (a & 0xFFFFFF00u) | n;
    if ((t & *mask) != net) continue;
    if (has_edges && (t == net || t == bcast)) continue;
    std::string text = network::FormatIPv4U32(t);
    if (exclude.contains(text)) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Accepts first octets 1 to 223, which leaves out 0.x and everything from multicast (224) upwards.
bool IsUsableSourceIP(std::string_view ip) {
  auto b = network::ParseIPv4(ip);
  if (!b) return false;
  return (*b)[0] != 0 && (*b)[0] < 224;
}

// Text that is not strict IPv4 gets key 0 and so sorts first.
uint32_t IPSortKey(std::string_view ip) { return StrictIPv4U32(ip).value_or(0); }

// Credential and address are checked before a socket is opened, so bad input is reported ahead of
// any network error.
base::Status Scanner::Wake(std::string_view console_ip, std::string_view credential,
                           std::stop_token stop) const {
  if (stop.stop_requested()) return Cancelled();
  // Either form of a registration key gives the same credential.
  auto cred = RegistKeyCredential(credential);
  if (!cred) return base::Err(kErrBadCredential);
  auto addr = StrictIPv4U32(base::TrimView(console_ip));
  if (!addr) {
    // The text comes from a phone's request and ends up in logs: repaired
    // and stripped of control characters first.
    std::string msg = kErrBadConsoleIPFormat;
    // The message text must keep its "%s": find would otherwise return npos and replace would
    // throw std::out_of_range.
    msg.replace(msg.find("%s"), 2, base::SanitizeText(console_ip, 64));
    return base::Err(msg);
  }
  auto sock = detail::ProbeSocket::Open(SourceIP, Interface);
  if (!sock.ok()) return sock.error();
  std::string req = WakeupRequest(EffectiveKind(), *cred);
  network::UDPEndpoint to(network::IPAddr::V4U32(*addr), EffectivePort());
  int attempts = EffectiveWakeAttempts();
  detail::SendBurst burst;
  for (int i = 0; i < attempts; i++) {
    // Pauses fall between sends only: three attempts 120 ms apart take about 240 ms. A stop during
    // a pause ends the loop, and the result then reflects the sends already made instead of
    // "cancelled".
    if (i > 0 && !detail::SleepFor(EffectiveWakeInterval(), stop)) break;
    burst.Add(sock->SendTo(to, req));
  }
  return burst.Outcome();
}

}  // namespace ombrix::discovery
