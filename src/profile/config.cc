/*
 * Turns a Config into JSON text and back, and keeps that text on disk through ConfigStore.
 * DecodeConfigFile hands each known key to a Read helper that checks its type and range.
 * LoadOrCreate first tidies the directory, then reads and decodes the file, and falls back to
 * NewIdentity when the file is missing or unusable. Saves go through WriteLocked, which expects
 * mu_ to be held already, so the public methods take the lock and then call it. The same lock
 * guards last_load_ and last_saved_gen_, the counter that lets SaveGeneration drop stale
 * snapshots.
 */
#include "profile/config.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/base64url.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "profile/platform_kind.h"

namespace ombrix::profile {
namespace {

using base::Err;
using base::OrderedJson;

// Field decoders. null leaves the field as it is (empty), like an absent key.
const char* kTypeError = "配置字段类型无效：";

// Strict about the type: "secret": 5 is refused with an error naming the key, not turned into
// text. *out is written only on success, so an earlier value survives both null and an error.
base::Status ReadString(const OrderedJson& v, const std::string& key, std::string* out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_string()) return Err(kTypeError + key);
  *out = v.get<std::string>();
  return base::OkStatus();
}

base::Status ReadBool(const OrderedJson& v, const std::string& key, bool* out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_boolean()) return Err(kTypeError + key);
  *out = v.get<bool>();
  return base::OkStatus();
}

// The parser stores non-negative integers as unsigned, so those take the first branch and negative
// ones reach the signed check. With the range 0 to 65535, 70000 fails in the first branch and -1
// in the second, while 80.0 is a float and fails the integer test.
base::Status ReadInt(const OrderedJson& v, const std::string& key, int64_t lo, int64_t hi,
                     int64_t* out) {
  if (v.is_null()) return base::OkStatus();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared as unsigned before the cast, because a value above the int64_t maximum would come
    // out negative if cast first. The lower bound needs no test here: the callers pass a lo of 0
    // or less.
    if (u > static_cast<uint64_t>(hi)) return Err(kTypeError + key);
    *out = static_cast<int64_t>(u);
    return base::OkStatus();
  }
  if (!v.is_number_integer()) return Err(kTypeError + key);
  int64_t i = v.get<int64_t>();
  if (i < lo || i > hi) return Err(kTypeError + key);
  *out = i;
  return base::OkStatus();
}

base::Status ReadPort(const OrderedJson& v, const std::string& key, uint16_t* out) {
  // Starts from the current value because ReadInt leaves n alone on null, and the copy back then
  // changes nothing. The range check makes the narrowing to 16 bits lossless.
  int64_t n = *out;
  base::Status s = ReadInt(v, key, 0, 65535, &n);
  if (s.ok()) *out = static_cast<uint16_t>(n);
  return s;
}

base::Status ReadPortList(const OrderedJson& v, const std::string& key,
                          std::vector<uint16_t>* out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_array()) return Err(kTypeError + key);
  // Collected in a local list and moved out at the end, so one bad element leaves *out unchanged.
  // A null element passes ReadPort without an error and is stored as 0.
  std::vector<uint16_t> ports;
  for (const OrderedJson& e : v) {
    uint16_t p = 0;
    base::Status s = ReadPort(e, key, &p);
    if (!s.ok()) return s;
    ports.push_back(p);
  }
  *out = std::move(ports);
  return base::OkStatus();
}

base::Status ReadStringList(const OrderedJson& v, const std::string& key,
                            std::vector<std::string>* out) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_array()) return Err(kTypeError + key);
  std::vector<std::string> list;
  for (const OrderedJson& e : v) {
    // Declared inside the loop so that a null element adds an empty string.
    std::string s;
    base::Status st = ReadString(e, key, &s);
    if (!st.ok()) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return base::OkStatus();
}

