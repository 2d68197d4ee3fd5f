/*
 * Tests VLIBCFileSetKeyValue in several ways: a table of before and after contents, read-back of a
 * quoted value, and replacement by a new file that keeps the old owner, group and mode. It also
 * checks that refused calls record their error and that an unreadable file fails untouched. After
 * each check the directory is listed, so that a temporary name left behind would be caught.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/core/keyvalue_test_util.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

// Entry names of dir without "." and "..". The list is empty when the directory cannot be opened.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// before is written verbatim when present. A null format makes the setter use VLIBC_KV_FORMAT, and
// after is compared byte for byte.
struct SetCase {
  std::optional<std::string> before;  // nullopt: the file does not exist
  const char* key;
  const char* value;
  const char* format;
  std::string after;
};

TEST(FileSetKeyValue, RewritesByTheGrammar) {
  // In "  k  = old value" the line is cut at the '=', and "  k  " is kept as the key text. In
  // "==k=old" the two leading '=' are skipped, which gives "k=new". In the row with a NUL, getline
  // reports 8 bytes, but the match sees only "bin=a", so the whole line is copied, NUL included.
  const SetCase cases[] = {
      {std::nullopt, "k", "v", nullptr, "k=v\n"},
      {"", "k", "v", nullptr, "k=v\n"},
      {"a=1\nb=2\n", "c", "3", nullptr, "a=1\nb=2\nc=3\n"},
      {"a=1\nb=2", "c", "3", nullptr, "a=1\nb=2\nc=3\n"},  // "\n" inserted first
      {"a=1\nk=old\nb=2\nk=again\n", "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
      {"k=old", "k", "new", nullptr, "k=new\n"},
      {"  k  = old value\n", "k", "new", nullptr, "  k  =new\n"},  // key text kept as written
      {"\"k\"=\"old\"\n", "k", "new", nullptr, "\"k\"=new\n"},
      {"==k=old\n", "k", "new", nullptr, "k=new\n"},
      {"k\n", "k", "v", nullptr, "k=v\n"},
      {"#k=x\n;k=y\n k=z\n", "k", "v", nullptr, "#k=x\n;k=y\n k=v\n"},
      {"#k=x\n", "k", "v", nullptr, "#k=x\nk=v\n"},
      {"[s]\nk=1\n[t]\nk=2\n", "k", "new", nullptr, "[s]\nk=new\n[t]\n"},
      {"x=1\r\nK=2\n\n", "k", "a=b", nullptr, "x=1\r\nK=2\n\nk=a=b\n"},
      {std::string("bin=a\0b\nk=1\n", 12), "k", "2", nullptr, std::string("bin=a\0b\nk=2\n", 12)},
      {std::nullopt, "extramsg", "Please upgrade first.", VLIBC_KV_FORMAT_QUOTED,
       "extramsg=\"Please upgrade first.\"\n"},
      {"extramsg=\"old\"\n", "extramsg", "new text", VLIBC_KV_FORMAT_QUOTED,
       "extramsg=\"new text\"\n"},
      {"can_continue=yes\n", "reason", "", nullptr, "can_continue=yes\nreason=\n"},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    const std::string path = dir.File("conf");
    if (c.before) kvtest::WriteFile(path, *c.before);
    const std::string what = "before [" + c.before.value_or("(missing)") + "] key " + c.key;
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1) << what;
    EXPECT_EQ(kvtest::ReadFile(path), c.after) << what;
    // Exactly one entry remains, because any mkostemp temporary was either renamed over conf or
    // unlinked.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"conf"}) << what << ": temporary left";
  }
}

TEST(FileSetKeyValue, WrittenValueReadsBack) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  kvtest::WriteFile(path, "a=1\n");
  ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", " spaced value ", VLIBC_KV_FORMAT_QUOTED), 1);
  char buf[32] = {};
  // The expected count is one more than the 14 characters of the value, and the quotes added by
  // the format do not come back in buf.
  EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0), 15);
  EXPECT_STREQ(buf, " spaced value ");
}

TEST(FileSetKeyValue, ReplacementKeepsOwnerGroupAndMode) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  kvtest::WriteFile(path, "k=old\n");
  // 02640 includes the set-group-ID bit, which survives only because the setter applies st_mode &
  // 07777 to the temporary.
  ASSERT_EQ(chmod(path.c_str(), 02640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    // Only root can give the file to uid 65534. Otherwise the checks compare the caller's own ids.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr), 1);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the file must be replaced, not rewritten";
  EXPECT_EQ(after.st_mode & 07777, 02640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
  }
  EXPECT_EQ(kvtest::ReadFile(path), "k=new\n");
}

TEST(FileSetKeyValue, RefusalsLeaveNothingBehind) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  const std::string inMissingDir = dir.File("no/dir/conf");
  // Each row is one refused call and the code it must record. A directory gets VLIBC_ERR_OPEN from
  // fopen or from the S_ISDIR check. A path under a missing directory gets it from the failed
  // exclusive create.
  struct Case {
    const char* path;
    const char* key;
    const char* value;
    int code;
  } cases[] = {
      {nullptr, "k", "v", VLIBC_ERR_BAD_PARAMETERS},
      {path.c_str(), nullptr, "v", VLIBC_ERR_BAD_PARAMETERS},
      {path.c_str(), "k", nullptr, VLIBC_ERR_BAD_PARAMETERS},
      {dir.path().c_str(), "k", "v", VLIBC_ERR_OPEN},  // a directory
      {inMissingDir.c_str(), "k", "v", VLIBC_ERR_OPEN},
  };
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_STREQ(VLIBCErrGetFile(), "file_set_key_value");
  }
  EXPECT_TRUE(Names(dir.path()).empty());
}

// A file that exists but cannot be read must fail, not be replaced by a file
// holding only the new key. The call runs as an unprivileged user (root
// reads every file), in a child so the test process keeps its identity.
TEST(FileSetKeyValue, UnreadableExistingFileFailsUntouched) {
  kvtest::TempDir dir;
  const std::string path = dir.File("conf");
  const std::string content = "keep=1\nk=old\n";
  kvtest::WriteFile(path, content);
  // 0200 leaves only the owner's write bit, so fopen fails with an error other than ENOENT, and
  // the setter must not create a new file.
  ASSERT_EQ(chmod(path.c_str(), 0200), 0);  // write-only
  const bool root = geteuid() == 0;
  if (root) {
    // As root, the directory is made writable for everyone and the file is given to uid 65534. The
    // child owns the file and could place a temporary beside it, yet still cannot read it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // Exit 101 marks a set-up that failed to make the file unreadable, kept apart from exit 1,
    // which is the setter's own wrong result.
    if (access(path.c_str(), R_OK) == 0) _exit(101);  // the set-up did not hold
    int ret = VLIBCFileSetKeyValue(path.c_str(), "k", "new", nullptr);
    _exit(ret == -1 && VLIBCErrGet() == VLIBC_ERR_OPEN ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kvtest::ReadFile(path), content);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"conf"});
}

}  // namespace
