// Phone sessions end to end, the media path: a console stream opened over
// the reliable channel against a console socket on loopback, uplink with the
// duplicate filter, numbered downlink, NACKs, parity after lossy reports,
// stop, and the throughput figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/random.h"
#include "protocol/fec.h"
#include "protocol/rs_fec.h"
#include "support/sessions_support.h"

namespace ombrix::sessions_test {
namespace {

[[maybe_unused]] const bool kPinned = PinToOneCpu();

// A relay that may stream to a console on 127.0.0.1 at consolePort.
RelayConfig ConsoleRelay(uint16_t consolePort, bool virtualTime) {
  RelayConfig c;
  c.virtualTime = virtualTime;
  c.allowLoopback = true;
  c.staticConsoles = {"127.0.0.1"};
  c.udpPorts = {consolePort};
  return c;
}

// ---------------------------------------------------------------------------
// A console stream end to end (real clock: the downlink task paces on it):
// open over the reliable channel, uplink media to the console with the
// duplicate filter, console packets down to the phone as numbered media, a
// NACK answered from the ring, and the session's figures in the bye line.

TEST(Stream, MediaBothWaysNackAndTheFiguresOfTheBye) {
  for (uint16_t caps : {0x00, 0x7F}) {
    SCOPED_TRACE(testing::Message() << "caps 0x" << std::hex << caps);
    network::UDPSocket console = LoopbackSocket();
    const uint16_t consolePort = console.LocalEndpoint()->port;
    LoopbackRelay r(ConsoleRelay(consolePort, /*virtualTime=*/false));
    ASSERT_TRUE(r.ok()) << r.error;
    auto phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(caps), 2000ms, 1).ok());
    SessionPeer peer(*phone, r.pairing);

    // Uplink media before any stream is open: dropped, not counted.
    auto replies = peer.Exchange(peer.Next(pr::kTypeMedia, pr::EncodeMedia(0, 0, Marked("early"))));
    ASSERT_TRUE(replies);
    EXPECT_TRUE(replies->empty());
    EXPECT_FALSE(RecvRaw(console.fd(), 0ms));
    EXPECT_EQ(ombrix::relay::RelayServerPeer::counters(*r.relay).packetsForwarded.load(), 0u);

    const std::vector<uint8_t> req = OpenStreamBody(consolePort);
    auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                               req,
                               pr::kCtrlOpenStreamResponse, 3000ms);
    ASSERT_TRUE(open.ok()) << open.error_text();
    auto answer = base::ParseJson(Text(open->Body));
    ASSERT_TRUE(answer && answer->value("ok", false)) << Text(open->Body);

