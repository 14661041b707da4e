// Wake credential, WAKEUP bytes, MAC notation, the magic packet, directed
// broadcast derivation, the Wake-on-LAN target list and the outcome of a
// burst of sends.
#include "discovery/wake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/probe_socket.h"

namespace ombrix::discovery {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

// The credential is a hex number of up to 16 digits that fits an unsigned 64-bit value. Outer
// white space is dropped, either letter case works, and the text ends at its first NUL, so a NUL
// in front leaves nothing to read. A sign, a 0x prefix or an inner space is refused rather than
// skipped.
TEST(WakeupCredential, Table) {
  struct Case {
    // A std::string, because two rows hold an embedded NUL. With the s suffix "abc\0garbage" keeps
    // all 11 bytes; as a plain C string it would end after abc and the row would no longer test
    // the cut.
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0000000000000001", 1},
      {"DEADBEEF", 0xDEADBEEFull},
      {"deadBEEF", 0xDEADBEEFull},
      {"  1a2b\t", 0x1A2B},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
      {"abc\0garbage"s, 0xABC},
      {"12 34", std::nullopt},
      {"12345678901234567", std::nullopt},  // 17 digits
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x12", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"xyz", std::nullopt},
      {"\0abc"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WakeupCredential(c.text), c.want) << c.text;
}

// The two forms of a registration key give the same credential; texts that
// only look alike keep their plain reading.
TEST(RegistKeyCredential, BothFormsOfAKey) {
  // Sixteen hex digits are read as eight bytes; if each byte is itself the ASCII code of a hex
  // digit, those eight characters are the key. For example 31 61 32 62 becomes "1a2b", and the
  // full key 0x1a2b3c4d is 439041101 in decimal.
  struct Case {
    std::string text;
    // nullopt here is not a failure of the credential: it means the text is not the ASCII form,
    // and the credential then falls back to reading the digits as a plain hex number.
    std::optional<std::string> decoded;  // DecodeASCIIHexRegistKey
    // Empty only when both readings fail, as with 17 digits or a letter outside hex. The decoded
    // text keeps its letter case, yet "1a2b3c4d" and "1A2B3C4D" give the same number.
    std::optional<uint64_t> want;        // RegistKeyCredential
  } cases[] = {
      {"1a2b3c4d", std::nullopt, 439041101},
      {"3161326233633464", "1a2b3c4d", 439041101},   // ASCII hex of "1a2b3c4d"
      {"3141324233433444", "1A2B3C4D", 439041101},   // of "1A2B3C4D"
      {" 3161326233633464\n", "1a2b3c4d", 439041101},
      {"3161326233633464\0junk"s, "1a2b3c4d", 439041101},
      {"4445414442454546", "DEADBEEF", 0xDEADBEEFull},
      {"0000000000000001", std::nullopt, 1},          // 0x00 is no digit's code
      {"ffffffffffffffff", std::nullopt, 0xFFFFFFFFFFFFFFFFull},
      {"3161326233633467", std::nullopt, 0x3161326233633467ull},  // "1a2b3c4g": not all hex
      {"31613262336334", std::nullopt, 0x31613262336334ull},      // 14 digits
      {"316132623363346", std::nullopt, 0x316132623363346ull},    // odd length
      {"31613262336334643", std::nullopt, std::nullopt},          // 17 digits
      {"3x61326233633464", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both functions get the same raw text, so a failing row shows whether the decoding or the
    // fallback went wrong.
    EXPECT_EQ(DecodeASCIIHexRegistKey(c.text), c.decoded) << c.text;
    EXPECT_EQ(RegistKeyCredential(c.text), c.want) << c.text;
  }
}

// Pins the datagram byte for byte: lines end in a bare newline, and one NUL follows the last
// newline. The s suffix keeps that NUL in the expected string. The first argument selects the
// protocol version line, 00030010 for "ps5" and 00020020 for "ps4".
TEST(WakeupRequest, ExactBytes) {
  EXPECT_EQ(WakeupRequest("ps5", 1),
            "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
            "user-credential:1\ndevice-discovery-protocol-version:00030010\n\0"s);
  // The credential goes out in decimal although keys are written in hex: 0xDEADBEEF is 3735928559,
  // already too large for a signed 32-bit number.
  EXPECT_EQ(WakeupRequest("ps4", 0xDEADBEEF),
            "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\n"
            "user-credential:3735928559\ndevice-discovery-protocol-version:00020020\n\0"s);
  // The credential is unsigned: the largest one does not turn negative.
  EXPECT_NE(WakeupRequest("", 0xFFFFFFFFFFFFFFFFull).find("user-credential:18446744073709551615\n"),
            std::string::npos);
}

TEST(MAC, ParseFormatTable) {
  // Colons, hyphens, dotted groups of four and bare digits must all lead to the same six bytes, so
  // one expected string serves every spelling.
  const char* same[] = {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff",
                        "aabbccddeeff", "  Aa:bB:cc:DD:ee:FF \n"};
  for (const char* t : same) {
    auto m = ParseMAC(t);
    // ASSERT rather than EXPECT, since the next line dereferences the result, which needs a value.
    ASSERT_TRUE(m.ok()) << t << ": " << m.error_text();
    EXPECT_EQ(FormatMAC(*m), "AA:BB:CC:DD:EE:FF") << t;
  }
  // Every byte takes two upper-case digits: 0x0a prints as "0A", and without the padding 0x00 and
  // 0x01 would shrink to one digit each.
  EXPECT_EQ(FormatMAC(MAC{0x00, 0x01, 0x0a, 0x10, 0xfe, 0x7f}), "00:01:0A:10:FE:7F");

  // Blank input has its own message; everything else shares the format message. Counting digits is
  // not enough: "a:bb:cc:dd:ee:fff" has twelve, but its first and last groups have the wrong
  // length. The "+a" row keeps out a sign that common number parsers would accept.
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {"", "MAC 地址不能为空"},
      {"  \t", "MAC 地址不能为空"},
      {"aa:bb-cc:dd:ee:ff", "无效 MAC 地址格式：\"aa:bb-cc:dd:ee:ff\""},
      {"aa:bb:cc:dd:ee", "无效 MAC 地址格式：\"aa:bb:cc:dd:ee\""},
      {"aa:bb:cc:dd:ee:ff:00", "无效 MAC 地址格式：\"aa:bb:cc:dd:ee:ff:00\""},
      {"a:bb:cc:dd:ee:fff", "无效 MAC 地址格式：\"a:bb:cc:dd:ee:fff\""},
      {"aabb.ccdd.ee", "无效 MAC 地址格式：\"aabb.ccdd.ee\""},
      {"gg:bb:cc:dd:ee:ff", "无效 MAC 地址格式：\"gg:bb:cc:dd:ee:ff\""},
      {"aabbccddeef", "无效 MAC 地址格式：\"aabbccddeef\""},
      {"+a:bb:cc:dd:ee:ff", "无效 MAC 地址格式：\"+a:bb:cc:dd:ee:ff\""},
      // The untrimmed input is quoted with escapes.
      {" zz\n", "无效 MAC 地址格式：\" zz\\n\""},
  };
  for (const auto& b : bad) {
    auto m = ParseMAC(b.text);
    ASSERT_FALSE(m.ok()) << b.text;
    EXPECT_EQ(m.error_text(), b.error);
  }
}

TEST(WOLPacket, SixFFThenSixteenCopies) {
  // Six different byte values, so a swapped or shifted byte in a copy shows up.
  MAC mac{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
  auto p = WOLPacket(mac);
  // 6 + 16 * 6 = 102. The size is asserted first because the loops below index up to 101.
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(p[i], 0xFF);
  for (int r = 0; r < 16; r++) {
    // Copy r starts at offset 6 + r * 6, so the last one, r = 15, fills bytes 96 to 101.
    for (int i = 0; i < 6; i++) EXPECT_EQ(p[6 + r * 6 + i], mac[i]) << r << "/" << i;
  }
}

TEST(BroadcastAddress, FollowsTheNetmask) {
  struct Case {
    const char* ip;
    const char* mask;
    // nullopt covers a missing or gapped mask as well as an address that is not strictly written,
    // such as an octet with a leading zero.
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.1.50", "255.255.255.0", "192.168.1.255"},
      {"192.168.2.50", "255.255.254.0", "192.168.3.255"},
      {"192.168.3.50", "255.255.254.0", "192.168.3.255"},
      {"192.168.1.50", "255.255.255.128", "192.168.1.127"},
      {"192.168.1.200", "255.255.255.128", "192.168.1.255"},
      {"10.0.0.5", "255.255.255.252", "10.0.0.7"},
      {"10.9.8.7", "255.0.0.0", "10.255.255.255"},
      {"10.0.0.5", "255.255.255.254", std::nullopt},  // /31 has no broadcast
      {"10.0.0.5", "255.255.255.255", std::nullopt},
      {"10.0.0.5", "255.0.255.0", std::nullopt},      // not contiguous
      {"10.0.0.5", "", std::nullopt},
      {"10.0.0.05", "255.255.255.0", std::nullopt},   // strict parse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BroadcastAddress(c.ip, c.mask), c.want) << c.ip << "/" << c.mask;
  }
}

// A given broadcast comes first, on ports 9 and 7, followed by the target itself. Without one, the
// target leads and the broadcasts derived from the target and the local address follow. A public
// target gets neither a direct send nor a derived broadcast, but a private local address still
// supplies one.
TEST(BuildWOLTargets, Table) {
  struct Case {
    const char* name;
    const char* target;
    const char* broadcast;
    const char* local;
    const char* mask;
    // Compared as a whole vector, so order and duplicates count as much as the members.
    std::vector<std::string> want;
  } cases[] = {
      {"target only: its /24 broadcast", "192.168.1.50", "", "", "",
       {"192.168.1.50:9", "192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
      {"broadcast given: no derived ones", "192.168.1.50", "192.168.1.255", "", "",
       {"192.168.1.255:9", "192.168.1.255:7", "192.168.1.50:9", "255.255.255.255:9"}},
      {"public target not sent to directly", "8.8.8.8", "", "", "", {"255.255.255.255:9"}},
      {"public target with local address", "8.8.8.8", "", "192.168.1.2", "",
       {"192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
      {"same subnet deduplicated", "192.168.1.50", "", "192.168.1.2", "",
       {"192.168.1.50:9", "192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
      {"/23 netmask", "192.168.2.50", "", "192.168.3.2", "255.255.254.0",
       {"192.168.2.50:9", "192.168.3.255:9", "192.168.3.255:7", "255.255.255.255:9"}},
      {"/25 netmask", "192.168.1.50", "", "192.168.1.2", "255.255.255.128",
       {"192.168.1.50:9", "192.168.1.127:9", "192.168.1.127:7", "255.255.255.255:9"}},
      {"/30 netmask", "10.0.0.5", "", "", "255.255.255.252",
       {"10.0.0.5:9", "10.0.0.7:9", "10.0.0.7:7", "255.255.255.255:9"}},
      {"unusable netmask counts as /24", "10.0.0.5", "", "", "garbage",
       {"10.0.0.5:9", "10.0.0.255:9", "10.0.0.255:7", "255.255.255.255:9"}},
      {"loopback target: no derived broadcast", "127.0.0.1", "", "127.0.0.1", "",
       {"127.0.0.1:9", "255.255.255.255:9"}},
      {"trimmed inputs", " 192.168.1.50 ", " 192.168.1.255\t", "", "",
       {"192.168.1.255:9", "192.168.1.255:7", "192.168.1.50:9", "255.255.255.255:9"}},
      {"non-strict texts are not addresses", "192.168.001.50", "192.168.1.0255", "", "",
       {"255.255.255.255:9"}},
      {"mapped form counts", "::ffff:192.168.1.50", "", "", "",
       {"192.168.1.50:9", "192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9"}},
      // A directed broadcast that is the limited broadcast itself: port 7 on
      // it, and port 9 still last (once).
      {"/0 netmask: directed broadcast is 255.255.255.255", "0.0.0.0", "", "0.0.0.0", "0.0.0.0",
       {"255.255.255.255:7", "255.255.255.255:9"}},
      {"broadcast given as 255.255.255.255", "192.168.1.50", "255.255.255.255", "", "",
       {"255.255.255.255:7", "192.168.1.50:9", "255.255.255.255:9"}},
      {"/0 netmask with a private target", "10.0.0.5", "", "", "0.0.0.0",
       {"10.0.0.5:9", "255.255.255.255:7", "255.255.255.255:9"}},
  };
  for (const auto& c : cases) {
    auto got = BuildWOLTargets(c.target, c.broadcast, c.local, c.mask);
    EXPECT_EQ(got, c.want) << c.name;
    // Calling back() on an empty vector is undefined, hence the ASSERT before it.
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), "255.255.255.255:9") << c.name;
  }
}

TEST(SendWOLToAddrs, Errors) {
  EXPECT_EQ(SendWOLToAddrs("zz", {"127.0.0.1:9"}, "", "").error_text(),
            "无效 MAC 地址格式：\"zz\"");
  // None of a host name, a three-part address, a bracketed IPv6 address and an empty text counts
  // as a target, so the call fails as a whole.
  EXPECT_EQ(SendWOLToAddrs("aa:bb:cc:dd:ee:ff", {"host.lan:9", "1.2.3:9", "[::1]:9", ""}, "", "")
                .error_text(),
            "未指定有效的 WOL 目标地址");
  // The MAC and the target are valid here, so the failure comes from the third argument. Its
  // message is deliberately left unpinned by checking ok() alone.
  EXPECT_FALSE(SendWOLToAddrs("aa:bb:cc:dd:ee:ff", {"127.0.0.1:9"}, "not-an-ip", "").ok());
}

// A WAKEUP or Wake-on-LAN burst succeeds when any datagram went out; only a
// burst where every send failed reports (the last) error.
TEST(SendBurst, OutcomeTable) {
  struct Case {
    const char* name;
    // The statuses are fed in directly, in sending order, so no socket is needed to play through a
    // burst.
    std::vector<base::Status> sends;
    std::string want_error;  // "" = success
  } cases[] = {
      {"stopped before the first send", {}, "cancelled"},
      {"one failure", {base::Err("e1")}, "e1"},
      {"all failed: the last error", {base::Err("e1"), base::Err("e2")}, "e2"},
      {"failure then success", {base::Err("e1"), base::OkStatus()}, ""},
      {"success then failure", {base::OkStatus(), base::Err("e2")}, ""},
  };
  for (const auto& c : cases) {
    // A burst accumulates its results, so each row needs a new one.
    detail::SendBurst burst;
    for (const auto& st : c.sends) burst.Add(st);
    base::Status got = burst.Outcome();
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error_text(), c.want_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace ombrix::discovery
