// zetosim: builds a simulated appliance from a description file, runs a
// command in it and tells a person what happened. See zetosim(1) and
// sim/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_file.h"
#include "sim/capture.h"
#include "sim/description.h"
#include "sim/qualify.h"
#include "sim/report.h"
#include "sim/sim.h"
#include "sim/sim_util.h"
#include "tools/progress/exit_meaning.h"

namespace {

// Matches the documented exit status 2: the simulation itself did not work.
constexpr int kSimFailed = 2;
// RunMain turns this exit code of the forked child into kSimFailed.
constexpr int kInsideFailed = 200;  // the child's code for "the simulation itself failed"

// Called with stdout for --help and with stderr after a usage error.
void Usage(FILE* out) {
  std::fputs(
      "usage: zetosim run DESCRIPTION [--watch] [--exit-status] [--patch DIR] [-- COMMAND [ARG...]]\n"
      "       zetosim check DESCRIPTION\n"
      "       zetosim qualify PATCH --matrix FILE [-j N] [--subset NAME] [--cell NAME]...\n"
      "                       [--json FILE] [--html FILE] [--report DIR]\n"
      "       zetosim qualify PATCH --matrix FILE --list [--subset NAME] [--results DIR]\n"
      "       zetosim qualify --merge REPORT.json... [--json FILE] [--html FILE] [--report DIR]\n"
      "       zetosim capture [--root DIR] [-o FILE]\n"
      "       zetosim --help\n"
      "run      builds the appliance DESCRIPTION describes (a TOML file), runs COMMAND in\n"
      "         it (or the command of its [run] table) and reports what happened: the\n"
      "         exit status and what it means, the progress records, the user message,\n"
      "         the logs, and the boot partitions before and after.\n"
      "         --watch        show the update's progress live on this terminal while\n"
      "                        it runs (update-progress on the appliance's progress file)\n"
      "         --exit-status  end with the command's exit status instead of 0\n"
      "         --patch DIR    put the patch in DIR at /volume1/upd@te (instead of the\n"
      "                        description's patches) and run its updater\n"
      "check    builds the appliance and lists its mounts and devices.\n"
      "qualify  runs the patch in PATCH on every cell of the matrix FILE, each cell a\n"
      "         simulated appliance of its own, up to N at once (-j, default 4), and\n"
      "         reports each cell's outcome against the matrix's expectation: a table\n"
      "         here, a JSON report and an HTML page (--json, --html, or both in\n"
      "         --report DIR, by default ./qualify-report).\n"
      "         --list     print one self-contained command per cell (for a runner such\n"
      "                    as GNU parallel); each writes DIR/CELL.json (--results)\n"
      "         --merge    join reports of parts of a qualification\n"
      "capture  writes a description of this appliance (or of the root file system\n"
      "         DIR) to standard output or FILE: key-value files, volumes with their\n"
      "         free space, the boot and factory partitions, hardware, markers.\n"
      "Patches a description builds with mkpatch are built first, on this host.\n"
      "Exit status: 0 the simulation worked (run --exit-status: the command's\n"
      "status; qualify: every cell as expected), 1 (qualify) a cell differs from its\n"
      "expectation, 2 it did not work (a bad description or matrix, no root, a\n"
      "failed build, a cell that could not be simulated).\n"
      "See zetosim(1).\n",
      out);
}

// Makes a byte string fit on one line: newline, tab and backslash become \n, \t and \\, and other
// control bytes and bytes of 127 and up become \xNN. For example, the UTF-8 letter é prints as
// \xc3\xa9.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch == '\\') out += "\\\\";
    else if (ch < 32 || ch >= 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", ch);
      out += b;
    } else out += static_cast<char>(ch);
  }
  return out;
}

// Distinguishes three cases: no file (nullopt), an empty file, and text. Text prints one indented,
// escaped line per line; getline drops the final newline, so it adds no blank line.
void PrintText(const char* title, const std::optional<std::string>& text) {
  std::printf("\n== %s\n", title);
  if (!text) {
    std::printf("   (no such file)\n");
    return;
  }
  if (text->empty()) {
    std::printf("   (empty)\n");
    return;
  }
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) std::printf("   %s\n", Printable(l).c_str());
}

const char* PriorityName(int p) {
  static const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  // Only the low three bits are kept, which are the syslog severity. A priority that carries a
  // facility, such as LOG_DAEMON|LOG_ERR (27), still gives "err", and the index always stays
  // within 0..7.
  return names[p & 7];
}

