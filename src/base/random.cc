/*
 * Draws bytes from the kernel and shapes them into integers, hexadecimal text and UUIDs. The
 * generators all go through RandomBytes, which either fills the whole span or aborts the process,
 * so they have no failure to report.
 */
#include "base/random.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace ombrix::base {

void RandomBytes(std::span<uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from off until the
    // span is full.
    ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no safe way to go on without randomness
    }
    off += static_cast<size_t>(n);
  }
}

uint64_t RandomU64() {
  uint8_t b[8];
  RandomBytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  RandomBytes({reinterpret_cast<uint8_t*>(bytes.data()), n});
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string NewUUIDv4() {
  uint8_t b[16];
  RandomBytes(b);
  // Fixes the version digit to 4 and the top two bits of byte 8 to binary 10: a random 0xFF there
  // becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool IsUUIDv4(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the high digit of byte 6 and index 19 that of byte 8, after the hyphens are
  // counted.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace ombrix::base
