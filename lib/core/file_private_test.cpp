// Private and shared files at fixed names in a directory anyone can write
// to: whatever another user put there first is never written through,
// never waited on, and never taken for the program's own file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/core/test_scratch.h"
#include "lib/core/vlibc_file.h"

namespace {

constexpr uid_t kOther = 65534;

// What another user leaves at a name.
enum class Planted { Nothing, Link, DanglingLink, Fifo, OthersFile, OwnFile, EmptyDir };

class SharedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, geteuid()) << "needs root (files of another user are planted)";
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 01777));  // like /tmp
    victim_ = dir_.Write("victim", "precious");
    ASSERT_EQ(0, chmod(victim_.c_str(), 0600));
  }

  // Runs f as the other user in a child; its exit status.
  int AsOther(const std::function<bool()>& f) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(2);
      _exit(f() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void Plant(Planted what, const std::string& path) {
    switch (what) {
      case Planted::Nothing:
        return;
      case Planted::Link:
        ASSERT_EQ(0, AsOther([&] { return symlink(victim_.c_str(), path.c_str()) == 0; }));
        return;
      case Planted::DanglingLink:
        ASSERT_EQ(0, AsOther([&] { return symlink((dir_ / "made-through").c_str(), path.c_str()) == 0; }));
        return;
      case Planted::Fifo:
        ASSERT_EQ(0, AsOther([&] { return mkfifo(path.c_str(), 0666) == 0; }));
        return;
      case Planted::OthersFile:
        ASSERT_EQ(0, AsOther([&] {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          return fd >= 0 && write(fd, "R:0:      ", 10) == 10 && close(fd) == 0;
        }));
        return;
      case Planted::OwnFile:
        dir_.Write(path.substr(dir_.path().size() + 1), "old");
        return;
      case Planted::EmptyDir:
        ASSERT_EQ(0, AsOther([&] { return mkdir(path.c_str(), 0777) == 0; }));
        return;
    }
  }

  void ExpectVictimUntouched() {
    EXPECT_EQ("precious", TestScratchDir::Read(victim_));
    EXPECT_NE(0, access((dir_ / "made-through").c_str(), F_OK));
  }

  static void ExpectOwnPlain(int fd) {
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_TRUE(VLIBCFileIsOwnPlain(st));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }

  TestScratchDir dir_;
  std::string victim_;
};

const Planted kAll[] = {Planted::Nothing, Planted::Link,    Planted::DanglingLink, Planted::Fifo,
                        Planted::OthersFile, Planted::OwnFile, Planted::EmptyDir};

// A private file is always a new, empty file of ours, whatever stood there.
TEST_F(SharedDir, PrivateCreateStartsFresh) {
  for (Planted p : kAll) {
    SCOPED_TRACE(static_cast<int>(p));
    const std::string path = dir_ / ("private" + std::to_string(static_cast<int>(p)));
    Plant(p, path);
    const int fd = VLIBCFilePrivateCreate(path.c_str(), O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ExpectOwnPlain(fd);
    ASSERT_EQ(4, write(fd, "mine", 4));
    close(fd);
    EXPECT_EQ("mine", TestScratchDir::Read(path));
    ExpectVictimUntouched();
  }
}

// Reopening takes only a file that is still ours: a name replaced by a link
// or a FIFO (or given to another user's file) is refused, without waiting.
TEST_F(SharedDir, PrivateOpenTakesOnlyOurOwnFile) {
  for (Planted p : kAll) {
    SCOPED_TRACE(static_cast<int>(p));
    const std::string path = dir_ / ("reopen" + std::to_string(static_cast<int>(p)));
    Plant(p, path);
    const int fd = VLIBCFilePrivateOpen(path.c_str(), O_WRONLY | O_APPEND);
    if (p == Planted::OwnFile) {
      ASSERT_GE(fd, 0);
      ExpectOwnPlain(fd);
      close(fd);
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_TRUE(errno == ENOENT || errno == ELOOP || errno == EPERM || errno == EISDIR || errno == ENXIO)
          << strerror(errno);
    }
    ExpectVictimUntouched();
  }
}

// A shared file (others read it) is opened when ours, made when missing,
// and otherwise replaced by a file of ours; another user's lock on what
// stood there does not hold the writer.
TEST_F(SharedDir, SharedOpenReplacesWhatIsNotOurs) {
  for (Planted p : kAll) {
    SCOPED_TRACE(static_cast<int>(p));
    const std::string path = dir_ / ("shared" + std::to_string(static_cast<int>(p)));
    Plant(p, path);
    int holder = -1;
    if (p == Planted::OthersFile) {
      holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(0, flock(holder, LOCK_EX));
    }
    int replaced = -1;
    const int fd = VLIBCFileSharedOpen(path.c_str(), 0666, &replaced);
    ASSERT_GE(fd, 0) << strerror(errno);
    ExpectOwnPlain(fd);
    EXPECT_EQ(p != Planted::Nothing && p != Planted::OwnFile, replaced == 1);
    EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    close(fd);
    if (holder >= 0) close(holder);
    ExpectVictimUntouched();
  }
}

// Outside a directory others write to, what stands at the name is used as
// it is (a device stays a device).
TEST(SharedFile, KeptAsItIsOutsideASharedDirectory) {
  int replaced = -1;
  const int fd = VLIBCFileSharedOpen("/dev/null", 0666, &replaced);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, replaced);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  close(fd);
  ASSERT_EQ(0, stat("/dev/null", &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