base::Status ReadWOLDevice(const OrderedJson& v, WOLDevice* d) {
  if (v.is_null()) return base::OkStatus();
  if (!v.is_object()) return Err(std::string(kTypeError) + "wolDevices");
  for (const auto& [k, val] : v.items()) {
    // The key is lowered before comparing, so the literals below must be all lower case:
    // "broadcastip" is what matches "broadcastIP" in the file. An unknown key matches no branch
    // and is skipped.
    std::string key = base::ToLower(k);
    base::Status s;
    if (key == "id") s = ReadString(val, "wolDevices.id", &d->ID);
    else if (key == "name") s = ReadString(val, "wolDevices.name", &d->Name);
    else if (key == "mac") s = ReadString(val, "wolDevices.mac", &d->MAC);
    else if (key == "ip") s = ReadString(val, "wolDevices.ip", &d->IP);
    else if (key == "broadcastip") s = ReadString(val, "wolDevices.broadcastIP", &d->BroadcastIP);
    if (!s.ok()) return s;
  }
  return base::OkStatus();
}

// A unique name for the kept-aside copy of an unusable file.
std::string CorruptCopyPath(const std::string& path) {
  std::string base = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string candidate = base;
  struct stat st;
  // Tries the plain name, then .1, .2 and so on while the candidate exists. Two unusable files in
  // one second get, for example, config.json.corrupt-1766121600 and
  // config.json.corrupt-1766121600.1. lstat also counts a dangling link as taken.
  for (int i = 1; ::lstat(candidate.c_str(), &st) == 0 && i < 1000; i++)
    candidate = base + "." + std::to_string(i);
  return candidate;
}

bool AllHex(std::string_view s) {
  // An empty string would pass the loop with nothing to reject. Refusing it here keeps a name that
  // ends right after "tmp-" from matching in IsStoreTemporaryName.
  if (s.empty()) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Removes the store's stale temporary files from dir; returns the names.
std::vector<std::string> RemoveStaleTemporaries(const std::string& dir, std::string_view config_name) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened, such as one not yet created on a first start, yields no
  // names and no error.
  if (!d) return removed;
  uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!IsStoreTemporaryName(config_name, name)) continue;
    std::string full = base::JoinPath(dir, name);
    struct stat st;
    // Only our own regular files: never follow a link, never touch another
    // user's file.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    // Only names that were really unlinked are returned, because LoadOrCreate logs each of them as
    // deleted.
    if (::unlink(full.c_str()) == 0) removed.push_back(name);
  }
  ::closedir(d);
  return removed;
}

