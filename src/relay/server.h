// The relay server: construction, a relay run between Start and Stop, the
// UDP sockets and their receive tasks, and the dispatch of what arrives to
// the owners of the relay's state:
//   SessionTable (session_table.h)  the sessions, admission, ended nonces
//   sessionState (session.h)        one session's rules and channels
//   SessionDownlink (downlink.h)    one session's way to the phone
//   ReplyLimiter (reply_limiter.h)  replies to senders not yet proven
//   Rendezvous (rendezvous.h)       advertisements, knocks, punch bursts
//   ConsoleDiscovery (console_discovery.h) console scans and their cadence,
//                                   the wake follow-up (list: ConsoleTracker)
//   EventLog, ChangeNotifier (event_log.h)
// The configuration, the network picture and the consoles are held here
// under mu. docs/architecture.md draws the owners and the paths through
// them.
//
// Lock order (take left before right, never the other way):
//   lifecycleMu -> mu -> cfgSaveMu; cfgOpMu -> mu
//   mu -> session downlink dlMu -> ReliableChannel's own lock
//   mu -> TCP bridge closeMu
// The event log's and the notifier's locks are leaves, taken with mu not
// held. lifecycleMu serialises Start and Stop (and is held through a whole
// Start/Stop, including the wait for the run's tasks; no task takes it).
// Nothing logs, notifies, sends or saves while holding mu; sealing happens
// under it (the nonce order), sending after it is released, with the reply
// socket and a copy of the client address read under it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "discovery/console_info.h"
#include "discovery/discovery.h"
#include "health/health.h"
#include "network/addr.h"
#include "network/interfaces.h"
#include "profile/config.h"
#include "profile/platform_kind.h"
#include "profile/profile.h"
#include "profile/service_presets.h"
#include "protocol/classify.h"
#include "protocol/crypto.h"
#include "protocol/reliable_channel.h"
#include "protocol/status.h"
#include "relay/console_discovery.h"
#include "relay/console_tracker.h"
#include "relay/counters.h"
#include "relay/endpoints.h"
#include "relay/event_log.h"
#include "relay/maintenance.h"
#include "relay/relay_socket.h"
#include "relay/rendezvous.h"
#include "relay/reply_limiter.h"
#include "relay/session.h"
#include "relay/session_table.h"

namespace ombrix::signaling {
class Transport;
}

namespace ombrix::relay {

// The version reported to phones when RelayOptions.AppVersion is empty.
inline constexpr std::string_view kDefaultAppVersion = "3.2.0";
// At most this many IPv6 relay sockets, one per global address.
inline constexpr int kMaxIPv6Sockets = 6;
// The highest session maximum a setting may give.
inline constexpr int kMaxSessionLimit = 16;

// What NewRelayServer takes; every field may be left empty.
struct RelayOptions {
  std::string AppVersion;                  // empty: "3.2.0"
  profile::Platform Platform = profile::Platform::kUnknown;  // unknown: CurrentPlatform()
  std::string DeviceName;                  // name for a newly created configuration
  std::vector<std::string> StaticPS5IPs;   // static console addresses
  std::shared_ptr<profile::ConfigStore> Store;  // empty: config.json in the default dir
  std::string LogDir;                      // empty: the default log directory
  bool AllowLoopback = false;              // loopback addresses count as LAN targets
  profile::PortSet AllowedTCPPorts;        // non-empty: fixed TCP allow-set
  profile::PortSet AllowedUDPPorts;        // non-empty: fixed UDP allow-set
  int MaxSessions = 0;                     // >= 1 overrides the configured maximum
  bool LowMemMode = false;                 // no Reed-Solomon FEC in the offer
  bool BindLoopbackOnly = false;           // 127.0.0.1 and ::1 only, random port
  bool DisableSideEffects = false;         // no priority changes, no sleep prevention
  std::shared_ptr<signaling::Transport> SignalTransport;
  std::function<void()> OnChange;          // visible state changed
  // Time source for every timer of the relay; nullptr means the system
  // clock. Must outlive the server.
  const base::Clock* Clock = nullptr;
  // No ticker task: the owner calls tickRetransmitsAndTimeouts and
  // tickThroughputWindow itself (tests on virtual time). Also no
  // maintenance task and no endpoint refresh at start (the owner calls
  // maintenanceTick and refreshEndpoints).
  bool ManualTimers = false;
  // The maintenance tick; zero: 15 s (namespace tests shorten it).
  base::Duration MaintenanceTick{};
  // STUN servers; empty: OMBRIX_STUN_SERVERS, else the built-in list.
  std::vector<network::STUNServer> STUNServers;
  // A run that only looks (`ombrix-core --diagnose`): it binds the port and
  // handles STUN replies on it, but answers no probe or hello, subscribes to
  // no knocks and publishes nothing, saves no port, writes no log file, and
  // starts no refresh, scan or maintenance of its own (the owner calls
  // RefreshForDiagnose). Stop removes any mapping its refresh made.
  bool DiagnoseOnly = false;
};

class RelayServer : private ConsoleHost {
 public:
  // Stops a running relay first (as Stop).
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // ---- Public operations -------------------------------------------------

