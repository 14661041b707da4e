/*
 * Exercises ConfigStore against real files in a temporary directory created for each test or table
 * case, and checks returned values as well as bytes, modes and leftover files on disk. Small
 * helpers read and write files and list the kept-aside copies. FileSizeLimit provokes write
 * failures, so the error paths of saving can be reached without special permissions. The tests go
 * from creation and encoding through repair, replacement and cleanup to failed saves, and end with
 * ordered and concurrent ones.
 */
#include "profile/config.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/file.h"
#include "base/random.h"
#include "profile/test_tmpdir.h"

namespace ombrix::profile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Uses EXPECT and not ASSERT because ASSERT macros work only in functions returning void. A failed
// read is therefore recorded while the test carries on with whatever data came back.
std::string ReadText(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  EXPECT_EQ(r.outcome, base::ReadOutcome::kOk) << path;
  return r.data;
}

// The stream is a temporary destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. An existing file is truncated.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file type, so
// results compare directly with values such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The prefix has no leading dot, so temporary files like .config.json.corrupt-1.tmp-ab are not
// counted. Directory iteration has no defined order, so callers must not rely on which copy comes
// first.
std::vector<std::string> CorruptCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0)
      out.push_back(e.path().string());
  return out;
}

// A fixed fill byte makes the value predictable. The encoding has no padding: 32 bytes are 256
// bits and give 43 characters, while 31 bytes give 42 and 33 give 44.
std::string SecretOfSize(size_t n) {
  std::vector<uint8_t> raw(n, 0xAB);
  return base::Base64URLEncode(raw);
}

// Makes every file write past a few bytes fail with EFBIG, for root too.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the
    // write return an error that the store can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process may
    // raise its soft limit again only up to the hard one, and the destructor depends on that.
    lim.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Limit and handler belong to the whole process, so tests keep this object in a narrow scope
  // when they need to write files afterwards.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  void (*old_handler_)(int);
};

// The path has two directory levels, so the first save must create its parents. The default name
// given here ends up in the record because the host name is used only when it is blank.
TEST(ConfigStoreTest, MissingFileCreatesIdentityWithSafeModes) {
  testing::TempDir tmp;
  std::string dir = tmp.Sub("nested/Ombrix");
  ConfigStore store(dir + "/config.json");
  // Checked before the first load, to tell "not loaded yet" apart from a summary with the default
  // outcome.
  EXPECT_FALSE(store.LastLoad().has_value());
  auto r = store.LoadOrCreate("客厅");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_TRUE(r->created);
  EXPECT_TRUE(r->log_lines.empty());
  EXPECT_EQ(r->summary.outcome, LoadOutcome::kCreated);
  EXPECT_EQ(r->summary.path, store.Path());
  EXPECT_TRUE(r->summary.kept_aside.empty());
  ASSERT_TRUE(store.LastLoad().has_value());
  EXPECT_EQ(store.LastLoad()->outcome, LoadOutcome::kCreated);
  const Config& c = r->config;
  EXPECT_TRUE(base::IsUUIDv4(c.ID)) << c.ID;
  EXPECT_EQ(c.Secret.size(), 43u);
  // The raw key and the text in the record are returned separately, so this confirms that they
  // describe the same secret.
  EXPECT_EQ(EncodeSecret(r->secret), c.Secret);
  EXPECT_EQ(c.Name, "客厅");
  EXPECT_EQ(c.Port, kDefaultPort);
  EXPECT_TRUE(c.RelayEnabled);
  EXPECT_TRUE(c.ServicePresets.empty());
  EXPECT_EQ(c.MaxConcurrentSessions, 0);

  // Modes are read from disk, so this covers both the file write and the directory creation in
  // WriteLocked.
  EXPECT_EQ(ModeOf(store.Path()), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  std::string text = ReadText(store.Path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text, EncodeConfigFile(c));
  // Only config.json is left: the temporary file was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A second load returns the same identity and leaves the file alone.
  auto again = store.LoadOrCreate("其他");
  ASSERT_TRUE(again.ok());
  // The other default name passed to this load has no effect, because the stored name is not
  // blank.
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->config, c);
  EXPECT_EQ(again->secret, r->secret);
  EXPECT_EQ(again->summary.outcome, LoadOutcome::kLoaded);
  EXPECT_EQ(store.LastLoad()->outcome, LoadOutcome::kLoaded);
}

