/*
 * Records one update on the simulated appliance with every device logged, then rebuilds crash
 * states from the block logs and tries each one. Record runs the patch once and loads each
 * device's log. Plan turns the run into time-ordered cuts, and States expands each cut into
 * per-device sets of surviving unflushed requests. Try writes those images, runs fsck as a boot
 * would, boots a fresh appliance on them and reruns the patch. BootExposure works on the boot
 * partition's log alone, finding stretches where a cut leaves neither boot set; every step after
 * Record reads only the Recording, so Record must come first.
 */
#include "tests/power_loss.h"

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "lib/core/shell_quote.h"

namespace powerloss {

namespace fs = std::filesystem;

namespace {

// The checker that every Fsck call runs; options are passed through unquoted and only the image
// path is quoted.
constexpr char kFsck[] = "/sbin/e2fsck";

// Nanoseconds from CLOCK_MONOTONIC; Record brackets the run with it, and Plan compares these
// values with the logs' and records' timeNs.
std::int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Reads a whole host file as bytes; a file that cannot be opened throws a runtime_error naming the
// path.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic 64-bit combination of two values, used to derive separate seeds per cut, draw and
// device from one campaign seed; equal inputs give equal outputs, so a run repeats under the same
// --seed.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

std::string Seconds(std::int64_t ns) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(3);
  s << "+" << ns / 1e9 << " s";
  return s.str();
}

// fsck of an image file: its exit status (and its output).
int Fsck(const std::string& options, const std::string& image, std::string* output = nullptr) {
  std::string out;
  // The output is captured in every case and handed back only when a pointer is given.
  const int rc = zfix::HostCommand(std::string(kFsck) + " " + options + " " + VLIBCShellQuote(image), &out);
  if (output) *output = out;
  return rc;
}

// The files of an ext2 image (lost+found left out), read without mounting.
zsim::FileMap ImageFiles(const std::string& image, const std::string& scratch) {
  // The scratch directory is emptied first so that files from an earlier image cannot enter this
  // map; it is removed again afterwards.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // debugfs copies the image's tree into scratch without mounting it; the request and the image
  // path are each quoted as one argument.
  const std::string cmd = "/sbin/debugfs -R " + VLIBCShellQuote("rdump / " + scratch) + " " + VLIBCShellQuote(image);
  std::string log;
  if (zfix::HostCommand(cmd, &log) != 0) throw std::runtime_error("debugfs failed on " + image + ": " + log);
  zsim::FileMap files;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) {
    const std::string rel = fs::relative(e.path(), scratch).string();
    // Keys are paths relative to the image root; only regular files are read, and any path
    // beginning with lost+found is left out.
    if (e.is_regular_file() && rel.rfind("lost+found", 0) != 0) files[rel] = ReadHost(e.path().string());
  }
  fs::remove_all(scratch);
  return files;
}

// Puts sep only between items, e.g. {"a","b"} with "\n" gives "a\nb"; an empty list gives "".
std::string Join(const std::vector<std::string>& lines, const char* sep) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : sep) + l;
  return out;
}

}  // namespace

const std::vector<std::string>& Devices() {
  // This order is the order of flush cuts in Plan, of the device index d that seeds States, and of
  // the b/f/m/v fsck marks the main program prints.
  static const std::vector<std::string> kDevices = {"zetoboot2", "zetoboot1", "md0", "volume1"};
  return kDevices;
}

Setup StandardSetup() {
  Setup s;
  s.base.volumeBytes = 64 * zsim::MiB;  // room to decompress the archive
  s.base.md0Bytes = 32 * zsim::MiB;
  s.patch.archiveBytes = 2 * zsim::MiB;
  s.patch.bootLoader = true;  // GRUB 4 over 3: the factory partition is written too
  return s;
}

const std::vector<Scenario>& Scenarios() {
  // failStaging is set only for "rollback".
  static const std::vector<Scenario> kScenarios = {{"update", false}, {"rollback", true}};
  return kScenarios;
}

