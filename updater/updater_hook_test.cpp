/*
 * Tests the hook runner. UPDTForkAction is checked against exit codes, signal deaths, an ignored
 * SIGCHLD, a null action, and forks made to fail by a seccomp filter inside a death-test child.
 * UPDTExecHookRow is checked for how a row's version gates builds and what it logs. The HookTable
 * fixture boots a simulated appliance whose build number is 7135 and runs mixed tables as pre- and
 * post-hooks. Actions leave marker files under /tmp, because anything they change in memory stays
 * in their child process. The last test starts the simulated updater with -k so the release tables
 * run through the dispatch.
 */
#include "updater/updater_hook.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/service/servicecfg_test_util.h"

namespace {

using svctest::LogCapture;

int Succeed() { return 0; }
int Fail3() { return 3; }
int Return5() { return 5; }
// The parent sees only the low 8 bits of an exit code: 256 gives 0, 257 gives 1, and -1 gives 255.
int Return256() { return 256; }
int Return257() { return 257; }
int ReturnMinus1() { return -1; }
int KillSelf() {
  // SIGKILL cannot be caught, so the return below is never reached.
  raise(SIGKILL);
  return 0;
}
// abort does not return, so no return statement is needed.
int Abort() { abort(); }

// Written only in a forked child, so the parent's copy keeps its value.
int g_state = 0;
int ChangeState() {
  g_state = 42;
  return g_state == 42 ? 0 : 1;
}

TEST(UPDTForkAction, AnswersTheExitStatusOfTheChild) {
  const struct {
    const char* name;
    UPDT_HOOK_ACTION action;
    int result;
  } cases[] = {
      {"success", Succeed, 0},
      {"failure 3", Fail3, 3},
      {"256 is seen modulo 256", Return256, 0},
      {"257 is seen modulo 256", Return257, 1},
      {"-1", ReturnMinus1, 255},
      // A child ended by a signal failed: 128 + the signal number.
      {"killed", KillSelf, 128 + SIGKILL},
      {"aborted", Abort, 128 + SIGABRT},
  };
  // Each case forks its own child, so one action's end cannot affect the next.
  for (const auto& c : cases) EXPECT_EQ(c.result, UPDTForkAction(c.action)) << c.name;
}

TEST(UPDTForkAction, ActionCannotChangeTheCaller) {
  g_state = 1;
  // The child writes 42 into its own copy and exits with 0; the parent still holds 1.
  EXPECT_EQ(0, UPDTForkAction(ChangeState));
  EXPECT_EQ(1, g_state);
}

// With SIGCHLD ignored, Linux may reap children by itself, which can take a status away from a
// plain wait. The test checks that both an exit code and a signal death still come back.
TEST(UPDTForkAction, ResultSurvivesAnIgnoredSigchld) {
  // A parent that ignores SIGCHLD passes that on to the program it starts.
  struct sigaction ignore {}, old{}, after{};
  ignore.sa_handler = SIG_IGN;
  // The ASSERT makes sure old holds a valid disposition to restore.
  ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &old));
  const int failed = UPDTForkAction(Fail3);
  const int killed = UPDTForkAction(KillSelf);
  sigaction(SIGCHLD, nullptr, &after);
  // The old disposition is put back before the checks run.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(3, failed);
  EXPECT_EQ(128 + SIGKILL, killed);
  EXPECT_EQ(SIG_IGN, after.sa_handler);  // left as found
}

TEST(UPDTForkAction, NullActionStartsNothing) {
  LogCapture log;
  EXPECT_EQ(-1, UPDTForkAction(nullptr));
  EXPECT_NE(std::string::npos, log.Take().find("bad parameter"));
}

