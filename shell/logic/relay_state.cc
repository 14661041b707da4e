/*
 * Turns the core's JSON answers into state the shell can show, and that state into the tray menu.
 * DecodeRelayUIState and DecodeActionAnswer share StateFromJson, which demands isRunning and
 * treats the other fields as optional. BuildMenuModel combines the core's phase with the last
 * known state, taking its first line from HeaderText, and records which value the toggles should
 * send. The functions keep no state between calls, so a menu depends just on the phase and state
 * passed in.
 */
#include "shell/logic/relay_state.h"

#include "base/json.h"
#include "base/strings.h"

namespace ombrix::shell {
namespace {

// Only isRunning can make the decoding fail. Any other field that is missing, of the wrong type or
// out of range is left unset.
std::optional<RelayUIState> StateFromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto running = j.find("isRunning");
  if (running == j.end() || !running->is_boolean()) return std::nullopt;
  RelayUIState s;
  s.isRunning = running->get<bool>();
  if (auto p = j.find("boundPort"); p != j.end() && p->is_number_integer()) {
    // Unsigned values are compared before conversion, so a huge one cannot wrap. 70000 becomes -1,
    // fails the range test below and leaves boundPort unset.
    int64_t v = p->is_number_unsigned() ? (p->get<uint64_t>() > 65535 ? -1 : p->get<int64_t>())
                                        : p->get<int64_t>();
    if (v >= 0 && v <= 65535) s.boundPort = static_cast<uint16_t>(v);
  }
  if (auto n = j.find("activeClientName"); n != j.end() && n->is_string()) {
    s.activeClientName = n->get<std::string>();
  }
  if (auto u = j.find("pairingURL"); u != j.end() && u->is_string()) {
    s.pairingURL = u->get<std::string>();
  }
  if (auto a = j.find("autoStart"); a != j.end() && a->is_boolean()) s.autoStart = a->get<bool>();
  return s;
}

// Trims ASCII white space and line breaks on both ends.
std::string TrimName(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<RelayUIState> DecodeRelayUIState(std::string_view json_text) {
  auto j = base::ParseJson(json_text);
  if (!j) return std::nullopt;
  return StateFromJson(*j);
}

APIActionResponse DecodeActionAnswer(int http_status, std::string_view body,
                                     std::optional<std::string> transport_error) {
  APIActionResponse r;
  // A transport error decides the answer alone; the status and body are not looked at.
  if (transport_error) {
    r.ok = false;
    r.error = std::move(transport_error);
    return r;
  }
  // Stays true only if the body is an object whose known keys have usable types. A missing or null
  // key is accepted, but one wrong type, or a state without isRunning, rejects the whole body.
  bool decoded = false;
  if (auto j = base::ParseJson(body); j && j->is_object()) {
    decoded = true;
    if (auto ok = j->find("ok"); ok != j->end()) {
      if (ok->is_boolean()) r.ok = ok->get<bool>();
      else if (!ok->is_null()) decoded = false;
    }
    if (auto e = j->find("error"); e != j->end()) {
      if (e->is_string()) r.error = e->get<std::string>();
      else if (!e->is_null()) decoded = false;
    }
    if (auto s = j->find("state"); s != j->end() && !s->is_null()) {
      r.state = StateFromJson(*s);
      if (!r.state) decoded = false;
    }
  }
  bool success = http_status >= 200 && http_status < 300;
  if (!decoded) {
    // Drops whatever was read before the bad field, so the status alone decides: an undecodable
    // body with 204 is a success, with 500 it is a failure whose text ends in "(500)".
    r = APIActionResponse{};
    if (success) {
      r.ok = true;
    } else {
      r.ok = false;
      r.error = "请求失败 (" + std::to_string(http_status) + ")";
    }
    return r;
  }
  // A failure status whose body says nothing about the failure is still one.
  if (!success && !HasError(r)) {
    r.ok = false;
    r.error = "请求失败 (" + std::to_string(http_status) + ")";
  }
  return r;
}

// The pointer refers into items and is valid only while the model lives and items is unchanged.
// Separators share the id "-", so looking that up gives the first one.
const MenuItem* MenuModel::Find(std::string_view id) const {
  for (const MenuItem& i : items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// The checks run in order of priority, and the state is ignored while the core is starting or has
// exited. A client name made up of white space alone is treated as no client, so the text falls
// through to running or paused.
std::string HeaderText(CorePhase phase, const std::optional<RelayUIState>& state) {
  if (phase == CorePhase::kExited) return "○ 基站核心已退出";
  if (phase == CorePhase::kStarting) return "○ 正在启动基站核心…";
  if (!state) return "○ 正在连接本地基站…";
  if (state->activeClientName) {
    std::string name = TrimName(*state->activeClientName);
    if (!name.empty()) return "● 正在游玩：" + name;
  }
  if (state->isRunning) {
    return "● 家庭直连运行中 · UDP " + std::to_string(state->boundPort.value_or(kDefaultRelayPort));
  }
  return "○ 家庭直连已暂停";
}

MenuModel BuildMenuModel(CorePhase phase, const std::optional<RelayUIState>& state) {
  MenuModel m;
  bool connected = phase == CorePhase::kConnected;
  // Stays null unless the core is connected, so a state left over from an earlier connection
  // cannot enable the toggles. It points into the caller's object and is used only during this
  // call.
  const RelayUIState* st = connected && state ? &*state : nullptr;
  // The three flags are enabled, checkable and checked, in that order.
  m.items.push_back({"header", HeaderText(phase, state), false, false, false});
  m.items.push_back({"-", "", false, false, false});
  m.items.push_back({"open", "打开控制台", true, false, false});
  MenuItem toggle{"toggle", "开启家庭直连", false, false, false};
  if (st) {
    toggle.title = st->isRunning ? "暂停家庭直连" : "开启家庭直连";
    toggle.enabled = true;
    // The value to send is the opposite of the current one: while running, the item reads as pause
    // and sends false.
    m.toggle_sends = !st->isRunning;
  }
  m.items.push_back(toggle);
  m.items.push_back({"refresh", "刷新网络与主机", true, false, false});
  m.items.push_back({"copy", "复制手机配对链接", true, false, false});
  m.items.push_back({"-", "", false, false, false});
  // Disabled and unchecked until the core reports autoStart, because without the current value
  // there is no opposite to send.
  MenuItem autostart{"autostart", "开机自动运行", false, true, false};
  if (st && st->autoStart) {
    autostart.enabled = true;
    autostart.checked = *st->autoStart;
    m.autostart_sends = !*st->autoStart;
  }
  m.items.push_back(autostart);
  m.items.push_back({"browser", "在默认浏览器中打开", true, false, false});
  m.items.push_back({"-", "", false, false, false});
  m.items.push_back({"restart", "重新启动基站核心", phase == CorePhase::kExited, false, false});
  m.items.push_back({"quit", "退出 Ombrix", true, false, false});
  return m;
}

std::string DumpMenu(const MenuModel& m) {
  std::string out;
  for (const MenuItem& i : m.items) {
    if (i.id == "-") {
      out += "-\n";
      continue;
    }
    // One tab-separated line per item, with a check mark column only for checkable ones; an
    // enabled, checked autostart line ends in "enabled", a tab and "[x]".
    out += i.id + "\t" + i.title + "\t" + (i.enabled ? "enabled" : "disabled");
    if (i.checkable) out += i.checked ? "\t[x]" : "\t[ ]";
    out += "\n";
  }
  return out;
}

}  // namespace ombrix::shell