zsim::ApplianceConfig RecordedConfig(const Setup& setup, const Scenario& scenario, const std::string& recordDir,
                                     zfix::BootState* old, zfix::Patch* patch) {
  zsim::ApplianceConfig config;
  *old = zfix::ApplyBase(config, setup.base);
  *patch = zfix::AddPatch(config, setup.patch);
  // The volume is ext4 whether recorded or not; Try sets the same kind when it rebuilds the
  // appliance.
  config.volumes[0].kind = zsim::VolumeKind::Ext4;
  // An empty recordDir leaves every device unrecorded.
  if (!recordDir.empty()) {
    config.recordDir = recordDir;
    config.boot.recorded = config.factory.recorded = config.md0.recorded = config.volumes[0].recorded = true;
  }
  if (scenario.failStaging) {
    // Replaces xz with a script that runs the real binary saved beside it, passes on only the
    // first 1048576 bytes and exits 1, so staging fails part way.
    config.files["/usr/bin/xz-real"] = zsim::FileSpec{ReadHost("/usr/bin/xz"), 0755};
    config.files["/usr/bin/xz"] = zsim::FileSpec{
        "#!/bin/sh\n# The decompression stops half way with an error.\n"
        "/usr/bin/xz-real \"$@\" | head -c 1048576\nexit 1\n",
        0755};
  }
  return config;
}

// Scans in record order, so the earliest match wins; 0 doubles as "not found", and callers treat a
// 0 success time as no success record.
std::int64_t Recording::RecordTime(char phase, int value) const {
  for (const auto& r : records) {
    if (r.phase == phase && r.value == value) return r.timeNs;
  }
  return 0;
}

Recording Record(const Setup& setup, const Scenario& scenario, const std::string& dir) {
  Recording rec;
  rec.scenario = scenario;
  rec.dir = dir;
  fs::create_directories(dir);
  // RecordedConfig fills rec.old and rec.patch, which the checks below and every later Try compare
  // against.
  const zsim::ApplianceConfig config = RecordedConfig(setup, scenario, dir, &rec.old, &rec.patch);
  {
    // The appliance lives only in this block; the logs are loaded after it is destroyed.
    zsim::Appliance sim(config);
    zsim::RunOptions options;
    options.timeoutSeconds = 300;
    // startNs and endNs bracket only the updater call, so cut times and window bounds fall within
    // it.
    rec.startNs = Now();
    rec.exitCode = zfix::RunUpdater(sim, {}, rec.patch.dir, options).exitCode;
    rec.endNs = Now();
    for (const auto& r : sim.ProgressRecords()) {
      // Records of phase 0 are dropped; each remaining record becomes a cut in Plan and can mark a
      // phase boundary.
      if (r.phase != 0) rec.records.push_back(r);
    }
    zfix::WholeExpect expect;
    // Any nonzero exit expects the old boot set back, and the violations are checked against that.
    if (rec.exitCode != 0) expect.boot = zfix::BootSet::Old;  // rolled back
    rec.violations = zfix::WholeApplianceViolations(sim, rec.old, rec.patch, rec.exitCode, expect);
  }
  // Each device's block log is read from <dir>/<device>.log.
  for (const auto& d : Devices()) rec.logs.emplace(d, zsim::BlockLog::Load(dir + "/" + d + ".log"));
  return rec;
}

std::vector<Cut> Plan(const Recording& rec, std::uint64_t seed, int perPhase) {
  std::vector<Cut> cuts;
  for (const auto& d : Devices()) {
    const zsim::BlockLog& log = rec.logs.at(d);
    int n = 0;
    // Flushes sees only requests taken before the run ended, and those before the start are
    // skipped, so n numbers each device's run flushes from 1.
    for (std::size_t i : log.Flushes(log.OpsUntil(rec.endNs))) {
      if (log.ops()[i].timeNs < rec.startNs) continue;
      cuts.push_back({"flush", d + " flush " + std::to_string(++n), log.ops()[i].timeNs});
    }
  }
  std::map<std::string, int> seen;
  for (const auto& r : rec.records) {
    std::string text = std::string(1, r.phase) + ":" + std::to_string(r.value);
    // A repeated record gets a suffix, e.g. the second "P:60" becomes "P:60#2", so labels stay
    // distinct.
    if (++seen[text] > 1) text += "#" + std::to_string(seen[text]);
    cuts.push_back({"record", text, r.timeNs});
  }
  // Phases by their first record: A until the first P record, P until the
  // first C record, C until the final record, then the end of the process.
  auto first = [&](char phase) -> std::int64_t {
    // Returns 0 when the phase has no record; a 0 start then skips that phase below.
    for (const auto& r : rec.records) {
      if (r.phase == phase) return r.timeNs;
    }
    return 0;
  };
  const std::int64_t p = first('P'), c = first('C');
  // With no records, last is the end of the run, so phase A covers the whole run while P, C and
  // "after" are all skipped.
  const std::int64_t last = rec.records.empty() ? rec.endNs : rec.records.back().timeNs;
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> phases = {
      {"phase A", rec.startNs, p ? p : last}, {"phase P", p, c ? c : last}, {"phase C", c, last},
      {"after", last, rec.endNs}};
  std::mt19937_64 rng(seed);
  for (const auto& [name, from, to] : phases) {
    // Skips a phase whose start is missing (0) or that has no length; e.g. with no C record, phase
    // P runs to the last record and phase C is skipped.
    if (from <= 0 || to <= from) continue;
    for (int k = 0; k < perPhase; ++k) {
      // Draws a time in [from, to), so a sampled cut never lands on the start of the next phase.
      const std::int64_t t = std::uniform_int_distribution<std::int64_t>(from, to - 1)(rng);
      cuts.push_back({name, Seconds(t - rec.startNs), t});
    }
  }
  // A final cut at the moment the updater returned.
  cuts.push_back({"end", "exit", rec.endNs});
  // stable_sort keeps insertion order among equal times: flushes, then records, then random
  // moments, then the end.
  std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.timeNs < b.timeNs; });
  return cuts;
}