// Tightens an existing configuration directory owned by this user to 0700.
// The current directory, "/" and the home directory are left alone: the
// file may live there by the user's choice, and those are not ours.
void TightenDirectory(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return;
  std::string resolved = real;
  std::free(real);
  // Compares resolved paths, so a link or a relative spelling that leads to the current or home
  // directory is recognised too. An unset or empty HOME, or a path that does not resolve, counts
  // as different.
  auto same = [&](const char* other) {
    if (!other || !*other) return false;
    char* r = ::realpath(other, nullptr);
    if (!r) return false;
    bool eq = resolved == r;
    std::free(r);
    return eq;
  };
  if (resolved == "/" || same(".") || same(std::getenv("HOME"))) return;
  struct stat st;
  // lstat looks at dir itself, not at a link's target, so a link in the last component fails
  // S_ISDIR and nothing is changed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so 01700 also counts as
  // different from 0700. The result of chmod is not checked: the load goes on either way.
  if ((st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
}

}  // namespace

bool IsStoreTemporaryName(std::string_view config_name, std::string_view name) {
  if (config_name.empty()) return false;
  std::string head = "." + std::string(config_name) + ".";
  if (name.substr(0, head.size()) != head) return false;
  // The prefix matched, so name is at least as long as head and this substr cannot throw.
  std::string_view rest = name.substr(head.size());
  if (rest.substr(0, 4) == "tmp-") return AllHex(rest.substr(4));
  if (rest.substr(0, 8) != "corrupt-") return false;
  // Searches from the end because the middle part may hold dots of its own. In
  // "corrupt-1766121600.1.tmp-beef" the match is at 20 and the digits start at 25. An empty
  // middle, as in "corrupt-.tmp-abcd", matches at 8, the length of "corrupt-".
  size_t tmp = rest.rfind(".tmp-");
  return tmp != std::string_view::npos && tmp >= 8 && AllHex(rest.substr(tmp + 5));
}

OrderedJson WOLDeviceToJson(const WOLDevice& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["mac"] = d.MAC;
  if (!d.IP.empty()) j["ip"] = d.IP;
  if (!d.BroadcastIP.empty()) j["broadcastIP"] = d.BroadcastIP;
  return j;
}

// OrderedJson keeps insertion order, so moving an assignment here changes the layout of the file.
// The id, secret, name, port and relayEnabled keys are written even when empty, zero or false.
OrderedJson ConfigToJson(const Config& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.ID;
  j["secret"] = c.Secret;
  j["name"] = c.Name;
  j["port"] = c.Port;
  if (!c.CustomHost.empty()) j["customHost"] = c.CustomHost;
  if (!c.SignalURL.empty()) j["signalURL"] = c.SignalURL;
  j["relayEnabled"] = c.RelayEnabled;
  if (!c.ServicePresets.empty()) j["servicePresets"] = c.ServicePresets;
  if (!c.ExtraTCPPorts.empty()) j["extraTCPPorts"] = c.ExtraTCPPorts;
  if (!c.ExtraUDPPorts.empty()) j["extraUDPPorts"] = c.ExtraUDPPorts;
  if (!c.WOLDevices.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const WOLDevice& d : c.WOLDevices) list.push_back(WOLDeviceToJson(d));
    j["wolDevices"] = std::move(list);
  }
  if (c.MaxConcurrentSessions != 0) j["maxConcurrentSessions"] = c.MaxConcurrentSessions;
  return j;
}

std::string EncodeConfigFile(const Config& cfg) { return base::DumpJson(ConfigToJson(cfg), 2) + "\n"; }

base::Result<Config> DecodeConfigFile(std::string_view text) {
  std::optional<OrderedJson> parsed = base::ParseOrderedJson(text);
  if (!parsed) return Err("不是有效的 JSON");
  if (!parsed->is_object()) return Err("不是 JSON 对象");
  Config c;
  // Keys match without regard to letter case; the last one in the text wins.
  for (const auto& [k, v] : parsed->items()) {
    // Spellings such as "Name" and "name" are separate entries applied in turn, which is how the
    // later one wins. A later null, however, leaves the earlier value standing.
    std::string key = base::ToLower(k);
    base::Status s;
    if (key == "id") {
      s = ReadString(v, "id", &c.ID);
    } else if (key == "secret") {
      s = ReadString(v, "secret", &c.Secret);
    } else if (key == "name") {
      s = ReadString(v, "name", &c.Name);
    } else if (key == "port") {
      s = ReadPort(v, "port", &c.Port);
    } else if (key == "customhost") {
      s = ReadString(v, "customHost", &c.CustomHost);
    } else if (key == "signalurl") {
      s = ReadString(v, "signalURL", &c.SignalURL);
    } else if (key == "relayenabled") {
      s = ReadBool(v, "relayEnabled", &c.RelayEnabled);
    } else if (key == "servicepresets") {
      s = ReadStringList(v, "servicePresets", &c.ServicePresets);
    } else if (key == "extratcpports") {
      s = ReadPortList(v, "extraTCPPorts", &c.ExtraTCPPorts);
    } else if (key == "extraudpports") {
      s = ReadPortList(v, "extraUDPPorts", &c.ExtraUDPPorts);
    } else if (key == "woldevices") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Err(std::string(kTypeError) + "wolDevices");
      // Built aside and moved in once every element has decoded. A null element becomes a device
      // with empty fields.
      std::vector<WOLDevice> list;
      for (const OrderedJson& e : v) {
        WOLDevice d;
        base::Status ds = ReadWOLDevice(e, &d);
        if (!ds.ok()) return ds.error();
        list.push_back(std::move(d));
      }
      c.WOLDevices = std::move(list);
    } else if (key == "maxconcurrentsessions") {
      // ReadInt works on int64_t, so the value passes through n. Limiting it to the range of int
      // makes the cast back exact; negative numbers are accepted.
      int64_t n = c.MaxConcurrentSessions;
      s = ReadInt(v, "maxConcurrentSessions", std::numeric_limits<int>::min(),
                  std::numeric_limits<int>::max(), &n);
      if (s.ok()) c.MaxConcurrentSessions = static_cast<int>(n);
    }
    if (!s.ok()) return s.error();
  }
  return c;
}

