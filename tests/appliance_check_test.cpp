// The judgement of what an update left on the volume.
#include "tests/appliance_check.h"

#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

// Adds nothing to ApplianceTest. Boot() and the volume come from there.
class StagingOnTheVolume : public zsim::ApplianceTest {};

TEST_F(StagingOnTheVolume, ArchiveAndManifestMustVerifyTogether) {
  Boot();
  const std::string tar = zfix::TextBytes(40000, 3);
  // Builds the manifest line that pairs ZetoUpgrade.tar with exactly these 40000 bytes. The
  // truncated and renamed cases reuse it so that they no longer match.
  const std::string line = zfix::ManifestLine("ZetoUpgrade.tar", tar);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // on /volume1
    zfix::Staging want;
  };
  // Only an archive together with a manifest that fits it counts as Consistent. A manifest on its
  // own counts as Absent, because a cleaned-up staging leaves one behind.
  const Case cases[] = {
      {"nothing", {}, zfix::Staging::Absent},
      {"a manifest left by a cleaned-up staging", {{"checksum.zeto", line}}, zfix::Staging::Absent},
      {"archive and its manifest", {{"ZetoUpgrade.tar", tar}, {"checksum.zeto", line}}, zfix::Staging::Consistent},
      {"no manifest", {{"ZetoUpgrade.tar", tar}}, zfix::Staging::Inconsistent},
      {"a truncated archive", {{"ZetoUpgrade.tar", tar.substr(0, 4096)}, {"checksum.zeto", line}},
       zfix::Staging::Inconsistent},
      {"a manifest of the other name",
       {{"ZetoUpgrade.tar.gz", tar}, {"checksum.zeto", line}},
       zfix::Staging::Inconsistent},
      {"both archives",
       {{"ZetoUpgrade.tar", tar}, {"ZetoUpgrade.tar.gz", tar}, {"checksum.zeto", line}},
       zfix::Staging::Inconsistent},
  };
  for (const auto& c : cases) {
    // All three names are cleared before each case so that the files of the previous case cannot
    // change the verdict.
    for (const char* f : {"ZetoUpgrade.tar", "ZetoUpgrade.tar.gz", "checksum.zeto"}) {
      zsim::RemoveAll(std::string("/volume1/") + f);
    }
    for (const auto& [name, bytes] : c.files) zsim::WriteFile("/volume1/" + name, bytes);
    std::string why;
    EXPECT_EQ(c.want, zfix::ClassifyStaging("/volume1", &why)) << c.what << ": " << why;
    // An Inconsistent verdict must always come with a reason.
    if (c.want == zfix::Staging::Inconsistent) {
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

}  // namespace
