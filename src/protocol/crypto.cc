/*
 * Seals and opens packets with ChaCha20-Poly1305 and derives session keys with HKDF-SHA256, both
 * on top of libsodium. A pre-shared key and the two handshake nonces go through extract and expand
 * to give the session key. The AEAD constructor and the HKDF steps start the library themselves,
 * so callers need no set-up order. Temporary copies of key material are wiped before they go out
 * of scope.
 */
#include "protocol/crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace ombrix::protocol {

void InitCrypto() {
  // sodium_init() is itself thread-safe and idempotent; the static keeps the
  // common path to one load.
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) std::abort();  // no usable crypto at all: nothing can be sealed safely
}

// The length is checked before the fixed-size copy, which would otherwise read past a short key.
// The object holds its own copy, so the local one can be wiped at once.
base::Result<AEAD> AEAD::New(std::span<const uint8_t> key) {
  if (key.size() != kAEADKeySize) return base::Err("aead key must be 32 bytes");
  std::array<uint8_t, kAEADKeySize> k;
  std::memcpy(k.data(), key.data(), k.size());
  AEAD a(k);
  sodium_memzero(k.data(), k.size());
  return a;
}

AEAD::AEAD(const std::array<uint8_t, kAEADKeySize>& key) : key_(key) { InitCrypto(); }

AEAD::~AEAD() { sodium_memzero(key_.data(), key_.size()); }

// Writes the ciphertext followed by the tag and returns their total length; 0 means out was too
// small and nothing was written. Empty plaintext still yields a tag, so 0 is never a success. The
// nonce is used as given: the caller must not repeat one under the same key.
size_t AEAD::Seal(std::span<uint8_t> out, std::span<const uint8_t, kAEADNonceSize> nonce,
                  std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) const {
  if (out.size() < plaintext.size() + kAEADTagSize) return 0;
  unsigned long long maclen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out.data(), out.data() + plaintext.size(), &maclen, plaintext.data(), plaintext.size(),
      ad.data(), ad.size(), nullptr, nonce.data(), key_.data());
  return plaintext.size() + kAEADTagSize;
}

bool AEAD::Open(std::span<uint8_t> out, std::span<const uint8_t, kAEADNonceSize> nonce,
                std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext) const {
  // Without this check the subtraction below would wrap round to a huge length.
  if (ciphertext.size() < kAEADTagSize) return false;
  const size_t n = ciphertext.size() - kAEADTagSize;
  if (out.size() < n) return false;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
             out.data(), nullptr, ciphertext.data(), n, ciphertext.data() + n, ad.data(),
             ad.size(), nonce.data(), key_.data()) == 0;
}

namespace {

using Mac = std::array<uint8_t, crypto_auth_hmacsha256_BYTES>;

// Borrows the bytes, which must outlive the Hmac call.
struct HmacPart {
  const uint8_t* p;
  size_t n;
};

// Hashes the parts in order as one message. Their boundaries leave no trace: "ab" then "c" gives
// the same MAC as "a" then "bc".
Mac Hmac(std::span<const uint8_t> key, std::initializer_list<HmacPart> parts) {
  // libsodium declares its pointers non-null even for zero lengths.
  static const uint8_t kNone = 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &kNone : key.data(), key.size());
  for (const auto& part : parts)
    if (part.n != 0) crypto_auth_hmacsha256_update(&st, part.p, part.n);
  Mac mac;
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

}  // namespace

std::array<uint8_t, 32> HKDFExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  InitCrypto();
  // HMAC pads its key with zeros, so an empty salt is the same as HashLen
  // zero bytes, as RFC 5869 asks.
  return Hmac(salt, {{ikm.data(), ikm.size()}});
}

base::Result<std::vector<uint8_t>> HKDFExpand(std::span<const uint8_t, 32> prk,
                                              std::span<const uint8_t> info, size_t length) {
  InitCrypto();
  // The round counter is a single byte, which allows 255 blocks of 32 bytes, 8160 in all. A length
  // of 0 succeeds with an empty result.
  if (length > 255 * 32) return base::Err("hkdf output too long");
  std::vector<uint8_t> out;
  // With the space reserved, the inserts never reallocate and leave no partial key bytes in freed
  // memory.
  out.reserve(length);
  Mac t{};
  // Zero for the first round, which has no previous block to hash. For 80 bytes the loop runs
  // three times and takes 32, 32 and 16.
  size_t tlen = 0;
  for (uint8_t i = 1; out.size() < length; i++) {
    t = Hmac(prk, {{t.data(), tlen}, {info.data(), info.size()}, {&i, 1}});
    tlen = t.size();
    const size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  sodium_memzero(t.data(), t.size());
  return out;
}

base::Result<std::vector<uint8_t>> HKDFSHA256(std::span<const uint8_t> ikm,
                                              std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length) {
  auto prk = HKDFExtract(salt, ikm);
  auto out = HKDFExpand(prk, info, length);
  // Reached on failure as well, since out is handed on unchecked.
  sodium_memzero(prk.data(), prk.size());
  return out;
}

base::Result<SessionKey> DeriveSessionKey(std::span<const uint8_t> psk,
                                          std::span<const uint8_t, kHandshakeNonceSize> clientNonce,
                                          std::span<const uint8_t, kHandshakeNonceSize> serverNonce) {
  // HKDF itself would accept an empty secret, and the key would then depend on nothing but the
  // nonces and the label.
  if (psk.empty()) return base::Err("empty psk");
  std::array<uint8_t, 2 * kHandshakeNonceSize> salt;
  // The order is part of the key: both ends must put the client nonce first, or they derive
  // different keys.
  std::memcpy(salt.data(), clientNonce.data(), kHandshakeNonceSize);
  std::memcpy(salt.data() + kHandshakeNonceSize, serverNonce.data(), kHandshakeNonceSize);
  const auto* label = reinterpret_cast<const uint8_t*>(kSessionKeyLabel.data());
  auto okm = HKDFSHA256(psk, salt, {label, kSessionKeyLabel.size()}, kSessionKeySize);
  if (!okm.ok()) return okm.error();
  SessionKey key;
  std::memcpy(key.data(), okm->data(), key.size());
  sodium_memzero(okm->data(), okm->size());
  return key;
}

}  // namespace ombrix::protocol
