// Small helpers for the tests of the key-value and error-log functions: a
// private temporary directory and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtest {

// Owns a fresh directory under the test framework's temporary directory while it lives. Copying is
// deleted, so exactly one destructor removes it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "kvtest.XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer and returns that buffer. A failure is
    // recorded as a test failure and leaves path_ empty.
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      // An empty path, left by a failed mkdtemp, skips the removal. The path is put in single
      // quotes for the shell.
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the whole content. Because this function returns void, ASSERT_TRUE leaves only this
// helper, not the calling test.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Reads every byte. When nothing can be read, the result is an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat is used, so a dangling symbolic link still counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace kvtest