// Prints the files of a partition before and after; answers whether any
// changed.
bool PrintPartition(const char* title, const std::optional<zsim::FileMap>& before,
                    const std::optional<zsim::FileMap>& after) {
  std::printf("\n== %s (before -> after)\n", title);
  if (!before && !after) {
    std::printf("   (not present or not readable)\n");
    return false;
  }
  // A side that is absent counts as empty, so every file shows as NEW or REMOVED. In names, bit 1
  // means the file is in before, bit 2 means it is in after, and 3 means both.
  zsim::FileMap b = before.value_or(zsim::FileMap{}), a = after.value_or(zsim::FileMap{});
  std::map<std::string, int> names;
  for (auto& [n, _] : b) names[n] |= 1;
  for (auto& [n, _] : a) names[n] |= 2;
  if (names.empty()) std::printf("   (no files)\n");
  // Each file is summed up by its size and zlib CRC-32; "unchanged" means its bytes compare equal.
  auto desc = [](const std::string& bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%8zu bytes crc %10lu", bytes.size(),
                  crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return std::string(buf);
  };
  bool changed = false;
  for (auto& [n, where] : names) {
    if (where == 3 && b[n] == a[n]) {
      std::printf("   %-28s %s  unchanged\n", n.c_str(), desc(a[n]).c_str());
      continue;
    }
    changed = true;
    if (where == 3)
      std::printf("   %-28s %s  -> %s  CHANGED\n", n.c_str(), desc(b[n]).c_str(), desc(a[n]).c_str());
    else if (where == 1)
      std::printf("   %-28s %s  REMOVED\n", n.c_str(), desc(b[n]).c_str());
    else
      std::printf("   %-28s %s  NEW\n", n.c_str(), desc(a[n]).c_str());
  }
  return changed;
}

// A missing device gives nullopt without a message. A read error is printed and also gives
// nullopt, so the report goes on.
std::optional<zsim::FileMap> TryBootFiles(zsim::Appliance& sim, int n) {
  if (!zsim::Exists("/dev/zetoboot" + std::to_string(n))) return std::nullopt;
  try {
    return sim.BootFiles(n);
  } catch (const std::exception& e) {
    std::printf("   (cannot read /dev/zetoboot%d: %s)\n", n, e.what());
    return std::nullopt;
  }
}

// What the exit status means: for the updater, in the words of its manual.
std::string ExitText(const zsim::Description& d, const std::vector<std::string>& command, int code,
                     const std::vector<zsim::ProgressRecord>& recs) {
  // Requires a non-empty command. Only a program whose path ends in "/updater" (8 characters) is
  // explained: "/volume1/upd@te/updater" qualifies, but a bare "updater" does not.
  const std::string& prog = command[0];
  const bool isUpdater = prog.size() >= 8 && prog.compare(prog.size() - 8, 8, "/updater") == 0;
  if (!isUpdater) return std::to_string(code);
  std::vector<const char*> argv;
  for (const auto& w : command) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const char mode = progress::UpdaterModeOf(static_cast<int>(command.size()), argv.data(), !d.config.initrd);
  // A special mode shows, for example, "3 (-x mode): " followed by the meaning, or just the code
  // and mode when there is no text for it.
  if (mode != 0) {
    const std::string m = progress::ModeExitMeaning(mode, code);
    return std::to_string(code) + " (-" + mode + " mode)" + (m.empty() ? "" : ": " + m);
  }
  // A normal run leaves its code, negated, in its last record, with the
  // letter of the phase that failed.
  char phase = 0;
  // The phase letter is used only when the last record is a phase record with value equal to
  // -code, for example value -5 for exit code 5; otherwise phase stays 0.
  if (!recs.empty() && recs.back().phase && recs.back().value == -code) phase = recs.back().phase;
  return progress::CodeWithMeaning(code, phase);
}