// Concatenates, per device in the map's name order, the durable count and the kept indices, e.g.
// "md0:12:13,15,;"; end does not enter the key.
std::string State::Key() const {
  std::string key;
  for (const auto& [dev, d] : devices) {
    key += dev + ":" + std::to_string(d.durable) + ":";
    for (std::size_t i : d.kept) key += std::to_string(i) + ",";
    key += ";";
  }
  return key;
}

std::vector<State> States(const Recording& rec, const std::vector<Cut>& cuts, int subsets, std::uint64_t seed) {
  std::vector<State> out;
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    // Each cut gets the flushed-only (None) and keep-all (All) states, which need no seed, then
    // `subsets` seeded pairs; e.g. subsets 2 gives 6 states per cut.
    std::vector<std::pair<zsim::Survivors, std::uint64_t>> draws = {{zsim::Survivors::None, 0},
                                                                    {zsim::Survivors::All, 0}};
    for (int k = 0; k < subsets; ++k) {
      // The seed depends on the cut index and the draw number; Prefix and Random of one draw share
      // it, and Mix(s, d) makes it differ per device.
      const std::uint64_t s = Mix(Mix(seed, c), static_cast<std::uint64_t>(k));
      draws.emplace_back(zsim::Survivors::Prefix, s);
      draws.emplace_back(zsim::Survivors::Random, s);
    }
    for (const auto& [how, s] : draws) {
      State st;
      st.cut = cuts[c];
      st.survivors = how;
      for (std::size_t d = 0; d < Devices().size(); ++d) {
        const zsim::BlockLog& log = rec.logs.at(Devices()[d]);
        State::Device& dev = st.devices[Devices()[d]];
        // end and durable are derived per device from the same cut time; only the unflushed
        // requests before end are open to PickSurvivors.
        dev.end = log.OpsUntil(cuts[c].timeNs);
        dev.durable = log.DurableEnd(dev.end);
        dev.kept = zsim::PickSurvivors(log.Unflushed(dev.end), how, Mix(s, d));
      }
      out.push_back(std::move(st));
    }
  }
  return out;
}

// A device without a repair entry counts as not repaired; otherwise damage left after the journal
// replay makes it "repaired", and only a device that needed no repair is split by whether fsck -p
// exited nonzero or recovered the journal.
std::string Outcome::FsckClass(const std::string& device) const {
  const auto r = repair.find(device);
  if (r == repair.end() || r->second >= 4) return "not repaired";
  if (!cleanBefore.at(device)) return "repaired";
  return unclean.at(device) ? "unclean" : "clean";
}

