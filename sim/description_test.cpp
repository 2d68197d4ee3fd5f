/*
 * Tests the description reader and its helpers: ParseDescription on TOML text, ParseSize and
 * SizeText, StandInBytes, CheckRoom and RoomHint, and BuildDescribedPatches. The fixture gives
 * every test its own temporary directory, writes host files into it with Write, and parses text
 * under the name x.sim in that directory, so relative host paths such as from = "built" resolve
 * inside it. Most checks compare whole error messages, whose "<path>:<line>:" prefix is counted
 * from the first line of the parsed text. The mkpatch test runs the programs named by MKPATCH_BIN,
 * UPDATER_BIN and CKSUM_BIN.
 */
#include "sim/description.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends each message with a newline, so a failed assertion prints one error per line; an empty
// vector gives "".
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Each test starts with an empty private directory, and TearDown removes it whatever the test
// wrote there.
class DescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/description_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl itself; an ASSERT in SetUp stops the test before it runs
    // with no directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Copied only after mkdtemp, so dir_ holds the generated name and not the template.
    dir_ = tmpl;
    // No file is written at this path; it only names the text, so messages start with it and
    // relative host paths start in dir_.
    path_ = dir_ + "/x.sim";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& rel, const std::string& text) {
    // Makes the parent directories first, e.g. Write("boot/manifest", ...) creates dir_/boot
    // before the file.
    fs::create_directories(fs::path(dir_ / fs::path(rel)).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before any parse reads it.
    std::ofstream(dir_ + "/" + rel) << text;
  }
  bool Parse(const std::string& text, zsim::Description* d, std::vector<std::string>* errors) {
    return zsim::ParseDescription(text, path_, d, errors);
  }
  std::string dir_, path_;
};

