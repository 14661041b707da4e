// Fixed worked examples of whole datagrams, exactly as docs/protocol.md shows
// them (checked once against an independent ChaCha20-Poly1305 and HMAC).
// If one of these changes, the wire contract changed: phones break.
// OMBRIX_PRINT_EXAMPLES=1 prints the bytes for the document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/crypto.h"
#include "protocol/seal.h"
#include "protocol/wire.h"

namespace ombrix::protocol {
namespace {

// Fixed inputs go through the payload encoders, SealWithAEAD and DeriveSessionKey, and the results
// are compared with literal hex, so a single changed byte or field order fails. Counting supplies
// recognisable runs of bytes, ToHex makes the lowercase text to compare, and Show can print it.
// The hello test is a chain: its client nonce and a server nonce give the session key, and that
// key then seals the ping.
std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

void Show(const char* what, std::span<const uint8_t> b) {
  // Called ahead of the comparisons, so the new bytes are printed even when the expected text no
  // longer matches.
  if (std::getenv("OMBRIX_PRINT_EXAMPLES")) std::printf("%s (%zu bytes):\n%s\n", what, b.size(), ToHex(b).c_str());
}

template <size_t N>
std::array<uint8_t, N> Counting(uint8_t from) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; i++) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

// Bytes 00 to 1f. The same secret seals the probe and the hello and is an input to the session
// key.
const std::array<uint8_t, 32> kSecret = Counting<32>(0x00);

TEST(WireExamplesTest, Probe) {
  const AEAD psk(kSecret);
  Probe p{0x0102030405060708, Counting<16>(0xA0)};
  const auto pt = EncodeProbe(p);
  Show("probe plaintext", pt);
  // The sealed form adds 34 bytes: 18 readable header bytes in front and a 16-byte tag behind. For
  // this 24-byte plaintext that makes 58.
  auto env = SealWithAEAD(kTypeProbe, 0, 0x1122334455667788, pt, &psk);
  ASSERT_TRUE(env.ok());
  Show("probe datagram", *env);
  EXPECT_EQ(ToHex(pt), "0102030405060708a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(ToHex(*env), 
            "0101000000000000000011223344556677889deec1b44ccaf227d905eb3559e132720885e783b7e1943e6c2041a659b0e20f9500e3c863775877");
}

TEST(WireExamplesTest, HelloAndSessionKey) {
  const AEAD psk(kSecret);
  Hello h;
  h.clientNonce = Counting<16>(0xC0);
  h.requestedSize = 1200;
  h.clientName = "Pixel";
  h.capabilities = 0x7F;
  const auto pt = EncodeHello(h);
  Show("hello plaintext", pt);
  auto env = SealWithAEAD(kTypeHello, 0, 0x2233445566778899, pt, &psk);
  ASSERT_TRUE(env.ok());
  Show("hello datagram", *env);
  EXPECT_EQ(ToHex(pt), "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf04b00005506978656c5632007f");
  EXPECT_EQ(ToHex(*env), 
            "01030000000000000000223344556677889912b48fff7e95487d78165899e81d20d94c8741db9f39badba52305fd53a608e898590e6582f999e8e73284958a");

  const auto serverNonce = Counting<16>(0xA0);
  auto key = DeriveSessionKey(kSecret, h.clientNonce, serverNonce);
  ASSERT_TRUE(key.ok());
  Show("session key", *key);
  EXPECT_EQ(ToHex(*key), "fbab55bf96f0594ad899f198c2bd17bc1403dbbbafdb7b101f68ab993ea37aa9");

  // The phone's first session datagram: a ping with counter 1.
  const AEAD session(*key);
  const std::array<uint8_t, 8> ping = {0, 0, 0, 0, 0, 0, 0x30, 0x39};
  // Session id and counter appear unencrypted and big-endian in the header, right after the two
  // leading bytes 01 30.
  auto pingEnv = SealWithAEAD(kTypePing, 0x1D2C3B4A59687706, 1, ping, &session);
  ASSERT_TRUE(pingEnv.ok());
  Show("ping datagram", *pingEnv);
  EXPECT_EQ(ToHex(*pingEnv), 
            "01301d2c3b4a5968770600000000000000011cd00a96ae97f4b32615572f70ea677ca5584091b85d8481");
}

}  // namespace
}  // namespace ombrix::protocol
