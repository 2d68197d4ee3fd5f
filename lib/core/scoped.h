// Owners of the resources a function holds for a while: a descriptor, a
// stdio stream, a pipe stream to a program, "change back into this
// directory" and "unmount this". Each gives its resource back when it goes
// out of scope; descriptors and streams opened through them are
// close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

// An open file descriptor, closed when it goes out of scope.
class VLIBCUniqueFd {
 public:
  VLIBCUniqueFd() = default;
  explicit VLIBCUniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~VLIBCUniqueFd() { Reset(); }
  VLIBCUniqueFd(VLIBCUniqueFd&& o) noexcept : fd_(o.Release()) {}
  VLIBCUniqueFd& operator=(VLIBCUniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  VLIBCUniqueFd(const VLIBCUniqueFd&) = delete;
  VLIBCUniqueFd& operator=(const VLIBCUniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the descriptor held and holds fd instead.
  void Reset(int fd = -1);
  // Closes now; close's answer (0 when nothing was open).
  int Close();
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added.
VLIBCUniqueFd VLIBCOpenFd(const char* path, int flags, mode_t mode = 0);

// A stdio stream, closed when it goes out of scope.
class VLIBCUniqueFile {
 public:
  VLIBCUniqueFile() = default;
  explicit VLIBCUniqueFile(FILE* fp) : fp_(fp) {}
  ~VLIBCUniqueFile() { Close(); }
  VLIBCUniqueFile(VLIBCUniqueFile&& o) noexcept : fp_(o.fp_) { o.fp_ = nullptr; }
  VLIBCUniqueFile& operator=(VLIBCUniqueFile&& o) noexcept;
  VLIBCUniqueFile(const VLIBCUniqueFile&) = delete;
  VLIBCUniqueFile& operator=(const VLIBCUniqueFile&) = delete;

  FILE* get() const { return fp_; }
  bool ok() const { return fp_ != nullptr; }
  // Closes now; fclose's answer (0 when nothing was open).
  int Close();

 private:
  FILE* fp_ = nullptr;
};

// fopen(3) with close-on-exec ("e") added to mode.
VLIBCUniqueFile VLIBCOpenFile(const char* path, const char* mode);

// A stream of VLIBCProcPopen*: closed, and its program waited for, when it
// goes out of scope.
class VLIBCPipeStream {
 public:
  explicit VLIBCPipeStream(FILE* fp) : fp_(fp) {}
  ~VLIBCPipeStream() { Close(); }
  VLIBCPipeStream(const VLIBCPipeStream&) = delete;
  VLIBCPipeStream& operator=(const VLIBCPipeStream&) = delete;

  FILE* get() const { return fp_; }
  // VLIBCProcPclose's answer (the raw wait status, -1 on failure); 0 when
  // nothing is open.
  int Close();

 private:
  FILE* fp_;
};

// Records a working directory and changes back into it: on ChangeBack(), or
// on scope exit when that was not done yet.
class VLIBCCwdKeeper {
 public:
  VLIBCCwdKeeper() = default;
  ~VLIBCCwdKeeper() { ChangeBack(); }
  VLIBCCwdKeeper(const VLIBCCwdKeeper&) = delete;
  VLIBCCwdKeeper& operator=(const VLIBCCwdKeeper&) = delete;

  // Records the current directory in place of one recorded before. false
  // with errno (the one recorded before stays then).
  bool Record();
  // Changes back into the recorded directory, which is then forgotten.
  // false with errno (EBADF: nothing recorded).
  bool ChangeBack();
  // Forgets the recorded directory without changing back.
  void Forget();
  // The recorded directory's path, for messages ("" when unknown).
  const std::string& path() const { return path_; }

 private:
  VLIBCUniqueFd fd_;
  std::string path_;
};

// Unmounts a path on scope exit through the given unmount function, unless
// released or made inactive.
class VLIBCUnmountGuard {
 public:
  using Unmount = int (*)(const char* path);
  VLIBCUnmountGuard(const char* path, Unmount unmount, bool active = true)
      : path_(path), unmount_(unmount), active_(active) {}
  ~VLIBCUnmountGuard() { Release(); }
  VLIBCUnmountGuard(const VLIBCUnmountGuard&) = delete;
  VLIBCUnmountGuard& operator=(const VLIBCUnmountGuard&) = delete;

  // Unmounts now (once); the unmount function's answer, 0 when inactive.
  int Release() {
    if (!active_) return 0;
    active_ = false;
    return unmount_(path_);
  }

 private:
  const char* path_;
  Unmount unmount_;
  bool active_;
};
