/*
 * Builds a patch directory for the appliance's updater and verifies one, using the updater's own
 * readers, version gate, BIOS selection and checksum verifier. Build checks its options and
 * inputs, fills a temporary directory beside the output with the images, the stripped updater, the
 * packed system tree, VERSION, the strings files and the manifest, runs Verify on it and only then
 * renames it into place. Verify records each check in a Report as passed, failed, warning or
 * untested, and Fail keeps the refusal of the earliest updater step, so the report predicts how
 * the appliance ends. A target, described by options or by a simulated appliance, adds the checks
 * that need an installed system. A stop signal sets a shared flag and is passed to the running
 * shell's process group, and every long step checks that flag so a stopped build ends without
 * renaming anything into place.
 */
#include "tools/mkpatch/mkpatch.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "boot/boot_bios.h"
#include "boot/boot_cksum.h"
#include "boot/boot_image.h"
#include "boot/boot_util.h"
#include "lib/core/proc_child.h"
#include "lib/core/scoped.h"
#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_keyvalue.h"
#include "sim/description.h"
#include "tools/progress/exit_meaning.h"
#include "updater/updater_precheck.h"
#include "updater/updater_util.h"

namespace fs = std::filesystem;

namespace mkpatch {

namespace {

// ---- Stopping on SIGINT and SIGTERM.

volatile sig_atomic_t g_stopSignal = 0;
// Set by Shell once the child has its own process group and cleared after the child is reaped; 0
// means no shell command is running.
volatile pid_t g_childGroup = 0;  // process group of the running shell command

// The handler only stores the signal number and passes the signal to the whole group with a
// negative pid, so the running command and its own children stop as well.
void OnStop(int sig) {
  g_stopSignal = sig;
  const pid_t group = g_childGroup;
  if (group > 0) kill(-group, sig);
}

bool Stopped() { return g_stopSignal != 0; }

// ---- Quiet library calls: the updater's functions log to syslog, which is
// the appliance's log, not the build host's. A mask with no priority bit
// drops every message (0 would leave the mask unchanged).
class QuietSyslog {
 public:
  // Build calls Verify, so two of these can be alive at once; each restores the mask it found, in
  // reverse order.
  QuietSyslog() : old_(setlogmask(1 << 8)) {}
  ~QuietSyslog() { setlogmask(old_); }
  QuietSyslog(const QuietSyslog&) = delete;
  QuietSyslog& operator=(const QuietSyslog&) = delete;

 private:
  int old_;
};

// The markers the updater only tests for: they may be empty.
bool IsMarker(const std::string& name) { return name == "noflashupdate" || name == ".update_zetoboot1"; }

// The manifest itself is the one top-level file without a line in it: the
// updater's System Migration backup copies VERSION and the updater too and
// takes their lines from the patch's manifest.
bool IsUnlisted(const std::string& name) { return name == ZETO_CKSUM_FILE; }

// The version keys in the order they are written: the updater's own table
// of its buffers, number keys and required keys.
std::span<const UPDT_VERSION_KEY> VersionKeys() { return UPDTPatchVersionKeys(); }

// Only the digits 0 to 9 are accepted: no sign, no blanks, and an empty string is not a number.
bool IsDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The trim works in place on a NUL-terminated buffer, so the text is copied out first; its result
// is used as the trimmed length, and a negative result gives an empty string.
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
    // Blank lines, lines starting with '#' or ';' and lines without '=' are skipped without any
    // error.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    // One pair of surrounding quotes is removed, so key="7.1" gives 7.1, while a value made of a
    // single quote character stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A key already read keeps its first value, and lines whose key trims to nothing are dropped.
    if (!key.empty() && !kv->count(key)) (*kv)[key] = value;
  }
  return true;
}

// Runs a shell command line in a process group of its own (which a stop
// signal is passed on to); answers the exit status (-1 when it did not end
// normally) and collects standard output when out is given.
int Shell(const std::string& cmd, std::string* out) {
  int fds[2];
  // Both ends are close-on-exec, so the shell keeps only the descriptor duplicated onto its
  // standard output and never holds the read end, which would keep the parent's read from seeing
  // end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // Child and parent both call setpgid, so the group exists before either side goes on,
    // whichever of them runs first.
    setpgid(0, 0);
    // Dispositions set to ignore survive exec, so the defaults are restored so that a forwarded
    // SIGINT or SIGTERM actually stops the command.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    dup2(fds[1], STDOUT_FILENO);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; 127 is the status a shell gives for a command it cannot run.
    _exit(127);
  }
  setpgid(pid, pid);
  g_childGroup = pid;
  // A stop that arrived between fork and the recording of the group found no group to signal, so
  // it is passed on here.
  if (Stopped()) kill(-pid, g_stopSignal);
  // The parent's write end is closed so that the read loop sees end of file once the child and its
  // descendants have closed theirs.
  close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and any read error other than EINTR both end the collection; whatever was read
    // before stays in *out.
    if (n <= 0) break;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = -1;
  VLIBCProcWait(pid, &st);
  g_childGroup = 0;
  return VLIBCProcExitCode(st, VLIBCSignalAs::kFailure);
}

// Rounds up to whole KiB: 0 gives 0, 1 and 1024 give 1, 1025 gives 2.
int64_t KiB(uint64_t bytes) { return static_cast<int64_t>((bytes + 1023) / 1024); }

// Symbolic links are neither followed nor counted; a listing error ends the walk quietly and the
// partial total is returned.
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
  // A negative descriptor leaves the child the parent's stream; otherwise it is duplicated onto
  // descriptor 0 or 1 in the child.
  bool ok = (in < 0 || posix_spawn_file_actions_adddup2(&actions, in, 0) == 0) &&
            (out < 0 || posix_spawn_file_actions_adddup2(&actions, out, 1) == 0);
  pid_t pid = -1;
  // posix_spawnp looks up a bare name in PATH and takes a name containing a slash as it is.
  if (ok && posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a child; its exit status, or -1 when it did not end normally.
int Wait(pid_t pid) {
  int st = -1;
  if (VLIBCProcWait(pid, &st) < 0) return -1;
  return VLIBCProcExitCode(st, VLIBCSignalAs::kFailure);
}

// Runs argv to its end; "" when it ended with 0, otherwise what happened.
std::string Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, -1, -1);
  if (pid < 0) return "cannot start " + argv[0];
  const int status = Wait(pid);
  // The command's standard streams are the parent's, so its own messages reach the user directly.
  return status == 0 ? "" : argv[0] + " ended with status " + std::to_string(status);
}

// Packs the tree into a new xz archive at path: tar streams into xz, which
// compresses on every core into a multi-block archive (any xz unpacks it, a
// threaded xz in parallel). "" on success, otherwise the problem.
std::string PackTree(const std::string& tree, const std::string& path) {
  // O_EXCL and O_NOFOLLOW make the call fail rather than overwrite an existing file or write
  // through a link at path.
  VLIBCUniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.ok()) return "cannot create " + path + ": " + strerror(errno);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + strerror(errno);
  VLIBCUniqueFd from(ends[0]), to(ends[1]);
  // tar archives "." inside the tree, so paths in the archive are relative, and --numeric-owner
  // stores ids rather than names.
  const pid_t tar = Spawn({"tar", "-C", tree, "--numeric-owner", "-cf", "-", "."}, -1, to.get());
  // xz is not started when tar could not be, and a failed xz start leaves tar writing into a pipe
  // that nobody reads.
  const pid_t xz = tar < 0 ? -1 : Spawn({"/usr/bin/xz", "-T0", "-6", "-c"}, from.get(), out.get());
  // Only the children hold the pipe now: tar's end of file reaches xz, and
  // xz's end makes a still-writing tar fail.
  from.Reset();
  to.Reset();
  // Both children are reaped before any result is reported, so no failure path leaves a zombie
  // behind.
  const int tarStatus = tar < 0 ? -1 : Wait(tar);
  const int xzStatus = xz < 0 ? -1 : Wait(xz);
  // A program that could not start is reported before the exit statuses, whose values are then -1.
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
  // Any nonzero status, such as a truncated or non-xz file, gives -1; xz's own messages are
  // discarded.
  if (Shell("/usr/bin/xz --robot --list -- " + VLIBCShellQuote(path) + " 2>/dev/null", &out) != 0) return -1;
  // "file", streams, blocks, compressed size, uncompressed size, ...
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    // Only the summary line beginning with "file" is used; its fifth tab-separated field is the
    // uncompressed size, so "file\t1\t3\t1000\t4096" gives 4096.
    if (fields.size() >= 5 && fields[0] == "file" && IsDecimal(fields[4])) {
      return std::strtoll(fields[4].c_str(), nullptr, 10);
    }
  }
  return -1;
}

