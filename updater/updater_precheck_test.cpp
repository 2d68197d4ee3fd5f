// The partition line reader of the sfdisk output and the user message of the
// volume space check.
#include "updater/updater_precheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the appliance's sfdisk prints for "-l -uS -N1 /dev/sda": the line of
// the partition first.
const char kApplianceN1[] =
    "/dev/sda1          2048   532129   530082  fd  Linux raid autodetect\n";
// The trailing empty line has no fields and is skipped, so the result comes from the first line
// alone.
const char kApplianceN3[] =
    "/dev/sda3       1333332  7999999  6666668  fd  Linux raid autodetect\n"
    "\n";

// What util-linux's sfdisk prints: the disk header, then the whole table.
const char kDebianTable[] =
    "Disk /dev/sda: 4 GiB, 4294967296 bytes, 8388608 sectors\n"
    "Disk model: VIRTUAL-DISK    \n"
    "Units: sectors of 1 * 512 = 512 bytes\n"
    "Sector size (logical/physical): 512 bytes / 512 bytes\n"
    "I/O size (minimum/optimal): 512 bytes / 512 bytes\n"
    "Disklabel type: dos\n"
    "Disk identifier: 0x55ec7955\n"
    "\n"
    "Device     Boot   Start     End Sectors   Size Id Type\n"
    "/dev/sda1          2048  532129  530082 258.8M fd Linux raid autodetect\n"
    "/dev/sda2        532480 1327103  794624   388M 82 Linux swap / Solaris\n"
    "/dev/sda3       1333332 8388607 7055276   3.4G fd Linux raid autodetect\n"
    "/dev/sda11      9000000 9000100     101  50.5K 83 Linux\n";

// The same with the boot flag set on partition 1 (the Boot column filled).
const char kDebianBootFlag[] =
    "Disk /dev/sda: 4 GiB, 4294967296 bytes, 8388608 sectors\n"
    "\n"
    "Device     Boot Start    End Sectors   Size Id Type\n"
    "/dev/sda1  *     2048 532129  530082 258.8M 83 Linux\n"
    "/dev/sda3     1333331 8388607 7055277   3.4G 8e Linux LVM\n";

// A GPT disk has no Id column.
const char kDebianGpt[] =
    "Disk /dev/sda: 4 GiB, 4294967296 bytes, 8388608 sectors\n"
    "Disklabel type: gpt\n"
    "\n"
    "Device     Start     End Sectors  Size Type\n"
    "/dev/sda1   2048  532129  530082  258.8M Linux RAID\n";

// With size -1 the expected start and id are 0, the values the test starts with, so they prove the
// outputs were left untouched.
struct ParseCase {
  const char* name;
  const char* output;
  const char* device;
  long long size;  // -1: not found / unusable
  long long start;
  long long id;
};

// Cases cover both layouts, the boot flag, blanks and tabs, exact device names ("/dev/sda11"
// against "/dev/sda1"), the blank needed after the id, bad numbers and missing columns.
const ParseCase kParseCases[] = {
    {"appliance partition 1", kApplianceN1, "/dev/sda1", 530082, 2048, 0xfd},
    {"appliance partition 3", kApplianceN3, "/dev/sda3", 6666668, 1333332, 0xfd},
    {"appliance line of another partition", kApplianceN1, "/dev/sda3", -1, 0, 0},
    {"appliance tabs between fields", "/dev/sda1\t2048\t532129\t530082\tfd\tLinux\n", "/dev/sda1",
     530082, 2048, 0xfd},
    {"appliance boot flag", "/dev/sda1   *   2048 532129 530082 83 Linux\n", "/dev/sda1", 530082,
     2048, 0x83},
    {"appliance four fields", "/dev/sda1   2048   532129   530082\n", "/dev/sda1", -1, 0, 0},
    {"appliance id without type name", "/dev/sda1   2048   532129   530082  fd\n", "/dev/sda1", -1, 0,
     0},
    {"appliance id followed by a blank only", "/dev/sda1   2048   532129   530082  fd \n",
     "/dev/sda1", 530082, 2048, 0xfd},
    {"appliance non-numeric start", "/dev/sda1   -   532129   530082  fd  Linux\n", "/dev/sda1", -1,
     0, 0},
    {"appliance non-hex id", "/dev/sda1   2048   532129   530082  zz  Linux\n", "/dev/sda1", -1, 0,
     0},
    {"debian partition 1", kDebianTable, "/dev/sda1", 530082, 2048, 0xfd},
    {"debian partition 2", kDebianTable, "/dev/sda2", 794624, 532480, 0x82},
    {"debian partition 3", kDebianTable, "/dev/sda3", 7055276, 1333332, 0xfd},
    {"debian partition 11 is not 1", kDebianTable, "/dev/sda11", 101, 9000000, 0x83},
    {"debian missing partition", kDebianTable, "/dev/sda4", -1, 0, 0},
    {"debian boot flag", kDebianBootFlag, "/dev/sda1", 530082, 2048, 0x83},
    {"debian after a boot flag row", kDebianBootFlag, "/dev/sda3", 7055277, 1333331, 0x8e},
    {"debian gpt has no id", kDebianGpt, "/dev/sda1", -1, 0, 0},
    {"debian header only", "Disk /dev/sda: 4 GiB\n\nDevice Boot Start End Sectors Size Id Type\n",
     "/dev/sda1", -1, 0, 0},
    {"debian row with too few fields",
     "Device Boot Start End Sectors Size Id Type\n/dev/sda1 2048 532129 530082 258.8M fd\n",
     "/dev/sda1", -1, 0, 0},
    {"empty output", "", "/dev/sda1", -1, 0, 0},
    {"disk header only", "Disk /dev/sda: 4 GiB, 4294967296 bytes, 8388608 sectors\n", "/dev/sda1", -1,
     0, 0},
    {"no newline at end", "/dev/sda1 2048 532129 530082 fd Linux raid", "/dev/sda1", 530082, 2048,
     0xfd},
};

