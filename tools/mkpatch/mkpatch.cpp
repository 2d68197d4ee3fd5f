#include "tools/mkpatch/mkpatch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "boot/boot_cksum.h"
#include "boot/boot_util.h"
#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_keyvalue.h"
#include "updater/updater_util.h"

namespace fs = std::filesystem;

namespace mkpatch {

const char* const kRequiredImages[3] = {"zImage", "rd.gz", "grub_cksum.zeto"};

namespace {

// Every top-level file of a patch has a manifest line except the manifest
// itself: the updater's System Migration backup copies VERSION and the
// updater too and takes their lines from the patch's manifest.
bool IsUnlisted(const std::string& name) { return name == ZETO_CKSUM_FILE; }

// The version keys in the order they are written, with the capacity of the
// updater's buffer for each (bytes including the terminator) and whether the
// value must be a decimal number.
struct VersionKey {
  const char* key;
  size_t capacity;
  bool numeric;
  bool required;
};
const VersionKey kVersionKeys[] = {
    {"unique", 129, false, true},
    {"majorversion", 5, true, true},
    {"minorversion", 5, true, true},
    {"buildphase", 17, true, true},
    {"productversion", 33, false, false},
    {"buildnumber", 9, true, true},
    {"extractsize", 128, true, true},
    {"packageextractsize", 128, true, true},
    {"indexdbextractsize", 128, true, true},
    {"zetohdpackimgextractsize", 128, true, true},
};

bool IsDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Trim(std::string s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  int n = VLIBCStrTrimSpace(buf.data(), nullptr);
  if (n < 0) return "";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Reads every key=value line of a version file (first occurrence wins, as
// the updater reads it).
bool ReadKeyValues(const std::string& path, std::map<std::string, std::string>* kv,
                   std::vector<std::string>* errors) {
  std::ifstream in(path);
  if (!in) {
    errors->push_back("cannot read version file " + path + ": " + strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (!key.empty() && !kv->count(key)) (*kv)[key] = value;
  }
  return true;
}

// Runs a shell command line; answers the exit status (-1 when it did not
// end normally) and collects standard output when out is given.
int Shell(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  int st = pclose(p);
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

int64_t KiB(uint64_t bytes) { return static_cast<int64_t>((bytes + 1023) / 1024); }

uint64_t TreeBytes(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(p, ec))) return fs::file_size(p, ec);
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

// Starts argv (argv[0] looked up in PATH) with in and out as its standard
// input and output (-1: the parent's). Answers its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  bool ok = (in < 0 || posix_spawn_file_actions_adddup2(&actions, in, 0) == 0) &&
            (out < 0 || posix_spawn_file_actions_adddup2(&actions, out, 1) == 0);
  pid_t pid = -1;
  if (ok && posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a child; its exit status, or -1 when it did not end normally.
int Wait(pid_t pid) {
  int st;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs argv to its end; "" when it ended with 0, otherwise what happened.
std::string Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, -1, -1);
  if (pid < 0) return "cannot start " + argv[0];
  const int status = Wait(pid);
  return status == 0 ? "" : argv[0] + " ended with status " + std::to_string(status);
}

// Packs the tree into a new xz archive at path: tar streams into xz, which
// compresses on every core into a multi-block archive (any xz unpacks it, a
// threaded xz in parallel). "" on success, otherwise the problem.
std::string PackTree(const std::string& tree, const std::string& path) {
  zboot::UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.ok()) return "cannot create " + path + ": " + strerror(errno);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + strerror(errno);
  zboot::UniqueFd from(ends[0]), to(ends[1]);
  const pid_t tar = Spawn({"tar", "-C", tree, "--numeric-owner", "-cf", "-", "."}, -1, to.get());
  const pid_t xz = tar < 0 ? -1 : Spawn({"/usr/bin/xz", "-T0", "-6", "-c"}, from.get(), out.get());
  // Only the children hold the pipe now: tar's end of file reaches xz, and
  // xz's end makes a still-writing tar fail.
  from.Reset();
  to.Reset();
  const int tarStatus = tar < 0 ? -1 : Wait(tar);
  const int xzStatus = xz < 0 ? -1 : Wait(xz);
  if (tar < 0) return "cannot start tar";
  if (xz < 0) return "cannot start /usr/bin/xz";
  if (tarStatus != 0) return "tar ended with status " + std::to_string(tarStatus);
  if (xzStatus != 0) return "xz ended with status " + std::to_string(xzStatus);
  return "";
}

// Size of the data an xz file decompresses to, read from the index at its
// end ("xz --robot --list"), or -1 when it is not a whole xz file.
int64_t XzContentBytes(const std::string& path) {
  std::string out;
  if (Shell("/usr/bin/xz --robot --list -- " + VLIBCShellQuote(path) + " 2>/dev/null", &out) != 0) return -1;
  // "file", streams, blocks, compressed size, uncompressed size, ...
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (fields.size() >= 5 && fields[0] == "file" && IsDecimal(fields[4])) {
      return std::strtoll(fields[4].c_str(), nullptr, 10);
    }
  }
  return -1;
}

class TempDir {
 public:
  explicit TempDir(const std::string& near) {
    std::string tmpl = near + ".tmp.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

bool CopyFileExact(const fs::path& from, const fs::path& to, std::vector<std::string>* errors) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    errors->push_back("cannot copy " + from.string() + ": " + ec.message());
    return false;
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks one manifest line against the file it names, with the verifier's
// own pieces; "" when it matches.
std::string CheckLine(const std::string& dir, const ZETO_CKSUM_LINE& line, const std::string& tool) {
  const std::string path = dir + "/" + line.szName;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string("listed file ") + line.szName + " is missing";
  const int64_t listedSize = strtol(line.szSize, nullptr, 10);
  if (S_ISREG(st.st_mode) && st.st_size != listedSize) {
    return std::string(line.szName) + ": size " + std::to_string(st.st_size) + " differs from the manifest's " +
           line.szSize;
  }
  int64_t key = strtol(line.szKey, nullptr, 10);
  int64_t sum = 0, size = 0;
  int rc = ZETOCksumSample(path.c_str(), &key, &sum, &size);
  if (rc != 0) {
    char code[16];
    snprintf(code, sizeof code, "0x%04X", rc);
    return std::string(line.szName) + ": cannot take the sample (" + code + ")";
  }
  if (size != strtol(line.szSize, nullptr, 10)) {
    return std::string(line.szName) + ": size " + std::to_string(size) + " differs from the manifest's " +
           line.szSize;
  }
  if (sum != strtol(line.szSum, nullptr, 10)) {
    return std::string(line.szName) + ": sample sum differs from the manifest (file changed)";
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    std::string out;
    if (Shell(VLIBCShellQuote(tool) + " -o 3 " + VLIBCShellQuote(path), &out) != 0) {
      return std::string(line.szName) + ": the checksum tool failed";
    }
    if (ZETOCksumCompareLine(out.c_str(), line.szCksum, line.szSize) != 0) {
      return std::string(line.szName) + ": checksum differs from the manifest (file changed)";
    }
  }
  return "";
}

}  // namespace

std::string CheckName(const std::string& name) {
  if (name.empty()) return "empty file name";
  if (name.size() > 63) return "name longer than 63 bytes: " + name;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("._-+@%=:,", c) != nullptr;
    if (!ok || c == 0) return "name with a blank, control or shell character: '" + name + "'";
  }
  if (name[0] == '-') return "name starting with '-': " + name;
  return "";
}

std::vector<std::string> CheckVersion(const std::map<std::string, std::string>& kv) {
  std::vector<std::string> problems;
  for (const auto& k : kVersionKeys) {
    auto it = kv.find(k.key);
    if (it == kv.end() || it->second.empty()) {
      if (k.required) problems.push_back(std::string("VERSION: missing ") + k.key);
      continue;
    }
    const std::string& v = it->second;
    if (v.size() + 1 > k.capacity) {
      problems.push_back(std::string("VERSION: ") + k.key + " longer than " + std::to_string(k.capacity - 1) +
                         " characters");
    }
    if (k.numeric && !IsDecimal(v)) {
      problems.push_back(std::string("VERSION: ") + k.key + " is not a decimal number: '" + v + "'");
    }
    if (v.find('\n') != std::string::npos || v.find('"') != std::string::npos) {
      problems.push_back(std::string("VERSION: ") + k.key + " holds a quote or newline");
    }
  }
  auto num = [&](const char* key) -> long {
    auto it = kv.find(key);
    return it != kv.end() && IsDecimal(it->second) ? strtol(it->second.c_str(), nullptr, 10) : -1;
  };
  if (num("buildnumber") == 0) problems.push_back("VERSION: buildnumber must not be 0");
  long major = num("majorversion"), minor = num("minorversion");
  if (major >= 0 && minor >= 0 && major * 100 + minor % 100 <= 99) {
    problems.push_back("VERSION: version number (major*100 + minor) must be above 99");
  }
  return problems;
}

bool Build(const BuildOptions& opt, std::vector<std::string>* errors) {
  const size_t before = errors->size();
  std::error_code ec;
  if (opt.outDir.empty() || opt.imagesDir.empty()) {
    errors->push_back("both --images and --out are required");
    return false;
  }
  if (fs::exists(fs::symlink_status(opt.outDir, ec))) {
    errors->push_back("output " + opt.outDir + " already exists");
    return false;
  }
  if (!fs::is_directory(opt.imagesDir, ec)) {
    errors->push_back("images directory " + opt.imagesDir + " is not a readable directory");
    return false;
  }

  // Inputs: every top-level name must be usable in a patch.
  std::vector<fs::directory_entry> inputs;
  for (auto it = fs::directory_iterator(opt.imagesDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    inputs.push_back(*it);
  }
  if (ec) {
    errors->push_back("cannot list " + opt.imagesDir + ": " + ec.message());
    return false;
  }
  std::set<std::string> names;
  for (const auto& e : inputs) {
    std::string name = e.path().filename().string();
    std::string problem = CheckName(name);
    if (!problem.empty()) errors->push_back(problem);
    if (e.is_regular_file(ec) && access(e.path().c_str(), R_OK) != 0) {
      errors->push_back("cannot read " + e.path().string() + ": " + strerror(errno));
    }
    names.insert(name);
  }
  for (const char* req : kRequiredImages) {
    if (!names.count(req)) errors->push_back(std::string("required image missing: ") + req);
  }
  if (!opt.systemTree.empty() && names.count("hda1.tgz")) {
    errors->push_back("hda1.tgz given twice (in the images and as --system-tree)");
  }
  if (!opt.systemTree.empty() && !fs::is_directory(opt.systemTree, ec)) {
    errors->push_back("system tree " + opt.systemTree + " is not a directory");
  }
  if (!opt.stringsTemplate.empty() && access(opt.stringsTemplate.c_str(), R_OK) != 0) {
    errors->push_back("cannot read strings template " + opt.stringsTemplate);
  }
  for (const auto& lang : opt.languages) {
    if (lang.empty() || lang.size() > 7 || !CheckName(lang).empty()) {
      errors->push_back("bad language code '" + lang + "' (at most 7 letters)");
    }
  }
  if (access(opt.updater.c_str(), X_OK) != 0) {
    errors->push_back("updater binary " + opt.updater + " is not executable");
  }
  if (access(opt.cksumTool.c_str(), X_OK) != 0) {
    errors->push_back("checksum tool " + opt.cksumTool + " is not executable");
  }

  std::map<std::string, std::string> kv;
  if (!opt.versionFile.empty()) ReadKeyValues(opt.versionFile, &kv, errors);
  for (const auto& [k, v] : opt.set) kv[k] = v;
  if (errors->size() != before) return false;

  std::string parent = fs::absolute(opt.outDir).parent_path().string();
  TempDir tmp(fs::absolute(opt.outDir).string());
  if (tmp.path().empty()) {
    errors->push_back("cannot create a directory in " + parent + ": " + strerror(errno));
    return false;
  }
  const fs::path out(tmp.path());

  for (const auto& e : inputs) {
    if (!CopyFileExact(e.path(), out / e.path().filename(), errors)) return false;
  }
  // The patch carries the updater without its symbols.
  const std::string shipped = (out / "updater").string();
  if (fs::exists(fs::symlink_status(shipped, ec))) {
    errors->push_back("the images hold an updater of their own; the patch's updater comes from --updater");
    return false;
  }
  std::string problem = Run({"strip", "--strip-all", "-o", shipped, opt.updater});
  if (!problem.empty() || chmod(shipped.c_str(), 0755) != 0) {
    errors->push_back("cannot strip the updater " + opt.updater + (problem.empty() ? "" : ": " + problem));
    return false;
  }

  // The system archive.
  if (!opt.systemTree.empty()) {
    problem = PackTree(opt.systemTree, (out / "hda1.tgz").string());
    if (!problem.empty()) {
      errors->push_back("cannot pack the system tree " + opt.systemTree + ": " + problem);
      return false;
    }
  }
  if (!kv.count("extractsize")) {
    if (fs::exists(out / "hda1.tgz")) {
      int64_t bytes = XzContentBytes((out / "hda1.tgz").string());
      if (bytes < 0) {
        errors->push_back("hda1.tgz is not a whole xz archive");
        return false;
      }
      kv["extractsize"] = std::to_string(KiB(static_cast<uint64_t>(bytes)));
    } else {
      kv["extractsize"] = "0";
    }
  }
  auto sizeOf = [&](const char* key, const char* name) {
    if (kv.count(key)) return;
    kv[key] = fs::exists(out / name) ? std::to_string(KiB(TreeBytes(out / name))) : "0";
  };
  sizeOf("packageextractsize", "packages");
  sizeOf("indexdbextractsize", "indexdb.txz");
  sizeOf("zetohdpackimgextractsize", "zetohdpack_img.txz");

  std::vector<std::string> problems = CheckVersion(kv);
  if (!problems.empty()) {
    errors->insert(errors->end(), problems.begin(), problems.end());
    return false;
  }
  {
    std::ofstream v(out / "VERSION");
    std::set<std::string> written;
    for (const auto& k : kVersionKeys) {
      if (kv.count(k.key)) {
        v << k.key << "=\"" << kv[k.key] << "\"\n";
        written.insert(k.key);
      }
    }
    for (const auto& [k, val] : kv) {
      if (!written.count(k)) v << k << "=\"" << val << "\"\n";
    }
    if (!v.flush()) {
      errors->push_back("cannot write VERSION");
      return false;
    }
  }

  // Strings files.
  if (!opt.stringsTemplate.empty()) {
    std::string tmpl = ReadAll(opt.stringsTemplate);
    for (const auto& lang : opt.languages) {
      fs::create_directories(out / "texts" / lang, ec);
      std::string text = tmpl;
      for (size_t pos; (pos = text.find("@LANG@")) != std::string::npos;) text.replace(pos, 6, lang);
      std::ofstream s(out / "texts" / lang / "strings");
      s << text;
      if (!s.flush()) {
        errors->push_back("cannot write texts/" + lang + "/strings");
        return false;
      }
    }
  }

  // The manifest: one line per image, written by the updater's own writer,
  // then the trailer with the three totals.
  ZETO_CKSUM_ENV env{opt.cksumTool.c_str(), ZETO_CKSUM_TMP};
  std::vector<std::string> images;
  for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_regular_file() && !it->is_symlink() && !IsUnlisted(name)) images.push_back(name);
  }
  std::sort(images.begin(), images.end());
  std::string manifest;
  int64_t sumSize = 0, sumKey = 0, sumSum = 0;
  for (const auto& name : images) {
    if (ZETOCksumFileWriteEnv((out / name).c_str(), &env) != 0) {
      errors->push_back("cannot write the manifest line of " + name);
      return false;
    }
    std::string line = ReadAll((out / ZETO_CKSUM_FILE).string());
    ZETO_CKSUM_LINE parsed;
    if (line.empty() || ZETOCksumLineParse(line.c_str(), &parsed) != 0) {
      errors->push_back("the checksum tool gave no usable line for " + name);
      return false;
    }
    sumSize += strtol(parsed.szSize, nullptr, 10);
    sumKey += strtol(parsed.szKey, nullptr, 10);
    sumSum += strtol(parsed.szSum, nullptr, 10);
    manifest += line;
  }
  manifest += "# " ZETO_CKSUM_MARKER " " + std::to_string(sumSize) + " " + std::to_string(sumKey) + " " +
              std::to_string(sumSum) + "\n";
  {
    std::ofstream m(out / ZETO_CKSUM_FILE, std::ios::trunc);
    m << manifest;
    if (!m.flush()) {
      errors->push_back("cannot write checksum.zeto");
      return false;
    }
  }
  chmod(out.c_str(), 0755);

  VerifyOptions vo{out.string(), opt.cksumTool};
  if (!Verify(vo, errors)) return false;
  if (rename(out.c_str(), opt.outDir.c_str()) != 0) {
    errors->push_back("cannot move the patch into place at " + opt.outDir + ": " + strerror(errno));
    return false;
  }
  tmp.Release();
  return true;
}

bool Verify(const VerifyOptions& opt, std::vector<std::string>* errors) {
  const size_t before = errors->size();
  const std::string& dir = opt.patchDir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    errors->push_back(dir + " is not a directory");
    return false;
  }