TEST_F(DescriptionTest, ReadsEveryTable) {
  // Read through file = "boot/manifest" in [boot] below; the path is relative to dir_.
  Write("boot/manifest", "(manifest)\n");
  // Makes dir_/built a directory, which from = "built" needs.
  Write("built/VERSION", "unique=\"m\"\n");
  const std::string text = R"(# comment
[system]
initrd = false
hw_version = "BX840+"
hw_revision = false
bios_model = 2
bios_command_result = -1
root_size = "256M"
markers = [".dualhead"]
absent = ["/etc.defaults/VERSION"]

[defaults]
unique = "zeto_x86_bx1019p"
supportraid = "yes"

[version]
majorversion = 7
buildnumber = "7400"

[[volume]]
path = "/volume1"
size = "128M"
kind = "ext4"

[[volume]]
path = "/volumeUSB1/usbshare1"
size = 8388608
readonly = true

[volumetab]
lines = ["/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal"]

[boot]
size = "16M"
files = { "zImage" = "kernel\n", "checksum.zeto" = { file = "boot/manifest" } }

[factory]
present = false

[md0]
size = "64M"
fs = "ext2"

[sda]
size = "128M"
sfdisk = """
label: dos
start=2048, size=65536, type=83
"""
[sda.partitions.1]
fs = "ext4"
files = { "etc/x" = "y" }

[[patch]]
path = "/volume1/upd@te"
from = "built"
files = { "run.sh" = { content = "#!/bin/sh\n", mode = 0o755 } }

[[patch]]
path = "/volume1/second"
updater = false

[files]
"/etc/zetoinfo.conf" = { content = "enableRCPower=\"no\"\n", mode = 0o600 }

[run]
command = ["/volume1/upd@te/updater", "-v", "/volume 2", "it's"]
cwd = "/volume1/upd@te"
timeout = 60
env = { TZ = "UTC" }
)";
  zsim::Description d;
  std::vector<std::string> errors;
  ASSERT_TRUE(Parse(text, &d, &errors)) << Joined(errors);
  const zsim::ApplianceConfig& c = d.config;
  EXPECT_FALSE(c.initrd);
  // A newline is appended to hw_version.
  EXPECT_EQ(c.hwVersion, "BX840+\n");
  // hw_revision = false leaves the value unset rather than giving a text.
  EXPECT_FALSE(c.hwRevision.has_value());
  EXPECT_EQ(c.biosModel, 2);
  EXPECT_EQ(c.biosCommandResult, -1);
  // "256M" is 256 powers of 1024, i.e. 268435456 bytes.
  EXPECT_EQ(c.rootSizeBytes, 256 * zsim::MiB);
  EXPECT_EQ(c.tmpMarkers, std::vector<std::string>{".dualhead"});
  EXPECT_EQ(c.absent, std::vector<std::string>{"/etc.defaults/VERSION"});
  EXPECT_EQ(c.version.at("majorversion"), "7");  // a number is written out
  EXPECT_EQ(c.version.at("buildnumber"), "7400");
  ASSERT_EQ(c.volumes.size(), 2u);
  EXPECT_EQ(c.volumes[0].kind, zsim::VolumeKind::Ext4);
  // A plain number is a count of bytes: 8388608 = 8 * 1048576.
  EXPECT_EQ(c.volumes[1].sizeBytes, 8u * zsim::MiB);
  EXPECT_TRUE(c.volumes[1].readOnly);
  // The line recorded is that of the [[volume]] header, not of its path key.
  EXPECT_EQ(d.volumeLines.at("/volume1"), 20);
  // Each entry of lines becomes one line ending in a newline.
  EXPECT_EQ(c.volumeTab, "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n");
  // The value is the content of the host file, not its name.
  EXPECT_EQ(c.boot.files.at("checksum.zeto"), "(manifest)\n");
  EXPECT_FALSE(c.factory.present);
  // present is true here although [md0] never sets it.
  EXPECT_TRUE(c.md0.present);
  EXPECT_EQ(c.md0.fs.type, "ext2");
  // TOML drops the newline right after the opening """, so the script starts with "label".
  EXPECT_EQ(c.sda.sfdiskScript, "label: dos\nstart=2048, size=65536, type=83\n");
  EXPECT_EQ(c.sda.partitionFs.at(1).files.at("etc/x"), "y");
  ASSERT_EQ(c.patches.size(), 2u);
  // from is made absolute against the description's directory.
  EXPECT_EQ(c.patches[0].hostDir, dir_ + "/built");
  // This patch gives no updater key and gets the updater; the second sets updater = false.
  EXPECT_TRUE(c.patches[0].withUpdater);
  // TOML's 0o755 is the same number as C++'s 0755.
  EXPECT_EQ(c.patches[0].files.at("run.sh").mode, 0755u);
  EXPECT_FALSE(c.patches[1].withUpdater);
  EXPECT_EQ(d.patchLines, (std::vector<int>{54, 59}));
  EXPECT_EQ(c.files.at("/etc/zetoinfo.conf").mode, 0600u);
  // Quoting comes from TOML: words with blanks and quotes stay whole.
  EXPECT_EQ(d.run.command, (std::vector<std::string>{"/volume1/upd@te/updater", "-v", "/volume 2", "it's"}));
  EXPECT_EQ(d.run.timeoutSeconds, 60);
  EXPECT_EQ(d.run.env.at("TZ"), "UTC");
}

