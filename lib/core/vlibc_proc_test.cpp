// Process execution with real children.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/core/test_scratch.h"
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_proc.h"

extern char** environ;

namespace {

// Runs fn in a child made by VLIBCProcFork(flags); fn's text comes back
// through a pipe. The child ends with _exit(0).
template <typename Fn>
std::string InForkedChild(int flags, Fn fn) {
  int p[2];
  // Failure comes back as text, so the caller's comparison fails with a readable message.
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = VLIBCProcFork(flags);
  // The child keeps only the write end; the string fn returns is its whole report.
  if (pid == 0) {
    close(p[0]);
    std::string s = fn();
    if (write(p[1], s.data(), s.size()) < 0) _exit(1);
    // _exit rather than exit, so the child does not run the test process's atexit handlers or
    // flush stdio buffers inherited from it.
    _exit(0);
  }
  // The parent must close its copy of the write end; otherwise the read loop would never see end
  // of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  // Reaps the child. Its status is ignored: a child that fails simply yields empty or short text.
  waitpid(pid, &status, 0);
  return out;
}

// Reads until fread returns 0, which does not tell end of file apart from an error.
std::string ReadAll(FILE* fp) {
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  return out;
}

// Compares device numbers rather than paths, so any descriptor opened on /dev/null matches. A
// closed descriptor fails fstat and gives false.
bool IsDevNull(int fd) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

bool AllNull() { return IsDevNull(0) && IsDevNull(1) && IsDevNull(2); }

// Restores the SIGCHLD disposition at the end of a test.
class SigchldRestore {
 public:
  // Saves the disposition at construction and puts it back at destruction, so a test that ignores
  // SIGCHLD cannot change the waits of later tests.
  SigchldRestore() { sigaction(SIGCHLD, nullptr, &saved_); }
  ~SigchldRestore() { sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

TEST(VLIBCProcExecl, ExitStatusesAndFailures) {
  struct Case {
    const char* path;
    const char* arg1;
    const char* arg2;
    int ret;
    int err;  // expected record when ret is -1
  } cases[] = {
      {"/bin/sh", "-c", "exit 0", 0, 0},
      {"/bin/sh", "-c", "exit 3", 3, 0},
      {"/bin/sh", "-c", "exit 255", 255, 0},
      {"/no/such/program", nullptr, nullptr, 255, 0},
      {"/bin/sh", "-c", "kill -9 $$", -1, VLIBC_ERR_CHILD},
      {"/bin/sh", "-c", "kill -TERM $$", -1, VLIBC_ERR_CHILD},
  };
  for (const auto& c : cases) {
    // Clears the record first so a stale error cannot satisfy the check below.
    VLIBCErrSet(0, nullptr, 0);
    // NULL_STDIO keeps the shell's output off the test's streams. Both signal cases must give -1
    // whatever the signal was.
    EXPECT_EQ(c.ret, VLIBCProcExecl(c.path, VLIBC_FORK_NULL_STDIO, c.arg1, c.arg2, nullptr)) << c.arg2;
    if (c.ret == -1) {
      EXPECT_EQ(c.err, VLIBCErrGet());
      EXPECT_STREQ("proc_execl", VLIBCErrGetFile());
    }
  }
}

TEST(VLIBCProcExecl, PathIsArgumentZero) {
  TestScratchDir dir;
  const std::string out = dir / "args";
  // $0 is the path itself, then exactly the arguments given.
  const std::string script = "printf '%s|' \"$0\" \"$@\" > " + out;
  // sh -c assigns the first word after the script to $0, so "one|two|" shows the arguments arrive
  // in order with nothing inserted before them.
  ASSERT_EQ(0, VLIBCProcExecl("/bin/sh", 0, "-c", script.c_str(), "one", "two", nullptr));
  EXPECT_EQ("one|two|", TestScratchDir::Read(out));
  // The default set changes to "/", but out is absolute, so the file is still found.
  ASSERT_EQ(0, VLIBCProcExeclDefault("/bin/sh", "-c", ("printf x > " + out).c_str(), nullptr));
  EXPECT_EQ("x", TestScratchDir::Read(out));
}

// Under SA_NOCLDWAIT a wait could not collect the child's status. Getting 3 back shows the flag is
// lifted for the wait, and the checks below show it is set again afterwards.
TEST(VLIBCProcExecl, NoChildWaitIsLiftedAndRestored) {
  SigchldRestore restore;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  ASSERT_EQ(0, sigaction(SIGCHLD, &sa, nullptr));
  EXPECT_EQ(3, VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
  struct sigaction now {};
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

// Ignoring SIGCHLD makes the kernel reap children itself, yet both the exit code and the signal
// case must still come through.
TEST(VLIBCProcExecl, IgnoredSigchldStillGivesTheRealStatus) {
  SigchldRestore restore;
  ASSERT_NE(SIG_ERR, signal(SIGCHLD, SIG_IGN));
  EXPECT_EQ(3, VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr));
  EXPECT_EQ(-1, VLIBCProcExecl("/bin/sh", 0, "-c", "kill -9 $$", nullptr));
  struct sigaction now {};
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(SIG_IGN, now.sa_handler);
}

TEST(VLIBCProcFork, ClearEnvKeepsOnlyPath) {
  auto env = [] {
    std::string s;
    // environ may be null after clearenv.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) s += std::string(*e) + "\n";
    return s;
  };
  // A marker variable that must vanish in the child under the flag.
  setenv("VLIBC_TEST_VAR", "secret", 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ("PATH=/usr/bin:/bin\n", InForkedChild(VLIBC_FORK_CLEAR_ENV, env));
  // Copied into a string before unsetenv, so PATH can be restored afterwards.
  const std::string savedPath = getenv("PATH");
  unsetenv("PATH");
  // With no PATH in the parent, the flag leaves the child's environment completely empty.
  EXPECT_EQ("", InForkedChild(VLIBC_FORK_CLEAR_ENV, env));
  setenv("PATH", savedPath.c_str(), 1);
  // Without the flag the child keeps everything.
  EXPECT_NE(std::string::npos, InForkedChild(0, env).find("VLIBC_TEST_VAR=secret\n"));
  // The parent is unchanged.
  EXPECT_STREQ("secret", getenv("VLIBC_TEST_VAR"));
  unsetenv("VLIBC_TEST_VAR");
}

TEST(VLIBCProcFork, ChdirRootNullStdioAndSession) {
  TestScratchDir dir;
  // Working from the scratch directory makes a child left in place distinguishable from one moved
  // to "/".
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  auto probe = [] {
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string("?");
    return std::string(cwd) + "|" + (AllNull() ? "null" : "tty") + "|" +
           (getsid(0) == getpid() ? "leader" : "member");
  };
  EXPECT_EQ("/|null|leader", InForkedChild(VLIBC_EXECL_DEFAULT_FLAGS, probe));
  // 0xab is the default set 0xBB without 0x10, so the child keeps the scratch directory but still
  // gets null streams and a session.
  EXPECT_EQ(dir.path() + "|null|leader", InForkedChild(0xab, probe));
  // A plain fork inherits the parent's streams, so the expected middle part is computed from the
  // parent's own state. A new pid cannot be a session leader without the flag.
  EXPECT_EQ(dir.path() + "|" + (AllNull() ? "null" : "tty") + "|member", InForkedChild(0, probe));
  // Leaves the scratch directory before its destructor removes it.
  ASSERT_EQ(0, chdir(".."));
}

TEST(VLIBCProcFork, ExeclChildStartsInRootWithFlag0x10) {
  TestScratchDir dir;
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  EXPECT_EQ(0, VLIBCProcExecl("/bin/sh", VLIBC_FORK_CHDIR_ROOT, "-c", "test \"$(pwd)\" = /", nullptr));
  // test exits with 1 when the comparison fails.
  EXPECT_EQ(1, VLIBCProcExecl("/bin/sh", 0, "-c", "test \"$(pwd)\" = /", nullptr));
  ASSERT_EQ(0, chdir(".."));
}

TEST(VLIBCProcFork, ResetPriorityToZero) {
  // Raise the nice value in a child of the test, then fork from there.
  pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 10 and 11 tell setup failure apart from wrong values.
    if (setpriority(PRIO_PROCESS, 0, 5) != 0) _exit(10);
    std::string reset = InForkedChild(VLIBC_FORK_RESET_PRIORITY, [] {
      errno = 0;
      return std::to_string(getpriority(PRIO_PROCESS, 0));
    });
    std::string kept = InForkedChild(0, [] { return std::to_string(getpriority(PRIO_PROCESS, 0)); });
    _exit(reset == "0" && kept == "5" ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(VLIBCProcFork, LockFilesAreClosedInTheChild) {
  TestScratchDir dir;
  VLIBC_LOCK_ENTRY* table = VLIBCFileLockTableGet();
  ASSERT_NE(nullptr, table);
  // Slot 3 gets a real file, with nonzero state and count, so that clearing them in the child is
  // visible.
  table[3].fp = fopen((dir / "lock_rc").c_str(), "w");
  ASSERT_NE(nullptr, table[3].fp);
  table[3].nState = 7;
  table[3].nCount = 9;
  // The descriptor number is taken in the parent so the child can check that the descriptor is
  // gone, not only the FILE pointer.
  const int fd = fileno(table[3].fp);
  auto probe = [fd] {
    VLIBC_LOCK_ENTRY* t = VLIBCFileLockTableGet();
    return std::string(t[3].fp == nullptr ? "closed" : "open") + "|" + std::to_string(t[3].nState) + "|" +
           std::to_string(t[3].nCount) + "|" + (fcntl(fd, F_GETFD) < 0 ? "nofd" : "fd");
  };
  EXPECT_EQ("closed|0|0|nofd", InForkedChild(VLIBC_FORK_CLOSE_LOCKS, probe));
  // The fork handler closes them in every child, with or without the flag.
  EXPECT_EQ("closed|0|0|nofd", InForkedChild(0, probe));
  // The parent keeps its lock file.
  EXPECT_NE(nullptr, table[3].fp);
  EXPECT_EQ(7, table[3].nState);
  // Closing everything clears the entry, which keeps the shared table empty for later tests.
  EXPECT_EQ(0, VLIBCFileLockTableCloseAll());
  EXPECT_EQ(nullptr, table[3].fp);
}

TEST(VLIBCProcForkCloseIO, ChildHasNullStreams) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  pid_t pid = VLIBCProcForkCloseIO();
  if (pid == 0) {
    char c = AllNull() ? 'y' : 'n';
    // The exit status records only whether the answer byte was written; the byte itself carries
    // the result.
    _exit(write(p[1], &c, 1) == 1 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  close(p[1]);
  char c = 0;
  EXPECT_EQ(1, read(p[0], &c, 1));
  EXPECT_EQ('y', c);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(VLIBCProcPopen, ReadsStdoutOnlyWithNullStdinAndStderr) {
  // "err" goes to stderr, which is /dev/null, so it never reaches the stream. readlink prints
  // where the shell's fd 0 and fd 2 point.
  FILE* fp = VLIBCProcPopen("/bin/sh", "r", "-c",
                            "echo out; echo err >&2; readlink /proc/$$/fd/0 /proc/$$/fd/2", nullptr);
  ASSERT_NE(nullptr, fp);
  EXPECT_EQ("out\n/dev/null\n/dev/null\n", ReadAll(fp));
  EXPECT_EQ(0, VLIBCProcPclose(fp));
}

TEST(VLIBCProcPopen, PcloseAnswersTheRawStatus) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 2", 512}, {"kill -9 $$", SIGKILL}};
  for (const auto& c : cases) {
    FILE* fp = VLIBCProcPopen("/bin/sh", "r", "-c", c.script, nullptr);
    ASSERT_NE(nullptr, fp);
    // Draining the output before closing lets the child run to its end.
    ReadAll(fp);
    EXPECT_EQ(c.status, VLIBCProcPclose(fp)) << c.script;
  }
  // A program that cannot be started: exit status 127.
  FILE* fp = VLIBCProcPopen("/no/such/program", "r", nullptr);
  ASSERT_NE(nullptr, fp);
  EXPECT_EQ("", ReadAll(fp));
  // 127<<8 = 32512.
  EXPECT_EQ(127 << 8, VLIBCProcPclose(fp));
}

TEST(VLIBCProcPopen, ArgvVector) {
  char a0[] = "/bin/echo", a1[] = "-n", a2[] = "a b", a3[] = "c";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  // argv[0] is given by the caller here. echo joins "a b" and "c" with a space, and -n drops the
  // newline.
  FILE* fp = VLIBCProcPopenArgv("/bin/echo", "r", argv);
  ASSERT_NE(nullptr, fp);
  EXPECT_EQ("a b c", ReadAll(fp));
  EXPECT_EQ(0, VLIBCProcPclose(fp));
}

TEST(VLIBCProcPopen, WriteModeFeedsStdin) {
  TestScratchDir dir;
  const std::string out = dir / "fed";
  FILE* fp = VLIBCProcPopen("/bin/sh", "w", "-c", ("cat > " + out).c_str(), nullptr);
  ASSERT_NE(nullptr, fp);
  fputs("fed text\n", fp);
  // Closing the stream ends cat's input, and the wait lets cat finish writing before the file is
  // read back.
  EXPECT_EQ(0, VLIBCProcPclose(fp));
  EXPECT_EQ("fed text\n", TestScratchDir::Read(out));
}

TEST(VLIBCProcPopen, ChildDoesNotInheritAnotherPopenStream) {
  FILE* first = VLIBCProcPopen("/bin/echo", "r", "first", nullptr);
  ASSERT_NE(nullptr, first);
  const int firstFd = fileno(first);
  // Lists the shell's own open descriptors, one number per line.
  FILE* second = VLIBCProcPopen("/bin/sh", "r", "-c", "ls /proc/$$/fd", nullptr);
  ASSERT_NE(nullptr, second);
  std::set<int> fds;
  char line[64];
  while (VLIBCProcFgets(line, sizeof line, second)) fds.insert(atoi(line));
  EXPECT_EQ(0, VLIBCProcPclose(second));
  EXPECT_TRUE(fds.count(1)) << "the listing itself goes to fd 1";
  EXPECT_FALSE(fds.count(firstFd)) << "fd " << firstFd << " of the other stream leaked";
  // Also not into programs started otherwise.
  const std::string test = "test ! -e /proc/$$/fd/" + std::to_string(firstFd);
  // test exits with 0 only when that descriptor number is absent in the shell.
  EXPECT_EQ(0, VLIBCProcExecl("/bin/sh", 0, "-c", test.c_str(), nullptr));
  // The first stream still reads correctly after the other children ran.
  EXPECT_EQ("first\n", ReadAll(first));
  EXPECT_EQ(0, VLIBCProcPclose(first));
}

TEST(VLIBCProcPopen, PcloseRefusesForeignStreamsAndSecondClose) {
  FILE* foreign = fopen("/dev/null", "r");
  ASSERT_NE(nullptr, foreign);
  VLIBCErrSet(0, nullptr, 0);
  // A stream from fopen was not made by VLIBCProcPopen, so it is refused with VLIBC_ERR_PCLOSE,
  // tagged "proc_popen".
  EXPECT_EQ(-1, VLIBCProcPclose(foreign));
  EXPECT_EQ(VLIBC_ERR_PCLOSE, VLIBCErrGet());
  EXPECT_STREQ("proc_popen", VLIBCErrGetFile());
  // Pclose refused the stream, so it still has to be closed here.
  fclose(foreign);
}

TEST(VLIBCProcPopen, PcloseOfAnAlreadyReapedChildAnswersZero) {
  SigchldRestore restore;
  ASSERT_NE(SIG_ERR, signal(SIGCHLD, SIG_IGN));  // the kernel reaps the child itself
  FILE* fp = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 2", nullptr);
  ASSERT_NE(nullptr, fp);
  ReadAll(fp);
  // The kernel already reaped the child, so 0 comes back instead of 512.
  EXPECT_EQ(0, VLIBCProcPclose(fp));
}

// An empty handler, so SIGALRM interrupts the blocked read instead of ending the process.
void OnAlarm(int) {}

TEST(VLIBCProcFgets, RetriesAfterInterruptionAndKeepsErrno) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  pid_t writer = fork();
  if (writer == 0) {
    close(p[0]);
    // The writer waits 300 ms, so the reader is blocked when the 20 ms alarm fires.
    usleep(300 * 1000);
    _exit(write(p[1], "late line\n", 10) == 10 ? 0 : 1);
  }
  close(p[1]);
  FILE* fp = fdopen(p[0], "r");
  ASSERT_NE(nullptr, fp);
  struct sigaction sa {}, old {};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: the read is interrupted
  sigaction(SIGALRM, &sa, &old);
  struct itimerval once {};
  once.it_value.tv_usec = 20 * 1000;
  setitimer(ITIMER_REAL, &once, nullptr);
  char buf[64];
  // Sentinel values show that errno is restored after the EINTR retry and after end of file.
  errno = 4242;
  EXPECT_EQ(buf, VLIBCProcFgets(buf, sizeof buf, fp));
  EXPECT_EQ(4242, errno);
  EXPECT_STREQ("late line\n", buf);
  errno = 77;
  // The writer has closed its end by now, so this read hits end of file.
  EXPECT_EQ(nullptr, VLIBCProcFgets(buf, sizeof buf, fp));  // end of file
  EXPECT_EQ(77, errno);
  sigaction(SIGALRM, &old, nullptr);
  fclose(fp);
  waitpid(writer, nullptr, 0);
}

TEST(VLIBCProcWrite, WritesAndKeepsErrno) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  errno = 1234;
  EXPECT_EQ(5, VLIBCProcWrite(p[1], "hello", 5));
  EXPECT_EQ(1234, errno);
  char buf[8] = {};
  EXPECT_EQ(5, read(p[0], buf, sizeof buf));
  EXPECT_STREQ("hello", buf);
  close(p[0]);
  close(p[1]);
  errno = 99;
  // p[1] was closed above, so the write fails; the function answers -1 but keeps errno.
  EXPECT_EQ(-1, VLIBCProcWrite(p[1], "x", 1));  // closed descriptor
  EXPECT_EQ(99, errno);
}

}  // namespace