  // VERSION, read by the updater's own reader.
  {
    UPDT_PATCH_INFO info;
    memset(&info, 0, sizeof info);
    int err = 0;
    if (UPDTPatchInfoGet(dir.c_str(), &info, &err) != 0) {
      std::map<std::string, std::string> kv;
      std::vector<std::string> readErrors;
      std::string vpath = dir + "/VERSION";
      if (ReadKeyValues(vpath, &kv, &readErrors)) {
        std::vector<std::string> problems = CheckVersion(kv);
        errors->insert(errors->end(), problems.begin(), problems.end());
      } else {
        errors->insert(errors->end(), readErrors.begin(), readErrors.end());
      }
      errors->push_back("VERSION is refused by the updater (error " + std::to_string(err) + ")");
    }
  }

  for (const char* req : kRequiredImages) {
    if (access((dir + "/" + req).c_str(), F_OK) != 0) {
      errors->push_back(std::string("required image missing: ") + req);
    }
  }

  // Every listed name, and every image with its line.
  std::set<std::string> listed;
  std::ifstream m(dir + "/" + ZETO_CKSUM_FILE);
  if (!m) {
    errors->push_back("checksum.zeto is missing or unreadable");
  } else {
    std::string line;
    int64_t sumSize = 0, sumKey = 0, sumSum = 0;
    bool trailer = false;
    int lineNo = 0;
    while (std::getline(m, line)) {
      ++lineNo;
      if (line.empty()) {
        errors->push_back("checksum.zeto line " + std::to_string(lineNo) + " is empty");
        break;
      }
      if (line.size() > ZETO_CKSUM_LINE_MAX) {
        errors->push_back("checksum.zeto line " + std::to_string(lineNo) + " is longer than 511 bytes");
        break;
      }
      if (line[0] == '#') {
        if (ZETOCksumTrailerCheck(line.c_str(), sumSize, sumKey, sumSum) != 0) {
          errors->push_back("checksum.zeto trailer totals do not match the lines above it");
        }
        trailer = true;
        break;
      }
      ZETO_CKSUM_LINE parsed;
      if (ZETOCksumLineParse(line.c_str(), &parsed) != 0) {
        errors->push_back("checksum.zeto line " + std::to_string(lineNo) + " lacks a field");
        break;
      }
      listed.insert(parsed.szName);
      std::string problem = CheckLine(dir, parsed, opt.cksumTool);
      if (!problem.empty()) errors->push_back(problem);
      sumSize += strtol(parsed.szSize, nullptr, 10);
      sumKey += strtol(parsed.szKey, nullptr, 10);
      sumSum += strtol(parsed.szSum, nullptr, 10);
    }
    if (!trailer) errors->push_back("checksum.zeto has no trailer line");
  }
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!it->is_regular_file() || IsUnlisted(name)) continue;
    std::string problem = CheckName(name);
    if (!problem.empty()) errors->push_back(problem);
    if (!listed.count(name)) errors->push_back(name + " has no line in checksum.zeto");
  }

  // The verdict is the updater's verifier.
  if (errors->size() == before) {
    std::string tmpFile = (fs::temp_directory_path() / ("mkpatch-cksum." + std::to_string(getpid()))).string();
    ZETO_CKSUM_ENV env{opt.cksumTool.c_str(), tmpFile.c_str()};
    int rc = ZETOCksumVerifyEnv(dir.c_str(), &env);
    unlink(tmpFile.c_str());
    if (rc != 0) {
      char code[16];
      snprintf(code, sizeof code, "0x%04X", rc);
      errors->push_back(std::string("checksum.zeto is refused by the verifier (") + code + ")");
    }
  }
  return errors->size() == before;
}

}  // namespace mkpatch