// Parameterised over kParseCases so each case is reported under its own index.
class PartitionOutput : public ::testing::TestWithParam<ParseCase> {};

// Start and id begin at 0, so a failing parse must also leave them at 0 to pass.
TEST_P(PartitionOutput, StartSizeAndId) {
  const ParseCase& c = GetParam();
  long long start = 0;
  long long id = 0;
  EXPECT_EQ(c.size, RCPartitionOutputParse(c.output, c.device, &start, &id)) << c.name;
  EXPECT_EQ(c.start, start) << c.name;
  EXPECT_EQ(c.id, id) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PartitionOutput, ::testing::ValuesIn(kParseCases));

// Start and id are given 5 and 6 so it is visible that no failure path writes them.
TEST(PartitionConfigs, BadArguments) {
  long long start = 5;
  long long id = 6;
  EXPECT_EQ(-1, RCPartitionConfigs(0, "/dev/sda", &start, &id));
  EXPECT_EQ(-1, RCPartitionConfigs(-1, "sda", &start, &id));
  EXPECT_EQ(-1, RCPartitionConfigs(1, nullptr, &start, &id));
  // 80 characters overflow the 64-byte argument buffers, so the call fails before sfdisk is run.
  EXPECT_EQ(-1, RCPartitionConfigs(1, std::string(80, 'd').c_str(), &start, &id));
  EXPECT_EQ(5, start);
  EXPECT_EQ(6, id);
}

// The decisions of the pre-update check, as a release tool calls them with
// the facts of a described appliance.
TEST(PrecheckDecisions, ModelSystemPartitionAndEnlargeable) {
  // A patch value that is a prefix of the system's value differs at its end, so it does not match.
  EXPECT_EQ(1, UPDTUniqueMatch("zeto_x86_bx1019p", "zeto_x86_bx1019p"));
  EXPECT_EQ(0, UPDTUniqueMatch("zeto_x86_bx1019p", "zeto_x86_bx1019"));
  // Only the first 128 characters count.
  const std::string a = std::string(128, 'm') + "1", b = std::string(128, 'm') + "2";
  // The two strings differ only in the 129th character, which is beyond the compared length.
  EXPECT_EQ(1, UPDTUniqueMatch(a.c_str(), b.c_str()));

  // The margin of 10240 KiB: equal to the partition is refused.
  EXPECT_EQ(1, UPDTSysPartitionFits(20480, 10240));
  EXPECT_EQ(0, UPDTSysPartitionFits(20479, 10240));
  // 65536 plus the 10240 margin needs 75776 KiB, more than the capacity.
  EXPECT_EQ(0, UPDTSysPartitionFits(65536, 65536));
  EXPECT_EQ(0, UPDTSysPartitionFits(65536, -20000));  // a negative need compares as huge

  // Both enlargeable sector counts pass with partition 3 starting one sector above the limit.
  EXPECT_EQ(1, UPDTSysPartitionResizableDecide(530082, 1333332));
  EXPECT_EQ(1, UPDTSysPartitionResizableDecide(273042, 1333332));
  EXPECT_EQ(0, UPDTSysPartitionResizableDecide(530082, 1333331));  // start must be above
  // A start well above the limit is not enough when the sector count is not one of the two.
  EXPECT_EQ(0, UPDTSysPartitionResizableDecide(530083, 2000000));
}

TEST(CapacityMessage, TwiceThePackageInMegabytesPlusOne) {
  char buf[256];
  // 10240 KiB doubles to 20480, which is exactly 20 MiB, plus 1 gives 21.00.
  UPDTInsufficientCapacityMsgBuild(10240, buf, sizeof(buf));
  EXPECT_STREQ(
      "Insufficient capacity for update. Please make sure the volume has at least 21.00 MB "
      "available.",
      buf);
  UPDTInsufficientCapacityMsgBuild(1000, buf, sizeof(buf));  // 2000 / 1024 truncates to 1
  EXPECT_STREQ(
      "Insufficient capacity for update. Please make sure the volume has at least 2.00 MB "
      "available.",
      buf);
  // A zero package still asks for 1.00 MB, the fixed +1.
  UPDTInsufficientCapacityMsgBuild(0, buf, sizeof(buf));
  EXPECT_STREQ(
      "Insufficient capacity for update. Please make sure the volume has at least 1.00 MB "
      "available.",
      buf);
}

}  // namespace
