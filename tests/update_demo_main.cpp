// update-demo: a full normal update on the simulated appliance, watched as
// it happens, then an update of a damaged patch that ends in a rollback.
// Needs root (the appliance uses namespaces, loop devices and mounts).
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace {

// Set once in main from isatty(1); when false, every escape helper returns "", so piped output
// carries no escape codes.
bool g_color = false;

const char* Bold() { return g_color ? "\033[1m" : ""; }
const char* Dim() { return g_color ? "\033[2m" : ""; }
const char* Red() { return g_color ? "\033[31m" : ""; }
const char* Green() { return g_color ? "\033[32m" : ""; }
const char* Off() { return g_color ? "\033[0m" : ""; }

// A blank line, then "=== title" in bold.
void Title(const std::string& t) { printf("\n%s=== %s%s\n", Bold(), t.c_str(), Off()); }

// A monotonic clock, so the differences Watch prints are not moved by changes to the wall clock;
// only differences are used.
double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// 3100*1024 bytes gives "3.0 MiB", 1536 gives "1.5 KiB", and 1023 gives "1023 B".
std::string Size(std::size_t n) {
  char buf[32];
  if (n >= 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f MiB", n / 1048576.0);
  } else if (n >= 1024) {
    snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else {
    snprintf(buf, sizeof buf, "%zu B", n);
  }
  return buf;
}

// zlib crc32 of the whole string starting from 0, as eight hex digits; it only tells contents
// apart in the tables.
std::string Crc(const std::string& bytes) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08lx",
           crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  return buf;
}

// The log lines worth showing while the update runs.
bool Interesting(const std::string& text) {
  // Case-sensitive substring match: "Failed" and "fail" are both listed because neither contains
  // the other.
  static const char* const kMarks[] = {"====", "being copied", "retry", "Restoring", "Decompress hda1",
                                       "Move hda1", "successfully backup", "is written", "Congratulations",
                                       "Failed", "fail", "BIOS", "Upgrade from", "rollback"};
  for (const char* m : kMarks) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

// Strips only when the text before the first space ends in ':' followed by digits alone, e.g.
// "note: x" stays as it is because no digit follows the colon.
std::string WithoutSource(const std::string& text) {
  // "unit:123 message" -> "message"
  const std::size_t sp = text.find(' ');
  const std::size_t colon = text.rfind(':', sp);
  if (sp == std::string::npos || colon == std::string::npos || colon == 0 || colon + 1 >= sp) return text;
  for (std::size_t i = colon + 1; i < sp; ++i) {
    if (text[i] < '0' || text[i] > '9') return text;
  }
  return text.substr(sp + 1);
}

// The progress watcher inside the appliance, as support staff would run it
// beside the update; its output goes to a file the demonstration follows.
constexpr char kWatcher[] = "/usr/bin/update-progress";
// Watch deletes this file before each run, so its read offset can start at 0.
constexpr char kWatcherOut[] = "/tmp/update-progress.out";

// Follows a run: what update-progress shows of the progress record, and the
// log lines that tell what the updater is doing.
int Watch(zsim::Appliance& sim, const std::vector<std::string>& argv) {
  // These options apply to the updater only; the watcher runs with default options.
  zsim::RunOptions o;
  o.cwd = zfix::kPatchDir;
  zsim::RemoveAll(kWatcherOut);
  // exec replaces the shell, so the status Done reports is the watcher's own.
  const std::string watcherLine = std::string("exec ") + kWatcher + " --new --interval 20 --timeout 900 > " +
                                  kWatcherOut + " 2>&1";
  printf("  %s$ %s --new --interval 20 --timeout 900 &%s   (the progress watcher, in the appliance)\n", Dim(),
         kWatcher, Off());
  printf("  %s$ cd %s && %s%s\n", Dim(), zfix::kPatchDir, argv[0].c_str(), Off());
  zfix::BackgroundRun watcher(sim, {"/bin/sh", "-c", watcherLine}, zsim::RunOptions{});
  usleep(300000);  // the watcher takes note of the record an earlier run left

  const double t0 = Seconds();
  // Starts at the current syslog length, so only lines from this run are shown.
  std::size_t shown = 0, lines = sim.SyslogTexts().size();
  // -1 stays if Done never reports an exit; for the watcher that prints as "still running or
  // killed".
  int code = -1, watcherCode = -1;
  zfix::BackgroundRun run(sim, argv, o);
  // Re-reads the whole file each time and prints only complete lines after `shown`; a partial last
  // line waits for a later poll. Lines with "FAILED" or "fail" are printed in red.
  auto poll = [&] {
    const std::string out = zsim::ReadFile(kWatcherOut).value_or("");
    for (std::size_t nl; (nl = out.find('\n', shown)) != std::string::npos; shown = nl + 1) {
      const std::string line = out.substr(shown, nl - shown);
      const bool bad = line.find("FAILED") != std::string::npos || line.find("fail") != std::string::npos;
      printf("  %7.2fs  %sprogress%s  %s%s%s\n", Seconds() - t0, Bold(), Off(), bad ? Red() : "", line.c_str(),
             bad ? Off() : "");
    }
    std::vector<std::string> log = sim.SyslogTexts();
    for (; lines < log.size(); ++lines) {
      if (Interesting(log[lines])) {
        printf("  %s%7.2fs  log       %s%s\n", Dim(), Seconds() - t0, WithoutSource(log[lines]).c_str(), Off());
      }
    }
    fflush(stdout);
  };
  // Polls every 20 ms until the updater exits.
  while (!run.Done(&code)) {
    poll();
    usleep(20000);
  }
  // The watcher ends on the record that says finished or failed.
  for (int i = 0; i < 250 && !watcher.Done(&watcherCode); ++i) {
    poll();
    usleep(20000);
  }
  // Picks up output written between the last poll and the exit.
  poll();
  printf("  %7.2fs  the updater ended with exit status %s%d%s; update-progress with %d (%s)\n", Seconds() - t0,
         code == 0 ? Green() : Red(), code, Off(), watcherCode,
         watcherCode == 0   ? "finished"
         : watcherCode == 1 ? "the update failed"
         : watcherCode == 2 ? "timed out"
                            : "still running or killed");
  // main expects 0 from the normal run and 21 from the damaged one.
  return code;
}

// Table of a partition's files before and after.
void Compare(const char* what, const zsim::FileMap& before, const zsim::FileMap& after) {
  // The union of names from both maps, in std::set order; a side without the file shows "-", and
  // the state compares whole contents.
  printf("  %s%s%s\n", Bold(), what, Off());
  std::set<std::string> names;
  for (const auto& [n, b] : before) names.insert(n);
  for (const auto& [n, b] : after) names.insert(n);
  for (const auto& n : names) {
    auto b = before.find(n), a = after.find(n);
    std::string was = b == before.end() ? "-" : Size(b->second.size()) + " crc " + Crc(b->second);
    std::string now = a == after.end() ? "-" : Size(a->second.size()) + " crc " + Crc(a->second);
    const char* state = b == before.end() ? "added" : a == after.end() ? "removed"
                                                     : b->second == a->second ? "unchanged"
                                                                              : "replaced";
    printf("    %-36s %-24s -> %-24s %s\n", n.c_str(), was.c_str(), now.c_str(), state);
  }
}

// The volume's files, outside the patch directory.
zsim::FileMap VolumeFiles() {
  zsim::FileMap out;
  std::string list = "/tmp/.demo-volume-list";
  // find prints "./name"; upd@te is pruned, and substr(from + 2) drops the "./". If the command
  // fails, the map is empty.
  std::string cmd = "cd /volume1 && find . -path ./upd@te -prune -o -type f -print > " + list;
  if (system(cmd.c_str()) != 0) return out;
  std::string text = zsim::ReadFile(list).value_or("");
  for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string rel = text.substr(from + 2, nl - from - 2);
    out[rel] = zsim::ReadFile("/volume1/" + rel).value_or("");
  }
  return out;
}

// The scratch directory is cleared before and after, so files left by an earlier call cannot
// change the result; 0 from ZETOCksumVerify means it verifies.
bool Verifies(const zsim::FileMap& files) {
  const std::string dir = "/tmp/.demo-verify";
  zsim::RemoveAll(dir);
  for (const auto& [n, b] : files) zsim::WriteFile(dir + "/" + n, b);
  bool ok = ZETOCksumVerify(dir.c_str()) == 0;
  zsim::RemoveAll(dir);
  return ok;
}

void State(zsim::Appliance& sim) {
  // A semaphore value of 0 is shown as HELD.
  printf("  boot lock: install-flag count %d, semaphore %s; mounted at /tmp/bootmnt: %s, at /tmpRoot: %s\n",
         sim.InstallFlagCount(), zfix::BootSemValue() != 0 ? "free" : "HELD",
         sim.MountedAt("/tmp/bootmnt") ? "YES" : "nothing", sim.MountedAt("/tmpRoot") ? "YES" : "nothing");
}

// Only lines ending in a newline are printed; a last line without one is not shown.
void ShowLog() {
  printf("  update log /var/log/zetoupdate.log:\n");
  std::string log = zsim::ReadFile("/var/log/zetoupdate.log").value_or("");
  for (std::size_t from = 0, nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
    printf("    %s\n", log.substr(from, nl - from).c_str());
  }
}

zfix::Appliance Base() {
  zfix::Appliance a;
  a.zImageBytes = 2800 * 1024;
  a.rdBytes = 4600 * 1024;
  a.bootPartitionBytes = 32 * zsim::MiB;
  return a;
}

// Larger images than Base (3100 vs 2800 KiB, 5200 vs 4600 KiB), so the table shows them as
// replaced.
zfix::PatchOptions PatchOf() {
  zfix::PatchOptions o;
  o.zImageBytes = 3100 * 1024;
  o.rdBytes = 5200 * 1024;
  o.archiveBytes = 12 * zsim::MiB;
  o.bootLoader = true;  // GRUB 4 for the factory partition, which has 3
  return o;
}

// update-progress of this build, installed in the appliance.
void AddWatcher(zsim::ApplianceConfig& config) {
  char self[4096];
  // readlink writes no terminating NUL, so one byte is kept free and set here.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the demonstration's own directory");
  self[n] = '\0';
  std::string dir(self);
  // The directory is the path up to its last '/'.
  dir.erase(dir.rfind('/'));
  const std::optional<std::string> bin = zsim::ReadFile(dir + "/update-progress");
  if (!bin) throw std::runtime_error("update-progress is not built beside update-demo in " + dir);
  // Installed with mode 0755 at kWatcher inside the appliance.
  config.files[kWatcher] = zsim::FileSpec{*bin, 0755};
}

int NormalUpdate() {
  Title("1. A normal update: KVX 7.0-7400 -> 7.1-7500");
  zsim::ApplianceConfig config;
  // Every change to config (base, watcher, patch) must come before the Appliance is built from it.
  zfix::BootState old = zfix::ApplyBase(config, Base());
  AddWatcher(config);

  Title("Building the patch with mkpatch (on the host, as a release engineer does)");
  // The work directory is made unique by the process id and removed once the patch is built; log
  // lines starting with "$ " are printed dim.
  const std::string work = "/tmp/update-demo." + std::to_string(getpid());
  std::string log;
  zfix::Patch patch = zfix::AddMkpatchPatch(config, PatchOf(), work, &log);
  zsim::RemoveAll(work);
  for (std::size_t from = 0, nl; (nl = log.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = log.substr(from, nl - from);
    printf("  %s%s%s\n", line.rfind("$ ", 0) == 0 ? Dim() : "", line.c_str(), line.rfind("$ ", 0) == 0 ? Off() : "");
  }
  printf("  the appliance: KVX 7.0-7400, model %s, boot partition /dev/zetoboot2 (32 MiB ext2),\n"
         "  factory partition /dev/zetoboot1, system root partition /dev/md0, volume /volume1\n",
         zfix::kUnique);
  printf("  the patch in %s: %zu files, system archive hda1.tgz %s (decompresses to %s)\n", zfix::kPatchDir,
         patch.files.size(), Size(patch.archive.size()).c_str(), Size(patch.tar.size()).c_str());
  zsim::Appliance sim(config);
  // The snapshots are taken before the run so Compare can show what it changed: boot partition 2,
  // factory partition 1 and the volume.
  const zsim::FileMap boot0 = sim.BootFiles(2), factory0 = sim.BootFiles(1), volume0 = VolumeFiles();

  Title("Running the updater, followed by update-progress");
  const int code = Watch(sim, {zfix::kUpdater});

  Title("Outcome");
  printf("  exit status %d, progress file now \"%s\"\n", code, zfix::LastProgress(sim).c_str());
  ShowLog();
  State(sim);

  Title("What changed");
  const zsim::FileMap boot1 = sim.BootFiles(2);
  Compare("boot partition /dev/zetoboot2", boot0, boot1);
  printf("    -> verifies against its new manifest: %s\n", Verifies(boot1) ? "yes" : "NO");
  Compare("factory partition /dev/zetoboot1", factory0, sim.BootFiles(1));
  Compare("volume /volume1 (outside the patch directory)", volume0, VolumeFiles());
  zsim::FileMap copy = zfix::MigrationCopy();
  printf("  %ssystem root partition /dev/md0%s: System Migration copy in /.zeto/patch with %zu files "
         "(verifies: %s)\n",
         Bold(), Off(), copy.size(), Verifies(copy) ? "yes" : "NO");
  (void)old;
  return code;
}

int FailingUpdate() {
  Title("2. A damaged patch: its zImage does not match its manifest line");
  zsim::ApplianceConfig config;
  zfix::ApplyBase(config, Base());
  AddWatcher(config);
  zfix::PatchOptions o = PatchOf();
  o.lineFrom["zImage"] = zfix::RandomBytes(o.zImageBytes, 77);  // the line of other bytes
  zfix::AddPatch(config, o);
  zsim::Appliance sim(config);
  const zsim::FileMap boot0 = sim.BootFiles(2), factory0 = sim.BootFiles(1), volume0 = VolumeFiles();
  printf("  the boot partition before: %zu files, verifies against its manifest: %s\n", boot0.size(),
         Verifies(boot0) ? "yes" : "NO");

  Title("Running " + std::string(zfix::kUpdater) + " (five verification rounds, then the rollback)");
  const int code = Watch(sim, {zfix::kUpdater});

  Title("Outcome");
  printf("  exit status %d, progress file now \"%s\"\n", code, zfix::LastProgress(sim).c_str());
  ShowLog();
  State(sim);

  Title("The appliance afterwards");
  const zsim::FileMap boot1 = sim.BootFiles(2);
  Compare("boot partition /dev/zetoboot2", boot0, boot1);
  printf("    -> %s; verifies against its manifest: %s\n",
         boot0 == boot1 ? "identical to before the update" : "DIFFERENT from before", Verifies(boot1) ? "yes" : "NO");
  // The note is printed only when the restore logged that message.
  if (sim.SyslogContains("fail to rollback flash (restore)")) {
    printf("  %s(the restore counts the files a good install removes from the boot partition - updater,\n"
           "   VERSION, hda1.tgz - as not restored, because there is neither a backup nor a file to\n"
           "   remove; the boot images themselves are back, as the table shows)%s\n",
           Dim(), Off());
  }
  const zsim::FileMap factory1 = sim.BootFiles(1), volume1 = VolumeFiles();
  printf("  factory partition: %s; volume /volume1: %s (no staged files, no image backup left)\n",
         factory0 == factory1 ? "unchanged" : "CHANGED", volume0 == volume1 ? "unchanged" : "CHANGED");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  g_color = isatty(1);
  bool normal = true, failing = true;
  // Giving both --normal-only and --failing-only turns both runs off, and the program then ends at
  // once with the success line.
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--normal-only")) failing = false;
    else if (!strcmp(argv[i], "--failing-only")) normal = false;
    else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      printf("usage: update-demo [--normal-only | --failing-only]\n");
      return 0;
    } else {
      fprintf(stderr, "usage: update-demo [--normal-only | --failing-only]\n");
      // An unknown argument gives 64, a status distinct from a failed run.
      return 64;
    }
  }
  // Checked before anything is built, because the appliance needs namespaces and mounts.
  if (geteuid() != 0) {
    fprintf(stderr, "update-demo: must run as root (the simulated appliance needs namespaces and mounts)\n");
    return 1;
  }
  int rc = 0;
  // Any exception, e.g. from AddWatcher, ends with 1 and no summary line.
  try {
    // A wrong status sets rc but does not stop the second run.
    if (normal && NormalUpdate() != 0) rc = 1;
    if (failing && FailingUpdate() != 21) rc = 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "update-demo: %s\n", e.what());
    return 1;
  }
  printf("\n%s%s%s\n", rc == 0 ? Green() : Red(),
         rc == 0 ? "The demonstration ended as expected." : "A run did not end as expected.", Off());
  return rc;
}
