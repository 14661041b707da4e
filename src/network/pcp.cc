// PCP MAP and NAT-PMP mapping: codec and client.
#include "network/pcp.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/random.h"
#include "base/strings.h"
#include "network/socket.h"
#include "network/upnp.h"

namespace ombrix::network {
namespace {

// Added to 0x80, the response bit, this gives 0x81, the opcode byte ParsePCPReply requires of a
// MAP answer.
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kResultUnsupportedVersion = 1;
constexpr size_t kPCPMapSize = 60;

// Writes big-endian, high byte first: 9303 (0x2457) is stored as 0x24, 0x57. The buffer must
// already reach past off + 1, as nothing here grows it.
void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(std::span<const uint8_t> d, size_t off) { return static_cast<uint16_t>((d[off] << 8) | d[off + 1]); }
uint32_t Get32(std::span<const uint8_t> d, size_t off) {
  // Each byte is widened to uint32_t before its shift, since a plain byte promotes to int and a
  // value of 0x80 or more shifted by 24 would not fit one.
  return (uint32_t{d[off]} << 24) | (uint32_t{d[off + 1]} << 16) | (uint32_t{d[off + 2]} << 8) | d[off + 3];
}
// IPv4-mapped IPv6 form (::ffff:a.b.c.d) at off.
void PutMapped(std::vector<uint8_t>& b, size_t off, const IPv4Bytes& ip) {
  // Writes only the last six bytes of the 16-byte field. The ten before them must already be zero,
  // which the caller's zero-filled buffer provides.
  b[off + 10] = 0xff;
  b[off + 11] = 0xff;
  std::copy(ip.begin(), ip.end(), b.begin() + off + 12);
}

}  // namespace

// The buffer starts zeroed and only non-zero fields are written, so reserved bytes such as 2, 3
// and 37 to 39 go out as zero. The client address takes bytes 8 to 23 and the nonce bytes 24 to
// 35.
std::vector<uint8_t> BuildPCPMapRequest(const PCPMapRequest& r) {
  std::vector<uint8_t> b(kPCPMapSize, 0);
  b[0] = kPCPVersion;
  b[1] = kOpMap;
  Put32(b, 4, r.lifetime);
  PutMapped(b, 8, r.client);
  std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + 24);
  b[36] = kProtoUDP;
  Put16(b, 40, r.internal_port);
  Put16(b, 42, r.suggested_external_port);
  PutMapped(b, 44, IPv4Bytes{0, 0, 0, 0});  // no preferred external address
  return b;
}

PCPMapReply ParsePCPReply(std::span<const uint8_t> d) {
  PCPMapReply r;
  // Four bytes cover the reads of d[0], d[1] and d[3] below. The full 60-byte check has to wait,
  // because a NAT-PMP refusal is only 8 bytes long and must still be recognised.
  if (d.size() < 4 || (d[1] & 0x80) == 0) return r;  // not a response
  if (d[0] == 0) {  // a NAT-PMP gateway answering a version it does not know
    r.kind = PCPReplyKind::kNATPMPOnly;
    return r;
  }
  // The unsupported-version result is honoured whatever version the answer carries. Without it, a
  // version other than 2 is kInvalid, since its layout is unknown.
  if (d[0] != kPCPVersion || d[3] == kResultUnsupportedVersion) {
    r.kind = d[3] == kResultUnsupportedVersion ? PCPReplyKind::kNATPMPOnly : PCPReplyKind::kInvalid;
    return r;
  }
  // Longer answers are accepted up to 1100 bytes, the same size as the exchange's receive buffer,
  // and anything after byte 59 is ignored. The opcode must be exactly 0x81.
  if (d.size() < kPCPMapSize || d.size() > 1100 || d[1] != (0x80 | kOpMap)) return r;
  r.kind = PCPReplyKind::kMap;
  // A refusal still comes back as kMap with its code. The caller compares nonce, protocol and port
  // first and judges the code last.
  r.result_code = d[3];
  r.lifetime = Get32(d, 4);
  r.epoch = Get32(d, 8);
  std::copy(d.begin() + 24, d.begin() + 36, r.nonce.begin());
  r.protocol = d[36];
  r.internal_port = Get16(d, 40);
  r.external_port = Get16(d, 42);
  IPv6Bytes ip;
  std::copy(d.begin() + 44, d.begin() + 60, ip.begin());
  r.external_ip = IPAddr::V6(ip).Unmap();
  return r;
}

std::vector<uint8_t> BuildNATPMPExternalAddressRequest() { return {0, 0}; }

std::vector<uint8_t> BuildNATPMPMapRequest(uint16_t internal_port, uint16_t suggested_external_port,
                                           uint32_t lifetime) {
  std::vector<uint8_t> b(12, 0);
  b[1] = 1;  // map UDP
  Put16(b, 4, internal_port);
  Put16(b, 6, suggested_external_port);
  Put32(b, 8, lifetime);
  return b;
}

