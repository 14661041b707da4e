/*
 * Tests the ready file from directory creation to the finished API address, using real files in a
 * temporary tree. The fixture builds its directory with MakeReadyDir itself, and the tests write
 * variants of r.json there and check the status and reason that come back. Most refusal cases
 * start from a file that would be accepted and spoil one property, so the reason shows which check
 * caught it. The last test runs ReadyPoller through several replacements of the same file.
 */
#include "shell/logic/ready_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace ombrix::shell {
namespace {

namespace fs = std::filesystem;

// No such process has to exist: the code under test just compares this number with the pid in the
// file.
constexpr pid_t kChild = 4242;
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Joins the pieces without JSON escaping, so url and token must not contain quotes or backslashes.
std::string ReadyJSON(const std::string& url, const std::string& token, int port, pid_t pid) {
  return R"({"url":")" + url + R"(","token":")" + token + R"(","port":)" + std::to_string(port) +
         R"(,"pid":)" + std::to_string(pid) + "}";
}

// The port and token appear both in the url and as separate keys and agree here, and the pid is
// kChild; the refusal cases break one of these agreements at a time.
std::string GoodJSON() {
  return ReadyJSON(std::string("http://127.0.0.1:41234/?token=") + kToken, kToken, 41234, kChild);
}

// The members are public because the case functions in the refusal test reach them through a
// ReadyFileTest pointer.
class ReadyFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    char templ[] = "/tmp/ombrix-ready-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    // The fallback does not exist, so success shows that root_, which mkdtemp made private to this
    // user, was accepted as the runtime directory.
    auto d = MakeReadyDir(root_, "/nonexistent", getuid());
    ASSERT_TRUE(d.ok()) << d.error_text();
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mode is set after writing, so the result does not depend on the umask.
  void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
  }
  ReadyRead Read(pid_t pid = kChild) { return ReadReadyFile(dir_, "r.json", pid, getuid()); }

  std::string root_;
  std::string dir_;
};

TEST_F(ReadyFileTest, ReadyDirIsFreshAndPrivate) {
  struct stat st {};
  ASSERT_EQ(lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(dir_.rfind(root_ + "/ombrix-ready-", 0), 0u);
  auto other = MakeReadyDir(root_, "/nonexistent", getuid());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, dir_);
  // A runtime directory open to others is not used: the fallback is.
  std::string open_dir = root_ + "/open";
  mkdir(open_dir.c_str(), 0755);
  auto fb = MakeReadyDir(open_dir, root_, getuid());
  ASSERT_TRUE(fb.ok());
  // A directory wrongly made under open_dir would start with root_ + "/open/" and fail this prefix
  // test.
  EXPECT_EQ(fb->rfind(root_ + "/ombrix-ready-", 0), 0u);
  EXPECT_NE(ReadyFileName(12).find("ombrix-ready-12-"), std::string::npos);
  EXPECT_NE(ReadyFileName(12), ReadyFileName(12));
}

TEST_F(ReadyFileTest, GoodFileIsRead) {
  EXPECT_EQ(Read().status, ReadyStatus::kNotYet);
  Write(dir_ + "/r.json", GoodJSON());
  ReadyRead r = Read();
  ASSERT_EQ(r.status, ReadyStatus::kReady) << r.reason;
  EXPECT_EQ(r.info.port, 41234);
  EXPECT_EQ(r.info.pid, kChild);
  EXPECT_EQ(r.info.token, kToken);
  EXPECT_EQ(r.info.origin, "http://127.0.0.1:41234");
  EXPECT_EQ(MakeCoreAPIURL(r.info, "/api/state"),
            std::string("http://127.0.0.1:41234/api/state?token=") + kToken);
}

