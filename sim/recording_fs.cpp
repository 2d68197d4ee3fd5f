// Serves a small FUSE file system from a forked child process, whose fixed-size files pass every
// write, zeroing request and fsync through to a backing image and record each one, in arrival
// order, in a per-file block log. Start opens the images and logs in the caller, then forks the
// server. The server enters a private mount namespace, mounts itself, and forks an opener. The
// opener opens every file through the mount and passes the descriptors back over a socket pair.
// The server's file table lives in globals set once in the child before the session loop starts,
// and every request handler reads them. Stop kills the server, which takes the mount and namespace
// with it.
#define FUSE_USE_VERSION 34
#include "sim/recording_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "sim/block_log.h"
#include "sim/sim_util.h"

namespace zsim {

namespace {

// The server's own state (it lives only in the child).
struct File {
  std::string name;
  util::Fd backing;
  std::uint64_t size = 0;
  BlockLogWriter log;
};
// Index i of this table is the file with inode kRoot + 1 + i. The order is the order of the images
// given to Start.
std::vector<File>* g_files = nullptr;
// A single read buffer reused by every OpRead. It only grows, up to the largest read, which is
// capped by the file size.
std::vector<char>* g_readBuf = nullptr;

constexpr fuse_ino_t kRoot = FUSE_ROOT_ID;
// Attribute and entry timeouts in seconds. Sizes and names never change while served, so the
// kernel may cache them for a day.
constexpr double kForever = 86400;
// Each FUSE write request carries at most 1 MiB. OpInit hands this value to the kernel.
constexpr unsigned kMaxWrite = 1u << 20;

// Maps an inode to its file, or returns null for the root, inode 0 or any inode past the table.
// Since FUSE_ROOT_ID is 1, with two files inode 2 is index 0, inode 3 is index 1, and inode 4
// gives 4 - 1 = 3 > 2, so null.
File* FileOf(fuse_ino_t ino) {
  if (ino <= kRoot || ino - kRoot > g_files->size()) return nullptr;
  return &(*g_files)[ino - kRoot - 1];
}

// Builds the attributes the kernel caches: a directory for the root, a regular file for anything
// else. Callers must have checked that a non-root inode exists, because f is used unchecked.
struct stat AttrOf(fuse_ino_t ino) {
  struct stat st{};
  st.st_ino = ino;
  if (ino == kRoot) {
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
  } else {
    const File* f = FileOf(ino);
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(f->size);
    st.st_blksize = 4096;
    // The block count rounds up to 512-byte units, so a 1000-byte image reports 2 blocks.
    st.st_blocks = static_cast<blkcnt_t>((f->size + 511) / 512);
  }
  return st;
}

// A request the log cannot take must not reach the image either: the
// server ends, and the kernel fails every later request.
[[noreturn]] void LogFailed(const File& f) {
  // Exiting without a reply means the request that failed to log is never acknowledged as done.
  dprintf(2, "zetosim-rec: cannot write the log of %s: %s\n", f.name.c_str(), std::strerror(errno));
  _exit(3);
}

void OpInit(void*, fuse_conn_info* conn) {
  // Without this limit, the loop device's large requests would be split into the library's
  // default-sized writes.
  conn->max_write = kMaxWrite;
  // Writes go through to the server at once, in the device's order.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

// The directory is flat: only names directly under the root resolve. The inode returned matches
// FileOf's mapping.
void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent != kRoot) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  for (std::size_t i = 0; i < g_files->size(); ++i) {
    if ((*g_files)[i].name != name) continue;
    fuse_entry_param e{};
    e.ino = kRoot + 1 + i;
    e.attr = AttrOf(e.ino);
    e.attr_timeout = e.entry_timeout = kForever;
    fuse_reply_entry(req, &e);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != kRoot && !FileOf(ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = AttrOf(ino);
  fuse_reply_attr(req, &st, kForever);
}

// The images have fixed sizes; only times and modes may be "set" (ignored).
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
  // The root and unknown inodes refuse every change.
  if (ino == kRoot || !FileOf(ino)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  // A size change is refused unless it names the current size, so truncate to the same length
  // succeeds as a no-op. Every other attribute change is answered with the unchanged attributes.
  if ((toSet & FUSE_SET_ATTR_SIZE) && static_cast<std::uint64_t>(attr->st_size) != FileOf(ino)->size) {
    fuse_reply_err(req, EPERM);
    return;
  }
  struct stat st = AttrOf(ino);
  fuse_reply_attr(req, &st, kForever);
}

// Opening the root as a file gives EISDIR, and any other unknown inode gives ENOENT.
void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!FileOf(ino)) {
    fuse_reply_err(req, ino == kRoot ? EISDIR : ENOENT);
    return;
  }
  // O_TRUNC would change a fixed size, so the open is refused outright.
  if (fi->flags & O_TRUNC) {
    fuse_reply_err(req, EPERM);
    return;
  }
  // Lets the kernel keep cached pages across opens. This is sound because every change to the
  // bytes arrives through this server.
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  File* f = FileOf(ino);
  if (!f) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Reads at or past the end, or at a negative offset, return zero bytes instead of an error.
  if (off < 0 || static_cast<std::uint64_t>(off) >= f->size) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  // The read is clipped to the file. With a size of 4096, an offset of 4000 and a request of 512,
  // only 96 bytes are read.
  size = static_cast<size_t>(std::min<std::uint64_t>(size, f->size - static_cast<std::uint64_t>(off)));
  if (g_readBuf->size() < size) g_readBuf->resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t r = pread(f->backing.get(), g_readBuf->data() + got, size - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    // A short backing file ends the loop early, and the reply then carries only the bytes actually
    // got.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  fuse_reply_buf(req, g_readBuf->data(), got);
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
  File* f = FileOf(ino);
  if (!f) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Writes may not grow the file: any part past the fixed size fails the whole request with
  // ENOSPC, before anything is written.
  if (off < 0 || static_cast<std::uint64_t>(off) + size > f->size) {
    fuse_reply_err(req, ENOSPC);
    return;
  }
  for (size_t done = 0; done < size;) {
    ssize_t w = pwrite(f->backing.get(), buf + done, size - done, off + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fuse_reply_err(req, w < 0 ? errno : EIO);
      return;
    }
    done += static_cast<size_t>(w);
  }
  // The log entry is appended only after the backing file holds every byte, and the kernel hears
  // of success only after the log took it. The log's order is therefore the order of completed
  // replies.
  if (!f->log.Append(BlockOp::Kind::Write, static_cast<std::uint64_t>(off), size, buf)) LogFailed(*f);
  fuse_reply_write(req, size);
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  File* f = FileOf(ino);
  if (!f) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // An fsync is recorded as a flush with no range and no data. The backing file itself is not
  // synced here.
  if (!f->log.Append(BlockOp::Kind::Flush, 0, 0, nullptr)) LogFailed(*f);
  fuse_reply_err(req, 0);
}

// A discard or write-zeroes of the loop device.
void OpFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info*) {
  File* f = FileOf(ino);
  if (!f) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  // Any unknown mode bit, an empty or negative range, or a range past the end is refused as
  // unsupported.
  const int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
  const int known = zeroing | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE;
  if ((mode & ~known) != 0 || off < 0 || len <= 0 ||
      static_cast<std::uint64_t>(off) + static_cast<std::uint64_t>(len) > f->size) {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  // Punch-hole and zero-range requests are both carried out as a size-keeping hole punch. The
  // range then reads back as zeros and is logged as a single zero op. A request carrying neither
  // bit succeeds without touching the image or the log.
  if (mode & zeroing) {
    if (fallocate(f->backing.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) != 0) {
      fuse_reply_err(req, errno);
      return;
    }
    if (!f->log.Append(BlockOp::Kind::Zero, static_cast<std::uint64_t>(off), static_cast<std::uint64_t>(len),
                       nullptr))
      LogFailed(*f);
  }
  fuse_reply_err(req, 0);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  if (ino != kRoot) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  // Entries: ".", "..", then the files; an entry's offset is the next one's index.
  const std::size_t count = 2 + g_files->size();
  // The kernel resumes at the offset of the last entry it kept. Starting at off skips what was
  // already returned, and an offset past count returns an empty buffer, which ends the listing.
  for (std::size_t i = static_cast<std::size_t>(off); i < count; ++i) {
    std::string name = i == 0 ? "." : i == 1 ? ".." : (*g_files)[i - 2].name;
    struct stat st{};
    // Inode kRoot + i - 1 for index i ≥ 2 matches the lookup mapping: index 2 is the first file,
    // kRoot + 1.
    st.st_ino = i < 2 ? kRoot : kRoot + i - 1;
    st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
    // When the next entry does not fit in what is left of the buffer, it is not added. The kernel
    // asks again from that entry's index.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

// Opens the files of the mounted file system and sends their descriptors
// to the caller of Start (a process of its own: the server must answer the
// lookups and opens).
void SendFiles(const std::string& mountPoint, int sock) {
  // Runs in the opener. Each open here becomes lookup and open requests that the server process
  // answers, which is why the opener cannot be the server.
  std::vector<int> fds;
  for (const File& f : *g_files) {
    int fd = ::open((mountPoint + "/" + f.name).c_str(), O_RDWR | O_CLOEXEC);
    // Any failed open ends the opener without sending. Start then sees the socket close with no
    // answer.
    if (fd < 0) _exit(2);
    fds.push_back(fd);
  }
  // One data byte, 'r', carries the descriptors. Start accepts the answer only when it reads
  // exactly that byte.
  char ok = 'r';
  iovec iov{&ok, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  // The exit status only reports whether the single byte was sent. The kernel reaps the opener
  // because SIGCHLD is ignored.
  _exit(sendmsg(sock, &msg, 0) == 1 ? 0 : 2);
}

[[noreturn]] void ServerMain(const std::string& mountPoint, int sock) {
  // A mount namespace of its own: the file system is seen only by the
  // server and its opener. The appliance's namespace then never holds a
  // mount of it, so that taking the appliance down (which writes its file
  // systems out through the loop devices) never waits for a server that
  // is itself leaving that namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
  // Only these ten operations are served. Every request without a handler gets the library's
  // default answer.
  fuse_lowlevel_ops ops{};
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.getattr = OpGetattr;
  ops.setattr = OpSetattr;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.fsync = OpFsync;
  ops.fallocate = OpFallocate;
  ops.readdir = OpReaddir;
  char arg0[] = "zetosim-rec", argO[] = "-o", argFs[] = "fsname=zetosim-rec,subtype=zetosim";
  char* argv[] = {arg0, argO, argFs, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  // The session is mounted before the opener is forked, so the opener's opens reach a live mount.
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!se || fuse_session_mount(se, mountPoint.c_str()) != 0) _exit(2);
  signal(SIGCHLD, SIG_IGN);  // the opener is reaped by the kernel
  const pid_t server = getpid();
  // The opener shares the server's namespace, so it sees the mount.
  const pid_t opener = fork();
  if (opener < 0) _exit(2);
  if (opener == 0) {
    // The opener dies with the server. Checking the parent's pid afterwards covers a server that
    // died before the death signal was armed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) _exit(2);
    SendFiles(mountPoint, sock);
  }
  ::close(sock);
  // Closing this end leaves the opener as the only holder of the server side. Once it exits,
  // Start's recvmsg sees the end of the stream. Requests are then served until the session ends,
  // normally by Stop's SIGKILL.
  fuse_session_loop(se);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  _exit(0);
}

// Closes every descriptor except stdin, stdout, stderr and those in keep. If /proc/self/fd cannot
// be opened, nothing is closed.
void CloseAllBut(const std::vector<int>& keep) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  // The numbers are collected before any close, so the listing is not changed while being read.
  // The directory's own descriptor is spared here and released by closedir.
  const int self = dirfd(d);
  for (int fd : fds) {
    bool kept = fd <= 2 || fd == self;
    for (int k : keep) kept = kept || k == fd;
    if (!kept) ::close(fd);
  }
  closedir(d);
}

}  // namespace

// A started server is killed when the object goes. Stop is a no-op for one never started.
RecordingFs::~RecordingFs() { Stop(); }

void RecordingFs::Start(const std::string& mountPoint, const std::vector<RecordedImage>& images) {
  if (images.empty()) util::Throw("the recording file system needs a file");
  if (pid_ >= 0) util::Throw("the recording file system is already served");
  // Opened here so that a bad path fails the caller, not the server.
  std::vector<File> opened;
  // The descriptors the server child must keep: each image and each log, plus its socket end added
  // later.
  std::vector<int> keep;
  for (const auto& img : images) {
    File f;
    f.name = img.name;
    f.backing.reset(::open(img.backing.c_str(), O_RDWR | O_CLOEXEC));
    if (!f.backing) util::ThrowErrno("open " + img.backing);
    struct stat st;
    if (fstat(f.backing.get(), &st) != 0) util::ThrowErrno("stat " + img.backing);
    f.size = static_cast<std::uint64_t>(st.st_size);
    // The log is replaced on each start, opened append-only, and is never a followed symlink.
    int logFd = ::open(img.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFd < 0) util::ThrowErrno("create " + img.log);
    keep.push_back(f.backing.get());
    keep.push_back(logFd);
    // The writer is given the log descriptor and the device size.
    f.log = BlockLogWriter(logFd, f.size);
    opened.push_back(std::move(f));
  }
  int sock[2];
  // A sequenced-packet pair keeps the one-byte answer and its descriptors together as one message.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock) != 0) util::ThrowErrno("socketpair");
  util::Fd answer(sock[0]), serverEnd(sock[1]);
  const pid_t parent = getpid();
  // Flushing stdio before the fork keeps buffered output from being written twice, once by each
  // process.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) util::ThrowErrno("fork");
  if (pid == 0) {
    // The server dies with its caller. The parent check covers a parent that died before the death
    // signal was armed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    prctl(PR_SET_NAME, "zetosim-rec");
    // Ignoring SIGINT keeps a terminal interrupt aimed at the caller's process group from ending
    // the server.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    keep.push_back(sock[1]);
    CloseAllBut(keep);
    // The server ends with _exit: these are never freed.
    g_files = new std::vector<File>(std::move(opened));
    // Both globals must be set before ServerMain, because every handler reads them.
    g_readBuf = new std::vector<char>();
    ServerMain(mountPoint, sock[1]);
  }
  // Dropping the parent's copy of the server end leaves the server and its opener as its only
  // holders.
  serverEnd.reset();
  opened.clear();  // the parent's copies of the images and logs
  // Recorded before waiting, so a failed start can be ended by Stop.
  pid_ = pid;
  pollfd p{answer.get(), POLLIN, 0};
  int n;
  // Waits at most 10 seconds for the answer, retrying only on EINTR. A timeout leaves n at 0,
  // which fails the start.
  while ((n = poll(&p, 1, 10000)) < 0 && errno == EINTR) {
  }
  char ok = 0;
  iovec iov{&ok, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * images.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  // MSG_CMSG_CLOEXEC gives the received descriptors close-on-exec, like those opened in this
  // process.
  if (n == 1 && recvmsg(answer.get(), &msg, MSG_CMSG_CLOEXEC) == 1 && ok == 'r') {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The number of descriptors comes from the control message length. The buffer was sized for
      // exactly images.size() of them.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      std::vector<int> fds(count);
      std::memcpy(fds.data(), CMSG_DATA(c), sizeof(int) * count);
      for (int fd : fds) files_.emplace_back(fd);
    }
  }
  // Anything short of one descriptor per image, in images order, is a failed start: the server is
  // killed before the throw.
  if (files_.size() != images.size()) {
    Stop();
    util::Throw("the recording file system did not start");
  }
}

void RecordingFs::Stop() noexcept {
  // The files are released before the kill. pid_ then returns to -1, so a second Stop only clears
  // the already empty list.
  files_.clear();
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace zsim