// A directory made fresh (mkdtemp) and removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place; when it fails path_ stays empty, which is the
  // only failure sign callers can test.
  explicit TempDir(const std::string& tmpl) {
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
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // After Release the destructor removes nothing, which is how a directory renamed into place is
  // kept.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// A private scratch directory for the checks' temporary files.
std::string ScratchTemplate() {
  const char* t = getenv("TMPDIR");
  // TMPDIR is used only when it is absolute and shorter than 64 bytes; otherwise /tmp.
  std::string dir = t != nullptr && t[0] == '/' && strlen(t) < 64 ? t : "/tmp";
  return dir + "/mkpatch.XXXXXX";
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + strerror(err); }

// Writes bytes to a new file; the error names the file and the reason.
bool WriteNew(const fs::path& path, const std::string& bytes, mode_t mode, std::vector<std::string>* errors) {
  // The file must not exist yet, and a link at the path makes the open fail instead of being
  // followed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    errors->push_back(ErrnoText("cannot create " + path.string(), errno));
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 without an error is reported as ENOSPC, so the loop cannot spin
      // forever on it.
      const int err = n < 0 ? errno : ENOSPC;
      close(fd);
      errors->push_back(ErrnoText("cannot write " + path.string(), err));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The mode is set again after writing because the umask may have narrowed it at creation.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) {
    errors->push_back(ErrnoText("cannot write " + path.string(), errno));
    return false;
  }
  return true;
}

// Copies a regular file byte for byte, keeping its permission bits.
bool CopyFile(const fs::path& from, const fs::path& to, std::vector<std::string>* errors) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    errors->push_back(ErrnoText("cannot read " + from.string(), errno));
    return false;
  }
  struct stat st;
  fstat(in, &st);
  // The copy is created readable by its owner only and receives the source's permission bits only
  // after its bytes are in place.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    errors->push_back(ErrnoText("cannot create " + to.string(), errno));
    close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors->push_back(ErrnoText("cannot read " + from.string(), errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        errors->push_back(ErrnoText("cannot write " + to.string(), w < 0 ? errno : ENOSPC));
        ok = false;
        break;
      }
      done += w;
    }
    // A stop signal ends the copy after the current block; the function then returns false without
    // adding an error of its own.
    if (!ok || Stopped()) break;
  }
  // Masking with 07777 keeps the permission bits plus the setuid, setgid and sticky bits, and
  // drops the file-type bits.
  if (ok && fchmod(out, st.st_mode & 07777) != 0) ok = false;
  if (close(out) != 0 && ok) {
    errors->push_back(ErrnoText("cannot write " + to.string(), errno));
    ok = false;
  }
  close(in);
  return ok && !Stopped();
}

// Copies a file or a directory tree (regular files and directories only;
// the inputs were checked for anything else).
bool CopyTree(const fs::path& from, const fs::path& to, std::vector<std::string>* errors) {
  std::error_code ec;
  // symlink_status does not follow links, so a link is handed to CopyFile, whose O_NOFOLLOW open
  // then fails on it.
  if (!fs::is_directory(fs::symlink_status(from, ec))) return CopyFile(from, to, errors);
  if (mkdir(to.c_str(), 0755) != 0) {
    errors->push_back(ErrnoText("cannot create " + to.string(), errno));
    return false;
  }
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The first entry that fails ends the whole copy; later entries are not attempted.
    if (!CopyTree(it->path(), to / it->path().filename(), errors)) return false;
  }
  if (ec) {
    errors->push_back("cannot list " + from.string() + ": " + ec.message());
    return false;
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, which callers treat as no usable content.
  ss << in.rdbuf();
  return ss.str();
}

// Whether the checksum tool runs and prints a usable line for a file of
// known size; "" when it does, otherwise why not.
std::string ToolProblem(const std::string& tool, const std::string& scratch) {
  // A tool that cannot be executed is reported before anything is run.
  if (access(tool.c_str(), X_OK) != 0) return "checksum tool " + tool + " is not executable: " + strerror(errno);
  const std::string probe = scratch + "/probe";
  std::vector<std::string> ignored;
  // The 6-byte probe is written once per scratch directory and reused if it is already there.
  if (!fs::exists(probe) && !WriteNew(probe, "probe\n", 0600, &ignored)) return "cannot write a file in " + scratch;
  std::string out;
  const int rc = Shell(VLIBCShellQuote(tool) + " -o 3 " + VLIBCShellQuote(probe) + " 2>/dev/null", &out);
  if (rc != 0) {
    return "checksum tool " + tool + " does not work: \"" + tool + " -o 3 FILE\" ended with " + std::to_string(rc);
  }
  // The first word of the output is taken as the checksum and compared with the whole output along
  // with the size "6", so a line such as "12345 6" passes while usage text or a wrong size fails.
  if (ZETOCksumCompareLine(out.c_str(), Trim(out.substr(0, out.find_first_of(" \t"))).c_str(), "6") != 0) {
    return "checksum tool " + tool + " does not work: for a file of 6 bytes it printed \"" +
           Trim(out.substr(0, out.find('\n'))) + "\", not its checksum and its size";
  }
  return "";
}

// Checks one manifest line against the file it names, with the verifier's
// own pieces; "" when it matches.
std::string CheckLine(const std::string& dir, const ZETO_CKSUM_LINE& line, const std::string& tool) {
  // The checks run from cheap to costly: presence, the size on disk, the sample with the
  // manifest's key, the sample's size and sum, and last the full checksum tool.
  const std::string path = dir + "/" + line.szName;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string("listed file ") + line.szName + " is missing";
  const int64_t listedSize = strtol(line.szSize, nullptr, 10);
  // The size on disk is compared only for regular files; other entries go straight to the sample.
  if (S_ISREG(st.st_mode) && st.st_size != listedSize) {
    return std::string(line.szName) + ": size " + std::to_string(st.st_size) + " differs from the manifest's " +
           line.szSize;
  }
  int64_t key = strtol(line.szKey, nullptr, 10);
  int64_t sum = 0, size = 0;
  int rc = ZETOCksumSample(path.c_str(), &key, &sum, &size);
  if (rc != 0) {
    char code[16];
    // The sampler's error code is shown as four hex digits, for example 0x0012.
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
  // The full checksum is taken only of non-empty regular files.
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

// A problem with a file of the patch or of the inputs, in words: a link,
// an empty image, something that is no file. "" when fine.
std::string FileProblem(const fs::path& path, const std::string& shown, bool top = true) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return shown + ": " + strerror(errno);
  // Links are always refused; the message tells whether the target exists.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::string to = fs::read_symlink(path, ec).string();
    struct stat target;
    if (stat(path.c_str(), &target) != 0) {
      return shown + " is a symbolic link to a missing file (" + to + "); a patch holds files, not links";
    }
    return shown + " is a symbolic link (to " + to + "); a patch holds the file itself, not a link";
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Entries inside a directory are checked with top false, so empty files are allowed there;
      // the first problem found is the one returned.
      const std::string p = FileProblem(it->path(), shown + "/" + it->path().filename().string(), false);
      if (!p.empty()) return p;
    }
    return "";
  }
  if (!S_ISREG(st.st_mode)) return shown + " is not a regular file or a directory";
  // Only a top-level empty file is refused, and only when it is not one of the two markers.
  if (st.st_size == 0 && top && !IsMarker(path.filename().string())) {
    return shown + " is empty; an empty image would be installed as it is and the appliance could not use it "
                   "(only the markers noflashupdate and .update_zetoboot1 may be empty)";
  }
  return "";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The updater's reader on the patch, its refusal in words.
std::string PatchFaultText(const UPDT_READ_FAULT& f, const UPDT_PATCH_INFO& rec, int err) {
  const std::string refused = ": the updater refuses the patch with " + std::to_string(err);
  switch (f.nKind) {
    case UPDT_READ_BAD_FILE:
      return "VERSION is missing, not a regular file, not readable by its owner, or empty" + refused;
    case UPDT_READ_NO_KEY:
      if (strcmp(f.szKey, "unique") == 0) return "VERSION has no unique value (the model)" + refused;
      // The key's capacity includes the terminating NUL, so a capacity of 33 allows 32 characters.
      return std::string("VERSION: ") + f.szKey + " is missing or empty, or longer than " +
             std::to_string(f.nKeyCap - 1) + " characters" + refused;
    case UPDT_READ_BAD_NUMBERS:
      // A build number of 0 is reported in preference to the version number when both are out of
      // range.
      if (rec.nBuildNumber == 0) {
        return std::string("VERSION: buildnumber ") + Quoted(f.szBuildNumber) +
               " reads as 0 (the updater takes its leading digits)" + refused;
      }
      return std::string("VERSION: majorversion ") + Quoted(f.szMajor) + " and minorversion " + Quoted(f.szMinor) +
             " give the version number " + std::to_string(rec.nVersion) +
             " (major x 100 + minor mod 100), which must be above 99" + refused;
    default:
      return "VERSION cannot be read" + refused;
  }
}