  // Starts a relay run. port 0 keeps the configured port; another value is
  // stored into the configuration and saved first. Starting a running relay
  // restarts it. Serialised with Stop.
  base::Status Start(uint16_t port);
  // Ends every session, closes every socket and waits for every task of the
  // run. No effect when not running. Serialised with Start.
  void Stop();

  // True between a successful Start and the next Stop. Takes mu.
  bool IsRunning() const;
  // The UDP port actually bound (the configured port before the first start).
  uint16_t BoundPort() const;
  // Text of the last start failure; cleared at each start.
  std::string LastError() const;
  // The path of the event log file (Ombrix.log in the log directory).
  const std::string& LogFilePath() const { return eventLog->filePath(); }
  // Waits until the log lines appended so far are in the log file.
  void FlushLogFile() const { eventLog->flush(); }
  // The report users send when asking for help: a ten-line status header
  // and the log (file, else memory), with secrets and servers masked
  // (log_export.cc).
  std::string ExportLogText() const;
  // A copy of the in-memory event log, oldest first.
  std::vector<std::string> Logs() const;
  // The state record shown by the console (keys in their documented order,
  // lists always arrays). A free-standing copy taken under mu.
  base::OrderedJson Snapshot() const;
  // The sessions in the table, pending ones included. Takes mu.
  int ActiveSessionCount() const;
  // The session maximum in force (RelayOptions.MaxSessions or the last
  // service setting, else the configured one), clamped to 1..16. Takes mu.
  int EffectiveMaxSessions() const;
  // The relay's time source (RelayOptions.Clock, else the system clock).
  const base::Clock& clock() const { return *clk; }
  // The pairing secret phones are paired with (also inside the pairing link).
  profile::SecretKey PairingSecret() const;

  // Adds one event line ("hh:mm:ss message") to the in-memory log and the
  // log file, then notifies without force. No relay lock may be held.
  void appendLog(std::string_view message);

  // ---- The diagnose run's readings (health_picture.cc, endpoints.cc) ----
  // The refresh of a diagnose: the forced full endpoint refresh (STUN over
  // the bound IPv4 socket, the router mapping) and a full console scan, on
  // the calling thread; stop ends both early. Nothing when not running.
  void RefreshForDiagnose(std::stop_token stop);
  // The signaling check: one read of this relay's host topic on every
  // server of the effective setting (nothing is published), then what the
  // transport learned. Blocks up to the transport's read limit (6 s); stop
  // ends it early. Without a transport: configured false, nothing sent.
  struct SignalCheck {
    bool configured = false;          // a transport exists
    size_t answered = 0, total = 0;   // servers that answered / were asked
    bool advertisementFound = false;  // this relay's advertisement is on a server
    std::string error;                // why a server did not answer
    std::optional<base::Duration> clockOffset;  // local minus server, when believed
    std::string status;               // the transport's status text (or the fallback)
  };
  SignalCheck CheckSignalServers(std::stop_token stop);
  // What the last endpoint refresh saw beyond the state record: the STUN
  // answer as it came (also a non-public address) and the mapping held.
  // Takes mu.
  struct EndpointFindings {
    std::optional<network::STUNResult> stun;
    std::optional<network::PortMappingResult> mapping;
  };
  EndpointFindings endpointFindings() const;
  // A copy of the network picture the evaluation in Snapshot reads (takes
  // mu); a report may ask the same rules about a changed copy.
  health::NetworkPicture HealthPicture() const;