// Every key and value is checked; each problem is named with its line and
// what was expected, and all of them are reported at once.
TEST_F(DescriptionTest, RefusesWhatItCannotUseWithTheLineAndWhatIsExpected) {
  // One refused text and the message it should give first.
  struct Case {
    const char* text;
    const char* error;  // the whole message after "<path>:"
  };
  const Case cases[] = {
      {"[volumes]\n", "1: unknown section [volumes]; expected [volume] (or [system], [defaults], [info], [version], "
                      "[volume], [volumetab], [boot], [factory], [md0], [sda], [patch], [files] or [run])"},
      {"[[volume]]\npath = \"/volume1\"\nsize = \"-5M\"\n",
       "3: size \"-5M\" is not allowed; expected a positive size such as \"256M\" (K, M or G) or a number of bytes, "
       "at least 1M"},
      {"[[volume]]\npath = \"/volume1\"\nsize = -5\n", "3: size -5 is not allowed; expected a positive size such as "
                                                    "\"256M\" (K, M or G) or a number of bytes, at least 1M"},
      {"[system]\nbios_model = \"two\"\n",
       "2: bios_model \"two\" is not allowed; expected the whole number the BIOS device answers to the model query "
       "(2, or another)"},
      {"[run]\ntimeout = \"long\"\n", "2: timeout \"long\" is not allowed; expected whole seconds from 1 to 86400"},
      {"[run]\ntimeout = 0\n", "2: timeout 0 is not allowed; expected whole seconds from 1 to 86400"},
      {"[[patch]]\nfrom = \"\"\n",
       "2: from is empty; expected a host directory holding a patch (relative to the description)"},
      {"[[patch]]\nfrom = \".\"\n", "2: from \".\" is the description's own directory, which would be copied whole; "
                                   "expected the directory of a patch"},
      {"[[patch]]\nfrom = \"nowhere\"\n",
       "2: from \"nowhere\" is not a directory; expected a host directory holding a patch"},
      {"[run]\ncommand = \"/volume1/upd@te/updater -k pre\"\n",
       "2: command is text; expected an array of words such as [\"/volume1/upd@te/updater\", \"-k\", \"pre\"]"},
      {"[run]\ncommand = [\"updater\"]\n", "2: command starts with \"updater\"; expected the program's absolute "
                                           "path in the appliance, such as \"/volume1/upd@te/updater\""},
      {"[system]\ninitrd = \"yes\"\n", "2: initrd is not true or false; expected true or false"},
      {"[system]\nhw_revison = \"r2\"\n",
       "2: unknown key \"hw_revison\" in [system]; expected hw_revision (or initrd, hw_version, hw_revision, "
       "bios_model, bios_command_result, root_size, markers or absent)"},
      {"[defaults]\nsupportraid = true\n",
       "2: defaults supportraid is true or false; expected text in quotes (or a whole number)"},
      {"[version]\nproductversion = \"7.\\\"1\"\n",
       "2: version productversion holds a double quote or a newline; expected a one-line value without \""},
      {"[volume]\npath = \"/volume1\"\n",
       "1: volume is not a list of volumes; expected one [[volume]] with path = \"/volume1\" for each volume"},
      {"[[volume]]\nsize = \"1G\"\n", "1: [[volume]] has no path; expected path = \"/volume1\" (the mount point)"},
      {"[[volume]]\npath = \"/volume1\"\n[[volume]]\npath = \"/volume1\"\n",
       "4: volume /volume1 is described twice (also on line 1); expected one [[volume]] per mount point"},
      {"[[volume]]\npath = \"/volume1\"\nkind = \"xfs\"\n",
       "3: kind \"xfs\" is not allowed; expected \"tmpfs\" or \"ext4\""},
      {"[md0]\nsize = 1000000\n", "2: size 1000000 is not allowed; expected a positive size such as \"256M\" (K, M "
                                  "or G) or a number of bytes, at least 1M, a multiple of 512"},
      {"[boot]\nfiles = { \"/zImage\" = \"k\" }\n",
       "2: file name \"/zImage\" in [boot] is not allowed; expected a relative name such as \"zImage\" or "
       "\"EFI/boot/grub.conf\""},
      {"[boot]\nfiles = { \"zImage\" = { file = \"missing\" } }\n",
       "2: cannot read DIR/missing: No such file or directory; expected a readable host file"},
      {"[[patch]]\nfiles = { \"x\" = { content = \"a\", mode = 4096 } }\n",
       "2: mode 4096 is not allowed; expected a mode such as 0o644 or 0o755"},
      {"[[patch]]\n[patch.mkpatch]\nsystem_tree = \"t\"\n",
       "2: [patch.mkpatch] has no images; expected images = \"host directory\""},
      {"[system]\nmarkers = [\"/tmp/.dualhead\"]\n",
       "2: markers entry \"/tmp/.dualhead\" is not allowed; expected an array of file names under /tmp such as "
       "[\".dualhead\"]"},
      {"key = 1\n[system]\n", "1: unknown section [key]; expected [system], [defaults], [info], [version], "
                              "[volume], [volumetab], [boot], [factory], [md0], [sda], [patch], [files] or [run]"},
      {"[system]\ninitrd = yes\n",
       "2: Error while parsing value: could not determine value type; expected TOML (see zetosim(1))"},
      {"[[volume]]\npath = \"/volume1\"\nkind = \"ext4\"\nfree = \"8M\"\n",
       "4: free on volume /volume1 of kind ext4; expected free only on a tmpfs volume"},
      {"[[volume]]\npath = \"/volume1\"\nfree = -1\n", "3: free -1 is not allowed; expected a positive size"},
      {"[boot]\nfiles = { \"zImage\" = { size = -1 } }\n",
       "2: size -1 is not allowed; expected the stand-in's size in bytes (at most 4G)"},
      {"[boot]\nfiles = { \"zImage\" = { size = 10, crc32 = \"xyz\" } }\n",
       "2: crc32 \"xyz\" is not allowed; expected 8 hexadecimal digits (the original's CRC-32)"},
      {"[boot]\nfiles = { \"zImage\" = { size = 10, content = \"k\" } }\n",
       "2: file \"zImage\" needs exactly one of file, content and size"},
      {"[[patch]]\nfiles = { \"zImage\" = { size = 10 } }\n", "2: unknown key \"size\" in file \"zImage\""},
  };
  for (const Case& c : cases) {
    // On failure, the trace shows which case text was parsed.
    SCOPED_TRACE(c.text);
    zsim::Description d;
    std::vector<std::string> errors;
    EXPECT_FALSE(Parse(c.text, &d, &errors));
    std::string expected = path_ + ":" + c.error;
    // The message for an unreadable host file holds its absolute path, which is only known at run
    // time, so each DIR in the expected text becomes dir_.
    for (size_t p; (p = expected.find("DIR")) != std::string::npos;) expected.replace(p, 3, dir_);
    ASSERT_FALSE(errors.empty());
    // Only the first error is checked, and only as a prefix, so text after the expected part or
    // further errors do not fail the case.
    EXPECT_EQ(errors[0].substr(0, expected.size()), expected) << Joined(errors);
  }

  // All problems at once.
  zsim::Description d;
  std::vector<std::string> errors;
  // Three separate faults (bios_model "x", root_size "0", timeout -1): parsing goes on after each,
  // giving exactly one message per fault.
  EXPECT_FALSE(Parse("[system]\nbios_model = \"x\"\nroot_size = \"0\"\n[run]\ntimeout = -1\n", &d, &errors));
  EXPECT_EQ(errors.size(), 3u) << Joined(errors);
}

