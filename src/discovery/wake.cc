/*
 * Turns user text into the two kinds of wake-up datagram and sends the Wake-on-LAN kind. For a
 * console, credential text becomes a number that goes into the WAKEUP request; sending that
 * request is left to the caller. For Wake-on-LAN, SendWOL settles the netmask, has BuildWOLTargets
 * work out an ordered address list and passes it to SendWOLToAddrs, which parses the MAC, builds
 * the packet and repeats it over one socket. The functions keep no state between calls, and bad
 * input comes back as an empty optional or an error.
 */
#include "discovery/wake.h"

#include <cstdio>

#include "base/go_quote.h"
#include "base/strings.h"
#include "discovery/discovery.h"
#include "discovery/probe_socket.h"
#include "network/addr.h"
#include "network/interfaces.h"

namespace ombrix::discovery {
namespace {

// Returns -1 for any other character, so callers use it both to convert and to validate.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using detail::IsPrivateOrLoopback;
using detail::StrictIPv4U32;

std::string Target(uint32_t a, uint16_t port) {
  return network::FormatIPv4U32(a) + ":" + std::to_string(port);
}

}  // namespace

std::optional<uint64_t> WakeupCredential(std::string_view text) {
  std::string_view s = base::TrimView(text);
  size_t zero = s.find('\0');
  if (zero != std::string_view::npos) s = s.substr(0, zero);
  // Sixteen digits of four bits fill the 64-bit result exactly, so the shift below never loses a
  // bit.
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexVal(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::optional<std::string> DecodeASCIIHexRegistKey(std::string_view text) {
  std::string_view s = base::TrimView(text);
  size_t zero = s.find('\0');
  if (zero != std::string_view::npos) s = s.substr(0, zero);
  if (s.size() != 16) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 16; i += 2) {
    int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi << 4 | lo);
    // Each decoded byte must itself be a hex digit: 31 gives '1' and passes, 00 does not. A
    // zero-padded number such as 00000000DEADBEEF is thus rejected here and stays an ordinary
    // credential.
    if (HexVal(c) < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<uint64_t> RegistKeyCredential(std::string_view text) {
  // Decoding has to come first, because the 16-digit form is also valid hex and WakeupCredential
  // would accept it as a different number.
  if (auto key = DecodeASCIIHexRegistKey(text)) return WakeupCredential(*key);
  return WakeupCredential(text);
}

std::string WakeupRequest(std::string_view kind, uint64_t credential) {
  std::string out =
      "WAKEUP * HTTP/1.1\n"
      "client-type:vr\n"
      "auth-type:R\n"
      "model:w\n"
      "app-type:r\n"
      "user-credential:";
  out += std::to_string(credential);
  out += "\ndevice-discovery-protocol-version:";
  // Every kind other than "ps4" gets the PS5 version.
  out += kind == "ps4" ? kPS4ProtocolVersion : kPS5ProtocolVersion;
  out += '\n';
  out += '\0';
  return out;
}

base::Result<MAC> ParseMAC(std::string_view text) {
  std::string_view s = base::TrimView(text);
  auto bad = [&] {
    std::string msg = kErrBadMACFormat;
    // The %q is filled in by hand with the untrimmed text. The constant must keep its %q: without
    // it find returns npos and replace throws.
    msg.replace(msg.find("%q"), 2, base::GoQuote(text));
    return base::Err(msg);
  };
  if (s.empty()) return base::Err(kErrEmptyMAC);
  bool colon = s.find(':') != std::string_view::npos;
  bool dash = s.find('-') != std::string_view::npos;
  bool dot = s.find('.') != std::string_view::npos;
  std::string hex;
  // Checks the group count and widths while collecting the digits in hex. A failed check may leave
  // hex partly filled, which is harmless because shaped stays false and the text is refused.
  auto groups = [&](char sep, size_t count, size_t width) {
    auto parts = base::Split(s, sep);
    if (parts.size() != count) return false;
    for (const auto& p : parts) {
      if (p.size() != width) return false;
      hex += p;
    }
    return true;
  };
  bool shaped = false;
  if (colon && !dash && !dot) {
    shaped = groups(':', 6, 2);
  } else if (dash && !colon && !dot) {
    shaped = groups('-', 6, 2);
  } else if (dot && !colon && !dash) {
    shaped = groups('.', 3, 4);
  } else if (!colon && !dash && !dot && s.size() == 12) {
    hex = std::string(s);
    shaped = true;
  }
  if (!shaped || hex.size() != 12) return bad();
  MAC mac{};
  for (size_t i = 0; i < 6; i++) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad();
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return mac;
}

std::string FormatMAC(const MAC& mac) {
  char buf[18];
  std::snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  return buf;
}

std::array<uint8_t, kWOLPacketBytes> WOLPacket(const MAC& mac) {
  std::array<uint8_t, kWOLPacketBytes> p{};
  for (size_t i = 0; i < 6; i++) p[i] = 0xFF;
  for (size_t r = 0; r < 16; r++) {
    // The last byte written is 6 + 15 * 6 + 5 = 101, the end of the 102-byte packet.
    for (size_t i = 0; i < 6; i++) p[6 + r * 6 + i] = mac[i];
  }
  return p;
}

std::optional<std::string> BroadcastAddress(std::string_view ip, std::string_view netmask) {
  auto a = network::ParseIPv4(ip);
  auto m = network::ParseIPv4(netmask);
  if (!a || !m) return std::nullopt;
  uint32_t mask = network::IPv4ToU32(*m);
  uint32_t inv = ~mask;
  if ((inv & (inv + 1)) != 0 || inv < 3) return std::nullopt;
  return network::FormatIPv4U32(network::IPv4ToU32(*a) | inv);
}

std::vector<std::string> BuildWOLTargets(std::string_view target, std::string_view broadcast,
                                         std::string_view local_ip, std::string_view netmask) {
  std::string_view t = base::TrimView(target);
  std::string_view b = base::TrimView(broadcast);
  std::string_view l = base::TrimView(local_ip);
  std::string mask(base::TrimView(netmask));
  {
    auto m = network::ParseIPv4(mask);
    uint32_t inv = m ? ~network::IPv4ToU32(*m) : 1;
    if (!m || (inv & (inv + 1)) != 0) mask = "255.255.255.0";
  }
  // The limited broadcast on port 9 always comes last, even when a directed
  // broadcast works out as 255.255.255.255 (a /0 mask, or that address given
  // as the broadcast): it is held back here and appended at the end.
  const std::string limited = "255.255.255.255:" + std::to_string(kWOLPort);
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (s == limited) return;
    for (const auto& e : out) {
      if (e == s) return;
    }
    out.push_back(std::move(s));
  };
  auto add_directed = [&](uint32_t a) {
    auto bc = BroadcastAddress(network::FormatIPv4U32(a), mask);
    if (!bc) return;
    add(*bc + ":" + std::to_string(kWOLPort));
    add(*bc + ":" + std::to_string(kWOLAltPort));
  };
  if (auto ba = StrictIPv4U32(b)) {
    add(Target(*ba, kWOLPort));
    add(Target(*ba, kWOLAltPort));
  }
  if (auto ta = StrictIPv4U32(t); ta && IsPrivateOrLoopback(*ta)) {
    add(Target(*ta, kWOLPort));
    if (b.empty() && (*ta >> 24) != 127) add_directed(*ta);
  }
  if (b.empty()) {
    if (auto la = StrictIPv4U32(l); la && (*la >> 24) != 127) add_directed(*la);
  }
  out.push_back(limited);
  return out;
}

base::Status SendWOLToAddrs(std::string_view mac, const std::vector<std::string>& targets,
                            std::string_view local_ip, std::string_view iface,
                            std::stop_token stop) {
  if (stop.stop_requested()) return base::Err("cancelled");
  auto m = ParseMAC(mac);
  if (!m.ok()) return m.error();
  auto packet = WOLPacket(*m);
  std::vector<network::UDPEndpoint> eps;
  for (const auto& t : targets) {
    auto ep = network::UDPEndpoint::Parse(base::TrimView(t));
    // Unusable targets are skipped one by one; the call fails only when none is left.
    if (!ep) continue;
    network::IPAddr v4 = ep->ip.Unmap();
    if (!v4.is_v4()) continue;
    eps.emplace_back(v4, ep->port);
  }
  if (eps.empty()) return base::Err(kErrNoWOLTarget);
  auto sock = detail::ProbeSocket::Open(base::TrimView(local_ip), iface);
  if (!sock.ok()) return sock.error();
  (void)sock->EnableBroadcast();
  detail::SendBurst burst;
  for (int pass = 0; pass < 3; pass++) {
    // The pause comes before the second and third pass. A stop during it ends the burst, but the
    // outcome still counts what was already sent.
    if (pass > 0 && !detail::SleepFor(std::chrono::milliseconds(50), stop)) break;
    for (const auto& ep : eps) burst.Add(sock->SendTo(ep, std::span<const uint8_t>(packet)));
  }
  return burst.Outcome();
}

std::string WOLNetmaskFor(std::string_view local_ip, std::string_view target) {
  return detail::LocalNetmaskFor(local_ip, target);
}

base::Status SendWOL(std::string_view mac, std::string_view target, std::string_view broadcast,
                     std::string_view local_ip, std::string_view iface, std::stop_token stop,
                     std::string_view netmask) {
  std::string mask(base::TrimView(netmask));
  // The interfaces are consulted only when a broadcast has to be derived and the caller gave no
  // mask.
  if (mask.empty() && base::TrimView(broadcast).empty()) {
    mask = WOLNetmaskFor(local_ip, target);
  }
  auto targets = BuildWOLTargets(target, broadcast, local_ip, mask);
  return SendWOLToAddrs(mac, targets, local_ip, iface, std::move(stop));
}

}  // namespace ombrix::discovery
