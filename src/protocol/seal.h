// The sealed envelope that carries every datagram between relay and phone:
// an 18-byte cleartext header (version, type, session id, nonce counter) used
// as associated data, then the ChaCha20-Poly1305 ciphertext and tag. Also the
// nonce counters of both directions.
//
// Envelope: [0]=0x01 [1]=type [2..9]=session id BE [10..17]=counter BE
//           [18..18+n) ciphertext [18+n..34+n) tag
// AEAD nonce = kNoncePrefix || header bytes 10..17.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "protocol/crypto.h"
#include "protocol/wire.h"

namespace ombrix::protocol {

// Error texts of the sealing functions.
inline constexpr std::string_view kErrNilAEAD = "nil aead";
inline constexpr std::string_view kErrCounterExhausted = "nonce counter exhausted";
inline constexpr std::string_view kErrBufferTooSmall = "buffer too small";

// A counter for a datagram sealed under the pairing key: 63 random bits, never
// 0, with the direction bit set when relayToPhone.
uint64_t RandomNonceCounter(bool relayToPhone);
// A random 64-bit value other than 0 (session ids).
uint64_t RandomNonZeroUint64();

// The 12-byte AEAD nonce for a counter.
std::array<uint8_t, kAEADNonceSize> MakeNonce(uint64_t counter);

// Lock-free per-session counter for one sending direction. Counters go
// 1, 2, 3, ... with the direction bit of the side that sends. It never wraps:
// once the 63-bit counter 2^63-1 has been handed out, every later call returns
// the exhausted marker (counter bits 0), which every seal function refuses
// with "nonce counter exhausted", so a counter is never used twice under one
// key. The session has to end (and a new key be agreed) at that point.
class NonceCounter {
 public:
  explicit NonceCounter(bool relayToPhone = true)
      : NonceCounter(relayToPhone, relayToPhone ? kFirstServerNonce : 1) {}
  // Starts at a given value (with its direction bit); for tests and restores.
  NonceCounter(bool relayToPhone, uint64_t start);
  NonceCounter(const NonceCounter&) = delete;
  NonceCounter& operator=(const NonceCounter&) = delete;

  // Returns the current value and advances it atomically; safe from any
  // number of threads, each caller gets a distinct value.
  uint64_t Next();
  // The relay-side name of Next().
  uint64_t nextServerNonce() { return Next(); }
  bool Exhausted() const;
  uint64_t Peek() const { return next_.load(std::memory_order_relaxed); }

 private:
  uint64_t dir_;
  std::atomic<uint64_t> next_;
};

struct EnvelopeHeader {
  uint8_t type = 0;
  uint64_t sessionId = 0;
  uint64_t counter = 0;
};

// Checks the cleartext header without decrypting: at least 34 bytes, version
// 0x01, a known type. Gives the header fields.
std::optional<EnvelopeHeader> PeekEnvelopeHeader(std::span<const uint8_t> datagram);

// Seals plaintext into out, which must hold plaintext.size() + 34 bytes;
// gives the envelope length. Does not allocate. The plaintext may lie
// anywhere, even inside out. Errors: "nil aead", "nonce counter exhausted"
// (counter bits 0-62 are 0), "buffer too small".
base::Result<size_t> SealWithAEADInto(std::span<uint8_t> out, uint8_t type, uint64_t sessionId,
                                      uint64_t counter, std::span<const uint8_t> plaintext,
                                      const AEAD* aead);
// Vector form: resizes *dst to the envelope (reusing its capacity, so no
// allocation once it is large enough). plaintext must not lie inside *dst.
base::Status SealWithAEADInto(std::vector<uint8_t>* dst, uint8_t type, uint64_t sessionId,
                              uint64_t counter, std::span<const uint8_t> plaintext,
                              const AEAD* aead);
// Convenience form returning a new buffer.
base::Result<std::vector<uint8_t>> SealWithAEAD(uint8_t type, uint64_t sessionId, uint64_t counter,
                                                std::span<const uint8_t> plaintext,
                                                const AEAD* aead);

// Media (type 32): inner plaintext = seq BE (2) || flags (1) || payload.
// Span form: builds the inner plaintext directly inside out and encrypts it in
// place (out needs payload.size() + 37 bytes); no scratch, no allocation.
base::Result<size_t> SealMediaInto(std::span<uint8_t> out, uint64_t sessionId, uint64_t counter,
                                   uint16_t mediaSeq, uint8_t mediaFlags,
                                   std::span<const uint8_t> payload, const AEAD* aead);
// Vector form: *scratch receives the inner plaintext (kept by the caller, for
// instance for FEC), *dst the envelope; both reuse their capacity.
base::Status SealMediaWithAEADInto(std::vector<uint8_t>* dst, std::vector<uint8_t>* scratch,
                                   uint64_t sessionId, uint64_t counter, uint16_t mediaSeq,
                                   uint8_t mediaFlags, std::span<const uint8_t> payload,
                                   const AEAD* aead);

struct OpenedView {
  uint8_t type = 0;
  uint64_t sessionId = 0;
  uint64_t counter = 0;
  std::span<const uint8_t> plaintext;  // points into the caller's buffer
};

struct Opened {
  uint8_t type = 0;
  uint64_t sessionId = 0;
  uint64_t counter = 0;
  std::vector<uint8_t> plaintext;
};

// Opens an envelope. Rejects (nullopt) a missing AEAD, fewer than 34 bytes, a
// version other than 0x01, an unknown type, or a failed tag. Does not judge
// the direction bit or the session id: the caller does, after opening.
std::optional<Opened> OpenWithAEAD(std::span<const uint8_t> datagram, const AEAD* aead);
// Decrypts into out (at least datagram.size() - 34 bytes); no allocation.
std::optional<OpenedView> OpenWithAEADInto(std::span<const uint8_t> datagram, const AEAD* aead,
                                           std::span<uint8_t> out);
// Decrypts in place: the plaintext replaces the ciphertext at bytes 18.. of
// the datagram buffer (whose content is unspecified after a failure).
std::optional<OpenedView> OpenWithAEADInPlace(std::span<uint8_t> datagram, const AEAD* aead);

}  // namespace ombrix::protocol