// Compares whole texts, so a changed key order, indentation or final newline fails here, even
// though such a file would still decode.
TEST(ConfigStoreTest, EncodingHasDesignedKeyOrderIndentAndOmissions) {
  Config c;
  c.ID = "0b3e5a4c-1d2f-4a6b-8c9d-0e1f2a3b4c5d";
  c.Secret = SecretOfSize(32);
  c.Name = "书房";
  c.Port = 50000;
  c.CustomHost = "home.example.org";
  c.SignalURL = "off";
  c.RelayEnabled = false;
  c.ServicePresets = {"ps5", "xbox"};
  c.ExtraTCPPorts = {22};
  c.ExtraUDPPorts = {3478, 3479};
  // Each device leaves out a different optional field: the first has no broadcast address, the
  // second no IP. Together they show that the two omissions are independent.
  c.WOLDevices = {{"w1", "NAS", "AA:BB:CC:DD:EE:FF", "192.168.1.20", ""},
                  {"w2", "PC", "11:22:33:44:55:66", "", "192.168.1.255"}};
  c.MaxConcurrentSessions = 3;
  const std::string want = R"({
  "id": "0b3e5a4c-1d2f-4a6b-8c9d-0e1f2a3b4c5d",
  "secret": ")" + c.Secret + R"(",
  "name": "书房",
  "port": 50000,
  "customHost": "home.example.org",
  "signalURL": "off",
  "relayEnabled": false,
  "servicePresets": [
    "ps5",
    "xbox"
  ],
  "extraTCPPorts": [
    22
  ],
  "extraUDPPorts": [
    3478,
    3479
  ],
  "wolDevices": [
    {
      "id": "w1",
      "name": "NAS",
      "mac": "AA:BB:CC:DD:EE:FF",
      "ip": "192.168.1.20"
    },
    {
      "id": "w2",
      "name": "PC",
      "mac": "11:22:33:44:55:66",
      "broadcastIP": "192.168.1.255"
    }
  ],
  "maxConcurrentSessions": 3
}
)";
  EXPECT_EQ(EncodeConfigFile(c), want);

  // Empty optional fields are left out; the required ones stay.
  Config minimal;
  // Port 0 and relayEnabled false are expected in the text: zero and false are not grounds for
  // leaving out these two, unlike maxConcurrentSessions, which is dropped at 0.
  minimal.ID = c.ID;
  minimal.Secret = c.Secret;
  EXPECT_EQ(EncodeConfigFile(minimal), "{\n  \"id\": \"" + c.ID + "\",\n  \"secret\": \"" + c.Secret +
                                           "\",\n  \"name\": \"\",\n  \"port\": 0,\n"
                                           "  \"relayEnabled\": false\n}\n");

  // Decoding the expected text must give back an equal Config. The defaulted operator== compares
  // every field, so a key that is written but not read shows up here.
  auto back = DecodeConfigFile(want);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, c);
}

TEST(ConfigStoreTest, SaveRoundTripDropsUnknownKeys) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  std::string secret = SecretOfSize(32);
  // Mixes "ID", "Port" and "EXTRATCPPORTS" with an unknown "future" object, so one file covers
  // both matching without regard to case and ignoring unknown keys.
  WriteText(store.Path(), R"({"ID":"abc","Secret":")" + secret +
                              R"(","Name":"Den","Port":1234,"relayEnabled":true,)"
                              R"("future":{"x":1},"EXTRATCPPORTS":[80]})");
  auto r = store.LoadOrCreate("x");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->config.ID, "abc");
  EXPECT_EQ(r->config.Name, "Den");
  EXPECT_EQ(r->config.Port, 1234);
  EXPECT_EQ(r->config.ExtraTCPPorts, std::vector<uint16_t>{80});
  // Loading alone leaves the file as it was. The unknown key goes away at this save, because
  // Config has no field to carry it.
  ASSERT_TRUE(store.Save(r->config).ok());
  std::string text = ReadText(store.Path());
  EXPECT_THAT(text, Not(HasSubstr("future")));
  auto again = store.LoadOrCreate("x");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->config, r->config);
}

