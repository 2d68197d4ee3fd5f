// Creating a directory path: components in the way, owner, mode, umask.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/test_scratch.h"
#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_fs.h"

namespace {

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class MkdirP : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes the expected modes exact; TearDown gives the runner its own mask
  // back.
  void SetUp() override { savedUmask_ = umask(022); }
  void TearDown() override { umask(savedUmask_); }
  TestScratchDir dir_;
  mode_t savedUmask_ = 0;
};

// With mode -1 the directories get 0777 minus the umask: 0777 & ~022 = 0755, and the umask itself
// must be untouched.
TEST_F(MkdirP, CreatesMissingParents) {
  const std::string path = dir_ / "a/b/c";
  const char* pos = nullptr;
  EXPECT_EQ(0, ZETOFSMkdirP(path.c_str(), &pos, 0, -1, -1, -1));
  EXPECT_TRUE(IsDir(path));
  EXPECT_EQ(path.c_str() + path.size(), pos);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);  // 0777 under the umask
  // umask returns the previous mask, so reading 022 shows the call left it as set up.
  EXPECT_EQ(022u, umask(022));
}

// Each case builds a fresh scratch tree with a regular file at "a/b". With replace 0 a parent file
// gives ENOTDIR and a final one EEXIST; "a/b/" loses its trailing slash, so "b" is still the final
// component. With replace 1 the file is unlinked and the whole path created.
TEST_F(MkdirP, ComponentsInTheWay) {
  struct Case {
    const char* make;  // a regular file made first
    const char* path;
    int replace;
    int ret;
    int err;
    int errnoValue;
    const char* stopsAt;  // error position: the path up to here
  } cases[] = {
      {"a/b", "a/b/c", 0, -1, VLIBC_ERR_NOT_DIR_MID, ENOTDIR, "a/b"},
      {"a/b", "a/b", 0, -1, VLIBC_ERR_NOT_DIR_LAST, EEXIST, "a/b"},
      {"a/b", "a/b/", 0, -1, VLIBC_ERR_NOT_DIR_LAST, EEXIST, "a/b"},
      {"a/b", "a/b/c", 1, 0, 0, 0, nullptr},
      {"a/b", "a/b", 1, 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    TestScratchDir d;
    ASSERT_EQ(0, mkdir((d / "a").c_str(), 0755));
    d.Write(c.make, "file");
    const std::string path = d / c.path;
    const char* pos = nullptr;
    // Library error and errno are cleared so the checks see only values set by this call.
    VLIBCErrSet(0, nullptr, 0);
    errno = 0;
    EXPECT_EQ(c.ret, ZETOFSMkdirP(path.c_str(), &pos, c.replace, -1, -1, -1)) << c.path;
    if (c.ret == 0) {
      EXPECT_TRUE(IsDir(path)) << c.path;
      continue;
    }
    EXPECT_EQ(c.err, VLIBCErrGet()) << c.path;
    EXPECT_EQ(c.errnoValue, errno) << c.path;
    // The bytes from path up to pos form the prefix where the walk stopped, expected to end at the
    // file.
    EXPECT_EQ(d / c.stopsAt, std::string(path.c_str(), pos)) << c.path;
    // A failed call must not have unlinked the file in the way.
    EXPECT_EQ("file", TestScratchDir::Read(d / c.make));  // left alone
  }
}

TEST_F(MkdirP, ExistingDirectoryIsLeftAlone) {
  const std::string path = dir_ / "exists";
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  ASSERT_EQ(0, chown(path.c_str(), 4321, 4321));
  // replace, owner 0 and mode 0755 are all given, yet nothing is created, so the directory keeps
  // mode 0700 and uid 4321.
  EXPECT_EQ(0, ZETOFSMkdirP(path.c_str(), nullptr, 1, 0, 0, 0755));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(4321u, st.st_uid);
}

TEST_F(MkdirP, ExactModeAndOwnerOnCreatedDirectoriesOnly) {
  ASSERT_EQ(0, mkdir((dir_ / "old").c_str(), 0755));
  const std::string path = dir_ / "old/new1/new2";
  // Under umask 077 a plain mkdir would give 0700; 0775 results only because the umask is cleared
  // for the call.
  umask(077);
  EXPECT_EQ(0, ZETOFSMkdirP(path.c_str(), nullptr, 0, 1234, 5678, 0775));
  // Reading 077 back shows the function restored the mask it cleared.
  EXPECT_EQ(077u, umask(022)) << "umask restored";
  struct stat st;
  for (const char* p : {"old/new1", "old/new1/new2"}) {
    ASSERT_EQ(0, stat((dir_ / p).c_str(), &st)) << p;
    EXPECT_EQ(0775u, st.st_mode & 07777) << p;
    EXPECT_EQ(1234u, st.st_uid) << p;
    EXPECT_EQ(5678u, st.st_gid) << p;
  }
  // "old" existed before the call, so chown was not applied and it keeps the test's own uid.
  ASSERT_EQ(0, stat((dir_ / "old").c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);

  // One -1 stands for the effective id.
  const std::string other = dir_ / "other";
  // uid is given and gid is -1, so chown still runs and the group becomes getegid().
  EXPECT_EQ(0, ZETOFSMkdirP(other.c_str(), nullptr, 0, 1234, -1, -1));
  ASSERT_EQ(0, stat(other.c_str(), &st));
  EXPECT_EQ(1234u, st.st_uid);
  EXPECT_EQ(getegid(), st.st_gid);
}

TEST_F(MkdirP, BadArgumentsAndCreationFailure) {
  VLIBCErrSet(0, nullptr, 0);
  // A null path and an empty path are both rejected before anything is touched.
  EXPECT_EQ(-1, ZETOFSMkdirP(nullptr, nullptr, 0, -1, -1, -1));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  VLIBCErrSet(0, nullptr, 0);
  EXPECT_EQ(-1, ZETOFSMkdirP("", nullptr, 0, -1, -1, -1));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());

  // A dangling link in the way cannot become a directory.
  ASSERT_EQ(0, symlink("nowhere", (dir_ / "dangling").c_str()));
  const std::string path = dir_ / "dangling/x";
  const char* pos = nullptr;
  EXPECT_EQ(-1, ZETOFSMkdirP(path.c_str(), &pos, 0, -1, -1, -1));
  EXPECT_EQ(VLIBC_ERR_MKDIR, VLIBCErrGet());
  // The walk stops after "dangling", where mkdir meets the link and reports EEXIST for a
  // non-directory.
  EXPECT_EQ(dir_ / "dangling", std::string(path.c_str(), pos));
}

}  // namespace
