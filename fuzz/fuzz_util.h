// Shared pieces of the fuzz programs: a scratch directory of the process and
// writing the input bytes to files in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zfuzz {

// The scratch directory of this process (created on first use under $TMPDIR
// or /tmp, removed with everything in it when the process exits).
const std::string& ScratchDir();

// ScratchDir() + "/" + name.
std::string ScratchPath(const std::string& name);

// Replaces path with exactly size bytes of data; aborts when that fails (a
// harness that cannot write its input would report nothing but noise).
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Removes every entry of ScratchDir() (not the directory itself).
void ClearScratch();

// The input as a NUL-terminated string (bytes after an embedded NUL are kept
// in the string but C callers see the text up to it).
std::string AsText(const uint8_t* data, size_t size);

}  // namespace zfuzz

// A broken property of the code under test: reported like a crash.
#define ZFUZZ_CHECK(cond)                                                         \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);    \
      abort();                                                                    \
    }                                                                             \
  } while (0)
