// The checksum manifest: sampling, verification, the single-file writer and
// the composition of manifests from the lines of another one.
#include "boot/boot_cksum.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot/boot_lock.h"
#include "boot/boot_util.h"
#include "lib/core/file_path_join.h"
#include "lib/core/scoped.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_proc.h"

namespace {

// Joined paths longer than this are refused: a cut one names another file.
constexpr size_t kPathMax = 255;

// The tool is started with "-o 3" and the path, and its output is read back through the returned
// stream.
FILE* ToolOpen(const ZETO_CKSUM_ENV* env, const char* path) {
  return VLIBCProcPopen(env->szTool, "r", "-o", "3", path, nullptr);
}

// Sampling with the key of a manifest (verifying: the key must give a
// non-negative offset) or, with blWrite, a random offset.
int Sample(const char* path, int64_t key, bool blWrite, ZETO_CKSUM_PLAN* plan) {
  // lstat() keeps a link from being followed; links, devices, FIFOs and empty files get a plan
  // with nothing to read.
  struct stat st;
  if (lstat(path, &st) != 0) return ZETO_CKSUM_ERR_LSTAT;
  // random() is called only when writing, so verification is deterministic.
  const long rnd = blWrite ? random() : 0;
  // Writing chooses the offset (negative key). A negative key read from a
  // manifest chooses nothing: taken as 0 it gives a negative offset for
  // every file whose sample depends on the key.
  if (blWrite) {
    key = -1;
  } else if (key < 0) {
    key = 0;
  }
  const int rc = ZETOCksumSamplePlan(st.st_mode, st.st_size, key, rnd, plan);
  if (rc != 0) return rc;
  if (plan->readLen == 0) return 0;
  VLIBCUniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ZETO_CKSUM_ERR_OPEN;
  if (lseek(fd.get(), plan->offset, SEEK_SET) == (off_t)-1) return ZETO_CKSUM_ERR_SEEK;
  unsigned char buf[4];
  int got = 0;
  // The loop survives short reads and EINTR. Reaching end of file before readLen bytes is an
  // error.
  while (got < plan->readLen) {
    ssize_t n = read(fd.get(), buf + got, plan->readLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (int)n;
  }
  if (got < plan->readLen) return ZETO_CKSUM_ERR_READ;
  int64_t sum = 0;
  // The sample sum adds unsigned byte values: bytes 1, 2, 3, 4 give 10.
  for (int i = 0; i < got; ++i) sum += buf[i];
  plan->sum = sum;
  return 0;
}

// Partial writes continue from where they stopped. A write returning 0 counts as failure, so the
// loop cannot spin forever.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Fills a fresh temporary file with the checksum tool's line for path. The
// file is created anew each time (whatever stood at its name goes first,
// a link is never followed) and stays open in *tmp for the comparison.
int TmpFill(const ZETO_CKSUM_ENV* env, const char* path, const struct stat& st, VLIBCUniqueFd* tmp) {
  *tmp = VLIBCUniqueFd(VLIBCFilePrivateCreate(env->szTmp, O_RDWR, 0666));
  if (!tmp->ok()) return ZETO_CKSUM_ERR_SYSTEM;
  // Devices and FIFOs are never handed to the tool and get the fixed line "0 0". A link gets "0"
  // and its lstat size.
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (!WriteAll(tmp->get(), "0 0\n", 4)) return ZETO_CKSUM_ERR_SYSTEM;
  } else if (S_ISLNK(st.st_mode)) {
    char line[64];
    int n = snprintf(line, sizeof line, "0 %ld\n", (long)st.st_size);
    if (!WriteAll(tmp->get(), line, (size_t)n)) return ZETO_CKSUM_ERR_SYSTEM;
  } else {
    // The tool's whole output is copied unchanged, and a non-zero close status fails the fill.
    VLIBCPipeStream tool(ToolOpen(env, path));
    if (tool.get() == nullptr) return ZETO_CKSUM_ERR_SYSTEM;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tool.get())) > 0) {
      if (!WriteAll(tmp->get(), buf, n)) return ZETO_CKSUM_ERR_COPY;
    }
    if (tool.Close() != 0) return ZETO_CKSUM_ERR_SYSTEM;
  }
  return 0;
}