  friend base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayOptions opts);

 private:
  // Tests reach the private operations and state through RelayServerPeer
  // (tests/support/relay_peer.h); the rendezvous owner works on the relay's
  // sockets, sessions and status under mu.
  friend class RelayServerPeer;
  friend class Rendezvous;
  RelayServer() = default;

  // Calls OnChange, at most once per 250 ms unless forced. No relay lock
  // may be held.
  void notifyChange(bool force);

  // ---- Internal operations -------------------------------------------------

  // The one entry point for every datagram read from a relay socket
  // (inbound.cc).
  void handleInboundDatagram(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                             const RelaySocketPtr& sock);
  // Each message delivered by a session's reliable channel, no lock held
  // (control.cc).
  void handleReliableMessage(const std::shared_ptr<sessionState>& s, uint8_t channel,
                             uint8_t subType, std::span<const uint8_t> body);

  // The status record sent to phones (status.cc): taking mu, and with mu
  // held.
  protocol::Status currentStatus() const;
  protocol::Status statusLocked() const;
  // Capability bits the relay offers (0x7F, 0x77 in low-memory mode).
  uint16_t offeredCapabilities() const;

  // Timer work, also callable directly on virtual time (timers.cc).
  void tickRetransmitsAndTimeouts(base::MonoTime now);
  void tickThroughputWindow(base::MonoTime now);

  // Session end bookkeeping (session_end.cc); mu held.
  void recordSessionEndedLocked(sessionState& s, base::MonoTime now);
  // Ends a session: bookkeeping, resources, removal; mu held. The table
  // remembers its client nonce so a replayed hello cannot bring it back.
  void endSessionLocked(uint64_t id, base::MonoTime now);
  // The summary log line of a session's traffic: packets, NACK resends,
  // FEC figures and uplink duplicates (the last two only when not zero).
  static std::string sessionSummary(const sessionState& s);

  // Rebuilds the pairing profile from the configuration and network picture.
  void rebuildProfileLocked();
  // The health digest attached to the status (health_picture.cc).
  std::optional<base::OrderedJson> healthDigestLocked() const;
  // The network picture the health evaluation reads, from the fields held
  // under mu and the signaling transport's own state. mu held.
  health::NetworkPicture networkPictureLocked() const;

  // Runs fn as a task of the current run; false when no run is active.
  bool spawnRunTaskLocked(std::function<void(std::stop_token)> fn);
  int effectiveMaxSessionsLocked() const;
  // Milliseconds since the relay object was created (ping replies).
  uint32_t relayClockMillis(base::MonoTime now) const;

  // A pairing-key reply to addr may go out: a proven session's address, or
  // the unproven-sender limiter allows it. mu held.
  bool allowPairingReplyLocked(const network::UDPEndpoint& to, base::MonoTime now);

  // Snapshots for tests and the status code.
  struct SessionView {
    uint64_t id = 0;
    std::string clientName;
    network::UDPEndpoint clientAddr;
    RelaySocketPtr replySock;
    uint16_t capabilities = 0;
    bool hasSessData = false;
    base::MonoTime lastHeard{};
  };
  std::vector<SessionView> sessionViews() const;
  std::shared_ptr<sessionState> findSession(uint64_t id) const;
  // The relay's sockets of the current run (IPv4 first).
  std::vector<RelaySocketPtr> runSockets() const;

