/*
 * Plays a router's discovery and control roles with two background threads that start in the
 * constructor and run until the destructor sets the stop flag. A search datagram is answered with
 * a location, a GET of /desc.xml with the description, and a POST with whatever the installed
 * handler returns. The HTTP thread takes one connection at a time and logs the request before
 * answering. The location, description, handler and log are shared with the test's threads under
 * one mutex.
 */
#include "support/upnp_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ombrix::testing {
namespace {

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back. A failed bind returns -1 and leaves *port unchanged.
int Bind(int type, const std::string& host, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  if (type == SOCK_STREAM) listen(fd, 16);
  return fd;
}

// Also true on hangup or a socket error, so callers must still check the result of the read or
// accept that follows.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Matches the name without regard to case and returns the first hit, minus leading spaces. A
// missing header and an empty one both give "".
std::string Header(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string n = line.substr(0, colon);
    if (strcasecmp(n.c_str(), name.c_str()) != 0) continue;
    size_t v = line.find_first_not_of(' ', colon + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

}  // namespace

UPnPStandIn::UPnPStandIn(std::string http_host) : host_(std::move(http_host)) {
  http_fd_ = Bind(SOCK_STREAM, host_, &http_port_);
  ssdp_fd_ = Bind(SOCK_DGRAM, "127.0.0.1", &ssdp_port_);
  description_ = IGDDescription();
  // The threads start last because they read the descriptors and ports without the lock.
  http_thread_ = std::thread([this] { ServeHTTP(); });
  ssdp_thread_ = std::thread([this] { ServeSSDP(); });
}

UPnPStandIn::~UPnPStandIn() {
  // Both threads must be joined before the descriptors are closed, or a loop could still be using
  // one. An idle loop sees the flag within about 20 ms; an open connection can delay that.
  stop_ = true;
  http_thread_.join();
  ssdp_thread_.join();
  close(http_fd_);
  close(ssdp_fd_);
}

std::string UPnPStandIn::base_url() const { return "http://" + host_ + ":" + std::to_string(http_port_); }

void UPnPStandIn::set_location(std::string loc) {
  std::lock_guard l(mu_);
  location_ = std::move(loc);
}
void UPnPStandIn::set_description(std::string xml) {
  std::lock_guard l(mu_);
  description_ = std::move(xml);
}
void UPnPStandIn::set_handler(Handler h) {
  std::lock_guard l(mu_);
  handler_ = std::move(h);
}

std::string UPnPStandIn::IGDDescription(const std::string& control_url, const std::string& extra_services) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName> Stand-in Router </friendlyName><deviceList><device><deviceList><device>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>" + control_url + "</controlURL></service>" + extra_services +
         "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::vector<UPnPStandIn::Request> UPnPStandIn::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<std::string> UPnPStandIn::actions() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    if (!r.soap_action.empty()) out.push_back(r.soap_action);
  }
  return out;
}

void UPnPStandIn::ServeSSDP() {
  while (!stop_) {
    if (!Readable(ssdp_fd_, 20)) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(ssdp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The size check comes first, since a negative n would become a huge string length.
    if (n <= 0 || std::string(buf, n).find("M-SEARCH") != 0) continue;
    std::string loc;
    {
      std::lock_guard l(mu_);
      loc = location_.empty() ? base_url() + "/desc.xml" : location_;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                        "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nlocation: " + loc + "\r\n\r\n";
    sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void UPnPStandIn::ServeHTTP() {
  while (!stop_) {
    if (http_fd_ < 0 || !Readable(http_fd_, 20)) continue;
    int c = accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string in;
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (Readable(c, 2000)) {
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, n);
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        // With head_end 100 and Content-Length 20, want is 124. Without the header the length
        // counts as 0, so a GET is complete at its blank line.
        want = head_end + 4 + std::strtoul(Header(in.substr(0, head_end), "Content-Length").c_str(), nullptr, 10);
      }
      if (head_end != std::string::npos && in.size() >= want) break;
    }
    if (head_end == std::string::npos) {
      close(c);
      continue;
    }
    Request req;
    const std::string head = in.substr(0, head_end);
    req.method = head.substr(0, head.find(' '));
    // For "GET /desc.xml HTTP/1.1" the spaces are at 3 and 13, giving 9 characters from index 4.
    req.path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    std::string sa = Header(head, "SOAPAction");
    if (size_t hash = sa.find('#'); hash != std::string::npos) {
      // A quoted value ending in #AddPortMapping" yields AddPortMapping. Without a '#' the action
      // stays empty and actions() skips the request.
      req.soap_action = sa.substr(hash + 1);
      if (!req.soap_action.empty() && req.soap_action.back() == '"') req.soap_action.pop_back();
    }
    req.body = in.substr(head_end + 4);
    Reply rep{404, ""};
    {
      std::unique_lock l(mu_);
      requests_.push_back(req);
      if (req.method == "GET" && req.path == "/desc.xml") {
        rep = {200, description_};
        // Works on the reply's copy, so the stored description keeps its placeholders.
        for (size_t p; (p = rep.body.find("{BASE}")) != std::string::npos;) rep.body.replace(p, 6, base_url());
      } else if (req.method == "POST" && handler_) {
        // The handler is copied and run unlocked, so it can call requests() or the setters without
        // deadlocking on mu_.
        Handler h = handler_;
        l.unlock();
        rep = h(req.soap_action, req.body);
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(rep.body.size()) + "\r\nConnection: close\r\n\r\n" + rep.body;
    (void)!write(c, out.data(), out.size());
    close(c);
  }
}

std::string SOAPResponse(const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + inner + "</u:" +
         action + "Response></s:Body></s:Envelope>";
}

// Builds only the body; a handler that wants an HTTP error status must set it in its Reply, which
// defaults to 200.
std::string SOAPFault(int code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
         "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace ombrix::testing
