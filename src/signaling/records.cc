/*
 * Converts knocks and host advertisements to and from JSON text, converts their timestamps, and
 * shrinks an advertisement until its envelope fits a size budget. Reading goes through small typed
 * getters that treat an absent or null field as its default and fail on a wrong type, which the
 * record parsers turn into an error naming the field. Fields not asked for are ignored.
 * FitHostAdvertisement uses the same writer to measure each smaller candidate.
 */
#include "signaling/records.h"

#include <cmath>

#include "signaling/envelope.h"

namespace ombrix::signaling {

namespace {

using base::Json;
using base::OrderedJson;

base::OrderedJson EndpointsJson(const std::vector<profile::Endpoint>& eps) {
  OrderedJson a = OrderedJson::array();
  for (const auto& e : eps) a.push_back(e.ToJson());
  return a;
}

profile::EndpointKind KindFromText(std::string_view s) {
  using profile::EndpointKind;
  if (s == "ipv6") return EndpointKind::kIPv6;
  if (s == "externalIPv4") return EndpointKind::kExternalIPv4;
  if (s == "lanIPv4") return EndpointKind::kLANIPv4;
  // "custom" and any kind this build does not know: a plain host and port.
  return EndpointKind::kCustom;
}

base::Error TypeError(std::string_view what) {
  return base::Err("json: wrong type for " + std::string(what));
}

// A string field: absent or null gives "", anything but a string fails.
bool GetString(const Json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Leaves *out untouched when the field is absent or null, so the record's default stays. A number
// that is not finite fails.
bool GetNumber(const Json& o, const char* key, double* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return std::isfinite(*out);
}

// Entries are appended as they are read, so a failure can leave *out partly filled; both callers
// then discard the whole record. One bad entry fails the entire list.
bool GetEndpoints(const Json& o, const char* key, std::vector<profile::Endpoint>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& e : *it) {
    if (!e.is_object()) return false;
    profile::Endpoint ep;
    std::string kind;
    if (!GetString(e, "host", &ep.Host) || !GetString(e, "kind", &kind)) return false;
    auto p = e.find("port");
    if (p != e.end() && !p->is_null()) {
      // Only whole numbers pass: 80.0 and "80" both fail, as do -1 and 65536. Port 0 is accepted
      // here and is left for FilterKnockEndpoints to skip.
      if (!p->is_number_unsigned() && !p->is_number_integer()) return false;
      if (p->is_number_integer() && p->get<int64_t>() < 0) return false;
      uint64_t v = p->get<uint64_t>();
      if (v > 65535) return false;
      ep.Port = static_cast<uint16_t>(v);
    }
    ep.Kind = KindFromText(kind);
    out->push_back(std::move(ep));
  }
  return true;
}

base::Result<Json> ParseObject(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Err("invalid JSON");
  if (!j->is_object()) return base::Err("json: record is not an object");
  return std::move(*j);
}

}  // namespace

std::string KnockPayload::ToJsonText() const {
  OrderedJson j = OrderedJson::object();
  j["knockID"] = KnockID;
  j["createdAt"] = CreatedAt;
  j["clientEndpoints"] = EndpointsJson(ClientEndpoints);
  j["mode"] = Mode;
  return base::DumpJson(j);
}

base::Result<KnockPayload> KnockPayload::FromJsonText(std::string_view text) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  KnockPayload k;
  if (!GetString(*j, "knockID", &k.KnockID)) return TypeError("knockID");
  if (!GetNumber(*j, "createdAt", &k.CreatedAt)) return TypeError("createdAt");
  if (!GetEndpoints(*j, "clientEndpoints", &k.ClientEndpoints)) return TypeError("clientEndpoints");
  if (!GetString(*j, "mode", &k.Mode)) return TypeError("mode");
  return k;
}

// An empty reply id and an absent or null health are left out altogether, so removing the health
// really shortens the text.
OrderedJson HostAdvertisement::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["relayID"] = RelayID;
  j["updatedAt"] = UpdatedAt;
  j["endpoints"] = EndpointsJson(Endpoints);
  if (!ReplyToKnockID.empty()) j["replyToKnockID"] = ReplyToKnockID;
  if (Health && !Health->is_null()) j["health"] = *Health;
  return j;
}

std::string HostAdvertisement::ToJsonText() const { return base::DumpJson(ToJson()); }

// The text is parsed twice: the getters work on the plain Json form, while health is taken from
// the ordered form, the type in which the record stores it.
base::Result<HostAdvertisement> HostAdvertisement::FromJsonText(std::string_view text) {
  auto ordered = base::ParseOrderedJson(text);
  if (!ordered) return base::Err("invalid JSON");
  if (!ordered->is_object()) return base::Err("json: record is not an object");
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  HostAdvertisement a;
  if (!GetString(*j, "relayID", &a.RelayID)) return TypeError("relayID");
  if (!GetNumber(*j, "updatedAt", &a.UpdatedAt)) return TypeError("updatedAt");
  if (!GetEndpoints(*j, "endpoints", &a.Endpoints)) return TypeError("endpoints");
  if (!GetString(*j, "replyToKnockID", &a.ReplyToKnockID)) return TypeError("replyToKnockID");
  auto h = ordered->find("health");
  if (h != ordered->end() && !h->is_null()) {
    if (!h->is_object()) return TypeError("health");
    a.Health = *h;
  }
  return a;
}

double UnixSecondsNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(ns) / 1e9;
}

// Zero, negative, NaN and too large inputs give the clock's epoch, so callers can tell an unusable
// time by comparing with a default time point.
std::chrono::system_clock::time_point CreatedAtTime(double createdAt) {
  // Beyond ~year 2262 the nanosecond clock overflows; such a time is no time.
  if (!(createdAt > 0) || createdAt > 9.2e9) return {};
  // At the upper bound, 9.2e9 s becomes 9.2e18 ns, just below the int64_t maximum of about
  // 9.22e18.
  auto ns = static_cast<int64_t>(std::llround(createdAt * 1e9));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Gives up the least needed data first: the full health, then the compact health, then endpoints
// one by one. It works on a copy, so ad stays unchanged, and the size is measured again after each
// step because the budget applies to the envelope, not to the JSON.
base::Result<FittedAdvertisement> FitHostAdvertisement(
    const HostAdvertisement& ad, const std::optional<base::OrderedJson>& compact_health,
    size_t budget) {
  FittedAdvertisement f{ad};
  auto size = [&] { return EnvelopeTextSize(f.ad.ToJsonText().size()); };
  f.envelope_size = size();
  if (f.envelope_size <= budget) return f;
  // The compact form only replaces a health that is present; it is not added to an advertisement
  // without one.
  if (compact_health && f.ad.Health) {
    f.ad.Health = compact_health;
    f.compact_health = true;
    f.envelope_size = size();
    if (f.envelope_size <= budget) return f;
  }
  if (f.ad.Health) {
    f.ad.Health.reset();
    // The flags describe the final result, so the compact mark is taken back once the health is
    // gone.
    f.compact_health = false;
    f.health_dropped = true;
    f.envelope_size = size();
    if (f.envelope_size <= budget) return f;
  }
  // Endpoints go from the back, so the order of the list is its priority. If only the first three
  // of five fit, endpoints_dropped ends at 2.
  while (!f.ad.Endpoints.empty()) {
    f.ad.Endpoints.pop_back();
    f.endpoints_dropped++;
    f.envelope_size = size();
    if (f.envelope_size <= budget) return f;
  }
  // Reached when even a record without health and endpoints is over the budget.
  return base::Err("host advertisement exceeds the message limit");
}

}  // namespace ombrix::signaling