  // ---- Control messages and the console stream (control.cc, stream.cc) ----
  // Queues one message on the session's reliable channel and sends its
  // frames; dropped when the session has ended or the relay is not running.
  void sendReliableToSession(const std::shared_ptr<sessionState>& s, uint8_t channel,
                             uint8_t subType, std::span<const uint8_t> body);
  // The address of the known console with that host id (any letter case)
  // when it has one, else ip. Takes mu.
  std::string resolvePrivateTargetIP(const std::string& ip, const std::string& hostID) const;
  // True while the session's unacknowledged reliable frames are below limit
  // and sending may go on; false when closed() turns true, stop is
  // requested, the session has gone or the relay stopped. Waits in steps of
  // at most 5 ms for acknowledgements.
  bool waitSessionReliableWindow(std::stop_token stop, const std::shared_ptr<sessionState>& s,
                                 const std::function<bool()>& closed, size_t limit);
  // The console pump of one stream: reads the stream socket, keeps only
  // datagrams from the console's address, classifies them and hands them to
  // the session's downlink.
  // Ends when streamStop or runStop is requested, the stream is replaced
  // (generation gen is no longer current) or the socket fails.
  void pumpConsoleToPhone(std::stop_token runStop, std::stop_token streamStop,
                          std::shared_ptr<sessionState> s, RelaySocketPtr sock, uint64_t gen,
                          network::IPAddr console);
  // Replaces the session's console stream with one to console: a new stream
  // socket, a new downlink stream generation and its pump. False (nothing
  // open) when the run is ending; a socket error is returned. mu held.
  base::Result<bool> openConsoleStreamLocked(const std::shared_ptr<sessionState>& s,
                                             const network::UDPEndpoint& console,
                                             protocol::StreamClassifierMode mode);
  // A console address a phone may stream from: in the LAN interface's
  // subnet, a discovered console or a configured static console address
  // (loopback only when loopback targets are allowed). mu held.
  bool isHomeLANTargetLocked(const network::IPAddr& ip) const;
  // Control sub-type 5: checks, replaces the session's console stream and
  // answers.
  void handleOpenStream(const std::shared_ptr<sessionState>& s, std::span<const uint8_t> body);

  // ---- Endpoint picture and maintenance (endpoints.cc, maintenance.cc) ----
  // Re-learns the LAN, the IPv6 sockets, STUN, the router mapping (when
  // due) and rebuilds the profile; logs the summary when forced or changed.
  void refreshEndpoints(std::stop_token stop, bool force);
  // STUN over the relay's IPv4 socket; the replies come through the inbound
  // path (handleSTUNReply).
  std::optional<network::STUNResult> querySTUNViaBoundSocket(std::stop_token stop,
                                                             std::chrono::milliseconds limit);
  // Follows local address changes (IPv4 socket, IPv6 sockets, LAN fields)
  // without any traffic to the router or STUN servers.
  void syncLocalBindingsLightweight(std::stop_token stop);
  // Renews the router mapping with one exchange when its time has come.
  // True when a renewal was attempted.
  bool renewPortMappingIfDue(std::stop_token stop);
  // One maintenance tick at the clock's now (the loop calls it every 15 s;
  // tests on virtual time call it directly). Gives the plan it carried out.
  tickPlan maintenanceTick(std::stop_token stop);
  // Handles a recovery signal after its delay; gives the next delay.
  void maintenanceRecover(std::stop_token stop);
  // The endpoint owner's method of the mapping held ("" without one).
  std::string mappingMethod() const;

  // Start's steps (run.cc).
  struct runPlan;
  struct boundSockets;
  struct networkPicture;
  runPlan planRun(uint16_t port);
  void saveNewPort(runPlan& plan);
  static networkPicture readNetworkPicture(bool loopback);
  static boundSockets listenSockets(const runPlan& plan, const networkPicture& net);
  void beginRunLocked(const boundSockets& socks, const networkPicture& net);
  void logRunStarted(const boundSockets& socks, const networkPicture& net, bool loopback);

  void stopRunLocked(std::unique_lock<std::mutex>& lifecycle);
  void receiveLoop(std::stop_token stop, RelaySocketPtr sock);
  void tickerLoop(std::stop_token stop);
  void startRelaySocketLoopLocked(const RelaySocketPtr& sock);
  void retireBrokenRelaySocket(const RelaySocketPtr& sock, const std::string& error);
  // The maintenance task of a run (maintenance.cc).
  void maintenanceLoop(std::stop_token stop);
  // A STUN reply on the IPv4 socket (inbound path).
  void handleSTUNReply(std::span<const uint8_t> data, const network::UDPEndpoint& from);
  // Re-creates a missing or closed IPv4 relay socket on the bound port;
  // true when it did. mu held.
  bool ensureIPv4SocketLocked(const std::string& iface);
  // Opens sockets for new addresses (at most 6 in all) and closes those of
  // vanished ones; gives (added, removed). mu held.
  std::pair<int, int> syncIPv6BindingsLocked(const std::vector<std::string>& addrs,
                                             const std::map<std::string, std::string>& ifmap);
  // The addresses among addrs that have an open socket. mu held.
  std::vector<std::string> activeBoundIPv6sLocked(const std::vector<std::string>& addrs) const;
  // Removes the router mapping this relay made (clean stop).
  void removePortMapping();

