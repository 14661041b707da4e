/*
 * Builds the log, antilog and product tables by repeated doubling, shares one static copy, and
 * derives inverses and Cauchy matrices from it.
 */
#include "protocol/gf256.h"

namespace ombrix::protocol {
namespace {

GF256Tables BuildTables() {
  GF256Tables t{};
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    t.exp[i] = static_cast<uint8_t>(x);
    // Two logs add up to at most 508, so this second copy spares the sums a reduction mod 255.
    t.exp[i + 255] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kGF256Polynomial;
  }
  for (int a = 1; a < 256; a++)
    for (int b = 1; b < 256; b++) t.mul[a][b] = t.exp[t.log[a] + t.log[b]];
  return t;
}

}  // namespace

const GF256Tables& GF256() {
  static const GF256Tables tables = BuildTables();
  return tables;
}

uint8_t GFInv(uint8_t a) {
  if (a == 0) return 0;
  const GF256Tables& t = GF256();
  return t.exp[255 - t.log[a]];
}

void BuildCauchyMatrix(int k, int m, uint8_t* out) {
  for (int p = 0; p < m; p++)
    for (int i = 0; i < k; i++) out[p * k + i] = CauchyCoefficient(m, p, i);
}

}  // namespace ombrix::protocol