// The updater's reader on the target's installed system, in words.
std::string SysFaultText(const UPDT_READ_FAULT& f, const UPDT_SYS_INFO& rec, int err) {
  const std::string refused = ": the updater refuses every patch there with " + std::to_string(err);
  if (f.nKind == UPDT_READ_NO_KEY) {
    if (strcmp(f.szKey, "unique") == 0) return "the target's /etc.defaults/zetoinfo.conf has no unique value" + refused;
    return std::string("the target's /etc.defaults/VERSION: ") + f.szKey + " is missing or empty, or longer than " +
           std::to_string(f.nKeyCap - 1) + " characters" + refused;
  }
  // The installed system's faults other than a missing key are told by which number is out of
  // range, build first.
  if (rec.nBuildNumber == 0) {
    return std::string("the target's buildnumber ") + Quoted(f.szBuildNumber) + " reads as 0" + refused;
  }
  return "the target's version number " + std::to_string(rec.nVersion) + " is not above 99" + refused;
}

std::string Release(int major, int minor, int build) {
  return std::to_string(major) + "." + std::to_string(minor) + "-" + std::to_string(build);
}

// Writes key="value" lines.
std::string KeyValueText(const std::map<std::string, std::string>& kv) {
  std::string s;
  for (const auto& [k, v] : kv) s += k + "=\"" + v + "\"\n";
  return s;
}

// The ROM an appliance of this revision needs, by the updater's choice.
// revision nullopt: no revision file.
const char* RomFor(const std::string& dir, const std::optional<std::string>& revision, bool* r2Missing) {
  int missing = 0;
  // Without a revision file the selector gets -1 and an empty revision text; it also gets whether
  // each of the two ROM files exists in the patch.
  const char* rom = ZETOBiosRomSelect(revision ? 0 : -1, revision ? revision->c_str() : "",
                                      access((dir + "/" ZETO_BIOS_ROM_R2).c_str(), F_OK) == 0,
                                      access((dir + "/" ZETO_BIOS_ROM).c_str(), F_OK) == 0, &missing);
  *r2Missing = missing != 0;
  return rom;
}

// The revision file's text as the updater reads it: one line, blanks
// trimmed, at most 3 characters.
std::string RevisionText(const std::string& raw) {
  // Only the first line counts, trimmed and cut to 3 characters: " r2 \n" gives "r2", and "r2x9"
  // gives "r2x".
  std::string line = raw.substr(0, raw.find('\n'));
  line = Trim(line);
  return line.substr(0, 3);
}

// Where a refusal happens in a run of the updater: the exit status, the
// phase that ends with it, and the order of the step, so that of several
// refusals the first one the appliance meets decides how it ends.
struct Refusal {
  // The exit status the appliance ends with; 0 means the check gives no status of its own.
  int code = 0;
  // 'A' or 'P', the phase of the run that the refusal ends.
  char phase = 0;
  // The order of the step in the run; a lower step is met first.
  int step = 0;
};
// Entries whose code is 0 get their status from the reader or the gate through With at the point
// of failure.
constexpr Refusal kPatchVersion{0, 'A', 1};  // code: the reader's
constexpr Refusal kSysPartition{16, 'A', 2};
constexpr Refusal kSysRecord{0, 'A', 3};      // code: the reader's
constexpr Refusal kGate{0, 'A', 4};           // code: the gate's
constexpr Refusal kModel{12, 'A', 5};
constexpr Refusal kImages{19, 'P', 6};
constexpr Refusal kInstall{16, 'P', 7};
constexpr Refusal kBios{21, 'P', 8};

Refusal With(Refusal r, int code) {
  r.code = code;
  return r;
}

// Without a refusal, or with code 0, the problem is listed but the predicted exit status does not
// change.
void Fail(Report* r, const std::string& text, Refusal refusal = {}) {
  r->problems.push_back(text);
  r->lines.emplace_back('F', text);
  // A refusal replaces the recorded one only when it comes from an earlier step, so a model
  // refusal at step 5 replaces a BIOS refusal at step 8 (12 instead of 21); a refusal from the
  // same step leaves the first one in place.
  if (refusal.code != 0 && (r->exitCode == 0 || refusal.step < r->exitStep)) {
    r->exitCode = refusal.code;
    r->exitPhase = refusal.phase;
    r->exitStep = refusal.step;
  }
}
void Pass(Report* r, const std::string& text) {
  r->passed.push_back(text);
  r->lines.emplace_back('o', text);
}
void Warn(Report* r, const std::string& text) {
  r->warnings.push_back(text);
  r->lines.emplace_back('w', text);
}

// ---- The checks of the patch alone.

struct PatchFacts {
  // True once the updater's reader has accepted VERSION; the gate, model and BIOS checks depend on
  // it.
  bool versionOk = false;
  UPDT_PATCH_INFO info{};
  // noflashupdate is present, so the boot partition, factory partition and BIOS steps are skipped.
  bool noFlash = false;
};

void CheckVersionFile(const std::string& dir, PatchFacts* facts, Report* r) {
  int err = 0;
  UPDT_READ_FAULT fault;
  // Cleared so that facts->info holds nothing from an earlier call when the reader fails.
  memset(&facts->info, 0, sizeof facts->info);
  if (UPDTPatchInfoRead(dir.c_str(), &facts->info, &err, &fault) != 0) {
    Fail(r, PatchFaultText(fault, facts->info, err), With(kPatchVersion, err));
    return;
  }
  facts->versionOk = true;
  const UPDT_PATCH_INFO& p = facts->info;
  // A productversion that is too long is a warning, not a failure, and the pass line then shows
  // "(no productversion)".
  if (fault.blProductVersionUnread) {
    Warn(r, "VERSION: productversion is longer than 32 characters; the updater takes it as empty");
  }
  Pass(r, "VERSION: model " + std::string(p.szUnique) + ", release " +
              (p.szProductVersion[0] ? std::string(p.szProductVersion) : std::string("(no productversion)")) +
              ", build " + std::to_string(p.nBuildNumber) + " (majorversion " + std::to_string(p.nMajor) +
              ", minorversion " + std::to_string(p.nMinor) + ", buildphase " + std::to_string(p.nBuildPhase) + ")");
}

void CheckFiles(const std::string& dir, PatchFacts* facts, Report* r) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Problems are counted from here so the summary pass line appears only when this function found
  // none.
  size_t bad = r->problems.size();
  for (const std::string& name : names) {
    const std::string problem = FileProblem(fs::path(dir) / name, name);
    // A name can get both a file problem and a name problem; both are reported.
    if (!problem.empty()) Fail(r, problem);
    const std::string nameProblem = CheckName(name);
    if (!nameProblem.empty()) Fail(r, nameProblem);
  }
  facts->noFlash = access((dir + "/noflashupdate").c_str(), F_OK) == 0;

  const std::string updater = dir + "/updater";
  struct stat st;
  if (lstat(updater.c_str(), &st) != 0) {
    Fail(r, "updater missing: the patch has no program to run");
  } else if (S_ISREG(st.st_mode) && ((st.st_mode & S_IXUSR) == 0 || st.st_size == 0)) {
    Fail(r, "updater is empty or not executable: the patch has no program to run");
  }

  if (facts->noFlash) {
    Pass(r, "noflashupdate: the boot partition, factory partition and BIOS steps are skipped");
  } else {
    // The required images are demanded only when the boot partition step runs, that is without
    // noflashupdate.
    for (const ZETO_BOOT_IMAGE& row : g_zetoBootImageTable) {
      if (row.blRequired && access((dir + "/" + row.szFileName).c_str(), F_OK) != 0) {
        Fail(r, std::string("required image missing: ") + row.szFileName +
                    ": the appliance refuses the patch with 19 before it changes anything", kImages);
      }
    }
  }
  if (r->problems.size() == bad) Pass(r, "files: " + std::to_string(names.size()) + " entries, no links, no empty images");
}