  // Inbound stages (inbound.cc).
  // The pairing key's cipher, read under mu; probes and hellos are opened
  // and answered with it after mu is released (a new secret replaces it).
  std::shared_ptr<const protocol::AEAD> pairingKey() const;
  void handleProbe(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                   const RelaySocketPtr& sock);
  void handleHello(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                   const RelaySocketPtr& sock);
  void handleSessionDatagram(std::span<const uint8_t> data, const network::UDPEndpoint& from,
                             const RelaySocketPtr& sock);
  struct sessionDatagram;
  struct sessionEffects;
  std::shared_ptr<sessionState> findRunningSession(uint64_t id) const;
  void applySessionDatagramLocked(sessionState& s, const sessionDatagram& d,
                                  const network::UDPEndpoint& from, const RelaySocketPtr& sock,
                                  sessionEffects& out);
  void dispatchSessionDatagramLocked(sessionState& s, const sessionDatagram& d,
                                     sessionEffects& out);
  void finishSessionDatagram(const std::shared_ptr<sessionState>& s, sessionEffects& out);

  // Control messages by channel (control.cc).
  void handleControlMessage(const std::shared_ptr<sessionState>& s, uint8_t channel,
                            uint8_t subType, std::span<const uint8_t> body);
  void handleBridgeMessage(const std::shared_ptr<sessionState>& s, uint8_t channel,
                           uint8_t subType, std::span<const uint8_t> body);
  void handleWakeRequest(const std::shared_ptr<sessionState>& s, std::span<const uint8_t> body);
  void handleWOLRequest(const std::shared_ptr<sessionState>& s, std::span<const uint8_t> body);
  // The session is still the live one of a running relay. mu held.
  bool sessionLiveLocked(const std::shared_ptr<sessionState>& s) const;

 public:
  // ---- Consoles (consoles.cc; scans, cadence and wake follow-up:
  // ConsoleDiscovery, console_discovery.h) ----
  // A full or quick console scan on the calling thread (the owner's scan).
  // stop ends it early (an empty token: the current run's token).
  void scanConsoles(bool full, std::stop_token stop = {});
  // A copy of the console list. Takes mu.
  std::vector<discovery::ConsoleInfo> consolesSnapshot() const;
  // Full console scan (none while a console stream is open), then a forced
  // endpoint refresh, on the calling thread, then a forced change
  // notification; only the profile rebuild when stopped or loopback-only.
  // stop as for scanConsoles.
  void RefreshNetworkAndConsoles(std::stop_token stop = {});

 private:
  // What the console owner reaches of the relay (consoles.cc).
  bool consoleRunActiveLocked() const override;
  bool consoleStreamOpenLocked() const override;
  std::stop_token consoleRunTokenLocked() const override;
  bool consoleSpawnLocked(std::function<void(std::stop_token)> fn) override;
  std::vector<std::string> consoleStaticIPsLocked() const override;
  void consolesChangedLocked() override;
  bool consoleLoopbackOnly() const override;
  const base::Clock& consoleClock() const override;
  void consoleLog(std::string_view line) override;
  void consoleNotifyChanged() override;

