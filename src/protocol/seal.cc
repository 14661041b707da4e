/*
 * Seals datagrams into authenticated envelopes, opens them again, and hands out the counters that
 * make their nonces. On the sealing side, arguments and space are checked first, the header is
 * written, and the cipher then takes that header as associated data and its counter as part of the
 * nonce. Opening runs the other way: the cleartext header is parsed, the nonce is rebuilt from its
 * counter, and the fields are returned only once the tag has verified. The vector and media forms
 * prepare their buffers and end in the same steps. A counter must not be used twice under one key,
 * which these functions leave to the caller.
 */
#include "protocol/seal.h"

#include <cstring>
#include <functional>

#include "base/bytes.h"
#include "base/random.h"
#include "protocol/wire.h"

namespace ombrix::protocol {

// The top random bit is masked off so that it can carry the direction. A draw of
// 0x8000000000000000 masks to 0, which sealing would refuse, so it becomes 1 and is returned as
// 0x8000000000000001 for relay to phone.
uint64_t RandomNonceCounter(bool relayToPhone) {
  std::array<uint8_t, 8> b;
  base::RandomBytes(b);
  uint64_t v = base::GetU64(b.data()) & kCounterMask;
  if (v == 0) v = 1;
  return relayToPhone ? (v | kDirectionBit) : v;
}

uint64_t RandomNonZeroUint64() {
  for (;;) {
    std::array<uint8_t, 8> b;
    base::RandomBytes(b);
    const uint64_t v = base::GetU64(b.data());
    if (v != 0) return v;
  }
}

// The array starts uninitialized; the prefix and the 8 counter bytes after it fill all 12.
std::array<uint8_t, kAEADNonceSize> MakeNonce(uint64_t counter) {
  std::array<uint8_t, kAEADNonceSize> n;
  std::memcpy(n.data(), kNoncePrefix.data(), kNoncePrefix.size());
  base::PutU64(n.data() + kNoncePrefix.size(), counter);
  return n;
}

// Any direction bit in start is dropped, so relayToPhone alone decides it. next_ is computed from
// dir_, so dir_ must stay declared first. A start whose low 63 bits are 0 gives a counter that is
// exhausted from the beginning.
NonceCounter::NonceCounter(bool relayToPhone, uint64_t start)
    : dir_(relayToPhone ? kDirectionBit : 0), next_(dir_ | (start & kCounterMask)) {}

uint64_t NonceCounter::Next() {
  // Relaxed order is enough: only the atomicity of this one variable matters, and no other data is
  // published through it.
  uint64_t v = next_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t c = v & kCounterMask;
    if (c == 0) return dir_;  // exhausted (or started at 0): sealing refuses it
    // After 2^63-1 the next value is the exhausted marker, never counter 1
    // again: reusing a counter under the same key would break the cipher.
    const uint64_t next = (c == kCounterMask) ? dir_ : (dir_ | (c + 1));
    // On failure, spurious or because another thread won, v is reloaded and the step is computed
    // again. Success means that this caller alone owns v.
    if (next_.compare_exchange_weak(v, next, std::memory_order_relaxed)) return v;
  }
}

// Only a snapshot: another thread may take the last counter right after this returns false, so the
// value from Next() still has to pass the check in the seal functions.
bool NonceCounter::Exhausted() const {
  return (next_.load(std::memory_order_relaxed) & kCounterMask) == 0;
}

std::optional<EnvelopeHeader> PeekEnvelopeHeader(std::span<const uint8_t> d) {
  // The length test must come first, since it guards the reads of bytes 0 to 17. The fields
  // returned are not authenticated yet; only opening the envelope proves them.
  if (d.size() < kEnvelopeOverhead || d[0] != kProtocolVersion || !IsKnownDatagramType(d[1]))
    return std::nullopt;
  return EnvelopeHeader{d[1], base::GetU64(d.data() + 2), base::GetU64(d.data() + 10)};
}