void CheckManifest(const std::string& dir, const std::string& tool, const std::string& scratch, const PatchFacts& facts,
                   Report* r) {
  // The updater's verifier runs only when this function has added no problem of its own.
  const size_t before = r->problems.size();
  std::set<std::string> listed;
  std::ifstream m(dir + "/" + ZETO_CKSUM_FILE);
  int fileLines = 0;
  if (!m) {
    Fail(r, "checksum.zeto is missing or unreadable");
    return;
  }
  std::string line;
  int64_t sumSize = 0, sumKey = 0, sumSum = 0;
  bool trailer = false;
  int lineNo = 0;
  while (std::getline(m, line)) {
    ++lineNo;
    // Parsing stops at the first empty, overlong or field-less line, and the missing-trailer
    // failure is then reported as well.
    if (line.empty()) {
      Fail(r, "checksum.zeto line " + std::to_string(lineNo) + " is empty");
      break;
    }
    if (line.size() > ZETO_CKSUM_LINE_MAX) {
      Fail(r, "checksum.zeto line " + std::to_string(lineNo) + " is longer than 511 bytes");
      break;
    }
    if (line[0] == '#') {
      // The first line starting with '#' is the trailer; its totals must equal the sums of the
      // lines above it, and nothing after it is read.
      if (ZETOCksumTrailerCheck(line.c_str(), sumSize, sumKey, sumSum) != 0) {
        Fail(r, "checksum.zeto trailer totals do not match the lines above it");
      }
      trailer = true;
      break;
    }
    ZETO_CKSUM_LINE parsed;
    if (ZETOCksumLineParse(line.c_str(), &parsed) != 0) {
      Fail(r, "checksum.zeto line " + std::to_string(lineNo) + " lacks a field");
      break;
    }
    ++fileLines;
    listed.insert(parsed.szName);
    std::string problem = CheckLine(dir, parsed, tool);
    if (!problem.empty()) Fail(r, problem);
    // The three totals are summed as 64-bit values with the same parsing the trailer check is
    // compared against.
    sumSize += strtol(parsed.szSize, nullptr, 10);
    sumKey += strtol(parsed.szKey, nullptr, 10);
    sumSum += strtol(parsed.szSum, nullptr, 10);
  }
  if (!trailer) Fail(r, "checksum.zeto has no trailer line");

  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Directories and links need no line; of the regular files only the manifest itself is exempt.
    if (!it->is_regular_file() || it->is_symlink() || IsUnlisted(name)) continue;
    if (!listed.count(name)) Fail(r, name + " has no line in checksum.zeto");
  }

  // The install takes each image's line out of the manifest by its name in
  // the patch, with the updater's own selection.
  if (!facts.noFlash) {
    for (const ZETO_BOOT_IMAGE& row : g_zetoBootImageTable) {
      // The manifest's own row and files that are not images are skipped, as are images the patch
      // does not hold.
      if (strcmp(row.szItemName, ZETO_CKSUM_FILE) == 0 || ZETOBootImageIsNonImage(row.szFileName, 0)) continue;
      if (access((dir + "/" + row.szFileName).c_str(), F_OK) != 0) continue;
      std::string lines;
      const int rc = ZETOCksumSelectToString((dir + "/" ZETO_CKSUM_FILE).c_str(), row.szFileName, row.szItemName, &lines);
      // A result of 1 means the install would find no line for the image; other results are not
      // reported here.
      if (rc == 1) {
        Fail(r, std::string(row.szFileName) + ": the install finds no line for it in checksum.zeto: the appliance "
                    "ends with 16 (images restored)", kInstall);
      }
    }
  }

  // The verdict is the updater's verifier.
  if (r->problems.size() == before) {
    // The verifier gets the chosen checksum tool and a temporary file in the scratch directory;
    // its nonzero result is shown in hex.
    const std::string tmpFile = scratch + "/cksum.tmp";
    ZETO_CKSUM_ENV env{tool.c_str(), tmpFile.c_str()};
    int rc = ZETOCksumVerifyEnv(dir.c_str(), &env);
    if (rc != 0) {
      char code[16];
      snprintf(code, sizeof code, "0x%04X", rc);
      Fail(r, std::string("checksum.zeto is refused by the updater's verifier (") + code + ")");
    } else {
      Pass(r, "checksum.zeto: " + std::to_string(fileLines) + " lines verified by the updater's verifier");
    }
  }
}

// ---- The version gate, the model and the BIOS.

// The system that takes the most patches on the running-system path: the
// first build past the upgrade ladder.
UPDT_SYS_INFO FriendliestSystem() {
  UPDT_SYS_INFO s{};
  s.nMajor = 7;
  s.nMinor = 0;
  s.nVersion = 700;
  // One build past the ladder is the lowest build that is not sent to an intermediate release, so
  // it accepts every patch whose build is newer.
  s.nBuildNumber = UPDT_LADDER_MAX_BUILD + 1;
  return s;
}

// The gate for every running appliance at once: a patch that the most
// favourable installed system refuses is refused by all. With noteRange,
// the builds that take it are told as a check that needs a target.
void CheckGateWithoutTarget(const PatchFacts& f, bool noteRange, Report* r) {
  const UPDT_PATCH_INFO& p = f.info;
  UPDT_SYS_INFO probe = FriendliestSystem();
  const int verdict = UPDTVersionDecide(&probe, &p, 0, 0, nullptr);
  // The release the ladder points to is computed only for the message about builds not taken by
  // any running appliance.
  const std::string ladder = UPDTUpgradeReleaseFirst(probe.nVersion, UPDT_LADDER_MAX_BUILD);
  // A major version the gate refuses on the friendliest system is refused on every system, so this
  // is a failure with 13.
  if (verdict == UPDT_ERR_MAJOR_TOO_OLD) {
    Fail(r, "VERSION: majorversion " + std::to_string(p.nMajor) +
                " is below 2: every installed release refuses this patch with 13", With(kGate, 13));
    return;
  }
  // A build that the friendliest system does not accept is only a warning, because the installer
  // environment can still take it.
  if (verdict == UPDT_ERR_BUILD_NOT_NEWER) {
    // Refused by every running appliance, taken only in the installer
    // environment, where an equal build is enough and the ladder is skipped.
    Warn(r, "VERSION: buildnumber " + std::to_string(p.nBuildNumber) + " is not above " +
                          std::to_string(probe.nBuildNumber) + ": no running appliance takes this patch (builds up to " +
                          std::to_string(UPDT_LADDER_MAX_BUILD) + " are sent to KVX " + ladder +
                          " first with 20, later ones refuse a build that is not newer than theirs with 10); only "
                          "the installer environment does");
    return;
  }
  // With a target version the gate is checked for real later, so the range is noted only without
  // one.
  if (!noteRange) return;
  // The range runs from one past the ladder maximum to one below the patch's own build.
  r->untested.push_back("version gate: running appliances of builds " + std::to_string(probe.nBuildNumber) +
                        " to " + std::to_string(p.nBuildNumber - 1) + " take this patch; builds up to " +
                        std::to_string(UPDT_LADDER_MAX_BUILD) +
                        " refuse it with 20 (the user is told which release to install first), builds from " +
                        std::to_string(p.nBuildNumber) + " on with 10");
}

// The BIOS step where the board is not known; build: the installed build
// when it is.
void CheckBiosWithoutTarget(const std::string& dir, std::optional<int> build, Report* r) {
  bool r2Missing = false;
  // An empty revision stands for the first hardware revision, "r2" for the second; a missing ROM
  // fails only for the first, because r2 boards are only noted as untested.
  if (RomFor(dir, std::string(""), &r2Missing) == nullptr) {
    Fail(r, "no bios.ROM: every appliance but those of hardware revision r2 refuses this patch with 21 at the BIOS "
            "step (the updater looks for the ROM before it checks whether the BIOS is due), and the boot "
            "partition is restored", kBios);
  }
  if (RomFor(dir, std::string("r2"), &r2Missing) == nullptr) {
    r->untested.push_back("no bios_r2.ROM: an appliance of hardware revision r2 will refuse this patch with 21 "
                          "at the BIOS step");
  }
  if (!build) {
    r->untested.push_back("BIOS: the ROM is placed on the boot partition of appliances whose build is below " +
                          std::to_string(ZETO_BIOS_LIMIT) + " (below " + std::to_string(ZETO_BIOS_LIMIT_QUERY2) +
                          " where the BIOS device answers 2 to the model query, except BX840+ models); the others "
                          "keep their BIOS");
    return;
  }
  // The plans for query answers 1 and 2 are compared: if both or neither upgrade the result is
  // certain, otherwise it depends on the board and is noted as untested.
  const ZETO_BIOS_PLAN usual = ZETOBiosPlan(1, "", *build), query2 = ZETOBiosPlan(2, "", *build);
  const std::string b = "BIOS: build " + std::to_string(*build);
  if (!usual.blUpgrade && !query2.blUpgrade) {
    Pass(r, b + " is not below " + std::to_string(usual.limit) + ": the BIOS is up to date on every board");
  } else if (usual.blUpgrade && query2.blUpgrade) {
    Pass(r, b + " is below " + std::to_string(query2.limit) + ": the ROM is placed on every board (then a 5-second "
                "pause)");
  } else {
    r->untested.push_back(b + " is below " + std::to_string(usual.limit) + ": the ROM is placed unless the BIOS "
                          "device answers 2 to the model query on a board that is not BX840+ (limit " +
                          std::to_string(query2.limit) + ")");
  }
}