 public:
  // ---- Configuration operations (config_ops.cc) ----
  // Every change is made on a copy of the configuration under mu, saved with
  // the next generation number, and made live only when the save succeeded:
  // a failed save leaves the old values live and on disk and is returned.
  //
  // A copy of the current configuration, taken under mu.
  profile::Config Config() const;
  // Name (empty keeps the stored one), port (0 keeps it), custom host and
  // signal setting (both trimmed; empty clears). A new port on a running
  // relay restarts it there (the result is Start's).
  base::Status UpdateConfig(const std::string& name, uint16_t port, const std::string& customHost,
                            const std::string& signalURL);
  // Stores whether the relay is to run at the next launch; a failed save
  // keeps the old preference. Nothing is logged or notified.
  void SetRelayEnabledPref(bool enabled);
  // Presets and extra ports are normalised; maximum >= 1 is clamped to 16
  // and becomes the session limit; maximum <= 0 keeps the current limit.
  base::Status UpdateServiceConfig(const std::vector<std::string>& presets,
                                   const std::vector<uint16_t>& extraTCP, int maximum,
                                   const std::vector<uint16_t>& extraUDP);
  // Validates and stores a Wake-on-LAN device (matched by id, else by MAC in
  // any letter case) and gives back the stored record.
  base::Result<profile::WOLDevice> AddWOLDevice(const std::string& id, const std::string& name,
                                                const std::string& mac, const std::string& ip,
                                                const std::string& broadcast);
  // Removes every saved device whose id equals key or whose MAC equals it in
  // any letter case.
  base::Status RemoveWOLDevice(const std::string& idOrMAC);
  // Sends the magic packet for a saved device (by id or MAC) or for a MAC;
  // the saved IP and broadcast fill in empty arguments. Blocks about 100 ms;
  // stop ends the passes early. Nothing is saved.
  base::Status SendWOL(const std::string& idOrMAC, const std::string& ip,
                       const std::string& broadcast, std::stop_token stop = {});
  // A new pairing secret, saved first; on success the new key is used and a
  // running relay restarts (every session ends). On failure the old secret
  // and key stay in use.
  base::Status RegenerateSecret();

 private:
  // ---- Configuration saves (config_ops.cc) ----
  // Saves c as generation (skipped when a newer one was saved already) and
  // records the generation on success. mu held by the caller. No store:
  // nothing.
  base::Status saveConfigSnapshot(uint64_t generation, const profile::Config& c);
  // The same with l (holding mu) released for the save and taken again
  // before it returns; the configuration operations save this way, under
  // cfgOpMu.
  base::Status saveConfigUnlocking(std::unique_lock<std::mutex>& l, uint64_t generation,
                                   const profile::Config& c);
  // The allow-sets from the configuration's presets and extra ports (a set
  // fixed by the options stays). mu held.
  void recomputeAllowedPortsLocked();

  // ---- LAN service bridges (bridges_tcp.cc, bridges_udp.cc) ----
  // Registers a TCP bridge (replacing one with the same id, or refusing
  // beyond the session's cap) and starts its task, which answers the open.
  void openTCPBridge(const std::shared_ptr<sessionState>& s, uint16_t id, const std::string& target,
                     uint16_t port);
  // The task of one TCP bridge: connect, answer, start the writer, read the
  // LAN connection into TCP data messages within the reliable window.
  void runTCPBridge(std::stop_token stop, std::shared_ptr<sessionState> s, std::shared_ptr<TCPBridge> b,
                    std::string target, uint16_t port, localBindTarget bind, bool loopbackOnly);
  // Data from the phone for a TCP bridge; past the write-queue cap the
  // bridge closes and the overflow is logged.
  void writeTCPBridge(const std::shared_ptr<sessionState>& s, uint16_t id, std::span<const uint8_t> data);
  // The phone closed a bridge: closed by peer (nothing goes back), removed.
  void closeTCPBridgeByPhone(const std::shared_ptr<sessionState>& s, uint16_t id);
  void closeUDPBridgeByPhone(const std::shared_ptr<sessionState>& s, uint16_t id);
  // Opens a UDP bridge's socket, registers it, starts its pump, answers.
  void openUDPBridge(const std::shared_ptr<sessionState>& s, uint16_t id, const network::UDPEndpoint& target);
  // LAN to phone: the target's datagrams as bridge datagrams, until the
  // bridge closes, the downlink closes, the socket fails or the run ends.
  void pumpUDPBridgeToPhone(std::stop_token runStop, std::shared_ptr<sessionState> s,
                            std::shared_ptr<UDPBridge> b, bool pin);


  // ---- State (mu guards every non-atomic field below) -------------------

  // Run counters (atomic, added to without mu).
  RunCounters counters;
  // Test seams, set (through RelayServerPeer) before Start: sees every
  // message a session's reliable channel delivers before it is handled;
  // replaces the Wake-on-LAN send (canonical MAC, target, broadcast, local
  // address, interface) so no broadcast leaves the host. (The console
  // code's seams are the owner's: consoleScans.hooks().)
  std::function<void(uint64_t sessionId, const protocol::DeliveredMessage&)> reliableTap;
  std::function<base::Status(const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&)>
      wolSendHook;
  // Replaces a TCP bridge's connect for the targets it answers: an errno to
  // fail with; nullopt lets the real connect run.
  std::function<std::optional<int>(const network::UDPEndpoint&)> bridgeDialHook;