// Makes every later fork of this process fail with EAGAIN.
void ForbidFork() {
  // Loads the architecture; anything other than x86_64 is allowed through untouched. It then loads
  // the syscall number. clone jumps 3, fork 2, vfork 1 and clone3 0 to the EAGAIN return. Any
  // other clone3 miss jumps 1 to the final allow.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // Ten instructions.
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // The kernel needs no_new_privs before an unprivileged process may install a filter. Exit code
  // 99 stands apart from the 0 and 255 the death tests expect.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(99);
  }
}

// In a child of the test: no fork can succeed, the action and a hard row
// both answer -1.
void RunWithoutFork() {
  // Runs only inside the death-test child, so the test process itself can still fork.
  ForbidFork();
  // LOG_PERROR copies syslog lines to stderr, which EXPECT_EXIT matches against "fork failed".
  openlog("hooktest", LOG_PERROR, LOG_USER);
  const int action = UPDTForkAction(Succeed);
  const UPDT_HOOK row{0, Succeed, UPDT_HOOK_TYPE_HARD};
  // A hard row with version 0 always applies, so its result is the failed fork's -1.
  const int rowResult = UPDTExecHookRow(&row, 0);
  _exit(action == -1 && rowResult == -1 ? 0 : 1);
}

TEST(UPDTForkActionDeathTest, ForkFailureAnswersMinusOne) {
  // The fast style forks the test process and runs the statement in that child, so the filter
  // never reaches the parent.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(RunWithoutFork(), ::testing::ExitedWithCode(0), "fork failed");
}

// A row applies while the build is at most its version, and version 0 applies to every build. For
// example, version 7135 on build 7136 returns 0 with no log, while on 7135 it logs the execute
// line and then the failure of Return5.
TEST(UPDTExecHookRow, VersionLimitsTheBuilds) {
  const struct {
    unsigned version;
    unsigned build;
    int result;           // 5: the action ran
    const char* message;  // logged, or null for no message at all
  } cases[] = {
      {0, 0, 5, "failed to execute action: 0"},
      {0, 99999, 5, "failed to execute action: 0"},
      {7135, 7135, 5, "execute hook action for version: 7135"},
      {7135, 7000, 5, "failed to execute action: 7135"},
      {7135, 7136, 0, nullptr},
      {7135, 0xFFFFFFFFu, 0, nullptr},
  };
  for (const auto& c : cases) {
    // The type plays no part in a single row; only UPDTExecHookTable looks at it.
    const UPDT_HOOK row{c.version, Return5, UPDT_HOOK_TYPE_SOFT};
    LogCapture log;
    EXPECT_EQ(c.result, UPDTExecHookRow(&row, c.build)) << c.version << " on " << c.build;
    const std::string& text = log.Take();
    if (c.message == nullptr) {
      EXPECT_EQ("", text);
    } else {
      EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    }
  }
}

// Success writes no log even for a hard row.
TEST(UPDTExecHookRow, SuccessIsSilentAndNullRowFails) {
  const UPDT_HOOK ok{0, Succeed, UPDT_HOOK_TYPE_HARD};
  LogCapture log;
  EXPECT_EQ(0, UPDTExecHookRow(&ok, 7135));
  EXPECT_EQ("", log.Take());
  LogCapture bad;
  EXPECT_EQ(-1, UPDTExecHookRow(nullptr, 7135));
  EXPECT_NE(std::string::npos, bad.Take().find("bad parameter"));
}

TEST(UPDTHookTables, ThisReleaseRunsOneSilentSuccessEach) {
  for (const UPDT_HOOK* table : {g_updtPreHooks, g_updtPostHooks}) {
    ASSERT_NE(nullptr, table[0].action);
    EXPECT_EQ(0u, table[0].version);
    EXPECT_EQ(UPDT_HOOK_TYPE_HARD, table[0].type);
    EXPECT_EQ(0, UPDTForkAction(table[0].action));
    EXPECT_EQ(nullptr, table[1].action);
  }
}

}  // namespace

namespace {

// Leaves /tmp/hook-N behind and answers R.
template <int N, int R>
int Mark() {
  // The marker is a file, so it outlives the child that runs the action.
  const std::string path = "/tmp/hook-" + std::to_string(N);
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) fclose(f);
  return R;
}

