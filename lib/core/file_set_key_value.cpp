// Setting one key of a key-value file, replacing the file atomically.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {
constexpr size_t kTempNameSize = 4096;

// Everything one call holds; released on every way out. The temporary name
// is unlinked unless the rename consumed it.
struct Rewrite {
  FILE* in = nullptr;
  FILE* out = nullptr;
  int outFd = -1;
  char tempName[kTempNameSize] = {};
  bool tempExists = false;
  char* line = nullptr;
  size_t cap = 0;
  char* copy = nullptr;
  size_t copyCap = 0;
  ~Rewrite() {
    if (out != nullptr) {
      fclose(out);
    } else if (outFd >= 0) {
      close(outFd);
    }
    if (tempExists) unlink(tempName);
    if (in != nullptr) fclose(in);
    free(line);
    free(copy);
  }
};

// A file that did not exist: written directly with the default permissions.
int CreateNew(const char* path, const char* key, const char* value, const char* format,
              bool* appeared) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      *appeared = true;  // created by someone else meanwhile: rewrite it instead
      return 0;
    }
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  FILE* fp = fdopen(fd, "w");
  if (fp == nullptr) {
    close(fd);
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  bool ok = fprintf(fp, format, key, value) >= 0;
  ok = fflush(fp) == 0 && ok;
  ok = fsync(fileno(fp)) == 0 && ok;
  ok = fclose(fp) == 0 && ok;
  if (!ok) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  return 1;
}

int RewriteExisting(Rewrite& w, const char* path, const char* key, const char* value,
                    const char* format) {
  struct stat st;
  if (fstat(fileno(w.in), &st) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_STAT);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  int n = snprintf(w.tempName, sizeof w.tempName, "%s.XXXXXX", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof w.tempName) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  w.outFd = mkostemp(w.tempName, O_CLOEXEC);
  if (w.outFd < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  w.tempExists = true;
  w.out = fdopen(w.outFd, "w");
  if (w.out == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }

  bool replaced = false;
  bool endsInNewline = true;  // an empty file needs no separator
  ssize_t got;
  while ((got = getline(&w.line, &w.cap, w.in)) >= 0) {
    const size_t len = static_cast<size_t>(got);
    endsInNewline = len > 0 && w.line[len - 1] == '\n';
    const size_t textLen = strlen(w.line);
    if (textLen + 1 > w.copyCap) {
      char* grown = static_cast<char*>(realloc(w.copy, textLen + 1));
      if (grown == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
      }
      w.copy = grown;
      w.copyCap = textLen + 1;
    }
    memcpy(w.copy, w.line, textLen + 1);
    if (VLIBCFileLineKeyMatch(w.copy, key) != 1) {
      if (fwrite(w.line, 1, len, w.out) != len) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return -1;
      }
      continue;
    }
    if (replaced) continue;  // later lines with the same key are dropped
    replaced = true;
    // The key text as written in the line: after any leading '=', up to the
    // '=' that ends it, without the line terminator.
    char* keyText = w.copy + strspn(w.line, "=");
    size_t keyLen = strlen(keyText);
    if (keyLen > 0 && keyText[keyLen - 1] == '\n') keyText[keyLen - 1] = '\0';
    if (fprintf(w.out, format, keyText, value) < 0) {
      VLIBC_SET_ERR(VLIBC_ERR_WRITE);
      return -1;
    }
  }
  if (!feof(w.in)) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  if (!replaced) {
    if ((!endsInNewline && fputc('\n', w.out) == EOF) || fprintf(w.out, format, key, value) < 0) {
      VLIBC_SET_ERR(VLIBC_ERR_WRITE);
      return -1;
    }
  }

  if (fflush(w.out) != 0 || fsync(w.outFd) != 0 || fchown(w.outFd, st.st_uid, st.st_gid) != 0 ||
      fchmod(w.outFd, st.st_mode & 07777) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  FILE* out = w.out;
  w.out = nullptr;
  w.outFd = -1;
  if (fclose(out) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  if (rename(w.tempName, path) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_RENAME);
    return -1;
  }
  w.tempExists = false;
  return 1;
}
}  // namespace

int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format) {
  if (path == nullptr || key == nullptr || value == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  if (format == nullptr) format = VLIBC_KV_FORMAT;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Rewrite w;
    w.in = fopen(path, "re");
    if (w.in != nullptr) return RewriteExisting(w, path, key, value, format);
    // Only a missing file is created; one that exists but cannot be read
    // must never be replaced by a file holding just this key.
    if (errno != ENOENT) {
      VLIBC_SET_ERR(VLIBC_ERR_OPEN);
      return -1;
    }
    bool appeared = false;
    int ret = CreateNew(path, key, value, format, &appeared);
    if (!appeared) return ret;
  }
  VLIBC_SET_ERR(VLIBC_ERR_OPEN);
  return -1;
}
