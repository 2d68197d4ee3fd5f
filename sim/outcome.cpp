/*
 * Decides what an update run left on a simulated appliance: what the boot partition holds and what
 * is staged on a volume. JudgeBoot first compares the partition with the snapshot taken before the
 * run. Only when they differ does it check the manifest on a temporary copy (ManifestVerifies),
 * the patch's images (as PatchBootImages reads them from the patch directory) and the files an
 * install must not leave. JudgeStaging reads the volume itself.
 */
#include "sim/outcome.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "boot/boot_cksum.h"
#include "boot/boot_image.h"
#include "sim/sim_util.h"

namespace zsim {

namespace {

constexpr char kStagedTar[] = "ZetoUpgrade.tar";
constexpr char kStagedTgz[] = "ZetoUpgrade.tar.gz";

// Files the install removes from the boot partition (or, on eMMC, copies as
// an image): one of them left there and not among the patch's images means
// the install did not finish.
constexpr const char* kNeverLeft[] = {"hda1.tgz", "updater", "VERSION"};

std::optional<std::string> Get(const FileMap& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Runs the product's manifest verifier on a private copy of the files.
bool ManifestVerifies(const FileMap& files, const char* cksumTool) {
  // The copy goes into a fresh mkdtemp directory so the verifier sees exactly these files. Any
  // failure to create, write or verify gives false, and past mkdtemp the tree is removed on every
  // path.
  char dir[] = "/tmp/.zsim-judge-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string copy = std::string(dir) + "/files", tmp = std::string(dir) + "/cksum.tmp";
  const ZETO_CKSUM_ENV env{cksumTool, tmp.c_str()};
  bool ok = false;
  try {
    util::MkdirP(copy);
    for (const auto& [name, bytes] : files) util::WriteFileAt(copy + "/" + name, bytes, 0644);
    // Without cksumTool the library's default environment is used; with it, the given tool and a
    // scratch file inside the temporary directory.
    ok = ZETOCksumVerifyEnv(copy.c_str(), cksumTool ? &env : ZETOCksumEnvDefault()) == 0;
  } catch (const std::exception&) {
    ok = false;
  }
  util::RemoveTree(dir);
  return ok;
}

}  // namespace

const char* BootSetName(BootSet s) {
  switch (s) {
    case BootSet::Old:
      return "old";
    case BootSet::New:
      return "new";
    case BootSet::Other:
      return "other";
  }
  return "?";
}

BootSet JudgeBoot(const FileMap& now, const FileMap& before, const FileMap& patchImages, std::string* why,
                  const char* cksumTool) {
  std::string reason;
  // Only the first reason is kept, so *why names the earliest check that failed.
  auto note = [&](const std::string& r) {
    if (reason.empty()) reason = r;
  };
  // The old set: every file of the image table as it was (whether or not
  // it verified before the run).
  bool isOld = true;
  // A file absent both now and before compares equal (two empty optionals), so only rows whose
  // presence or bytes changed break the old set.
  for (const ZETO_BOOT_IMAGE& row : g_zetoBootImageTable) {
    const std::string n = row.szItemName;
    const auto have = Get(now, n), want = Get(before, n);
    if (have != want) {
      isOld = false;
      note(n + (have ? " differs from the old set" : " is missing"));
    }
  }
  if (isOld) {
    if (why) *why = "the boot partition holds its old files";
    return BootSet::Old;
  }

  // Every check below runs even after one fails, so a manifest failure is reported ahead of any
  // image mismatch.
  const bool verified = ManifestVerifies(now, cksumTool);
  bool isNew = verified;
  if (!verified) note("the boot partition does not verify against its manifest");
  for (const auto& [n, bytes] : patchImages) {
    if (Get(now, n) != bytes) {
      isNew = false;
      note(n + " is not the patch's image");
    }
  }
  // These count as leftovers only when the patch does not list them among its images, as it lists
  // hda1.tgz on eMMC models.
  for (const char* n : kNeverLeft) {
    if (Get(now, n) && !patchImages.count(n)) {
      isNew = false;
      note(std::string(n) + " was left on the boot partition");
    }
  }
  if (isNew && reason.empty()) reason = "the boot partition holds the patch's images and verifies";
  if (why) *why = reason;
  return isNew ? BootSet::New : BootSet::Other;
}

FileMap PatchBootImages(const std::string& patchDir, bool emmcBoot) {
  FileMap out;
  for (const ZETO_BOOT_IMAGE& row : g_zetoBootImageTable) {
    const std::string file = row.szFileName;
    // The manifest file and rows the table marks as non-images for this boot kind are skipped.
    if (file == ZETO_CKSUM_FILE || ZETOBootImageIsNonImage(row.szFileName, emmcBoot ? 1 : 0)) continue;
    std::string bytes;
    struct stat st;
    const std::string path = patchDir + "/" + file;
    // lstat with S_ISREG leaves out symlinks, directories and missing files. The bytes are read by
    // the patch's file name but stored under the boot-partition name.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !util::ReadWhole(path, &bytes)) continue;
    out[row.szItemName] = bytes;
  }
  return out;
}

const char* StagingName(Staging s) {
  switch (s) {
    case Staging::Absent:
      return "absent";
    case Staging::Consistent:
      return "consistent";
    case Staging::Inconsistent:
      return "inconsistent";
  }
  return "?";
}

Staging JudgeStaging(const std::string& volume, std::string* why) {
  auto say = [&](const std::string& w) {
    if (why) *why = w;
  };
  const bool tar = Exists(volume + "/" + kStagedTar);
  const bool tgz = Exists(volume + "/" + kStagedTgz);
  if (!tar && !tgz) {
    say("nothing staged");
    return Staging::Absent;
  }
  if (tar && tgz) {
    say("both ZetoUpgrade.tar and ZetoUpgrade.tar.gz are staged");
    return Staging::Inconsistent;
  }
  const std::string staged = tar ? kStagedTar : kStagedTgz;
  const auto manifest = ReadFile(volume + "/" + ZETO_CKSUM_FILE);
  if (!manifest) {
    say(staged + " is staged without checksum.zeto");
    return Staging::Inconsistent;
  }
  // One line, for the staged file.
  ZETO_CKSUM_LINE line;
  // The only newline must be the last character. For "a" plus newline, find gives 1, and 1+1
  // equals the size 2. Text without a newline makes npos+1 wrap to 0, which fails too. An empty
  // manifest would pass that test (0 == 0), hence the separate empty check.
  if (manifest->empty() || manifest->find('\n') + 1 != manifest->size() ||
      ZETOCksumLineParse(manifest->c_str(), &line) != 0 || staged != line.szName) {
    say("checksum.zeto is not the one line of " + staged + ": " + *manifest);
    return Staging::Inconsistent;
  }
  const int rc = ZETOCksumVerify(volume.c_str());
  if (rc != 0) {
    char code[16];
    // The verifier's code is shown as four hex digits, e.g. 18 becomes 0x0012.
    std::snprintf(code, sizeof code, "0x%04X", rc);
    say("checksum.zeto does not verify " + staged + " (" + code + ")");
    return Staging::Inconsistent;
  }
  say(staged + " and its checksum.zeto verify");
  return Staging::Consistent;
}

std::string ManifestTrailer(const std::string& lines) {
  long long size = 0, key = 0, sum = 0;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    ZETO_CKSUM_LINE l{};
    // One unparsable line makes the whole result "", even after earlier lines were summed.
    if (ZETOCksumLineParse(line.c_str(), &l) != 0) return "";
    size += std::strtoll(l.szSize, nullptr, 10);
    key += std::strtoll(l.szKey, nullptr, 10);
    sum += std::strtoll(l.szSum, nullptr, 10);
  }
  // Example: lines with sizes 100 and 250 give a size total of 350; key and sum fields are
  // totalled the same way.
  return "# " ZETO_CKSUM_MARKER " " + std::to_string(size) + " " + std::to_string(key) + " " + std::to_string(sum) +
         "\n";
}

}  // namespace zsim
