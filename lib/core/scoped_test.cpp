// The resource owners give back what they hold, once, on every way out.
#include "lib/core/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/core/test_scratch.h"
#include "lib/core/vlibc_proc.h"

namespace {

// fcntl with F_GETFD fails on a number that is not open, so a negative answer means closed.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }
bool IsCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

}  // namespace

TEST(VLIBCUniqueFd, ClosesOnceAndOpensCloseOnExec) {
  TestScratchDir dir;
  const std::string file = dir.Write("f", "x");
  int raw = -1;
  {
    VLIBCUniqueFd fd = VLIBCOpenFd(file.c_str(), O_RDONLY);
    ASSERT_TRUE(fd.ok());
    raw = fd.get();
    EXPECT_TRUE(IsCloexec(raw));
    // Moving hands the number over; the source must no longer own it, or both owners would close
    // it.
    VLIBCUniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.ok());
    EXPECT_EQ(raw, moved.get());
  }
  EXPECT_FALSE(IsOpen(raw));  // the last owner closed it

  VLIBCUniqueFd a = VLIBCOpenFd(file.c_str(), O_RDONLY);
  const int first = a.get();
  // The argument's open runs before Reset closes the first descriptor, so the two numbers differ
  // and first must now be closed.
  a.Reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));  // the first one closes
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(first == a.get() || !IsOpen(first));
  // Release gives the number up, so neither Close nor the destructor of a closes it.
  const int kept = a.Release();
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(0, a.Close());  // nothing held
  EXPECT_TRUE(IsOpen(kept));
  VLIBCUniqueFd back(kept);
  EXPECT_EQ(0, back.Close());
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_FALSE(VLIBCOpenFd((dir / "missing").c_str(), O_RDONLY).ok());
}

TEST(VLIBCUniqueFile, ClosesAndOpensCloseOnExec) {
  TestScratchDir dir;
  const std::string file = dir.Write("f", "x");
  for (const char* mode : {"r", "re"}) {
    VLIBCUniqueFile f = VLIBCOpenFile(file.c_str(), mode);
    ASSERT_TRUE(f.ok()) << mode;
    EXPECT_TRUE(IsCloexec(fileno(f.get()))) << mode;
    const int fd = fileno(f.get());
    VLIBCUniqueFile g;
    g = std::move(f);
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(0, g.Close());
    EXPECT_FALSE(IsOpen(fd));
  }
  EXPECT_FALSE(VLIBCOpenFile((dir / "missing").c_str(), "r").ok());
}

TEST(VLIBCPipeStream, ClosesAndReapsOnEveryPath) {
  // Left without reading: the program is waited for at scope exit.
  FILE* fp = VLIBCProcPopen("/bin/sh", "r", "-c", "echo hi; exit 3", nullptr);
  ASSERT_NE(nullptr, fp);
  { VLIBCPipeStream left(fp); }
  // Passing the closed stream again must fail rather than wait a second time.
  EXPECT_EQ(-1, VLIBCProcPclose(fp));  // no longer open
  // Closed by hand: the raw status, once.
  VLIBCPipeStream p(VLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr));
  ASSERT_NE(nullptr, p.get());
  const int st = p.Close();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(3, WEXITSTATUS(st));
  // A second Close finds nothing held and answers 0.
  EXPECT_EQ(0, p.Close());
  errno = 0;
  // With every child reaped, waitpid has none to wait for and fails with ECHILD.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));  // no child left behind
  EXPECT_EQ(ECHILD, errno);
}

TEST(VLIBCCwdKeeper, ChangesBackOnScopeExitOrOnRequest) {
  TestScratchDir dir;
  const std::string start = Cwd();
  {
    VLIBCCwdKeeper keep;
    ASSERT_TRUE(keep.Record());
    EXPECT_EQ(start, keep.path());
    // Leaving the scope with the directory changed must bring it back to start.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
  }
  EXPECT_EQ(start, Cwd());
  {
    VLIBCCwdKeeper keep;
    EXPECT_FALSE(keep.ChangeBack());  // nothing recorded
    EXPECT_EQ(EBADF, errno);
    ASSERT_TRUE(keep.Record());
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_TRUE(keep.ChangeBack());
    EXPECT_EQ(start, Cwd());
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_FALSE(keep.ChangeBack());  // only once
    ASSERT_TRUE(keep.Record());
    // Forget drops the record, so the destructor's ChangeBack fails with EBADF and the process
    // stays in dir.
    keep.Forget();
  }
  EXPECT_NE(start, Cwd());  // forgotten: stays where it was
  ASSERT_EQ(0, chdir(start.c_str()));
}

namespace {
int gUnmounts = 0;
std::string gUnmounted;
int CountUnmount(const char* path) {
  ++gUnmounts;
  gUnmounted = path;
  // The answer 7 lets the test tell Release's result from the 0 it gives when inactive.
  return 7;
}
}  // namespace

TEST(VLIBCUnmountGuard, UnmountsOnceUnlessInactive) {
  gUnmounts = 0;
  { VLIBCUnmountGuard g("/mnt/a", CountUnmount); }
  EXPECT_EQ(1, gUnmounts);
  EXPECT_EQ("/mnt/a", gUnmounted);
  {
    VLIBCUnmountGuard g("/mnt/b", CountUnmount);
    EXPECT_EQ(7, g.Release());
    // The second Release finds the guard inactive: it answers 0 and makes no further call.
    EXPECT_EQ(0, g.Release());
  }
  EXPECT_EQ(2, gUnmounts);
  { VLIBCUnmountGuard g("/mnt/c", CountUnmount, false); }
  EXPECT_EQ(2, gUnmounts);
}