Outcome Try(const Setup& setup, const Recording& rec, const State& state, const std::string& workDir,
            bool fastWaits) {
  Outcome o;
  try {
    fs::create_directories(workDir);
    std::map<std::string, std::string> images;
    for (const auto& dev : Devices()) {
      const std::string image = workDir + "/" + dev + ".img";
      const State::Device& cut = state.devices.at(dev);
      // Builds the device image from the recorded base image and log, up to cut.end and with the
      // kept unflushed requests.
      zsim::WriteCrashImage(rec.dir + "/" + dev + ".img", rec.logs.at(dev), cut.end, cut.kept, image);
      // As the appliance boots: a check, and the repair fsck -p makes. A
      // journal not yet replayed makes fsck -n see damage that the replay
      // mends: whether there is more is told on a copy after the replay.
      o.checkClean[dev] = Fsck("-n -f", image) == 0;
      // Starts equal to the plain check; only a failed check goes on to the replay test.
      o.cleanBefore[dev] = o.checkClean[dev];
      if (!o.cleanBefore[dev]) {
        // One scratch copy path serves every device; it is removed before the next device uses it.
        const std::string copy = workDir + "/journal-replayed.img";
        fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
        // Only the journal is replayed on the copy; its status is ignored, and the following -n -f
        // check decides.
        Fsck("-p -E journal_only", copy);
        o.cleanBefore[dev] = Fsck("-n -f", copy) == 0;
        fs::remove(copy);
      }
      std::string out;
      // The repair runs on the real image, not the copy, so the rerun boots what fsck -p left.
      o.repair[dev] = Fsck("-p", image, &out);
      // Any nonzero status counts as unclean here; FsckClass still reports >= 4 as not repaired
      // before it looks at this.
      o.unclean[dev] = o.repair[dev] != 0 || out.find("recovering journal") != std::string::npos;
      // What -p leaves needs a person at the console; go on as one would.
      if (o.repair[dev] >= 4) {
        o.unrepaired[dev] = out;
        // -y answers yes to every question, standing in for the person at the console; its status
        // is not kept.
        Fsck("-f -y", image);
      }
      images[dev] = image;
    }
    // Without its system root partition the appliance boots the installer.
    o.networkInstall = o.repair["md0"] >= 4;

    // A fresh config from the base alone: no recording and no xz replacement, even for the
    // rollback scenario.
    zsim::ApplianceConfig config;
    zfix::ApplyBase(config, setup.base);
    config.boot.image = images["zetoboot2"];
    config.factory.image = images["zetoboot1"];
    config.md0.image = images["md0"];
    config.volumes[0].kind = zsim::VolumeKind::Ext4;
    config.volumes[0].image = images["volume1"];
    // In network-install mode the appliance starts without its initrd.
    config.initrd = !o.networkInstall;
    zsim::Appliance sim(config);

    // Classified before the rerun, so boot, staging and notNew describe the crash state as fsck
    // left it.
    o.boot = zfix::ClassifyBoot(sim, rec.old, rec.patch, &o.bootWhy);
    o.staging = zfix::ClassifyStaging(zfix::kVolume, &o.stagingWhy);
    o.notNew = NewStateGaps(sim, rec.old, rec.patch);

    zsim::RunOptions options;
    options.timeoutSeconds = 180;
    // Shortens waits only in the rerun; the recorded run kept its real waits.
    if (fastWaits) options.env["ZSIM_SLEEP_DIVISOR"] = "10";
    o.rerunExit = zfix::RunUpdater(sim, {}, rec.patch.dir, options).exitCode;
    // Checked with a default WholeExpect, unlike Record, which expects the old boot set after a
    // nonzero exit.
    o.violations = zfix::WholeApplianceViolations(sim, rec.old, rec.patch, o.rerunExit);
    // The syslog is kept only for reruns that did not converge.
    if (!o.Converged()) o.rerunLog = Join(sim.SyslogTexts(), "\n");
  } catch (const std::exception& e) {
    // Any std::exception thrown while trying the state ends up here; fields already set stay, and
    // Converged() is false because error is set.
    o.error = e.what();
  }
  return o;
}

std::vector<std::string> NewStateGaps(zsim::Appliance& sim, const zfix::BootState& old, const zfix::Patch& patch) {
  zfix::WholeExpect expect;
  expect.installFlagCount.reset();  // a new appliance: nothing held
  std::vector<std::string> gaps;
  // Checked as after exit 0; violations that mention "zetob@ckup" are dropped.
  for (auto& v : zfix::WholeApplianceViolations(sim, old, patch, 0, expect)) {
    if (v.find("zetob@ckup") == std::string::npos) gaps.push_back(std::move(v));
  }
  const zsim::FileMap copy = zfix::MigrationCopy();
  for (const auto& name : patch.migrationFiles) {
    auto have = copy.find(name);
    auto want = patch.files.find(name);
    // A migration file is a gap when it is missing from the copy, absent from the patch's files,
    // or different in content.
    if (have == copy.end() || want == patch.files.end() || have->second != want->second) {
      gaps.push_back("System Migration copy: " + name + " is missing or differs");
    }
  }
  // checksum.zeto only has to exist in the copy; its content is not compared.
  if (!copy.count("checksum.zeto")) gaps.push_back("System Migration copy: no checksum.zeto");
  return gaps;
}

