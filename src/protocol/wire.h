// Byte layouts of every datagram payload and frame of the phone protocol
// (the plaintexts inside sealed envelopes), the datagram types, capability
// bits and the reliable channels with their sub-types. All integers are
// big-endian. Every decoder checks each length before it reads and gives
// nullopt for a malformed input; views returned by decoders point into the
// input. The XOR and Reed-Solomon parity frames live in fec.h / rs_fec.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/crypto.h"
#include "protocol/status.h"

namespace ombrix::protocol {

// ---- The sealed envelope (built and opened in seal.h) ----
// [0]=version [1]=type [2..9]=session id [10..17]=nonce counter, then the
// ciphertext and the AEAD tag.
inline constexpr uint8_t kProtocolVersion = 0x01;
inline constexpr size_t kEnvelopeHeaderSize = 18;
inline constexpr size_t kEnvelopeOverhead = kEnvelopeHeaderSize + kAEADTagSize;  // 34
inline constexpr uint64_t kDirectionBit = uint64_t{1} << 63;  // set: relay to phone
inline constexpr uint64_t kCounterMask = kDirectionBit - 1;
inline constexpr uint64_t kFirstServerNonce = kDirectionBit | 1;  // 0x8000000000000001

// ---- Datagram types (byte 1 of the envelope) ----
inline constexpr uint8_t kTypeProbe = 1;             // P->R, pairing key
inline constexpr uint8_t kTypePong = 2;              // R->P, pairing key
inline constexpr uint8_t kTypeHello = 3;             // P->R, pairing key
inline constexpr uint8_t kTypeHelloAck = 4;          // R->P, pairing key
inline constexpr uint8_t kTypePunch = 5;             // R->P, pairing key
inline constexpr uint8_t kTypeReserved = 6;          // never sent, ignored
inline constexpr uint8_t kTypeReliableData = 16;     // both, session key
inline constexpr uint8_t kTypeReliableAck = 17;      // both
inline constexpr uint8_t kTypeMedia = 32;            // both
inline constexpr uint8_t kTypeNack = 33;             // P->R
inline constexpr uint8_t kTypeXORParity = 34;        // R->P
inline constexpr uint8_t kTypeLinkReport = 35;       // P->R
inline constexpr uint8_t kTypeRSParity = 36;         // R->P
inline constexpr uint8_t kTypeBridgeDatagram = 37;   // both
inline constexpr uint8_t kTypePing = 48;             // both (request and reply)
inline constexpr uint8_t kTypeBye = 49;              // P->R
inline constexpr uint8_t kTypePathProbe = 50;        // P->R
inline constexpr uint8_t kTypePathProbeReply = 51;   // R->P

// Types 1-6, 16, 17, 32-37, 48-51.
bool IsKnownDatagramType(uint8_t type);
// Session types are 16 and up; they are sealed under the session key.
inline bool IsSessionDatagramType(uint8_t type) { return type >= 16 && IsKnownDatagramType(type); }

// ---- Capabilities (hello / hello-ack, status "capabilities") ----
inline constexpr uint16_t kCapXORFEC = 0x01;
inline constexpr uint16_t kCapBit1 = 0x02;  // offered; nothing depends on it
inline constexpr uint16_t kCapPacing = 0x04;
inline constexpr uint16_t kCapRSFEC = 0x08;  // takes precedence over kCapXORFEC
inline constexpr uint16_t kCapPingClock = 0x10;
inline constexpr uint16_t kCapBit5 = 0x20;  // offered; nothing depends on it
inline constexpr uint16_t kCapBit6 = 0x40;  // offered; nothing depends on it
inline constexpr uint16_t kOfferedCapabilities = 0x7F;
inline constexpr uint16_t kOfferedCapabilitiesLowMemory = 0x77;  // without RS FEC

inline uint16_t OfferedCapabilities(bool lowMemory) {
  return lowMemory ? kOfferedCapabilitiesLowMemory : kOfferedCapabilities;
}
inline uint16_t NegotiateCapabilities(uint16_t requested, bool lowMemory) {
  return requested & OfferedCapabilities(lowMemory);
}
// Suffix of the connection log line: " [v3 智能抗弱网]" when any of bits 3-5
// is set, " [v2 智能抗丢包]" when any other bit is, else "".
std::string_view CapabilityLabel(uint16_t negotiated);

// ---- STUN ----
// A Binding success response (0x0101, RFC 5389 magic cookie), at least 20
// bytes: not an envelope.
bool IsSTUNBindingSuccess(std::span<const uint8_t> datagram);

// Largest sealed datagram that carries a status record (pong, hello-ack,
// punch): the status JSON is shrunk to keep the datagram within it. A peer
// must be able to receive datagrams of this size.
inline constexpr size_t kMaxStatusDatagram = 4096;
inline constexpr size_t kMaxLength16 = 65535;

// ---- Probe (type 1) ----
inline constexpr size_t kProbeMinSize = 24;
struct Probe {
  uint64_t echo = 0;
  std::array<uint8_t, 16> token{};
};
std::vector<uint8_t> EncodeProbe(const Probe& p);
std::optional<Probe> DecodeProbe(std::span<const uint8_t> plaintext);  // >= 24 bytes

// ---- Pong (type 2) ----
struct Pong {
  uint64_t echo = 0;
  std::array<uint8_t, 16> token{};
  std::string statusJson;
};
// The token is copied; a shorter one leaves the rest zero, a longer one is cut.
std::vector<uint8_t> EncodePong(uint64_t echo, std::span<const uint8_t> token, const Status& status,
                                size_t maxDatagram = kMaxStatusDatagram);
std::optional<Pong> DecodePong(std::span<const uint8_t> plaintext);

// ---- Hello (type 3) ----
inline constexpr size_t kHelloMinSize = 20;
inline constexpr std::array<uint8_t, 2> kV2Marker = {'V', '2'};
inline constexpr std::string_view kDefaultClientName = "iPhone";
struct Hello {
  std::array<uint8_t, 16> clientNonce{};
  uint16_t requestedSize = 0;  // 0 = no preference
  std::string clientName;      // as sent (untrimmed)
  uint16_t capabilities = 0;   // 0 unless the 'V' '2' marker and 2 more bytes follow the name
};
// Writes the marker and capabilities when withCapabilities; a name longer
// than 65535 bytes is cut.
std::vector<uint8_t> EncodeHello(const Hello& h, bool withCapabilities = true);
std::optional<Hello> DecodeHello(std::span<const uint8_t> plaintext);
// The name a session is known by: trimmed, "iPhone" when that is empty.
std::string SessionClientName(std::string_view rawName);

// ---- Hello-ack (type 4) ----
inline constexpr uint16_t kDefaultDatagramSize = 1200;
// The requested size when it lies in 1..1200, else 1200.
uint16_t AcceptedDatagramSize(uint16_t requested);
struct HelloAck {
  uint64_t sessionId = 0;
  std::array<uint8_t, 16> serverNonce{};
  uint16_t acceptedSize = 0;
  std::string statusJson;
  uint16_t capabilities = 0;
};
// The marker and capabilities follow the status only when capabilities != 0.
std::vector<uint8_t> EncodeHelloAckWithCaps(uint64_t sessionId, std::span<const uint8_t> serverNonce,
                                            uint16_t acceptedSize, uint16_t capabilities,
                                            const Status& status,
                                            size_t maxDatagram = kMaxStatusDatagram);
std::optional<HelloAck> DecodeHelloAck(std::span<const uint8_t> plaintext);

// ---- Punch (type 5) ----
struct Punch {
  std::string knockId;
  std::string statusJson;
};
// A knock id longer than 65535 bytes is cut to 65535.
std::vector<uint8_t> EncodePunch(std::string_view knockId, const Status& status,
                                 size_t maxDatagram = kMaxStatusDatagram);
std::optional<Punch> DecodePunch(std::span<const uint8_t> plaintext);

// ---- Reliable frame (type 16) ----
inline constexpr size_t kReliableHeaderSize = 11;
inline constexpr size_t kMaxReliableBody = 900;
inline constexpr uint8_t kReliableFlagMoreFragments = 0x01;
struct ReliableFrameView {
  uint32_t seq = 0;
  uint32_t ack = 0;  // the sender's next expected sequence number
  uint8_t channel = 0;
  uint8_t subType = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> body;
};
// Appends the frame to *out (cleared first); reuses its capacity.
void EncodeReliableFrameInto(std::vector<uint8_t>* out, uint32_t seq, uint32_t ack, uint8_t channel,
                             uint8_t subType, uint8_t flags, std::span<const uint8_t> body);
std::vector<uint8_t> EncodeReliableFrame(uint32_t seq, uint32_t ack, uint8_t channel,
                                         uint8_t subType, uint8_t flags,
                                         std::span<const uint8_t> body);
// nullopt below 11 bytes; the body is whatever follows the header.
std::optional<ReliableFrameView> DecodeReliableFrame(std::span<const uint8_t> plaintext);

// ---- Reliable ack (type 17) ----
inline constexpr size_t kAckSize = 8;
struct AckPayload {
  uint32_t nextExpected = 0;  // everything before it has been received
  uint32_t bitmap = 0;        // bit j: nextExpected + 1 + j received
};
std::array<uint8_t, kAckSize> EncodeAck(const AckPayload& a);
std::optional<AckPayload> DecodeAck(std::span<const uint8_t> plaintext);  // >= 8 bytes

// ---- Channels and sub-types of reliable messages ----
inline constexpr uint8_t kChannelControl = 0;
inline constexpr uint8_t kChannelTCPBridge = 1;
inline constexpr uint8_t kChannelUDPBridge = 2;

inline constexpr uint8_t kCtrlConsoleListRequest = 1;    // P->R, body ignored
inline constexpr uint8_t kCtrlConsoleList = 2;           // R->P, JSON array of consoles
inline constexpr uint8_t kCtrlWakeRequest = 3;           // P->R, JSON
inline constexpr uint8_t kCtrlWakeResponse = 4;          // R->P, JSON
inline constexpr uint8_t kCtrlOpenStreamRequest = 5;     // P->R, JSON
inline constexpr uint8_t kCtrlOpenStreamResponse = 6;    // R->P, JSON
inline constexpr uint8_t kCtrlStopRequest = 7;           // P->R, body ignored
inline constexpr uint8_t kCtrlStopAck = 8;               // R->P, empty
inline constexpr uint8_t kCtrlWOLRequest = 9;            // P->R, JSON
inline constexpr uint8_t kCtrlWOLResponse = 10;          // R->P, JSON
inline constexpr uint8_t kCtrlServiceCatalogRequest = 11;  // P->R, body ignored
inline constexpr uint8_t kCtrlServiceCatalog = 12;       // R->P, JSON

inline constexpr uint8_t kTCPOpen = 1;        // P->R: id, port, IPv4 text
inline constexpr uint8_t kTCPOpenResult = 2;  // R->P: id, status, reason
inline constexpr uint8_t kTCPData = 3;        // both: id, bytes
inline constexpr uint8_t kTCPClose = 4;       // both: id
inline constexpr size_t kMaxTCPDataPerMessage = 896;

inline constexpr uint8_t kUDPOpen = 1;        // P->R: id, port, IPv4 text
inline constexpr uint8_t kUDPOpenResult = 2;  // R->P: id, status, reason
inline constexpr uint8_t kUDPClose = 3;       // both: id

struct BridgeOpenRequest {
  uint16_t id = 0;
  uint16_t port = 0;
  std::string address;  // IPv4 text as sent (not validated here)
};
std::vector<uint8_t> EncodeBridgeOpen(const BridgeOpenRequest& r);
std::optional<BridgeOpenRequest> DecodeBridgeOpen(std::span<const uint8_t> body);  // >= 5 bytes

struct BridgeOpenResult {
  uint16_t id = 0;
  bool ok = false;     // status byte 1 = connected/open, 0 = failed
  std::string reason;  // failure text (UTF-8), empty on success
};
std::vector<uint8_t> EncodeBridgeOpenResult(const BridgeOpenResult& r);
std::optional<BridgeOpenResult> DecodeBridgeOpenResult(std::span<const uint8_t> body);  // >= 3

struct BridgeDataView {
  uint16_t id = 0;
  std::span<const uint8_t> data;
};
std::vector<uint8_t> EncodeBridgeData(uint16_t id, std::span<const uint8_t> data);
std::optional<BridgeDataView> DecodeBridgeData(std::span<const uint8_t> body);  // >= 2
std::array<uint8_t, 2> EncodeBridgeClose(uint16_t id);
std::optional<uint16_t> DecodeBridgeClose(std::span<const uint8_t> body);  // >= 2

// ---- Media (type 32) ----
inline constexpr size_t kMediaHeaderSize = 3;
inline constexpr uint8_t kMediaFlagRetransmit = 0x01;  // R->P: answer to a NACK
inline constexpr uint8_t kMediaFlagDuplicated = 0x02;  // P->R: the phone sent it twice
struct MediaView {
  uint16_t seq = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> payload;
};
std::vector<uint8_t> EncodeMedia(uint16_t seq, uint8_t flags, std::span<const uint8_t> payload);
std::optional<MediaView> DecodeMedia(std::span<const uint8_t> plaintext);  // >= 3 bytes

// ---- NACK (type 33) ----
inline constexpr size_t kMaxNackHonoured = 48;
struct NackRequest {
  uint8_t count = 0;  // honoured entries, 1..48
  std::array<uint16_t, kMaxNackHonoured> seqs{};
  std::span<const uint16_t> Seqs() const { return {seqs.data(), count}; }
};
// Writes at most 255 entries (the count is one byte).
std::vector<uint8_t> EncodeNack(std::span<const uint16_t> seqs);
// A count above 48 is taken as 48; nullopt for a count of 0 or fewer than
// 1 + 2 x honoured bytes.
std::optional<NackRequest> DecodeNack(std::span<const uint8_t> plaintext);

// ---- Link report (type 35) ----
inline constexpr size_t kLinkReportMinSize = 10;
inline constexpr size_t kLinkReportExtendedSize = 16;
struct LinkReport {
  uint16_t lossRate = 0;      // per mille of the packets expected since the previous report
  uint16_t fecRecovered = 0;  // repaired with FEC since the previous report
  uint16_t lostCount = 0;
  uint16_t burstLen = 0;
  uint16_t rttMs = 0;         // 0 = unknown
  uint16_t queueDelayMs = 0;  // 0 = unknown or absent
  uint32_t rxKbps = 0;        // units of 1000 bit/s, 0 = unknown or absent
  bool extended = false;      // queueDelayMs and rxKbps were present (>= 16 bytes)
};
std::vector<uint8_t> EncodeLinkReport(const LinkReport& r);  // 16 bytes if extended, else 10
std::optional<LinkReport> DecodeLinkReport(std::span<const uint8_t> plaintext);
// Scaled figures, in 64-bit arithmetic (rxKbps x 1000 overflows 32 bits).
inline uint64_t RxBitsPerSecond(const LinkReport& r) { return uint64_t{r.rxKbps} * 1000; }
inline uint64_t RxBytesPerSecond(const LinkReport& r) { return uint64_t{r.rxKbps} * 1000 / 8; }
inline std::chrono::milliseconds Rtt(const LinkReport& r) { return std::chrono::milliseconds(r.rttMs); }
inline std::chrono::milliseconds QueueDelay(const LinkReport& r) {
  return std::chrono::milliseconds(r.queueDelayMs);
}

// ---- Bridge datagram (type 37) ----
struct BridgeDatagramView {
  uint16_t channelId = 0;
  std::span<const uint8_t> payload;
};
std::vector<uint8_t> EncodeBridgeDatagram(uint16_t channelId, std::span<const uint8_t> payload);
std::optional<BridgeDatagramView> DecodeBridgeDatagram(std::span<const uint8_t> plaintext);  // >= 2

// ---- Ping (type 48) ----
inline constexpr size_t kPingReplyMaxSize = 16;
inline constexpr size_t kPingClockMinSize = 12;
// The relay clock of a ping reply: the low 32 bits of whole milliseconds
// since the relay started (negative elapsed counts as 0).
uint32_t RelayClockMillis(std::chrono::nanoseconds sinceStart);
// Ping reply plaintext, written to out (16 bytes); gives its length. With
// kCapPingClock negotiated and a ping of at least 12 bytes: the ping's first
// 12 bytes and relayClockMs; otherwise the ping's first 16 bytes (or fewer).
size_t BuildPingReply(std::span<const uint8_t> ping, uint16_t capabilities, uint32_t relayClockMs,
                      std::span<uint8_t, kPingReplyMaxSize> out);
std::vector<uint8_t> BuildPingReply(std::span<const uint8_t> ping, uint16_t capabilities,
                                    uint32_t relayClockMs);

// ---- Path probe (type 50) and reply (type 51) ----
inline constexpr size_t kPathProbeMinSize = 6;
struct PathProbe {
  uint32_t probeId = 0;
  uint16_t probeSize = 0;  // as chosen by the phone
  size_t length = 0;       // plaintext length (the reply has the same)
};
// probeId, probeSize, zero padding up to totalLength (at least 6).
std::vector<uint8_t> EncodePathProbe(uint32_t probeId, uint16_t probeSize, size_t totalLength);
std::optional<PathProbe> DecodePathProbe(std::span<const uint8_t> plaintext);
// Reply plaintext: the probe's length, its first 6 bytes, zeros after.
// nullopt for a probe below 6 bytes.
std::optional<std::vector<uint8_t>> BuildPathProbeReply(std::span<const uint8_t> probe);

// ---- Console stream packets (read, never changed) ----
inline constexpr uint8_t kConsolePacketVideo = 2;
inline constexpr uint8_t kConsolePacketAudio = 3;
inline constexpr uint8_t kConsoleHeaderExtension = 0x10;
inline constexpr size_t kVideoHeaderMinSize = 24;
inline constexpr size_t kAudioHeaderMinSize = 20;
// Low 4 bits of byte 0; nullopt for an empty packet.
std::optional<uint8_t> ConsolePacketKind(std::span<const uint8_t> packet);
struct VideoHeader {
  uint16_t frameIndex = 0;
  uint16_t unitIndex = 0;    // bits 21-31 of the unit word
  uint16_t totalUnits = 0;   // (bits 10-20) + 1
  uint16_t fecUnits = 0;     // bits 0-9
  uint16_t sourceUnits = 0;  // totalUnits - fecUnits, at least 0
};
// nullopt unless kind 2 and at least 24 bytes.
std::optional<VideoHeader> ParseVideoHeader(std::span<const uint8_t> packet);
// The audio byte the classifier reads: offset 19, or 22 with the header
// extension bit; nullopt unless kind 3 and long enough.
std::optional<uint8_t> ParseAudioMarker(std::span<const uint8_t> packet);

}  // namespace ombrix::protocol