TEST_F(ReadyFileTest, PartialFileIsNotYetReady) {
  // The text stops inside a string and does not parse. That has to read as "try again", since a
  // refusal would be logged.
  Write(dir_ + "/r.json", R"({"url":"http://127.0.)");
  EXPECT_EQ(Read().status, ReadyStatus::kNotYet);
}

TEST_F(ReadyFileTest, HostileFilesAreRefused) {
  // Each case prepares the directory or the file, and names what the
  // refusal must say.
  struct Case {
    const char* name;
    std::function<void(ReadyFileTest*)> prepare;
    const char* reason;
  };
  std::string good = GoodJSON();
  // The FIFO case has no writer, so it also shows that opening the file does not block. Cases that
  // change the directory write the file first and alter the directory afterwards.
  std::vector<Case> cases = {
      {"group-writable directory",
       [&](ReadyFileTest* t) {
         t->Write(t->dir_ + "/r.json", good);
         chmod(t->dir_.c_str(), 0770);
       },
       "open to group or others"},
      {"symlinked file",
       [&](ReadyFileTest* t) {
         // The link's target is a file with good contents and mode, leaving the link itself as the
         // sole ground for refusal.
         t->Write(t->root_ + "/elsewhere.json", good);
         symlink((t->root_ + "/elsewhere.json").c_str(), (t->dir_ + "/r.json").c_str());
       },
       "symbolic link"},
      {"symlinked directory",
       [&](ReadyFileTest* t) {
         std::string real = t->root_ + "/real";
         mkdir(real.c_str(), 0700);
         t->Write(real + "/r.json", good);
         // The real directory is replaced by a link of the same name, which the lstat in the
         // directory check sees before anything is opened.
         fs::remove_all(t->dir_);
         symlink(real.c_str(), t->dir_.c_str());
       },
       "symbolic link"},
      {"file mode 0644", [&](ReadyFileTest* t) { t->Write(t->dir_ + "/r.json", good, 0644); }, "0600"},
      {"not a regular file", [&](ReadyFileTest* t) { mkfifo((t->dir_ + "/r.json").c_str(), 0600); },
       "regular"},
      {"pid of another process",
       [&](ReadyFileTest* t) {
         t->Write(t->dir_ + "/r.json",
                  ReadyJSON(std::string("http://127.0.0.1:41234/?token=") + kToken, kToken, 41234, 1));
       },
       "not the core's"},
      {"url not loopback",
       [&](ReadyFileTest* t) {
         t->Write(t->dir_ + "/r.json",
                  ReadyJSON(std::string("http://192.168.1.20:41234/?token=") + kToken, kToken, 41234, kChild));
       },
       "not a loopback"},
      {"url by name",
       [&](ReadyFileTest* t) {
         // A name is refused even though localhost normally resolves to loopback; the host has to
         // be a literal address.
         t->Write(t->dir_ + "/r.json",
                  ReadyJSON(std::string("http://localhost:41234/?token=") + kToken, kToken, 41234, kChild));
       },
       "not a loopback"},
      {"url port differs",
       [&](ReadyFileTest* t) {
         // The url says 8080 while the port key says 41234; each is a valid port, and the mismatch
         // is what gets refused.
         t->Write(t->dir_ + "/r.json",
                  ReadyJSON(std::string("http://127.0.0.1:8080/?token=") + kToken, kToken, 41234, kChild));
       },
       "port"},
      {"url token differs",
       [&](ReadyFileTest* t) {
         t->Write(t->dir_ + "/r.json", ReadyJSON("http://127.0.0.1:41234/?token=other", kToken, 41234, kChild));
       },
       "token"},
      {"https url",
       [&](ReadyFileTest* t) {
         t->Write(t->dir_ + "/r.json",
                  ReadyJSON(std::string("https://127.0.0.1:41234/?token=") + kToken, kToken, 41234, kChild));
       },
       "http"},
      {"port as text",
       [&](ReadyFileTest* t) {
         // Port, token and pid would all agree if the port were a number, so the type check alone
         // causes the refusal.
         t->Write(t->dir_ + "/r.json", R"({"url":"http://127.0.0.1:1/?token=a","token":"a","port":"1","pid":4242})");
       },
       "port"},
      {"missing pid",
       [&](ReadyFileTest* t) {
         t->Write(t->dir_ + "/r.json", R"({"url":"http://127.0.0.1:1/?token=a","token":"a","port":1})");
       },
       "pid"},
  };
  if (getuid() == 0) {
    // Changing the owner needs root, so this case is added only then.
    cases.push_back({"file owned by someone else",
                     [&](ReadyFileTest* t) {
                       t->Write(t->dir_ + "/r.json", good);
                       // A failing ASSERT here leaves just this lambda, and the loop below still
                       // goes on to read the file.
                       ASSERT_EQ(chown((t->dir_ + "/r.json").c_str(), 65534, 65534), 0);
                     },
                     "not owned"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the tree by hand so that links, modes and files from one case cannot affect the
    // next. The calls stay balanced: the framework's own SetUp comes before the first round and
    // its TearDown follows the last.
    TearDown();
    SetUp();
    c.prepare(this);
    ReadyRead r = Read();
    EXPECT_EQ(r.status, ReadyStatus::kRefused);
    // Matching part of the reason proves that the intended check refused the file, not some other
    // one.
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
}

TEST_F(ReadyFileTest, PollerLogsEachRefusalOnce) {
  std::vector<std::string> lines;
  ReadyPoller poller(dir_, "r.json", kChild, getuid(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(poller.Poll().status, ReadyStatus::kNotYet);
  // Port, token and pid agree here, so the refusal comes from the host. Three polls of the same
  // file add one line to the log.
  Write(dir_ + "/r.json", ReadyJSON("http://10.0.0.1:41234/?token=a", "a", 41234, kChild));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(poller.Poll().status, ReadyStatus::kRefused);
  // A different fault gives a different reason and hence a second line; the pid is compared before
  // the url is examined.
  Write(dir_ + "/r.json", ReadyJSON(std::string("http://127.0.0.1:41234/?token=") + kToken, kToken, 41234, 7));
  EXPECT_EQ(poller.Poll().status, ReadyStatus::kRefused);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ready file refused: url is not a loopback address: 10.0.0.1");
  EXPECT_EQ(lines[1], "ready file refused: pid 7 is not the core's (4242)");
  // The core's own file replaces the hostile one and is taken.
  Write(dir_ + "/r.json", GoodJSON());
  // Earlier refusals do not stick: each poll judges the file afresh, and a ready result logs
  // nothing.
  EXPECT_EQ(poller.Poll().status, ReadyStatus::kReady);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace ombrix::shell
