// The consoles the relay knows: the list filled by scans and probes, the
// wake deadlines that keep a console being woken in the list while it does
// not answer yet, and the cancel trigger of the running post-wake follow-up.
//
// Not locked itself: the relay's mu guards it (every method: mu held).
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "discovery/console_info.h"

namespace ombrix::relay {

class ConsoleTracker {
 public:
  const std::vector<discovery::ConsoleInfo>& list() const { return consoles_; }
  bool empty() const { return consoles_.empty(); }
  // The address of the known console with that host id (any letter case),
  // empty when none has one.
  std::string addressOf(const std::string& hostID) const;
  bool hasAddress(const std::string& ip) const;

  // The result of a scan becomes the list; a console the scan missed stays
  // while its wake deadline runs. Ready consoles lose their deadlines.
  void replaceAfterScan(std::vector<discovery::ConsoleInfo> found, base::MonoTime now);
  // Inserts or replaces one console (by host id in any letter case, else
  // by address); a ready one loses its wake deadlines.
  void merge(const discovery::ConsoleInfo& c);

  // Keys: trimmed address, upper-cased trimmed host id.
  void setWakeDeadline(const std::string& ip, const std::string& hostID, base::MonoTime until);
  void clearWakeDeadline(const std::string& ip, const std::string& hostID);
  bool wakeDeadlineActive(const std::string& ip, const std::string& hostID, base::MonoTime now) const;
  size_t wakeDeadlineCount() const { return wakeDeadlines_.size(); }

  // Makes mine the running follow-up; gives the one it replaces.
  std::shared_ptr<std::stop_source> startFollowUp(std::shared_ptr<std::stop_source> mine);
  bool isFollowUp(const std::shared_ptr<std::stop_source>& mine) const { return followUp_ == mine; }
  // Forgets mine when it is still the running follow-up.
  void endFollowUp(const std::shared_ptr<std::stop_source>& mine);
  bool followUpRunning() const { return followUp_ != nullptr; }
  // Empties the wake deadlines and takes the follow-up's cancel trigger
  // (the caller fires it, outside mu).
  std::shared_ptr<std::stop_source> resetWakeTracking();

 private:
  friend class RelayServerPeer;
  std::vector<discovery::ConsoleInfo> consoles_;
  std::map<std::string, base::MonoTime> wakeDeadlines_;
  std::shared_ptr<std::stop_source> followUp_;
};

}  // namespace ombrix::relay
