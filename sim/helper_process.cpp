/*
 * Forks a child process that copies everything arriving on a log datagram socket, a FIFO and a pty
 * master into an anonymous shared mapping that the parent reads. Start maps and constructs
 * HelperShared before forking, so both processes see the same pages. The parent keeps the write
 * end of a control pipe and the read end of an acknowledgement pipe. Sync sends one byte and waits
 * for the child to echo it, which happens only after a fresh drain of all three sources. Stop
 * closes both pipes, then kills and reaps the child, and the destructor calls Stop before
 * unmapping.
 */
#include "sim/helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace zsim {

namespace {

// Collects the numbers first and closes afterwards, so readdir never walks a directory whose
// entries are changing; the directory's own descriptor is left for closedir.
void CloseAllBut(const std::vector<int>& keep) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    fds.push_back(std::atoi(e->d_name));
  }
  int self = dirfd(d);
  for (int fd : fds) {
    if (fd <= 2 || fd == self) continue;
    bool kept = false;
    for (int k : keep) kept = kept || k == fd;
    if (!kept) ::close(fd);
  }
  closedir(d);
}

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Each datagram becomes a frame of a 4-byte length followed by its bytes, assembled in buf so one
// memcpy places it. A frame that would pass kSyslogCap is only counted in syslogDropped, so a
// later, smaller one may still fit. The release store publishes the bytes before the new length,
// and the loop ends on EAGAIN or any other error.
void DrainLog(int sock, HelperShared* sh) {
  static char buf[65536 + 4];
  for (;;) {
    ssize_t n = recv(sock, buf + 4, 65536, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::uint32_t len = static_cast<std::uint32_t>(n);
    std::memcpy(buf, &len, 4);
    std::uint64_t at = sh->syslogLen.load(std::memory_order_relaxed);
    if (at + 4 + len > HelperShared::kSyslogCap) {
      sh->syslogDropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::memcpy(sh->syslog + at, buf, 4 + len);
    sh->syslogLen.store(at + 4 + len, std::memory_order_release);
  }
}

// Each '1' raises installCount and each '0' lowers it; bytes past kFlagCap still change the count
// but are no longer stored.
void DrainFifo(int fd, HelperShared* sh) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::uint64_t at = sh->flagLen.load(std::memory_order_relaxed);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '1') sh->installCount.fetch_add(1, std::memory_order_relaxed);
      if (buf[i] == '0') sh->installCount.fetch_sub(1, std::memory_order_relaxed);
      if (at < HelperShared::kFlagCap) sh->flagBytes[at++] = buf[i];
    }
    sh->flagLen.store(at, std::memory_order_release);
  }
}

void DrainPty(int fd, HelperShared* sh) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::uint64_t at = sh->serialLen.load(std::memory_order_relaxed);
    // The copy is clamped to the room left: at = 1048570 and n = 100 give take = 6, and the
    // remaining 94 bytes are lost.
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), HelperShared::kSerialCap - at);
    std::memcpy(sh->serial + at, buf, take);
    sh->serialLen.store(at + take, std::memory_order_release);
  }
}

// Every wakeup drains all three sources, whichever descriptor fired. End of file on ctl means the
// parent closed its end, so the child exits with status 0.
[[noreturn]] void HelperMain(int ctl, int ack, int logSock, int fifo, int pty, HelperShared* sh) {
  for (;;) {
    pollfd fds[4] = {{ctl, POLLIN, 0}, {logSock, POLLIN, 0}, {fifo, POLLIN, 0}, {pty, POLLIN, 0}};
    int n = poll(fds, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    DrainLog(logSock, sh);
    DrainFifo(fifo, sh);
    DrainPty(pty, sh);
    if (fds[0].revents & POLLIN) {
      char req[64];
      ssize_t r = ::read(ctl, req, sizeof req);
      if (r <= 0) _exit(0);
      // Data sent before the request may still be on its way into a queue
      // (the pty's flip buffer): a second pass takes it in.
      DrainLog(logSock, sh);
      DrainFifo(fifo, sh);
      DrainPty(pty, sh);
      if (::write(ack, req, static_cast<size_t>(r)) != r) _exit(1);
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      _exit(0);
    }
  }
}

}  // namespace

Helper::~Helper() {
  Stop();
  if (shared_) munmap(shared_, sizeof(HelperShared));
}

void Helper::Start(int logSock, int fifo, int ptyMaster, int ptySlave) {
  void* mem = mmap(nullptr, sizeof(HelperShared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) util::ThrowErrno("mmap");
  // The parentheses value-initialize the structure, so every length and counter starts at zero.
  shared_ = new (mem) HelperShared();
  int ctl[2], ack[2];
  if (pipe2(ctl, O_CLOEXEC) != 0) util::ThrowErrno("pipe");
  if (pipe2(ack, O_CLOEXEC) != 0) {
    ::close(ctl[0]);
    ::close(ctl[1]);
    util::ThrowErrno("pipe");
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) util::ThrowErrno("fork");
  if (pid == 0) {
    // The getppid check covers a parent that died between fork and prctl, when the death signal
    // would never come.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    prctl(PR_SET_NAME, "zetosim-helper");
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    CloseAllBut({ctl[0], ack[1], logSock, fifo, ptyMaster, ptySlave});
    SetNonBlocking(fifo);
    SetNonBlocking(ptyMaster);
    HelperMain(ctl[0], ack[1], logSock, fifo, ptyMaster, shared_);
  }
  ::close(ctl[0]);
  ::close(ack[1]);
  ctl_.reset(ctl[1]);
  ack_.reset(ack[0]);
  pid_ = pid;
}

void Helper::Sync() {
  if (pid_ < 0) util::Throw("the appliance's helper process is not running");
  util::IgnoreSigpipe guard;
  char c = 's';
  if (::write(ctl_.get(), &c, 1) != 1) util::ThrowErrno("the appliance's helper process is gone");
  pollfd p{ack_.get(), POLLIN, 0};
  for (;;) {
    // Gives up after 20 seconds without an answer.
    int n = poll(&p, 1, 20000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) util::Throw("the appliance's helper process does not answer");
    break;
  }
  if (::read(ack_.get(), &c, 1) != 1) util::Throw("the appliance's helper process is gone");
}

void Helper::Stop() {
  if (pid_ < 0) return;
  ctl_.reset();
  ack_.reset();
  kill(pid_, SIGKILL);
  int st;
  // Retries only on EINTR, so the killed child is reaped and leaves no zombie.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace zsim
