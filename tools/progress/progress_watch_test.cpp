/*
 * Tests the progress-record helpers directly, and the watcher program UPDATE_PROGRESS_BIN as a
 * child process. The ProgressFile fixture gives each test a fresh temporary directory and writes
 * records as the updater does: at offset 0, without truncation, under an exclusive flock. Parsing,
 * locking, torn writes, links and FIFOs are therefore exercised on real files. Watcher runs are
 * read through popen for plain or --json output and exit statuses, and through ptytest::PtySession
 * for terminal widths, resizes and wrapped failures. Expected failure texts are built with
 * ExitMeaning, tying the watcher's words to the exit-status tables.
 */
#include "tools/progress/progress_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tools/progress/exit_meaning.h"
#include "tools/progress/pty_session.h"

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
  // The failing cases cover each check of ParseRecord: too short, a bad or lowercase letter, no
  // closing colon, no digits, a sign without digits, a non-digit before the colon, and a value
  // beyond INT_MAX.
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
    // ASSERT stops the case before r is dereferenced when parsing unexpectedly failed.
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

  // 50% of ten cells fills five, followed by the fixed-width " 50%" field.
  EXPECT_EQ(progress::Bar({'P', 50}, 10), "[#####.....]  50%  boot partition");
  // A finished record counts as 100% whatever its value.
  EXPECT_EQ(progress::Bar({'R', 0}, 10), "[##########] 100%  finished");
  // A negative value clamps to 0% and empty cells.
  EXPECT_EQ(progress::Bar({'C', -26}, 10), "[..........]   0%  post-action");

  // A running record has percent and no code, meaning or message, with keys in the order Json adds
  // them.
  EXPECT_EQ(progress::Json({'A', 10}, ""),
            R"({"letter":"A","phase":"analysis","state":"running","percent":10})");
  // The quotes in the message come out escaped.
  EXPECT_EQ(progress::Json({'A', -16}, "Insufficient \"capacity\""),
            R"({"letter":"A","phase":"analysis","state":"failed","code":16,)"
            R"("meaning":"not enough space on the system partition or on the volumes",)"
            R"("message":"Insufficient \"capacity\""})");
}

class ProgressFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so tmpl then holds the directory name.
    char tmpl[] = "/tmp/progress_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/update.progress";
  }
  void TearDown() override {
    // The whole directory goes, with any link, FIFO or extra file a test created in it.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Writes a record the way the updater does: at offset 0, no truncation,
  // under an exclusive flock.
  static void WriteRecord(const std::string& path, const std::string& text) {
    // Without O_TRUNC, writing "C:0:      " (10 characters) over "P:100:      " (12) leaves two
    // blanks of the older record behind; ParseRecord ignores them.
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // The exclusive lock keeps a reader under LOCK_SH from seeing the write half done.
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
  // The shorter record over the longer checks that the leftover tail is ignored.
  WriteRecord(path_, "C:0:      ");
  auto r = progress::ReadRecordLocked(path_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Record{'C', 0}));

  // Another process holds the exclusive lock for two seconds: no record.
  int pipefd[2];
  // The pipe lets the parent wait until the child really holds the lock.
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No O_CREAT is needed, since the file exists from the writes above.
    int fd = open(path_.c_str(), O_RDWR);
    flock(fd, LOCK_EX);
    char c = 'x';
    (void)!write(pipefd[1], &c, 1);
    // Two seconds outlast ReadRecordLocked's wait of about one second, so the read must give up.
    sleep(2);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  EXPECT_FALSE(progress::ReadRecordLocked(path_).has_value());
  int status;
  // The child's exit closes its descriptor and releases the lock, so the next read succeeds.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(progress::ReadRecordLocked(path_).has_value());
  close(pipefd[0]);
  close(pipefd[1]);
}