// Compares the first line of the temporary file with the manifest line.
int TmpCompare(const VLIBCUniqueFd& tmp, const ZETO_CKSUM_LINE& line) {
  char first[ZETO_CKSUM_LINE_MAX + 1] = {0};
  ssize_t got = 0;
  for (;;) {
    // pread() at offset 0 reads the start even though the descriptor's position is at the end
    // after filling.
    got = pread(tmp.get(), first, sizeof first - 1, 0);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) return ZETO_CKSUM_ERR_OPEN;
  if (got == 0) return ZETO_CKSUM_ERR_FORMAT;
  first[got] = '\0';
  if (char* nl = strchr(first, '\n')) nl[1] = '\0';
  return ZETOCksumCompareLine(first, line.szCksum, line.szSize);
}

// Checks one file against one manifest line: the tool's checksum and size,
// the sample. Answers 0 or an error code; *plan holds the sample.
int VerifyFile(const ZETO_CKSUM_ENV* env, const char* path, const ZETO_CKSUM_LINE& line, int64_t key,
               ZETO_CKSUM_PLAN* plan) {
  // The order is the tool line into the temporary file, then the sample, then the sample sum and
  // size against the line's sum and size fields, and last the tool line against the checksum and
  // size fields.
  struct stat st;
  if (lstat(path, &st) != 0) return ZETO_CKSUM_ERR_LSTAT;
  VLIBCUniqueFd tmp;
  int rc = TmpFill(env, path, st, &tmp);
  if (rc != 0) return rc;
  rc = Sample(path, key, false, plan);
  if (rc != 0) return rc;
  if (plan->sum != strtol(line.szSum, nullptr, 10) || plan->size != strtol(line.szSize, nullptr, 10)) {
    return ZETO_CKSUM_ERR_FORMAT;
  }
  return TmpCompare(tmp, line);
}

// The name field of a file line ("" for a trailer or a line without one).
std::string NameField(const std::string& line) {
  // The two numeric fields are skipped, and the third field is the name.
  if (line.empty() || line[0] == '#') return "";
  const char* c = line.c_str();
  char field[ZETO_CKSUM_NAME_MAX + 1];
  ZETOCksumNextField(&c, field, ZETO_CKSUM_NUM_MAX);
  ZETOCksumNextField(&c, field, ZETO_CKSUM_NUM_MAX);
  if (ZETOCksumNextField(&c, field, ZETO_CKSUM_NAME_MAX) == 0) return "";
  return field;
}

const ZETO_CKSUM_ENV kDefaultEnv = {ZETO_CKSUM_TOOL, ZETO_CKSUM_TMP};

}  // namespace

const ZETO_CKSUM_ENV* ZETOCksumEnvDefault(void) { return &kDefaultEnv; }

// On write, the offset comes from the random number modulo size; negative values are mapped to
// -(rnd+1) first, so LONG_MIN cannot overflow. On verify, the offset is key - size, because the
// writer stores size plus offset as the key. Example: size 1000, offset 250, stored key 1250, and
// 1250 - 1000 gives 250 again. A key below size gives a negative offset and an error.
int ZETOCksumSamplePlan(mode_t mode, int64_t size, int64_t key, long rnd, ZETO_CKSUM_PLAN* p) {
  *p = ZETO_CKSUM_PLAN{0, 0, 0, 0};
  if (S_ISBLK(mode)) {
    *p = {0, 117, 2552, 0};
    return 0;
  }
  if (S_ISCHR(mode)) {
    *p = {0, 130, 1814, 0};
    return 0;
  }
  if (S_ISFIFO(mode)) {
    *p = {0, 51, 1824, 0};
    return 0;
  }
  if (size <= 0) {
    *p = {0, 0, 2767, 0};
    return 0;
  }
  p->size = size;
  int64_t offset = key >= 0 ? key - size : (int64_t)(rnd < 0 ? -(rnd + 1) : rnd) % size;
  if (offset < 0) return ZETO_CKSUM_ERR_OFFSET;
  // For a link nothing is read: the offset itself serves as the sum.
  if (S_ISLNK(mode)) {
    p->offset = offset;
    p->sum = offset;
    return 0;
  }
  // With fewer than four bytes after the offset, it moves back. Size 10 with offset 8 becomes 4;
  // size 6 with offset 3 becomes 2; size 3 becomes 0. Applying the shift again to an offset it
  // produced leaves it unchanged, so the stored key reaches the same bytes at verification.
  if (offset + 3 >= size) {
    if (offset <= 3) {
      offset = size < 4 ? 0 : size - 4;
    } else {
      offset -= 4;
    }
  }
  p->offset = offset;
  p->readLen = size < 4 ? (int)size : 4;
  return 0;
}