  // Fixed settings.
  std::shared_ptr<profile::ConfigStore> store;
  bool allowLoopback = false;
  bool explicitTCPPorts = false;
  bool explicitUDPPorts = false;
  bool lowMemMode = false;
  bool bindLoopbackOnly = false;
  bool diagnoseOnly = false;        // RelayOptions.DiagnoseOnly (fixed at construction)
  // A run keeps the machine awake (neither side effects disabled nor
  // loopback-only).
  bool holdsSleepPrevention = false;
  std::vector<std::string> staticConsoleIPs;
  std::string appVersion;
  profile::Platform platform = profile::Platform::kUnknown;
  const base::Clock* clk = nullptr;
  bool manualTimers = false;
  bool pinMediaThreads = false;  // the media tasks pin themselves (side effects allowed)

  mutable std::mutex lifecycleMu;
  mutable std::mutex mu;
  mutable std::mutex cfgSaveMu;
  // Orders the configuration operations (config_ops.cc); taken before mu.
  std::mutex cfgOpMu;

  // Own locks (leaves).
  std::unique_ptr<EventLog> eventLog;
  std::unique_ptr<ChangeNotifier> notifier;

  // Configuration.
  profile::Config cfg;
  uint64_t cfgGen = 0;
  uint64_t lastSavedCfgGen = 0;
  profile::SecretKey secret{};
  std::shared_ptr<const protocol::AEAD> pskAEAD;
  profile::PortSet allowedTCPPorts;
  profile::PortSet allowedUDPPorts;
  int maxConcurrentSessions = 1;

  // Run state.
  bool isRunning = false;
  uint16_t boundPort = 0;
  RelaySocketPtr ipv4Sock;
  std::map<std::string, RelaySocketPtr> ipv6Socks;
  // The run's tasks and cancellation (wait group and stop context); null
  // while stopped.
  std::shared_ptr<base::TaskGroup> runTasks;
  std::string lastError;

  // Recovery.
  std::atomic<bool> networkRecoveryPending{false};  // a relay socket was retired

  // Network picture.
  std::string lanInterface, lanIPv4, lanNetmask;
  std::vector<std::string> globalIPv6s;
  std::string externalIPv4;
  uint16_t stunExternalPort = 0;
  bool isDoubleNAT = false, upnpIPv4Mapped = false, tunProxyActive = false;

  // Consoles, wake deadlines, the post-wake follow-up.
  ConsoleTracker consoles;
  // Scans, their cadence, the console-list scan and the wake follow-up.
  ConsoleDiscovery consoleScans{*this, mu, consoles};

  // STUN, router and mapping knowledge; the maintenance schedule's owner.
  EndpointPicture endpoints;
  Maintenance maintenance;
  MaintenanceSchedule schedule;  // per run, reset at Start

  // Pairing.
  profile::Profile currentProfile;

  // Sessions and the replies before one exists.
  SessionTable sessions;
  ReplyLimiter replyLimiter;
  ProbeLogThrottle probeLogThrottle;

  // Signaling (filled by the rendezvous code).
  std::shared_ptr<signaling::Transport> signalTransport;
  bool customSignalOverride = false;
  std::string signalStatusFallback;
  std::string effectiveSignalURL;
  // Knocks, advertisements and punch bursts (its state is guarded by mu).
  std::unique_ptr<Rendezvous> rdv;
  double startedAtUnix = 0;  // wall clock of the last successful start
  bool everStarted = false;
  base::MonoTime startedMonotonic{};  // the relay clock of ping replies starts here

  // Traffic figures of the run.
  base::MonoTime rateWindowStart{};
  uint64_t currentBytesPerSecond = 0;
  uint64_t migrations = 0;
  uint64_t totalSessions = 0;
  double completedSessionSec = 0;
  std::string lastDisconnectedClient;
  base::Duration lastDisconnectedDur{};
};

base::Result<std::unique_ptr<RelayServer>> NewRelayServer(RelayOptions opts);


}  // namespace ombrix::relay