std::optional<NATPMPReply> ParseNATPMPReply(std::span<const uint8_t> d) {
  // Eight bytes reach to the end of the epoch. Answers carry the request opcode plus 128, so 128
  // answers the address request and 129 the UDP mapping; 130, for TCP, is refused.
  if (d.size() < 8 || d[0] != 0 || (d[1] != 128 && d[1] != 129)) return std::nullopt;
  NATPMPReply r;
  r.opcode = d[1];
  r.result_code = Get16(d, 2);
  r.epoch = Get32(d, 4);
  if (r.result_code != 0) return r;  // an error answer may stop after the epoch
  if (r.opcode == 128) {
    // Success lengths are exact: the 8-byte header plus a 4-byte address here, or plus two ports
    // and a lifetime (16 bytes) below.
    if (d.size() != 12) return std::nullopt;
    std::copy(d.begin() + 8, d.begin() + 12, r.external_ip.begin());
  } else {
    if (d.size() != 16) return std::nullopt;
    r.internal_port = Get16(d, 8);
    r.external_port = Get16(d, 10);
    r.lifetime = Get32(d, 12);
  }
  return r;
}

// ---------------------------------------------------------------------------

std::chrono::seconds GatewayMapping::RenewAfter() const {
  // The product is taken in 64 bits because nine times a large 32-bit lifetime would wrap. A
  // lifetime of 1200 gives 540; a lifetime of 2 gives 18 / 20 = 0, raised to 1.
  return std::chrono::seconds(std::max<uint64_t>(1, uint64_t{LifetimeSeconds} * 9 / 20));
}

GatewayExchange MakeUDPGatewayExchange(const LANInfo& lan, const IPv4Bytes& gateway, std::stop_token stop,
                                       uint16_t port) {
  const UDPEndpoint gw(IPAddr::V4(gateway), port);
  // Port 0 lets the system pick a free local port. The strings are captured by value, so the
  // returned function does not depend on lan staying alive.
  const std::string local = lan.IP.empty() ? ":0" : lan.IP + ":0";
  const std::string iface = lan.Interface;
  return [gw, local, iface, stop](std::span<const uint8_t> req) -> std::optional<std::vector<uint8_t>> {
    auto sock = ListenUDP4OnInterface(local, iface);
    if (!sock.ok()) return std::nullopt;
    std::array<uint8_t, 1100> buf;
    // Each round sends the request again, then listens. With no answer the three waits add up to
    // 1750 ms.
    for (int wait_ms : {250, 500, 1000}) {
      if (stop.stop_requested()) return std::nullopt;
      (void)SendTo(sock->fd(), req, gw);
      // The deadline is fixed once per round, so packets from other senders cannot stretch the
      // wait.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      while (!stop.stop_requested()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        // Receiving in slices of at most 100 ms lets a stop request be noticed soon, even in the
        // middle of the 1000 ms round.
        RecvResult r = RecvFrom(sock->fd(), buf, static_cast<int>(std::min<int64_t>(left, 100)));
        if (r.status == RecvStatus::kOk && r.from.ip.Unmap() == gw.ip && r.from.port == gw.port) {
          return std::vector<uint8_t>(buf.begin(), buf.begin() + r.size);
        }
        // A socket error ends the whole exchange without another try. Other outcomes, including a
        // packet from the wrong sender, go back to waiting.
        if (r.status == RecvStatus::kError || r.status == RecvStatus::kClosed) return std::nullopt;
      }
    }
    return std::nullopt;
  };
}

namespace {

base::Result<GatewayMapping> MapNATPMP(const GatewayExchange& ex, uint16_t port, uint32_t lifetime,
                                       uint16_t suggested) {
  GatewayMapping m;
  m.Method = "natpmp";
  m.InternalPort = port;
  // A failed address query does not stop the mapping: the address strings stay empty and the port
  // is still requested.
  if (lifetime > 0) {  // the external address is only needed when mapping
    auto a = ex(BuildNATPMPExternalAddressRequest());
    auto ar = a ? ParseNATPMPReply(*a) : std::nullopt;
    if (ar && ar->opcode == 128 && ar->result_code == 0) {
      m.GatewayWANIPv4 = FormatIPv4(ar->external_ip);
      if (WANCountsAsExternal(m.GatewayWANIPv4)) m.ExternalIPv4 = m.GatewayWANIPv4;
    }
  }
  auto raw = ex(BuildNATPMPMapRequest(port, suggested, lifetime));
  if (!raw) return base::Err("no NAT-PMP answer from the gateway");
  auto r = ParseNATPMPReply(*raw);
  if (!r || r->opcode != 129) return base::Err("malformed NAT-PMP answer");
  // The result is checked before the port because an error answer may end after the epoch, leaving
  // internal_port at 0, which would otherwise be reported as the wrong port.
  if (r->result_code != 0) return base::Err("NAT-PMP result " + std::to_string(r->result_code));
  if (r->internal_port != port) return base::Err("NAT-PMP answer for another port");
  m.ExternalPort = r->external_port;
  m.LifetimeSeconds = r->lifetime;
  return m;
}

}  // namespace