// The watcher of --watch: the build's update-progress, run in the appliance
// on its progress file, drawing on this terminal.
class Watcher {
 public:
  void Start() {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // If the parent has already gone by the time the child runs, the child quits without
      // starting the watcher.
      if (getppid() != parent) _exit(127);
      const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      // Standard error goes to /dev/null; standard output stays on this terminal, which it draws
      // on.
      if (devnull >= 0) dup2(devnull, STDERR_FILENO);  // its "interrupted" when stopped
      const std::string bin = std::string(zsim::kSimBinDir) + "/update-progress";
      execl(bin.c_str(), "update-progress", "--new", "--timeout", "0", "--interval", "100",
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Lets the watcher show the final record, then stops it. Answers whether
  // it ended by itself (it saw the run finish or fail).
  bool Finish() {
    if (pid_ <= 0) return false;
    int st = 0;
    // Gives the watcher up to 30 polls 100 ms apart (about 3 s) to exit by itself before it is
    // sent SIGTERM and reaped.
    for (int i = 0; i < 30; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      usleep(100 * 1000);
    }
    kill(pid_, SIGTERM);
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return false;
  }
  // Reached with a live watcher only when Finish did not run, for example when sim.Run threw; the
  // watcher is then killed outright and reaped.
  ~Watcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Runs in the forked child, after the appliance is built by constructing sim. With checkOnly set
// it lists mounts and loop devices and returns 0. Otherwise it runs the command and prints the
// whole report. It returns the command's exit code, or 128 plus the signal, with 137 (SIGKILL) for
// a timeout.
int RunInside(const zsim::Description& d, const std::vector<std::string>& command, bool checkOnly, bool watch) {
  zsim::Appliance sim(d.config);
  std::printf("== zetosim: appliance from %s\n", d.path.c_str());
  const std::string freeProblem = zsim::ApplyDescribedFree(d);
  // A problem applying the described free space is thrown, so it reaches RunMain's child handler
  // and ends as kInsideFailed.
  if (!freeProblem.empty()) throw std::runtime_error(freeProblem);
  for (const auto& [path, free] : d.volumeFree) std::printf("== volume %s\n", zsim::VolumeState(path).c_str());
  if (checkOnly) {
    std::printf("\n== mounts\n");
    for (auto& m : sim.Mounts())
      std::printf("   %-28s %-8s %-22s %s\n", m.mountPoint.c_str(), m.type.c_str(), m.device.c_str(), m.options.c_str());
    std::printf("\n== block devices\n");
    for (auto& [loop, node] : sim.LoopDevices()) std::printf("   %-18s on %s\n", node.c_str(), loop.c_str());
    return 0;
  }
  // Both boot partitions are read before the run, so they can be compared with a second read after
  // it.
  std::optional<zsim::FileMap> boot1 = TryBootFiles(sim, 1), boot2 = TryBootFiles(sim, 2);
  std::string cmdText;
  for (auto& w : command) cmdText += (cmdText.empty() ? "" : " ") + w;
  std::printf("== command: %s   (in %s)\n", cmdText.c_str(), d.run.cwd.c_str());
  // Buffered output is flushed before the watcher is forked and the command runs, so no child
  // repeats it.
  std::fflush(stdout);
  zsim::RunOptions opt;
  opt.cwd = d.run.cwd;
  opt.env = d.run.env;
  opt.timeoutSeconds = d.run.timeoutSeconds;
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // The start time in nanoseconds is subtracted from each record's timeNs below, so record times
  // print as offsets in seconds.
  std::int64_t start = static_cast<std::int64_t>(t0.tv_sec) * 1000000000 + t0.tv_nsec;
  Watcher watcher;
  if (watch) watcher.Start();
  zsim::RunResult r = sim.Run(command, opt);
  if (watch && !watcher.Finish()) {
    std::printf("== (the watcher was stopped: the command wrote no final progress record)\n");
  }

  std::vector<zsim::ProgressRecord> recs = sim.ProgressRecords();
  std::printf("\n== exit status: ");
  if (r.timedOut) std::printf("killed after %d s (timeout)\n", d.run.timeoutSeconds);
  else if (r.signal) std::printf("killed by signal %d (%s)\n", r.signal, strsignal(r.signal));
  else std::printf("%s\n", ExitText(d, command, r.exitCode, recs).c_str());

  std::printf("\n== progress records, in the order written (/tmp/update.progress)\n");
  if (recs.empty()) std::printf("   (none)\n");
  for (auto& p : recs) {
    // For example, a record with timeNs 1.5e9 after start prints as +  1.500s.
    double t = static_cast<double>(p.timeNs - start) / 1e9;
    if (p.phase)
      std::printf("   +%7.3fs  %c %4d    \"%s\"\n", t, p.phase, p.value, Printable(p.raw).c_str());
    else
      std::printf("   +%7.3fs  (not a record) \"%s\"\n", t, Printable(p.raw).c_str());
  }
  std::optional<std::string> progressFile = zsim::ReadFile("/tmp/update.progress");
  std::printf("   file now: %s\n", progressFile ? ("\"" + Printable(*progressFile) + "\"").c_str() : "(no such file)");

  PrintText("user message (/tmp/update.message)", zsim::ReadFile("/tmp/update.message"));
  PrintText("update log (/var/log/zetoupdate.log)", zsim::ReadFile("/var/log/zetoupdate.log"));
  std::vector<zsim::SyslogLine> lines = sim.Syslog();
  std::printf("\n== syslog (%zu lines)\n", lines.size());
  for (auto& l : lines)
    std::printf("   %-7s %s: %s\n", PriorityName(l.priority), l.ident.c_str(), Printable(l.text).c_str());
  PrintText("standard output", r.out.empty() ? std::optional<std::string>("") : std::optional(r.out));
  PrintText("standard error", r.err.empty() ? std::optional<std::string>("") : std::optional(r.err));

  // The factory partition is compared for the report only; the final verdict line is about boot
  // partition 2.
  PrintPartition("factory partition /dev/zetoboot1", boot1, TryBootFiles(sim, 1));
  const bool bootChanged = PrintPartition("boot partition /dev/zetoboot2", boot2, TryBootFiles(sim, 2));
  // The verdict line is printed only when boot partition 2 could be read before the run.
  if (boot2) {
    std::printf("   => the boot partition %s\n",
                bootChanged ? "was changed by the run" : "is as it was before the run");
  }

  std::string flag = sim.InstallFlagBytes();
  // Balance 0 is reported as balanced; any other count, positive or negative, is not.
  std::printf("\n== install flag (/proc/sys/kernel/zeto_install_flag)\n   balance %d%s, written \"%s\"\n",
              sim.InstallFlagCount(), sim.InstallFlagCount() == 0 ? " (balanced)" : " (NOT balanced)",
              Printable(flag).c_str());
  std::string serial = sim.SerialBytes();
  std::printf("\n== serial line (/dev/ttyS1)\n   %s\n",
              serial.empty() ? "(nothing written)" : ("\"" + Printable(serial) + "\"").c_str());
  std::vector<zsim::BiosRecord> bios = sim.BiosRecords();
  std::printf("\n== BIOS device (/dev/zetobios)\n   model queries: %d, command requests: %zu\n",
              sim.BiosModelQueries(), bios.size());
  for (auto& b : bios)
    std::printf("   command 0x%llx, length %lld\n", static_cast<unsigned long long>(b.command),
                static_cast<long long>(b.length));
  std::vector<zsim::MountEntry> extra = sim.ExtraMounts();
  std::printf("\n== left mounted\n");
  if (extra.empty()) std::printf("   nothing\n");
  for (auto& m : extra) std::printf("   %s on %s (%s, %s)\n", m.device.c_str(), m.mountPoint.c_str(), m.type.c_str(), m.options.c_str());
  // The outcome line is repeated at the end only for a normal exit; timeouts and signals were
  // already shown at the top.
  if (!r.timedOut && !r.signal) {
    std::printf("\n== outcome: exit status %s\n", ExitText(d, command, r.exitCode, recs).c_str());
  }
  std::fflush(stdout);
  // The child passes this value on with rc & 0xff, so 128 plus a signal number stays within
  // 0..255.
  return r.timedOut || r.signal ? 128 + (r.signal ? r.signal : SIGKILL) : r.exitCode;
}

// SIGINT and SIGTERM: the appliance's child is told (it leaves the
// appliance as it dies), then this process removes its directory and ends
// by the same signal.
volatile sig_atomic_t g_signal = 0;
// Set by RunMain once the appliance child exists and cleared once it is reaped; 0 means no child
// to forward to.
volatile pid_t g_child = 0;

// Only records the signal and forwards it; cleanup happens in normal code once Main returns and
// main re-raises.
void OnSignal(int sig) {
  g_signal = sig;
  const pid_t child = g_child;
  if (child > 0) kill(child, sig);
}

// A private directory on the host for the patches built by mkpatch ($TMPDIR
// or /tmp).
// Simulating needs root (namespaces, loop devices, mounts); SIGINT and
// SIGTERM are then noted and end the run cleanly.
bool ReadyToSimulate() {
  // Checked after argument parsing, so bad arguments are reported without root.
  if (geteuid() != 0) {
    std::fprintf(stderr, "zetosim: must run as root (namespaces, loop devices, mounts)\n");
    return false;
  }
  // sa_flags is 0, so there is no SA_RESTART: blocking calls return EINTR, which the waitpid loops
  // retry, and g_signal is then checked.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return true;
}

class WorkDir {
 public:
  // TMPDIR counts only when it is an absolute path. mkdtemp replaces the XXXXXX; if it fails,
  // path_ stays empty, and callers check for that.
  WorkDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && t[0] == '/' ? t : "/tmp") + "/zetosim.XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~WorkDir() {
    if (!path_.empty()) {
      std::error_code ec;
      // Removal errors are ignored so the destructor cannot throw.
      std::filesystem::remove_all(path_, ec);
    }
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int RunMain(const std::string& mode, int argc, char** argv) {
  // Options may come before or after the description, up to "--".
  bool passStatus = false, watch = false;
  std::string descPath, patchDir;
  // argv[1] is the mode, so options start at index 2. The loop stops at "--", and i is left
  // pointing at it.
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (mode == "run" && std::strcmp(argv[i], "--exit-status") == 0) {
      passStatus = true;
    } else if (mode == "run" && std::strcmp(argv[i], "--watch") == 0) {
      watch = true;
    } else if (mode == "run" && std::strcmp(argv[i], "--patch") == 0 && i + 1 < argc) {
      patchDir = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0) {
      Usage(stdout);
      return 0;
    } else if (argv[i][0] == '-' || !descPath.empty()) {
      std::fprintf(stderr, "zetosim: unexpected '%s'\n", argv[i]);
      Usage(stderr);
      return kSimFailed;
    } else {
      descPath = argv[i];
    }
  }
  if (descPath.empty()) {
    Usage(stderr);
    return kSimFailed;
  }
  zsim::Description d;
  std::vector<std::string> errors;
  if (!zsim::LoadDescription(descPath, &d, &errors)) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }
  // The description is loaded first, so a bad description is reported even when --patch is also
  // wrong.
  if (!patchDir.empty()) {
    // The patch replaces the description's patches; its updater runs
    // unless a command is given.
    std::error_code ec;
    if (!std::filesystem::is_directory(patchDir, ec)) {
      std::fprintf(stderr, "zetosim: --patch %s is not a directory; expected a patch built by mkpatch\n",
                   patchDir.c_str());
      return kSimFailed;
    }
    zsim::PatchSpec p;
    p.hostDir = std::filesystem::absolute(patchDir).lexically_normal().string();
    // withUpdater is set only when the directory has no updater file of its own.
    p.withUpdater = !std::filesystem::exists(p.hostDir + "/updater", ec);
    d.config.patches = {p};
    // patchLines and patchBuilds are kept the same length as config.patches, since the loop below
    // indexes them together.
    d.patchLines = {0};
    d.patchBuilds = {std::nullopt};
    if (d.run.command.empty()) {
      d.run.command = {p.path + "/updater"};
      d.run.cwd = p.path;
    }
  }
  std::vector<std::string> command = d.run.command;
  // Words after "--" replace the described command entirely; "--" with nothing after it leaves the
  // command empty, which run rejects.
  if (i < argc) command.assign(argv + i + 1, argv + argc);
  if (mode == "run" && command.empty()) {
    std::fprintf(stderr, "zetosim: no command (give one after -- or as command in [run])\n");
    return kSimFailed;
  }
  if (!ReadyToSimulate()) return kSimFailed;

  // Patches made by mkpatch are built here, on the host, before the boot.
  WorkDir work;
  if (work.path().empty()) {
    std::perror("zetosim: cannot create a directory in /tmp");
    return kSimFailed;
  }
  std::string log;
  if (!zsim::BuildDescribedPatches(&d, zsim::Tools().binDir + "/mkpatch", zsim::Tools().updater,
                                   zsim::Tools().binDir + "/zeto-cksum",
                                   work.path(), &log, &errors)) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }
  // A SIGINT or SIGTERM during the patch build stops the run before anything is booted.
  if (g_signal) return kSimFailed;
  for (size_t p = 0; p < d.patchBuilds.size(); ++p) {
    if (d.patchBuilds[p]) {
      std::printf("== patch %s built by mkpatch from %s\n", d.config.patches[p].path.c_str(),
                  d.patchBuilds[p]->images.c_str());
    }
  }
  struct stat updater;
  // Falls back to 0 bytes when the updater cannot be stat'ed; the value goes to the room check.
  const std::uint64_t updaterBytes =
      stat(zsim::Tools().updater.c_str(), &updater) == 0 ? static_cast<std::uint64_t>(updater.st_size) : 0;
  if (!zsim::CheckRoom(d, updaterBytes, &errors)) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }

  // Flushed before fork, so the child does not print the parent's buffered lines a second time.
  std::fflush(stdout);
  // The appliance is built in a child: the namespaces end with it.
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("zetosim: fork");
    return kSimFailed;
  }
  if (pid == 0) {
    // The child takes the default action again, so a signal forwarded by OnSignal ends it.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    int rc;
    try {
      rc = RunInside(d, command, mode == "check", watch);
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "zetosim: cannot build or run the appliance: %s\n", e.what());
      const std::string hint = zsim::RoomHint(d, e.what());
      if (!hint.empty()) std::fprintf(stderr, "zetosim: %s\n", hint.c_str());
      // _exit does not unwind into RunMain, so the child never runs the destructor of the parent's
      // WorkDir, which the parent still uses and removes itself.
      _exit(kInsideFailed);
    }
    std::fflush(stdout);
    _exit(rc & 0xff);
  }
  g_child = pid;
  // Covers a signal that arrived between fork and the store of g_child, which OnSignal could not
  // forward.
  if (g_signal) kill(pid, g_signal);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  // After an interrupt, the result is kSimFailed and main then re-raises the signal.
  if (g_signal) return kSimFailed;
  if (!WIFEXITED(st)) {
    std::fprintf(stderr, "zetosim: the simulation ended abnormally (status %d)\n", st);
    return kSimFailed;
  }
  // The child's code for its own failure becomes exit status 2. With --exit-status, other codes
  // pass through; without it, a finished run ends with 0.
  if (WEXITSTATUS(st) == kInsideFailed) return kSimFailed;
  return passStatus ? WEXITSTATUS(st) : 0;
}

