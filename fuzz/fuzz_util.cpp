/*
 * Gives each fuzz process one scratch directory, made on the first ScratchDir call and removed at
 * exit, with helpers to build paths in it, write input bytes there and empty it between runs. It
 * also replaces the syslog entry points, so library logging formats into a local buffer and is
 * dropped.
 */
#include "fuzz/fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zfuzz {
namespace {

// Set once and never deleted, so the path stays valid when the atexit handler runs.
std::string* g_scratch = nullptr;

void RemoveScratch() {
  std::error_code ec;
  if (g_scratch != nullptr) std::filesystem::remove_all(*g_scratch, ec);
}

}  // namespace

const std::string& ScratchDir() {
  if (g_scratch == nullptr) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                        "/zfuzz.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which needs the writable string buffer.
    if (mkdtemp(templ.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    g_scratch = new std::string(templ);
    atexit(RemoveScratch);
  }
  return *g_scratch;
}

std::string ScratchPath(const std::string& name) { return ScratchDir() + "/" + name; }

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    abort();
  }
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes where it stopped; a result of 0 or
  // an error aborts.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      perror(path.c_str());
      abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void ClearScratch() {
  std::error_code ec;
  // Errors go to ec rather than throwing, so an unreadable directory just ends the loop; a failed
  // removal of one entry is ignored.
  for (std::filesystem::directory_iterator it(ScratchDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::string AsText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace zfuzz

// The libraries log every rejected line; millions of runs must not reach the
// system log. The message is still formatted, so a log call whose arguments
// do not fit its format is found like any other fault.
extern "C" void vsyslog(int, const char* fmt, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
}
extern "C" void syslog(int prio, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(prio, fmt, ap);
  va_end(ap);
}
// Fortified glibc builds call __syslog_chk; it goes to the same silent formatter.
extern "C" void __syslog_chk(int prio, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(prio, fmt, ap);
  va_end(ap);
}
