// Boot image install, backup and restore onto a real ext2 boot partition of
// the simulated appliance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot_scenario_util.h"
#include "sim/sim.h"
#include "updater/updater_settings.h"

namespace {

using boottest::ManifestLine;

constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kBackup[] = "/volume1/zetob@ckup";

std::string PatchVersion() {
  return zsim::KeyValueText({{"unique", "zeto_x86_bx1019p"},
                             {"majorversion", "6"},
                             {"minorversion", "2"},
                             {"buildphase", "0"},
                             {"productversion", "6.2"},
                             {"buildnumber", "8451"},
                             {"extractsize", "10"},
                             {"packageextractsize", "10"},
                             {"indexdbextractsize", "10"},
                             {"zetohdpackimgextractsize", "10"}});
}

class BootImages : public boottest::BootScenario {
 protected:
  void SetUp() override {
    BootScenario::SetUp();
    Config().defaultsInfo["unique"] = "zeto_x86_bx1019p";
    Config().version = {{"majorversion", "6"}, {"minorversion", "1"}, {"buildphase", "0"},
                        {"productversion", "6.1"}, {"buildnumber", "7400"}};
    oldBoot_ = {{"zImage", "old kernel"},
                {"rd.gz", "old ramdisk"},
                {"grub_cksum.zeto", "old grub sums"},
                {"VERSION", "old version"},
                {"updater", "old updater"},
                {"checksum.zeto", "old manifest lines\n"}};
    patch_ = {{"zImage", std::string(3000, 'K')},
              {"rd.gz", std::string(2000, 'R')},
              {"grub_cksum.zeto", "new grub sums"},
              {"VERSION", PatchVersion()},
              {"updater", "updater program"}};
    std::memcpy(table_, g_zetoBootImageTable, sizeof table_);
  }

  // Boots with the old boot partition and the patch, writes the patch's
  // manifest for manifestNames and enters the patch directory.
  void Start(const std::vector<std::string>& manifestNames) {
    Config().boot.files = oldBoot_;
    zsim::PatchSpec p;
    p.path = kPatch;
    p.withUpdater = false;
    for (const auto& [name, content] : patch_) p.files[name] = zsim::FileSpec{content};
    Config().patches.push_back(p);
    Boot();
    std::string manifest;
    for (const std::string& n : manifestNames) manifest += ManifestLine(kPatch, n);
    manifest += "# Zetocksum 0 0 0\n";  // never carried over
    zsim::WriteFile(std::string(kPatch) + "/checksum.zeto", manifest);
    ASSERT_EQ(0, chdir(kPatch));
    UPDTSettingsCopy(g_updtSettings.szPatchDir, sizeof g_updtSettings.szPatchDir, kPatch);
  }

  std::string PatchLine(const std::string& name) {
    const std::string m = *zsim::ReadFile(std::string(kPatch) + "/checksum.zeto");
    for (size_t pos = 0; pos < m.size();) {
      size_t end = m.find('\n', pos);
      std::string line = m.substr(pos, end - pos + 1);
      ZETO_CKSUM_LINE f{};
      if (ZETOCksumLineParse(line.c_str(), &f) == 0 && name == f.szName) return line;
      pos = end + 1;
    }
    return "";
  }

  bool Present(const char* item) const {
    for (const ZETO_BOOT_IMAGE& r : table_) {
      if (strcmp(r.szItemName, item) == 0) return r.blPresent;
    }
    return false;
  }

  // Mounts the boot partition and reads the patch's table into table_;
  // with backUp, the old images are backed up too.
  void MountAndInit(bool backUp = false) {
    ASSERT_EQ(0, ZETOBootMount());
    ASSERT_EQ(0, ZETOBootInitPatch(table_, 8));
    if (backUp) {
      ASSERT_EQ(0, UPDTBootImageBackup(table_, 8));
    }
  }
  // Unmounts the boot partition: the boot lock is free again.
  void Unmount() {
    ZETOBootUnmount();
    ExpectBootLockFree();
  }

  zsim::FileMap oldBoot_;
  std::map<std::string, std::string> patch_;
  ZETO_BOOT_IMAGE table_[ZETO_BOOT_IMAGE_COUNT];
};

const std::vector<std::string> kAllLines = {"zImage", "rd.gz", "grub_cksum.zeto", "VERSION",
                                            "updater"};

TEST_F(BootImages, InstallThenVerifyOnTheRemountedPartition) {
  Start(kAllLines);
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  EXPECT_TRUE(Present("zImage") && Present("updater") && Present("VERSION") && Present("checksum.zeto"));
  EXPECT_FALSE(Present("vendor") || Present("hda1.tgz"));
  ASSERT_EQ(0, UPDTBootImageBackup(table_, 8));
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 0));
  ZETOBootUnmount();
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(0, ZETOBootVerifyPatch(ZETO_BOOT_MNT));
  ZETOBootUnmount();
  ExpectBootLockFree();

  zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ(patch_["zImage"], boot["zImage"]);
  EXPECT_EQ(patch_["rd.gz"], boot["rd.gz"]);
  EXPECT_EQ(patch_["grub_cksum.zeto"], boot["grub_cksum.zeto"]);
  EXPECT_EQ(0u, boot.count("updater"));
  EXPECT_EQ(0u, boot.count("VERSION"));
  EXPECT_EQ(PatchLine("zImage") + PatchLine("rd.gz") + PatchLine("grub_cksum.zeto"), boot["checksum.zeto"]);
  // The backup holds the old images under their item names.
  for (const char* n : {"zImage", "rd.gz", "grub_cksum.zeto", "VERSION", "updater", "checksum.zeto"}) {
    EXPECT_EQ(oldBoot_[n], zsim::ReadFile(std::string(kBackup) + "/" + n).value_or("<none>")) << n;
  }
}

