/*
 * Decides whether a display name or custom host may be stored, returning a status whose error text
 * is meant for the user. Names are checked for encoding, then control characters, then length.
 * Hosts are checked for length and then accepted as either an IP literal or a host name. Neither
 * check alters its input.
 */
#include "profile/settings_check.h"

#include <arpa/inet.h>

#include <string>

#include "base/strings.h"

namespace ombrix::profile {
namespace {

bool IsControl(uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

bool IsLDH(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsIPLiteral(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the bytes themselves are
  // not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsHostName(std::string_view host) {
  // Removes one dot only: "home." passes as "home", while "." becomes empty and is refused.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string_view last;
  while (true) {
    size_t dot = host.find('.');
    // Without a dot, find gives npos and substr takes the whole remainder as the last label.
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsLDH(c)) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;  // all digits: a broken IPv4 address, not a name
}

}  // namespace

base::Status CheckDisplayName(std::string_view name) {
  // Must come first, because the loop below decodes code points and relies on well-formed
  // sequences.
  if (!base::IsValidUTF8(name)) return base::Err("名称不是有效的 UTF-8 文本");
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = base::DecodeUTF8At(name, i, &cp);
    if (IsControl(cp)) return base::Err("名称不能包含换行、制表符等控制字符");
    i += n;
  }
  if (base::CodePointCount(name) > kMaxDisplayNameChars) {
    return base::Err("名称过长：最多 " + std::to_string(kMaxDisplayNameChars) + " 个字符");
  }
  return base::OkStatus();
}

base::Status CheckCustomHost(std::string_view host) {
  if (host.empty()) return base::OkStatus();
  if (host.size() > kMaxCustomHostChars) {
    return base::Err("自定义地址过长：最多 " + std::to_string(kMaxCustomHostChars) + " 个字符");
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  if (IsIPLiteral(std::string(host)) || IsHostName(host)) return base::OkStatus();
  return base::Err("自定义地址必须是有效的域名或 IP 地址（不含端口、路径或空格）");
}

}  // namespace ombrix::profile
