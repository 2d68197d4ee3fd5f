#include "tools/progress/progress_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using progress::ParseRecord;
using progress::Record;

TEST(ProgressRecord, ParsesTheHeadOfTheFile) {
  struct Case {
    std::string text;
    bool ok;
    char letter;
    int value;
  };
  const Case cases[] = {
      {"A:-21:      ", true, 'A', -21},
      {"P:100:      ", true, 'P', 100},
      {"C:0:        ", true, 'C', 0},  // remains of a longer earlier record
      {"R:0:      ", true, 'R', 0},
      {"S:0:", true, 'S', 0},
      {"C:-26:      ", true, 'C', -26},
      {"", false, 0, 0},
      {"X:10:      ", false, 0, 0},
      {"P:10", false, 0, 0},       // no closing colon: a record cut short
      {"P::      ", false, 0, 0},   // no digits
      {"P:-:      ", false, 0, 0},
      {"P:1x:     ", false, 0, 0},
      {"P:99999999999:", false, 0, 0},
      {"p:10:      ", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRecord(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(r->letter, c.letter) << c.text;
      EXPECT_EQ(r->value, c.value) << c.text;
    }
  }
}

TEST(ProgressRecord, StateAndPresentation) {
  EXPECT_EQ(progress::StateOf({'P', 60}), progress::State::kRunning);
  EXPECT_EQ(progress::StateOf({'R', 0}), progress::State::kFinished);
  EXPECT_EQ(progress::StateOf({'S', 0}), progress::State::kFinished);
  EXPECT_EQ(progress::StateOf({'P', -21}), progress::State::kFailed);
  // A successful run that could not return to its directory ends as R with -2.
  EXPECT_EQ(progress::StateOf({'R', -2}), progress::State::kFailed);

  EXPECT_EQ(progress::Bar({'P', 50}, 10), "[#####.....]  50%  boot partition");
  EXPECT_EQ(progress::Bar({'R', 0}, 10), "[##########] 100%  finished");
  EXPECT_EQ(progress::Bar({'C', -26}, 10), "[..........]   0%  post-action");

  EXPECT_EQ(progress::Json({'A', 10}, ""),
            R"({"letter":"A","phase":"analysis","state":"running","percent":10})");
  EXPECT_EQ(progress::Json({'A', -16}, "Insufficient \"capacity\""),
            R"({"letter":"A","phase":"analysis","state":"failed","code":16,"message":"Insufficient \"capacity\""})");
}

class ProgressFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/progress_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/update.progress";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes a record the way the updater does: at offset 0, no truncation,
  // under an exclusive flock.
  static void WriteRecord(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    flock(fd, LOCK_UN);
    close(fd);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ProgressFile, ReadsUnderASharedLockAndGivesUpOnAHeldLock) {
  EXPECT_FALSE(progress::ReadRecordLocked(path_).has_value());  // no file yet
  WriteRecord(path_, "P:100:      ");
  WriteRecord(path_, "C:0:      ");
  auto r = progress::ReadRecordLocked(path_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Record{'C', 0}));

  // Another process holds the exclusive lock for two seconds: no record.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(path_.c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    char c = 'x';
    (void)!write(pipefd[1], &c, 1);
    sleep(2);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  EXPECT_FALSE(progress::ReadRecordLocked(path_).has_value());
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(progress::ReadRecordLocked(path_).has_value());
  close(pipefd[0]);
  close(pipefd[1]);
}

// The watcher program against a writer that rewrites the record as fast as
// it can: every record it reports is one that was written whole, the order
// is kept, and it ends with the final record and status 0.
TEST_F(ProgressFile, WatcherNeverReportsATornRecord) {
  const std::vector<std::string> records = {"A:10:      ", "P:0:      ",  "P:10:      ", "P:60:      ",
                                            "P:100:      ", "C:0:      ", "C:70:      ", "C:100:      ",
                                            "R:0:      "};
  WriteRecord(path_, "A:0:      ");
  std::string cmd = std::string(UPDATE_PROGRESS_BIN) + " --json --interval 1 --timeout 60 --file " +
                    path_ + " --message " + dir_ + "/update.message";
  FILE* watcher = popen(cmd.c_str(), "r");
  ASSERT_NE(watcher, nullptr);
  std::set<std::string> allowed = {"A0"};
  for (const auto& r : records) {
    auto p = ParseRecord(r);
    allowed.insert(std::string(1, p->letter) + std::to_string(p->value));
  }
  char line[512];
  std::string lastSeen;
  int lines = 0;
  auto take = [&](const char* text) {
    json_object* o = json_tokener_parse(text);
    ASSERT_NE(o, nullptr) << text;
    json_object* letter = nullptr;
    json_object* pct = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(o, "letter", &letter)) << text;
    EXPECT_TRUE(json_object_object_get_ex(o, "percent", &pct)) << text;
    if (letter != nullptr && pct != nullptr) {
      std::string key = std::string(json_object_get_string(letter)) + std::to_string(json_object_get_int(pct));
      if (key == "R100") key = "R0";
      EXPECT_TRUE(allowed.count(key)) << "torn or unknown record: " << text;
      lastSeen = key;
    }
    ++lines;
    json_object_put(o);
  };
  // The writer starts only once the watcher has reported the first record,
  // so the watcher is certainly running while the records change.
  ASSERT_NE(fgets(line, sizeof line, watcher), nullptr);
  take(line);
  EXPECT_EQ(lastSeen, "A0");
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Alternate long and short records many times, then finish.
    for (int round = 0; round < 300; ++round) {
      for (size_t i = 0; i + 1 < records.size(); ++i) WriteRecord(path_, records[i]);
    }
    WriteRecord(path_, records.back());
    _exit(0);
  }
  while (fgets(line, sizeof line, watcher) != nullptr) take(line);
  int wstatus = pclose(watcher);
  int status;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(lastSeen, "R0");
  EXPECT_GE(lines, 2);
}

TEST_F(ProgressFile, WatcherReportsAFailureWithTheUserMessage) {
  WriteRecord(path_, "A:-16:      ");
  FILE* m = fopen((dir_ + "/update.message").c_str(), "w");
  ASSERT_NE(m, nullptr);
  fputs("extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n", m);
  fclose(m);
  std::string cmd = std::string(UPDATE_PROGRESS_BIN) + " --timeout 5 --file " + path_ + " --message " +
                    dir_ + "/update.message";
  FILE* watcher = popen(cmd.c_str(), "r");
  ASSERT_NE(watcher, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, watcher) != nullptr) out += buf;
  int wstatus = pclose(watcher);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_NE(out.find("update failed with exit code 16"), std::string::npos) << out;
  EXPECT_NE(out.find("Please upgrade to KVX 6.0-7321 first."), std::string::npos) << out;
}

TEST_F(ProgressFile, WatcherTimesOutAndRejectsBadOptions) {
  WriteRecord(path_, "P:60:      ");
  std::string base = std::string(UPDATE_PROGRESS_BIN) + " --file " + path_;
  int st = system((base + " --timeout 1 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 2);
  st = system((base + " --timeout -3 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 64);
  st = system((base + " --interval 0 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 64);
  // --new: the finished record of an earlier run is not taken for this one.
  WriteRecord(path_, "R:0:      ");
  st = system((base + " --new --timeout 1 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 2);
  st = system((base + " --timeout 1 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
