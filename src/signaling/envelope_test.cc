/*
 * Checks the signal key, topic names and envelopes, first against fixed expected values and then
 * by their rules. The fixed values pin the exact bytes that other implementations must produce, so
 * a change to a salt, label, prefix or JSON layout shows up here. The other tests cover round
 * trips through real record types, the accepted and refused text forms, and the errors for short,
 * altered or wrongly keyed input. They share one fixed secret and one relay id.
 */
#include "signaling/envelope.h"

#include <gtest/gtest.h>

#include "base/base64url.h"
#include "signaling/records.h"

namespace ombrix::signaling {
namespace {

// The bytes 0 to 31 in order, so the expected values below can be reproduced elsewhere.
std::vector<uint8_t> Secret() {
  std::vector<uint8_t> s(32);
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i);
  return s;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}

constexpr std::string_view kRelay = "6f1c2d3e-4b5a-4c7d-8e9f-a0b1c2d3e4f5";
// The worked example of the protocol document, checked once against Python's
// cryptography package (HKDF, HMAC, ChaCha20Poly1305).
constexpr std::string_view kKnockJSON =
    R"({"knockID":"k-0001","createdAt":1800000000.5,"clientEndpoints":[{"host":"203.0.113.7","port":40001,"kind":"externalIPv4"}],"mode":""})";
constexpr std::string_view kEnvelopeB64 =
    "oKGio6SlpqeoqaqrSkj1iv3iWC4AwxPul3DJyojCPY-llHoi04iYxKkW6RDUFJKvdMdO9s2zE8N1oBq0lpR_3xajl9baKE6v"
    "iOTobzDllLdFY06NVv0N2KGKto3k1Fw9l7RO4CV5393mqvRyvZME7tl3pgLGCTpkMaNj347YlgLKqsIEBWgwenhhE0VcQAcN"
    "Utn1kwpc7S2_9vhjl1_BwqA";

TEST(SignalKey, KnownAnswersForKeyTopicsAndEnvelope) {
  auto key = DeriveSignalKey(Secret());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Hex(*key), "c28f0b527177ecc2b3ac25621687ca172671ec698eef08de617e678f2695aa1a");
  EXPECT_EQ(*ChannelTopic(kRelay, Secret(), kChannelHost), "qx1-4ff0e546a3eb9453c88b0b403922f921");
  EXPECT_EQ(*ChannelTopic(kRelay, Secret(), kChannelKnock), "qx1-5da831685b0b1242a367c00c7e772649");

  EnvelopeNonce nonce;
  // A fixed nonce, 0xa0 to 0xab, makes the sealed bytes repeatable; the random one could not be
  // compared with a constant.
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  KnockPayload k{"k-0001", 1800000000.5, {{"203.0.113.7", 40001, profile::EndpointKind::kExternalIPv4}}, ""};
  // Checked before sealing because the envelope depends on each byte of the JSON. A change in
  // field order or number format then fails here, with a readable difference, instead of as a
  // ciphertext mismatch.
  ASSERT_EQ(k.ToJsonText(), kKnockJSON);
  auto env = SealEnvelopeBytesWithNonce(k.ToJsonText(), Secret(), nonce);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(base::Base64URLEncode(*env), kEnvelopeB64);
  // Ties the size formula to the length of a real envelope.
  EXPECT_EQ(EnvelopeTextSize(kKnockJSON.size()), kEnvelopeB64.size());
  auto opened = OpenEnvelopeBase64URL<KnockPayload>(kEnvelopeB64, Secret());
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  EXPECT_EQ(*opened, k);
}