// A directory holding the target's /etc.defaults files, for the updater's
// own reader of an installed system.
bool WriteTargetRoot(const Target& t, const std::string& root, std::vector<std::string>* errors) {
  std::map<std::string, std::string> defaults;
  // Without a given model a placeholder is written so that the reader finds a unique value.
  if (t.model) defaults["unique"] = *t.model;
  else defaults["unique"] = "(any model)";
  if (t.raid) defaults["supportraid"] = "yes";
  std::error_code ec;
  fs::create_directories(root + "/etc.defaults", ec);
  // Both files are written, zetoinfo.conf first; the first failure stops and leaves its error in
  // errors.
  return WriteNew(root + "/etc.defaults/zetoinfo.conf", KeyValueText(defaults), 0600, errors) &&
         WriteNew(root + "/etc.defaults/VERSION", KeyValueText(t.version.value_or(std::map<std::string, std::string>{})),
                  0600, errors);
}

void CheckTarget(const std::string& dir, const Target& t, const PatchFacts& f, const std::string& scratch, Report* r) {
  const UPDT_PATCH_INFO& p = f.info;
  // Capacities are in KiB: md0's bytes are divided by 1024 and partition 1's 512-byte sectors by
  // 2, so 4194304 sectors give 2097152 KiB.
  if (t.diskKnown) {
    unsigned long capacity = 0;
    std::string where;
    bool known = true;
    if (t.raid) {
      where = "/dev/md0";
      if (!t.md0Bytes) {
        Fail(r, "system partition: supportraid is yes but there is no /dev/md0: the appliance refuses every patch "
                "with 16", kSysPartition);
        known = false;
      } else {
        capacity = static_cast<unsigned long>(*t.md0Bytes / 1024);
      }
    } else {
      where = "/dev/sda1";
      if (!t.part1Sectors) {
        Fail(r, "system partition: no supportraid and no partition 1 on /dev/sda: the appliance refuses every patch "
                "with 16", kSysPartition);
        known = false;
      } else if (t.part3Start && UPDTSysPartitionResizableDecide(*t.part1Sectors, *t.part3Start)) {
        capacity = static_cast<unsigned long>(UPDT_SYS_PART_RESIZED_KB);
      } else {
        capacity = static_cast<unsigned long>(*t.part1Sectors / 2);
      }
    }
    if (known) {
      const std::string need = std::to_string(p.llExtractSize + UPDT_SYS_PART_MARGIN_KB) + " KiB (extractsize " +
                               std::to_string(p.llExtractSize) + " + " + std::to_string(UPDT_SYS_PART_MARGIN_KB) + ")";
      // The patch needs extractsize plus the fixed margin; the fit test is the updater's own.
      if (UPDTSysPartitionFits(capacity, p.llExtractSize)) {
        Pass(r, "system partition: " + where + " has " + std::to_string(capacity) + " KiB, the patch needs " + need);
      } else {
        Fail(r, "system partition: " + where + " has " + std::to_string(capacity) + " KiB, the patch needs " + need +
                    ": the appliance refuses with 16", kSysPartition);
      }
    }
  }

  std::optional<UPDT_SYS_INFO> sys;
  if (t.version) {
    std::vector<std::string> errors;
    const std::string root = scratch + "/root";
    // The target's files go into the scratch directory; if they cannot be written, no target check
    // after this one runs.
    if (!WriteTargetRoot(t, root, &errors)) {
      for (const auto& e : errors) Fail(r, e);
      return;
    }
    UPDT_SYS_INFO s{};
    UPDT_READ_FAULT fault;
    int err = 0;
    if (UPDTSysInfoRead(root.c_str(), &s, &err, &fault) != 0) {
      Fail(r, SysFaultText(fault, s, err), With(kSysRecord, err));
    } else {
      sys = s;
    }
  }

  if (sys) {
    const char* ladderMsg = nullptr;
    // A network install is passed to the gate as 1; the gate's message for the ladder case comes
    // back in ladderMsg.
    const int verdict = UPDTVersionDecide(&*sys, &p, t.networkInstall ? 1 : 0, 0, &ladderMsg);
    const std::string from = Release(sys->nMajor, sys->nMinor, sys->nBuildNumber);
    const std::string to = Release(p.nMajor, p.nMinor, p.nBuildNumber);
    switch (verdict) {
      case 0:
        Pass(r, "version gate: " + from + " -> " + to + " is allowed");
        break;
      case UPDT_ERR_UPGRADE_PATH:
        Fail(r, "version gate: installed build " + std::to_string(sys->nBuildNumber) + " is at or below " +
                    std::to_string(UPDT_LADDER_MAX_BUILD) + ": the appliance refuses with 20 and tells the user \"" +
                    (ladderMsg ? ladderMsg : "") + "\"", With(kGate, verdict));
        break;
      case UPDT_ERR_BUILD_NOT_NEWER:
        Fail(r, "version gate: the patch's build " + std::to_string(p.nBuildNumber) + " is not newer than the "
                "installed " + std::to_string(sys->nBuildNumber) + ": the appliance refuses with 10", With(kGate, verdict));
        break;
      default:
        // Verdicts not handled above are shown with their code and its meaning.
        Fail(r, "version gate: " + progress::CodeWithMeaning(verdict), With(kGate, verdict));
        break;
    }
  }

  if (t.model) {
    // An empty model string counts as given and is matched like any other; only a missing one
    // leads to the untested note.
    if (UPDTUniqueMatch(t.model->c_str(), p.szUnique)) {
      Pass(r, "model: " + std::string(p.szUnique));
    } else {
      Fail(r, "model: the patch is for " + std::string(p.szUnique) + ", the appliance is " + *t.model +
                  ": it refuses with 12", kModel);
    }
  } else {
    r->untested.push_back("model: only appliances whose unique is " + std::string(p.szUnique) +
                          " take this patch; others refuse it with 12 (give --model)");
  }

  // With noflashupdate the BIOS step does not run, so nothing about the ROM is checked.
  if (f.noFlash) return;
  // The BIOS step: which ROM the board takes, then whether it is due.
  std::optional<std::string> revision;
  bool revisionKnown = false;
  // A known absent revision file is a known board, the first revision, so revision stays without a
  // value.
  if (t.hwRevisionMissing) {
    revisionKnown = true;  // no file: the first revision
  } else if (t.hwRevision) {
    revisionKnown = true;
    revision = RevisionText(*t.hwRevision);
  }
  if (!revisionKnown) {
    // An unknown board gets both boards' ROM checks, with the installed build when the target's
    // version was read.
    CheckBiosWithoutTarget(dir, sys ? std::optional<int>(sys->nBuildNumber) : std::nullopt, r);
    return;
  }
  bool r2Missing = false;
  const char* rom = RomFor(dir, revision, &r2Missing);
  const std::string boardText = revision && *revision == "r2" ? "hardware revision r2" : "the first hardware revision";
  if (rom == nullptr) {
    Fail(r, std::string("BIOS: the appliance is of ") + boardText + " and the patch has no " +
                (r2Missing ? ZETO_BIOS_ROM_R2 : ZETO_BIOS_ROM) + ": it ends with 21 at the BIOS step (boot partition "
                "restored)", kBios);
    return;
  }
  // Without an installed build the plan cannot be computed; only the ROM's presence is confirmed.
  if (!sys) {
    Pass(r, std::string("BIOS: the appliance takes ") + rom);
    return;
  }
  // A known hardware description without a hardware version ends the BIOS step with 21 before any
  // plan is made.
  if (t.hwKnown && !t.hwVersion) {
    Fail(r, "BIOS: the appliance has no /proc/sys/kernel/zeto_hw_version: the BIOS step fails and it ends with 21",
         kBios);
    return;
  }
  if (!t.hwKnown) {
    Pass(r, std::string("BIOS: ") + rom + " is there for " + boardText);
    // Whether it is due depends on the BIOS device's answer: both told.
    Report due;
    CheckBiosWithoutTarget(dir, sys->nBuildNumber, &due);
    for (const auto& [kind, text] : due.lines) {
      if (kind == 'o') Pass(r, text);
    }
    for (const auto& u : due.untested) {
      if (u.rfind("BIOS: build", 0) == 0) r->untested.push_back(u);
    }
    return;
  }
  // With the board fully known the plan is exact: the BIOS device's answer, the hardware version
  // and the installed build decide.
  const ZETO_BIOS_PLAN plan = ZETOBiosPlan(t.biosQuery, t.hwVersion->c_str(), sys->nBuildNumber);
  if (plan.blUpgrade) {
    Pass(r, std::string("BIOS: build ") + std::to_string(sys->nBuildNumber) + " is below " +
                std::to_string(plan.limit) + ": " + rom + " is placed on the boot partition as bios.ROM (then a "
                "5-second pause)");
  } else {
    Pass(r, std::string("BIOS: build ") + std::to_string(sys->nBuildNumber) + " is not below " +
                std::to_string(plan.limit) + ": the BIOS is up to date, " + rom + " is not used");
  }
}

