// The manifest verifier on arbitrary patch directories. The input is the
// manifest, then any number of files, each introduced by a line "--" and a
// line holding its name (a plain name; anything else is named f<index>).
// The verifier runs the project's checksum tool. Whatever it accepts must
// stop being accepted when one byte of a listed file changes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "fuzz/fuzz_util.h"

#ifndef ZETO_CKSUM_BIN
#error "ZETO_CKSUM_BIN names the checksum tool"
#endif

namespace {

constexpr size_t kMaxFiles = 6;
constexpr const char kSep[] = "\n--\n";

struct File {
  std::string name;
  std::string content;
};

bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == ".." || name == ZETO_CKSUM_FILE) {
    return false;
  }
  for (unsigned char c : name) {
    if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

void Split(const std::string& text, std::string* manifest, std::vector<File>* files) {
  size_t pos = text.find(kSep);
  *manifest = text.substr(0, pos);
  while (pos != std::string::npos && files->size() < kMaxFiles) {
    const size_t begin = pos + sizeof kSep - 1;
    pos = text.find(kSep, begin);
    std::string chunk = text.substr(begin, pos == std::string::npos ? std::string::npos : pos - begin);
    const size_t nl = chunk.find('\n');
    File f;
    f.name = chunk.substr(0, nl);
    f.content = nl == std::string::npos ? std::string() : chunk.substr(nl + 1);
    if (!PlainName(f.name)) f.name = "f" + std::to_string(files->size());
    bool dup = false;
    for (const File& o : *files) dup = dup || o.name == f.name;
    if (!dup) files->push_back(f);
  }
}

void Put(const std::string& path, const std::string& content) {
  zfuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

// The names of the file lines ahead of the first "#" line (the third field of
// each); empty when some line is too long to be read as one line.
std::vector<std::string> ListedNames(const std::string& manifest) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < manifest.size()) {
    size_t end = manifest.find('\n', pos);
    if (end == std::string::npos) end = manifest.size();
    const std::string line = manifest.substr(pos, end - pos);
    if (line.size() > 400) return {};
    if (!line.empty() && line[0] == '#') break;
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size() && line[i] != '\0') {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\0') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() >= 3) names.push_back(fields[2]);
    pos = end + 1;
  }
  return names;
}

bool KnownCode(int rc) {
  switch (rc) {
    case 0: case ZETO_CKSUM_ERR_OPEN: case ZETO_CKSUM_ERR_READ: case ZETO_CKSUM_ERR_COPY:
    case ZETO_CKSUM_ERR_SEEK: case ZETO_CKSUM_ERR_LSTAT: case ZETO_CKSUM_ERR_DIR:
    case ZETO_CKSUM_ERR_OFFSET: case ZETO_CKSUM_ERR_FORMAT: case ZETO_CKSUM_ERR_SYSTEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string manifest;
  std::vector<File> files;
  Split(zfuzz::AsText(data, size), &manifest, &files);

  zfuzz::ClearScratch();
  const std::string dir = zfuzz::ScratchPath("patch");
  const std::string tmp = zfuzz::ScratchPath("cksum.tmp");
  ZFUZZ_CHECK(mkdir(dir.c_str(), 0755) == 0);
  Put(dir + "/" + ZETO_CKSUM_FILE, manifest);
  for (const File& f : files) Put(dir + "/" + f.name, f.content);

  const ZETO_CKSUM_ENV env = {ZETO_CKSUM_BIN, tmp.c_str()};
  const int rc = ZETOCksumVerifyEnv(dir.c_str(), &env);
  ZFUZZ_CHECK(KnownCode(rc));
  if (rc != 0) return 0;

  // Accepted: changing any byte of a file the manifest names must be noticed.
  const std::vector<std::string> listed = ListedNames(manifest);
  for (const File& f : files) {
    bool named = false;
    for (const std::string& n : listed) named = named || n == f.name;
    if (f.content.empty() || !named) continue;
    std::string changed = f.content;
    changed[size % changed.size()] ^= 0x01;
    Put(dir + "/" + f.name, changed);
    const int again = ZETOCksumVerifyEnv(dir.c_str(), &env);
    Put(dir + "/" + f.name, f.content);
    ZFUZZ_CHECK(KnownCode(again));
    if (again == 0) {
      fprintf(stderr, "change of listed file %s went unnoticed\n", f.name.c_str());
      abort();
    }
  }
  return 0;
}