class HookTable : public svctest::ServiceSim {
 protected:
  void SetUp() override {
    ServiceSim::SetUp();
    // Sets the running build to 7135, which the version cases in kMixed are measured against.
    Config().version = {{"buildnumber", "7135"}};
  }
  static std::string Ran(int last) {
    std::string ran;
    // Joins the numbers of the markers present, for example "134".
    for (int n = 1; n <= last; ++n) {
      if (zsim::Exists("/tmp/hook-" + std::to_string(n))) ran += std::to_string(n);
    }
    return ran;
  }
  std::vector<std::string> HookLines() {
    std::vector<std::string> lines;
    for (const auto& t : Sim().SyslogTexts()) {
      // Keeps the hook runner's lines, cut after the first blank.
      if (t.find("updater_hook:") != std::string::npos) lines.push_back(t.substr(t.find(' ') + 1));
    }
    return lines;
  }
};

// Pre-hook trace: row 1 runs (7135 is not below 7135), row 2 is skipped (7134 < 7135), row 3 fails
// softly with 5 and is passed over, and row 4 fails hard with 3 and ends the walk. Row 7 lies past
// the terminator and never runs.
const UPDT_HOOK kMixed[] = {
    {7135, Mark<1, 0>, UPDT_HOOK_TYPE_HARD},  // build V on V: runs
    {7134, Mark<2, 0>, UPDT_HOOK_TYPE_HARD},  // build V + 1: skipped
    {0, Mark<3, 5>, UPDT_HOOK_TYPE_SOFT},     // soft failure: passed over
    {0, Mark<4, 3>, UPDT_HOOK_TYPE_HARD},     // hard failure: stops the pre-hooks
    {0, Mark<5, 0>, UPDT_HOOK_TYPE_HARD},
    {0, nullptr, 0},
    {0, Mark<6, 0>, UPDT_HOOK_TYPE_HARD},  // beyond the end of the table
};

TEST_F(HookTable, HardPreHookFailureStopsLaterRows) {
  Boot();
  EXPECT_EQ(3, UPDTExecHookTable(kMixed, 1));
  EXPECT_EQ("134", Ran(6));
  EXPECT_EQ((std::vector<std::string>{"execute hook action for version: 7135", "failed to execute action: 0",
                                      "failed to execute action: 0",
                                      "upgrade flow is interruptted by hard type pre-hook, err=3"}),
            HookLines());
}

TEST_F(HookTable, PostHookFailuresOnlyLog) {
  Boot();
  EXPECT_EQ(0, UPDTExecHookTable(kMixed, 0));
  // Post-hook failures are only logged, so row 5 runs too.
  EXPECT_EQ("1345", Ran(6));
  EXPECT_EQ((std::vector<std::string>{"execute hook action for version: 7135", "failed to execute action: 0",
                                      "post-hook of version 0 failed, err=5", "failed to execute action: 0",
                                      "post-hook of version 0 failed, err=3"}),
            HookLines());
}

// A crash the sanitizers leave to the kernel (they catch SIGSEGV themselves).
int Crash() {
  raise(SIGABRT);
  return 0;
}

TEST_F(HookTable, CrashingHardPreHookStopsTheUpdate) {
  const UPDT_HOOK table[] = {
      {0, Return256, UPDT_HOOK_TYPE_HARD},  // 256: success
      {0, Crash, UPDT_HOOK_TYPE_HARD},
      {0, Mark<1, 0>, UPDT_HOOK_TYPE_HARD},
      {0, nullptr, 0},
  };
  Boot();
  // A death by SIGABRT comes back as 128 + 6, which is 134, and it stops the table before Mark<1>.
  EXPECT_EQ(128 + SIGABRT, UPDTExecHookTable(table, 1));
  EXPECT_EQ("", Ran(1));
  EXPECT_TRUE(Sim().SyslogContains("upgrade flow is interruptted by hard type pre-hook, err=134"));
}

