// Arithmetic in GF(2^8) with generator 2 and field polynomial
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D), by log/antilog tables, and the Cauchy
// coefficients of the Reed-Solomon parity. The tables are built once, on
// first use (thread-safe), and are read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrix::protocol {

inline constexpr unsigned kGF256Polynomial = 0x11D;

struct GF256Tables {
  uint8_t exp[510];        // exp[i] = 2^i, repeated at i + 255
  uint8_t log[256];        // log[exp[i]] = i; log[0] unused
  uint8_t mul[256][256];   // full product table; 0 when either factor is 0
};

// The tables (built on the first call).
const GF256Tables& GF256();

inline uint8_t GFMul(uint8_t a, uint8_t b) { return GF256().mul[a][b]; }
// Multiplicative inverse: exp[255 - log a]. Callers never pass 0 (0 gives 0).
uint8_t GFInv(uint8_t a);

// Coefficient of source shard i in parity shard p of a block with m parity
// shards: the inverse of (p XOR (m + i)). Never 0 for m <= 4 and i <= 15.
inline uint8_t CauchyCoefficient(int m, int p, int i) {
  return GFInv(static_cast<uint8_t>(p ^ (m + i)));
}

// The m x k parity matrix of those coefficients, row-major, into out[m * k].
void BuildCauchyMatrix(int k, int m, uint8_t* out);

}  // namespace ombrix::protocol