TEST(ConfigStoreTest, AcceptedRecordsAreRepairedInMemoryOnly) {
  struct Case {
    const char* label;
    std::string json;
    uint16_t want_port;
    std::string want_name;
  };
  std::string s32 = SecretOfSize(32);
  // The padded secret is 43 characters plus "=", which the decoder accepts. The nulls case also
  // has no port key, so the port stays 0 after decoding and is then repaired to the default.
  const Case cases[] = {
      {"padded secret", R"({"id":"i","secret":")" + s32 + R"(=","name":"N","port":7})", 7, "N"},
      {"port zero", R"({"id":"i","secret":")" + s32 + R"(","name":"N","port":0})", kDefaultPort,
       "N"},
      {"blank name", R"({"id":"i","secret":")" + s32 + R"(","name":"  ","port":9})", 9, "默认名"},
      {"nulls", R"({"id":"i","secret":")" + s32 + R"(","name":null,"wolDevices":null})",
       kDefaultPort, "默认名"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A fresh directory for each case keeps the copies and files of one case from affecting the
    // next.
    testing::TempDir tmp;
    ConfigStore store(tmp.Sub("config.json"));
    WriteText(store.Path(), tc.json);
    auto r = store.LoadOrCreate("默认名");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r->created);
    EXPECT_EQ(r->config.ID, "i");
    EXPECT_EQ(r->config.Port, tc.want_port);
    EXPECT_EQ(r->config.Name, tc.want_name);
    EXPECT_EQ(ReadText(store.Path()), tc.json) << "repairs must not be written";
    // A repaired record counts as usable, so no kept-aside copy may appear.
    EXPECT_TRUE(CorruptCopies(tmp.path()).empty());
  }
}