// Columns of the terminal on standard output (120 when it is none).
int TerminalColumns() {
  winsize ws{};
  // Widths under 40 columns, or no terminal at all, fall back to 120.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
  return 120;
}

// Writes an output file: whatever stands at path is replaced by a new file
// of this program (never written through a link).
bool WriteOutput(const std::string& path, const std::string& text) {
  // Errors creating the parent directories are ignored; the open below then fails and is reported.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code ec;
    std::filesystem::create_directories(path.substr(0, slash), ec);
  }
  const int fd = VLIBCFilePrivateCreate(path.c_str(), O_WRONLY, 0644);
  bool ok = fd >= 0;
  // Retries EINTR and partial writes; a write of 0 bytes counts as a failure so the loop cannot
  // spin.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  // A failing close also counts as a failure, since it can be the first sign that data was not
  // written.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "zetosim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  return ok;
}

// The reports of a qualification: the table here, the JSON and HTML files.
int Reports(const zsim::QualifyReport& report, const std::string& json, const std::string& html, bool table) {
  if (table) {
    std::fputs(zsim::ReportTable(report, TerminalColumns()).c_str(), stdout);
    std::fflush(stdout);
  }
  bool ok = true;
  // WriteOutput comes before && ok, so the HTML file is still attempted after the JSON write
  // fails.
  if (!json.empty()) ok = WriteOutput(json, zsim::ReportJson(report)) && ok;
  if (!html.empty()) ok = WriteOutput(html, zsim::ReportHtml(report)) && ok;
  if (table && (!json.empty() || !html.empty())) {
    std::printf("== report:%s%s\n", json.empty() ? "" : (" " + json).c_str(), html.empty() ? "" : (" " + html).c_str());
  }
  // A failed report file turns any outcome into kSimFailed; otherwise the status follows the
  // cells.
  return ok ? zsim::QualifyExitStatus(report) : kSimFailed;
}

