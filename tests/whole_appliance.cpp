/*
 * Judges a simulated appliance after an update run and returns each broken rule as a readable
 * line, with an empty list meaning the appliance is as it must be. ClassifyStaging looks at the
 * volume for the two archive names and the manifest, and only calls an archive consistent when
 * exactly one is there, the manifest names it and the updater's verifier accepts it.
 * NewStateViolations combines the boot-set classification, that staging verdict, a byte comparison
 * with the patch and the System Migration copy. WholeApplianceViolations picks the new-state
 * checks after exit 0 or the old boot set after a failure, then checks the mounts, the boot
 * semaphore and the install flag in either case.
 */
#include "tests/whole_appliance.h"

#include "boot/boot_cksum.h"

namespace zfix {

namespace {

// One archive under either name counts as staged; both names at once make the staging
// inconsistent.
const char* const kStagedArchives[] = {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz"};

// The target volume: the patch directory's parent.
std::string VolumeOf(const Patch& patch) { return patch.dir.substr(0, patch.dir.rfind('/')); }

}  // namespace

const char* StagingName(Staging s) {
  switch (s) {
    case Staging::Absent: return "absent";
    case Staging::Consistent: return "consistent";
    // Inconsistent and any value outside the three named ones share this text.
    default: return "inconsistent";
  }
}

Staging ClassifyStaging(const std::string& volume, std::string* why) {
  std::vector<std::string> present;
  for (const char* name : kStagedArchives) {
    if (zsim::Exists(volume + "/" + name)) present.push_back(name);
  }
  // Every inconsistent outcome goes through here, so *why is filled only when the caller passed a
  // pointer.
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return Staging::Inconsistent;
  };
  if (present.empty()) {
    if (why) *why = "nothing staged";
    return Staging::Absent;
  }
  // Two archives are inconsistent even when each of them would verify on its own.
  if (present.size() > 1) return fail("both staged archives are there");
  const auto manifest = zsim::ReadFile(volume + "/" ZETO_CKSUM_FILE);
  if (!manifest) return fail(present[0] + " has no " ZETO_CKSUM_FILE);
  // The manifest must name the archive, and the archive must verify.
  if (manifest->find(" " + present[0] + " ") == std::string::npos) return fail(ZETO_CKSUM_FILE " does not name " + present[0]);
  // The verifier checks the whole volume against its manifest; any nonzero result counts as a
  // failed verification.
  if (ZETOCksumVerify(volume.c_str()) != 0) return fail(present[0] + " does not verify against " ZETO_CKSUM_FILE);
  // Cleared on success so that a reason left in the same string by an earlier call does not carry
  // over.
  if (why) why->clear();
  return Staging::Consistent;
}

std::vector<std::string> NewStateViolations(zsim::Appliance& sim, const BootState& old, const Patch& patch) {
  std::vector<std::string> out;
  std::string why;
  const BootSet boot = ClassifyBoot(sim, old, patch, &why);
  if (boot != BootSet::New) out.push_back(std::string("boot partition: ") + BootSetName(boot) + ": " + why);
  const std::string volume = VolumeOf(patch);
  // A patch without an archive has nothing staged to judge, so staging and its bytes are skipped.
  if (!patch.archive.empty()) {
    const Staging staged = ClassifyStaging(volume, &why);
    if (staged != Staging::Consistent) {
      out.push_back(std::string("staged archive: ") + StagingName(staged) + ": " + why);
    } else {
      const auto tar = zsim::ReadFile(volume + "/ZetoUpgrade.tar");
      const auto moved = zsim::ReadFile(volume + "/ZetoUpgrade.tar.gz");
      // Consistent staging means exactly one name is present: when the .tar is there it must equal
      // patch.tar, otherwise the .tar.gz must equal patch.archive.
      if (tar ? *tar != patch.tar : moved != patch.archive) out.push_back("staged archive: not the patch's");
    }
  }
  const zsim::FileMap copy = MigrationCopy();
  for (const auto& name : patch.migrationFiles) {
    auto it = copy.find(name);
    auto want = patch.files.find(name);
    // A listed name fails when the copy lacks it, when the patch has no bytes for it, or when the
    // two differ.
    if (it == copy.end() || want == patch.files.end() || it->second != want->second)
      out.push_back("System Migration copy: " + name + " is missing or differs");
  }
  // The manifest must be in the copy whether or not migrationFiles lists it.
  if (!copy.count(ZETO_CKSUM_FILE)) out.push_back("System Migration copy: no " ZETO_CKSUM_FILE);
  return out;
}

std::vector<std::string> WholeApplianceViolations(zsim::Appliance& sim, const BootState& old, const Patch& patch,
                                                  int exitCode) {
  std::vector<std::string> out;
  if (exitCode == 0) {
    out = NewStateViolations(sim, old, patch);
    // Only after success must the image backup be gone from the volume.
    if (zsim::Exists(VolumeOf(patch) + "/zetob@ckup")) out.push_back("the image backup is left on the volume");
  } else {
    std::string why;
    const BootSet boot = ClassifyBoot(sim, old, patch, &why);
    // After a failure only the boot set is judged: the staging and the System Migration copy are
    // not checked.
    if (boot != BootSet::Old) out.push_back(std::string("boot partition after the failure: ") + BootSetName(boot) + ": " + why);
  }
  for (const char* m : {"/tmp/bootmnt", "/tmpRoot"}) {
    if (auto e = sim.MountedAt(m)) out.push_back(std::string("left mounted: ") + m + " (" + e->device + ")");
  }
  const int sem = BootSemValue();
  // Both 1 and -1 are accepted; any other value of the boot semaphore is reported.
  if (sem != 1 && sem != -1) out.push_back("boot semaphore at " + std::to_string(sem));
  if (sim.InstallFlagCount() != 0) out.push_back("install flag at " + std::to_string(sim.InstallFlagCount()));
  return out;
}

}  // namespace zfix
