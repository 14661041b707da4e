/*
 * Turns the pairing secret into a signal key, then uses that key either to name a topic by HMAC or
 * to seal and open envelopes with ChaCha20-Poly1305. The key is derived anew for each such call
 * and its local copy is wiped after use, so no state is kept between calls. Sealing runs from the
 * text form through the byte form to the form with an explicit nonce; opening goes the other way,
 * from text to bytes to plaintext. Failures travel up as error results.
 */
#include "signaling/envelope.h"

#include <sodium.h>

#include "base/base64url.h"
#include "base/random.h"
#include "base/strings.h"
#include "protocol/crypto.h"

namespace ombrix::signaling {

namespace {

// A view without a copy; it is valid only as long as the memory behind s.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// sodium_memzero is used because a compiler may drop a plain memset on an object that is about to
// go out of use.
void Wipe(SignalKey& k) { sodium_memzero(k.data(), k.size()); }

}  // namespace

base::Result<SignalKey> DeriveSignalKey(std::span<const uint8_t> secret) {
  // HKDF as defined also accepts empty input, which would give a key computable from the public
  // constants alone.
  if (secret.empty()) return base::Err("empty relay secret");
  auto okm = protocol::HKDFSHA256(secret, Bytes(kSignalKeySalt), Bytes(kSignalKeyLabel),
                                  kSignalKeySize);
  if (!okm.ok()) return okm.error();
  SignalKey k;
  std::copy(okm->begin(), okm->end(), k.begin());
  // The returned copy is now the caller's to wipe.
  sodium_memzero(okm->data(), okm->size());
  return k;
}

base::Result<std::string> ChannelTopic(std::string_view relayID, std::span<const uint8_t> secret,
                                       std::string_view channel) {
  if (base::TrimView(relayID).empty()) return base::Err("empty relayID");
  auto key = DeriveSignalKey(secret);
  if (!key.ok()) return key.error();
  protocol::InitCrypto();
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> mac;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key->data(), key->size());
  static const uint8_t kColon = ':';
  // An empty view may carry a null pointer, so the update is skipped; the hash then starts at the
  // colon. Feeding the pieces one by one gives the same result as hashing "host:<relayID>" in one
  // go.
  if (!channel.empty()) crypto_auth_hmacsha256_update(&st, Bytes(channel).data(), channel.size());
  crypto_auth_hmacsha256_update(&st, &kColon, 1);
  crypto_auth_hmacsha256_update(&st, Bytes(relayID).data(), relayID.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  Wipe(*key);
  static const char kHex[] = "0123456789abcdef";
  std::string topic(kTopicPrefix);
  // Half of the 32-byte MAC is used, two digits a byte with the high half first: 0x4f becomes
  // "4f".
  for (size_t i = 0; i < 16; i++) {
    topic.push_back(kHex[mac[i] >> 4]);
    topic.push_back(kHex[mac[i] & 15]);
  }
  return topic;
}

base::Result<std::vector<uint8_t>> SealEnvelopeBytesWithNonce(std::string_view plaintext,
                                                              std::span<const uint8_t> secret,
                                                              const EnvelopeNonce& nonce) {
  auto key = DeriveSignalKey(secret);
  if (!key.ok()) return key.error();
  protocol::AEAD aead(*key);
  Wipe(*key);
  // For 5 bytes of plaintext the buffer has 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at
  // 17 to 32.
  std::vector<uint8_t> out(kEnvelopeOverhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  size_t n = aead.Seal(std::span<uint8_t>(out).subspan(kEnvelopeNonceSize), nonce, {},
                       Bytes(plaintext));
  if (n != plaintext.size() + kEnvelopeTagSize) return base::Err("seal failed");
  return out;
}

base::Result<std::vector<uint8_t>> SealEnvelopeBytes(std::string_view plaintext,
                                                     std::span<const uint8_t> secret) {
  EnvelopeNonce nonce;
  base::RandomBytes(nonce);
  return SealEnvelopeBytesWithNonce(plaintext, secret, nonce);
}

base::Result<std::string> SealEnvelopeText(std::string_view plaintext,
                                           std::span<const uint8_t> secret) {
  auto b = SealEnvelopeBytes(plaintext, secret);
  if (!b.ok()) return b.error();
  return base::Base64URLEncode(*b);
}

base::Result<std::string> OpenEnvelopeBytes(std::span<const uint8_t> envelope,
                                            std::span<const uint8_t> secret) {
  // This check also protects the subtraction below from wrapping round: 28 bytes leave 16 after
  // the nonce and an empty plaintext.
  if (envelope.size() < kEnvelopeOverhead) return base::Err("ciphertext too short");
  auto key = DeriveSignalKey(secret);
  if (!key.ok()) return key.error();
  protocol::AEAD aead(*key);
  Wipe(*key);
  std::span<const uint8_t, kEnvelopeNonceSize> nonce(envelope.data(), kEnvelopeNonceSize);
  auto ct = envelope.subspan(kEnvelopeNonceSize);
  std::string pt(ct.size() - kEnvelopeTagSize, '\0');
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(pt.data()), pt.size());
  // The buffer is handed out only once the tag has been verified.
  if (!aead.Open(out, nonce, {}, ct)) {
    return base::Err("chacha20poly1305: message authentication failed");
  }
  return pt;
}

base::Result<std::string> OpenEnvelopeText(std::string_view text, std::span<const uint8_t> secret) {
  // White space goes first, because a trailing newline would hide the "=" signs from the loop.
  std::string_view t = base::TrimView(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  if (t.empty()) return base::Err("empty envelope");
  auto bytes = base::Base64URLDecode(t);
  if (!bytes) return base::Err("illegal base64 data");
  return OpenEnvelopeBytes(*bytes, secret);
}

size_t EnvelopeTextSize(size_t plaintext_size) {
  // Unpadded base64 turns a rest of 1 byte into 2 characters and a rest of 2 into 3. An empty
  // plaintext gives n = 28, so 9 * 4 + 2 = 38.
  const size_t n = plaintext_size + kEnvelopeOverhead;
  return (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

}  // namespace ombrix::signaling
