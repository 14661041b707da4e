// The simulator's pure parts: its command line, the replies it sends (as the
// relay's discovery parser reads them), WAKEUP recognition, and the stream
// packets (as the relay's classifier reads them).
#include <gtest/gtest.h>

#include <numeric>

#include "base/strings.h"
#include "console_sim/options.h"
#include "console_sim/stream.h"
#include "discovery/discovery.h"
#include "discovery/wake.h"
#include "protocol/classify.h"
#include "protocol/wire.h"

namespace ombrix::consolesim {
namespace {

// Covers a fully keyed spec, the defaults derived from address and type, and input that must be
// refused.
TEST(ConsoleSpec, ParsesKeysAndDefaults) {
  auto c = ParseConsoleSpec("ip=10.77.0.2,status=620,name=Den,credential=DEADBEEF,wake-after=1500,"
                            "delay=40,app=Astro,reply-from=10.77.0.9");
  ASSERT_TRUE(c.ok()) << c.error_text();
  EXPECT_EQ(c->ip, "10.77.0.2");
  EXPECT_EQ(c->status, 620);
  EXPECT_EQ(c->host_name, "Den");
  EXPECT_EQ(c->credential, 0xDEADBEEFu);
  EXPECT_EQ(c->wake_after.count(), 1500);
  EXPECT_EQ(c->delay.count(), 40);
  EXPECT_EQ(c->running_app, "Astro");
  EXPECT_EQ(c->reply_from, "10.77.0.9");
  EXPECT_EQ(c->version, "00030010");

  auto d = ParseConsoleSpec("ip=192.168.1.7,type=PS4,name-hex=ff41");
  ASSERT_TRUE(d.ok());
  // The default id is 5EED plus the four octets in hex: 192, 168, 1, 7 become C0, A8, 01, 07.
  EXPECT_EQ(d->host_id, "5EEDC0A80107");
  EXPECT_EQ(d->version, "00020020");
  // The literal is split in two because a hex escape takes as many hex digits as follow, so the A
  // would otherwise join it.
  EXPECT_EQ(d->host_name, "\xff" "A");
  // Keys that were not given leave these optionals empty, which differs from holding 0.
  EXPECT_FALSE(d->credential);
  EXPECT_FALSE(d->reply_port);

  // reply-port: "random" is port 0 (the system picks one), else a real port.
  struct {
    const char* spec;
    // Optional, so that the wanted 0 compares as a set value and not as an absent port.
    std::optional<uint16_t> want;
  } ports[] = {{"ip=10.0.0.1,reply-port=random", 0}, {"ip=10.0.0.1,reply-port=40123", 40123}};
  for (const auto& p : ports) {
    auto r = ParseConsoleSpec(p.spec);
    ASSERT_TRUE(r.ok()) << p.spec;
    EXPECT_EQ(r->reply_port, p.want) << p.spec;
  }

  // Each spec breaks one rule, in order: no ip, octet above 255, status above 999, negative delay,
  // unknown key, non-hex credential, odd number of hex digits, non-boolean silent, item without
  // '=', then port 0, port above 65535 and a word other than random.
  const char* bad[] = {"status=200",           "ip=10.0.0.256",     "ip=10.0.0.1,status=1000",
                       "ip=10.0.0.1,delay=-1", "ip=10.0.0.1,foo=1", "ip=10.0.0.1,credential=xyz",
                       "ip=10.0.0.1,name-hex=f", "ip=10.0.0.1,silent=maybe", "ip=10.0.0.1,bare",
                       "ip=10.0.0.1,reply-port=0", "ip=10.0.0.1,reply-port=65536",
                       "ip=10.0.0.1,reply-port=any"};
  for (const char* b : bad) EXPECT_FALSE(ParseConsoleSpec(b).ok()) << b;
}

TEST(SimOptions, FlagsAndErrors) {
  // Mixes the two spellings, "--flag value" and "--flag=value". The inline console value holds
  // further '=' signs, so only the first one may split flag from value.
  auto o = ParseSimOptions({"--console", "ip=127.0.0.1", "--console=ip=127.0.0.2,status=620",
                            "--ps5-port", "19302", "--stream", "127.0.0.1:9296",
                            "--stream-mode", "spoof", "--spoof-from", "127.0.0.3",
                            "--bitrate-kbps", "20000", "--wol-port", "9", "--wol-port", "7",
                            "--duration", "2.5"});
  ASSERT_TRUE(o.ok()) << o.error_text();
  EXPECT_EQ(o->consoles.size(), 2u);
  EXPECT_EQ(o->consoles[1].status, 620);
  EXPECT_EQ(o->ps5_port, 19302);
  EXPECT_EQ(o->ps4_port, 987);
  EXPECT_EQ(o->stream_mode, StreamMode::kSpoof);
  EXPECT_EQ(o->shape.bitrate_bps, 20'000'000u);
  EXPECT_EQ(o->wol_ports, (std::vector<uint16_t>{9, 7}));
  EXPECT_DOUBLE_EQ(o->duration_seconds, 2.5);
  EXPECT_DOUBLE_EQ(o->peer_idle_seconds, 30);  // a gone peer is not streamed to forever
  auto idle = ParseSimOptions({"--stream", "127.0.0.1:9296", "--peer-idle", "0"});
  ASSERT_TRUE(idle.ok());
  // An explicit 0 must get through as 0, since that value switches the idle check off.
  EXPECT_DOUBLE_EQ(idle->peer_idle_seconds, 0);

  EXPECT_TRUE(ParseSimOptions({"--help"})->help);
  // The empty list fails because there is nothing to simulate, and the spoof entry because its
  // second address is absent; the others have a missing, unknown or out-of-range argument.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--console"},
      {"--bogus", "1"},
      {"--stream", "127.0.0.1:9296", "--stream-mode", "spoof"},
      {"--stream", "127.0.0.1"},
      {"--stream", "127.0.0.1:9296", "--stream-mode", "loud"},
      {"--console", "ip=127.0.0.1", "--ps5-port", "0"},
      {"--console", "ip=127.0.0.1", "--fps", "0"},
      {"--console", "ip=127.0.0.1", "--duration", "-1"},
      {"--stream", "127.0.0.1:9296", "--peer-idle", "soon"},
  };
  for (const auto& b : bad) {
    // The empty case has no b[0] to print, hence the substitute label.
    EXPECT_FALSE(ParseSimOptions(b).ok()) << (b.empty() ? "(none)" : b[0]);
  }
  EXPECT_NE(SimHelpText().find("--console"), std::string::npos);
}

TEST(DiscoveryReply, ReadsBackThroughTheRelayParser) {
  auto c = ParseConsoleSpec("ip=10.77.0.2,name=Living Room,app=Astro,type=PS5");
  ASSERT_TRUE(c.ok());
  // A code other than 200 or 620 must still parse as a reply, but gives an unknown state.
  struct Case {
    int status;
    discovery::HostState want;
  } cases[] = {{200, discovery::HostState::kReady},
               {620, discovery::HostState::kStandby},
               {503, discovery::HostState::kUnknown}};
  for (auto k : cases) {
    auto r = discovery::ParseResponse(BuildDiscoveryReply(*c, k.status));
    ASSERT_TRUE(r) << k.status;
    // The last argument says ps4 while the reply's host-type says PS5. The kind expected below is
    // PS5, so the header in the reply has to win.
    auto info = discovery::ConsoleFromResponse(*r, "10.77.0.2", "ps4");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->State, k.want);
    EXPECT_EQ(info->HostID, c->host_id);
    EXPECT_EQ(info->Name, "Living Room");
    EXPECT_EQ(info->RunningAppName, "Astro");
    EXPECT_EQ(info->Kind, discovery::ConsoleKind::kPS5);
  }
  // 0xff cannot occur in UTF-8 and 0xc3 opens a two-byte sequence that is not completed, so the
  // name read back has to be repaired.
  auto bad_name = ParseConsoleSpec("ip=10.77.0.2,name-hex=ff41c3");
  auto r = discovery::ParseResponse(BuildDiscoveryReply(*bad_name, 200));
  ASSERT_TRUE(r);
  EXPECT_TRUE(base::IsValidUTF8(discovery::ConsoleFromResponse(*r, "10.77.0.2", "")->Name));
}