TEST_F(BootImages, ManifestWithoutRdGzFailsAfterZImageThenRestores) {
  Start({"zImage", "grub_cksum.zeto", "VERSION", "updater"});
  ASSERT_NO_FATAL_FAILURE(MountAndInit(true));
  Sim().ClearSyslog();
  EXPECT_EQ(-1, UPDTBootImageInstall(table_, 8, 0));
  EXPECT_TRUE(Sim().SyslogContains("Fail to get checksum. [rd.gz"));
  EXPECT_EQ(patch_["zImage"], Sim().BootFiles(2)["zImage"]);
  EXPECT_EQ(0, UPDTBootImageRestore(table_, 8));
  EXPECT_EQ(oldBoot_, Sim().BootFiles(2));
  Unmount();
}

// New images that fill the partition: the restore still brings back exactly
// the old set (a new, smaller zImage and a partly written huge rd.gz leave no
// room to write the old, larger zImage over the new one).
TEST_F(BootImages, FullPartitionThenRestoreBringsBackTheOldSet) {
  Config().boot.sizeBytes = 2 * zsim::MiB;
  oldBoot_["zImage"] = std::string(700 * 1024, 'o');
  oldBoot_["rd.gz"] = std::string(200 * 1024, 'r');
  patch_["zImage"] = std::string(100 * 1024, 'n');
  patch_["rd.gz"] = std::string(4 * 1024 * 1024, 'N');
  Start(kAllLines);
  ASSERT_NO_FATAL_FAILURE(MountAndInit(true));
  Sim().ClearSyslog();
  EXPECT_EQ(-1, UPDTBootImageInstall(table_, 8, 0));
  EXPECT_TRUE(Sim().SyslogContains("fail to install patch."));
  EXPECT_EQ(0, UPDTBootImageRestore(table_, 8));
  EXPECT_EQ(oldBoot_, Sim().BootFiles(2));
  Unmount();
}

// An image new with this update has no backup (an old copy left in the
// backup directory by an earlier run is dropped); the restore removes it.
TEST_F(BootImages, ImageWithoutBackupIsRemovedByTheRestore) {
  oldBoot_.erase("grub_cksum.zeto");
  Config().files[std::string(kBackup) + "/grub_cksum.zeto"] = zsim::FileSpec{"stale copy"};
  Start(kAllLines);
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  EXPECT_EQ(0, UPDTBootImageBackup(table_, 8));
  EXPECT_FALSE(zsim::Exists(std::string(kBackup) + "/grub_cksum.zeto"));
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 0));
  EXPECT_EQ(1u, Sim().BootFiles(2).count("grub_cksum.zeto"));
  EXPECT_EQ(0, UPDTBootImageRestore(table_, 8));
  EXPECT_EQ(oldBoot_, Sim().BootFiles(2));
  Unmount();
}

// "VERSION" is removed by the install; when the old partition had none there
// is neither a backup nor a file to remove: the row is as it was before, so
// it is restored, and the restore as a whole succeeds.
TEST_F(BootImages, RestoreOfARowThatIsNowhereSucceeds) {
  oldBoot_.erase("VERSION");
  Start(kAllLines);
  ASSERT_NO_FATAL_FAILURE(MountAndInit(true));
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 0));
  Sim().ClearSyslog();
  EXPECT_EQ(0, UPDTBootImageRestore(table_, 8));
  EXPECT_FALSE(Sim().SyslogContains("fail, remove it from zetoboot"));
  EXPECT_EQ(oldBoot_, Sim().BootFiles(2));
  Unmount();
}

