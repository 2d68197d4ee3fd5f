// Recording block devices of the simulated appliance: what reaches them is
// logged in order, a replay of the log gives the device back, and an
// appliance starts from given images.
#include "sim/recording_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sim/block_log.h"
#include "sim/sim.h"

namespace {

using zsim::BlockLog;
using zsim::BlockOp;
using zsim::MiB;

class HostDir {
 public:
  HostDir() {
    char tmpl[] = "/tmp/zsim-rec.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~HostDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string Slurp(const std::string& path) { return zsim::ReadFile(path).value_or("<missing>"); }

zsim::ApplianceConfig RecordedConfig(const std::string& recordDir) {
  zsim::ApplianceConfig cfg;
  cfg.recordDir = recordDir;
  cfg.boot.files = {{"zImage", "kernel"}};
  cfg.boot.recorded = true;
  cfg.factory.recorded = true;
  cfg.md0.present = true;
  cfg.md0.sizeBytes = 16 * MiB;
  cfg.md0.fs = {"ext2", {}};
  cfg.md0.recorded = true;
  zsim::VolumeSpec vol;
  vol.sizeBytes = 32 * MiB;
  vol.kind = zsim::VolumeKind::Ext4;
  vol.recorded = true;
  cfg.volumes = {vol};
  zsim::PatchSpec patch;
  patch.withUpdater = false;
  patch.files["VERSION"] = {"buildnumber=\"4000\"\n", 0644};
  cfg.patches = {patch};
  return cfg;
}

// Writes through the product's paths: a file on the mounted boot partition,
// one on the volume, then a sync.
void WriteThroughTheAppliance(const std::string& kernel) {
  zsim::MakeDirs("/tmp/bootmnt");
  ASSERT_EQ(0, mount("/dev/zetoboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr)) << strerror(errno);
  zsim::WriteFile("/tmp/bootmnt/zImage", kernel);
  ASSERT_EQ(0, umount("/tmp/bootmnt"));
  zsim::WriteFile("/volume1/ZetoUpgrade.tar", std::string(300 * 1024, 't'));
  sync();
}

std::string DeviceBytes(const std::string& node) {
  std::optional<std::string> bytes = zsim::ReadFile(node);
  EXPECT_TRUE(bytes.has_value()) << node;
  return bytes.value_or("");
}

TEST(SimRecording, TheLogReplaysToTheDeviceAndAnApplianceStartsFromTheResult) {
  HostDir rec;
  const std::string kernel(200 * 1024, 'k');
  std::string bootNow, volumeNow;
  std::int64_t built = 0, read = 0;
  {
    zsim::Appliance sim(RecordedConfig(rec.path()));
    built = Now();
    EXPECT_GT(sim.RecorderPid(), 0);
    WriteThroughTheAppliance(kernel);
    if (HasFatalFailure()) return;
    bootNow = DeviceBytes("/dev/zetoboot2");
    volumeNow = DeviceBytes("/dev/vg1/volume_1");
    read = Now();  // leaving unmounts the volume, which writes again
  }

  for (const char* name : {"zetoboot1", "zetoboot2", "md0", "volume1"}) {
    SCOPED_TRACE(name);
    const BlockLog log = BlockLog::Load(rec / (std::string(name) + ".log"));
    // What the building wrote is durable once the appliance is up.
    const std::size_t atBuild = log.OpsUntil(built);
    ASSERT_GT(atBuild, 0u);
    EXPECT_EQ(atBuild, log.DurableEnd(atBuild));
    EXPECT_EQ(std::filesystem::file_size(rec / (std::string(name) + ".img")), log.deviceSize());
  }

  // The boot partition took the writes of the mount and the sync, and the
  // sync's flush made them durable.
  const BlockLog boot = BlockLog::Load(rec / "zetoboot2.log");
  const std::size_t atBuild = boot.OpsUntil(built);
  EXPECT_GT(boot.BytesWritten(atBuild, boot.ops().size()), kernel.size());
  const std::vector<std::size_t> flushes = boot.Flushes(boot.ops().size());
  ASSERT_FALSE(flushes.empty());
  EXPECT_GT(flushes.back(), atBuild);
  EXPECT_EQ(BlockOp::Kind::Flush, boot.ops().back().kind);

  // Everything the device took, replayed on the image it started from, is
  // the device as it was.
  const std::string bootImage = rec / "boot.replay", volumeImage = rec / "volume.replay";
  zsim::WriteCrashImage(rec / "zetoboot2.img", boot, boot.ops().size(), {}, bootImage);
  EXPECT_TRUE(bootNow == Slurp(bootImage));
  const BlockLog volume = BlockLog::Load(rec / "volume1.log");
  const std::size_t all = volume.OpsUntil(read);
  EXPECT_LT(all, volume.ops().size());
  zsim::WriteCrashImage(rec / "volume1.img", volume, all, volume.Unflushed(all), volumeImage);
  EXPECT_TRUE(volumeNow == Slurp(volumeImage));

  // The state before the boot partition was touched is the image as built.
  const std::string before = rec / "boot.before";
  zsim::WriteCrashImage(rec / "zetoboot2.img", boot, atBuild, {}, before);

  // A new appliance from those images: the files the first one wrote.
  zsim::ApplianceConfig again;
  again.boot.image = bootImage;
  again.factory.present = false;
  again.volumes = {zsim::VolumeSpec{}};
  again.volumes[0].kind = zsim::VolumeKind::Ext4;
  again.volumes[0].image = volumeImage;
  {
    zsim::Appliance sim(again);
    EXPECT_EQ(-1, sim.RecorderPid());
    EXPECT_TRUE(kernel == sim.BootFiles(2)["zImage"]);
    EXPECT_FALSE(zsim::Exists("/dev/zetoboot1"));
    EXPECT_EQ(std::string(300 * 1024, 't'), Slurp("/volume1/ZetoUpgrade.tar"));
    EXPECT_EQ("buildnumber=\"4000\"\n", Slurp("/volume1/upd@te/VERSION"));
  }
  again.boot.image = before;
  {
    zsim::Appliance sim(again);
    EXPECT_EQ("kernel", sim.BootFiles(2)["zImage"]);
  }
}

TEST(SimRecording, RefusesWhatCannotBeRecorded) {
  struct Case {
    const char* what;
    void (*adjust)(zsim::ApplianceConfig&);
  };
  const Case cases[] = {
      {"no record directory", [](zsim::ApplianceConfig& c) { c.boot.recorded = true; }},
      {"a tmpfs volume", [](zsim::ApplianceConfig& c) {
         c.recordDir = "/tmp";
         c.volumes[0].recorded = true;
       }},
      {"a missing image", [](zsim::ApplianceConfig& c) { c.boot.image = "/nonexistent/boot.img"; }},
  };
  for (const auto& c : cases) {
    zsim::ApplianceConfig cfg;
    c.adjust(cfg);
    EXPECT_THROW(zsim::Appliance sim(cfg), std::runtime_error) << c.what;
    EXPECT_FALSE(zsim::Exists("/.zetosim")) << c.what << ": the process is back on the host";
  }
}

}  // namespace
