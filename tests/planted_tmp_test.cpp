// A local user plants things in /tmp before an update: at every /tmp path
// the updater touches, a link to a root-owned file (or to a file that does
// not exist yet), a FIFO, a file of the user's own, and that file held
// under an exclusive lock. Every run must end in bounded time with the
// outcome it has without them, change no file outside the update's places,
// and leave its own final record in the progress file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/appliance_check.h"
#include "tests/update_scenario.h"

namespace {

using updtest::UpdateScenario;

// The paths the runs below touch in /tmp.
const std::vector<std::string> kPaths = {
    "/tmp/update.progress",       "/tmp/update.message",         "/tmp/customized_reason",
    "/tmp/cksum.tmp",             "/tmp/checksum.zeto.tmp",      "/tmp/checksum.zeto.recover",
    "/tmp/checksum.zeto.boot1",   "/tmp/bootmnt",                "/tmp/.@DDPGDUMP.sh",
    "/tmp/.not.dualhead",         "/tmp/.ha.not.running",
};

constexpr char kVictim[] = "/etc/victim";          // root's, 0600
constexpr char kVictimText[] = "precious\n";
constexpr char kNewTarget[] = "/etc/made-through-";  // + the path's last part: must never appear
constexpr uid_t kUser = 65534;

enum class Plant { LinkToRootFile, LinkToNothing, Fifo, UserFile, LockedUserFile };
struct PlantCase {
  const char* name;
  Plant plant;
};
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class PlantedTmp : public UpdateScenario, public ::testing::WithParamInterface<PlantCase> {
 protected:
  void SetUp() override {
    UpdateScenario::SetUp();
    zfix::PatchOptions o;
    o.archiveBytes = 512 * 1024;
    o.bootLoader = true;  // the factory partition's line file is used too
    o.extraFiles["texts/enu/strings"] = {"[update]\nnot_enough_version=\"Install %s first.\"\n"};
    MakePatch(o);
    Config().files[kVictim] = {kVictimText, 0600};
  }
  void TearDown() override {
    zfix::KillApplianceProcessesOf(kUser);
    UpdateScenario::TearDown();
  }

  // As the user: the planted object at every path (what stood there goes
  // first, as root).
  void PlantAll(Plant plant) {
    zfix::KillApplianceProcessesOf(kUser);
    for (const auto& p : kPaths) zsim::RemoveAll(p);
    std::string script = "set -e; cd /tmp\n";
    for (const auto& p : kPaths) {
      const std::string q = "'" + p + "'";
      switch (plant) {
        case Plant::LinkToRootFile:
          script += "ln -s " + std::string(kVictim) + " " + q + "\n";
          break;
        case Plant::LinkToNothing:
          script += "ln -s '" + std::string(kNewTarget) + Base(p) + "' " + q + "\n";
          break;
        case Plant::Fifo:
          script += "mkfifo " + q + "\n";
          break;
        case Plant::UserFile:
        case Plant::LockedUserFile:
          script += "printf 'R:0:      planted' > " + q + "\n";
          if (plant == Plant::LockedUserFile) {
            script += "flock -x " + q + " sleep 600 </dev/null >/dev/null 2>&1 &\n";
          }
          break;
      }
    }
    const std::string id = std::to_string(kUser);
    zsim::RunResult r =
        Sim().Run({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh", "-c", script});
    ASSERT_EQ(0, r.exitCode) << r.err;
    if (plant == Plant::LockedUserFile) {
      // The locks are taken before the run starts.
      for (int i = 0; i < 100 && zfix::ApplianceProcessesOf(kUser, "sleep").size() < kPaths.size(); ++i) usleep(50000);
      ASSERT_EQ(kPaths.size(), zfix::ApplianceProcessesOf(kUser, "sleep").size());
    }
  }

  zsim::RunResult Run(const std::vector<std::string>& args = {}) {
    zsim::RunOptions o;
    o.timeoutSeconds = 90;
    o.env["ZSIM_SLEEP_DIVISOR"] = "10";  // the planted things, not the waits, are under test
    zsim::RunResult r = zfix::RunUpdater(Sim(), args, patch_.dir, o);
    EXPECT_FALSE(r.timedOut) << "the run hung";
    return r;
  }

  // The progress file is a plain file whose record is the run's own.
  void ExpectFinalRecord(const std::string& want) {
    struct stat st;
    ASSERT_EQ(0, lstat("/tmp/update.progress", &st));
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the progress file is not a regular file";
    EXPECT_EQ(0u, st.st_uid) << "the progress file is not root's";
    EXPECT_EQ(want, zfix::LastProgress(Sim()));
  }

  // Nothing outside the update's places changed through a planted link.
  void ExpectNothingChangedThroughLinks() {
    struct stat st;
    ASSERT_EQ(0, lstat(kVictim, &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(kVictimText, zsim::ReadFile(kVictim).value_or(""));
    for (const auto& p : kPaths) {
      EXPECT_FALSE(zsim::Exists(kNewTarget + Base(p))) << "created through the link at " << p;
    }
  }
};

TEST_P(PlantedTmp, RunsEndAsTheyWouldWithoutThem) {
  Boot();
  const Plant plant = GetParam().plant;

  // A normal update.
  PlantAll(plant);
  zsim::RunResult r = Run();
  EXPECT_EQ(0, r.exitCode) << Log();
  ExpectFinalRecord("R:0");
  ExpectNothingChangedThroughLinks();
  const auto v = zfix::WholeApplianceViolations(Sim(), old_, patch_, r.exitCode);
  EXPECT_TRUE(v.empty()) << zfix::Describe(v) << Log();

  // The compatibility check: the same verdict as without the planted things.
  zsim::RunResult clean = Run({"-p"});
  const auto verdict = zsim::ReadFile("/tmp/customized_reason");
  PlantAll(plant);
  r = Run({"-p"});
  EXPECT_EQ(clean.exitCode, r.exitCode) << Log();
  struct stat st;
  if (verdict) {
    ASSERT_EQ(0, lstat("/tmp/customized_reason", &st));
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(*verdict, zsim::ReadFile("/tmp/customized_reason").value_or(""));
  }
  ExpectNothingChangedThroughLinks();

  // A refusal: an installed release too old for this patch.
  zsim::WriteFile("/etc.defaults/VERSION", zsim::KeyValueText({{"majorversion", "7"},
                                                               {"minorversion", "0"},
                                                               {"buildphase", "0"},
                                                               {"productversion", "7.0"},
                                                               {"buildnumber", "7000"}}));
  PlantAll(plant);
  r = Run();
  EXPECT_EQ(20, r.exitCode) << Log();
  ExpectFinalRecord("A:-20");
  ASSERT_EQ(0, lstat("/tmp/update.message", &st));
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("extramsg=\"Please upgrade to KVX 6.0-7321 first.\"\n", zsim::ReadFile("/tmp/update.message").value_or(""));
  ExpectNothingChangedThroughLinks();
}

INSTANTIATE_TEST_SUITE_P(Run, PlantedTmp,
                         ::testing::Values(PlantCase{"LinkToARootFile", Plant::LinkToRootFile},
                                           PlantCase{"LinkToNothing", Plant::LinkToNothing},
                                           PlantCase{"Fifo", Plant::Fifo},
                                           PlantCase{"FileOfTheUser", Plant::UserFile},
                                           PlantCase{"LockedFileOfTheUser", Plant::LockedUserFile}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
