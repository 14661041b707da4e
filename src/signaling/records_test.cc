/*
 * Checks the JSON codecs of the knock and the host advertisement, the conversion of createdAt to a
 * time point, and the cutting of an advertisement to a byte budget. The codec tests compare exact
 * text, then decode it again or feed malformed input. The budget test builds one advertisement
 * with ten endpoints and tightens the limit on it step by step, so later checks depend on the
 * Health and Endpoints set earlier.
 */
#include "signaling/records.h"

#include <gtest/gtest.h>

#include "signaling/envelope.h"

namespace ombrix::signaling {
namespace {

using profile::Endpoint;
using profile::EndpointKind;

TEST(HostAdvertisementCodec, GoldenJSON) {
  HostAdvertisement ad;
  ad.RelayID = "r1";
  // The fraction .125 is a power of two, so a double holds it exactly and both the golden text and
  // the round trip can be compared without tolerance.
  ad.UpdatedAt = 1800000000.125;
  EXPECT_EQ(ad.ToJsonText(), R"({"relayID":"r1","updatedAt":1800000000.125,"endpoints":[]})");
  ad.Endpoints = {{"2001:db8::5", 49295, EndpointKind::kIPv6}, {"192.168.1.20", 49295, EndpointKind::kLANIPv4}};
  ad.ReplyToKnockID = "k1";
  // "v" goes in before "plat", the reverse of alphabetical order, so a JSON type that sorts its
  // keys would fail the text comparisons below.
  base::OrderedJson h = base::OrderedJson::object();
  h["v"] = 1;
  h["plat"] = "lin";
  ad.Health = h;
  EXPECT_EQ(ad.ToJsonText(),
            R"({"relayID":"r1","updatedAt":1800000000.125,"endpoints":[{"host":"2001:db8::5","port":49295,"kind":"ipv6"},)"
            R"({"host":"192.168.1.20","port":49295,"kind":"lanIPv4"}],"replyToKnockID":"k1","health":{"v":1,"plat":"lin"}})");
  auto back = HostAdvertisement::FromJsonText(ad.ToJsonText());
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, ad);
  EXPECT_EQ(back->Health->dump(), R"({"v":1,"plat":"lin"})");  // key order kept
}

TEST(KnockCodec, DecodeCases) {
  // The checks after the loop use cases[0] and cases[3] by index, so new cases belong at the end.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"knockID":"a","createdAt":1.5,"clientEndpoints":[{"host":"1.2.3.4","port":5,"kind":"externalIPv4"}],"mode":"refresh"})", true},
      {R"({"knockID":"a","extra":[1,2]})", true},            // unknown keys ignored
      {R"({"knockID":null,"clientEndpoints":null})", true},  // null is the zero value
      {R"({"clientEndpoints":[{"host":"h","port":1,"kind":"weird"}]})", true},
      {R"({"knockID":5})", false},
      {R"({"createdAt":"1"})", false},
      {R"({"clientEndpoints":{}})", false},
      {R"({"clientEndpoints":[{"port":70000}]})", false},
      {R"({"clientEndpoints":[{"port":-1}]})", false},
      {R"({"clientEndpoints":[{"port":1.5}]})", false},
      {R"({"clientEndpoints":[7]})", false},
      {R"([1])", false},
      {R"({"knockID":"a")", false},
      {"{\"knockID\":\"\xff\"}", false},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KnockPayload::FromJsonText(c.json).ok(), c.ok) << c.json;
  }
  auto k = KnockPayload::FromJsonText(cases[0].json);
  EXPECT_EQ(k->Mode, "refresh");
  ASSERT_EQ(k->ClientEndpoints.size(), 1u);
  EXPECT_EQ(k->ClientEndpoints[0], (Endpoint{"1.2.3.4", 5, EndpointKind::kExternalIPv4}));
  // An unknown kind such as "weird" does not fail the decode; the endpoint is kept as kCustom.
  EXPECT_EQ(KnockPayload::FromJsonText(cases[3].json)->ClientEndpoints[0].Kind, EndpointKind::kCustom);
}

TEST(KnockCodec, CreatedAtTime) {
  EXPECT_EQ(CreatedAtTime(0), std::chrono::system_clock::time_point{});
  EXPECT_EQ(CreatedAtTime(-5), std::chrono::system_clock::time_point{});
  // 1e300 seconds is beyond what the clock's tick count can hold, so it gives the zero time point
  // instead of an overflowed one.
  EXPECT_EQ(CreatedAtTime(1e300), std::chrono::system_clock::time_point{});
  auto t = CreatedAtTime(1800000000.5);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(),
            1800000000500);
  // std::time counts whole seconds, so the two readings can differ by almost one second even when
  // taken together.
  EXPECT_NEAR(UnixSecondsNow(), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(FitHostAdvertisement, StepsDownToTheBudget) {
  HostAdvertisement ad;
  ad.RelayID = "6f1c2d3e-4b5a-4c7d-8e9f-a0b1c2d3e4f5";
  ad.UpdatedAt = 1800000000.5;
  for (int i = 0; i < 10; i++) {
    ad.Endpoints.push_back({"2001:db8::" + std::to_string(i + 1), 49295, EndpointKind::kIPv6});
  }
  base::OrderedJson big = base::OrderedJson::object();
  big["v"] = 1;
  // With ten endpoints this makes about 3.6 KB of JSON, under 4096 by itself; the growth from
  // sealing is what takes it over the limit.
  big["routerModel"] = std::string(3000, 'x');
  base::OrderedJson compact = base::OrderedJson::object();
  compact["v"] = 1;
  compact["sigState"] = "ready";

  // Without a Health digest the compact one is not put in, even though it is passed.
  auto plain = FitHostAdvertisement(ad, compact);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->compact_health || plain->health_dropped || plain->endpoints_dropped);

  ad.Health = big;
  auto f = FitHostAdvertisement(ad, compact);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->compact_health);
  EXPECT_EQ(*f->ad.Health, compact);
  EXPECT_EQ(f->ad.Endpoints.size(), 10u);
  EXPECT_EQ(f->envelope_size, EnvelopeTextSize(f->ad.ToJsonText().size()));
  EXPECT_LE(f->envelope_size, kMaxMessageBytes);

  // Full advertisement size of exactly the budget fits; one byte less steps down.
  HostAdvertisement small = ad;
  // With no health to replace or drop, a budget one byte short must go straight to removing
  // endpoints. The last one takes about fifty bytes, so removing one is enough.
  small.Health.reset();
  const size_t exact = EnvelopeTextSize(small.ToJsonText().size());
  EXPECT_EQ(FitHostAdvertisement(small, compact, exact)->endpoints_dropped, 0u);
  auto cut = FitHostAdvertisement(small, compact, exact - 1);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->endpoints_dropped, 1u);
  EXPECT_EQ(cut->ad.Endpoints.back().Host, "2001:db8::9");  // the last one goes first

  // With no compact digest to try, health is dropped at once. The remaining JSON is still about
  // 590 bytes, so endpoints have to go as well.
  auto none = FitHostAdvertisement(ad, std::nullopt, 400);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->health_dropped);
  EXPECT_FALSE(none->ad.Health.has_value());
  EXPECT_LT(none->ad.Endpoints.size(), 10u);
  EXPECT_LE(none->envelope_size, 400u);

  // The relay ID alone has 36 characters, so the record exceeds 50 bytes even with an empty
  // endpoint list.
  EXPECT_EQ(FitHostAdvertisement(ad, compact, 50).error_text(),
            "host advertisement exceeds the message limit");
}

}  // namespace
}  // namespace ombrix::signaling