    // Uplink: the first copy of a doubly sent packet reaches the console.
    auto uplink = [&](uint16_t seq, uint8_t flags, std::string_view what) {
      ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(seq, flags, Marked(what))).ok());
    };
    uplink(1, 0, "up-1");
    uplink(2, pr::kMediaFlagDuplicated, "up-2");
    uplink(2, pr::kMediaFlagDuplicated, "up-2");
    ASSERT_TRUE(peer.SyncByPing());
    std::vector<std::string> atConsole;
    network::UDPEndpoint streamSock;
    std::vector<uint8_t> buf(2048);
    for (;;) {
      network::RecvResult rr = network::RecvFrom(console.fd(), buf, 0);
      if (rr.status != network::RecvStatus::kOk) break;
      atConsole.emplace_back(reinterpret_cast<const char*>(buf.data()));
      streamSock = rr.from;
    }
    EXPECT_EQ(atConsole, (std::vector<std::string>{"up-1", "up-2"}));
    ASSERT_TRUE(streamSock.valid());

    // Downlink: console packets come to the phone numbered from 0.
    std::map<uint16_t, std::string> down;
    std::optional<std::string> retransmitted;
    phone->onSessionDatagram = [&](const phone::SessionDatagram& d) {
      if (d.type != pr::kTypeMedia) return;
      auto m = pr::DecodeMedia(d.plaintext);
      if (!m) return;
      std::string body(reinterpret_cast<const char*>(m->payload.data()));
      if (m->flags & pr::kMediaFlagRetransmit) {
        retransmitted = std::to_string(m->seq) + ":" + body;
      } else {
        down[m->seq] = body;
      }
    };
    for (int i = 0; i < 3; i++) {
      auto pkt = Marked("down-" + std::to_string(i));
      network::SendTo(console.fd(), pkt, streamSock);
    }
    auto until = std::chrono::steady_clock::now() + 3s;
    while (down.size() < 3 && std::chrono::steady_clock::now() < until) phone->Poll(20ms);
    EXPECT_EQ(down, (std::map<uint16_t, std::string>{{0, "down-0"}, {1, "down-1"}, {2, "down-2"}}));

    // A NACK for a packet sent a moment ago is answered from the ring.
    const std::vector<uint16_t> missing = {1};
    ASSERT_TRUE(phone->Send(pr::kTypeNack, pr::EncodeNack(missing)).ok());
    until = std::chrono::steady_clock::now() + 3s;
    while (!retransmitted && std::chrono::steady_clock::now() < until) phone->Poll(20ms);
    EXPECT_EQ(retransmitted, "1:down-1");

    // Another host's datagrams to the stream socket never reach the phone.
    auto stranger = network::ListenUDP4OnInterface("127.0.0.2:0", "");
    ASSERT_TRUE(stranger.ok());
    network::SendTo(stranger->fd(), Marked("stranger"), streamSock);
    network::SendTo(console.fd(), Marked("down-3"), streamSock);
    until = std::chrono::steady_clock::now() + 3s;
    while (down.size() < 4 && std::chrono::steady_clock::now() < until) phone->Poll(20ms);
    EXPECT_EQ(down.size(), 4u);
    EXPECT_EQ(down[3], "down-3");

    // Packets the phone repaired itself, from its link report.
    pr::LinkReport report;
    report.fecRecovered = 7;
    ASSERT_TRUE(peer.Exchange(peer.Next(pr::kTypeLinkReport, pr::EncodeLinkReport(report))));
    EXPECT_EQ(ombrix::relay::RelayServerPeer::counters(*r.relay).clientFECRecovered.load(), 7u);

    // The downlink task counts a packet just after sending it.
    until = std::chrono::steady_clock::now() + 3s;
    while (ombrix::relay::RelayServerPeer::counters(*r.relay).packetsForwarded.load() < 6 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ombrix::relay::RelayServerPeer::counters(*r.relay).packetsForwarded.load(), 6u);

    phone->Bye();
    ASSERT_TRUE(peer.SyncByProbe());
    EXPECT_EQ(r.LogCount("手机主动断开：ombrix-phone，共转发 6 包，NACK 补包 1 次，FEC 发包 0 / 现场直修 7，上行双发去重 1"), 1)
        << testing::PrintToString(r.Messages());
  }
}

// Parity towards the phone once its link reports show loss: Reed-Solomon
// with capability bit 3, XOR with bit 0 alone; each parity frame repairs a
// lost packet of what it covers, and the bye line counts the parity sent.

std::vector<uint8_t> VideoPacket(uint16_t frame, uint16_t unit, uint16_t units, size_t len) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(unit * 31 + i);
  p[0] = 0x02;  // video, no header extension
  base::PutU16(p.data() + 3, frame);
  base::PutU32(p.data() + 5, (uint32_t{unit} << 21) | (uint32_t{units - 1u} << 10));
  return p;
}