namespace {

// Treats both spans as half-open, so buffers that merely touch do not overlap. std::less is used
// because the built-in < gives no dependable order for pointers into different arrays.
bool Overlaps(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  std::less<const uint8_t*> lt;
  return lt(a.data(), b.data() + b.size()) && lt(b.data(), a.data() + a.size());
}

void WriteHeader(uint8_t* p, uint8_t type, uint64_t sessionId, uint64_t counter) {
  p[0] = kProtocolVersion;
  p[1] = type;
  base::PutU64(p + 2, sessionId);
  base::PutU64(p + 10, counter);
}

// Header already written; the plaintext sits at out[18..18+n) (in place).
size_t SealInPlace(std::span<uint8_t> out, size_t n, uint64_t counter, const AEAD& aead) {
  // The counter has to be the one already in the header, because the receiver builds its nonce
  // from there. With n = 10 the body is bytes 18 to 27, the tag follows at 28 to 43, and the
  // result is 44.
  const auto nonce = MakeNonce(counter);
  auto body = out.subspan(kEnvelopeHeaderSize);
  return kEnvelopeHeaderSize +
         aead.Seal(body, nonce, out.first(kEnvelopeHeaderSize), body.first(n));
}

base::Status CheckSealArgs(uint64_t counter, const AEAD* aead) {
  if (aead == nullptr) return base::Err(std::string(kErrNilAEAD));
  // The direction bit is ignored here, so both exhausted markers, 0 and the bare direction bit,
  // are refused.
  if ((counter & kCounterMask) == 0) return base::Err(std::string(kErrCounterExhausted));
  return base::OkStatus();
}

}  // namespace

base::Result<size_t> SealWithAEADInto(std::span<uint8_t> out, uint8_t type, uint64_t sessionId,
                                      uint64_t counter, std::span<const uint8_t> plaintext,
                                      const AEAD* aead) {
  // Both this and the size check run before anything is written, so a refused call leaves out
  // unchanged.
  if (auto st = CheckSealArgs(counter, aead); !st.ok()) return st.error();
  const size_t n = plaintext.size();
  if (out.size() < n + kEnvelopeOverhead) return base::Err(std::string(kErrBufferTooSmall));
  if (Overlaps(out, plaintext)) {
    // Move the plaintext to its place first (memmove copes with any overlap),
    // then encrypt in place.
    std::memmove(out.data() + kEnvelopeHeaderSize, plaintext.data(), n);
    // The header may only be written after the move. A plaintext at offset 5 would otherwise lose
    // its first 13 bytes to header bytes 5 to 17.
    WriteHeader(out.data(), type, sessionId, counter);
    return SealInPlace(out, n, counter, *aead);
  }
  // With separate buffers the cipher reads the plaintext where it lies, which saves a copy.
  WriteHeader(out.data(), type, sessionId, counter);
  const auto nonce = MakeNonce(counter);
  return kEnvelopeHeaderSize + aead->Seal(out.subspan(kEnvelopeHeaderSize), nonce,
                                          out.first(kEnvelopeHeaderSize), plaintext);
}

