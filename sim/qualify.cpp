/*
 * Runs a patch across the cells of a qualification matrix and judges what each run left. RunCells
 * prepares every cell on the host (boot manifests written by ManifestOf, room checks), then forks
 * up to options.jobs children. Each child runs RunInside, which builds the Appliance, sets free
 * space through ApplyDescribedFree and FillVolume, runs the update, gathers its outcome and writes
 * it as JSON to a per-cell file in workDir. The parent reaps children with waitpid, reads each
 * file back and passes the result through JudgeResult before onDone. Cells that fail before
 * running still get a Begin result carrying their identity and an error.
 */
#include "sim/qualify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "boot/boot_cksum.h"
#include "sim/report.h"
#include "sim/sim_util.h"
#include "tools/progress/exit_meaning.h"
#include "updater/updater_util.h"

namespace zsim {

namespace {

constexpr size_t kLogLines = 400;  // syslog lines kept of a failed run

// Monotonic clock in seconds, so the durations measured with it are unaffected by wall-clock
// changes.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char* PriorityName(int p) {
  static const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  // Only the low three bits, the syslog severity, select the name, so the index stays within 0..7
  // and facility bits are ignored.
  return names[p & 7];
}

// The value of extramsg in the user message file, or the whole text.
std::string UserMessage(const std::string& text) {
  const std::string key = "extramsg=";
  size_t at = text.find(key);
  // The key counts only at the start of the text or right after a newline. For the text a=1,
  // newline, extramsg="Disk full", newline, the value is cut at its newline, trimmed and unquoted
  // to Disk full. Without the key the whole text is trimmed and returned.
  if (at != 0 && at != std::string::npos && text[at - 1] != '\n') at = std::string::npos;
  std::string v = at == std::string::npos ? text : text.substr(at + key.size());
  if (at != std::string::npos) v = v.substr(0, v.find('\n'));
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

struct VolumeUse {
  std::uint64_t used = 0, free = 0, total = 0, page = 4096;
  bool readOnly = false;
};
std::optional<VolumeUse> Use(const std::string& volume) {
  struct statvfs st;
  if (statvfs(volume.c_str(), &st) != 0) return std::nullopt;
  VolumeUse u;
  // Block counts are in f_frsize units, with f_bsize used when it is 0. used counts every block
  // not free, while free counts only those available to unprivileged users.
  u.page = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.total = static_cast<std::uint64_t>(st.f_blocks) * u.page;
  u.free = static_cast<std::uint64_t>(st.f_bavail) * u.page;
  u.used = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * u.page;
  u.readOnly = (st.f_flag & ST_RDONLY) != 0;
  return u;
}

// Makes the volume `percent` full of its nominal size (never less full
// than it is; 100: no free space at all).
std::string FillVolume(const std::string& volume, std::uint64_t sizeBytes, int percent) {
  auto u = Use(volume);
  if (!u) return "cannot measure " + volume + ": " + std::strerror(errno);
  // Example: a 268435456-byte volume at 90 percent: 268435456/100 truncates to 2684354, and times
  // 90 gives 241591860 wanted used, leaving 26843596 free. A volume already fuller keeps its own
  // used size.
  const std::uint64_t wantUsed = std::max(u->used, sizeBytes / 100 * static_cast<std::uint64_t>(percent));
  // At 100 percent, or when wanted use reaches the nominal size, free space is set to zero instead
  // of the subtraction underflowing.
  const std::uint64_t free = percent >= 100 || wantUsed >= sizeBytes ? 0 : sizeBytes - wantUsed;
  return SetFreeSpace(volume, free);
}

// The manifest lines of these files, by the product's writer with the
// build's checksum tool.
std::string ManifestOf(const FileMap& files, const std::string& binDir, std::string* error) {
  char dir[] = "/tmp/zetosim-manifest.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return "";
  }
  const std::string tool = binDir + "/zeto-cksum", tmp = std::string(dir) + "/cksum.tmp";
  ZETO_CKSUM_ENV env{tool.c_str(), tmp.c_str()};
  std::string lines;
  char cwd[4096];
  // The working directory is saved here and restored after the loop, so the process returns to it
  // whatever directory it is in after the writer runs.
  const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
  // Each file is written alone into the temporary directory and the writer run on it, so the
  // checksum file there holds just that file's line. The lines are concatenated in map order.
  for (const auto& [name, bytes] : files) {
    const std::string path = std::string(dir) + "/" + name;
    std::string line;
    try {
      util::WriteFileAt(path, bytes, 0644);
      if (ZETOCksumFileWriteEnv(path.c_str(), &env) == 0) util::ReadWhole(std::string(dir) + "/" ZETO_CKSUM_FILE, &line);
    } catch (const std::exception& e) {
      *error = e.what();
    }
    // A file whose line came back empty is an error even when no exception was thrown.
    if (line.empty() && error->empty()) *error = "the manifest writer failed for " + name;
    lines += line;
    ::unlink(path.c_str());
  }
  if (haveCwd && chdir(cwd) != 0) *error = "cannot return to " + std::string(cwd);
  util::RemoveTree(dir);
  // Any error gives "" rather than a partial manifest.
  return error->empty() ? lines : "";
}

// Copies only the cell's identity from the plan. Every other field keeps its default, so simulated
// stays false unless RunInside sets it.
CellResult Begin(const CellPlan& plan) {
  CellResult r;
  r.name = plan.name;
  r.source = plan.source;
  r.values = plan.values;
  r.biosDue = plan.biosDue;
  r.biosBuild = plan.biosBuild;
  return r;
}

// In the cell's child process: builds the appliance, runs the update,
// looks at what it left.
CellResult RunInside(const CellPlan& plan, const FileMap& patchImages) {
  CellResult r = Begin(plan);
  const double start = Now();
  const Description& d = plan.description;
  try {
    // The description's free space is applied first; a fill percentage can then only make the
    // target volume fuller. Its nominal size is found by matching plan.volume among the configured
    // volumes and stays 0 when none matches.
    Appliance sim(d.config);
    std::string problem = ApplyDescribedFree(d);
    if (problem.empty() && plan.fill) {
      std::uint64_t size = 0;
      for (const auto& v : d.config.volumes) {
        if (v.path == plan.volume) size = v.sizeBytes;
      }
      problem = FillVolume(plan.volume, size, plan.fill->percent);
    }
    if (!problem.empty()) {
      r.error = "cannot give " + plan.volume + " its free space: " + problem;
      r.cellSeconds = Now() - start;
      return r;
    }
    r.volume = VolumeState(plan.volume);
    FileMap before;
    try {
      // The snapshot must precede Run because JudgeBoot compares against it. An empty map means
      // any file present afterwards breaks the old set.
      before = sim.BootFiles(2);
    } catch (const std::exception&) {
      // No readable boot partition: judged against nothing.
    }
    RunOptions opt;
    opt.cwd = d.run.cwd;
    opt.env = d.run.env;
    opt.timeoutSeconds = d.run.timeoutSeconds;
    const double t0 = Now();
    const RunResult run = sim.Run(d.run.command, opt);
    r.seconds = Now() - t0;
    r.exitCode = run.exitCode;
    // A timeout records no signal, so JudgeResult does not report the kill twice.
    r.signal = run.timedOut ? 0 : run.signal;
    r.timedOut = run.timedOut;
    const std::vector<ProgressRecord> recs = sim.ProgressRecords();
    if (!recs.empty() && recs.back().phase) {
      r.phase = recs.back().phase;
      r.phaseValue = recs.back().value;
    }
    if (r.exitCode >= 0) {
      // The phase letter is passed on only when the last record's value is the negated exit code,
      // e.g. exit 3 with a record of value -3.
      const char phase = r.phase && r.phaseValue == -r.exitCode ? r.phase : 0;
      r.meaning = progress::ExitMeaning(r.exitCode, phase);
      if (r.meaning.empty()) r.meaning = "not an exit status of the updater";
    } else {
      // A negative exit code means the update did not exit on its own.
      r.meaning = r.timedOut ? "killed after the timeout" : std::string("killed by ") + strsignal(r.signal);
    }
    FileMap after;
    try {
      after = sim.BootFiles(2);
    } catch (const std::exception& e) {
      r.bootWhy = std::string("cannot read the boot partition: ") + e.what();
    }
    std::string why;
    // When the partition could not be read, after stays empty and is still judged, but the read
    // error is kept as the reason instead of the judge's.
    r.boot = JudgeBoot(after, before, patchImages, &why);
    if (r.bootWhy.empty()) r.bootWhy = why;
    r.staging = JudgeStaging(plan.volume, &r.stagingWhy);
    if (auto msg = ReadFile("/tmp/update.message")) r.message = UserMessage(*msg);
    for (const SyslogLine& l : sim.Syslog()) {
      // At most kLogLines lines are kept, followed by one marker line when more exist.
      if (r.log.size() == kLogLines) {
        r.log.push_back("(more lines left out)");
        break;
      }
      r.log.push_back(std::string(PriorityName(l.priority)) + " " + l.ident + ": " + l.text);
    }
    if (auto ul = ReadFile("/var/log/zetoupdate.log")) r.updateLog = *ul;
    // Set last: any exception above leaves simulated false, which JudgeResult turns into the error
    // verdict.
    r.simulated = true;
  } catch (const std::exception& e) {
    r.error = std::string("cannot build or run the appliance: ") + e.what();
    const std::string hint = RoomHint(d, e.what());
    if (!hint.empty()) r.error += " (" + hint + ")";
  }
  r.cellSeconds = Now() - start;
  return r;
}

// Loops over partial writes and retries on EINTR; a zero-byte write or any other error returns
// false.
bool WriteAllTo(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void JudgeResult(CellResult* r, const Expectation* x, bool patchHasArchive) {
  r->differences.clear();
  r->expectation = x ? x->text : "";
  // An unsimulated cell gets the error verdict with only its error as the difference, and no
  // further checks.
  if (!r->simulated) {
    r->verdict = kCellError;
    r->differences.push_back(r->error.empty() ? "the cell was not simulated" : r->error);
    return;
  }
  std::vector<std::string>& d = r->differences;
  if (r->timedOut) d.push_back("the update did not end before the timeout");
  if (r->signal) d.push_back(std::string("the update was killed by ") + strsignal(r->signal));
  const bool ok = r->exitCode == 0;
  // Exit codes are checked only when the expectation lists some; e.g. exits {0, 3} against exit 1
  // reports "expected 0 or 3".
  if (x && !x->exits.empty() && std::find(x->exits.begin(), x->exits.end(), r->exitCode) == x->exits.end()) {
    std::string want;
    for (size_t i = 0; i < x->exits.size(); ++i) want += (i ? " or " : "") + std::to_string(x->exits[i]);
    d.push_back("exit status " + std::to_string(r->exitCode) + " (" + r->meaning + "), expected " + want);
  }
  // The message matches when the expected text appears anywhere in it.
  if (x && x->message && r->message.find(*x->message) == std::string::npos) {
    d.push_back("the user message is \"" + r->message + "\", expected it to say \"" + *x->message + "\"");
  }
  if (x && x->phase && r->phase != *x->phase) {
    d.push_back(std::string("the last progress record is of phase ") + (r->phase ? std::string(1, r->phase) : "(none)") +
                ", expected " + *x->phase);
  }
  // Boot and staging are not judged for a timed-out or killed update.
  if (!r->timedOut && !r->signal) {
    // Without an expected boot set, exit 0 requires the new set and any other exit the old one.
    const BootSet boot = x && x->boot ? *x->boot : (ok ? BootSet::New : BootSet::Old);
    if (r->boot != boot) {
      d.push_back(std::string("the boot partition holds the ") + BootSetName(r->boot) + " set, expected the " +
                  BootSetName(boot) + (x && x->boot ? "" : ok ? " set after success" : " set after a failure") + ": " +
                  r->bootWhy);
    }
    // Staging defaults to consistent only after success with a patch that carries a system
    // archive, and to absent otherwise.
    const Staging staging =
        x && x->staging ? *x->staging : (ok && patchHasArchive ? Staging::Consistent : Staging::Absent);
    if (r->staging != staging) {
      d.push_back(std::string("the staged archive is ") + StagingName(r->staging) + ", expected " +
                  StagingName(staging) + ": " + r->stagingWhy);
    }
  }
  // Any difference gives differs; otherwise as expected when an expectation covered the cell,
  // unchecked when none did.
  r->verdict = !d.empty() ? kDiffers : x ? kAsExpected : kUnchecked;
}

bool ReadPatchFacts(const std::string& dir, PatchFacts* out, std::string* error) {
  UPDT_PATCH_INFO info{};
  UPDT_READ_FAULT fault{};
  int err = 0;
  // err receives the status the updater's reader would end with, which the message quotes.
  if (UPDTPatchInfoRead(dir.c_str(), &info, &err, &fault) != 0) {
    *error = dir + "/VERSION cannot be read as the updater reads it (it would end with " + std::to_string(err) +
             "); expected a patch built by mkpatch";
    return false;
  }
  struct stat st;
  const std::string updater = dir + "/updater";
  // 0100 is the owner-execute bit: the updater must be a regular file its owner can run.
  if (stat(updater.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    *error = dir + " has no updater program; expected a patch built by mkpatch (it ships the updater)";
    return false;
  }
  out->dir = dir;
  out->unique = info.szUnique;
  out->release.major = info.nMajor;
  out->release.minor = info.nMinor;
  out->release.build = info.nBuildNumber;
  // E.g. major 7, minor 2, build 115 gives "7.2-115".
  out->release.text = std::to_string(info.nMajor) + "." + std::to_string(info.nMinor) + "-" +
                      std::to_string(info.nBuildNumber);
  // A non-positive extract size becomes 0.
  out->extractKiB = info.llExtractSize > 0 ? static_cast<std::uint64_t>(info.llExtractSize) : 0;
  return true;
}

std::vector<CellResult> RunCells(const Matrix& m, const std::vector<CellPlan>& cells, const PatchFacts& patch,
                                 const RunCellsOptions& options) {
  std::vector<CellResult> results(cells.size());
  // Both image sets are read once on the host, before any fork; each child picks one from its own
  // support_emmc_boot default.
  const FileMap images[2] = {PatchBootImages(patch.dir, false), PatchBootImages(patch.dir, true)};
  struct stat st;
  // The patch counts as carrying a system archive when hda1.tgz exists in it.
  const bool archive = stat((patch.dir + "/hda1.tgz").c_str(), &st) == 0;
  size_t done = 0;
  auto finish = [&](size_t i) {
    JudgeResult(&results[i], ExpectationFor(m, cells[i]), archive);
    const CellResult& r = results[i];
    // Logs are dropped only for runs that exited 0 and passed; failing or unexpected runs keep
    // theirs.
    if (r.verdict == kAsExpected || r.verdict == kUnchecked) {
      if (r.exitCode == 0) {
        results[i].log.clear();
        results[i].updateLog.clear();
      }
    }
    ++done;
    if (options.onDone) options.onDone(results[i], done, cells.size());
  };

  // On the host: what every cell needs before its appliance is built.
  std::vector<CellPlan> plans = cells;
  std::map<std::string, std::string> manifests;  // by the boot files' text
  std::deque<size_t> queue;
  for (size_t i = 0; i < plans.size(); ++i) {
    CellPlan& p = plans[i];
    std::vector<std::string> problems;
    FileMap& boot = p.description.config.boot.files;
    if (p.bootManifest && !boot.count(ZETO_CKSUM_FILE)) {
      std::string key, error;
      // The key joins each name and its bytes with NUL separators, so cells with identical boot
      // files share one manifest, written once.
      for (const auto& [n, b] : boot) key += n + '\0' + b + '\0';
      if (!manifests.count(key)) manifests[key] = ManifestOf(boot, options.binDir, &error);
      if (!error.empty()) problems.push_back("cannot write the boot partition's manifest: " + error);
      // The manifest goes into this cell's copy of the plan, not into cells.
      boot[ZETO_CKSUM_FILE] = manifests[key];
    }
    // Cells with problems are finished here without a child process and are never queued.
    CheckRoom(p.description, 0, &problems);
    if (!problems.empty()) {
      results[i] = Begin(p);
      for (const auto& e : problems) results[i].error += (results[i].error.empty() ? "" : "; ") + e;
      finish(i);
      continue;
    }
    queue.push_back(i);
  }

  std::map<pid_t, size_t> running;
  auto stopped = [&] { return options.stop != nullptr && *options.stop != 0; };
  auto resultPath = [&](size_t i) { return options.workDir + "/cell-" + std::to_string(i) + ".json"; };
  const pid_t parent = getpid();
  while (!queue.empty() || !running.empty()) {
    // At least one job runs even when options.jobs is 0 or negative, and no new cell starts once
    // stop is set.
    while (!stopped() && !queue.empty() && static_cast<int>(running.size()) < std::max(1, options.jobs)) {
      const size_t i = queue.front();
      queue.pop_front();
      const std::string path = resultPath(i);
      // Created before fork with O_EXCL and O_NOFOLLOW, so an existing file or link at the path
      // fails the cell instead of being written through.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      results[i] = Begin(plans[i]);
      if (fd < 0) {
        results[i].error = "cannot create " + path + ": " + std::strerror(errno);
        finish(i);
        continue;
      }
      // Flushing stdio before fork keeps buffered output from being written once by each process.
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        // The child is killed if the parent dies; the getppid check covers a parent that died
        // before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // Default handlers let the SIGTERM sent on stop end the child.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
          dup2(devnull, STDIN_FILENO);
          dup2(devnull, STDOUT_FILENO);
        }
        const KeyValues& defaults = plans[i].description.config.defaultsInfo;
        auto flag = defaults.find("support_emmc_boot");
        const bool emmc = flag != defaults.end() && strcasecmp(flag->second.c_str(), "yes") == 0;
        const CellResult r = RunInside(plans[i], images[emmc ? 1 : 0]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent; the status
        // says only whether the JSON was written in full.
        _exit(WriteAllTo(fd, CellJson(r)) ? 0 : 1);
      }
      ::close(fd);
      if (pid < 0) {
        results[i].error = std::string("fork: ") + std::strerror(errno);
        finish(i);
        continue;
      }
      running[pid] = i;
    }
    if (running.empty()) break;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      // Any waitpid error but EINTR ends the loop. An EINTR with stop set sends SIGTERM to every
      // running child, whose results are then reaped as usual.
      if (errno != EINTR) break;
      if (stopped()) {
        for (const auto& [p, _] : running) kill(p, SIGTERM);
      }
      continue;
    }
    auto it = running.find(pid);
    // Processes not in running are ignored.
    if (it == running.end()) continue;
    const size_t i = it->second;
    running.erase(it);
    std::string text, error;
    CellResult r;
    // A missing, empty or unparsable result file becomes an error naming the child's signal or
    // exit status, or that it was stopped.
    if (util::ReadWhole(resultPath(i), &text) && !text.empty() && CellFromJson(text, &r, &error)) {
      results[i] = r;
    } else {
      results[i] = Begin(plans[i]);
      results[i].error = stopped() ? "stopped before it ended"
                                   : "the cell's process ended without a result (" +
                                         std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                                                                         : "status " + std::to_string(WEXITSTATUS(status))) +
                                         ")";
    }
    ::unlink(resultPath(i).c_str());
    finish(i);
  }
  // Cells never started because of stop get an error result and the error verdict, without onDone.
  for (size_t i : queue) {
    results[i] = Begin(plans[i]);
    results[i].error = "not run: stopped";
    JudgeResult(&results[i], nullptr, archive);
  }
  return results;
}