// The watcher program against a writer that rewrites the record as fast as
// it can: every record it reports is one that was written whole, the order
// is kept, and it ends with the final record and status 0.
TEST_F(ProgressFile, WatcherNeverReportsATornRecord) {
  // Records of different lengths (10 to 12 characters) are alternated, so a torn read would mix
  // the head of one with the tail of another and produce a key not in allowed.
  const std::vector<std::string> records = {"A:10:      ", "P:0:      ",  "P:10:      ", "P:60:      ",
                                            "P:100:      ", "C:0:      ", "C:70:      ", "C:100:      ",
                                            "R:0:      "};
  // The starting record is not in the list, so A0 is added to allowed separately.
  WriteRecord(path_, "A:0:      ");
  std::string cmd = std::string(UPDATE_PROGRESS_BIN) + " --json --interval 1 --timeout 60 --file " +
                    path_ + " --message " + dir_ + "/update.message";
  FILE* watcher = popen(cmd.c_str(), "r");
  ASSERT_NE(watcher, nullptr);
  // Keys are letter plus value, such as "P60", for every record ever written whole.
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
      // Json reports a finished record as 100, so R100 is mapped back to the written R0.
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
      // All records but the final R, so the watcher cannot finish early.
      for (size_t i = 0; i + 1 < records.size(); ++i) WriteRecord(path_, records[i]);
    }
    // The finished record comes last, so the watcher's run must end on it.
    WriteRecord(path_, records.back());
    _exit(0);
  }
  while (fgets(line, sizeof line, watcher) != nullptr) take(line);
  int wstatus = pclose(watcher);
  int status;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(WIFEXITED(wstatus));
  // The tests expect status 0 when the watcher sees the finished record.
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // The watcher's last report is the final record, not a stale earlier one.
  EXPECT_EQ(lastSeen, "R0");
  EXPECT_GE(lines, 2);
}