TEST(Stream, ParityFollowsReportedLossAndRepairsWhatItCovers) {
  for (uint16_t caps : {0x7F, 0x05}) {
    const bool rs = caps & pr::kCapRSFEC;
    SCOPED_TRACE(rs ? "Reed-Solomon" : "XOR");
    network::UDPSocket console = LoopbackSocket();
    const uint16_t consolePort = console.LocalEndpoint()->port;
    LoopbackRelay r(ConsoleRelay(consolePort, /*virtualTime=*/false));
    ASSERT_TRUE(r.ok()) << r.error;
    auto phone = r.Phone();
    ASSERT_TRUE(phone->Hello(HelloWith(caps), 2000ms, 1).ok());
    SessionPeer peer(*phone, r.pairing);
    const std::vector<uint8_t> req = OpenStreamBody(consolePort);
    auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                               req,
                               pr::kCtrlOpenStreamResponse, 3000ms);
    ASSERT_TRUE(open.ok()) << open.error_text();
    // The console learns the stream socket from the first uplink packet.
    ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(1, 0, Marked("hi"))).ok());
    std::vector<uint8_t> buf(2048);
    network::RecvResult rr = network::RecvFrom(console.fd(), buf, 2000);
    ASSERT_EQ(rr.status, network::RecvStatus::kOk);
    const network::UDPEndpoint streamSock = rr.from;

    pr::LinkReport loss;
    loss.lossRate = 60;
    loss.lostCount = 5;
    loss.burstLen = 1;
    loss.rttMs = 20;
    ASSERT_TRUE(peer.Exchange(peer.Next(pr::kTypeLinkReport, pr::EncodeLinkReport(loss))));

    constexpr int kUnits = 48;
    std::map<uint16_t, std::vector<uint8_t>> media;
    std::vector<std::vector<uint8_t>> parity;
    phone->onSessionDatagram = [&](const phone::SessionDatagram& d) {
      if (d.type == pr::kTypeMedia) {
        auto m = pr::DecodeMedia(d.plaintext);
        if (m) media[m->seq].assign(m->payload.begin(), m->payload.end());
      } else if (d.type == pr::kTypeRSParity || d.type == pr::kTypeXORParity) {
        EXPECT_EQ(d.type, rs ? pr::kTypeRSParity : pr::kTypeXORParity);
        parity.emplace_back(d.plaintext.begin(), d.plaintext.end());
      }
    };
    for (int u = 0; u < kUnits; u++) {
      network::SendTo(console.fd(), VideoPacket(7, static_cast<uint16_t>(u), kUnits, 300 + u), streamSock);
      if (u % 8 == 7) phone->Poll(1ms);
    }
    // Parity leaves through the pacer after the media it covers: read until
    // everything is in and the link has been quiet for a while.
    auto until = std::chrono::steady_clock::now() + 5s;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (phone->Poll(20ms)) {
        quietSince = std::chrono::steady_clock::now();
      } else if (media.size() == kUnits && ombrix::relay::RelayServerPeer::counters(*r.relay).fecPacketsSent.load() == parity.size() &&
                 std::chrono::steady_clock::now() - quietSince > 300ms) {
        break;
      }
    }
    ASSERT_EQ(media.size(), static_cast<size_t>(kUnits));
    for (int u = 0; u < kUnits; u++) {
      EXPECT_EQ(media[static_cast<uint16_t>(u)], VideoPacket(7, static_cast<uint16_t>(u), kUnits, 300 + u)) << u;
    }
    ASSERT_FALSE(parity.empty()) << "no parity after a lossy report";
    EXPECT_EQ(ombrix::relay::RelayServerPeer::counters(*r.relay).fecPacketsSent.load(), parity.size());

    int repaired = 0;
    if (rs) {
      std::map<uint16_t, std::vector<pr::RSFECFrame>> groups;
      for (const auto& p : parity) {
        auto f = pr::RSFECFrame::Decode(p);
        ASSERT_TRUE(f);
        groups[f->GroupID].push_back(*f);
      }
      for (auto& [gid, frames] : groups) {
        const auto& f0 = frames.front();
        std::vector<std::optional<std::span<const uint8_t>>> sources;
        for (int i = 0; i < f0.SourceCount; i++) {
          auto it = media.find(static_cast<uint16_t>(f0.BaseSeq + i));
          ASSERT_NE(it, media.end());
          sources.emplace_back(it->second);
        }
        sources[0].reset();  // lost on the way
        auto rec = pr::RecoverRSBlock(sources, frames);
        ASSERT_TRUE(rec.ok()) << rec.error_text();
        ASSERT_EQ(rec->size(), 1u);
        EXPECT_EQ(rec->front().Payload, media[f0.BaseSeq]);
        repaired++;
      }
    } else {
      for (const auto& p : parity) {
        auto f = pr::XORParityFrame::Decode(p);
        ASSERT_TRUE(f);
        std::vector<std::span<const uint8_t>> others;
        for (int j = 1; j < f->Count; j++) others.emplace_back(media[f->CoveredSeq(j)]);
        auto rec = pr::RecoverXORLoss(*f, others);
        ASSERT_TRUE(rec);
        EXPECT_EQ(*rec, media[f->CoveredSeq(0)]);
        repaired++;
      }
    }
    EXPECT_GT(repaired, 0);

    phone->Bye();
    ASSERT_TRUE(peer.SyncByProbe());
    EXPECT_EQ(r.LogCount("，FEC 发包 " + std::to_string(parity.size()) + " / 现场直修 0"), 1)
        << testing::PrintToString(r.Messages());
  }
}