// Partition sizes from an sfdisk script ("start=2048, size=65536, ..."
// lines, numbered in order).
void PartitionsFromScript(const std::string& script, Target* t) {
  std::istringstream in(script);
  std::string line;
  int number = 0;
  // A name counts only when it is not preceded by a letter or digit, so "size=" inside "xsize=" is
  // skipped; blanks after '=' are allowed and a digit must follow, so "start=2048, size=65536"
  // gives 65536 for "size=".
  auto field = [](const std::string& l, const char* name) -> std::optional<long long> {
    size_t at = l.find(name);
    while (at != std::string::npos && at > 0 && std::isalnum(static_cast<unsigned char>(l[at - 1]))) {
      at = l.find(name, at + 1);
    }
    if (at == std::string::npos) return std::nullopt;
    at += strlen(name);
    while (at < l.size() && l[at] == ' ') ++at;
    if (at >= l.size() || !std::isdigit(static_cast<unsigned char>(l[at]))) return std::nullopt;
    return std::strtoll(l.c_str() + at, nullptr, 10);
  };
  while (std::getline(in, line)) {
    // Only lines with a start= or size= field are numbered, so header lines do not shift the
    // partition numbers.
    if (line.find("start=") == std::string::npos && line.find("size=") == std::string::npos) continue;
    ++number;
    // Only partition 1's size and partition 3's start are used: they feed the capacity and the
    // resize decision.
    if (number == 1) t->part1Sectors = field(line, "size=");
    if (number == 3) t->part3Start = field(line, "start=");
  }
}

}  // namespace

std::string CheckName(const std::string& name) {
  // Names are limited to 63 bytes of letters, digits and ._-+@%=:, so "a b" and "x;y" are refused.
  if (name.empty()) return "empty file name";
  if (name.size() > 63) return "name longer than 63 bytes: " + name;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("._-+@%=:,", c) != nullptr;
    if (!ok || c == 0) return "name with a blank, control or shell character: '" + name + "'";
  }
  // A leading '-' would read as an option to the tools that get the name.
  if (name[0] == '-') return "name starting with '-': " + name;
  return "";
}

bool IsVersionKey(const std::string& key) {
  for (const auto& k : VersionKeys()) {
    if (key == k.szKey) return true;
  }
  return false;
}

std::vector<std::string> CheckVersion(const std::map<std::string, std::string>& kv) {
  std::vector<std::string> problems;
  for (const auto& k : VersionKeys()) {
    auto it = kv.find(k.szKey);
    if (it == kv.end() || it->second.empty()) {
      if (k.blRequired) {
        problems.push_back(std::string("VERSION: missing ") + k.szKey + " (the updater refuses a patch without it; give --set " +
                           k.szKey + "=VALUE)");
      }
      continue;
    }
    const std::string& v = it->second;
    // The capacity includes the terminator, so a value must be at most nCap - 1 characters long.
    if (v.size() + 1 > static_cast<size_t>(k.nCap)) {
      problems.push_back(std::string("VERSION: ") + k.szKey + " longer than " + std::to_string(k.nCap - 1) +
                         " characters (the updater reads at most that many)");
    }
    if (k.blNumeric && !IsDecimal(v)) {
      problems.push_back(std::string("VERSION: ") + k.szKey + " is not a decimal number: '" + v + "'");
    }
    if (v.find('\n') != std::string::npos || v.find('"') != std::string::npos) {
      problems.push_back(std::string("VERSION: ") + k.szKey + " holds a quote or newline");
    }
  }
  // Absent and non-decimal values give -1, so they skip the checks below; they were already
  // reported by the loop above.
  auto num = [&](const char* key) -> long {
    auto it = kv.find(key);
    return it != kv.end() && IsDecimal(it->second) ? strtol(it->second.c_str(), nullptr, 10) : -1;
  };
  if (num("buildnumber") == 0) problems.push_back("VERSION: buildnumber must not be 0 (the updater refuses it with 7)");
  long major = num("majorversion"), minor = num("minorversion");
  // Only minor mod 100 counts: majorversion 0 with minorversion 150 gives 50 and is refused,
  // majorversion 1 with minorversion 0 gives 100 and passes.
  if (major >= 0 && minor >= 0 && major * 100 + minor % 100 <= 99) {
    problems.push_back("VERSION: version number (major*100 + minor) must be above 99 (the updater refuses it with 7)");
  }
  return problems;
}

std::optional<std::map<std::string, std::string>> ParseInstalled(const std::string& text, std::string* error) {
  const size_t dot = text.find('.');
  const size_t dash = text.find('-');
  // The dash must come after the dot: "7.0-7400" is accepted, "7-0.1" is refused.
  if (dot == std::string::npos || dash == std::string::npos || dash < dot) {
    *error = "--installed takes MAJOR.MINOR-BUILD (for example 7.0-7400), not '" + text + "'";
    return std::nullopt;
  }
  const std::string major = text.substr(0, dot), minor = text.substr(dot + 1, dash - dot - 1),
                    build = text.substr(dash + 1);
  // The digit limits of 4, 4 and 8 keep the values within what the version keys hold.
  if (!IsDecimal(major) || !IsDecimal(minor) || !IsDecimal(build) || major.size() > 4 || minor.size() > 4 ||
      build.size() > 8) {
    *error = "--installed takes MAJOR.MINOR-BUILD in decimal digits (for example 7.0-7400), not '" + text + "'";
    return std::nullopt;
  }
  // The other keys of the installed VERSION follow: buildphase 0 and productversion "MAJOR.MINOR".
  return std::map<std::string, std::string>{{"majorversion", major},
                                            {"minorversion", minor},
                                            {"buildphase", "0"},
                                            {"productversion", major + "." + minor},
                                            {"buildnumber", build}};
}

bool TargetFromAppliance(const std::string& descriptionPath, Target* target, std::vector<std::string>* errors) {
  zsim::Description d;
  if (!zsim::LoadDescription(descriptionPath, &d, errors)) return false;
  const zsim::ApplianceConfig& c = d.config;
  auto absent = [&](const char* path) {
    return std::find(c.absent.begin(), c.absent.end(), path) != c.absent.end();
  };
  Target t;
  t.what = descriptionPath;
  // An absent VERSION gives an empty map rather than no value, so the updater's reader still runs
  // and reports the missing keys.
  t.version = absent("/etc.defaults/VERSION") ? std::map<std::string, std::string>{} : c.version;
  const std::map<std::string, std::string> defaults =
      absent("/etc.defaults/zetoinfo.conf") ? std::map<std::string, std::string>{} : c.defaultsInfo;
  auto unique = defaults.find("unique");
  // No unique value gives an empty model, which is still a given model and is matched against the
  // patch's.
  t.model = unique != defaults.end() ? unique->second : std::string();
  auto raid = defaults.find("supportraid");
  t.raid = raid != defaults.end() && strcasecmp(raid->second.c_str(), "yes") == 0;
  // An appliance without an initrd is treated as a network install by the version gate.
  t.networkInstall = !c.initrd;
  t.hwRevisionMissing = !c.hwRevision.has_value();
  t.hwRevision = c.hwRevision;
  // The description tells everything about the hardware and the disk, so both are known even where
  // a file is absent.
  t.hwKnown = true;
  t.hwVersion = c.hwVersion;
  t.biosQuery = c.biosModel;
  t.diskKnown = true;
  if (c.md0.present) t.md0Bytes = c.md0.sizeBytes;
  if (c.sda.present) PartitionsFromScript(c.sda.sfdiskScript, &t);
  *target = t;
  return true;
}

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes interrupted system calls; the read loops also retry on EINTR for calls that
  // are not restarted.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int StopSignal() { return g_stopSignal; }

