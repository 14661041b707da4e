// STUN binding: codec, pending-transaction table and the query.
#include "network/stun.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/random.h"
#include "base/strings.h"
#include "network/socket.h"

namespace ombrix::network {
namespace {

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;

// Joins two bytes, high byte first, so 0x21 0x12 gives 0x2112. There is no bounds check: the
// caller must know that off + 1 lies inside d.
uint16_t BE16(std::span<const uint8_t> d, size_t off) { return static_cast<uint16_t>((d[off] << 8) | d[off + 1]); }

std::string DottedQuad(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace

STUNRequest BuildSTUNBindingRequest() {
  STUNRequest r;
  base::RandomBytes(r.txid);
  r.bytes[0] = 0x00;
  r.bytes[1] = 0x01;
  // The length field counts only what follows the 20-byte header, so it is zero without
  // attributes.
  r.bytes[2] = 0x00;
  r.bytes[3] = 0x00;
  r.bytes[4] = 0x21;
  r.bytes[5] = 0x12;
  r.bytes[6] = 0xA4;
  r.bytes[7] = 0x42;
  // The id fills bytes 8 to 19, where ParseSTUNMappedAddress looks for it in the reply. The copy
  // in r.txid is what the caller registers with AddPending.
  std::copy(r.txid.begin(), r.txid.end(), r.bytes.begin() + 8);
  return r;
}

bool LooksLikeSTUNReply(std::span<const uint8_t> d) {
  // The size test must come first, since the byte tests after it index up to d[7].
  return d.size() >= kSTUNHeaderSize && d[0] == 0x01 && d[1] == 0x01 && d[4] == 0x21 && d[5] == 0x12 &&
         d[6] == 0xA4 && d[7] == 0x42;
}

std::optional<STUNMappedAddress> ParseSTUNMappedAddress(std::span<const uint8_t> d, const STUNTransactionID& txid) {
  if (d.size() < kSTUNHeaderSize || d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  if (!std::equal(txid.begin(), txid.end(), d.begin() + 8)) return std::nullopt;
  static constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::optional<STUNMappedAddress> mapped;
  size_t off = kSTUNHeaderSize;
  // off never exceeds d.size(), so the unsigned subtraction cannot wrap. Fewer than 4 remaining
  // bytes cannot hold an attribute's type and length.
  while (d.size() - off >= 4) {
    const uint16_t type = BE16(d, off);
    const size_t len = BE16(d, off + 2);
    const size_t value = off + 4;
    if (d.size() - value < len) break;
    // Family at offset 1, port at 2 and address at 4 to 7 need 8 value bytes, hence the length
    // test before d[value + 1] is read.
    if ((type == kAttrXorMappedAddress || type == kAttrMappedAddress) && len >= 8 && d[value + 1] == 0x01) {
      uint16_t port = BE16(d, value + 2);
      uint8_t addr[4] = {d[value + 4], d[value + 5], d[value + 6], d[value + 7]};
      // The port is XORed with the cookie's upper half and the address with all four bytes: 0xA6E2
      // ^ 0x2112 = 0x87F0 = 34800, and E1 BA A5 43 becomes 192.168.1.1.
      if (type == kAttrXorMappedAddress) {
        port ^= 0x2112;
        for (int i = 0; i < 4; ++i) addr[i] ^= kCookie[i];
        return STUNMappedAddress{DottedQuad(addr), port};
      }
      // Only remembered, not returned, because an XOR attribute may still follow. A later plain
      // attribute replaces an earlier one.
      mapped = STUNMappedAddress{DottedQuad(addr), port};
    }
    // Values are padded to a multiple of 4: length 3 advances by 4, length 8 by 8. If the padding
    // would end past the datagram, the walk stops, which keeps off within d.size().
    const size_t next = value + ((len + 3) & ~size_t{3});
    if (next > d.size()) break;
    off = next;
  }
  return mapped;
}

// ---------------------------------------------------------------------------

void STUNTransactions::Begin() {
  std::lock_guard lock(mu_);
  active_ = true;
  pending_.clear();
  seen_.clear();
}

void STUNTransactions::AddPending(const UDPEndpoint& server, const STUNTransactionID& txid) {
  std::lock_guard lock(mu_);
  // Outside a round the call does nothing. A second request to the same server replaces the id, so
  // a reply to the first one would no longer match.
  if (active_) pending_[server] = txid;
}

size_t STUNTransactions::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool STUNTransactions::Deliver(std::span<const uint8_t> data, const UDPEndpoint& from) {
  // A dual-stack socket reports IPv4 senders as ::ffff:a.b.c.d, while the pending keys are plain
  // IPv4. Without Unmap the lookup would miss them.
  UDPEndpoint key(from.ip.Unmap(), from.port);
  std::lock_guard lock(mu_);
  if (!active_) return false;
  auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  auto mapped = ParseSTUNMappedAddress(data, it->second);
  if (!mapped) return false;
  pending_.erase(it);
  seen_.push_back(std::move(*mapped));
  // Wait's condition is an empty pending_, so waking it before the last answer would achieve
  // nothing.
  if (pending_.empty()) cv_.notify_all();
  return true;
}

// The caller must hold mu_. Only ports are compared, each with the first one: 5000, 5001, 5000
// gives Port 5000, Symmetric true and Answers 3.
std::optional<STUNResult> STUNTransactions::ResultLocked() const {
  if (seen_.empty()) return std::nullopt;
  STUNResult r;
  r.IP = seen_.front().IP;
  r.Port = seen_.front().Port;
  r.Answers = static_cast<int>(seen_.size());
  for (const auto& s : seen_) {
    if (s.Port != r.Port) r.Symmetric = true;
  }
  return r;
}

std::optional<STUNResult> STUNTransactions::Wait(std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait releases mu_ while blocked, which lets Deliver in, and tests the condition first, so
  // answers that came during sending end it at once. Its return value is not needed, since a
  // timeout or stop still yields the answers received so far.
  cv_.wait_until(lock, stop, deadline, [&] { return pending_.empty(); });
  auto r = ResultLocked();
  // The result has to be taken before seen_ is cleared. As the lock is held throughout, no Deliver
  // can slip in between.
  active_ = false;
  pending_.clear();
  seen_.clear();
  return r;
}

void STUNTransactions::End() {
  std::lock_guard lock(mu_);
  active_ = false;
  pending_.clear();
  seen_.clear();
}

// ---------------------------------------------------------------------------

const std::vector<STUNServer>& DefaultSTUNServers() {
  // Built once, on the first call. Callers get a reference to this one list.
  static const std::vector<STUNServer> kServers = {
      {"stun.cloudflare.com", 3478},
      {"stun.nextcloud.com", 3478},
      {"stun.sipgate.net", 3478},
      {"stun.l.google.com", 19302},
  };
  return kServers;
}

base::Result<std::vector<STUNServer>> ParseSTUNServerList(std::string_view text) {
  if (base::TrimView(text).empty()) return DefaultSTUNServers();
  std::vector<STUNServer> out;
  for (const std::string& raw : base::Split(text, ',')) {
    std::string_view entry = base::TrimView(raw);
    // Splitting at the last colon leaves "[::1]" as the host of "[::1]:3478", which the character
    // check then rejects.
    const size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Err("STUN server \"" + std::string(entry) + "\" is not host:port");
    }
    std::string_view host = entry.substr(0, colon);
    for (char c : host) {
      const bool okc = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
      if (!okc) return base::Err("STUN server \"" + std::string(entry) + "\" has an invalid host");
    }
    auto port = ParsePort(entry.substr(colon + 1));
    if (!port || *port == 0) return base::Err("STUN server \"" + std::string(entry) + "\" has an invalid port");
    out.push_back({std::string(host), *port});
  }
  return out;
}

base::Result<std::vector<STUNServer>> ConfiguredSTUNServers() {
  const char* v = std::getenv("OMBRIX_STUN_SERVERS");
  // getenv gives null for an unset variable, and a string_view must not be built from null. The
  // empty text selects the default list.
  return ParseSTUNServerList(v ? v : "");
}

std::optional<UDPEndpoint> ResolveSTUNServerIPv4(const STUNServer& server) {
  // IPv4 text needs no lookup.
  if (auto ip = ParseIPv4(server.Host)) return UDPEndpoint(IPAddr::V4(*ip), server.Port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(server.Host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<UDPEndpoint> out;
  if (res->ai_family == AF_INET) {
    // The lookup was made without a service, so the port comes from the server entry. The endpoint
    // is built before freeaddrinfo releases the addresses.
    if (auto ep = UDPEndpoint::FromSockaddr(res->ai_addr, res->ai_addrlen)) out = UDPEndpoint(ep->ip, server.Port);
  }
  freeaddrinfo(res);
  return out;
}

std::optional<STUNResult> QuerySTUNViaBoundSocket(STUNTransactions& table, const STUNSender& send,
                                                  const std::vector<STUNServer>& servers,
                                                  std::chrono::milliseconds timeout, std::stop_token stop,
                                                  const STUNResolver& resolve) {
  // Set before resolving, so lookups and sends use up the same time budget as the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  table.Begin();
  std::set<UDPEndpoint> sent;
  for (const auto& s : servers) {
    // Requests already sent still count: Wait then returns at once with the answers that have
    // arrived.
    if (stop.stop_requested()) break;
    auto ep = resolve(s);
    // Skipping a repeated endpoint also protects its pending id, which a second AddPending would
    // overwrite.
    if (!ep || !ep->is_v4() || sent.contains(*ep)) continue;
    STUNRequest req = BuildSTUNBindingRequest();
    table.AddPending(*ep, req.txid);  // before the send, so a fast reply finds it
    sent.insert(*ep);
    (void)send(req.bytes, *ep);
  }
  if (sent.empty()) {
    table.End();
    return std::nullopt;
  }
  // An entry whose send failed stays pending, so the wait then lasts until the deadline or a stop.
  return table.Wait(deadline, stop);
}

std::optional<STUNResult> QuerySTUNOnSocket(int fd, const std::vector<STUNServer>& servers,
                                            std::chrono::milliseconds timeout, std::stop_token stop,
                                            const STUNResolver& resolve) {
  STUNTransactions table;
  std::stop_source done;
  // Declared after table and done, so its destructor joins the thread before either is destroyed.
  // The loop watches done, not the thread's own token.
  std::jthread reader([&](std::stop_token) {
    std::array<uint8_t, 1500> buf;
    while (!done.stop_requested()) {
      RecvResult r = RecvFrom(fd, buf, 50);
      if (r.status == RecvStatus::kOk) {
        // Datagrams need no filtering here, as Deliver rejects whatever matches no pending
        // request.
        table.Deliver(std::span<const uint8_t>(buf.data(), r.size), r.from);
      } else if (r.status == RecvStatus::kError || r.status == RecvStatus::kClosed) {
        break;
      }
    }
  });
  auto send = [fd](std::span<const uint8_t> d, const UDPEndpoint& to) { return SendTo(fd, d, to); };
  auto r = QuerySTUNViaBoundSocket(table, send, servers, timeout, stop, resolve);
  // Must precede the return, where the join waits for the loop to end. The flag is read only
  // between receives, so the RecvFrom in progress has to return first.
  done.request_stop();
  return r;
}

NATMapping ClassifyNATMapping(const std::optional<STUNResult>& r) {
  // A single answer has no second port to compare with, so its Symmetric value of false proves
  // nothing.
  if (!r || r->Answers < 2) return NATMapping::kUnknown;
  return r->Symmetric ? NATMapping::kSymmetric : NATMapping::kEndpointIndependent;
}

std::string_view NATMappingName(NATMapping m) {
  switch (m) {
    case NATMapping::kEndpointIndependent: return "endpoint-independent";
    case NATMapping::kSymmetric: return "symmetric";
    case NATMapping::kUnknown: break;
  }
  return "unknown";
}

}  // namespace ombrix::network
