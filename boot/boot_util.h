// Small private helpers of the boot units: owned descriptors and streams,
// and the shell runner whose raw status the boot units log and answer.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/core/proc_child.h"
#include "lib/core/shell_quote.h"

namespace zboot {

// An open file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes now; answers close's answer (0 when nothing was open).
  int Close() {
    int rc = fd_ >= 0 ? close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// A stdio stream, closed when it goes out of scope.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FILE* fp) : fp_(fp) {}
  ~UniqueFile() { Reset(); }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  FILE* get() const { return fp_; }
  bool ok() const { return fp_ != nullptr; }
  // Closes now; answers fclose's answer (0 when nothing was open).
  int Reset() {
    int rc = 0;
    if (fp_ != nullptr) rc = fclose(fp_);
    fp_ = nullptr;
    return rc;
  }

 private:
  FILE* fp_ = nullptr;
};

inline std::string Q(const std::string& s) { return VLIBCShellQuote(s); }

inline std::string Join(const std::string& a, const std::string& b) { return a + "/" + b; }

}  // namespace zboot
