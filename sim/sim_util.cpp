/*
 * Provides the simulator's host-side plumbing: errors raised as std::runtime_error with the errno
 * text, an owning descriptor wrapper, a SIGPIPE guard, and a way to run a program with piped input
 * and combined output. It also has helpers for files and directory trees. Failing system calls
 * throw through ThrowErrno, which reads errno when it is called, so it must run before any other
 * call can change errno. Fd closes what it owns on reset or destruction, so a descriptor held in
 * an Fd is closed when a later step throws. The tree helpers use lstat-style results, so symbolic
 * links are copied, read or removed as links and never followed.
 */
#include "sim/sim_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace zsim::util {

// errno is read here, so the caller must not make any other call between the failing one and this
// one.
void ThrowErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void Throw(const std::string& what) { throw std::runtime_error(what); }

// Keeps the previous SIGPIPE disposition in saved_ so the destructor can put it back exactly,
// whatever it was.
IgnoreSigpipe::IgnoreSigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &saved_);
}

IgnoreSigpipe::~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

// Closes the descriptor held so far before adopting the new one; reset() with no argument just
// closes and leaves the object empty (-1).
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Both pipes are close-on-exec, so after exec the child keeps only the dup2 copies on 0, 1 and 2.
// Standard output and standard error share one pipe, so their text is interleaved in the order the
// child wrote it. The result is the raw wait status, not the exit code.
int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) ThrowErrno("pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    ThrowErrno("pipe");
  }
  // The argument array is built before fork, so the child does not need to allocate before execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) ThrowErrno("fork");
  if (pid == 0) {
    // dup2 gives the new descriptors no close-on-exec flag, so these three survive execv while the
    // original pipe ends close.
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    // An ignored SIGPIPE would be inherited across exec, so the child gets the default back before
    // running the program.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    // Runs only when execv failed; the message goes into the output pipe, so the caller sees it in
    // the collected text along with status 127.
    dprintf(2, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // The child's ends must be closed first, or read would never see end of file. While the guard
  // lives, writing to a child that has stopped reading fails with EPIPE instead of killing this
  // process.
  IgnoreSigpipe guard;
  Fd in(inPipe[1]), out(outPipe[0]);
  size_t sent = 0;
  // With no input, stdin is closed at once, so the child sees end of file immediately.
  if (input.empty()) in.reset();
  std::string collected;
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    // Once the input side is closed, only the output pipe is polled (1 descriptor instead of 2). A
    // failure other than EINTR ends the loop, and the child is still reaped below.
    int n = poll(fds, in ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // POLLERR and POLLHUP also lead to a write, so a reader that went away shows up as a write
    // error and closes the input side. Input is closed after a failed write or after the last byte
    // is sent.
    if (in && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.get(), input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w < 0 || sent == input.size()) in.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      // End of file (all writers gone) or a read error ends collection.
      if (r <= 0) break;
      collected.append(buf, static_cast<size_t>(r));
    }
  }
  int status = 0;
  // Retries only on EINTR, so the child is always reaped before returning.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = collected;
  return status;
}

// A failure is anything but a normal exit with code 0, including death by a signal. The message
// shows the raw wait status; with the usual Linux encoding, exit code 1 shows as 256.
void RunOrThrow(const std::vector<std::string>& argv, const std::string& input) {
  std::string out;
  int st = RunProgram(argv, input, &out);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    Throw(cmd + " failed (status " + std::to_string(st) + "): " + out);
  }
}

// Loops over partial writes and retries EINTR; len 0 writes nothing.
void WriteAll(int fd, const void* data, size_t len, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(what);
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
}

// Parent directories are created first, but only for paths with a slash after the first character.
// fchmod sets the exact mode, because open's mode is reduced by the umask and does not change a
// file that already exists.
void WriteFileAt(const std::string& path, const std::string& content, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MkdirP(path.substr(0, slash));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) ThrowErrno("create " + path);
  WriteAll(fd.get(), content.data(), content.size(), "write " + path);
  if (fchmod(fd.get(), mode) != 0) ThrowErrno("chmod " + path);
}

// Returns false on open or read failure, leaving *out unchanged; on success *out holds the whole
// file, and an empty file gives an empty string.
bool ReadWhole(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  *out = std::move(s);
  return true;
}

// Creates each prefix that ends before a slash, then the whole path. For "a/b" it runs mkdir("a")
// and then mkdir("a/b"). The empty prefix of an absolute path is skipped, and existing directories
// (EEXIST) are accepted.
void MkdirP(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) ThrowErrno("mkdir " + cur);
  }
}

