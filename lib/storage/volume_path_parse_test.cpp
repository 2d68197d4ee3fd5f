// Volume path parsers.
#include <gtest/gtest.h>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_volume.h"

namespace {

// One parser case: number and kind are checked only when rc is 1.
struct PathCase {
  const char* path;
  int rc;
  int number;
  int kind;
};

// "/volume1.snap_3" is rejected because the digit rule stops at '.'; "/volume99999999999999/x"
// shows saturation at INT_MAX; "" and "volume1" lack the leading "/volume".
const PathCase kPathCases[] = {
    {"/volume12/share", 1, 12, ZETO_VOL_PATH_INTERNAL},
    {"/volume1", 1, 1, ZETO_VOL_PATH_INTERNAL},
    {"/volume", 1, 0, ZETO_VOL_PATH_INTERNAL},
    {"/volume/x", 1, 0, ZETO_VOL_PATH_INTERNAL},
    {"/volume1.snap_3", 0, 0, 0},
    {"/volumes", 0, 0, 0},
    {"/volume1a/x", 0, 0, 0},
    {"/volumeX", 1, 0, ZETO_VOL_PATH_EUNIT},
    {"/volumeX3/dir", 1, 3, ZETO_VOL_PATH_EUNIT},
    {"/volumeXa", 0, 0, 0},
    {"/volumeUSB2/usbshare1", 1, 2, ZETO_VOL_PATH_USB},
    {"/volumeUSB", 1, 0, ZETO_VOL_PATH_USB},
    {"/volumeUSBx", 1, 0, ZETO_VOL_PATH_USB},  // no digit rule for USB
    {"/volumeSATA1/satashare", 1, 1, ZETO_VOL_PATH_ESATA},
    {"/volumeSATA/satashare1-1", 1, 0, ZETO_VOL_PATH_ESATA},
    {"/volumeGluster4/b", 1, 4, ZETO_VOL_PATH_GLUSTER},
    {"/mnt/x", 0, 0, 0},
    {"", 0, 0, 0},
    {"volume1", 0, 0, 0},
    {"/volume99999999999999/x", 1, 2147483647, ZETO_VOL_PATH_INTERNAL},
};

class PathParse : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathParse, NumberAndKind) {
  const PathCase& c = GetParam();
  // Both fields start at -7 so a write on a rejected path would show.
  VOL_PATH_INFO info = {-7, -7};
  EXPECT_EQ(c.rc, ZETOVolumePathParse(c.path, &info)) << c.path;
  if (c.rc == 1) {
    EXPECT_EQ(c.number, info.nNumber) << c.path;
    EXPECT_EQ(c.kind, info.nKind) << c.path;
  } else {
    EXPECT_EQ(-7, info.nNumber) << c.path;  // untouched
  }
}

// Each table row runs as its own test instance.
INSTANTIATE_TEST_SUITE_P(Table, PathParse, ::testing::ValuesIn(kPathCases));

// One root case: root and kind are checked only when rc is 0.
struct RootCase {
  const char* path;
  int rc;
  const char* root;
  int kind;
};

// "/volume1" and "/volume12/" show that a trailing slash is optional; "/volumeUSB1/usbshare2"
// reaches the second USB pattern; "/volumeSATA1/satashareX/x" shows that only bare "satashare" or
// "satashareN-M" is accepted under a numbered SATA volume.
const RootCase kRootCases[] = {
    {"/volume1.snap_3/a", 0, "/volume1.snap_3", ZETO_VOL_PATH_INTERNAL},
    {"/volume1/share/f", 0, "/volume1", ZETO_VOL_PATH_INTERNAL},
    {"/volume1", 0, "/volume1", ZETO_VOL_PATH_INTERNAL},
    {"/volume12/", 0, "/volume12", ZETO_VOL_PATH_INTERNAL},
    {"/volumeGluster2/brick", 0, "/volumeGluster2", ZETO_VOL_PATH_GLUSTER},
    {"/volumeX3/a", 0, "/volumeX3", ZETO_VOL_PATH_EUNIT},
    {"/volumeUSB1/usbshare1-2/dir/f", 0, "/volumeUSB1/usbshare1-2", ZETO_VOL_PATH_USB},
    {"/volumeUSB1/usbshare/x", 0, "/volumeUSB1/usbshare", ZETO_VOL_PATH_USB},
    {"/volumeUSB1/usbshare2", 0, "/volumeUSB1/usbshare2", ZETO_VOL_PATH_USB},
    {"/volumeUSB1/other/x", -1, "", 0},
    {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", ZETO_VOL_PATH_ESATA},
    {"/volumeSATA1/satashare1-4/x", 0, "/volumeSATA1/satashare1-4", ZETO_VOL_PATH_ESATA},
    {"/volumeSATA1/satashareX/x", -1, "", 0},
    {"/volumeSATA/satashare1-1/x", 0, "/volumeSATA/satashare1-1", ZETO_VOL_PATH_ESATA},
    {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", ZETO_VOL_PATH_ESATA},
    {"/mnt/x", -1, "", 0},
    {"/volumes/x", -1, "", 0},
};

class RootParse : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootParse, RootAndKind) {
  const RootCase& c = GetParam();
  VOL_PATH_ROOT root = {};
  EXPECT_EQ(c.rc, ZETOVolumePathRootParse(c.path, &root)) << c.path;
  if (c.rc == 0) {
    EXPECT_STREQ(c.root, root.szRoot) << c.path;
    EXPECT_EQ(c.kind, root.nKind) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RootParse, ::testing::ValuesIn(kRootCases));

// 6000 characters exceed both the 4095-character scan width and szRoot; the root comes out cut to
// 127 characters plus the NUL, with its start intact.
TEST(RootParseLimits, LongComponentDoesNotOverflow) {
  std::string path = "/volumeUSB1/usbshare" + std::string(6000, 'a') + "/x";
  VOL_PATH_ROOT root = {};
  EXPECT_EQ(0, ZETOVolumePathRootParse(path.c_str(), &root));
  EXPECT_EQ(127u, std::string(root.szRoot).size());  // cut to the field
  EXPECT_EQ(0, std::string(root.szRoot).rfind("/volumeUSB1/usbshareaaa", 0));
}

TEST(PathParseArguments, MissingArgumentsAreBadParameters) {
  VOL_PATH_INFO info = {};
  VOL_PATH_ROOT root = {};
  VLIBC_SET_ERR(VLIBC_ERR_NONE);
  EXPECT_EQ(-1, ZETOVolumePathParse(nullptr, &info));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  VLIBC_SET_ERR(VLIBC_ERR_NONE);
  EXPECT_EQ(-1, ZETOVolumePathParse("/volume1", nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  VLIBC_SET_ERR(VLIBC_ERR_NONE);
  EXPECT_EQ(-1, ZETOVolumePathRootParse(nullptr, &root));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  // Only the return value is checked for the null root.
  EXPECT_EQ(-1, ZETOVolumePathRootParse("/volume1/x", nullptr));
}

}  // namespace
