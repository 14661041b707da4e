// Cryptographic randomness from the kernel (getrandom), and values built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ombrix::base {

void RandomBytes(std::span<uint8_t> out);
uint64_t RandomU64();
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(size_t n);
// A random UUID of version 4 in lower-case 8-4-4-4-12 form.
std::string NewUUIDv4();
bool IsUUIDv4(std::string_view text);

}  // namespace ombrix::base