// Regular files, directories and symbolic links are copied; devices, FIFOs and sockets are
// skipped. Files that already exist under dst are truncated and rewritten.
void CopyTree(int dirFd, const std::string& dst) {
  MkdirP(dst);
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate is
  // used and the caller's dirFd stays open.
  int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) ThrowErrno("dup");
  DIR* d = fdopendir(dupFd);
  if (!d) {
    ::close(dupFd);
    ThrowErrno("opendir");
  }
  // The duplicate shares its position with dirFd, so the listing is rewound to start from the
  // first entry.
  rewinddir(d);
  try {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno("stat " + name);
      std::string target = dst + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!sub) ThrowErrno("open " + name);
        CopyTree(sub.get(), target);
        // A directory's mode is applied only after its contents are copied, so a mode without
        // write permission cannot stop the copy into it.
        chmod(target.c_str(), st.st_mode & 07777);
      } else if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        // readlinkat does not add a terminating NUL, so the target is built from the n bytes it
        // returned.
        ssize_t n = readlinkat(dirFd, name.c_str(), buf, sizeof buf);
        if (n < 0) ThrowErrno("readlink " + name);
        ::unlink(target.c_str());
        if (symlink(std::string(buf, static_cast<size_t>(n)).c_str(), target.c_str()) != 0)
          ThrowErrno("symlink " + target);
      } else if (S_ISREG(st.st_mode)) {
        Fd in(openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) ThrowErrno("open " + name);
        // The source mode given to open is reduced by the umask and ignored when the file exists,
        // so it is applied again with fchmod once the data is written.
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
        if (!out) ThrowErrno("create " + target);
        char buf[1 << 16];
        for (;;) {
          ssize_t r = ::read(in.get(), buf, sizeof buf);
          if (r < 0) ThrowErrno("read " + name);
          if (r == 0) break;
          WriteAll(out.get(), buf, static_cast<size_t>(r), "write " + target);
        }
        fchmod(out.get(), st.st_mode & 07777);
      }
    }
  } catch (...) {
    // Closes the directory stream, which also closes the duplicated descriptor, before the error
    // goes on.
    closedir(d);
    throw;
  }
  closedir(d);
}

namespace {
// Names are gathered and the stream closed before recursing, so no directory stream stays open
// while deeper levels are read. An entry that fails lstat is skipped. lost+found is skipped only
// at the top level (empty prefix). Keys are relative paths, for example "sub/file". Symbolic links
// map to "-> " plus their target, and other file types are left out.
void ReadTreeInto(const std::string& dir, const std::string& prefix,
                  std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) ThrowErrno("opendir " + dir);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (prefix.empty() && n == "lost+found") continue;
      ReadTreeInto(p, prefix + n + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      std::string content;
      if (!ReadWhole(p, &content)) ThrowErrno("read " + p);
      (*out)[prefix + n] = std::move(content);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = readlink(p.c_str(), buf, sizeof buf);
      (*out)[prefix + n] = "-> " + std::string(buf, k > 0 ? static_cast<size_t>(k) : 0);
    }
  }
}
}  // namespace

// Returns relative name to content for the whole tree; a read failure on a regular file throws.
std::map<std::string, std::string> ReadTree(const std::string& dir) {
  std::map<std::string, std::string> out;
  ReadTreeInto(dir, "", &out);
  return out;
}

// The output gets the full size first, so holes before, between and after the data extents stay
// unallocated. Each data extent is then copied to the same offset. For a 1 MiB file with data only
// at 0-4096 and 524288-528384, two extents are copied and the rest stays a hole. O_NOFOLLOW makes
// the open fail if `to` is a symbolic link.
void CopySparse(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) ThrowErrno("open " + from);
  struct stat st;
  if (fstat(in.get(), &st) != 0) ThrowErrno("stat " + from);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) ThrowErrno("create " + to);
  if (ftruncate(out.get(), st.st_size) != 0) ThrowErrno("truncate " + to);
  off_t at = 0;
  for (;;) {
    // SEEK_DATA finds the next extent at or after `at`, and SEEK_HOLE finds where that extent
    // ends.
    off_t data = lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      ThrowErrno("seek " + from);
    }
    off_t hole = lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) ThrowErrno("seek " + from);
    off_t src = data, dst = data;
    bool plain = false;  // across file-system types the kernel does not copy
    while (src < hole && !plain) {
      // copy_file_range advances src and dst itself. The errors listed here switch to the
      // pread/pwrite path, which continues from wherever src stopped.
      ssize_t n = copy_file_range(in.get(), &src, out.get(), &dst, static_cast<size_t>(hole - src), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) plain = true;
      else if (n < 0) ThrowErrno("copy " + from + " to " + to);
      else if (n == 0) break;
    }
    char buf[1 << 16];
    while (plain && src < hole) {
      // Copies at most one 64 KiB buffer per pass, at the same offset in both files; end of file
      // or an error here throws.
      ssize_t r = pread(in.get(), buf, static_cast<size_t>(std::min<off_t>(hole - src, sizeof buf)), src);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ThrowErrno("read " + from);
      for (ssize_t done = 0; done < r;) {
        ssize_t w = pwrite(out.get(), buf + done, static_cast<size_t>(r - done), src + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ThrowErrno("write " + to);
        done += w;
      }
      src += r;
    }
    at = hole;
  }
}

// A missing path returns silently. lstat means a symbolic link is unlinked, never followed into.
// Directories are emptied depth-first before rmdir.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
      for (const auto& n : names) RemoveTree(path + "/" + n);
    }
    if (::rmdir(path.c_str()) != 0) ThrowErrno("rmdir " + path);
  } else if (::unlink(path.c_str()) != 0) {
    ThrowErrno("unlink " + path);
  }
}

// Lowercase hexadecimal with a 0x prefix and no padding; 255 gives "0xff".
std::string Hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace zsim::util