TEST(Wakeup, RecognisesTheRelaysRequest) {
  EXPECT_EQ(ParseWakeupCredential(discovery::WakeupRequest("ps5", 0xDEADBEEF)), 0xDEADBEEFu);
  // The top of the 64-bit range: a signed or narrower parse would lose this value.
  EXPECT_EQ(ParseWakeupCredential(discovery::WakeupRequest("ps4", UINT64_MAX)), UINT64_MAX);
  EXPECT_FALSE(ParseWakeupCredential(discovery::SearchRequest("ps5")));
  // The request line is right but the value is not decimal, so no credential comes back.
  EXPECT_FALSE(ParseWakeupCredential("WAKEUP * HTTP/1.1\nuser-credential:abc\n"));
  EXPECT_TRUE(IsSearchRequest(discovery::SearchRequest("ps4")));
  EXPECT_FALSE(IsSearchRequest("SRCH"));
}

TEST(Stream, VideoAndAudioAsTheClassifierSeesThem) {
  StreamShape s;
  s.bitrate_bps = 10'000'000;
  uint64_t counter = 0;
  // 65543 does not fit the 16-bit frame index: the header must show 7 while the simulator's own
  // field keeps the full number.
  for (uint32_t frame : {0u, 1u, 65536u + 7}) {
    std::vector<std::vector<uint8_t>> pkts;
    BuildFrame(s, frame, 123456789, &counter, 0, &pkts);
    ASSERT_GT(pkts.size(), 5u);
    for (size_t i = 0; i < pkts.size(); i++) {
      const auto& p = pkts[i];
      EXPECT_LE(p.size(), s.packet_bytes);
      EXPECT_EQ(protocol::ClassifyDownlinkWithMode(p, protocol::StreamClassifierMode::kRemotePlay),
                protocol::DownlinkClass::kVideo);
      auto h = protocol::ParseVideoHeader(p);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->frameIndex, static_cast<uint16_t>(frame));
      EXPECT_EQ(h->unitIndex, i);
      EXPECT_EQ(h->totalUnits, pkts.size());
      EXPECT_EQ(h->sourceUnits, pkts.size());
      auto d = DecodeSimPacket(p);
      ASSERT_TRUE(d);
      EXPECT_TRUE(d->video);
      // With a keyframe every 60 frames by default, frame 1 and frame 65543 (remainder 23) are
      // ordinary ones.
      EXPECT_EQ(d->keyframe, frame == 0);
      EXPECT_EQ(d->frame_number, frame);
      EXPECT_EQ(d->mono_ns, 123456789u);
    }
  }
  // Audio draws from the same counter as the video packets before it.
  auto a = BuildAudio(s, 9, 555, &counter);
  EXPECT_EQ(protocol::ClassifyDownlinkWithMode(a, protocol::StreamClassifierMode::kRemotePlay),
            protocol::DownlinkClass::kAudio);
  auto d = DecodeSimPacket(a);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->video);
  EXPECT_EQ(d->audio_seq, 9);
  EXPECT_EQ(d->mono_ns, 555u);
  EXPECT_EQ(d->counter, counter);  // the last packet built
}