base::Result<GatewayMapping> MapPortPCPOrNATPMP(const GatewayExchange& ex, const IPv4Bytes& client, uint16_t port,
                                                uint32_t lifetime, const GatewayMapping* previous) {
  // Asks for the external port held before, so that a renewal can keep it. A first mapping, or a
  // previous port of 0, suggests the internal port.
  const uint16_t suggested = previous && previous->ExternalPort ? previous->ExternalPort : port;
  // A gateway already known to speak NAT-PMP is not asked in PCP again.
  if (previous && previous->Method == "natpmp") return MapNATPMP(ex, port, lifetime, suggested);
  PCPMapRequest req{client, port, suggested, lifetime, {}};
  if (previous && previous->Method == "pcp") {
    req.nonce = previous->Nonce;
  } else {
    base::RandomBytes(req.nonce);
  }
  auto raw = ex(BuildPCPMapRequest(req));
  // Silence is an error here and does not lead to NAT-PMP; only an answer that points to it does.
  if (!raw) return base::Err("no PCP answer from the gateway");
  PCPMapReply r = ParsePCPReply(*raw);
  if (r.kind == PCPReplyKind::kNATPMPOnly) return MapNATPMP(ex, port, lifetime, suggested);
  if (r.kind != PCPReplyKind::kMap) return base::Err("malformed PCP answer");
  // These fields tie the answer to this request, so they are compared before the result code is
  // believed.
  if (r.nonce != req.nonce || r.protocol != kProtoUDP || r.internal_port != port) {
    return base::Err("PCP answer for another request");
  }
  if (r.result_code != 0) return base::Err("PCP result " + std::to_string(r.result_code));
  GatewayMapping m;
  m.Method = "pcp";
  m.InternalPort = port;
  m.ExternalPort = r.external_port;
  m.LifetimeSeconds = r.lifetime;
  m.Nonce = req.nonce;
  if (r.external_ip.is_v4()) {
    m.GatewayWANIPv4 = r.external_ip.ToString();
    if (WANCountsAsExternal(m.GatewayWANIPv4)) m.ExternalIPv4 = m.GatewayWANIPv4;
  }
  return m;
}

base::Status DeletePCPOrNATPMPMapping(const GatewayExchange& ex, const IPv4Bytes& client, const GatewayMapping& m) {
  if (m.Method == "natpmp") {
    // Calls MapNATPMP directly to send external port 0; the general path would suggest the port of
    // the old mapping.
    auto r = MapNATPMP(ex, m.InternalPort, 0, 0);
    if (!r.ok()) return r.error();
    return base::OkStatus();
  }
  auto r = MapPortPCPOrNATPMP(ex, client, m.InternalPort, 0, &m);
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

std::optional<IPv4Bytes> DefaultGatewayFromProcRoute(std::string_view text, std::string_view iface) {
  std::optional<IPv4Bytes> best;
  unsigned long best_metric = 0;
  bool header = true;
  for (const std::string& line : base::Split(text, '\n')) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream in(line);
    std::string name, dest, gw, flags, refcnt, use, metric, mask;
    // Needs the first eight columns. Short lines, such as an empty one at the end, are skipped.
    if (!(in >> name >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (!iface.empty() && name != iface) continue;
    // Accepts one to eight hex digits and requires the whole field to be consumed, so the value
    // fits in 32 bits.
    auto hex = [](const std::string& s, unsigned long* out) {
      if (s.empty() || s.size() > 8) return false;
      char* end = nullptr;
      *out = std::strtoul(s.c_str(), &end, 16);
      return *end == '\0';
    };
    unsigned long d, g, f, m, mk;
    if (!hex(dest, &d) || !hex(gw, &g) || !hex(flags, &f) || !hex(mask, &mk)) continue;
    char* end = nullptr;
    m = std::strtoul(metric.c_str(), &end, 10);
    if (*end != '\0' || d != 0 || mk != 0 || (f & 0x3) != 0x3 || (f & 0x200) || g == 0) continue;  // UP|GATEWAY, not REJECT
    // On equal metrics the earlier route stays. The bytes are then taken lowest first: 0101A8C0
    // yields C0, A8, 01, 01, which is 192.168.1.1.
    if (best && m >= best_metric) continue;
    // The kernel prints the network-order address as a host-order (little-endian) word.
    best = IPv4Bytes{static_cast<uint8_t>(g), static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g >> 16),
                     static_cast<uint8_t>(g >> 24)};
    best_metric = m;
  }
  return best;
}

std::optional<IPv4Bytes> DefaultGatewayIPv4(std::string_view iface) {
  std::ifstream f("/proc/net/route");
  std::stringstream ss;
  // If the file cannot be read the text stays empty, and the result is the same as for a table
  // with no default route.
  ss << f.rdbuf();
  return DefaultGatewayFromProcRoute(ss.str(), iface);
}

}  // namespace ombrix::network