TEST(ConfigStoreTest, UnusableFileIsKeptAsideThenReplaced) {
  struct Case {
    const char* label;
    std::string text;
    const char* reason;  // part of the log line
  };
  std::string s32 = SecretOfSize(32);
  // The cases follow the order of checks in LoadOrCreate only loosely: some fail in
  // DecodeConfigFile, some on the secret and some on the id. The secret made of + and / has the
  // right 43 characters, so only its alphabet is at fault; those two characters belong to plain
  // base64, not base64url.
  const Case cases[] = {
      {"not JSON", "{\"id\": \"i\", ", "JSON"},
      {"empty file", "", "JSON"},
      {"array", "[1,2]", "JSON"},
      {"missing secret", R"({"id":"i","name":"N"})", "密钥"},
      {"short secret", R"({"id":"i","secret":")" + SecretOfSize(31) + R"("})", "密钥"},
      {"long secret", R"({"id":"i","secret":")" + SecretOfSize(33) + R"("})", "密钥"},
      {"secret not base64url", R"({"id":"i","secret":"++++////++++////++++////++++////++++////+++"})",
       "密钥"},
      {"empty id", R"({"id":"","secret":")" + s32 + R"("})", "ID"},
      {"missing id", R"({"secret":")" + s32 + R"("})", "ID"},
      {"port is text", R"({"id":"i","secret":")" + s32 + R"(","port":"abc"})", "port"},
      {"port out of range", R"({"id":"i","secret":")" + s32 + R"(","port":70000})", "port"},
      {"secret is a number", R"({"id":"i","secret":5})", "secret"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    testing::TempDir tmp;
    ConfigStore store(tmp.Sub("config.json"));
    WriteText(store.Path(), tc.text);
    auto r = store.LoadOrCreate("N");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(r->created);
    // The id "i" from the old file must not survive, even where the rest of the record could be
    // read.
    EXPECT_NE(r->config.ID, "i");
    EXPECT_TRUE(base::IsUUIDv4(r->config.ID));
    EXPECT_EQ(EncodeSecret(r->secret), r->config.Secret);

    std::vector<std::string> copies = CorruptCopies(tmp.path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the original bytes exactly, which for the empty file means an empty copy.
    EXPECT_EQ(ReadText(copies[0]), tc.text);
    EXPECT_EQ(ModeOf(copies[0]), 0600u);
    ASSERT_EQ(r->log_lines.size(), 1u);
    EXPECT_THAT(r->log_lines[0], HasSubstr(copies[0]));
    EXPECT_THAT(r->log_lines[0], HasSubstr(tc.reason));
    // The start-up tells the user from the store's own record.
    std::optional<LoadSummary> last = store.LastLoad();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->outcome, LoadOutcome::kReplaced);
    EXPECT_EQ(last->path, store.Path());
    EXPECT_EQ(last->kept_aside, copies[0]);
    EXPECT_THAT(last->reason, HasSubstr(tc.reason));
    EXPECT_EQ(ReadText(store.Path()), EncodeConfigFile(r->config));
  }
}

// When both loads fall within one second, CorruptCopyPath has to add ".1" to the second name. If
// the clock ticks over in between, the names differ anyway, so the result does not depend on
// timing.
TEST(ConfigStoreTest, TwoCorruptionsInOneSecondKeepBothCopies) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  WriteText(store.Path(), "first");
  ASSERT_TRUE(store.LoadOrCreate("N").ok());
  WriteText(store.Path(), "second");
  ASSERT_TRUE(store.LoadOrCreate("N").ok());
  std::vector<std::string> copies = CorruptCopies(tmp.path());
  ASSERT_EQ(copies.size(), 2u);
  // Compared as sets because the order of the listing is unspecified.
  std::set<std::string> contents = {ReadText(copies[0]), ReadText(copies[1])};
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

TEST(ConfigStoreTest, UnreadableFileFailsTheStartAndIsNeverOverwritten) {
  // Cases that fail for root as well as for a normal user.
  struct Case {
    const char* label;
    // Each setup builds its own layout and returns the path to load, since config.json sits at a
    // different depth in the two cases.
    std::function<std::string(const testing::TempDir&)> setup;  // returns the config path
  };
  const Case cases[] = {
      {"a directory in place of the file",
       [](const testing::TempDir& t) {
         fs::create_directory(t.Sub("config.json"));
         WriteText(t.Sub("config.json/keep"), "x");
         return t.Sub("config.json");
       }},
      {"a regular file in place of the directory",
       [](const testing::TempDir& t) {
         // The parent of config.json is a regular file here, so opening the path fails in a way
         // that must not be taken for a missing file; that would lead to a new identity.
         WriteText(t.Sub("notadir"), "keep");
         return t.Sub("notadir/config.json");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    testing::TempDir tmp;
    std::string path = tc.setup(tmp);
    ConfigStore store(path);
    auto r = store.LoadOrCreate("N");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error_text(), HasSubstr(path));
    EXPECT_FALSE(store.LastLoad().has_value()) << "a failed load reports no outcome";
    EXPECT_TRUE(CorruptCopies(tmp.path()).empty());
  }
  // Repeats the directory case with an empty directory and checks that it still stands after the
  // failed load.
  testing::TempDir tmp;
  fs::create_directory(tmp.Sub("config.json"));
  ConfigStore store(tmp.Sub("config.json"));
  ASSERT_FALSE(store.LoadOrCreate("N").ok());
  EXPECT_TRUE(fs::is_directory(tmp.Sub("config.json")));
}

TEST(ConfigStoreTest, TemporaryNamesOfOurOwn) {
  // Near misses matter most here: each false entry breaks one part of the pattern, such as the
  // leading dot, the dot after the file name or the hex digits. The plain corrupt copy must stay
  // false, or the next start would delete the user's backup.
  struct {
    const char* name;
    bool ours;
  } cases[] = {
      {".config.json.tmp-0123456789abcdef", true},
      {".config.json.tmp-ABCD", true},
      {".config.json.corrupt-1766121600.tmp-00ff00ff", true},
      {".config.json.corrupt-1766121600.1.tmp-beef", true},
      {".config.json.tmp-", false},             // no random part
      {".config.json.tmp-xyz", false},          // not hex
      {"config.json.tmp-abcd", false},          // no leading dot
      {".config.json", false},
      {"config.json.corrupt-1766121600", false},  // the kept-aside copy itself
      {".other.json.tmp-abcd", false},
      {".config.json.corrupt-.tmp-abcd", true},
      {".config.jsonx.tmp-abcd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStoreTemporaryName("config.json", c.name), c.ours) << c.name;
}

// A save killed between writing the temporary file and renaming it leaves
// the temporary (holding the secret) behind: the next start removes it, and
// nothing else, and tightens a loosened directory.
TEST(ConfigStoreTest, StartRemovesStaleTemporariesAndTightensTheDirectory) {
  testing::TempDir tmp;
  std::string dir = tmp.Sub("Ombrix");
  ConfigStore store(dir + "/config.json");
  auto first = store.LoadOrCreate("N");
  ASSERT_TRUE(first.ok());
  std::string saved = ReadText(store.Path());
  // Loosened on purpose, because the first load had already created the directory as 0700 and the
  // final mode check would otherwise prove nothing.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const char* stale[] = {".config.json.tmp-1a2b3c4d5e6f7081", ".config.json.corrupt-1766121600.tmp-abcdef01"};
  // These must survive: a kept-aside copy, a name whose ending is not hex and an unrelated file.
  const char* kept[] = {"config.json.corrupt-1766121600", ".config.json.tmp-notours", "notes.txt"};
  for (const char* n : stale) WriteText(dir + "/" + n, saved);
  for (const char* n : kept) WriteText(dir + "/" + n, "x");
  // A link with our naming is not followed nor removed.
  ASSERT_EQ(::symlink("notes.txt", (dir + "/.config.json.tmp-00000000").c_str()), 0);

  // A second store on the same path stands in for the next start of the program.
  ConfigStore again(dir + "/config.json");
  auto r = again.LoadOrCreate("N");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->config, first->config);
  for (const char* n : stale) EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
  // is_symlink examines the link itself, so this shows that the link was kept and not merely that
  // its target exists.
  EXPECT_TRUE(fs::is_symlink(dir + "/.config.json.tmp-00000000"));
  // One line for each removed temporary. The link and the kept files add none.
  EXPECT_EQ(r->log_lines.size(), 2u);
  for (const auto& l : r->log_lines) EXPECT_NE(l.find(".tmp-"), std::string::npos) << l;
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ReadText(store.Path()), saved);
}

TEST(ConfigStoreTest, FailedSaveLeavesOldFileAndNoTemporaries) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  auto r = store.LoadOrCreate("N");
  ASSERT_TRUE(r.ok());
  std::string before = ReadText(store.Path());
  Config changed = r->config;
  changed.Name = "新名字";
  {
    // The limit of 8 bytes is far below the size of the encoded record, so the temporary file
    // cannot be completed. The block ends the limit before the checks that follow.
    FileSizeLimit limit;
    EXPECT_FALSE(store.Save(changed).ok());
  }
  EXPECT_EQ(ReadText(store.Path()), before);
  // A single entry means that config.json is alone and the failed temporary was cleaned up.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ConfigStoreTest, FailedNewIdentityWriteIsAnError) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  // Declared after tmp, so it is destroyed first and the limit is lifted before the directory is
  // cleaned up.
  FileSizeLimit limit;
  EXPECT_FALSE(store.LoadOrCreate("N").ok());
}

TEST(ConfigStoreTest, RegenerateSecretChangesNothingUntilSaved) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  auto r = store.LoadOrCreate("N");
  ASSERT_TRUE(r.ok());
  const Config live = r->config;
  std::string before = ReadText(store.Path());

  // Starts out as an error because the variable has to outlive the block below, which assigns the
  // real result while the limit is active.
  base::Result<RegeneratedSecret> failed = base::Err("unset");
  {
    FileSizeLimit limit;
    failed = store.RegenerateSecret(live, 5);
  }
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(ReadText(store.Path()), before);
  // The failed call passed generation 5, yet the counter must still be 0; otherwise a later
  // ordered save of 1 to 5 would be skipped although nothing had been written.
  EXPECT_EQ(store.LastSavedGeneration(), 0u);

  auto ok = store.RegenerateSecret(live, 6);
  ASSERT_TRUE(ok.ok()) << ok.error_text();
  EXPECT_NE(ok->config.Secret, live.Secret);
  EXPECT_EQ(EncodeSecret(ok->secret), ok->config.Secret);
  // Built from the old record with only the secret swapped, so a change to another field would
  // make the comparison fail.
  Config expect = live;
  expect.Secret = ok->config.Secret;
  EXPECT_EQ(ok->config, expect);
  auto loaded = store.LoadOrCreate("N");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->secret, ok->secret);
  // The reload in between does not touch the counter, which still holds the 6 passed to the
  // successful call.
  EXPECT_EQ(store.LastSavedGeneration(), 6u);
}

