// Support staff reproduce a customer's update without the customer's
// hardware: zetosim capture run on an appliance describes it, and the same
// patch must end the same way on the capture as on the appliance itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "sim/description.h"
#include "sim/qualify.h"
#include "tests/qualify_util.h"

namespace fs = std::filesystem;

namespace {

using qtest::FindCell;

constexpr char kUserData[] = "user-data-4711: the customer's own file";

// A description of an appliance with real (binary) boot images whose
// manifest verifies, a boot loader on the factory partition, a file of the
// customer on the volume; `system` and `extra` add to [system] and to the
// end.
std::string WriteBinaryAppliance(const std::string& dir, const std::string& name, const std::string& system,
                                 const std::string& extra) {
  fs::create_directories(dir + "/images");
  const std::map<std::string, std::string> boot = {{"zImage", zfix::RandomBytes(300 * 1024, 11)},
                                                   {"rd.gz", zfix::RandomBytes(500 * 1024, 12)},
                                                   {"grub_cksum.zeto", zfix::TextBytes(2048, 13)},
                                                   {"bios.ROM", zfix::RandomBytes(64 * 1024, 14)}};
  std::string lines;
  for (const auto& [n, bytes] : boot) {
    std::ofstream(dir + "/images/" + n, std::ios::binary) << bytes;
    if (n != "bios.ROM") lines += zfix::ManifestLine(n, bytes);
  }
  std::ofstream(dir + "/images/checksum.zeto") << lines + zfix::ManifestTrailer(lines);
  const std::string loader = zfix::RandomBytes(64 * 1024, 15);
  std::ofstream(dir + "/images/loader.efi", std::ios::binary) << loader;
  std::ofstream(dir + "/images/loader.cksum") << zfix::ManifestLine("ZetoBootLoader.efi", loader);
  const std::string path = dir + "/" + name + ".sim";
  std::ofstream(path) << "[system]\n" + system + R"(hw_version = "BX1019+"
hw_revision = ""
bios_model = 1
[defaults]
unique = "zeto_x86_bx1019p"
supportraid = "yes"
[info]
enableRCPower = "no"
[version]
majorversion = 7
minorversion = 0
buildphase = 0
productversion = "7.0"
buildnumber = 7400
[[volume]]
path = "/volume1"
size = "256M"
[boot]
size = "16M"
[boot.files]
"zImage" = { file = "images/zImage" }
"rd.gz" = { file = "images/rd.gz" }
"grub_cksum.zeto" = { file = "images/grub_cksum.zeto" }
"bios.ROM" = { file = "images/bios.ROM" }
"checksum.zeto" = { file = "images/checksum.zeto" }
[factory]
size = "16M"
[factory.files]
"GRUB_VER" = "GRUB_VERSION=3\n"
"EFI/boot/ZetoBootLoader.efi" = { file = "images/loader.efi" }
"EFI/boot/checksum.zeto" = { file = "images/loader.cksum" }
[files]
"/volume1/photos/holiday.txt" = ")" +
                          std::string(kUserData) + "\"\n" + extra;
  return path;
}

// Every byte of a block device of the appliance.
std::string DeviceBytes(const std::string& node) {
  std::ifstream in(node, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Captures the appliance a description makes (without its patches, as it is
// before the update arrives), checking that nothing of it was written and
// no file of a volume was copied. The description text, "" on failure.
std::string CaptureOf(const std::string& original) {
  zsim::Description d;
  std::vector<std::string> errors;
  if (!zsim::LoadDescription(original, &d, &errors)) {
    ADD_FAILURE() << errors.front();
    return "";
  }
  d.config.patches.clear();
  zsim::Appliance sim(d.config);
  EXPECT_EQ(zsim::ApplyDescribedFree(d), "");
  std::map<std::string, std::string> before;
  for (const char* node : {"/dev/zetoboot1", "/dev/zetoboot2", "/dev/md0"}) before[node] = DeviceBytes(node);
  zsim::RunOptions opt;
  opt.timeoutSeconds = 60;
  const zsim::RunResult r = sim.Run({std::string(zsim::kSimBinDir) + "/zetosim", "capture"}, opt);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& [node, bytes] : before) {
    EXPECT_FALSE(bytes.empty()) << node;
    EXPECT_TRUE(DeviceBytes(node) == bytes) << node << " was written to";
  }
  EXPECT_TRUE(sim.ExtraMounts().empty()) << sim.ExtraMounts().front().mountPoint << " left mounted";
  EXPECT_EQ(sim.InstallFlagCount(), 0) << "the boot lock is released";
  EXPECT_EQ(r.out.find("user-data-4711"), std::string::npos) << "a file of the volume was copied";
  return r.exitCode == 0 ? r.out : "";
}

TEST(Capture, ATwinEndsTheUpdateAsTheApplianceDoes) {
  qtest::HostDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string patch = dir.path() + "/my-patch";
  ASSERT_EQ(qtest::BuildDemoPatch(patch), "");

  struct Original {
    std::string name, path;
    int exitCode;  // of the update on the original
  };
  const std::vector<Original> originals = {
      {"rollback", qtest::kSource + "/sim/examples/rollback.sim", 21},
      {"refused", qtest::kSource + "/sim/examples/refused-update.sim", 20},
      {"installer",
       WriteBinaryAppliance(dir.path(), "installer", "initrd = false\nmarkers = [\".dualhead\"]\n",
                            "[md0]\nsize = \"64M\"\nfs = \"ext2\"\n[md0.files]\n"
                            "\"etc.defaults/VERSION\" = \"majorversion=\\\"7\\\"\\nminorversion=\\\"0\\\"\\n"
                            "buildphase=\\\"0\\\"\\nproductversion=\\\"7.0\\\"\\nbuildnumber=\\\"7400\\\"\\n\"\n"
                            "\"etc.defaults/zetoinfo.conf\" = \"unique=\\\"zeto_x86_bx1019p\\\"\\n\"\n"),
       0},
      {"full", WriteBinaryAppliance(dir.path(), "full", "", "[md0]\nsize = \"64M\"\nfs = \"ext2\"\n"), 15},
  };
  // The full volume: its free space as the customer has it, before the
  // patch arrives: room for the patch and 400 KiB more, where the backup of
  // the old images (866 KiB) does not fit.
  std::uintmax_t patchBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(patch)) {
    if (e.is_regular_file()) patchBytes += (e.file_size() + 4095) / 4096 * 4096;
  }
  std::string text;
  {
    std::ifstream in(originals[3].path);
    text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const size_t at = text.find("size = \"256M\"\n");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 14, "free = \"" + std::to_string(patchBytes / 1024 + 400) + "K\"\n");
  std::ofstream(originals[3].path) << text;

  std::string matrix;
  for (const Original& o : originals) {
    SCOPED_TRACE(o.name);
    const std::string twin = CaptureOf(o.path);
    ASSERT_FALSE(twin.empty());
    const std::string twinPath = dir.path() + "/" + o.name + "-twin.sim";
    std::ofstream(twinPath) << twin;
    zsim::Description d;
    std::vector<std::string> errors;
    ASSERT_TRUE(zsim::LoadDescription(twinPath, &d, &errors)) << errors.front() << "\n" << twin;
    matrix += "[[cell]]\nname = \"" + o.name + "\"\ndescription = \"" + o.path + "\"\n";
    matrix += "[[cell]]\nname = \"" + o.name + "-twin\"\ndescription = \"" + twinPath + "\"\n";
  }

  // The binary images became stand-ins of their size, and the manifests
  // that verified on the original verify on the twin.
  {
    zsim::Description twin;
    std::vector<std::string> errors;
    ASSERT_TRUE(zsim::LoadDescription(dir.path() + "/installer-twin.sim", &twin, &errors));
    EXPECT_EQ(twin.config.boot.files.at("zImage").size(), 300u * 1024);
    EXPECT_EQ(twin.config.boot.files.at("zImage"), zsim::StandInBytes("zImage", 300 * 1024));
    EXPECT_EQ(twin.config.boot.files.at("grub_cksum.zeto"), zfix::TextBytes(2048, 13)) << "small text kept";
    EXPECT_FALSE(twin.config.initrd);
    EXPECT_TRUE(twin.config.md0.fs.files.count("etc.defaults/VERSION"));
    EXPECT_EQ(twin.config.tmpMarkers, std::vector<std::string>{".dualhead"});
    twin.config.patches.clear();
    zsim::Appliance sim(twin.config);
    for (const char* part : {"", "EFI/boot/"}) {
      SCOPED_TRACE(part);
      const int n = *part ? 1 : 2;
      const std::string copy = std::string("/tmp/verify") + std::to_string(n);
      for (const auto& [name, bytes] : sim.BootFiles(n)) zsim::WriteFile(copy + "/" + name, bytes);
      EXPECT_EQ(ZETOCksumVerify((copy + "/" + part).c_str()), 0);
    }
  }

  const std::string matrixPath = dir.path() + "/twins.toml";
  std::ofstream(matrixPath) << matrix;
  const std::string json = dir.path() + "/report.json";
  std::string out;
  qtest::Qualify(VLIBCShellQuote(patch) + " --matrix " + VLIBCShellQuote(matrixPath) + " -j 8 --json " +
                     VLIBCShellQuote(json),
                 &out);
  const zsim::QualifyReport r = qtest::ReadReport(json);
  for (const Original& o : originals) {
    SCOPED_TRACE(o.name);
    const zsim::CellResult* a = FindCell(r, o.name);
    const zsim::CellResult* b = FindCell(r, o.name + "-twin");
    ASSERT_NE(a, nullptr) << out;
    ASSERT_NE(b, nullptr) << out;
    ASSERT_TRUE(a->simulated) << a->error;
    ASSERT_TRUE(b->simulated) << b->error;
    EXPECT_EQ(a->exitCode, o.exitCode) << a->meaning;
    EXPECT_EQ(b->exitCode, a->exitCode) << b->meaning;
    EXPECT_EQ(b->phase, a->phase);
    EXPECT_EQ(b->phaseValue, a->phaseValue);
    EXPECT_EQ(b->meaning, a->meaning);
    EXPECT_EQ(b->message, a->message);
    EXPECT_EQ(b->boot, a->boot) << b->bootWhy;
    EXPECT_EQ(b->staging, a->staging) << b->stagingWhy;
    // The twin holds no user file of the volume: only the free space is
    // the same.
    auto freeOf = [](const std::string& state) { return state.substr(0, state.find(" free")); };
    EXPECT_EQ(freeOf(b->volume), freeOf(a->volume)) << "the same free space when the update starts";
    EXPECT_EQ(b->biosDue, a->biosDue);
    EXPECT_EQ(b->values.dualHead, a->values.dualHead);
    EXPECT_EQ(b->values.networkInstall, a->values.networkInstall);
  }
}

// A root file system that is not the running appliance's (a disk mounted
// elsewhere): what it holds is described, what only the appliance itself
// can tell is said to be missing.
TEST(Capture, ARootFileSystemGivenWithRoot) {
  qtest::HostDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string root = dir.path() + "/root";
  const std::map<std::string, std::string> files = {
      {"etc.defaults/zetoinfo.conf", "unique=\"zeto_x86_bx1019p\"\nsupportraid=\"yes\"\n"},
      {"etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"0\"\nbuildnumber=\"7321\"\n"},
      {"etc/zetoinfo.conf", "enableRCPower=\"no\"\n"},
      {"run/zetostorage/volumetab", "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"},
      {"proc/sys/kernel/zeto_hw_version", "BX1019+\n"},
      {"tmp/.dualhead", ""},
      {"var/.updater_enable_rcpower", ""},
      {"volume1/photos/holiday.txt", kUserData},
  };
  for (const auto& [name, text] : files) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    std::ofstream(root + "/" + name) << text;
  }
  const std::string out = dir.path() + "/appliance.sim";
  std::string log;
  ASSERT_EQ(zfix::HostCommand(VLIBCShellQuote(qtest::kBin + "/zetosim") + " capture --root " + VLIBCShellQuote(root) +
                                  " -o " + VLIBCShellQuote(out),
                              &log),
            0)
      << log;
  for (const char* note : {"/dev/zetoboot2 is not a block device here: described as absent",
                           "volume /volume1 is not mounted at ", "the BIOS device is only asked on the appliance itself"}) {
    EXPECT_NE(log.find(note), std::string::npos) << note << "\n" << log;
  }
  std::string text;
  ASSERT_TRUE(zsim::util::ReadWhole(out, &text));
  EXPECT_EQ(text.find("user-data-4711"), std::string::npos);
  zsim::Description d;
  std::vector<std::string> errors;
  ASSERT_TRUE(zsim::LoadDescription(out, &d, &errors)) << errors.front() << "\n" << text;
  EXPECT_EQ(d.config.version.at("buildnumber"), "7321");
  EXPECT_EQ(d.config.defaultsInfo.at("unique"), "zeto_x86_bx1019p");
  EXPECT_EQ(d.config.info.at("enableRCPower"), "no");
  EXPECT_EQ(d.config.hwVersion, std::optional<std::string>("BX1019+\n"));
  EXPECT_EQ(d.config.hwRevision, std::nullopt) << "no revision file";
  EXPECT_FALSE(d.config.initrd) << "no /initrd: the installer environment";
  EXPECT_EQ(d.config.tmpMarkers, std::vector<std::string>{".dualhead"});
  EXPECT_TRUE(d.config.files.count("/var/.updater_enable_rcpower"));
  EXPECT_FALSE(d.config.boot.present);
  EXPECT_FALSE(d.config.factory.present);
  EXPECT_EQ(d.config.volumeTab, files.at("run/zetostorage/volumetab"));
}

}  // namespace
