/*
 * Tests the progress, message and log writers in two settings: plain host tests run
 * UPDTWriteFileHead against a fresh temporary directory, and appliance-simulation tests (zsim)
 * drive the fixed paths after Boot(). The host tests check that a head write overwrites bytes
 * without truncating, each failure answer, and that retries wait but never block. The appliance
 * tests check how shorter records leave blanks from longer ones, how a record is dropped while
 * another process holds the lock, the stamp and tab layout of log lines, and the quoting and
 * failure logging of the user message.
 */
#include "updater/updater_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/vlibc_error.h"
#include "sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the whole file as raw bytes, so the tests can compare blanks and leftover characters
// exactly.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory from mkdtemp, removed recursively in TearDown, so names built
// with File() never meet files of another test.
class HostDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "progress.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string File(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

using WriteFileHead = HostDir;

// The second write has retry off and nobody holds a lock; pwrite at offset 0 replaces only the
// first two bytes, so "0123456789" becomes "ab23456789".
TEST_F(WriteFileHead, CreatesOrOverwritesTheHeadWithoutTruncating) {
  const std::string path = File("head");
  ASSERT_EQ(UPDTWriteFileHead(path.c_str(), "first", 1), 0);
  EXPECT_EQ(Slurp(path), "first");
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "0123456789";
  }
  ASSERT_EQ(UPDTWriteFileHead(path.c_str(), "ab", 0), 0);
  EXPECT_EQ(Slurp(path), "ab23456789");
}

TEST_F(WriteFileHead, FailureAnswers) {
  // A path under a directory that does not exist cannot be opened or created (-1); /dev/full opens
  // but refuses every write (-3).
  EXPECT_EQ(UPDTWriteFileHead(File("no/such/dir").c_str(), "x", 1), -1);
  EXPECT_EQ(UPDTWriteFileHead("/dev/full", "record", 0), -3);

  // flock locks belong to the open file: a second open conflicts with this
  // one even in the same process.
  const std::string path = File("locked");
  {
    std::ofstream(path) << "old";
  }
  // holder is a separate open of the same file, so its LOCK_EX makes the writer's non-blocking
  // flock fail, giving -2.
  int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  EXPECT_EQ(UPDTWriteFileHead(path.c_str(), "new", 0), -2);
  const auto start = Clock::now();
  // With retry on, 20 pauses of 337 us add up to at least 6740 us before -2 is answered.
  EXPECT_EQ(UPDTWriteFileHead(path.c_str(), "new", 1), -2);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::microseconds(20 * 337));  // it did retry
  EXPECT_LT(waited, std::chrono::milliseconds(500));       // and never blocked
  // On -2 nothing was written, so the old content stays.
  EXPECT_EQ(Slurp(path), "old");
  close(holder);
  // Closing holder drops its lock, so the same call now succeeds.
  EXPECT_EQ(UPDTWriteFileHead(path.c_str(), "new", 0), 0);
  EXPECT_EQ(Slurp(path), "new");
}

// The fixed appliance files.
class ProgressFiles : public zsim::ApplianceTest {};

// The progress file must not exist before the first record, so the first expected content is
// exactly the 11-byte record.
TEST_F(ProgressFiles, RecordBytesAndLeftoverBlanks) {
  Boot();
  ASSERT_FALSE(zsim::Exists(UPDT_PROGRESS_PATH));
  UPDTSetProgress('A', 10);
  EXPECT_EQ(zsim::ReadFile(UPDT_PROGRESS_PATH), "A:10:      ");
  // Records overwrite the head without truncating: "A:10:" plus six blanks is 11 bytes and "P:0:"
  // plus six is 10, so byte 11, an old blank, stays and the file reads "P:0:" with seven blanks.
  // Negative values are written as they are; only values above 100 are capped.
  struct Step {
    char letter;
    int value;
    const char* file;  // whole content afterwards
  } steps[] = {
      {'P', 0, "P:0:       "},          // one blank left by A:10:
      {'P', 150, "P:100:      "},       // capped
      {'C', 0, "C:0:        "},         // six blanks plus two from P:100:
      {'C', -26, "C:-26:      "},
      {'R', 0, "R:0:        "},
      {'A', -21, "A:-21:      "},
  };
  for (const auto& s : steps) {
    UPDTSetProgress(s.letter, s.value);
    EXPECT_EQ(zsim::ReadFile(UPDT_PROGRESS_PATH), s.file) << s.letter << " " << s.value;
  }
}

