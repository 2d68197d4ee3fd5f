// Volume records from the volume table and the mounts of the simulated
// appliance, and the GlusterFS brick test.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/storage/zeto_fs.h"
#include "lib/storage/zeto_volume.h"
#include "sim/sim.h"
#include "tests/patch_fixture.h"

namespace {

using zfix::Vol;

// Follows pNext from the head and collects the mount points in list order. A null head gives an
// empty vector.
std::vector<std::string> MountPoints(const VOL_INFO* list) {
  std::vector<std::string> out;
  for (const VOL_INFO* v = list; v != nullptr; v = v->pNext) out.push_back(v->szMountPoint);
  return out;
}

// Linear search that returns the first record whose mount point matches, or nullptr.
const VOL_INFO* Find(const VOL_INFO* list, const std::string& mountPoint) {
  for (const VOL_INFO* v = list; v != nullptr; v = v->pNext) {
    if (mountPoint == v->szMountPoint) return v;
  }
  return nullptr;
}

// Frees the list when the scope ends, even when an ASSERT returns early. Tests assign the
// enumerator's result to list directly.
struct ListHolder {
  VOL_INFO* list = nullptr;
  ~ListHolder() { ZETOVolumeInfoListFree(list); }
};

// Five volumes are mounted, and the table has seven rows. /volume9 has a row but no mount.
// /volume7's row has location loc-space and does not appear in any enumeration these tests make.
class Volumes : public zsim::ApplianceTest {
 protected:
  void SetUp() override {
    // The third argument of Vol makes /volume3 read-only (nWritable 0 below). The sizes come back
    // as ullTotalBytes, for example 32 MiB for /volume2.
    Config().volumes = {Vol("/volume2", 32 * zsim::MiB),
                        Vol("/volume1", 16 * zsim::MiB),
                        Vol("/volumeX1", 8 * zsim::MiB),
                        Vol("/volumeUSB1/usbshare1", 8 * zsim::MiB),
                        Vol("/volume3", 8 * zsim::MiB, true)};
    // Each row gives device, mount point, state, a fourth field, location and container type.
    // crashed makes /volume1 unwritable, and cnr-cross gives ZETO_VOL_CNR_CROSS.
    Config().volumeTab =
        "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"
        "/dev/vg1 /volume1 crashed none loc-internal cnr-internal\n"
        "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-usb\n"
        "/dev/vgx /volumeX1 normal building loc-eunit cnr-eunit\n"
        "/dev/vg3 /volume3 normal none loc-internal cnr-cross\n"
        "/dev/vg9 /volume9 normal none loc-internal cnr-internal\n"
        "/dev/bad /volume7 normal none loc-space cnr-internal\n";
  }
  // This machine as a storage node of the cluster, with a brick on /volume2.
  void GlusterNode(const std::string& role) {
    // Three things make /volume2 a brick: the join flag, the package settings with the role, and
    // the gv0@brick marker at the volume's top. The later tests drop one of them at a time.
    Config().info["join_kvx_cms"] = "yes";
    Config().files["/var/packages/ScaleFold/etc/zetogluster.conf"] = {
        zsim::KeyValueText({{"gluster_id", "c0ffee"}, {"role", role}})};
    Config().files["/volume2/gv0@brick"] = {"brick"};
  }
};

TEST_F(Volumes, InfoEnumSortedWithMountState) {
  Boot();
  ListHolder h;
  h.list = ZETOVolumeInfoEnum(0, 0);
  // Internal and expansion-unit rows, by number; equal numbers keep the
  // table's last-first order.
  EXPECT_EQ((std::vector<std::string>{"/volumeX1", "/volume1", "/volume2", "/volume3", "/volume9"}),
            MountPoints(h.list));

  const VOL_INFO* v2 = Find(h.list, "/volume2");
  ASSERT_NE(nullptr, v2);
  EXPECT_EQ(2, v2->nNumber);
  EXPECT_EQ(ZETO_VOL_PATH_INTERNAL, v2->nKind);
  EXPECT_EQ(ZETO_VOL_CNR_INTERNAL, v2->nCnrType);
  EXPECT_STREQ("/dev/vg2", v2->szDevPath);
  EXPECT_EQ(1, v2->nMounted);
  EXPECT_EQ(ZETO_FS_EXT3, v2->nFsType);  // tmpfs
  EXPECT_EQ(32 * zsim::MiB, v2->ullTotalBytes);
  // Compared with a fresh query of the filesystem, since free space depends on the simulated
  // mount.
  EXPECT_EQ(ZETOFSGetFSAvailSize("/volume2"), v2->ullAvailBytes);
  EXPECT_EQ(1, v2->nWritable);

  const VOL_INFO* v1 = Find(h.list, "/volume1");
  ASSERT_NE(nullptr, v1);
  EXPECT_EQ(1, v1->nMounted);
  EXPECT_EQ(0, v1->nWritable);  // crashed

  const VOL_INFO* v3 = Find(h.list, "/volume3");
  ASSERT_NE(nullptr, v3);
  EXPECT_EQ(1, v3->nMounted);
  EXPECT_EQ(0, v3->nWritable);  // read-only
  EXPECT_EQ(ZETO_VOL_CNR_CROSS, v3->nCnrType);

  // A table row with no mount is still listed. It has fs type -1, zero sizes and is not writable.
  const VOL_INFO* v9 = Find(h.list, "/volume9");
  ASSERT_NE(nullptr, v9);
  EXPECT_EQ(0, v9->nMounted);
  EXPECT_EQ(-1, v9->nFsType);
  EXPECT_EQ(0u, v9->ullAvailBytes);
  EXPECT_EQ(0u, v9->ullTotalBytes);
  EXPECT_EQ(0, v9->nWritable);

  // The number comes from the digits after the X, so /volumeX1 gets 1 and sorts beside /volume1.
  const VOL_INFO* x1 = Find(h.list, "/volumeX1");
  ASSERT_NE(nullptr, x1);
  EXPECT_EQ(ZETO_VOL_PATH_EUNIT, x1->nKind);
  EXPECT_EQ(1, x1->nNumber);
}

// A first argument of 1 stops the enumeration after the first record.
TEST_F(Volumes, SingleStopsAfterOneRecord) {
  Boot();
  ListHolder h;
  h.list = ZETOVolumeInfoEnum(1, 0);
  EXPECT_EQ(1u, MountPoints(h.list).size());
}

// The internal mask also brings in the expansion unit. The USB share reports ZETO_VOL_CNR_OTHER
// even though its row says cnr-usb.
TEST_F(Volumes, AllEnumMasks) {
  Boot();
  {
    ListHolder h;
    h.list = ZETOVolumeAllEnum(0, ZETO_VOL_LOC_INTERNAL, 0);  // also the expansion unit
    EXPECT_EQ(5u, MountPoints(h.list).size());
    EXPECT_NE(nullptr, Find(h.list, "/volumeX1"));
  }
  {
    ListHolder h;
    h.list = ZETOVolumeAllEnum(0, 0, 0);  // 0 means 1
    EXPECT_EQ(5u, MountPoints(h.list).size());
  }
  {
    ListHolder h;
    h.list = ZETOVolumeAllEnum(0, ZETO_VOL_LOC_USB, 0);
    EXPECT_EQ((std::vector<std::string>{"/volumeUSB1/usbshare1"}), MountPoints(h.list));
    EXPECT_EQ(ZETO_VOL_PATH_USB, h.list->nKind);
    EXPECT_EQ(ZETO_VOL_CNR_OTHER, h.list->nCnrType);
  }
  {
    ListHolder h;
    h.list = ZETOVolumeAllEnum(0, ZETO_VOL_LOC_INTERNAL | ZETO_VOL_LOC_USB, 0);
    const std::vector<std::string> mp = MountPoints(h.list);
    ASSERT_EQ(6u, mp.size());
    EXPECT_EQ("/volumeUSB1/usbshare1", mp.back());  // appended after the sorted part
  }
}

// A missing table counts as empty, not as an error: both enumerators return null, and the table
// reader returns 0 with rows left null.
TEST_F(Volumes, MissingTableIsEmpty) {
  Config().absent.push_back("/run/zetostorage/volumetab");
  Boot();
  EXPECT_EQ(nullptr, ZETOVolumeInfoEnum(0, 0));
  EXPECT_EQ(nullptr, ZETOVolumeAllEnum(0, 15, 0));
  VOL_TAB_ROW* rows = nullptr;
  EXPECT_EQ(0, ZETOVolumeTableEnum(&rows, nullptr));
  EXPECT_EQ(nullptr, rows);
}

// One row whose mount point cannot be parsed fails the whole list, even though the /volume2 row is
// valid.
TEST_F(Volumes, UnparsableMountPointFailsTheBuild) {
  Config().volumeTab = "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"
                       "/dev/odd /srv/data normal none loc-internal cnr-internal\n";
  Boot();
  EXPECT_EQ(nullptr, ZETOVolumeInfoEnum(0, 0));
  EXPECT_TRUE(Sim().SyslogContains("Failed to parse volume path: /srv/data"));
  EXPECT_TRUE(Sim().SyslogContains("Fail to get vol info list by vol tab list"));
}

// Role 1 with the brick marker: paths on /volume2 give 1, other volumes give 0, and a path on no
// volume gives -1. The default enumeration drops /volume2, leaving 4, and
// ZETO_VOL_KEEP_GLUSTER_BRICK keeps it.
TEST_F(Volumes, GlusterBrickIsLeftOut) {
  GlusterNode("1");
  Boot();
  EXPECT_EQ(1, ZETOGlusterIsStorageNode());
  EXPECT_EQ(1, ZETOVolumeIsUsedByGlusterfs("/volume2/share"));
  EXPECT_EQ(0, ZETOVolumeIsUsedByGlusterfs("/volume1"));
  EXPECT_EQ(0, ZETOVolumeIsUsedByGlusterfs("/volumeUSB1/usbshare1/x"));
  EXPECT_EQ(-1, ZETOVolumeIsUsedByGlusterfs("/srv"));
  {
    ListHolder h;
    h.list = ZETOVolumeInfoEnum(0, 0);
    EXPECT_EQ(nullptr, Find(h.list, "/volume2"));
    EXPECT_EQ(4u, MountPoints(h.list).size());
  }
  {
    ListHolder h;
    h.list = ZETOVolumeInfoEnum(0, ZETO_VOL_KEEP_GLUSTER_BRICK);
    EXPECT_NE(nullptr, Find(h.list, "/volume2"));
  }
}

// Role 16 is read as no role at all, so /volume2 is neither a brick nor left out.
TEST_F(Volumes, RoleOutOfRangeIsNoRole) {
  GlusterNode("16");
  Boot();
  EXPECT_EQ(0, ZETOGlusterRoleGet());
  EXPECT_EQ(0, ZETOVolumeIsUsedByGlusterfs("/volume2"));
  ListHolder h;
  h.list = ZETOVolumeInfoEnum(0, 0);
  EXPECT_NE(nullptr, Find(h.list, "/volume2"));
}

// Role 6 includes the bit that ZETOGlusterIsRole(2) tests, but unlike role 1 it does not make a
// storage node, so the brick is not counted.
TEST_F(Volumes, RoleWithoutStorageBit) {
  GlusterNode("6");
  Boot();
  EXPECT_EQ(6, ZETOGlusterNodeRoleGet());
  EXPECT_EQ(1, ZETOGlusterIsRole(2));
  EXPECT_EQ(0, ZETOGlusterIsStorageNode());
  EXPECT_EQ(0, ZETOVolumeIsUsedByGlusterfs("/volume2"));
}

// Without the join flag the package role still reads 1, but the node role is 0, so nothing counts
// as a brick.
TEST_F(Volumes, NotJoinedHasNoRole) {
  GlusterNode("1");
  Config().info.erase("join_kvx_cms");
  Boot();
  EXPECT_EQ(1, ZETOGlusterRoleGet());  // the package's setting alone
  EXPECT_EQ(0, ZETOGlusterNodeRoleGet());
  EXPECT_EQ(0, ZETOVolumeIsUsedByGlusterfs("/volume2"));
}

// With no settings file, reading a key still returns 0, while a null key returns -1.
TEST_F(Volumes, NoSettingsFile) {
  Config().info["join_kvx_cms"] = "yes";
  Boot();
  char buf[64];
  EXPECT_EQ(0, ZETOGlusterConfGet("gluster_id", buf, sizeof(buf)));
  EXPECT_EQ(0, ZETOGlusterNodeRoleGet());
  EXPECT_EQ(-1, ZETOGlusterConfGet(nullptr, buf, sizeof(buf)));
}

// With the .not.dualhead marker, a brick on the expansion unit is not counted.
TEST_F(Volumes, ExpansionUnitBrickCountsOnDualHeadOnly) {
  GlusterNode("1");
  Config().files["/volumeX1/gv1@brick"] = {"brick"};
  Config().tmpMarkers = {".not.dualhead"};
  Boot();
  EXPECT_EQ(0, ZETOVolumeIsUsedByGlusterfs("/volumeX1/a"));
}

// With the .dualhead marker, the same expansion-unit brick counts, so paths on /volumeX1 give 1.
TEST_F(Volumes, ExpansionUnitBrickOnDualHead) {
  GlusterNode("1");
  Config().files["/volumeX1/gv1@brick"] = {"brick"};
  Config().tmpMarkers = {".dualhead"};
  Boot();
  EXPECT_EQ(1, ZETOVolumeIsUsedByGlusterfs("/volumeX1/a"));
}

}  // namespace