// After a stop signal: notes that nothing was written; true then.
bool StoppedNoted(std::vector<std::string>* errors) {
  // Each call after a stop adds the note again; callers return right after the first one.
  if (!Stopped()) return false;
  errors->push_back(std::string("stopped by ") + strsignal(g_stopSignal) + "; nothing was written");
  return true;
}

// The options that decide whether there is anything to do; "dir/" names dir.
bool CheckBuildOptions(BuildOptions* opt, std::vector<std::string>* errors) {
  std::error_code ec;
  while (opt->outDir.size() > 1 && opt->outDir.back() == '/') opt->outDir.pop_back();
  if (opt->outDir.empty() || opt->imagesDir.empty()) {
    errors->push_back("both --images and --out are required");
    return false;
  }
  // symlink_status does not follow links, so even a dangling link at the output path counts as
  // existing.
  if (fs::exists(fs::symlink_status(opt->outDir, ec))) {
    errors->push_back("output " + opt->outDir + " already exists");
    return false;
  }
  if (!fs::is_directory(opt->imagesDir, ec)) {
    errors->push_back("images directory " + opt->imagesDir + " is not a readable directory");
    return false;
  }
  if (!opt->languages.empty() && opt->stringsTemplate.empty()) {
    errors->push_back("--lang needs --strings TEMPLATE (the template of texts/<lang>/strings)");
    return false;
  }
  return true;
}

