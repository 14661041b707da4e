/*
 * Turns either a pairing link or a JSON config file into a PairingInfo, stopping with an error
 * text at the first required value that is unusable. LoadPairing picks the reader from how its
 * text starts. Both readers pass the secret through DecodeSecret, so a successful result holds
 * exactly 32 secret bytes and a port from 1 to 65535. No state is kept between calls.
 */
#include "phone/pairing.h"

#include "base/base64url.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace ombrix::phone {
namespace {

constexpr std::string_view kLinkPrefix = "lumenwick://relay?";

base::Result<std::vector<uint8_t>> DecodeSecret(const std::string& text) {
  auto secret = base::Base64URLDecode(text);
  if (!secret || secret->size() != 32) return base::Err("pairing secret is not 32 bytes of base64url");
  return *secret;
}

}  // namespace

base::Result<PairingInfo> ParsePairingLink(std::string_view link) {
  link = base::TrimView(link);
  if (!base::StartsWith(link, kLinkPrefix)) return base::Err("not a pairing link");
  std::string_view query = link.substr(kLinkPrefix.size());
  // The key counts only at the start of the query or right after '&', so the tail of a longer key,
  // such as id=, is not taken for the payload.
  size_t pos = query.find("d=");
  if (pos == std::string_view::npos || (pos != 0 && query[pos - 1] != '&'))
    return base::Err("pairing link has no d= payload");
  std::string_view d = query.substr(pos + 2);
  // Without a following '&', find gives npos and substr keeps the whole rest.
  d = d.substr(0, d.find('&'));
  auto raw = base::Base64URLDecode(d);
  if (!raw) return base::Err("pairing payload is not base64url");
  auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!j || !j->is_object()) return base::Err("pairing payload is not a JSON object");
  PairingInfo info;
  const base::Json& o = *j;
  if (!o.contains("v") || !o["v"].is_number_integer() || o["v"].get<int64_t>() != 1)
    return base::Err("unsupported pairing payload version");
  if (!o.contains("k") || !o["k"].is_string()) return base::Err("pairing payload has no secret");
  auto secret = DecodeSecret(o["k"].get<std::string>());
  if (!secret.ok()) return secret.error();
  info.secret = std::move(*secret);
  // A missing or non-string id or name leaves the field empty instead of failing the link; s and
  // pl below behave the same.
  if (o.contains("id") && o["id"].is_string()) info.id = o["id"].get<std::string>();
  if (o.contains("n") && o["n"].is_string()) info.name = o["n"].get<std::string>();
  if (!o.contains("p") || !o["p"].is_number_integer()) return base::Err("pairing payload has no port");
  int64_t p = o["p"].get<int64_t>();
  // The range is checked on the 64-bit value because the cast would wrap: 70000 would become port
  // 4464.
  if (p < 1 || p > 65535) return base::Err("pairing payload port out of range");
  info.port = static_cast<uint16_t>(p);
  // Without an e array the endpoint list stays empty, but one malformed entry fails the whole
  // link.
  if (o.contains("e") && o["e"].is_array()) {
    for (const auto& e : o["e"]) {
      if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
        return base::Err("pairing payload has a malformed endpoint");
      PairingEndpoint ep;
      ep.kind = e[0].get<std::string>();
      ep.host = e[1].get<std::string>();
      const std::string ports = e[2].get<std::string>();
      // At most five digits reach stol, so it cannot throw or overflow; 99999 gets through here
      // and fails the range check below.
      if (ports.empty() || ports.size() > 5 || ports.find_first_not_of("0123456789") != std::string::npos)
        return base::Err("pairing payload has a malformed endpoint port");
      long v = std::stol(ports);
      if (v < 1 || v > 65535) return base::Err("pairing payload has a malformed endpoint port");
      ep.port = static_cast<uint16_t>(v);
      info.endpoints.push_back(std::move(ep));
    }
  }
  if (o.contains("s") && o["s"].is_string()) info.signal = o["s"].get<std::string>();
  if (o.contains("pl") && o["pl"].is_string()) info.platform = o["pl"].get<std::string>();
  return info;
}

base::Result<PairingInfo> LoadPairingFromConfig(const std::string& path) {
  auto r = base::ReadWholeFile(path, 1 << 20);
  if (r.outcome == base::ReadOutcome::kMissing) return base::Err(path + ": no such file");
  if (r.outcome != base::ReadOutcome::kOk) return base::Err(path + ": " + r.error);
  auto j = base::ParseJson(r.data);
  if (!j || !j->is_object()) return base::Err(path + ": not a JSON object");
  const base::Json& o = *j;
  PairingInfo info;
  if (!o.contains("secret") || !o["secret"].is_string()) return base::Err(path + ": no secret");
  auto secret = DecodeSecret(o["secret"].get<std::string>());
  if (!secret.ok()) return secret.error();
  info.secret = std::move(*secret);
  if (o.contains("id") && o["id"].is_string()) info.id = o["id"].get<std::string>();
  if (o.contains("name") && o["name"].is_string()) info.name = o["name"].get<std::string>();
  // Unlike in a link, a missing, non-integer or out-of-range port is no error here: all three end
  // up as 49295.
  int64_t port = 49295;
  if (o.contains("port") && o["port"].is_number_integer()) port = o["port"].get<int64_t>();
  if (port < 1 || port > 65535) port = 49295;
  info.port = static_cast<uint16_t>(port);
  info.endpoints.push_back({"l", "127.0.0.1", info.port});
  return info;
}

base::Result<PairingInfo> LoadPairing(std::string_view linkOrPath) {
  if (base::StartsWith(base::TrimView(linkOrPath), "lumenwick://")) return ParsePairingLink(linkOrPath);
  return LoadPairingFromConfig(std::string(linkOrPath));
}

}  // namespace ombrix::phone
