/*
 * Checks what an update run left on the simulated appliance and reports each broken rule as one
 * line of text. WholeApplianceViolations looks at the mounts, the boot semaphore, the install-flag
 * count and the boot partition's files. It then judges the boot set with ClassifyBoot and the
 * staged archive with ClassifyStaging, and compares every patch file with its bytes. When a patch
 * file is missing, it uses MovedTo to look for the copy the staging put on the volume. Describe
 * joins the lines into one failure message.
 */
#include "tests/appliance_check.h"

#include <sys/stat.h>

#include "boot/boot_cksum.h"

namespace zfix {

namespace {

// The staged archive is either the unpacked tar or the compressed archive. The staged-archive
// check accepts either one, and MovedTo maps hda1.tgz to the compressed name.
constexpr char kStagedTar[] = "ZetoUpgrade.tar";
constexpr char kStagedTgz[] = "ZetoUpgrade.tar.gz";

// Where the staging moves each movable patch file (patch name prefix ->
// name on the volume).
struct Moved {
  const char* patchName;
  const char* stagedName;
};
// Matching is by whole name or by a directory prefix, so a file inside the "packages" directory
// maps into "ZetoUpgradePackages" with its sub-path kept.
constexpr Moved kMoved[] = {{"hda1.tgz", kStagedTgz},
                            {"packages", "ZetoUpgradePackages"},
                            {"indexdb.txz", "ZetoUpgradeIndexdb.txz"},
                            {"zetohdpack_img.txz", "ZetoUpgradeZetohdpackImg.txz"}};

// The volume's path of a patch file the staging moved, or "".
std::string MovedTo(const std::string& name, const std::string& volume) {
  // Example: "packages/a.deb" on "/volume1" gives "/volume1/ZetoUpgradePackages/a.deb". "hda1.tgz"
  // gives "/volume1/ZetoUpgrade.tar.gz". "packagesX" matches nothing, because the prefix test
  // needs the "/".
  for (const Moved& m : kMoved) {
    const std::string prefix = m.patchName;
    if (name == prefix) return volume + "/" + m.stagedName;
    if (name.rfind(prefix + "/", 0) == 0) return volume + "/" + m.stagedName + name.substr(prefix.size());
  }
  // An empty result means the staging never moves this file, so a missing copy counts as plainly
  // lost.
  return "";
}

}  // namespace

// Hands the judgement to the simulator's outcome code so that tests and this check classify the
// volume the same way.
Staging ClassifyStaging(const std::string& volume, std::string* why) { return zsim::JudgeStaging(volume, why); }

std::vector<std::string> WholeApplianceViolations(zsim::Appliance& sim, const BootState& old, const Patch& patch,
                                                  int exitCode, const WholeExpect& expect) {
  std::vector<std::string> v;
  const std::string& volume = expect.volume;

  // Mounts, lock, count.
  for (const char* m : {"/tmp/bootmnt", "/tmpRoot"}) {
    if (auto e = sim.MountedAt(m)) v.push_back(std::string(m) + " left mounted (" + e->device + ")");
  }
  // A value of 1 means the lock is free. As the BIOS tests read it, -1 means nothing was mounted
  // since boot. Any other value is a held or leaked lock.
  const int sem = BootSemValue();
  if (sem != 1 && sem != -1) v.push_back("boot semaphore value " + std::to_string(sem));
  // An unset count skips the check. The header defaults it to 0.
  if (expect.installFlagCount && sim.InstallFlagCount() != *expect.installFlagCount) {
    v.push_back("install-flag count " + std::to_string(sim.InstallFlagCount()) + ", expected " +
                std::to_string(*expect.installFlagCount));
  }

  // The boot partition and the ROM.
  const zsim::FileMap boot = sim.BootFiles(2);
  // A part-written ROM breaks the rules whatever the exit code and whatever the expectations.
  if (boot.count("bios.ROM.partial")) v.push_back("a part-written bios.ROM.partial is on the boot partition");
  // The outer optional turns the check on. The inner nullopt demands that no bios.ROM exists, so a
  // missing file with an expected nullopt compares equal and adds no line.
  if (expect.biosRom) {
    auto it = boot.find("bios.ROM");
    std::optional<std::string> have;
    if (it != boot.end()) have = it->second;
    if (have != *expect.biosRom) {
      v.push_back(std::string("bios.ROM ") + (have ? "differs from what it must be" : "is missing") +
                  (*expect.biosRom ? "" : " (there must be none)"));
    }
  }
  std::string why;
  const BootSet set = ClassifyBoot(sim, old, patch, &why);
  // A small update writes no new manifest, so the boot set would not verify as New. Each image is
  // compared byte for byte instead.
  if (exitCode == 0 && expect.kind == WholeExpect::Kind::Small) {
    // The images are the patch's; the manifest is left as it was.
    for (const auto& [name, bytes] : patch.bootSet) {
      auto it = boot.find(name);
      if (it == boot.end() || it->second != bytes) v.push_back("exit 0 but " + name + " is not the patch's image");
    }
  } else if (exitCode == 0 && set != BootSet::New) {
    v.push_back(std::string("exit 0 but the boot partition is ") + BootSetName(set) + ": " + why);
  }
  // After a failure the boot set is only checked when the caller names the set it expects.
  if (exitCode != 0 && expect.boot && set != *expect.boot) {
    v.push_back(std::string("the boot partition is ") + BootSetName(set) + ", expected " +
                BootSetName(*expect.boot) + ": " + why);
  }

  // The staged archive.
  std::string stagingWhy;
  const Staging staging = ClassifyStaging(volume, &stagingWhy);
  // Small and group runs stage nothing, so only a normal run with an archive must leave one
  // behind.
  if (exitCode == 0 && !patch.archive.empty() && expect.kind == WholeExpect::Kind::Normal) {
    if (staging != Staging::Consistent) {
      v.push_back(std::string("exit 0 but the staged archive is ") + StagingName(staging) + ": " + stagingWhy);
    } else {
      const auto tar = zsim::ReadFile(volume + "/" + kStagedTar);
      const auto tgz = zsim::ReadFile(volume + "/" + kStagedTgz);
      // Either staged form passes if its bytes match: the tar against patch.tar, or the compressed
      // file against patch.archive.
      if (!(tar && *tar == patch.tar) && !(tgz && *tgz == patch.archive)) {
        v.push_back("the staged archive is not the patch's system archive");
      }
    }
  }
  // This applies to every run kind. A run that exits 0 must never leave a half-built staging.
  if (exitCode == 0 && staging == Staging::Inconsistent) {
    v.push_back(std::string("exit 0 with an inconsistent staging: ") + stagingWhy);
  }

  // The patch directory: nothing lost. A file the staging moved may be on
  // the volume instead, intact.
  for (const auto& [name, bytes] : patch.files) {
    struct stat st;
    const std::string path = patch.dir + "/" + name;
    // lstat does not follow links, so a file replaced by a symlink or a directory is reported
    // here. A missing path falls through to the read below.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      v.push_back("patch file " + name + " is not a regular file any more");
      continue;
    }
    const auto have = zsim::ReadFile(path);
    if (have && *have == bytes) continue;
    if (have) {
      v.push_back("patch file " + name + " changed");
      continue;
    }
    // Only reached when the file cannot be read from the patch directory.
    const std::string moved = MovedTo(name, volume);
    const auto there = moved.empty() ? std::nullopt : zsim::ReadFile(moved);
    // A failed run must keep the archive in the patch directory. An intact staged copy only adds
    // detail to the message.
    if (name == "hda1.tgz" && exitCode != 0) {
      v.push_back("a failed run left the patch without hda1.tgz" +
                  std::string(there ? " (it is staged as ZetoUpgrade.tar.gz)" : ""));
    } else if (!there || *there != bytes) {
      v.push_back("patch file " + name + " is gone" + (moved.empty() ? "" : " and is not intact at " + moved));
    }
  }

  // The image backup.
  const bool backup = zsim::Exists(volume + "/zetob@ckup");
  if (exitCode == 0 && backup) v.push_back("exit 0 but zetob@ckup is still on the volume");
  if (expect.backupKept && backup != *expect.backupKept) {
    v.push_back(std::string("zetob@ckup ") + (backup ? "is still there" : "is gone"));
  }
  return v;
}

// Example: {"a", "b"} gives "\n  - a\n  - b", and an empty list gives "(none)".
std::string Describe(const std::vector<std::string>& violations) {
  std::string out;
  for (const auto& s : violations) out += "\n  - " + s;
  return out.empty() ? "(none)" : out;
}

}  // namespace zfix