// A stop request ends the session's media for good; the session itself
// stays (pings, control messages) until bye or timeout.
TEST(Stream, StopEndsMediaButNotTheSession) {
  network::UDPSocket console = LoopbackSocket();
  const uint16_t consolePort = console.LocalEndpoint()->port;
  LoopbackRelay r(ConsoleRelay(consolePort, /*virtualTime=*/false));
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const std::vector<uint8_t> req = OpenStreamBody(consolePort);
  auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest, req,
                             pr::kCtrlOpenStreamResponse, 3000ms);
  ASSERT_TRUE(open.ok()) << open.error_text();
  ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(1, 0, Marked("before"))).ok());
  std::vector<uint8_t> buf(2048);
  network::RecvResult rr = network::RecvFrom(console.fd(), buf, 2000);
  ASSERT_EQ(rr.status, network::RecvStatus::kOk);
  const network::UDPEndpoint streamSock = rr.from;

  auto ack = phone->Request(pr::kChannelControl, pr::kCtrlStopRequest, {}, pr::kCtrlStopAck, 3000ms);
  ASSERT_TRUE(ack.ok()) << ack.error_text();
  EXPECT_TRUE(ack->Body.empty());

  const uint64_t forwarded = ombrix::relay::RelayServerPeer::counters(*r.relay).packetsForwarded.load();
  ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(2, 0, Marked("after"))).ok());
  ASSERT_TRUE(peer.SyncByPing()) << "the session still answers";
  EXPECT_FALSE(RecvRaw(console.fd(), 50ms)) << "no uplink after the stop";
  EXPECT_EQ(ombrix::relay::RelayServerPeer::counters(*r.relay).packetsForwarded.load(), forwarded);
  network::SendTo(console.fd(), Marked("late console packet"), streamSock);
  auto again = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest, req,
                              pr::kCtrlOpenStreamResponse, 3000ms);
  ASSERT_TRUE(again.ok()) << again.error_text();
  auto j = base::ParseJson(Text(again->Body));
  ASSERT_TRUE(j && j->is_object()) << Text(again->Body);
  EXPECT_EQ(j->value("ok", true), false);
  EXPECT_EQ(j->value("error", std::string()), "本会话的串流已停止，请重新连接后再打开");
  int media = 0;
  phone->onSessionDatagram = [&](const phone::SessionDatagram& d) { media += d.type == pr::kTypeMedia; };
  while (phone->Poll(50ms)) {
  }
  EXPECT_EQ(media, 0) << "nothing comes down after the stop";
  EXPECT_EQ(r.relay->ActiveSessionCount(), 1);
}

// The throughput figure on virtual time: 1.5 MB of uplink media forwarded
// within one second reads 1500000 bytes per second; with no session left it
// reads 0 at the next tick.
TEST(Throughput, BytesForwardedPerSecondOnVirtualTime) {
  network::UDPSocket console = LoopbackSocket();
  const uint16_t consolePort = console.LocalEndpoint()->port;
  LoopbackRelay r(ConsoleRelay(consolePort, /*virtualTime=*/true));
  ASSERT_TRUE(r.ok()) << r.error;
  auto phone = r.Phone();
  ASSERT_TRUE(phone->Hello(HelloWith(0), 2000ms, 1).ok());
  SessionPeer peer(*phone, r.pairing);
  const std::vector<uint8_t> req = OpenStreamBody(consolePort);
  auto open = phone->Request(pr::kChannelControl, pr::kCtrlOpenStreamRequest,
                             req,
                             pr::kCtrlOpenStreamResponse, 3000ms);
  ASSERT_TRUE(open.ok()) << open.error_text();
  auto bytesPerSecond = [&] {
    auto l = ombrix::relay::RelayServerPeer::Lock(*r.relay);
    return ombrix::relay::RelayServerPeer::currentBytesPerSecond(*r.relay);
  };
  relay::RelayServerPeer::tickThroughputWindow(*r.relay, r.clock.Now());  // the window starts now
  const std::vector<uint8_t> payload(1500, 0x33);
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(phone->Send(pr::kTypeMedia, pr::EncodeMedia(static_cast<uint16_t>(i), 0, payload)).ok());
    if (i % 32 == 31) {
      ASSERT_TRUE(peer.SyncByPing());
      DrainQueued(console.fd());
    }
  }
  ASSERT_TRUE(peer.SyncByPing());
  r.clock.Advance(1s);
  relay::RelayServerPeer::tickThroughputWindow(*r.relay, r.clock.Now());
  EXPECT_EQ(bytesPerSecond(), 1500000u);
  // Below 0.8 s the window stays open and the figure stands.
  r.clock.Advance(700ms);
  relay::RelayServerPeer::tickThroughputWindow(*r.relay, r.clock.Now());
  EXPECT_EQ(bytesPerSecond(), 1500000u);
  phone->Bye();
  ASSERT_TRUE(peer.SyncByProbe());
  r.clock.Advance(1s);
  relay::RelayServerPeer::tickThroughputWindow(*r.relay, r.clock.Now());
  EXPECT_EQ(bytesPerSecond(), 0u);
}

}  // namespace
}  // namespace ombrix::sessions_test
