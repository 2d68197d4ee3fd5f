// What an update run left on a simulated appliance: whether the boot
// partition holds the old set, the patch's set or something else, and
// whether the system archive staged on a volume is consistent. One
// judgement for every program that asks: the scenario tests, the power-cut
// campaign and `zetosim qualify`.
#pragma once

#include <string>

#include "sim/sim.h"

namespace zsim {

// What the boot partition holds, judged by its manifest and its images.
enum class BootSet {
  Old,    // exactly the files it had before the run
  New,    // the patch's images, and a manifest that verifies them
  Other,  // anything else
};
const char* BootSetName(BootSet s);

// Judges the files of the boot partition (`now`, as Appliance::BootFiles(2)
// reads them) against what it held before the run and against the images a
// good install leaves (boot-partition name -> bytes, PatchBootImages). The
// manifest is verified on a private copy under /tmp, with the appliance's
// checksum tool (inside an appliance), or on the host with cksumTool (the
// build's zeto-cksum). *why gets the first reason the partition is not the
// old set (or not the new one).
BootSet JudgeBoot(const FileMap& now, const FileMap& before, const FileMap& patchImages,
                  std::string* why = nullptr, const char* cksumTool = nullptr);

// The images an install of the patch in patchDir (a host directory) leaves
// on the boot partition: every image of the product's boot image table that
// the patch holds, under its boot-partition name, with its bytes. emmcBoot:
// the model boots from eMMC, so "hda1.tgz" is an image too. Files that
// cannot be read are left out.
FileMap PatchBootImages(const std::string& patchDir, bool emmcBoot);

// The staged system archive on a volume: "ZetoUpgrade.tar" or
// "ZetoUpgrade.tar.gz" with the one-line "checksum.zeto" beside it.
enum class Staging {
  Absent,        // no staged archive (a lone manifest left by a clean-up counts as absent)
  Consistent,    // exactly one staged archive, and the manifest verifies it
  Inconsistent,  // both archives, no manifest, or a manifest that does not verify
};
const char* StagingName(Staging s);
// Inside the appliance.
Staging JudgeStaging(const std::string& volume, std::string* why = nullptr);

// The trailer line of a manifest made of these lines (the totals of their
// size, key and sum fields), or "" when a line does not parse.
std::string ManifestTrailer(const std::string& lines);

}  // namespace zsim