base::Status SealWithAEADInto(std::vector<uint8_t>* dst, uint8_t type, uint64_t sessionId,
                              uint64_t counter, std::span<const uint8_t> plaintext,
                              const AEAD* aead) {
  if (auto st = CheckSealArgs(counter, aead); !st.ok()) return st;
  if (dst == nullptr) return base::Err(std::string(kErrBufferTooSmall));
  // The whole capacity is compared, not just the size: the resize below either zero-fills spare
  // capacity or frees the old block, and both would destroy a plaintext lying there.
  if (Overlaps({dst->data(), dst->capacity()}, plaintext))
    return base::Err("plaintext inside the destination buffer");
  dst->resize(plaintext.size() + kEnvelopeOverhead);
  auto r = SealWithAEADInto(std::span<uint8_t>(*dst), type, sessionId, counter, plaintext, aead);
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

base::Result<std::vector<uint8_t>> SealWithAEAD(uint8_t type, uint64_t sessionId, uint64_t counter,
                                                std::span<const uint8_t> plaintext,
                                                const AEAD* aead) {
  std::vector<uint8_t> out;
  if (auto st = SealWithAEADInto(&out, type, sessionId, counter, plaintext, aead); !st.ok())
    return st.error();
  return out;
}

base::Result<size_t> SealMediaInto(std::span<uint8_t> out, uint64_t sessionId, uint64_t counter,
                                   uint16_t mediaSeq, uint8_t mediaFlags,
                                   std::span<const uint8_t> payload, const AEAD* aead) {
  if (auto st = CheckSealArgs(counter, aead); !st.ok()) return st.error();
  // Three inner header bytes come on top of the envelope's 34, so a 700-byte payload needs 737
  // bytes.
  const size_t n = payload.size() + kMediaHeaderSize;
  if (out.size() < n + kEnvelopeOverhead) return base::Err(std::string(kErrBufferTooSmall));
  uint8_t* inner = out.data() + kEnvelopeHeaderSize;
  // The payload goes to byte 21 before the other fields are written, because it may itself lie
  // inside out, under the bytes they occupy.
  std::memmove(inner + kMediaHeaderSize, payload.data(), payload.size());
  base::PutU16(inner, mediaSeq);
  inner[2] = mediaFlags;
  WriteHeader(out.data(), kTypeMedia, sessionId, counter);
  return SealInPlace(out, n, counter, *aead);
}

base::Status SealMediaWithAEADInto(std::vector<uint8_t>* dst, std::vector<uint8_t>* scratch,
                                   uint64_t sessionId, uint64_t counter, uint16_t mediaSeq,
                                   uint8_t mediaFlags, std::span<const uint8_t> payload,
                                   const AEAD* aead) {
  if (auto st = CheckSealArgs(counter, aead); !st.ok()) return st;
  if (scratch == nullptr || dst == nullptr) return base::Err(std::string(kErrBufferTooSmall));
  // Only scratch is checked against the payload. A payload inside *dst is fine, since it is copied
  // to scratch before *dst changes. Passing one vector as both is refused by the overlap check in
  // the final call.
  if (Overlaps({scratch->data(), scratch->capacity()}, payload))
    return base::Err("payload inside the scratch buffer");
  scratch->resize(payload.size() + kMediaHeaderSize);
  base::PutU16(scratch->data(), mediaSeq);
  (*scratch)[2] = mediaFlags;
  // memcpy is valid because overlap was ruled out above; the guard keeps a possibly null pointer
  // of an empty span away from it.
  if (!payload.empty()) std::memcpy(scratch->data() + kMediaHeaderSize, payload.data(), payload.size());
  return SealWithAEADInto(dst, kTypeMedia, sessionId, counter, *scratch, aead);
}

namespace {

std::optional<OpenedView> OpenTo(std::span<const uint8_t> d, const AEAD* aead,
                                 std::span<uint8_t> out) {
  if (aead == nullptr) return std::nullopt;
  auto h = PeekEnvelopeHeader(d);
  if (!h) return std::nullopt;
  // Cannot wrap below zero, as the header check has already required the full overhead.
  const size_t n = d.size() - kEnvelopeOverhead;
  if (out.size() < n) return std::nullopt;
  const auto nonce = MakeNonce(h->counter);
  // The 18 header bytes go in as associated data, so a changed type or session id fails the tag
  // just like changed ciphertext.
  if (!aead->Open(out, nonce, d.first(kEnvelopeHeaderSize), d.subspan(kEnvelopeHeaderSize)))
    return std::nullopt;
  return OpenedView{h->type, h->sessionId, h->counter, out.first(n)};
}

}  // namespace

std::optional<Opened> OpenWithAEAD(std::span<const uint8_t> datagram, const AEAD* aead) {
  // The header is checked here as well as in OpenTo because the resize below subtracts the
  // overhead, which would wrap to a huge size for a short datagram.
  if (aead == nullptr || !PeekEnvelopeHeader(datagram)) return std::nullopt;
  Opened o;
  o.plaintext.resize(datagram.size() - kEnvelopeOverhead);
  auto v = OpenTo(datagram, aead, o.plaintext);
  if (!v) return std::nullopt;
  o.type = v->type;
  o.sessionId = v->sessionId;
  o.counter = v->counter;
  return o;
}

std::optional<OpenedView> OpenWithAEADInto(std::span<const uint8_t> datagram, const AEAD* aead,
                                           std::span<uint8_t> out) {
  // Refuses any overlap, even output placed exactly on the ciphertext; that case belongs to
  // OpenWithAEADInPlace.
  if (Overlaps(datagram, out)) return std::nullopt;
  return OpenTo(datagram, aead, out);
}

std::optional<OpenedView> OpenWithAEADInPlace(std::span<uint8_t> datagram, const AEAD* aead) {
  // Needed before the subspan below, which is undefined when the offset exceeds the size. The
  // output span also covers the tag, but the returned view is cut to the plaintext: 20 bytes for a
  // 54-byte datagram.
  if (datagram.size() < kEnvelopeOverhead) return std::nullopt;
  // libsodium decrypts in place when the output is exactly the ciphertext.
  return OpenTo(datagram, aead, datagram.subspan(kEnvelopeHeaderSize));
}

}  // namespace ombrix::protocol
