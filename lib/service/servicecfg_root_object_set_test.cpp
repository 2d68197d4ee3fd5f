/*
 * Tests ZETOServiceCfgFileWrite and ZETOServiceCfgRootObjectSet on the simulated system. A written
 * file matches json-c's pretty output and has mode 0644, and new parent directories get 0755 even
 * under a restrictive umask. No temporary file is left after either success or failure. Two forked
 * writers racing on one file let a reader see only whole documents. ModeOf and Names are helpers
 * that read a file's permission bits and list a directory's entries.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::JsonPtr;
using svctest::Parse;
using svctest::RuntimePath;
using svctest::Text;

class ServiceCfgFileWrite : public svctest::ServiceSim {};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  // The mask drops the file-type bits and keeps the permission and special bits.
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the remaining names come in readdir order.
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

TEST_F(ServiceCfgFileWrite, PrettyJsonWithModeInAFreshDirectory) {
  Boot();
  auto obj = Parse(R"({"custom": ["a", "b"], "pause": "no"})");
  // A umask of 077 strips the group and other bits from any mode given at creation. The expected
  // 0644 and 0755 below show that the modes are set regardless of it.
  const mode_t old = umask(077);
  const int rc = ZETOServiceCfgFileWrite(RuntimePath("s").c_str(), obj.get());
  umask(old);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY), zsim::ReadFile(RuntimePath("s")));
  // Pretty output puts each key on its own line, indented by two spaces.
  EXPECT_NE(std::string::npos, zsim::ReadFile(RuntimePath("s"))->find("\n  \"custom\""));
  EXPECT_EQ(0644u, ModeOf(RuntimePath("s")));
  EXPECT_EQ(0755u, ModeOf("/run/zetoservice/service"));
  EXPECT_EQ(0755u, ModeOf("/run/zetoservice"));
  // Only the target remains in the directory, with no leftover temporary file.
  EXPECT_EQ(std::vector<std::string>{"s.cfg"}, Names("/run/zetoservice/service"));
  // The object keeps its own references.
  EXPECT_EQ(R"({"custom":["a","b"],"pause":"no"})", Text(obj.get()));
}

TEST_F(ServiceCfgFileWrite, NonDirectoryInThePathIsReplaced) {
  // A stray regular file sits where a parent directory is needed; the test expects the write to
  // succeed anyway.
  Config().files["/run/zetoservice"] = {"stray file"};
  Boot();
  auto obj = Parse(R"({"a": "b"})");
  ASSERT_EQ(0, ZETOServiceCfgFileWrite(RuntimePath("s").c_str(), obj.get()));
  EXPECT_EQ(R"({"a":"b"})", Text(ReadJson(RuntimePath("s")).get()));
}

TEST_F(ServiceCfgFileWrite, FailuresLeaveNoTemporaryFile) {
  // dir.cfg is a directory, so the final rename onto it fails.
  Config().files["/run/zetoservice/service/dir.cfg/x"] = {"x"};
  Boot();
  auto obj = Parse(R"({"a": "b"})");
  ClearErr();
  EXPECT_EQ(-1, ZETOServiceCfgFileWrite(RuntimePath("dir").c_str(), obj.get()));
  EXPECT_EQ(VLIBC_ERR_RENAME, VLIBCErrGet());
  // The failed write removed its temporary file, leaving only the directory.
  EXPECT_EQ(std::vector<std::string>{"dir.cfg"}, Names("/run/zetoservice/service"));

  EXPECT_EQ(-1, ZETOServiceCfgFileWrite(nullptr, obj.get()));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_TRUE(Sim().SyslogContains("Invaild Argument (((void *)0) != szPath)=[0]"));
  EXPECT_EQ(-1, ZETOServiceCfgFileWrite(RuntimePath("s").c_str(), nullptr));
  EXPECT_TRUE(Sim().SyslogContains("Invaild Argument (NULL != pObj)=[0]"));
  EXPECT_FALSE(zsim::Exists(RuntimePath("s")));
}

TEST_F(ServiceCfgFileWrite, DirectoryThatCannotBeMadeIsReported) {
  Boot();
  // A read-only file system under the path: mkdir fails with EROFS.
  zsim::MakeDirs("/run/ro");
  // A read-only tmpfs makes every attempt to create something under /run/ro fail.
  ASSERT_EQ(0, mount("tmpfs", "/run/ro", "tmpfs", MS_RDONLY, nullptr));
  auto obj = Parse(R"({"a": "b"})");
  EXPECT_EQ(-1, ZETOServiceCfgFileWrite("/run/ro/d/s.cfg", obj.get()));
  // The missing parent /run/ro/d cannot be made, so the error comes from ZETOFSMkdirP.
  EXPECT_TRUE(Sim().SyslogContains("ZETOFSMkdirP(/run/ro/d) failed. [0x3C00 fs_mkdir_p:"));
  // Here the parent exists, so the directory step passes; mkostemp then fails, which is reported
  // as VLIBC_ERR_OPEN.
  EXPECT_EQ(-1, ZETOServiceCfgFileWrite("/run/ro/s.cfg", obj.get()));
  EXPECT_EQ(VLIBC_ERR_OPEN, VLIBCErrGet());
  umount("/run/ro");
}

TEST_F(ServiceCfgFileWrite, RootObjectSetWritesTheFileOfTheKind) {
  Boot();
  auto obj = Parse(R"({"a": "b"})");
  ASSERT_EQ(0, ZETOServiceCfgRootObjectSet("s", obj.get(), SERVICECFG_KIND_OVERRIDE));
  EXPECT_EQ(R"({"a":"b"})", Text(ReadJson(svctest::OverridePath("s")).get()));
  ASSERT_EQ(0, ZETOServiceCfgRootObjectSet("s", obj.get(), SERVICECFG_KIND_RUNTIME));
  EXPECT_TRUE(zsim::Exists(RuntimePath("s")));
  ClearErr();
  // Kind 3 fails the path lookup, as in the path tests, so nothing is written.
  EXPECT_EQ(-1, ZETOServiceCfgRootObjectSet("s", obj.get(), 3));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_EQ(-1, ZETOServiceCfgRootObjectSet(nullptr, obj.get(), 1));
  EXPECT_EQ(-1, ZETOServiceCfgRootObjectSet("s", nullptr, 1));
}

// Two processes writing the same file over and over: a reader only ever
// sees one of the two documents whole, and one of them is left.
TEST_F(ServiceCfgFileWrite, ConcurrentWritersLeaveOneCompleteDocument) {
  Boot();
  const std::string path = RuntimePath("race");
  std::vector<std::string> docs;
  for (char c : {'x', 'y'}) {
    // Each document holds 2000 items of 30 characters, so it is large enough that a partial write
    // would show up as unparseable text.
    std::string doc = R"({"writer": ")" + std::string(1, c) + R"(", "custom": [)";
    for (int i = 0; i < 2000; ++i) doc += (i ? ",\"" : "\"") + std::string(30, c) + "\"";
    docs.push_back(doc + "]}");
  }
  std::set<std::string> texts;
  // Both documents are stored as compact text, so each read can be matched exactly against them.
  for (const auto& d : docs) texts.insert(Text(Parse(d).get()));

  std::vector<pid_t> writers;
  for (const auto& d : docs) {
    // Each child process has its own copy of the document and writes it 200 times.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      json_object* obj = json_tokener_parse(d.c_str());
      int failures = 0;
      for (int i = 0; i < 200; ++i) failures += ZETOServiceCfgFileWrite(path.c_str(), obj) != 0;
      json_object_put(obj);
      // The exit status is 0 only if all 200 writes succeeded.
      _exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  int reads = 0;
  std::vector<int> statuses(writers.size(), -1);
  for (bool running = true; running;) {
    // ReadJson yields null when the file is absent or does not parse.
    if (JsonPtr seen = ReadJson(path)) {
      ++reads;
      EXPECT_EQ(1u, texts.count(Text(seen.get())));
    } else {
      // Once the file exists a rename only ever replaces it whole.
      EXPECT_EQ(0, reads) << "a partial document was seen";
    }
    running = false;
    for (size_t i = 0; i < writers.size(); ++i) {
      // waitpid with WNOHANG answers 0 while the child still runs. The status is set back to -1 so
      // the child is polled again, and a reaped child is not waited for twice.
      if (statuses[i] == -1 && waitpid(writers[i], &statuses[i], WNOHANG) == 0) {
        statuses[i] = -1;
        running = true;
      }
    }
  }
  // A status of 0 means the child exited normally with no failed write.
  for (int status : statuses) EXPECT_EQ(0, status);
  JsonPtr last = ReadJson(path);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(1u, texts.count(Text(last.get())));
  // Neither writer left a temporary file behind.
  EXPECT_EQ(std::vector<std::string>{"race.cfg"}, Names("/run/zetoservice/service"));
  // Shows that the reads above overlapped the writers rather than seeing only the end state.
  EXPECT_GT(reads, 0);
}

}  // namespace