// Leading blanks and tabs are skipped. At most maxLen bytes are copied, so szField needs maxLen +
// 1. A longer field leaves the cursor inside it, and the next call reads the rest. An answer of 0
// means no field.
int ZETOCksumNextField(const char** ppCursor, char* szField, int maxLen) {
  const char* c = *ppCursor;
  while (*c == ' ' || *c == '\t') ++c;
  int n = 0;
  while (n < maxLen && *c != '\0' && *c != ' ' && *c != '\t' && *c != '\n') szField[n++] = *c++;
  szField[n] = '\0';
  *ppCursor = c;
  return n;
}

// The five fields are read in order: checksum, size, name, key, sum. Names are split at blanks, so
// a name containing one cannot be parsed.
int ZETOCksumLineParse(const char* szLine, ZETO_CKSUM_LINE* pLine) {
  if (szLine == nullptr || pLine == nullptr) return ZETO_CKSUM_ERR_FORMAT;
  const char* c = szLine;
  if (ZETOCksumNextField(&c, pLine->szCksum, ZETO_CKSUM_NUM_MAX) == 0 ||
      ZETOCksumNextField(&c, pLine->szSize, ZETO_CKSUM_NUM_MAX) == 0 ||
      ZETOCksumNextField(&c, pLine->szName, ZETO_CKSUM_NAME_MAX) == 0 ||
      ZETOCksumNextField(&c, pLine->szKey, ZETO_CKSUM_NUM_MAX) == 0 ||
      ZETOCksumNextField(&c, pLine->szSum, ZETO_CKSUM_NUM_MAX) == 0) {
    return ZETO_CKSUM_ERR_FORMAT;
  }
  return 0;
}

// After '#' come the marker and three totals, which must equal the running sums of size, key and
// sum over the file lines before it.
int ZETOCksumTrailerCheck(const char* szLine, int64_t sumSize, int64_t sumKey, int64_t sumSum) {
  if (szLine == nullptr || szLine[0] != '#') return ZETO_CKSUM_ERR_FORMAT;
  const char* c = szLine + 1;
  char marker[ZETO_CKSUM_NUM_MAX + 1];
  char num[3][ZETO_CKSUM_NUM_MAX + 1];
  if (ZETOCksumNextField(&c, marker, ZETO_CKSUM_NUM_MAX) == 0 ||
      strcmp(marker, ZETO_CKSUM_MARKER) != 0) {
    return ZETO_CKSUM_ERR_FORMAT;
  }
  for (auto& n : num) {
    if (ZETOCksumNextField(&c, n, ZETO_CKSUM_NUM_MAX) == 0) return ZETO_CKSUM_ERR_FORMAT;
  }
  if (strtol(num[0], nullptr, 10) != sumSize || strtol(num[1], nullptr, 10) != sumKey ||
      strtol(num[2], nullptr, 10) != sumSum) {
    return ZETO_CKSUM_ERR_FORMAT;
  }
  return 0;
}

// Only the tool line's first two fields are compared, and as text: "012" does not match "12".
int ZETOCksumCompareLine(const char* szToolLine, const char* szCksum, const char* szSize) {
  if (szToolLine == nullptr || szCksum == nullptr || szSize == nullptr) return ZETO_CKSUM_ERR_FORMAT;
  const char* c = szToolLine;
  char f1[ZETO_CKSUM_NUM_MAX + 1];
  char f2[ZETO_CKSUM_NUM_MAX + 1];
  ZETOCksumNextField(&c, f1, ZETO_CKSUM_NUM_MAX);
  ZETOCksumNextField(&c, f2, ZETO_CKSUM_NUM_MAX);
  if (strcmp(f1, szCksum) != 0 || strcmp(f2, szSize) != 0) return ZETO_CKSUM_ERR_FORMAT;
  return 0;
}

// A negative *pKey selects the write mode with a random offset. On return *pKey holds the plain
// offset, not size plus offset as the manifest stores it.
int ZETOCksumSample(const char* szPath, int64_t* pKey, int64_t* pSum, int64_t* pSize) {
  if (szPath == nullptr || pKey == nullptr || pSum == nullptr || pSize == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return VLIBC_ERR_BAD_PARAMETERS;
  }
  ZETO_CKSUM_PLAN plan;
  const int rc = Sample(szPath, *pKey, *pKey < 0, &plan);
  if (rc != 0) return rc;
  *pKey = plan.offset;
  *pSum = plan.sum;
  *pSize = plan.size;
  return 0;
}