// For example, with /work as the current directory, "m/../x.toml" gives "/work/x.toml".
std::string Absolute(const std::string& p) { return std::filesystem::absolute(p).lexically_normal().string(); }

int QualifyMain(int argc, char** argv) {
  std::string patchDir, matrixPath, subset, json, html, reportDir, results = "qualify-results";
  std::vector<std::string> only, merge;
  int jobs = 4;
  bool list = false, merging = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument as the value. When none is left it returns false, and the option
    // falls through to the "unexpected" error.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--matrix" && value(&matrixPath)) {
    } else if (a == "--subset" && value(&subset)) {
    } else if (a == "--cell" && value(&v)) {
      only.push_back(v);
    } else if (a == "--json" && value(&json)) {
    } else if (a == "--html" && value(&html)) {
    } else if (a == "--report" && value(&reportDir)) {
    } else if (a == "--results" && value(&results)) {
    } else if ((a == "-j" || a == "--jobs") && value(&v)) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // Rejects empty values, trailing characters and counts outside 1 to 256.
      if (v.empty() || *end != '\0' || n < 1 || n > 256) {
        std::fprintf(stderr, "zetosim: -j %s: expected a number of cells at once from 1 to 256\n", v.c_str());
        return kSimFailed;
      }
      jobs = static_cast<int>(n);
    } else if (a.rfind("-j", 0) == 0 && a.size() > 2 && a.find_first_not_of("0123456789", 2) == std::string::npos) {
      // The joined form -jN is clamped rather than rejected: "-j0" gives 1 and "-j999" gives 256.
      jobs = std::max(1, std::min(256, std::atoi(a.c_str() + 2)));
    } else if (a == "--list") {
      list = true;
    } else if (a == "--merge") {
      merging = true;
    } else if (merging && a[0] != '-') {
      merge.push_back(a);
    } else if (!merging && a[0] != '-' && patchDir.empty()) {
      patchDir = a;
    } else {
      std::fprintf(stderr, "zetosim: qualify: unexpected '%s'\n", a.c_str());
      Usage(stderr);
      return kSimFailed;
    }
  }
  // The default report directory applies only to a full run with no output chosen; --cell and
  // --list runs write report files only when asked.
  if (json.empty() && html.empty() && only.empty() && !list) {
    if (reportDir.empty()) reportDir = "qualify-report";
  }
  // --report fills in only the JSON or HTML path not given explicitly.
  if (!reportDir.empty()) {
    if (json.empty()) json = reportDir + "/report.json";
    if (html.empty()) html = reportDir + "/report.html";
  }

  if (merging) {
    if (merge.empty() || !patchDir.empty() || !matrixPath.empty()) {
      std::fprintf(stderr, "zetosim: qualify --merge takes reports only: zetosim qualify --merge A.json B.json ...\n");
      return kSimFailed;
    }
    std::vector<zsim::QualifyReport> parts;
    for (const auto& f : merge) {
      std::string text, error;
      zsim::QualifyReport r;
      if (!zsim::util::ReadWhole(f, &text) || !zsim::ReportFromJson(text, &r, &error)) {
        // When ReadWhole failed there is no parse error text, so errno from the failed read is
        // shown instead.
        std::fprintf(stderr, "zetosim: %s: %s\n", f.c_str(), error.empty() ? std::strerror(errno) : error.c_str());
        return kSimFailed;
      }
      parts.push_back(r);
    }
    zsim::QualifyReport merged;
    std::string error;
    if (!zsim::MergeReports(parts, &merged, &error)) {
      std::fprintf(stderr, "zetosim: cannot merge: %s\n", error.c_str());
      return kSimFailed;
    }
    return Reports(merged, json, html, true);
  }

  if (patchDir.empty() || matrixPath.empty()) {
    std::fprintf(stderr, "zetosim: qualify needs a patch directory and --matrix FILE\n");
    Usage(stderr);
    return kSimFailed;
  }
  zsim::PatchFacts patch;
  std::string error;
  if (!zsim::ReadPatchFacts(Absolute(patchDir), &patch, &error)) {
    std::fprintf(stderr, "zetosim: %s\n", error.c_str());
    return kSimFailed;
  }
  zsim::Matrix matrix;
  std::vector<std::string> errors;
  if (!zsim::LoadMatrix(matrixPath, &matrix, &errors)) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }
  zsim::Expansion cells = zsim::ExpandMatrix(matrix, patch, subset, &errors);
  if (!errors.empty()) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }
  // The listed cells replace the expansion in the order given, and cells left out by the subset
  // are no longer reported.
  if (!only.empty()) {
    std::vector<zsim::CellPlan> chosen;
    for (const auto& name : only) {
      auto it = std::find_if(cells.cells.begin(), cells.cells.end(), [&](const auto& c) { return c.name == name; });
      if (it == cells.cells.end()) {
        std::fprintf(stderr, "zetosim: the matrix has no cell '%s'%s\n", name.c_str(),
                     subset.empty() ? "" : " in this subset");
        return kSimFailed;
      }
      chosen.push_back(*it);
    }
    cells.cells = chosen;
    cells.leftOut.clear();
  }

  if (list) {
    // One command per cell; each runs on its own, anywhere the patch, the
    // matrix and this program are at the same paths.
    const std::string self = zsim::Tools().binDir + "/zetosim";
    // Each line is a complete command with absolute, shell-quoted paths that writes
    // RESULTS/CELL.json; no root is needed to list.
    for (const auto& c : cells.cells) {
      std::string line = VLIBCShellQuote(self) + " qualify " + VLIBCShellQuote(Absolute(patchDir)) + " --matrix " +
                         VLIBCShellQuote(Absolute(matrixPath));
      if (!subset.empty()) line += " --subset " + VLIBCShellQuote(subset);
      line += " --cell " + VLIBCShellQuote(c.name) + " --json " + VLIBCShellQuote(Absolute(results) + "/" + c.name + ".json");
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  // Only a real run needs root and the signal handlers; --list and --merge have already returned.
  if (!ReadyToSimulate()) return kSimFailed;
  WorkDir work;
  if (work.path().empty()) {
    std::perror("zetosim: cannot create a directory in /tmp");
    return kSimFailed;
  }
  std::printf("== qualify %s (KVX %s for %s) on %zu cell%s of %s, %d at once\n", patch.dir.c_str(),
              patch.release.text.c_str(), patch.unique.c_str(), cells.cells.size(), cells.cells.size() == 1 ? "" : "s",
              matrixPath.c_str(), jobs);
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  zsim::RunCellsOptions opt;
  opt.jobs = jobs;
  opt.binDir = zsim::Tools().binDir;
  opt.workDir = work.path();
  // RunCells gets a pointer to the interrupt flag set by OnSignal.
  opt.stop = &g_signal;
  // Called once per finished cell; done counts finished cells out of total, for example [3/12].
  opt.onDone = [&](const zsim::CellResult& c, size_t done, size_t total) {
    std::printf("   [%zu/%zu] %s: %s, %s (%.1f s)\n", done, total, c.name.c_str(),
                c.simulated ? ("exit " + std::to_string(c.exitCode)).c_str() : "not simulated", c.verdict.c_str(),
                c.cellSeconds);
    std::fflush(stdout);
  };
  zsim::QualifyReport report;
  report.cells = zsim::RunCells(matrix, cells.cells, patch, opt);
  report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // An interrupted qualification ends with kSimFailed and writes no report.
  if (g_signal) return kSimFailed;
  report.patchDir = patch.dir;
  report.patchRelease = patch.release.text;
  report.patchUnique = patch.unique;
  report.matrix = Absolute(matrixPath);
  report.subset = subset;
  report.jobs = jobs;
  report.leftOut = cells.leftOut;
  std::printf("\n");
  return Reports(report, json, html, true);
}

int CaptureMain(int argc, char** argv) {
  zsim::CaptureOptions opt;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--root" && i + 1 < argc) {
      opt.root = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "zetosim: capture: unexpected '%s'\n", a.c_str());
      Usage(stderr);
      return kSimFailed;
    }
  }
  // Checked after parsing, so --help and bad arguments work without root.
  if (geteuid() != 0) {
    std::fprintf(stderr, "zetosim: capture must run as root (it mounts the partitions read-only)\n");
    return kSimFailed;
  }
  std::string text, error;
  std::vector<std::string> notes;
  if (!zsim::CaptureAppliance(opt, &text, &notes, &error)) {
    std::fprintf(stderr, "zetosim: capture: %s\n", error.c_str());
    return kSimFailed;
  }
  // Notes go to standard error, so standard output carries only the description.
  for (const auto& n : notes) std::fprintf(stderr, "zetosim: capture: %s\n", n.c_str());
  if (out.empty()) {
    std::fputs(text.c_str(), stdout);
    // A failing flush, for example on a full disk or a closed pipe, becomes kSimFailed.
    return std::fflush(stdout) == 0 ? 0 : kSimFailed;
  }
  return WriteOutput(out, text) ? 0 : kSimFailed;
}

int Main(int argc, char** argv) {
  // --help is answered before any mode check. qualify and capture parse their own arguments; run
  // and check need at least a description (argc of 3 or more).
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "qualify") return QualifyMain(argc, argv);
  if (mode == "capture") return CaptureMain(argc, argv);
  if (argc < 3 || (mode != "run" && mode != "check")) {
    // A missing mode prints only the usage text; an unknown one is named first.
    if (!mode.empty() && mode != "run" && mode != "check") std::fprintf(stderr, "zetosim: unknown command '%s'\n", mode.c_str());
    Usage(stderr);
    return kSimFailed;
  }
  return RunMain(mode, argc, argv);
}

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);  // its directory is gone when it returns
  // Main has returned, so its WorkDir is gone. With the default action restored, the raised signal
  // ends this process the same way, and the calling shell sees death by SIGINT or SIGTERM rather
  // than an exit code.
  if (const int sig = g_signal) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return rc;
}