TEST_F(HookTable, UnreadableBuildNumberRunsEveryRow) {
  // With the file missing, the build number is 0, so both rows apply: 1 and 7135 are each at least
  // 0.
  Config().absent = {"/etc.defaults/VERSION"};
  const UPDT_HOOK table[] = {
      {1, Mark<1, 0>, UPDT_HOOK_TYPE_HARD},
      {7135, Mark<2, 0>, UPDT_HOOK_TYPE_SOFT},
      {0, nullptr, 0},
  };
  Boot();
  EXPECT_EQ(0, UPDTExecHookTable(table, 1));
  EXPECT_EQ("12", Ran(2));
  EXPECT_TRUE(Sim().SyslogContains("Failed to get buildnum from /etc.defaults/VERSION"));
}

TEST_F(HookTable, BuildNumberThatIsNoNumber) {
  const struct {
    const char* build;
    const char* ran;
  } cases[] = {{"abc", "12"}, {"99999999999", ""}, {"2", "2"}};
  const UPDT_HOOK table[] = {
      {1, Mark<1, 0>, UPDT_HOOK_TYPE_HARD},
      {7135, Mark<2, 0>, UPDT_HOOK_TYPE_SOFT},
      {0, nullptr, 0},
  };
  Boot();
  for (const auto& c : cases) {
    zsim::WriteFile("/etc.defaults/VERSION", std::string("buildnumber=\"") + c.build + "\"\n");
    // Markers from the previous case are removed so Ran sees only this one.
    zsim::RemoveAll("/tmp/hook-1");
    zsim::RemoveAll("/tmp/hook-2");
    EXPECT_EQ(0, UPDTExecHookTable(table, 1)) << c.build;
    EXPECT_EQ(c.ran, Ran(2)) << c.build;
  }
}

void PreHooksWithoutFork() {
  ForbidFork();
  static const UPDT_HOOK table[] = {{0, Succeed, UPDT_HOOK_TYPE_HARD}, {0, nullptr, 0}};
  // The fork fails, the hard row answers -1, and the table returns -1. Masking to 0xff gives exit
  // code 255, and _exit skips the test framework's teardown in the child.
  _exit(UPDTExecHookTable(table, 1) & 0xff);
}

TEST_F(HookTable, ForkFailureEndsPreHooksWithMinusOne) {
  Boot();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(PreHooksWithoutFork(), ::testing::ExitedWithCode(255), "");
  // Lines logged in the child still reach the simulated syslog.
  EXPECT_TRUE(Sim().SyslogContains("fork failed"));
  EXPECT_TRUE(Sim().SyslogContains("upgrade flow is interruptted by hard type pre-hook, err=-1"));
}

TEST_F(HookTable, ReleaseTablesSucceedSilently) {
  Boot();
  // Clears lines from the boot so only the release tables' logging is checked.
  Sim().ClearSyslog();
  EXPECT_EQ(0, UPDTExecHooks(1));
  EXPECT_EQ(0, UPDTExecHooks(0));
  EXPECT_TRUE(HookLines().empty());
}

TEST_F(HookTable, UpdaterRunsTheHooksOfThisRelease) {
  Boot();
  for (const char* mode : {"pre", "post"}) {
    Sim().ClearSyslog();
    // The updater's dispatch sends -k to the hook mode, and the exit code is the table's answer.
    const zsim::RunResult r = Sim().Run({zsim::kSimUpdater, "-k", mode});
    EXPECT_EQ(0, r.exitCode) << mode << r.err;
    EXPECT_TRUE(HookLines().empty()) << mode;
    EXPECT_FALSE(Sim().SyslogContains("Failed to get buildnum")) << mode;
    EXPECT_FALSE(Sim().SyslogContains("not available")) << mode;
  }
}

}  // namespace