// A volume's free space and the stand-ins of a captured appliance.
TEST_F(DescriptionTest, FreeSpaceAndStandIns) {
  const std::string text = "[[volume]]\npath = \"/volume1\"\nsize = \"4G\"\nfree = \"1G\"\n"
                           "[[volume]]\npath = \"/volume2\"\nfree = 0\n"
                           "[boot.files]\n\"zImage\" = { size = 1000, crc32 = \"0a1B2c3D\" }\n\"rd.gz\" = { size = 0 }\n";
  zsim::Description d;
  std::vector<std::string> errors;
  ASSERT_TRUE(Parse(text, &d, &errors)) << Joined(errors);
  // "1G" is 1024 MiB; a free of 0 is kept as an entry rather than dropped.
  EXPECT_EQ(d.volumeFree, (std::map<std::string, std::uint64_t>{{"/volume1", 1024 * zsim::MiB}, {"/volume2", 0}}));
  const std::string& image = d.config.boot.files.at("zImage");
  // With crc32 given, the bytes still equal StandInBytes of the name and size.
  EXPECT_EQ(image, zsim::StandInBytes("zImage", 1000));
  EXPECT_EQ(d.config.boot.files.at("rd.gz"), "");
  // The same name and size give the same bytes; another name or size others.
  EXPECT_EQ(image.size(), 1000u);
  EXPECT_NE(image, zsim::StandInBytes("rd.gz", 1000));
  EXPECT_NE(image.substr(0, 999), zsim::StandInBytes("zImage", 999));
  // At least one byte is non-zero.
  EXPECT_NE(image.find_first_not_of('\0'), std::string::npos);
}

TEST(DescriptionSizes, ParseAndShow) {
  EXPECT_EQ(zsim::ParseSize("256M"), 256 * zsim::MiB);
  EXPECT_EQ(zsim::ParseSize("16MiB"), 16 * zsim::MiB);
  EXPECT_EQ(zsim::ParseSize("1G"), 1024 * zsim::MiB);
  // The unit letter is accepted in lower case.
  EXPECT_EQ(zsim::ParseSize("512k"), 512 * zsim::KiB);
  EXPECT_EQ(zsim::ParseSize("4096"), 4096u);
  // Refused: empty, zero, negative, unknown unit, unit with no number, a fraction, a leading
  // blank, and a number beyond 64 bits.
  for (const char* bad : {"", "0", "-5M", "5X", "M", "1.5M", " 5M", "99999999999999999999"}) {
    EXPECT_FALSE(zsim::ParseSize(bad).has_value()) << bad;
  }
  EXPECT_EQ(zsim::SizeText(2 * zsim::MiB), "2M");
  // 7340033 bytes is just over 7M and shows as 7.1M: one decimal, rounded up.
  EXPECT_EQ(zsim::SizeText(7 * zsim::MiB + 1), "7.1M");  // rounded up
  // 1536 bytes (1.5K) is expected as "2K", not "1.5K".
  EXPECT_EQ(zsim::SizeText(1536), "2K");
  // Below 1K the size is given in bytes.
  EXPECT_EQ(zsim::SizeText(100), "100 bytes");
}

