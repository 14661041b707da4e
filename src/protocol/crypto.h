// Cryptographic primitives of the phone protocol: ChaCha20-Poly1305 (IETF,
// RFC 8439) with a fixed key, HKDF-SHA256 (RFC 5869) and the per-session key
// derivation. Everything here is stateless after construction and safe to use
// from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::protocol {

inline constexpr size_t kAEADKeySize = 32;
inline constexpr size_t kAEADNonceSize = 12;
inline constexpr size_t kAEADTagSize = 16;
inline constexpr size_t kSessionKeySize = 32;
inline constexpr size_t kHandshakeNonceSize = 16;  // client and server nonces

// Fixed for the whole system and every phone; they never change at run time.
inline constexpr std::array<uint8_t, 4> kNoncePrefix = {'O', 'M', 'B', 'X'};
inline constexpr std::string_view kSessionKeyLabel = "ombrix-sk-v1";

using SessionKey = std::array<uint8_t, kSessionKeySize>;

// Initialises libsodium once per process; safe to call from any thread, any
// number of times. Every function of this module calls it as needed.
void InitCrypto();

// ChaCha20-Poly1305 (IETF variant: 12-byte nonce) bound to one 32-byte key.
// Copyable; the key is wiped on destruction.
class AEAD {
 public:
  // Fails with "aead key must be 32 bytes" for any other key length.
  static base::Result<AEAD> New(std::span<const uint8_t> key);
  explicit AEAD(const std::array<uint8_t, kAEADKeySize>& key);
  AEAD(const AEAD&) = default;
  AEAD& operator=(const AEAD&) = default;
  ~AEAD();

  // Encrypts plaintext into out (ciphertext of the same length followed by
  // the tag). out.size() must be at least plaintext.size() + 16; out may be
  // exactly the plaintext's own bytes (in place) but must not overlap it in
  // any other way. Returns the number of bytes written, or 0 when out is too
  // small (nothing written then).
  size_t Seal(std::span<uint8_t> out, std::span<const uint8_t, kAEADNonceSize> nonce,
              std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) const;

  // Authenticates and decrypts ciphertext+tag into out (which may be exactly
  // the ciphertext's own bytes). out.size() must be at least
  // ciphertext.size() - 16. Returns false on a short input, a short out, or a
  // failed tag; out's content is unspecified then.
  bool Open(std::span<uint8_t> out, std::span<const uint8_t, kAEADNonceSize> nonce,
            std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext) const;

 private:
  std::array<uint8_t, kAEADKeySize> key_;
};

// RFC 5869. An empty salt means HashLen zero bytes.
std::array<uint8_t, 32> HKDFExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// Fails when length > 255 * 32.
base::Result<std::vector<uint8_t>> HKDFExpand(std::span<const uint8_t, 32> prk,
                                              std::span<const uint8_t> info, size_t length);
base::Result<std::vector<uint8_t>> HKDFSHA256(std::span<const uint8_t> ikm,
                                              std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length);

// Session key = HKDF-SHA256(ikm = pairing secret, salt = clientNonce ||
// serverNonce, info = kSessionKeyLabel), 32 bytes. Fails with "empty psk" when
// the secret is empty.
base::Result<SessionKey> DeriveSessionKey(std::span<const uint8_t> psk,
                                          std::span<const uint8_t, kHandshakeNonceSize> clientNonce,
                                          std::span<const uint8_t, kHandshakeNonceSize> serverNonce);

}  // namespace ombrix::protocol