TEST(SignalKey, TopicRules) {
  auto a = *ChannelTopic(kRelay, Secret(), kChannelHost);
  // 4 characters of prefix and 32 hex digits.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a, *ChannelTopic(kRelay, Secret(), kChannelHost));
  auto other = Secret();
  // One flipped bit in the secret must lead to another topic.
  other[0] ^= 1;
  EXPECT_NE(a, *ChannelTopic(kRelay, other, kChannelHost));
  // The topic is visible to the publish/subscribe server, so the relay id must not appear in it.
  EXPECT_EQ(a.find(kRelay), std::string::npos);
  // Blanks are part of the id that is hashed.
  auto padded = ChannelTopic(" " + std::string(kRelay) + " ", Secret(), kChannelHost);
  ASSERT_TRUE(padded.ok());
  EXPECT_NE(*padded, a);

  EXPECT_EQ(ChannelTopic("  \t", Secret(), kChannelHost).error_text(), "empty relayID");
  EXPECT_EQ(ChannelTopic(kRelay, {}, kChannelHost).error_text(), "empty relay secret");
  EXPECT_EQ(DeriveSignalKey({}).error_text(), "empty relay secret");
}

TEST(Envelope, RoundTripAndTextForms) {
  HostAdvertisement ad{std::string(kRelay), 1800000001.25, {{"2001:db8::1", 49295, profile::EndpointKind::kIPv6}}, "", {}};
  auto text = SealEnvelopeBase64URL(ad, Secret());
  ASSERT_TRUE(text.ok());
  auto a = SealEnvelopeBase64URL(ad, Secret());
  EXPECT_NE(*text, *a);  // fresh nonce each time
  // The second form adds blanks, padding and a newline, all of which opening must strip.
  for (const std::string& t : {*text, "  " + *text + "==\n"}) {
    auto back = OpenEnvelopeBase64URL<HostAdvertisement>(t, Secret());
    ASSERT_TRUE(back.ok()) << back.error_text();
    EXPECT_EQ(*back, ad);
  }
  std::string std_alpha = *text;
  // "+" and "/" belong to the standard base64 alphabet; the URL-safe one has "-" and "_" in their
  // place.
  std_alpha[5] = '+';
  EXPECT_EQ(OpenEnvelopeText(std_alpha, Secret()).error_text(), "illegal base64 data");
  std_alpha[5] = '/';
  EXPECT_EQ(OpenEnvelopeText(std_alpha, Secret()).error_text(), "illegal base64 data");
  // Trimming leaves "==", and dropping the padding leaves nothing.
  EXPECT_EQ(OpenEnvelopeText(" ==\n", Secret()).error_text(), "empty envelope");
}

TEST(Envelope, ShortTamperedAndForeign) {
  // One byte less than nonce and tag together, so it is refused by length before any decryption.
  std::vector<uint8_t> b27(27, 0);
  EXPECT_EQ(OpenEnvelopeBytes(b27, Secret()).error_text(), "ciphertext too short");
  auto empty = SealEnvelopeBytes("", Secret());
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 28u);
  EXPECT_TRUE(OpenEnvelopeBytes(*empty, Secret()).ok());
  EXPECT_FALSE(OpenEnvelope<KnockPayload>(*empty, Secret()).ok());  // empty text is no JSON

  auto env = SealEnvelope(KnockPayload{"x", 1, {}, ""}, Secret());
  ASSERT_TRUE(env.ok());
  // Flips each bit of the envelope once, on a fresh copy each time. The nonce bytes at the front
  // are covered too: they aren't encrypted, but the tag depends on them, so altering one also
  // makes opening fail.
  for (size_t i = 0; i < env->size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      auto t = *env;
      t[i] ^= static_cast<uint8_t>(1 << bit);
      auto r = OpenEnvelopeBytes(t, Secret());
      ASSERT_FALSE(r.ok()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(r.error_text(), "chacha20poly1305: message authentication failed");
    }
  }
  auto other = Secret();
  // A wrong secret gives the same error as altered data, so a caller can't tell the two cases
  // apart.
  other[31] ^= 0x80;
  EXPECT_EQ(OpenEnvelopeBytes(*env, other).error_text(),
            "chacha20poly1305: message authentication failed");
}

}  // namespace
}  // namespace ombrix::signaling