// What does not fit is named by its section before anything is built.
TEST_F(DescriptionTest, RoomOnTheVolumesIsCheckedBeforeTheBoot) {
  // A 3M patch file, larger than the 2M volume by itself.
  Write("patch/big", std::string(3 * zsim::MiB, 'x'));
  const std::string text = "[[volume]]\npath = \"/volume1\"\nsize = \"2M\"\n\n[[patch]]\npath = "
                           "\"/volume1/upd@te\"\nfrom = \"patch\"\n";
  zsim::Description d;
  std::vector<std::string> errors;
  ASSERT_TRUE(Parse(text, &d, &errors)) << Joined(errors);
  // The patch needs its 3M file plus the 4M updater, 7M in all; the updater is the largest file.
  EXPECT_FALSE(zsim::CheckRoom(d, 4 * zsim::MiB, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], path_ + ":5: [[patch]] /volume1/upd@te: volume /volume1 is 2M; the patch needs 7M (largest "
                               "file updater, 4M); expected a larger size (line 1)");
  // A copy that fails all the same is explained the same way.
  EXPECT_EQ(zsim::RoomHint(d, "write /volume1/upd@te/big: No space left on device"),
            "[[patch]] /volume1/upd@te (line 5): big does not fit on volume /volume1 of 2M (line 1); give it a larger "
            "size");
  // /etc/x lies on no volume, so the hint names the root file system; the text sets no root_size,
  // and 512M is the size then used.
  EXPECT_EQ(zsim::RoomHint(d, "write /etc/x: No space left on device"),
            "the root file system of 512M; give [system] a larger root_size");
  // An error other than lack of room gives no hint.
  EXPECT_EQ(zsim::RoomHint(d, "mount /volume1: Invalid argument"), "");
  // 8M holds the 7M the patch needs.
  d.config.volumes[0].sizeBytes = 8 * zsim::MiB;
  // Cleared so the calls below report only their own problems.
  errors.clear();
  EXPECT_TRUE(zsim::CheckRoom(d, 4 * zsim::MiB, &errors)) << Joined(errors);
  d.config.patches[0].withUpdater = false;  // without the updater 3M fit in 4M
  d.config.volumes[0].sizeBytes = 4 * zsim::MiB;
  EXPECT_TRUE(zsim::CheckRoom(d, 4 * zsim::MiB, &errors)) << Joined(errors);
}

// A patch built by mkpatch: a failed build names the patch and shows what
// mkpatch said.
TEST_F(DescriptionTest, PatchesBuiltByMkpatch) {
  // Only zImage is present, so mkpatch build fails for want of rd.gz.
  Write("images/zImage", "kernel\n");
  const std::string text = "[[patch]]\npath = \"/volume1/upd@te\"\n[patch.mkpatch]\nimages = \"images\"\n"
                           "set = { unique = \"m\", majorversion = 7 }\n";
  zsim::Description d;
  std::vector<std::string> errors;
  ASSERT_TRUE(Parse(text, &d, &errors)) << Joined(errors);
  ASSERT_TRUE(d.patchBuilds[0].has_value());
  // A number in set is kept as its written-out text, as in [version].
  EXPECT_EQ(d.patchBuilds[0]->set.at("majorversion"), "7");
  EXPECT_FALSE(d.config.patches[0].withUpdater);  // mkpatch ships it
  std::string log;
  // BuildDescribedPatches needs workDir to exist already.
  fs::create_directories(dir_ + "/work");
  EXPECT_FALSE(zsim::BuildDescribedPatches(&d, MKPATCH_BIN, UPDATER_BIN, CKSUM_BIN, dir_ + "/work", &log, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(path_ + ":1: [[patch]] /volume1/upd@te: mkpatch build failed", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("required image missing: rd.gz"), std::string::npos) << errors[0];
  // When the build fails, hostDir is not pointed at the work directory.
  EXPECT_TRUE(d.config.patches[0].hostDir.empty());
}

}  // namespace
