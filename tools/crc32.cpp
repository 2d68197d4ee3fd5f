// The CRC comes from a maintained library: ISA-L's crc32_gzip_refl,
// libdeflate_crc32 or zlib's crc32_z, all the same CRC with the same
// running value. Files are mapped in bounded windows: summing the mapped
// page cache costs no copy, and each window is populated in one call instead
// of one fault per page.
#include "tools/crc32.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#if defined(ZETO_CRC_ISAL)
#include <isa-l/crc.h>
#elif defined(ZETO_CRC_DEFLATE)
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

std::uint32_t ZetoCrc32(std::uint32_t crc, const unsigned char* data, std::size_t len) {
  if (len == 0) return crc;
#if defined(ZETO_CRC_ISAL)
  return crc32_gzip_refl(crc, data, len);
#elif defined(ZETO_CRC_DEFLATE)
  return libdeflate_crc32(crc, data, len);
#else
  return static_cast<std::uint32_t>(crc32_z(crc, data, len));
#endif
}

const char* ZetoCrc32Library() {
#if defined(ZETO_CRC_ISAL)
  return "isal";
#elif defined(ZETO_CRC_DEFLATE)
  return "deflate";
#else
  return "zlib";
#endif
}

namespace {

// A file that shrinks under its mapping raises SIGBUS on the first page past
// its new end; the handler jumps back out of the sum while a mapping is
// being read, and leaves any other SIGBUS to the default action.
sigjmp_buf g_busJump;
volatile sig_atomic_t g_busArmed = 0;

void OnBus(int sig) {
  if (g_busArmed) siglongjmp(g_busJump, 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The state of a mapped sum; kept in memory so that it survives the jump.
struct Windows {
  int fd;
  std::uint64_t size;
  std::uint64_t done;
  std::uint32_t crc;
  void* map;
  std::size_t len;
};

__attribute__((noinline)) int SumWindows(Windows* w) {
  while (w->done < w->size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kZetoCrcWindow, w->size - w->done));
    void* p = mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, w->fd, static_cast<off_t>(w->done));
    if (p == MAP_FAILED) return errno;
    w->map = p;
    w->len = n;
    w->crc = ZetoCrc32(w->crc, static_cast<const unsigned char*>(p), n);
    w->map = nullptr;
    munmap(p, n);
    w->done += n;
  }
  return 0;
}

int SumReads(int fd, std::uint32_t* crc, std::uint64_t* size) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kZetoCrcBuffer]);
  if (!buf) return ENOMEM;
  std::uint32_t c = 0;
  std::uint64_t n = 0;
  for (;;) {
    ssize_t r = read(fd, buf.get(), kZetoCrcBuffer);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    c = ZetoCrc32(c, buf.get(), static_cast<std::size_t>(r));
    n += static_cast<std::uint64_t>(r);
  }
  *crc = c;
  *size = n;
  return 0;
}

}  // namespace

int ZetoCrc32Mapped(int fd, std::uint64_t size, std::uint32_t* crc) {
  Windows w{fd, size, 0, 0, nullptr, 0};
  struct sigaction onBus {}, previous {};
  onBus.sa_handler = OnBus;
  sigemptyset(&onBus.sa_mask);
  if (sigaction(SIGBUS, &onBus, &previous) != 0) return errno;
  int err;
  if (sigsetjmp(g_busJump, 1) == 0) {
    g_busArmed = 1;
    err = SumWindows(&w);
  } else {
    err = EIO;
  }
  g_busArmed = 0;
  sigaction(SIGBUS, &previous, nullptr);
  if (w.map != nullptr) munmap(w.map, w.len);
  if (err == 0) *crc = w.crc;
  return err;
}

int ZetoCrc32File(int fd, std::uint32_t* crc, std::uint64_t* size) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && lseek(fd, 0, SEEK_CUR) == 0) {
    const int err = ZetoCrc32Mapped(fd, static_cast<std::uint64_t>(st.st_size), crc);
    if (err == 0) {
      *size = static_cast<std::uint64_t>(st.st_size);
      return 0;
    }
    // A file that shrank is an answer; a file system that cannot map is read.
    if (err == EIO) return err;
  }
  return SumReads(fd, crc, size);
}