base::Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text) {
  std::optional<std::vector<uint8_t>> out = base::Base64URLDecode(text);
  if (!out) return Err("illegal base64url data");
  return std::move(*out);
}

base::Result<SecretKey> DecodeSecret(const Config& cfg) {
  auto raw = Base64URLDecode(cfg.Secret);
  if (!raw.ok()) return raw.error();
  // The copy below takes a fixed kSecretSize bytes, so the length has to match first. A secret of
  // 31 or 33 bytes is refused, not padded or cut.
  if (raw->size() != kSecretSize) return Err("配对密钥长度无效");
  SecretKey key;
  std::memcpy(key.data(), raw->data(), kSecretSize);
  return key;
}

SecretKey NewSecret() {
  SecretKey key;
  base::RandomBytes(key);
  return key;
}

std::string EncodeSecret(const SecretKey& key) { return base::Base64URLEncode(key); }

std::string FallbackName(std::string_view name) {
  std::string n = base::Trim(name);
  if (!n.empty()) return n;
  std::string host = platform::HostDisplayName();
  if (!host.empty()) return host;
  return std::string(DefaultNameForPlatform(CurrentPlatform()));
}

Config NewIdentity(std::string_view default_name) {
  Config c;
  c.ID = base::NewUUIDv4();
  c.Secret = EncodeSecret(NewSecret());
  c.Name = FallbackName(default_name);
  c.Port = kDefaultPort;
  c.RelayEnabled = true;
  return c;
}

ConfigStore::ConfigStore(std::string path) : path_(std::move(path)) {}

base::Result<LoadResult> ConfigStore::LoadOrCreate(std::string_view default_name) {
  // Held for the whole load, file access included, so a save from another thread cannot fall
  // between reading the file and writing a new identity.
  std::lock_guard<std::mutex> lock(mu_);
  LoadResult out;
  out.summary.path = path_;
  {
    std::string dir = base::DirName(path_);
    std::string name = path_.substr(path_.find_last_of('/') == std::string::npos ? 0 : path_.find_last_of('/') + 1);
    TightenDirectory(dir);
    for (const std::string& t : RemoveStaleTemporaries(dir, name)) {
      out.log_lines.push_back("已删除上次保存中断时留下的临时文件 " + base::JoinPath(dir, t));
    }
  }
  base::ReadFileResult file = base::ReadWholeFile(path_);
  if (file.outcome == base::ReadOutcome::kError) {
    // Something is there but unreadable: starting with a new identity would
    // overwrite it and unpair every phone, so the start fails instead.
    return Err("无法读取配置文件 " + path_ + "：" + file.error);
  }
  if (file.outcome == base::ReadOutcome::kOk) {
    std::string reason;
    base::Result<Config> decoded = DecodeConfigFile(file.data);
    if (decoded.ok()) {
      // The secret is tested before the id, so a record lacking both is reported with the secret
      // as its reason.
      base::Result<SecretKey> key = DecodeSecret(*decoded);
      if (!key.ok()) {
        reason = "配对密钥无效";
      } else if (decoded->ID.empty()) {
        reason = "缺少 ID";
      } else {
        // Nothing is written on this path, so a repaired port or name is worked out again at each
        // load. The summary keeps its default outcome, kLoaded.
        Config c = std::move(decoded).value();
        if (c.Port == 0) c.Port = kDefaultPort;
        if (base::Trim(c.Name).empty()) c.Name = FallbackName(default_name);
        out.config = std::move(c);
        out.secret = *key;
        last_load_ = out.summary;
        return out;
      }
    } else {
      reason = decoded.error_text();
    }
    // Keep the unusable file aside before a new identity replaces it.
    std::string aside = CorruptCopyPath(path_);
    // Writes the bytes already read to a second file instead of renaming the original, so
    // config.json stays in place until WriteLocked replaces it. If this copy fails, the load stops
    // before that replacement.
    base::Status kept = base::WriteFileAtomic(aside, file.data, 0600);
    if (!kept.ok()) {
      return Err("配置文件 " + path_ + " 无法使用（" + reason + "），且无法另存备份：" +
                 kept.error_text());
    }
    out.log_lines.push_back("配置文件无法使用（" + reason + "），已另存为 " + aside +
                            " 并生成新的配对身份，请重新扫码配对");
    out.summary.outcome = LoadOutcome::kReplaced;
    out.summary.reason = reason;
    out.summary.kept_aside = aside;
  } else {
    out.summary.outcome = LoadOutcome::kCreated;
  }
  out.config = NewIdentity(default_name);
  // Dereferenced without a check because NewIdentity has just encoded exactly kSecretSize bytes,
  // which decode back to the same length.
  out.secret = *DecodeSecret(out.config);
  out.created = true;
  base::Status w = WriteLocked(out.config);
  // Returns before last_load_ is set, so LastLoad keeps its earlier value after a failed write.
  if (!w.ok()) return w.error();
  last_load_ = out.summary;
  return out;
}

