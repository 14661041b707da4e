// The relay state the shell shows, the answers of the console's actions, and
// the status menu built from them. Nothing here draws: the UI layer turns
// the model into menu items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::shell {

inline constexpr uint16_t kDefaultRelayPort = 49295;

// The five fields of the console's state that the shell uses; other keys
// are ignored.
struct RelayUIState {
  bool isRunning = false;
  std::optional<uint16_t> boundPort;
  std::optional<std::string> activeClientName;
  std::optional<std::string> pairingURL;
  std::optional<bool> autoStart;
};

// nullopt unless the text is a JSON object with a bool isRunning; optional
// keys of the wrong type (or null) count as absent.
std::optional<RelayUIState> DecodeRelayUIState(std::string_view json_text);

struct APIActionResponse {
  std::optional<bool> ok;
  std::optional<std::string> error;
  std::optional<RelayUIState> state;
};

// The answer of a POST action. transport_error set: ok false with that
// error. A body that decodes as an object whose keys have their types is
// passed on. Otherwise a 2xx status is ok with nothing else, and any other
// status is a failure "请求失败 (<status>)".
APIActionResponse DecodeActionAnswer(int http_status, std::string_view body,
                                     std::optional<std::string> transport_error = std::nullopt);

// True when the answer carries an error to show.
inline bool HasError(const APIActionResponse& r) { return r.error && !r.error->empty(); }

enum class CorePhase {
  kStarting,   // launched, no ready file yet (or not launched)
  kConnected,  // ready file read
  kExited,     // the core ended while the shell runs
};

struct MenuItem {
  std::string id;  // "header", "open", "toggle", "refresh", "copy", "autostart",
                   // "browser", "restart", "quit"; "-" for a separator
  std::string title;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
};

struct MenuModel {
  std::vector<MenuItem> items;
  // The value the toggle and the auto-start item send; nullopt while the
  // item shows no known state (then it is disabled).
  std::optional<bool> toggle_sends;
  std::optional<bool> autostart_sends;

  const MenuItem* Find(std::string_view id) const;
};

// The header line for a phase and an optional state.
std::string HeaderText(CorePhase phase, const std::optional<RelayUIState>& state);

MenuModel BuildMenuModel(CorePhase phase, const std::optional<RelayUIState>& state);

// One line per item: id, title, "enabled"/"disabled", and "[x]"/"[ ]" for a
// check item, separated by tabs. For tests and logs.
std::string DumpMenu(const MenuModel& m);

}  // namespace ombrix::shell
