// zetosim: builds a simulated appliance from a description file, runs a
// command in it and tells a person what happened. See zetosim(1) and
// sim/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/description.h"
#include "sim/sim.h"
#include "sim/sim_util.h"
#include "tools/progress/exit_meaning.h"

namespace {

constexpr int kSimFailed = 2;
constexpr int kInsideFailed = 200;  // the child's code for "the simulation itself failed"
const std::string kBinDir = ZSIM_HOST_BIN_DIR;

void Usage(FILE* out) {
  std::fputs(
      "usage: zetosim run DESCRIPTION [--watch] [--exit-status] [-- COMMAND [ARG...]]\n"
      "       zetosim check DESCRIPTION\n"
      "       zetosim --help\n"
      "run    builds the appliance DESCRIPTION describes (a TOML file), runs COMMAND in\n"
      "       it (or the command of its [run] table) and reports what happened: the\n"
      "       exit status and what it means, the progress records, the user message,\n"
      "       the logs, and the boot partitions before and after.\n"
      "       --watch        show the update's progress live on this terminal while\n"
      "                      it runs (update-progress on the appliance's progress file)\n"
      "       --exit-status  end with the command's exit status instead of 0\n"
      "check  builds the appliance and lists its mounts and devices.\n"
      "Patches a description builds with mkpatch are built first, on this host.\n"
      "Exit status: 0 the simulation worked (run --exit-status: the command's\n"
      "status), 2 it did not (a bad description, no root, a failed build).\n"
      "See zetosim(1).\n",
      out);
}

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
  zsim::FileMap b = before.value_or(zsim::FileMap{}), a = after.value_or(zsim::FileMap{});
  std::map<std::string, int> names;
  for (auto& [n, _] : b) names[n] |= 1;
  for (auto& [n, _] : a) names[n] |= 2;
  if (names.empty()) std::printf("   (no files)\n");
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
  const std::string& prog = command[0];
  const bool isUpdater = prog.size() >= 8 && prog.compare(prog.size() - 8, 8, "/updater") == 0;
  if (!isUpdater) return std::to_string(code);
  std::vector<const char*> argv;
  for (const auto& w : command) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const char mode = progress::UpdaterModeOf(static_cast<int>(command.size()), argv.data(), !d.config.initrd);
  if (mode != 0) {
    const std::string m = progress::ModeExitMeaning(mode, code);
    return std::to_string(code) + " (-" + mode + " mode)" + (m.empty() ? "" : ": " + m);
  }
  // A normal run leaves its code, negated, in its last record, with the
  // letter of the phase that failed.
  char phase = 0;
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
      if (getppid() != parent) _exit(127);
      const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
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
  ~Watcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

int RunInside(const zsim::Description& d, const std::vector<std::string>& command, bool checkOnly, bool watch) {
  zsim::Appliance sim(d.config);
  std::printf("== zetosim: appliance from %s\n", d.path.c_str());
  if (checkOnly) {
    std::printf("\n== mounts\n");
    for (auto& m : sim.Mounts())
      std::printf("   %-28s %-8s %-22s %s\n", m.mountPoint.c_str(), m.type.c_str(), m.device.c_str(), m.options.c_str());
    std::printf("\n== block devices\n");
    for (auto& [loop, node] : sim.LoopDevices()) std::printf("   %-18s on %s\n", node.c_str(), loop.c_str());
    return 0;
  }
  std::optional<zsim::FileMap> boot1 = TryBootFiles(sim, 1), boot2 = TryBootFiles(sim, 2);
  std::string cmdText;
  for (auto& w : command) cmdText += (cmdText.empty() ? "" : " ") + w;
  std::printf("== command: %s   (in %s)\n", cmdText.c_str(), d.run.cwd.c_str());
  std::fflush(stdout);
  zsim::RunOptions opt;
  opt.cwd = d.run.cwd;
  opt.env = d.run.env;
  opt.timeoutSeconds = d.run.timeoutSeconds;
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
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

  PrintPartition("factory partition /dev/zetoboot1", boot1, TryBootFiles(sim, 1));
  const bool bootChanged = PrintPartition("boot partition /dev/zetoboot2", boot2, TryBootFiles(sim, 2));
  if (boot2) {
    std::printf("   => the boot partition %s\n",
                bootChanged ? "was changed by the run" : "is as it was before the run");
  }

  std::string flag = sim.InstallFlagBytes();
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
  if (!r.timedOut && !r.signal) {
    std::printf("\n== outcome: exit status %s\n", ExitText(d, command, r.exitCode, recs).c_str());
  }
  std::fflush(stdout);
  return r.timedOut || r.signal ? 128 + (r.signal ? r.signal : SIGKILL) : r.exitCode;
}

// SIGINT and SIGTERM: the appliance's child is told (it leaves the
// appliance as it dies), then this process removes its directory and ends
// by the same signal.
volatile sig_atomic_t g_signal = 0;
volatile pid_t g_child = 0;

void OnSignal(int sig) {
  g_signal = sig;
  const pid_t child = g_child;
  if (child > 0) kill(child, sig);
}

// A private directory on the host for the patches built by mkpatch ($TMPDIR
// or /tmp).
class WorkDir {
 public:
  WorkDir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && t[0] == '/' ? t : "/tmp") + "/zetosim.XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~WorkDir() {
    if (!path_.empty()) {
      std::error_code ec;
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

int Main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc < 3) {
    Usage(stderr);
    return kSimFailed;
  }
  const std::string mode = argv[1];
  if (mode != "run" && mode != "check") {
    std::fprintf(stderr, "zetosim: unknown command '%s'\n", mode.c_str());
    Usage(stderr);
    return kSimFailed;
  }
  // Options may come before or after the description, up to "--".
  bool passStatus = false, watch = false;
  std::string descPath;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (mode == "run" && std::strcmp(argv[i], "--exit-status") == 0) {
      passStatus = true;
    } else if (mode == "run" && std::strcmp(argv[i], "--watch") == 0) {
      watch = true;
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
  std::vector<std::string> command = d.run.command;
  if (i < argc) command.assign(argv + i + 1, argv + argc);
  if (mode == "run" && command.empty()) {
    std::fprintf(stderr, "zetosim: no command (give one after -- or as command in [run])\n");
    return kSimFailed;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "zetosim: must run as root (namespaces, loop devices, mounts)\n");
    return kSimFailed;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Patches made by mkpatch are built here, on the host, before the boot.
  WorkDir work;
  if (work.path().empty()) {
    std::perror("zetosim: cannot create a directory in /tmp");
    return kSimFailed;
  }
  std::string log;
  if (!zsim::BuildDescribedPatches(&d, kBinDir + "/mkpatch", kBinDir + "/updater", kBinDir + "/zeto-cksum",
                                   work.path(), &log, &errors)) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }
  if (g_signal) return kSimFailed;
  for (size_t p = 0; p < d.patchBuilds.size(); ++p) {
    if (d.patchBuilds[p]) {
      std::printf("== patch %s built by mkpatch from %s\n", d.config.patches[p].path.c_str(),
                  d.patchBuilds[p]->images.c_str());
    }
  }
  struct stat updater;
  const std::uint64_t updaterBytes =
      stat((kBinDir + "/updater").c_str(), &updater) == 0 ? static_cast<std::uint64_t>(updater.st_size) : 0;
  if (!zsim::CheckRoom(d, updaterBytes, &errors)) {
    for (const auto& e : errors) std::fprintf(stderr, "zetosim: %s\n", e.c_str());
    return kSimFailed;
  }

  std::fflush(stdout);
  // The appliance is built in a child: the namespaces end with it.
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("zetosim: fork");
    return kSimFailed;
  }
  if (pid == 0) {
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
      _exit(kInsideFailed);
    }
    std::fflush(stdout);
    _exit(rc & 0xff);
  }
  g_child = pid;
  if (g_signal) kill(pid, g_signal);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  if (g_signal) return kSimFailed;
  if (!WIFEXITED(st)) {
    std::fprintf(stderr, "zetosim: the simulation ended abnormally (status %d)\n", st);
    return kSimFailed;
  }
  if (WEXITSTATUS(st) == kInsideFailed) return kSimFailed;
  return passStatus ? WEXITSTATUS(st) : 0;
}

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);  // its directory is gone when it returns
  if (const int sig = g_signal) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return rc;
}