std::optional<LoadSummary> ConfigStore::LastLoad() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_load_;
}

// The caller must hold mu_. The mutex is not recursive, so a method that already has the lock has
// to call this and not Save.
base::Status ConfigStore::WriteLocked(const Config& cfg) {
  base::Status d = base::MakeDirs(base::DirName(path_), 0700);
  if (!d.ok()) return d;
  base::Status w = base::WriteFileAtomic(path_, EncodeConfigFile(cfg), 0600);
  if (!w.ok()) return Err(path_ + ": " + w.error_text());
  return w;
}

base::Status ConfigStore::Save(const Config& cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked(cfg);
}

base::Result<bool> ConfigStore::SaveGeneration(uint64_t generation, const Config& cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  // Equal generations are skipped as well, and since the counter starts at 0, generation 0 is not
  // written. The counter lives in memory only, so a new store counts from 0 again. Comparing and
  // writing under one lock keeps an older snapshot from landing after a newer one.
  if (generation <= last_saved_gen_) return false;
  base::Status w = WriteLocked(cfg);
  if (!w.ok()) return w.error();
  last_saved_gen_ = generation;
  return true;
}

uint64_t ConfigStore::LastSavedGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_saved_gen_;
}

base::Result<RegeneratedSecret> ConfigStore::RegenerateSecret(const Config& cfg,
                                                             std::optional<uint64_t> generation) {
  std::lock_guard<std::mutex> lock(mu_);
  RegeneratedSecret out;
  out.secret = NewSecret();
  out.config = cfg;
  out.config.Secret = EncodeSecret(out.secret);
  base::Status w = WriteLocked(out.config);
  if (!w.ok()) return w.error();
  // The write above happens whatever the generation is; only the counter is kept from going back.
  // With the counter at 5, a call with 3 leaves it at 5, and one with 6 raises it to 6.
  if (generation && *generation > last_saved_gen_) last_saved_gen_ = *generation;
  return out;
}

std::string DefaultConfigPath() {
  // Without a configuration directory the path falls back to the current directory, one of those
  // TightenDirectory leaves alone.
  base::Result<std::string> dir = platform::DefaultConfigDir();
  return base::JoinPath(dir.ok() ? *dir : std::string("."), kConfigFileName);
}

}  // namespace ombrix::profile