// Lines are verified one by one, and the first failure returns its code. A blank line is a format
// error. A '#' trailer is checked against the totals and ends the reading. Without a trailer, the
// manifest passes once at least one line has verified; an empty manifest fails.
int ZETOCksumVerifyEnv(const char* szDir, const ZETO_CKSUM_ENV* env) {
  if (szDir == nullptr || szDir[0] == '\0') return ZETO_CKSUM_ERR_DIR;
  if (env == nullptr) env = &kDefaultEnv;
  const std::string manifestPath = VLIBCFilePathJoin(szDir, ZETO_CKSUM_FILE, kPathMax + 1);
  VLIBCUniqueFile manifest(fopen(manifestPath.c_str(), "re"));
  if (!manifest.ok()) return ZETO_CKSUM_ERR_OPEN;

  int64_t sumSize = 0, sumKey = 0, sumSum = 0;
  bool verified = false;
  char buf[ZETO_CKSUM_LINE_MAX + 1];
  for (;;) {
    if (fgets(buf, sizeof buf, manifest.get()) == nullptr) {
      return verified ? 0 : ZETO_CKSUM_ERR_FORMAT;
    }
    if (buf[0] == '\n' || buf[0] == '\0') return ZETO_CKSUM_ERR_FORMAT;
    if (buf[0] == '#') {
      if (ZETOCksumTrailerCheck(buf, sumSize, sumKey, sumSum) != 0) return ZETO_CKSUM_ERR_FORMAT;
      return verified ? 0 : ZETO_CKSUM_ERR_FORMAT;
    }
    ZETO_CKSUM_LINE line;
    if (ZETOCksumLineParse(buf, &line) != 0) return ZETO_CKSUM_ERR_FORMAT;
    const std::string path = VLIBCFilePathJoin(szDir, line.szName, kPathMax + 1);
    const int64_t key = strtol(line.szKey, nullptr, 10);
    sumKey += key;
    ZETO_CKSUM_PLAN plan;
    const int rc = VerifyFile(env, path.c_str(), line, key, &plan);
    if (rc != 0) return rc;
    sumSum += plan.sum;
    sumSize += plan.size;
    // A last line with no newline sets EOF, so the loop ends here rather than at the next fgets().
    if (feof(manifest.get()) || ferror(manifest.get())) return 0;
    verified = true;
  }
}

int ZETOCksumVerify(const char* szDir) { return ZETOCksumVerifyEnv(szDir, &kDefaultEnv); }

// Every verification error becomes -1 with one log line.
int ZETOBootVerifyPatch(const char* szDir) {
  if (ZETOCksumVerify(szDir) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "ZETOBootVerifyPatch", __LINE__);
    return -1;
  }
  return 0;
}

// Bit 1 verifies the EFI/boot directory. Any mask above 1 verifies the partition's root, whatever
// its other bits are. Mask 3 checks both, mask 2 or 4 only the root.
int ZETOFactoryVerifyPatch(int mask) {
  if (mask == 0) {
    syslog(LOG_ERR, "%s(%d): invalid parameters.", "ZETOFactoryVerifyPatch", __LINE__);
    return -1;
  }
  if (mask & 1) {
    const std::string efi = std::string(ZETO_BOOT_MNT) + "/" + "EFI/boot/";
    if (ZETOCksumVerify(efi.c_str()) != 0) {
      syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "ZETOFactoryVerifyPatch", __LINE__);
      return -1;
    }
  }
  if (mask > 1) {
    if (ZETOCksumVerify(ZETO_BOOT_MNT) != 0) {
      syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "ZETOFactoryVerifyPatch", __LINE__);
      return -1;
    }
  }
  return 0;
}