TEST(Stream, CountersRunWithoutGapsAndRateMatches) {
  StreamShape s;
  s.bitrate_bps = 12'000'000;
  s.keyframe_every = 30;
  uint64_t counter = 0, last = 0, bytes = 0;
  for (uint32_t f = 0; f < 60; f++) {  // two keyframe periods = one second at 60 fps
    std::vector<std::vector<uint8_t>> pkts;
    BuildFrame(s, f, 0, &counter, 0, &pkts);
    for (const auto& p : pkts) {
      auto d = DecodeSimPacket(p);
      ASSERT_TRUE(d);
      // The counter starts at 0 and is raised before use, so the first packet carries 1, and the
      // run continues across frame boundaries.
      EXPECT_EQ(d->counter, last + 1);
      last = d->counter;
      bytes += p.size();
    }
  }
  // One second at 12 Mbit/s is 1,500,000 bytes; 2 percent allows 30,000 bytes either way, packet
  // headers included.
  EXPECT_NEAR(static_cast<double>(bytes * 8), 12e6, 12e6 * 0.02);
  // With one triple-size frame in 30, the average holds when a normal frame has 750,000 / 32 =
  // 23,437.5 bytes and a keyframe 70,312.5. The tolerance of 3 leaves room for rounding.
  EXPECT_NEAR(static_cast<double>(FrameBytes(s, 0)), 3.0 * FrameBytes(s, 1), 3.0);

  std::vector<std::vector<uint8_t>> over;
  // A nonzero size adds one datagram of that size at the end of the frame, numbered as the last
  // unit like its neighbours.
  BuildFrame(s, 1, 0, &counter, 6000, &over);
  EXPECT_EQ(over.back().size(), 6000u);
  auto h = protocol::ParseVideoHeader(over.back());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->unitIndex + 1u, over.size());
}

}  // namespace
}  // namespace ombrix::consolesim