std::vector<Exposure> BootExposure(const Recording& rec, int randomSubsets, std::uint64_t seed,
                                   const std::string& workDir) {
  const zsim::BlockLog& log = rec.logs.at("zetoboot2");
  // Only the boot partition's requests in [first, last), those taken during the run, are cut
  // after.
  const std::size_t first = log.OpsUntil(rec.startNs), last = log.OpsUntil(rec.endNs);
  fs::create_directories(workDir);
  const std::string image = workDir + "/boot.img";
  std::map<std::string, zfix::BootSet> seen;  // by the requests the image holds
  // Keyed by durable count plus kept indices, so cuts leaving the same requests are classified
  // once; each new key writes the image, runs fsck -p and reads its files through debugfs.
  auto classify = [&](std::size_t end, const std::vector<std::size_t>& kept) {
    std::string key = std::to_string(log.DurableEnd(end)) + ":";
    for (std::size_t i : kept) key += std::to_string(i) + ",";
    auto it = seen.find(key);
    if (it != seen.end()) return it->second;
    // The same image path is overwritten by every classification.
    zsim::WriteCrashImage(rec.dir + "/zetoboot2.img", log, end, kept, image);
    Fsck("-p", image);
    const zfix::BootSet set = zfix::ClassifyBootFiles(ImageFiles(image, workDir + "/files"), rec.old, rec.patch);
    seen.emplace(key, set);
    return set;
  };
  // Bytes all devices took in [from, to].
  auto allBytes = [&](std::int64_t from, std::int64_t to) {
    std::uint64_t n = 0;
    for (const auto& [dev, l] : rec.logs) {
      // OpsUntil(from - 1) so that a request stamped exactly at from, such as the one opening a
      // window, is counted.
      std::size_t a = l.OpsUntil(from - 1), b = l.OpsUntil(to);
      n += l.BytesWritten(a, b);
    }
    return n;
  };

  // "in order" and "flushed only" have no seeds and give one state per cut; "random" gives one
  // state per seed.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> models = {{"in order", {}}, {"flushed only", {}}};
  std::vector<std::uint64_t> seeds;
  // Seeds come from the campaign seed and the draw number; each is mixed with the cut's end below.
  for (int k = 0; k < randomSubsets; ++k) seeds.push_back(Mix(seed, 1000 + static_cast<std::uint64_t>(k)));
  if (randomSubsets > 0) models.push_back({"random", seeds});

  std::vector<Exposure> out;
  for (const auto& [model, draws] : models) {
    Exposure e;
    e.model = model;
    // Cut after `end` requests; a window is a run of cuts leaving neither set.
    std::size_t open = 0;  // the window's first cut, 0 when none is open
    // The window runs from request open-1, whose arrival first gave a neither state, to request
    // lastNeither, whose arrival ended it, or to the end of the run when still open; e.g. neither
    // at ends 12 and 13 but not 14 spans requests 11 to 13 and their bytes.
    auto close = [&](std::size_t lastNeither) {
      Exposure::Window w;
      w.fromNs = log.ops()[open - 1].timeNs;
      w.toNs = lastNeither < last ? log.ops()[lastNeither].timeNs : rec.endNs;
      w.bootBytes = log.BytesWritten(open - 1, lastNeither + 1);
      w.allBytes = allBytes(w.fromNs, w.toNs);
      e.windows.push_back(w);
      open = 0;
    };
    // end starts at first+1, so each cut holds at least one run request and open, once set to end,
    // is never 0.
    for (std::size_t end = first + 1; end <= last; ++end) {
      std::vector<std::vector<std::size_t>> keeps;
      if (model == "in order") keeps.push_back(log.Unflushed(end));
      if (model == "flushed only") keeps.push_back({});
      for (std::uint64_t s : draws) {
        keeps.push_back(zsim::PickSurvivors(log.Unflushed(end), zsim::Survivors::Random, Mix(s, end)));
      }
      bool neither = false;
      for (const auto& kept : keeps) {
        ++e.cuts;
        // A cut counts as neither when any of its surviving sets classifies as Other; every set
        // adds to cuts.
        if (classify(end, kept) != zfix::BootSet::Other) continue;
        ++e.neither;
        neither = true;
      }
      // A window opens at the first neither cut and closes at the cut before the first one that is
      // not neither.
      if (neither && !open) open = end;
      if (!neither && open) close(end - 1);
    }
    // A window still open at the end closes at last, which makes its toNs the end of the run.
    if (open) close(last);
    out.push_back(e);
  }
  return out;
}

}  // namespace powerloss