// The path splits at its last slash: "/a/b.bin" gives "/a" and "b.bin", "/x" gives "/", and "x"
// gives ".". Changing into the directory lets the tool see the bare name, which is how the
// verifier later joins it back to the directory.
int ZETOCksumFileWriteEnv(const char* szPath, const ZETO_CKSUM_ENV* env) {
  if (szPath == nullptr || szPath[0] == '\0') return -1;
  if (env == nullptr) env = &kDefaultEnv;
  std::string path(szPath);
  std::string dir, base;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  if (dir.size() > 255 || base.size() > 255 || base.empty()) {
    ZLOG_ERR("%s not exists!", szPath);
    return -1;
  }

  VLIBCCwdKeeper cwd;
  cwd.Record();  // a failure shows when changing back
  if (chdir(dir.c_str()) != 0) {
    ZLOG_ERR("Failed to chdir [%m]");
    return -1;
  }
  if (!VLIBCFileIsRegular(base.c_str())) {
    ZLOG_ERR("%s not exists!", szPath);
    return -1;
  }
  std::string toolLine;
  {
    VLIBCPipeStream tool(ToolOpen(env, base.c_str()));
    if (tool.get() == nullptr) {
      ZLOG_ERR("cksum popen failed!");
      return -1;
    }
    char buf[1024];
    // Only the last line of the tool's output is kept.
    while (VLIBCProcFgets(buf, sizeof buf, tool.get()) != nullptr) {
      size_t n = strlen(buf);
      // The newline goes so that the key and sum fields land on the same line.
      if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
      toolLine = buf;
    }
    const int st = tool.Close();
    if (st != 0 || toolLine.empty()) {
      ZLOG_ERR("cksum popen failed!");
      return -1;
    }
  }
  ZETO_CKSUM_PLAN plan;
  if (Sample(base.c_str(), -1, true, &plan) != 0) {
    ZLOG_ERR("Failed to calculate checksum of %s", szPath);
    return -1;
  }
  const std::string manifestPath = dir + "/" + ZETO_CKSUM_FILE;
  char line[256];
  // With tool line "C S b.bin", size 1000, offset 250 and sum 600, the result is "C S b.bin 1250
  // 600". That is the five fields ZETOCksumLineParse expects, without a trailer.
  const int len = snprintf(line, sizeof line, "%s %ld %ld\n", toolLine.c_str(),
                           (long)(plan.size + plan.offset), (long)plan.sum);
  if (len < 0 || len >= (int)sizeof line) {
    // A cut line would be a broken manifest.
    ZLOG_ERR("writing unequal bytes to file");
    return -1;
  }
  // The new manifest is written beside the old one and renamed over it once
  // it is on the medium: a reader (or a boot after a power cut) finds the
  // old manifest or the whole new one, never a part.
  char tmpName[] = ZETO_CKSUM_FILE ".XXXXXX";
  VLIBCUniqueFd out(mkostemp(tmpName, O_CLOEXEC));
  if (!out.ok()) {
    ZLOG_ERR("Failed to open file %s", manifestPath.c_str());
    return -1;
  }
  // umask can only be read by setting it, so it is restored at once. mkostemp() creates the file
  // 0600, and fchmod() gives it the usual 0666 minus the umask.
  const mode_t mask = umask(0);
  umask(mask);
  const bool written = WriteAll(out.get(), line, (size_t)len) && fchmod(out.get(), 0666 & ~mask) == 0 &&
                       fsync(out.get()) == 0;
  // The file is closed before the rename. On any failure the temporary file is removed and the old
  // manifest stays untouched.
  out.Reset();
  if (!written || rename(tmpName, ZETO_CKSUM_FILE) != 0) {
    unlink(tmpName);
    ZLOG_ERR("writing unequal bytes to file");
    return -1;
  }
  {
    // The directory's fsync makes the rename itself durable; a failure here is not reported.
    VLIBCUniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (here.ok()) fsync(here.get());
  }
  // A failed change back answers -1 even though the new manifest is already in place.
  if (!cwd.ChangeBack()) {
    ZLOG_ERR("Failed to chdir back to %s [%m]", cwd.path().c_str());
    return -1;
  }
  ZLOG_ERR("checksum of %s is written", szPath);
  return 0;
}

int UPDTChecksumFileWrite(const char* szPath) { return ZETOCksumFileWriteEnv(szPath, &kDefaultEnv); }