TEST(ConfigStoreTest, SaveGenerationSkipsOlderSnapshots) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  auto r = store.LoadOrCreate("N");
  ASSERT_TRUE(r.ok());
  Config newer = r->config, older = r->config;
  newer.Name = "newer";
  older.Name = "older";

  auto w2 = store.SaveGeneration(2, newer);
  ASSERT_TRUE(w2.ok());
  EXPECT_TRUE(*w2);
  auto w1 = store.SaveGeneration(1, older);
  ASSERT_TRUE(w1.ok());
  // Being skipped is a successful result holding false, not an error, so ok() and the value are
  // checked separately.
  EXPECT_FALSE(*w1);
  // An equal generation is skipped as well, although its content differs.
  EXPECT_FALSE(store.SaveGeneration(2, older).value());
  EXPECT_EQ(store.LoadOrCreate("N")->config.Name, "newer");

  // A failed save does not move the generation: the same one may retry.
  {
    FileSizeLimit limit;
    EXPECT_FALSE(store.SaveGeneration(3, older).ok());
  }
  EXPECT_EQ(store.LastSavedGeneration(), 2u);
  // Generation 3 is still newer than the recorded 2, so the retry is written, and the record named
  // "older" now replaces "newer".
  EXPECT_TRUE(store.SaveGeneration(3, older).value());
  EXPECT_EQ(store.LoadOrCreate("N")->config.Name, "older");
}