TEST_F(ProgressFile, WatcherReportsAFailureWithTheUserMessage) {
  // A failed record is present before the watcher starts, so it reports the failure at once.
  WriteRecord(path_, "A:-16:      ");
  FILE* m = fopen((dir_ + "/update.message").c_str(), "w");
  ASSERT_NE(m, nullptr);
  // The user message file holds an extramsg key with a quoted value.
  fputs("extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n", m);
  fclose(m);
  // Without --json the watcher prints the human-readable failure text.
  std::string cmd = std::string(UPDATE_PROGRESS_BIN) + " --timeout 5 --file " + path_ + " --message " +
                    dir_ + "/update.message";
  FILE* watcher = popen(cmd.c_str(), "r");
  ASSERT_NE(watcher, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, watcher) != nullptr) out += buf;
  int wstatus = pclose(watcher);
  // The tests expect status 1 for a failed record.
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_NE(out.find("FAILED in analysis, code 16: not enough space on the system partition or on the volumes"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Please upgrade to KVX 6.0-7321 first."), std::string::npos) << out;
}

TEST_F(ProgressFile, WatcherTimesOutAndRejectsBadOptions) {
  WriteRecord(path_, "P:60:      ");
  std::string base = std::string(UPDATE_PROGRESS_BIN) + " --file " + path_;
  // P:60 never finishes, so a one-unit timeout ends with status 2.
  int st = system((base + " --timeout 1 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 2);
  // The tests expect status 64 for a negative timeout and for a zero interval.
  st = system((base + " --timeout -3 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 64);
  st = system((base + " --interval 0 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 64);
  // --new: the finished record of an earlier run is not taken for this one.
  WriteRecord(path_, "R:0:      ");
  st = system((base + " --new --timeout 1 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 2);
  // Without --new, the same R record ends the watcher at once with 0.
  st = system((base + " --timeout 1 >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ProgressLine, FitsTheTerminalWidth) {
  struct Case {
    progress::Record r;
    int columns;
    size_t length;  // of the line
    const char* text;  // "" when only the length is checked
  };
  // At 40 columns the bar is 16 wide, giving 39 characters for "boot partition" and 33 for
  // "finished". 34 columns is the narrowest that still fits a bar of ten. At 33 the bar would be
  // 9, so only the percentage and phase remain; at 20 they are cut to 19, and at 5 to 4.
  const Case cases[] = {
      {{'P', 50}, 40, 39, ""},
      {{'P', 50}, 120, 119, ""},
      {{'R', 0}, 40, 33, "[################] 100%  finished"},
      // Too narrow for a bar of ten: the percentage and the phase, cut.
      {{'P', 60}, 34, 33, "[######....]  60%  boot partition"},
      {{'P', 60}, 33, 20, " 60%  boot partition"},
      {{'P', 60}, 20, 19, " 60%  boot partitio"},
      {{'A', 10}, 5, 4, " 10%"},
  };
  for (const Case& c : cases) {
    const std::string line = progress::StatusLine(c.r, c.columns);
    EXPECT_EQ(line.size(), c.length) << c.columns << ": '" << line << "'";
    if (*c.text) {
      EXPECT_EQ(line, c.text);
    }
  }
  // At 40 columns StatusLine and a 16-cell Bar give the same line.
  EXPECT_EQ(progress::StatusLine({'P', 50}, 40), progress::Bar({'P', 50}, 16));

  EXPECT_EQ(progress::WaitingLine("/tmp/update.progress", "no such file", 80),
            "waiting for /tmp/update.progress (no such file)");
  // "waiting for /tmp/update.progress (no such file)" would be 47 characters, over 39, so the
  // reason is dropped.
  EXPECT_EQ(progress::WaitingLine("/tmp/update.progress", "no such file", 40), "waiting for /tmp/update.progress");
  // The long path keeps its last 24 characters after the 15-character prefix, 39 in all.
  EXPECT_EQ(progress::WaitingLine("/proc/4242/root/tmp/update.progress", "", 40),
            "waiting for ...root/tmp/update.progress");
  // With only 9 characters allowed the prefix cannot fit, so the plain line is cut.
  EXPECT_EQ(progress::WaitingLine("/tmp/update.progress", "", 10), "waiting f");
}

TEST(ProgressLine, FailureTextAndWrapping) {
  EXPECT_EQ(progress::FailureText({'P', -21}, "", -1),
            "FAILED in boot partition, code 21: " + progress::ExitMeaning(21, 'P'));
  EXPECT_EQ(progress::FailureText({'A', -20}, "Please upgrade to KVX 6.0-7321 first.", -1),
            "FAILED in analysis, code 20: " + progress::ExitMeaning(20, 'A') +
                "\nPlease upgrade to KVX 6.0-7321 first.");
  // A failure under R is placed after the update.
  EXPECT_EQ(progress::FailureText({'R', -2}, "", -1),
            "FAILED after the update, code 2: the run could not change back into its working directory at the end");
  // A -21: the update log tells an option error from a failed mount.
  EXPECT_EQ(progress::FailureText({'A', -21}, "", 1),
            "FAILED in analysis: invalid option: the updater ended with 255, which leaves the record A -21");
  // A verdict of 0 gives the plain phase-A meaning with the code.
  EXPECT_EQ(progress::FailureText({'A', -21}, "", 0), "FAILED in analysis, code 21: " + progress::ExitMeaning(21, 'A'));
  // A verdict of -1 gives both readings.
  EXPECT_NE(progress::FailureText({'A', -21}, "", -1).find("; or an invalid option"), std::string::npos);
  // Code 99 is in no table.
  EXPECT_EQ(progress::FailureText({'C', -99}, "", -1), "FAILED in post-action, code 99: not an exit status of the updater");

  // With max 19, "FAILED in boot" (14) cannot take " partition," (25). "partition, code 21:" is
  // exactly 19, so "the" starts a new line. The embedded newline keeps "message" on its own line.
  EXPECT_EQ(progress::Wrap("FAILED in boot partition, code 21: the step failed\nmessage", 20),
            "FAILED in boot\npartition, code 21:\nthe step failed\nmessage");
  // "abcdefghij" is cut into four-character pieces, and "ij klm" would need 6 > 4.
  EXPECT_EQ(progress::Wrap("abcdefghij klm", 5), "abcd\nefgh\nij\nklm");
  EXPECT_EQ(progress::Wrap("short", 80), "short");
}

// The watcher on a terminal of 40 and of 120 columns: every redraw fits on
// one line (none wraps), and the bar takes the width there is.
class WatcherOnATerminal : public ProgressFile {
 protected:
  // The log path lets the watcher tell an A -21 option error from a failed mount; timeout is a
  // parameter so a test can change it.
  std::vector<std::string> Command(const std::string& timeout = "20") {
    return {UPDATE_PROGRESS_BIN, "--interval", "10", "--timeout", timeout, "--file", path_,
            "--message", dir_ + "/update.message", "--log", dir_ + "/update.log"};
  }
  // Every line the watcher drew fits in columns - 1 characters.
  static void ExpectFits(const ptytest::PtySession& s, int columns, size_t from = 0) {
    // A line longer than columns - 1 would wrap on the terminal and break the in-place redraw.
    for (const std::string& l : s.Lines(from)) EXPECT_LE(l.size(), static_cast<size_t>(columns - 1)) << "'" << l << "'";
  }
};

TEST_F(WatcherOnATerminal, BarFitsAt40And120Columns) {
  for (int columns : {40, 120}) {
    SCOPED_TRACE(columns);
    // The record exists before the watcher starts, so its first drawing is the analysis line.
    WriteRecord(path_, "A:10:      ");
    ptytest::PtySession s(Command(), columns);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.WaitFor("analysis", 5000)) << s.Output();
    for (const char* r : {"P:0:      ", "P:60:      ", "P:100:      ", "C:70:      "}) {
      // The output length before each write is passed to WaitFor, so only output drawn after the
      // new record satisfies it.
      const size_t at = s.Output().size();
      WriteRecord(path_, r);
      // C records are recognised by "post-action", P records by the percentage followed by their
      // phase.
      ASSERT_TRUE(s.WaitFor(r[0] == 'C' ? "post-action" : "%  boot partition", 5000, at)) << s.Output();
    }
    // The finished record lets the watcher exit within Finish's wait.
    WriteRecord(path_, "R:0:      ");
    const int st = s.Finish(5000);
    ASSERT_TRUE(WIFEXITED(st)) << s.Output();
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ExpectFits(s, columns);
    // The line of a running phase takes the whole width but the last column.
    bool full = false;
    // A running line that starts with the bar and is exactly columns - 1 long shows the bar took
    // all the width available.
    for (const std::string& l : s.Lines()) full |= l.size() == static_cast<size_t>(columns - 1) && l[0] == '[';
    EXPECT_TRUE(full) << s.Output();
    EXPECT_NE(s.Output().find("100%  finished"), std::string::npos);
  }
}

TEST_F(WatcherOnATerminal, RedrawsAtTheNewWidthAfterAResize) {
  WriteRecord(path_, "P:60:      ");
  ptytest::PtySession s(Command(), 120);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("%  boot partition", 5000)) << s.Output();
  const size_t before = s.Output().size();
  // The session shrinks from 120 to 40 columns while the record stays P:60.
  s.Resize(40);
  // The same record drawn again, now 39 characters wide.
  ASSERT_TRUE(s.WaitFor("]  60%  boot partition", 5000, before)) << s.Output();
  const std::vector<std::string> after = s.Lines(before);
  ASSERT_FALSE(after.empty());
  // The last line is 40 - 1 characters: 1+16+2+4+2+14.
  EXPECT_EQ(after.back().size(), 39u) << after.back();
  WriteRecord(path_, "R:0:      ");
  EXPECT_EQ(WEXITSTATUS(s.Finish(5000)), 0);
  // Only output after the resize is held to 40 columns; earlier lines were drawn for 120.
  ExpectFits(s, 40, before);
}

TEST_F(WatcherOnATerminal, SaysWhatItWaitsForAndShowsAFailureAsAFailure) {
  // No progress file exists yet, so the watcher must say what it is waiting for.
  ptytest::PtySession s(Command(), 40);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.WaitFor("waiting for", 5000)) << s.Output();
  // The message is written before the failing record, so it is already there when the failure is
  // reported.
  std::ofstream(dir_ + "/update.message") << "extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n";
  WriteRecord(path_, "A:-20:      ");
  const int st = s.Finish(5000);
  ASSERT_TRUE(WIFEXITED(st)) << s.Output();
  EXPECT_EQ(WEXITSTATUS(st), 1);
  ExpectFits(s, 40);
  // The failure, word-wrapped to the terminal, with the user's message.
  std::string joined;
  for (const std::string& l : s.Lines()) joined += l + " ";
  EXPECT_NE(joined.find("FAILED in analysis, code 20: the system is too old to be updated directly"),
            std::string::npos)
      << joined;
  EXPECT_NE(joined.find("Please upgrade to KVX 6.0-7321 first."), std::string::npos) << joined;
  // A failed record must not be drawn as a bar; that would show its clamped 0%.
  EXPECT_EQ(joined.find("0%"), std::string::npos) << "a failure is not shown as a bar: " << joined;
}

// A -21 is an option error when the update log's last entry is the start
// line, and a failed mount when the outcome line follows it.
TEST_F(ProgressFile, WatcherExplainsTheCodeOfAnOptionError) {
  struct Case {
    const char* log;
    const char* says;
  };
  // One log per verdict: start line only gives 1, start plus the errno 21 outcome gives 0, and an
  // empty log gives -1.
  const Case cases[] = {
      {"2026/01/02 10:00:00\tStart of the update...\n", "FAILED in analysis: invalid option: the updater ended with 255"},
      {"2026/01/02 10:00:00\tStart of the update...\n2026/01/02 10:00:01\tFailed to accomplish the update! (errno = 21)\n",
       "FAILED in analysis, code 21: the boot partition could not be mounted"},
      {"", "; or an invalid option"},
  };
  WriteRecord(path_, "A:-21:      ");
  for (const Case& c : cases) {
    // The temporary stream truncates, writes and closes within the statement, so the log is
    // complete before the watcher reads it.
    std::ofstream(dir_ + "/update.log") << c.log;
    const std::string cmd = std::string(UPDATE_PROGRESS_BIN) + " --timeout 5 --file " + path_ + " --message " + dir_ +
                            "/none --log " + dir_ + "/update.log";
    FILE* watcher = popen(cmd.c_str(), "r");
    ASSERT_NE(watcher, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, watcher) != nullptr) out += buf;
    // Every reading of A -21 is still a failure, status 1.
    EXPECT_EQ(WEXITSTATUS(pclose(watcher)), 1);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST_F(ProgressFile, ALinkOrAFifoIsNotFollowed) {
  WriteRecord(dir_ + "/real", "P:60:      ");
  // path_ becomes a link to a valid record, so only the refusal to follow it can make the read
  // fail.
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), path_.c_str()), 0);
  std::string why;
  EXPECT_FALSE(progress::ReadRecordLocked(path_, &why).has_value());
  // O_NOFOLLOW makes the open fail with ELOOP, which gives this reason.
  EXPECT_EQ(why, "a symbolic link, not followed");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // A FIFO with no writer would block a plain open; O_NONBLOCK lets the open succeed, and fstat
  // then refuses it.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(progress::ReadRecordLocked(path_, &why).has_value());  // returns at once: no writer is waited for
  EXPECT_EQ(why, "not a regular file");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // chown needs root, and the ownership check applies only when running as root, so the case runs
  // only then.
  if (geteuid() == 0) {
    WriteRecord(path_, "P:60:      ");
    // Any owner other than root is enough to make the file refused.
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(progress::ReadRecordLocked(path_, &why).has_value());
    EXPECT_EQ(why, "owned by another user, not trusted");
  }
}

}  // namespace
