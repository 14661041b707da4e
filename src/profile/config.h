// The persisted configuration (config.json) and its store. The relay owns
// the live in-memory copy; the store reads and writes the file.
//
// Changing the configuration is "copy -> modify -> save -> swap": callers
// change a copy, Save it, and make the copy live only when the save
// succeeded. RegenerateSecret follows the same rule: it returns the changed
// copy and never touches the caller's record.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ombrix::profile {

inline constexpr uint16_t kDefaultPort = 49295;
inline constexpr size_t kSecretSize = 32;
inline constexpr std::string_view kConfigFileName = "config.json";

using SecretKey = std::array<uint8_t, kSecretSize>;

// One saved Wake-on-LAN target.
struct WOLDevice {
  std::string ID;
  std::string Name;
  std::string MAC;          // canonical upper-case colon form
  std::string IP;           // omitted from the file when empty
  std::string BroadcastIP;  // omitted from the file when empty

  bool operator==(const WOLDevice&) const = default;
};

// The persisted record. Field order is the file's key order.
struct Config {
  std::string ID;      // UUID v4, lower case
  std::string Secret;  // 32 bytes, base64url without padding (43 characters)
  std::string Name;
  uint16_t Port = 0;       // 0 on disk is read as 49295 by LoadOrCreate
  std::string CustomHost;  // omitted when empty
  std::string SignalURL;   // omitted when empty; the user's text, trimmed
  bool RelayEnabled = false;
  std::vector<std::string> ServicePresets;  // omitted when empty
  std::vector<uint16_t> ExtraTCPPorts;      // omitted when empty
  std::vector<uint16_t> ExtraUDPPorts;      // omitted when empty
  std::vector<WOLDevice> WOLDevices;        // omitted when empty
  int MaxConcurrentSessions = 0;            // omitted when 0 ("not set")

  bool operator==(const Config&) const = default;
};

// JSON forms. ConfigToJson writes the keys in the file's order and leaves
// out the "omitted when empty" ones.
base::OrderedJson WOLDeviceToJson(const WOLDevice& d);
base::OrderedJson ConfigToJson(const Config& cfg);
// The exact bytes of config.json: two-space indentation and one newline.
std::string EncodeConfigFile(const Config& cfg);
// Parses config.json text. Keys match without regard to letter case; unknown
// keys are ignored; null leaves a field empty. Fails on text that is not a
// JSON object or on a field of the wrong type or range.
base::Result<Config> DecodeConfigFile(std::string_view text);

// Decodes base64url with or without trailing "=".
base::Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text);
// The 32 raw bytes of cfg.Secret, or an error when it does not decode to
// exactly 32 bytes.
base::Result<SecretKey> DecodeSecret(const Config& cfg);
// 32 fresh random bytes.
SecretKey NewSecret();
std::string EncodeSecret(const SecretKey& key);

// The display name for a record that has none: the trimmed name when not
// empty; else the host name without ".local" when it is neither empty nor
// "localhost"; else the name of CurrentPlatform().
std::string FallbackName(std::string_view name);

// A fresh identity: new secret, new id, FallbackName(default_name), port
// 49295, relay enabled, every other field empty.
Config NewIdentity(std::string_view default_name);

// How LoadOrCreate came by its record.
enum class LoadOutcome {
  kLoaded,    // the file held a usable record
  kCreated,   // there was no file: a new identity
  kReplaced,  // the file was unusable: kept aside, then a new identity
};

// What a start reports to the user about its configuration: the file, and
// whether it was new (a mistyped directory shows up as a new identity).
struct LoadSummary {
  std::string path;
  LoadOutcome outcome = LoadOutcome::kLoaded;
  std::string reason;      // kReplaced: why the file was unusable
  std::string kept_aside;  // kReplaced: where the unusable file was kept
};

struct LoadResult {
  Config config;
  SecretKey secret{};
  bool created = false;  // a new identity was made (and written)
  LoadSummary summary;
  // Lines for the event log, e.g. that an unusable file was kept aside.
  std::vector<std::string> log_lines;
};

struct RegeneratedSecret {
  Config config;  // the caller's record with the new secret
  SecretKey secret{};
};

// One store per configuration file; every operation is serialised by the
// store's own lock and safe from any thread. Not copyable: share it.
class ConfigStore {
 public:
  explicit ConfigStore(std::string path);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::string& Path() const { return path_; }

  // Reads config.json. A usable record is returned with its repairs in
  // memory only (port 0 -> 49295, empty name -> FallbackName). A missing
  // file gives a new identity. A file that does not parse or lacks a usable
  // id or secret is first kept aside as "config.json.corrupt-<unix seconds>"
  // (mode 0600; a log line says so), then replaced by a new identity. A file
  // that exists but cannot be read (permissions, I/O, not a regular file) is
  // an error and is never overwritten; so is a failed write of a new
  // identity or of the kept-aside copy.
  //
  // First, as the store's start: temporary files of its own naming left in
  // the directory by a save that was killed midway (".config.json.tmp-<hex>",
  // ".config.json.corrupt-<...>.tmp-<hex>"; they may hold the secret) are
  // removed, each with a log line, and an existing directory owned by this
  // user is tightened to mode 0700 (never ".", "/" or the home directory).
  base::Result<LoadResult> LoadOrCreate(std::string_view default_name);
  // The summary of the last successful LoadOrCreate, none before one. The
  // relay loads the store; the start-up reads from here what to tell the user.
  std::optional<LoadSummary> LastLoad() const;

  // Writes cfg unchanged: directory made with mode 0700 when missing, then an
  // atomic replace (unique temporary file, mode 0600, fsync, rename,
  // directory fsync). On failure config.json keeps its previous content.
  base::Status Save(const Config& cfg);

  // Ordered saves: writes cfg only when generation is newer than the last
  // generation written through this call; returns false when skipped
  // (a newer state was saved already). The last saved generation moves
  // only on success.
  base::Result<bool> SaveGeneration(uint64_t generation, const Config& cfg);
  uint64_t LastSavedGeneration() const;

  // A copy of cfg with a new secret, saved. On failure nothing changed: the
  // caller's record, the live key and the file keep the old secret. With a
  // generation, a success also records it as the last saved one (so that an
  // older snapshot saved later through SaveGeneration is skipped).
  base::Result<RegeneratedSecret> RegenerateSecret(
      const Config& cfg, std::optional<uint64_t> generation = std::nullopt);

 private:
  base::Status WriteLocked(const Config& cfg);

  const std::string path_;
  mutable std::mutex mu_;
  uint64_t last_saved_gen_ = 0;  // guarded by mu_
  std::optional<LoadSummary> last_load_;  // guarded by mu_
};

// Whether name (a directory entry beside config_name) is a temporary file
// of the store's own atomic writes for that file: "." + config_name, then
// either ".tmp-" or ".corrupt-<anything>.tmp-", then one or more hex digits.
bool IsStoreTemporaryName(std::string_view config_name, std::string_view name);

// DefaultConfigDir() (src/platform) joined with "config.json", or
// "./config.json" when no configuration directory can be determined.
std::string DefaultConfigPath();

}  // namespace ombrix::profile