TEST(ConfigStoreTest, ConcurrentOrderedSavesKeepTheNewest) {
  testing::TempDir tmp;
  ConfigStore store(tmp.Sub("config.json"));
  auto r = store.LoadOrCreate("N");
  ASSERT_TRUE(r.ok());
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Gives each save its own number from 1 to 100: thread 0 starts with 1, 5, 9, and thread 3
        // ends with 24 * 4 + 3 + 1 = 100. Numbers rise within a thread but interleave freely
        // between threads.
        uint64_t gen = static_cast<uint64_t>(i * kThreads + t + 1);
        Config c = r->config;
        c.Name = "gen" + std::to_string(gen);
        // A skipped save also counts as ok, so this holds for every interleaving; how many saves
        // are skipped varies from run to run.
        ASSERT_TRUE(store.SaveGeneration(gen, c).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Generation 100 is higher than all others, so it is written whenever its turn comes, and
  // whatever follows it is skipped. Counter and file must therefore both end on it.
  const uint64_t newest = kThreads * kPerThread;
  EXPECT_EQ(store.LastSavedGeneration(), newest);
  EXPECT_EQ(store.LoadOrCreate("N")->config.Name, "gen" + std::to_string(newest));
}

TEST(ConfigTest, FallbackNamePrefersTrimmedName) {
  EXPECT_EQ(FallbackName("  书房 "), "书房");
  // Only non-emptiness is checked, because a blank name falls back to the host or platform name,
  // which depends on the machine running the test.
  EXPECT_FALSE(FallbackName("   ").empty());
}

}  // namespace
}  // namespace ombrix::profile
