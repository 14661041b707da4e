/*
 * Keeps one list of consoles and one map of wake deadlines, and the two work together when a scan
 * replaces the list. A console absent from the scan survives only while a deadline stored under
 * its address or host id lies ahead of now; a console seen ready drops its deadlines. The
 * follow-up's stop source is only stored, swapped and handed back here, so requesting the stop is
 * left to the caller.
 */
#include "relay/console_tracker.h"

#include <utility>

#include "base/strings.h"

namespace ombrix::relay {

namespace {

using discovery::ConsoleInfo;
using discovery::HostState;

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

}  // namespace

std::string ConsoleTracker::addressOf(const std::string& hostID) const {
  const std::string want = base::ToLower(hostID);
  for (const ConsoleInfo& c : consoles_) {
    // A matching entry without an address is passed over, so a later one with the same id can
    // still answer.
    if (base::ToLower(c.HostID) == want && !c.IP.empty()) return c.IP;
  }
  return "";
}

bool ConsoleTracker::hasAddress(const std::string& ip) const {
  for (const ConsoleInfo& c : consoles_) {
    if (c.IP == ip) return true;
  }
  return false;
}

void ConsoleTracker::replaceAfterScan(std::vector<ConsoleInfo> found, base::MonoTime now) {
  // A deadline equal to now has already expired, as in wakeDeadlineActive. erase returns the next
  // iterator, hence no increment in the loop header.
  for (auto it = wakeDeadlines_.begin(); it != wakeDeadlines_.end();) {
    it = it->second > now ? std::next(it) : wakeDeadlines_.erase(it);
  }
  for (const ConsoleInfo& c : found) {
    if (c.State == HostState::kReady) clearWakeDeadline(c.IP, c.HostID);
  }
  std::vector<ConsoleInfo> next = found;
  for (const ConsoleInfo& old : consoles_) {
    bool matched = false;
    for (const ConsoleInfo& c : found) {
      // The empty checks keep two consoles that both lack an id or address from counting as the
      // same one.
      if ((!old.HostID.empty() && equalFoldASCII(old.HostID, c.HostID)) ||
          (!old.IP.empty() && old.IP == c.IP)) {
        matched = true;
        break;
      }
    }
    if (!matched && wakeDeadlineActive(old.IP, old.HostID, now)) next.push_back(old);
  }
  consoles_ = std::move(next);
}

void ConsoleTracker::merge(const ConsoleInfo& c) {
  bool replaced = false;
  for (ConsoleInfo& old : consoles_) {
    if ((!c.HostID.empty() && equalFoldASCII(old.HostID, c.HostID)) ||
        (!c.IP.empty() && old.IP == c.IP)) {
      // Overwriting in place keeps the console's position in the list.
      old = c;
      replaced = true;
      break;
    }
  }
  if (!replaced) consoles_.push_back(c);
  if (c.State == HostState::kReady) clearWakeDeadline(c.IP, c.HostID);
}

void ConsoleTracker::setWakeDeadline(const std::string& ip, const std::string& hostID,
                                     base::MonoTime until) {
  const std::string a = base::Trim(ip);
  const std::string h = upperASCII(base::Trim(hostID));
  if (!a.empty()) wakeDeadlines_[a] = until;
  if (!h.empty()) wakeDeadlines_[h] = until;
}

void ConsoleTracker::clearWakeDeadline(const std::string& ip, const std::string& hostID) {
  const std::string a = base::Trim(ip);
  const std::string h = upperASCII(base::Trim(hostID));
  if (!a.empty()) wakeDeadlines_.erase(a);
  if (!h.empty()) wakeDeadlines_.erase(h);
}

bool ConsoleTracker::wakeDeadlineActive(const std::string& ip, const std::string& hostID,
                                        base::MonoTime now) const {
  for (const std::string& key : {std::string(base::Trim(ip)), upperASCII(base::Trim(hostID))}) {
    if (key.empty()) continue;
    auto it = wakeDeadlines_.find(key);
    if (it != wakeDeadlines_.end() && it->second > now) return true;
  }
  return false;
}

std::shared_ptr<std::stop_source> ConsoleTracker::startFollowUp(std::shared_ptr<std::stop_source> mine) {
  return std::exchange(followUp_, std::move(mine));
}

void ConsoleTracker::endFollowUp(const std::shared_ptr<std::stop_source>& mine) {
  // Compares pointer identity, so a follow-up that was already replaced cannot clear its
  // successor.
  if (followUp_ == mine) followUp_.reset();
}

std::shared_ptr<std::stop_source> ConsoleTracker::resetWakeTracking() {
  wakeDeadlines_.clear();
  return std::exchange(followUp_, nullptr);
}

}  // namespace ombrix::relay
