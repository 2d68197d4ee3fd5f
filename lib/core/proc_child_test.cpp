// The wait, the status reading, the child owner and the shell runner, with
// real children.
#include "lib/core/proc_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

// A child that sleeps ms milliseconds and exits with code.
pid_t Sleeper(int ms, int code) {
  const pid_t pid = fork();
  if (pid == 0) {
    usleep(static_cast<useconds_t>(ms) * 1000);
    _exit(code);
  }
  return pid;
}

// true when pid is no child of this process any more (reaped).
bool Reaped(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

int gAlarms = 0;
void OnAlarm(int) { ++gAlarms; }

// Interrupts system calls every 20 ms while it lives (no SA_RESTART).
class Interrupter {
 public:
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = OnAlarm;
    sigaction(SIGALRM, &sa, &old_);
    itimerval t{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~Interrupter() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

}  // namespace

TEST(VLIBCProcExitCode, ReadsEveryKindOfStatus) {
  struct Case {
    int status;
    int failure;  // VLIBCSignalAs::kFailure
    int shell;    // VLIBCSignalAs::kShellCode
  } const cases[] = {
      {-1, -1, -1},                           // not started / not waited for
      {0, 0, 0},                              // exit 0
      {3 << 8, 3, 3},                         // exit 3
      {255 << 8, 255, 255},                   // exit 255
      {SIGKILL, -1, 128 + SIGKILL},           // killed
      {SIGTERM | 0x80, -1, 128 + SIGTERM},    // killed, core dumped
      {(SIGSTOP << 8) | 0x7f, -1, -1},        // stopped: not an end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure, VLIBCProcExitCode(c.status, VLIBCSignalAs::kFailure)) << c.status;
    EXPECT_EQ(c.shell, VLIBCProcExitCode(c.status, VLIBCSignalAs::kShellCode)) << c.status;
  }
}

TEST(VLIBCProcWait, GoesOnThroughInterruptions) {
  gAlarms = 0;
  const pid_t pid = Sleeper(150, 4);
  ASSERT_GT(pid, 0);
  int status = 0;
  {
    Interrupter interrupts;
    EXPECT_EQ(pid, VLIBCProcWait(pid, &status));
  }
  EXPECT_GT(gAlarms, 0);  // the wait was interrupted and went on
  EXPECT_EQ(4, VLIBCProcExitCode(status, VLIBCSignalAs::kFailure));
  EXPECT_EQ(-1, VLIBCProcWait(pid, &status));
  EXPECT_EQ(ECHILD, errno);
}

TEST(VLIBCChild, ReapsTheChildOnEveryPath) {
  // Waited for: the status, and nothing left owned.
  pid_t pid = Sleeper(0, 9);
  {
    VLIBCChild child(pid);
    int status = 0;
    ASSERT_EQ(0, child.Wait(&status));
    EXPECT_EQ(9, WEXITSTATUS(status));
    EXPECT_FALSE(child.owned());
    EXPECT_EQ(-1, child.Wait(&status));
  }
  // Left while running: killed and reaped at once.
  pid = Sleeper(60000, 0);
  const auto start = std::chrono::steady_clock::now();
  { VLIBCChild child(pid); }
  EXPECT_TRUE(Reaped(pid));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Moved: only the last owner reaps, once.
  pid = Sleeper(60000, 0);
  {
    VLIBCChild first(pid);
    VLIBCChild second(std::move(first));
    EXPECT_FALSE(first.owned());
    EXPECT_EQ(pid, second.pid());
    VLIBCChild third;
    third = std::move(second);
    EXPECT_FALSE(Reaped(pid));
  }
  EXPECT_TRUE(Reaped(pid));
}

TEST(VLIBCChild, TryReapAndWaitAtMost) {
  const pid_t pid = Sleeper(200, 5);
  VLIBCChild child(pid);
  int status = 0;
  EXPECT_EQ(0, child.TryReap(&status));  // still running
  const auto start = std::chrono::steady_clock::now();
  child.WaitAtMost(20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  child.WaitAtMost(10000);  // returns when the child ends, long before 10 s
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(1, child.TryReap(&status));
  EXPECT_EQ(5, WEXITSTATUS(status));
  EXPECT_TRUE(Reaped(pid));
  EXPECT_EQ(-1, child.TryReap(&status));
}

TEST(VLIBCChildWaitable, LiftsAnIgnoredSigchldAndRestoresIt) {
  struct sigaction ign {}, old {}, during {}, after {};
  ign.sa_handler = SIG_IGN;
  ign.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &ign, &old);
  {
    VLIBCChildWaitable waitable;
    sigaction(SIGCHLD, nullptr, &during);
    EXPECT_EQ(SIG_DFL, during.sa_handler);
    EXPECT_EQ(0, during.sa_flags & SA_NOCLDWAIT);
    int status = 0;
    const pid_t pid = Sleeper(0, 6);
    ASSERT_EQ(pid, VLIBCProcWait(pid, &status));
    EXPECT_EQ(6, WEXITSTATUS(status));
  }
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(SIG_IGN, after.sa_handler);
  EXPECT_NE(0, after.sa_flags & SA_NOCLDWAIT);
  sigaction(SIGCHLD, &old, nullptr);
}

TEST(VLIBCProcShell, RawStatusAndShellCode) {
  EXPECT_EQ(0, VLIBCProcShell("exit 0"));
  const int st = VLIBCProcShell("exit 7");
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(7, WEXITSTATUS(st));
  const int killed = VLIBCProcShell("kill -TERM $$");
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(SIGTERM, WTERMSIG(killed));
  EXPECT_EQ(128 + SIGTERM, VLIBCProcShellCode("kill -TERM $$"));
  EXPECT_EQ(127, VLIBCProcShellCode("/no/such/program 2>/dev/null"));
  // An ignored SIGCHLD does not hide the status.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  EXPECT_EQ(3, VLIBCProcShellCode("exit 3"));
  sigaction(SIGCHLD, &old, nullptr);
}