// Inputs: every top-level name must be usable in a patch, and be a file or
// directory the patch can hold; the other inputs must be there. Problems go
// to errors; false only when the images cannot be listed.
bool CheckInputs(const BuildOptions& opt, std::vector<fs::directory_entry>* inputsOut,
                 std::vector<std::string>* errors, std::vector<std::string>* warnings) {
  std::error_code ec;
  std::vector<fs::directory_entry>& inputs = *inputsOut;
  for (auto it = fs::directory_iterator(opt.imagesDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    inputs.push_back(*it);
  }
  if (ec) {
    errors->push_back("cannot list " + opt.imagesDir + ": " + ec.message());
    return false;
  }
  // Sorted so that errors and copies come in name order regardless of the directory's listing
  // order.
  std::sort(inputs.begin(), inputs.end());
  const std::string shownDir = opt.imagesDir + (opt.imagesDir.back() == '/' ? "" : "/");
  std::set<std::string> names;
  for (const auto& e : inputs) {
    const std::string name = e.path().filename().string();
    const std::string shown = shownDir + name;
    std::string problem = CheckName(name);
    if (!problem.empty()) errors->push_back(problem);
    // The updater, VERSION and the manifest are refused as inputs and left out of names, because
    // mkpatch makes those itself.
    if (name == "updater") {
      errors->push_back(shown + ": the patch's updater is the one of --updater (by default the build's); "
                        "give it as --updater " + shown + " and remove it from the images");
      continue;
    }
    if (name == "VERSION") {
      errors->push_back(shown + ": mkpatch writes VERSION; give its values with --version " + shown +
                        " or --set KEY=VALUE and remove it from the images");
      continue;
    }
    if (name == ZETO_CKSUM_FILE) {
      errors->push_back(shown + ": mkpatch writes the manifest of the files it ships; remove it from the images");
      continue;
    }
    problem = FileProblem(e.path(), shown);
    if (!problem.empty()) errors->push_back(problem);
    // is_regular_file follows links here, so a readable link target is accepted at this point;
    // FileProblem has already refused the link.
    if (e.is_regular_file(ec) && access(e.path().c_str(), R_OK) != 0) {
      errors->push_back("cannot read " + e.path().string() + ": " + strerror(errno));
    }
    names.insert(name);
  }
  // The required images are demanded among the inputs even when noflashupdate is one of them.
  for (const ZETO_BOOT_IMAGE& row : g_zetoBootImageTable) {
    if (row.blRequired && !names.count(row.szFileName)) {
      errors->push_back(std::string("required image missing: ") + row.szFileName +
                        " (every patch needs zImage, rd.gz and grub_cksum.zeto)");
    }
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
    // A language code must be 1 to 7 bytes and pass the same name check as a file.
    if (lang.empty() || lang.size() > 7 || !CheckName(lang).empty()) {
      errors->push_back("bad language code '" + lang + "' (at most 7 letters)");
    }
  }
  if (access(opt.updater.c_str(), X_OK) != 0) {
    errors->push_back("updater binary " + opt.updater + " is not executable");
  }
  // Keys the updater does not read are only warnings; the nearest known key is suggested when
  // there is one.
  for (const auto& [k, v] : opt.set) {
    if (IsVersionKey(k)) continue;
    std::vector<std::string> keys;
    for (const auto& vk : VersionKeys()) keys.push_back(vk.szKey);
    const std::string near = zsim::NearestWord(k, keys);
    if (warnings) {
      warnings->push_back("--set " + k + ": the updater does not read this key; it is written to VERSION as given" +
                          (near.empty() ? std::string() : " (did you mean " + near + "?)"));
    }
  }

  // Errors are only collected here, so true is returned even when some were found; Build compares
  // the error count afterwards.
  return true;
}

// The images and the stripped updater copied into out, and the system tree
// packed into its archive there.
bool CopyInputs(const BuildOptions& opt, const std::vector<fs::directory_entry>& inputs, const fs::path& out,
                std::vector<std::string>* errors) {
  std::error_code ec;
  // A stop is checked after every copied input and between the later steps, so a stopped build
  // returns with the signal's note.
  auto stopped = [&]() { return StoppedNoted(errors); };
  for (const auto& e : inputs) {
    if (!CopyTree(e.path(), out / e.path().filename(), errors)) {
      stopped();
      return false;
    }
    if (stopped()) return false;
  }
  if (stopped()) return false;
  // The patch carries the updater without its symbols.
  const std::string shipped = (out / "updater").string();
  // strip writes a copy without symbols straight to the patch's updater, which is then made
  // executable with 0755.
  std::string problem = Run({"strip", "--strip-all", "-o", shipped, opt.updater});
  if (!problem.empty() || chmod(shipped.c_str(), 0755) != 0) {
    // When a stop interrupted strip the signal's note replaces the strip error.
    if (stopped()) return false;
    errors->push_back("cannot strip the updater " + opt.updater + (problem.empty() ? "" : ": " + problem));
    return false;
  }
  if (stopped()) return false;

  // The system archive.
  if (!opt.systemTree.empty()) {
    problem = PackTree(opt.systemTree, (out / "hda1.tgz").string());
    if (!problem.empty()) {
      if (stopped()) return false;
      errors->push_back("cannot pack the system tree " + opt.systemTree + ": " + problem);
      return false;
    }
  }
  return true;
}

// The sizes VERSION gives (measured where not set), checked by the
// updater's table and written in its order.
bool WriteVersion(const fs::path& out, std::map<std::string, std::string> kv, std::vector<std::string>* errors) {
  std::error_code ec;
  auto stopped = [&]() { return StoppedNoted(errors); };
  // A given extractsize is kept; otherwise it is the archive's uncompressed size from the xz
  // index, in whole KiB, or 0 without an archive.
  if (!kv.count("extractsize")) {
    if (fs::exists(out / "hda1.tgz")) {
      int64_t bytes = XzContentBytes((out / "hda1.tgz").string());
      if (bytes < 0) {
        if (stopped()) return false;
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
    // A size key already given is kept; otherwise it is the KiB of the named file or tree, or 0
    // when it is absent.
    kv[key] = fs::exists(out / name) ? std::to_string(KiB(TreeBytes(out / name))) : "0";
  };
  sizeOf("packageextractsize", "packages");
  sizeOf("indexdbextractsize", "indexdb.txz");
  sizeOf("zetohdpackimgextractsize", "zetohdpack_img.txz");

  // The measured values are checked too, so a VERSION is never written unless the updater's table
  // accepts every value.
  std::vector<std::string> problems = CheckVersion(kv);
  if (!problems.empty()) {
    errors->insert(errors->end(), problems.begin(), problems.end());
    return false;
  }
  {
    std::string v;
    std::set<std::string> written;
    // Keys of the updater's table come first in the table's order, then any other keys in sorted
    // order.
    for (const auto& k : VersionKeys()) {
      if (kv.count(k.szKey)) {
        v += std::string(k.szKey) + "=\"" + kv[k.szKey] + "\"\n";
        written.insert(k.szKey);
      }
    }
    for (const auto& [k, val] : kv) {
      if (!written.count(k)) v += k + "=\"" + val + "\"\n";
    }
    if (!WriteNew(out / "VERSION", v, 0644, errors)) return false;
  }

  return true;
}

// Strings files of the languages asked for, from the template.
bool WriteStrings(const BuildOptions& opt, const fs::path& out, std::vector<std::string>* errors) {
  std::error_code ec;
  if (!opt.stringsTemplate.empty()) {
    std::string tmpl = ReadAll(opt.stringsTemplate);
    for (const auto& lang : opt.languages) {
      fs::create_directories(out / "texts" / lang, ec);
      std::string text = tmpl;
      for (size_t pos; (pos = text.find("@LANG@")) != std::string::npos;) text.replace(pos, 6, lang);
      if (!WriteNew(out / "texts" / lang / "strings", text, 0644, errors)) return false;
    }
  }
  return true;
}

// The manifest: one line per image, written by the updater's own writer,
// then the trailer with the three totals.
bool WriteManifest(const BuildOptions& opt, const fs::path& out, std::vector<std::string>* errors) {
  std::error_code ec;
  auto stopped = [&]() { return StoppedNoted(errors); };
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
    // The updater's writer is run once per image, and the line it produced is read back from the
    // manifest path after each call.
    if (ZETOCksumFileWriteEnv((out / name).c_str(), &env) != 0) {
      if (stopped()) return false;
      errors->push_back("cannot write the manifest line of " + name);
      return false;
    }
    std::string line = ReadAll((out / ZETO_CKSUM_FILE).string());
    ZETO_CKSUM_LINE parsed;
    // A missing or field-less line means the checksum tool's output was not usable for this image.
    if (line.empty() || ZETOCksumLineParse(line.c_str(), &parsed) != 0) {
      errors->push_back("the checksum tool gave no usable line for " + name);
      return false;
    }
    sumSize += strtol(parsed.szSize, nullptr, 10);
    sumKey += strtol(parsed.szKey, nullptr, 10);
    sumSum += strtol(parsed.szSum, nullptr, 10);
    manifest += line;
  }
  // The trailer holds the marker and the totals of size, key and sum, the form the verifier's
  // trailer check compares.
  manifest += "# " ZETO_CKSUM_MARKER " " + std::to_string(sumSize) + " " + std::to_string(sumKey) + " " +
              std::to_string(sumSum) + "\n";
  // The last image's line is still at the manifest path; it is removed because WriteNew refuses an
  // existing file.
  fs::remove(out / ZETO_CKSUM_FILE, ec);
  if (!WriteNew(out / ZETO_CKSUM_FILE, manifest, 0644, errors)) return false;
  // mkdtemp created the directory with mode 0700; the finished patch is opened to 0755.
  chmod(out.c_str(), 0755);
  if (stopped()) return false;
  return true;
}

bool Build(const BuildOptions& optIn, std::vector<std::string>* errors, std::vector<std::string>* warnings) {
  QuietSyslog quiet;
  const size_t before = errors->size();
  // The options are copied because CheckBuildOptions trims the output path.
  BuildOptions opt = optIn;
  if (!CheckBuildOptions(&opt, errors)) return false;
  std::vector<fs::directory_entry> inputs;
  if (!CheckInputs(opt, &inputs, errors, warnings)) return false;

  std::map<std::string, std::string> kv;
  if (!opt.versionFile.empty()) ReadKeyValues(opt.versionFile, &kv, errors);
  // --set values replace those read from the version file.
  for (const auto& [k, v] : opt.set) kv[k] = v;
  if (errors->size() != before) return false;

  TempDir scratch(ScratchTemplate());
  if (scratch.path().empty()) {
    errors->push_back(ErrnoText("cannot create a scratch directory", errno));
    return false;
  }
  const std::string toolProblem = ToolProblem(opt.cksumTool, scratch.path());
  if (!toolProblem.empty()) {
    errors->push_back(toolProblem);
    return false;
  }

  std::string parent = fs::absolute(opt.outDir).parent_path().string();
  // The temporary directory is created beside the output so that the final rename stays within one
  // file system; every early return removes it.
  TempDir tmp(fs::absolute(opt.outDir).string() + ".tmp.XXXXXX");
  if (tmp.path().empty()) {
    errors->push_back(ErrnoText("cannot create a directory in " + parent, errno));
    return false;
  }
  const fs::path out(tmp.path());
  auto stopped = [&]() { return StoppedNoted(errors); };

  if (!CopyInputs(opt, inputs, out, errors)) return false;
  if (!WriteVersion(out, std::move(kv), errors)) return false;
  if (!WriteStrings(opt, out, errors)) return false;
  if (stopped()) return false;
  if (!WriteManifest(opt, out, errors)) return false;

  // The freshly built patch is verified with the same tool and without a target, so only
  // patch-alone problems stop the build.
  VerifyOptions vo{out.string(), opt.cksumTool, std::nullopt};
  Report report;
  if (!Verify(vo, &report)) {
    errors->insert(errors->end(), report.problems.begin(), report.problems.end());
    return false;
  }
  if (warnings) warnings->insert(warnings->end(), report.warnings.begin(), report.warnings.end());
  if (stopped()) return false;
  // The finished patch reaches its final name in a single rename, so the output path never holds a
  // half-built patch.
  if (rename(out.c_str(), opt.outDir.c_str()) != 0) {
    errors->push_back(ErrnoText("cannot move the patch into place at " + opt.outDir, errno));
    return false;
  }
  tmp.Release();
  return true;
}

bool Verify(const VerifyOptions& opt, Report* r) {
  QuietSyslog quiet;
  const size_t before = r->problems.size();
  const std::string& dir = opt.patchDir;
  std::error_code ec;
  // Anything but a directory ends the verification at once with that single problem.
  if (!fs::is_directory(dir, ec)) {
    Fail(r, dir + " is not a directory");
    return false;
  }
  TempDir scratch(ScratchTemplate());
  if (scratch.path().empty()) {
    Fail(r, ErrnoText("cannot create a scratch directory", errno));
    return false;
  }

  PatchFacts facts;
  CheckVersionFile(dir, &facts, r);
  CheckFiles(dir, &facts, r);
  // A broken checksum tool is a failure, and the manifest is then not checked at all.
  const std::string toolProblem = ToolProblem(opt.cksumTool, scratch.path());
  if (!toolProblem.empty()) {
    Fail(r, toolProblem + "; the manifest was not checked");
  } else {
    CheckManifest(dir, opt.cksumTool, scratch.path(), facts, r);
  }

  // The running-appliance gate is skipped for a network-install target, whose own gate is decided
  // in CheckTarget.
  if (facts.versionOk && !(opt.target && opt.target->networkInstall)) {
    CheckGateWithoutTarget(facts, !(opt.target && opt.target->version), r);
  }
  if (!facts.versionOk) {
    r->untested.push_back("version gate, model and BIOS: need a readable VERSION");
  } else if (opt.target) {
    CheckTarget(dir, *opt.target, facts, scratch.path(), r);
  } else {
    r->untested.push_back("model: only appliances whose unique is " + std::string(facts.info.szUnique) +
                          " take this patch; others refuse it with 12");
    if (!facts.noFlash) CheckBiosWithoutTarget(dir, std::nullopt, r);
    r->untested.push_back("system partition: it must hold extractsize + " + std::to_string(UPDT_SYS_PART_MARGIN_KB) +
                          " = " + std::to_string(facts.info.llExtractSize + UPDT_SYS_PART_MARGIN_KB) +
                          " KiB, or the appliance refuses the patch with 16");
  }
  // Only failures decide the result; warnings and untested notes never make it false.
  return r->problems.size() == before;
}

// Only the problems are handed back; passes, warnings and untested notes are dropped.
bool Verify(const VerifyOptions& opt, std::vector<std::string>* errors) {
  Report r;
  const bool ok = Verify(opt, &r);
  errors->insert(errors->end(), r.problems.begin(), r.problems.end());
  return ok;
}

}  // namespace mkpatch