// Every line whose name matches case-insensitively is appended to *pOut, which is not cleared
// first. Lines longer than the buffer are reassembled from several fgets() chunks. The answer is 0
// for at least one match, 1 for none, and 2 for bad arguments or a read error.
int ZETOCksumSelectToString(const char* szManifest, const char* szName, const char* szAs, std::string* pOut) {
  if (szManifest == nullptr || szName == nullptr || pOut == nullptr) return 2;
  VLIBCUniqueFile in(fopen(szManifest, "re"));
  if (!in.ok()) return 2;
  int matched = 0;
  std::string line;
  char buf[1024];
  auto take = [&]() {
    const std::string name = NameField(line);
    if (name.empty() || strcasecmp(name.c_str(), szName) != 0) return;
    if (line.back() != '\n') line.push_back('\n');
    if (szAs != nullptr && name != szAs) {
      // The same line under another name: only the name field changes.
      size_t pos = 0;
      // The two numeric fields and the blanks after them are skipped, so pos lands on the name and
      // only the name's characters are replaced.
      for (int field = 0; field < 2; ++field) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
      }
      pos = line.find_first_not_of(" \t", pos);
      line.replace(pos, name.size(), szAs);
    }
    *pOut += line;
    ++matched;
  };
  while (fgets(buf, sizeof buf, in.get()) != nullptr) {
    line += buf;
    if (line.back() == '\n') {
      take();
      line.clear();
    }
  }
  // A last line without a newline is still taken, and take() gives it one.
  if (!line.empty()) take();
  if (ferror(in.get())) return 2;
  return matched > 0 ? 0 : 1;
}

int ZETOCksumSelectLinesAs(const char* szManifest, const char* szName, const char* szAs, const char* szOut,
                           bool blAppend) {
  if (szManifest == nullptr || szName == nullptr || szOut == nullptr) return 2;
  // A fresh file replaces; appending goes only into a file of ours (made by
  // an earlier selection or by the caller): never through a link or a FIFO.
  VLIBCUniqueFd outFd(blAppend ? VLIBCFilePrivateOpen(szOut, O_WRONLY | O_APPEND)
                                 : VLIBCFilePrivateCreate(szOut, O_WRONLY, 0666));
  // Appending to a file that does not exist yet falls back to creating it.
  if (!outFd.ok() && blAppend && errno == ENOENT) {
    outFd = VLIBCUniqueFd(VLIBCFilePrivateCreate(szOut, O_WRONLY, 0666));
  }
  // The output is opened before the manifest is read, so a selection that matches nothing still
  // leaves an output file, which is empty when freshly created.
  if (!outFd.ok()) return 2;
  std::string lines;
  const int rc = ZETOCksumSelectToString(szManifest, szName, szAs, &lines);
  if (rc == 2) return 2;
  const bool written = WriteAll(outFd.get(), lines.data(), lines.size());
  // The close result counts, so a write error reported only at close still fails the call.
  if (outFd.Close() != 0 || !written) return 2;
  return rc;
}

int ZETOCksumSelectLines(const char* szManifest, const char* szName, const char* szOut, bool blAppend) {
  return ZETOCksumSelectLinesAs(szManifest, szName, nullptr, szOut, blAppend);
}

// Only the first line naming szName is used, and szFile may be any path checked against it. A file
// with no such line is a format error.
int ZETOCksumVerifyFileLine(const char* szManifest, const char* szName, const char* szFile) {
  if (szManifest == nullptr || szName == nullptr || szFile == nullptr) return ZETO_CKSUM_ERR_DIR;
  VLIBCUniqueFile in(fopen(szManifest, "re"));
  if (!in.ok()) return ZETO_CKSUM_ERR_OPEN;
  char buf[ZETO_CKSUM_LINE_MAX + 1];
  while (fgets(buf, sizeof buf, in.get()) != nullptr) {
    const std::string name = NameField(buf);
    if (name.empty() || strcasecmp(name.c_str(), szName) != 0) continue;
    ZETO_CKSUM_LINE line;
    if (ZETOCksumLineParse(buf, &line) != 0) return ZETO_CKSUM_ERR_FORMAT;
    ZETO_CKSUM_PLAN plan;
    return VerifyFile(&kDefaultEnv, szFile, line, strtol(line.szKey, nullptr, 10), &plan);
  }
  return ZETO_CKSUM_ERR_FORMAT;
}

// For log messages, e.g. "rd in m >> out"; a null argument shows as empty text.
std::string ZETOCksumSelectText(const char* szManifest, const char* szName, const char* szOut,
                                bool blAppend) {
  return std::string(szName ? szName : "") + " in " + (szManifest ? szManifest : "") +
         (blAppend ? " >> " : " > ") + (szOut ? szOut : "");
}