// A second process holds the lock across the parent's whole retry window, so the new record is
// dropped and the earlier one stays.
TEST_F(ProgressFiles, RecordDroppedWhileAnotherProcessHoldsTheLock) {
  Boot();
  UPDTSetProgress('P', 40);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(UPDT_PROGRESS_PATH, O_RDONLY);
    // The child takes LOCK_EX on its own open and only then reports through the pipe, so the
    // parent's write surely meets a held lock.
    char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    // Holding the lock for a second outlasts the writer's retries and the 500 ms bound below.
    sleep(1);
    _exit(ok ? 0 : 1);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);

  const auto start = Clock::now();
  UPDTSetProgress('P', 60);
  // The retries are short pauses, not a blocking wait, so the call returns well before the child
  // lets go.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(zsim::ReadFile(UPDT_PROGRESS_PATH), "P:40:      ");

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has exited and its lock went with its descriptor; a dropped record is not kept for
  // later, only the new one is written.
  UPDTSetProgress('P', 70);  // the next record is tried afresh
  EXPECT_EQ(zsim::ReadFile(UPDT_PROGRESS_PATH), "P:70:      ");
}

// A null message must not even create the log; each later line must be a 19-character local time
// stamp, a tab, then the message, in call order.
TEST_F(ProgressFiles, UpdateLogLinesAreTimeStamped) {
  Boot();
  UPDTLog(nullptr);
  EXPECT_FALSE(zsim::Exists(UPDT_LOG_PATH));
  const time_t before = time(nullptr);
  UPDTLog("Start of the update...");
  UPDTLog("Failed to accomplish the update! (errno = 21)");
  const time_t after = time(nullptr);

  std::istringstream in(zsim::ReadFile(UPDT_LOG_PATH).value_or(""));
  const char* messages[] = {"Start of the update...", "Failed to accomplish the update! (errno = 21)"};
  for (const char* message : messages) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const size_t tab = line.find('\t');
    // "%Y/%m/%d %H:%M:%S" is 4+1+2+1+2+1+2+1+2+1+2 = 19 characters, so the tab sits at index 19.
    ASSERT_EQ(tab, 19u) << line;
    EXPECT_EQ(line.substr(tab + 1), message);
    struct tm tm = {};
    const std::string stampText = line.substr(0, tab);
    const char* end = strptime(stampText.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    ASSERT_NE(end, nullptr) << line;
    EXPECT_EQ(*end, '\0') << line;
    // The stamp is local time without a DST flag; -1 lets mktime decide it.
    tm.tm_isdst = -1;
    const time_t stamp = mktime(&tm);
    // One second of slack on each side covers the stamp's truncation to whole seconds.
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
  }
  std::string rest;
  // Exactly two lines: the null message added nothing.
  EXPECT_FALSE(std::getline(in, rest));
}

// Only the value of extramsg is replaced and written quoted; the other key and its line order are
// kept.
TEST_F(ProgressFiles, UserMessageIsQuotedAndReplaced) {
  Config().files[UPDT_MESSAGE_PATH] = {.content = "other=1\nextramsg=\"old\"\n"};
  Boot();
  ASSERT_EQ(UPDTUserMessageSet("Please upgrade to KVX 6.0-7321 first."), 1);
  EXPECT_EQ(zsim::ReadFile(UPDT_MESSAGE_PATH),
            "other=1\nextramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n");

  // A failure is logged under the caller's unit with the error record.
  zsim::RemoveAll(UPDT_MESSAGE_PATH);
  // A directory with content stands at the message path, so setting the key fails and the macro
  // logs the failure.
  zsim::MakeDirs(std::string(UPDT_MESSAGE_PATH) + "/kept");  // not a file, and not ours to empty
  Sim().ClearSyslog();
  UPDT_SET_USER_MESSAGE("text");
  // The macro expands in the caller, so the logged location is this test file, not the updater's
  // unit.
  EXPECT_TRUE(Sim().SyslogContains("updater_progress_test.cpp:"));
  EXPECT_TRUE(Sim().SyslogContains("Failed to VLIBCFileSetKeyValue[0x0900 file_set_key_value:"));
}

}  // namespace
