// Switching machines on from the relay: the console WAKEUP request (sent by
// Scanner::Wake, discovery.h), Wake-on-LAN magic packets to broadcast and
// unicast targets, and the MAC address notation used everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::discovery {

using MAC = std::array<uint8_t, 6>;

inline constexpr uint16_t kWOLPort = 9;
inline constexpr uint16_t kWOLAltPort = 7;
inline constexpr size_t kWOLPacketBytes = 102;

// Error texts.
inline constexpr const char* kErrBadCredential =
    "唤醒凭据格式不对：需要最多 16 位十六进制字符";
inline constexpr const char* kErrBadConsoleIPFormat = "无效的 PS5 IPv4 地址：%s";
inline constexpr const char* kErrEmptyMAC = "MAC 地址不能为空";
inline constexpr const char* kErrBadMACFormat = "无效 MAC 地址格式：%q";
inline constexpr const char* kErrNoWOLTarget = "未指定有效的 WOL 目标地址";

// Trimmed, cut at the first zero byte, then 1-16 hex digits (either case, no
// prefix or sign) as an unsigned 64-bit number.
std::optional<uint64_t> WakeupCredential(std::string_view text);
// A console's registration key ("registKey" of a phone's wake request) is
// 8 hex digits, e.g. "1a2b3c4d", and the WAKEUP carries that number in
// decimal (user-credential:439041101). Some tools store the same key as the
// hex of its ASCII text: "3161326233633464". That form is 16 hex digits
// whose 8 byte pairs are each the ASCII code of a hex digit; read directly
// it would be a different number, which the console refuses.
//
// The 8-digit text a key in the ASCII-hex form stands for (trimmed, cut at
// the first zero byte as WakeupCredential does); nothing for any other text.
// A real key is 32 bits, so a 16-digit text of that shape is never a key of
// its own.
std::optional<std::string> DecodeASCIIHexRegistKey(std::string_view text);
// The wake credential of a registration key in either form: the ASCII-hex
// form decoded first, then WakeupCredential. Scanner::Wake reads its
// credential text with this.
std::optional<uint64_t> RegistKeyCredential(std::string_view text);
// The WAKEUP datagram: seven lines joined by LF, a final LF and one zero byte.
std::string WakeupRequest(std::string_view kind, uint64_t credential);

// aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff, aabb.ccdd.eeff or aabbccddeeff.
base::Result<MAC> ParseMAC(std::string_view text);
// "AA:BB:CC:DD:EE:FF".
std::string FormatMAC(const MAC& mac);
// 6 x 0xFF, then the MAC 16 times (102 bytes).
std::array<uint8_t, kWOLPacketBytes> WOLPacket(const MAC& mac);

// Directed broadcast address of ip under netmask ("a.b.c.d"); nothing when
// either is not strict IPv4 or the mask is not contiguous. A /31 or /32 has
// no broadcast of its own: nothing.
std::optional<std::string> BroadcastAddress(std::string_view ip, std::string_view netmask);

// Ordered, duplicate-free "ip:port" targets: the given broadcast on 9 and 7;
// a private (or loopback) target on 9, and when no broadcast is given and
// the target is not loopback, the target's directed broadcast under netmask
// on 9 and 7; when no broadcast is given, the local address's directed
// broadcast likewise (not for loopback); last "255.255.255.255:9". An empty
// or unparsable netmask means 255.255.255.0.
std::vector<std::string> BuildWOLTargets(std::string_view target, std::string_view broadcast,
                                         std::string_view local_ip,
                                         std::string_view netmask = {});

// Sends the magic packet for mac to every target, three passes 50 ms apart,
// from a socket bound to local_ip (any when empty) and the interface.
// Success when at least one send succeeded, else the last send error.
base::Status SendWOLToAddrs(std::string_view mac, const std::vector<std::string>& targets,
                            std::string_view local_ip, std::string_view iface,
                            std::stop_token stop = {});

// The netmask SendWOL derives broadcasts with when it is given none: that of
// the local interface address equal to local_ip, else of an interface whose
// subnet holds target; "" (meaning 255.255.255.0) when neither is found.
std::string WOLNetmaskFor(std::string_view local_ip, std::string_view target);

// BuildWOLTargets + SendWOLToAddrs. When netmask is empty (and no broadcast
// is given), WOLNetmaskFor(local_ip, target) is used.
base::Status SendWOL(std::string_view mac, std::string_view target, std::string_view broadcast,
                     std::string_view local_ip, std::string_view iface,
                     std::stop_token stop = {}, std::string_view netmask = {});

}  // namespace ombrix::discovery
