// A home-router stand-in on loopback for the UPnP client tests: an SSDP
// responder and a small HTTP server that serves a description and answers
// SOAP actions through a handler the test supplies. Every request is kept
// so tests can check what the client sent.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::testing {

class UPnPStandIn {
 public:
  struct Request {
    std::string method, path, soap_action, body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };
  // SOAP handler: action name (from SOAPAction) and body in, reply out.
  using Handler = std::function<Reply(const std::string& action, const std::string& body)>;

  // Listens on http_host (TCP) and 127.0.0.1 (SSDP, UDP), both port 0.
  explicit UPnPStandIn(std::string http_host = "127.0.0.1");
  ~UPnPStandIn();
  UPnPStandIn(const UPnPStandIn&) = delete;
  UPnPStandIn& operator=(const UPnPStandIn&) = delete;

  uint16_t http_port() const { return http_port_; }
  uint16_t ssdp_port() const { return ssdp_port_; }
  std::string base_url() const;  // "http://host:port"

  // What the SSDP responder puts in LOCATION ("" = base_url() + "/desc.xml").
  void set_location(std::string loc);
  // The description served at /desc.xml; "{BASE}" is replaced by base_url().
  void set_description(std::string xml);
  void set_handler(Handler h);
  static std::string IGDDescription(const std::string& control_url = "{BASE}/ctl/IPConn",
                                    const std::string& extra_services = "");

  std::vector<Request> requests() const;
  std::vector<std::string> actions() const;  // SOAP action names in order

 private:
  void ServeHTTP();
  void ServeSSDP();

  std::string host_;
  int http_fd_ = -1, ssdp_fd_ = -1;
  uint16_t http_port_ = 0, ssdp_port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string location_, description_;
  Handler handler_;
  std::vector<Request> requests_;
  std::thread http_thread_, ssdp_thread_;
};

// A minimal SOAP envelope around an <action>Response with the given inner XML.
std::string SOAPResponse(const std::string& action, const std::string& inner = "");
// A UPnP fault envelope with errorCode.
std::string SOAPFault(int code);

}  // namespace ombrix::testing