// A row whose backup cannot be put back fails the restore; the other rows
// are restored all the same.
TEST_F(BootImages, RestoreThatCannotPutAnImageBackFails) {
  Start(kAllLines);
  ASSERT_NO_FATAL_FAILURE(MountAndInit(true));
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 0));
  zsim::RemoveAll(std::string(kBackup) + "/zImage");
  zsim::MakeDirs(std::string(kBackup) + "/zImage/in-the-way");
  Sim().ClearSyslog();
  EXPECT_EQ(-1, UPDTBootImageRestore(table_, 8));
  EXPECT_TRUE(Sim().SyslogContains("Restore [zImage] fail, remove it from zetoboot"));
  int failures = 0;
  for (const auto& t : Sim().SyslogTexts()) failures += t.find("fail, remove it from zetoboot") != std::string::npos;
  EXPECT_EQ(1, failures);
  zsim::FileMap want = oldBoot_;
  want.erase("zImage");
  zsim::FileMap got = Sim().BootFiles(2);
  got.erase("zImage");
  EXPECT_EQ(want, got);
  Unmount();
}

TEST_F(BootImages, BackupFailsWhenARequiredImageCannotBeCopied) {
  Start(kAllLines);
  zsim::MakeDirs(std::string(kBackup) + "/zImage");  // in the way of the copy
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  Sim().ClearSyslog();
  EXPECT_EQ(-1, UPDTBootImageBackup(table_, 8));
  EXPECT_TRUE(Sim().SyslogContains("fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/zetob@ckup"));
  EXPECT_EQ(oldBoot_, Sim().BootFiles(2));
  Unmount();
}

TEST_F(BootImages, FailedCopyOfAnOptionalRowIsIgnored) {
  Start(kAllLines);
  zsim::MakeDirs(std::string(kBackup) + "/updater");
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  EXPECT_EQ(0, UPDTBootImageBackup(table_, 8));
  EXPECT_EQ(oldBoot_["zImage"], *zsim::ReadFile(std::string(kBackup) + "/zImage"));
  Unmount();
}

TEST_F(BootImages, SmallUpdateLeavesTheManifest) {
  Start({});  // a small update needs no manifest lines
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  zsim::WriteFile("/tmp/checksum.zeto.tmp", "left by an earlier run\n");
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 1));
  ZETOBootUnmount();
  zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ(oldBoot_["checksum.zeto"], boot["checksum.zeto"]);
  EXPECT_EQ(patch_["zImage"], boot["zImage"]);
  EXPECT_EQ(0u, boot.count("updater"));
  EXPECT_FALSE(zsim::Exists("/tmp/checksum.zeto.tmp"));
  ExpectBootLockFree();
}

TEST_F(BootImages, Hda1IsAnImageOnlyWithEmmcBoot) {
  patch_["hda1.tgz"] = "system archive";
  oldBoot_["hda1.tgz"] = "old archive";
  g_updtSettings.blEmmcBoot = true;
  Start({"zImage", "rd.gz", "grub_cksum.zeto", "hda1.tgz"});
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 0));
  ZETOBootUnmount();
  zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ("system archive", boot["hda1.tgz"]);
  EXPECT_EQ(PatchLine("zImage") + PatchLine("rd.gz") + PatchLine("grub_cksum.zeto") + PatchLine("hda1.tgz"),
            boot["checksum.zeto"]);
  ASSERT_EQ(0, ZETOBootMount());
  EXPECT_EQ(0, ZETOBootVerifyPatch(ZETO_BOOT_MNT));
  Unmount();
}

TEST_F(BootImages, Hda1IsRemovedWithoutEmmcBoot) {
  patch_["hda1.tgz"] = "system archive";
  oldBoot_["hda1.tgz"] = "old archive";
  Start({"zImage", "rd.gz", "grub_cksum.zeto", "hda1.tgz"});
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  ASSERT_EQ(0, UPDTBootImageInstall(table_, 8, 0));
  ZETOBootUnmount();
  zsim::FileMap boot = Sim().BootFiles(2);
  EXPECT_EQ(0u, boot.count("hda1.tgz"));
  EXPECT_EQ(PatchLine("zImage") + PatchLine("rd.gz") + PatchLine("grub_cksum.zeto"), boot["checksum.zeto"]);
  ExpectBootLockFree();
}

TEST_F(BootImages, MissingRequiredImageStopsTheInitialisation) {
  patch_.erase("grub_cksum.zeto");
  Start({"zImage", "rd.gz"});
  ASSERT_EQ(0, ZETOBootMount());
  Sim().ClearSyslog();
  EXPECT_EQ(-1, ZETOBootInitPatch(table_, 8));
  EXPECT_TRUE(Sim().SyslogContains("Lake of grub_cksum.zeto for upgrade"));
  EXPECT_TRUE(Present("zImage"));
  EXPECT_FALSE(Present("updater"));  // rows after the missing one were not looked at
  Unmount();
}

TEST_F(BootImages, UnreadableSystemVersionStopsTheInstall) {
  Config().absent.push_back("/etc.defaults/VERSION");
  Start(kAllLines);
  ASSERT_NO_FATAL_FAILURE(MountAndInit());
  EXPECT_EQ(6, UPDTBootImageInstall(table_, 8, 0));
  EXPECT_EQ(oldBoot_, Sim().BootFiles(2));
  Unmount();
}

}  // namespace
