// Small helpers of the simulator itself (not for tests).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zsim::util {

// Throws std::runtime_error with "what: strerror(errno)".
[[noreturn]] void ThrowErrno(const std::string& what);
[[noreturn]] void Throw(const std::string& what);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// SIGPIPE ignored while it lives (writes to a closed pipe answer EPIPE).
class IgnoreSigpipe {
 public:
  IgnoreSigpipe();
  ~IgnoreSigpipe();
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction saved_;
};

// Runs a host program (absolute path) and waits; stdin from `input`. Answers
// the raw wait status and the combined output.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output);
// RunProgram that throws with the output when the program fails.
void RunOrThrow(const std::vector<std::string>& argv, const std::string& input = {});

// Writes everything; a failure throws "<what>: <errno text>".
void WriteAll(int fd, const void* data, size_t len, const std::string& what = "write");
void WriteFileAt(const std::string& path, const std::string& content, mode_t mode);
bool ReadWhole(const std::string& path, std::string* out);
void MkdirP(const std::string& path, mode_t mode = 0755);
// Recursive copy of the tree below dirFd into dst (regular files, dirs, links).
void CopyTree(int dirFd, const std::string& dst);
// Files below dir: relative name -> bytes (directories themselves left out).
std::map<std::string, std::string> ReadTree(const std::string& dir);
// Copies the file `from` to `to` (replaced, mode 0600): only its data,
// holes stay holes.
void CopySparse(const std::string& from, const std::string& to);
// Recursive removal; missing is fine.
void RemoveTree(const std::string& path);

std::string Hex(std::uint64_t v);

}  // namespace zsim::util
