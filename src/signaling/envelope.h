// Rendezvous crypto: the signal key derived from the pairing secret, the
// opaque topic names, and the sealed, text-safe envelope that carries every
// record posted on a publish/subscribe server. Pure functions; callable from
// any task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::signaling {

inline constexpr size_t kSignalKeySize = 32;
inline constexpr size_t kEnvelopeNonceSize = 12;
inline constexpr size_t kEnvelopeTagSize = 16;
inline constexpr size_t kEnvelopeOverhead = kEnvelopeNonceSize + kEnvelopeTagSize;  // 28
// Fixed for the whole system and every phone.
inline constexpr std::string_view kSignalKeySalt = "OMBXSIG1";             // 8 bytes
inline constexpr std::string_view kSignalKeyLabel = "ombrix-signal-key-1";  // 19 bytes
inline constexpr std::string_view kTopicPrefix = "qx1-";
inline constexpr std::string_view kChannelHost = "host";
inline constexpr std::string_view kChannelKnock = "knock";

using SignalKey = std::array<uint8_t, kSignalKeySize>;
using EnvelopeNonce = std::array<uint8_t, kEnvelopeNonceSize>;

// HKDF-SHA256(ikm = secret, salt = kSignalKeySalt, info = kSignalKeyLabel), 32
// bytes. Fails with "empty relay secret".
base::Result<SignalKey> DeriveSignalKey(std::span<const uint8_t> secret);

// "qx1-" + hex of the first 16 bytes of HMAC-SHA256(signal key, channel ":"
// relayID). The relay id is used as given (surrounding blanks included); an id
// that is empty after trimming fails with "empty relayID".
base::Result<std::string> ChannelTopic(std::string_view relayID, std::span<const uint8_t> secret,
                                       std::string_view channel);

// nonce || ChaCha20-Poly1305(plaintext) || tag, no associated data. The nonce
// comes from the system's random source; the WithNonce form exists for known
// answers and must not be used with a repeated nonce.
base::Result<std::vector<uint8_t>> SealEnvelopeBytes(std::string_view plaintext,
                                                     std::span<const uint8_t> secret);
base::Result<std::vector<uint8_t>> SealEnvelopeBytesWithNonce(std::string_view plaintext,
                                                              std::span<const uint8_t> secret,
                                                              const EnvelopeNonce& nonce);
// The same in unpadded base64url.
base::Result<std::string> SealEnvelopeText(std::string_view plaintext,
                                           std::span<const uint8_t> secret);

// Opens an envelope back to its plaintext. Errors: "ciphertext too short"
// (fewer than 28 bytes), "chacha20poly1305: message authentication failed".
base::Result<std::string> OpenEnvelopeBytes(std::span<const uint8_t> envelope,
                                            std::span<const uint8_t> secret);
// Trims white space, then trailing "="; "empty envelope" when nothing is
// left; "illegal base64 data" for anything outside the URL-safe alphabet.
base::Result<std::string> OpenEnvelopeText(std::string_view text, std::span<const uint8_t> secret);

// Length of the envelope text for a plaintext of n bytes.
size_t EnvelopeTextSize(size_t plaintext_size);

// Generic forms over a record type R with `std::string R::ToJsonText() const`
// and `static base::Result<R> R::FromJsonText(std::string_view)`.
template <typename R>
base::Result<std::vector<uint8_t>> SealEnvelope(const R& rec, std::span<const uint8_t> secret) {
  return SealEnvelopeBytes(rec.ToJsonText(), secret);
}
template <typename R>
base::Result<std::string> SealEnvelopeBase64URL(const R& rec, std::span<const uint8_t> secret) {
  return SealEnvelopeText(rec.ToJsonText(), secret);
}
template <typename R>
base::Result<R> OpenEnvelope(std::span<const uint8_t> envelope, std::span<const uint8_t> secret) {
  auto pt = OpenEnvelopeBytes(envelope, secret);
  if (!pt.ok()) return pt.error();
  return R::FromJsonText(*pt);
}
template <typename R>
base::Result<R> OpenEnvelopeBase64URL(std::string_view text, std::span<const uint8_t> secret) {
  auto pt = OpenEnvelopeText(text, secret);
  if (!pt.ok()) return pt.error();
  return R::FromJsonText(*pt);
}

}  // namespace ombrix::signaling