std::string SetFreeSpace(const std::string& volume, std::uint64_t freeBytes) {
  auto u = Use(volume);
  if (!u) return "cannot measure " + volume + ": " + std::strerror(errno);
  // Used space and the wanted free space are each rounded up to whole pages, and the size is their
  // sum. With 4096-byte pages, 10000 used and 5000 free give 3 + 2 pages, size=20480.
  const std::uint64_t pages = (u->used + u->page - 1) / u->page + (freeBytes + u->page - 1) / u->page;
  const std::string data = "size=" + std::to_string(std::max<std::uint64_t>(pages, 1) * u->page);
  // MS_RDONLY is repeated for a read-only volume because remount flags replace the current ones.
  const unsigned long flags = MS_REMOUNT | (u->readOnly ? MS_RDONLY : 0);
  if (::mount("tmpfs", volume.c_str(), nullptr, flags, data.c_str()) != 0) {
    return "cannot set the size of " + volume + " (" + data + "): " + std::strerror(errno) +
           " (free space can only be set on a tmpfs volume)";
  }
  return "";
}

std::string ApplyDescribedFree(const Description& d) {
  for (const auto& [path, free] : d.volumeFree) {
    auto u = Use(path);
    if (!u) return "cannot measure " + path + ": " + std::strerror(errno);
    // The described free counts from before the description's files, which already take up used.
    // E.g. 100M free with 30M used leaves 70M free, about 100M in all; when used exceeds free,
    // none is left.
    const std::string problem = SetFreeSpace(path, free > u->used ? free - u->used : 0);
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string VolumeState(const std::string& volume) {
  auto u = Use(volume);
  if (!u) return volume + ": cannot be measured";
  return volume + ": " + SizeText(u->free) + " free, " + SizeText(u->used) + " used";
}

}  // namespace zsim
