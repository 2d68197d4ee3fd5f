// File-system records and mount listings on the simulated appliance: real
// tmpfs, ext2 and ext4 mounts, a read-only volume and a proc mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_fs.h"
#include "sim/sim.h"

namespace {

// Copies a string list into a vector, reading nItem entries through VLIBCListGet.
std::vector<std::string> Items(const VLIBCStrList* l) {
  std::vector<std::string> v;
  for (int i = 0; i < l->nItem; ++i) v.emplace_back(VLIBCListGet(l, i));
  return v;
}

class FsInfo : public zsim::ApplianceTest {
 protected:
  // Only the configuration is set here; each test calls Boot itself to build the appliance from
  // it.
  void SetUp() override {
    auto volume = [](const char* path, std::uint64_t size, zsim::VolumeKind kind, bool readOnly) {
      zsim::VolumeSpec v;
      v.path = path;
      v.sizeBytes = size;
      v.kind = kind;
      v.readOnly = readOnly;
      return v;
    };
    // Two writable tmpfs volumes, one ext4 volume backed by a loop device, and one tmpfs volume
    // remounted read-only once the appliance is filled.
    Config().volumes = {
        volume("/volume1", 64 * zsim::MiB, zsim::VolumeKind::Tmpfs, false),
        volume("/volume2", 64 * zsim::MiB, zsim::VolumeKind::Ext4, false),
        volume("/volumeUSB1/usbshare1", 32 * zsim::MiB, zsim::VolumeKind::Tmpfs, false),
        volume("/volume3", 32 * zsim::MiB, zsim::VolumeKind::Tmpfs, true),
    };
    // The boot partition (zetoboot2) is formatted ext2 and the factory partition (zetoboot1) ext3,
    // which MountExtra mounts at matching paths.
    Config().boot.fsType = "ext2";
    Config().factory.fsType = "ext3";
  }
  // The boot partitions and a proc file system, mounted by the test itself.
  void MountExtra() {
    zsim::MakeDirs("/mnt/ext2");
    zsim::MakeDirs("/mnt/ext3");
    zsim::MakeDirs("/mnt/proc");
    ASSERT_EQ(0, mount("/dev/zetoboot2", "/mnt/ext2", "ext2", 0, nullptr)) << strerror(errno);
    ASSERT_EQ(0, mount("/dev/zetoboot1", "/mnt/ext3", "ext3", 0, nullptr)) << strerror(errno);
    ASSERT_EQ(0, mount("proc", "/mnt/proc", "proc", 0, nullptr)) << strerror(errno);
  }
  void TearDown() override {
    // /mnt/over appears twice because one test stacks two mounts there and each detach removes
    // one. Detaching a point with nothing mounted just fails, and the result is ignored.
    for (const char* m : {"/mnt/ext2", "/mnt/ext3", "/mnt/proc", "/mnt/over", "/mnt/over"}) umount2(m, MNT_DETACH);
    zsim::ApplianceTest::TearDown();
  }
};

TEST_F(FsInfo, TypeAccessDeviceAndSizes) {
  Boot();
  MountExtra();
  // tmpfs and ext2 both come back as ZETO_FS_EXT3 by their file-system magic, while volume2 is
  // ext4 by its type string in the mount table.
  struct Case {
    const char* path;
    int type;
    int access;
  } cases[] = {
      {"/volume1", ZETO_FS_EXT3, ZETO_FS_ACCESS_RW},      // tmpfs: by its magic
      {"/volume2", ZETO_FS_EXT4, ZETO_FS_ACCESS_RW},      // by the type string
      {"/volume3", ZETO_FS_EXT3, ZETO_FS_ACCESS_RO},      // read-only
      {"/mnt/ext2", ZETO_FS_EXT3, ZETO_FS_ACCESS_RW},     // ext2 magic
      {"/mnt/ext3", ZETO_FS_EXT3, ZETO_FS_ACCESS_RW},
  };
  for (const auto& c : cases) {
    FS_INFO* info = nullptr;
    ASSERT_EQ(1, ZETOFSInfoGet(c.path, &info)) << c.path;
    ASSERT_NE(nullptr, info) << c.path;
    EXPECT_STREQ(c.path, info->szPath);
    EXPECT_EQ(c.type, info->nFsType) << c.path;
    EXPECT_EQ(c.access, info->nAccess) << c.path;
    // The device must be the one the mount table lists for this point.
    auto entry = Sim().MountedAt(c.path);
    ASSERT_TRUE(entry.has_value()) << c.path;
    EXPECT_EQ(entry->device, info->szDevice) << c.path;
    struct statfs sfs;
    ASSERT_EQ(0, statfs(c.path, &sfs));
    // Totals are block count times block size, e.g. 16384 blocks of 4096 bytes give 67108864
    // bytes; inode totals are taken as they are.
    EXPECT_EQ(static_cast<unsigned long long>(sfs.f_blocks) * sfs.f_bsize, info->ullTotalBytes) << c.path;
    EXPECT_EQ(static_cast<unsigned long long>(sfs.f_files), info->ullTotalInodes) << c.path;
    EXPECT_GT(info->ullTotalBytes, 0u);
    EXPECT_LE(info->ullAvailBytes, info->ullTotalBytes);
    ZETOFSInfoFree(info);
  }
  EXPECT_STREQ("ext3", ZETOFSTypeName(ZETO_FS_EXT3));
  EXPECT_STREQ("ext4", ZETOFSTypeName(ZETO_FS_EXT4));
  // 4 has no type name and 21 is past ZETO_FS_TYPE_MAX (20); both give the empty string.
  EXPECT_STREQ("", ZETOFSTypeName(4));
  EXPECT_STREQ("", ZETOFSTypeName(21));
}

TEST_F(FsInfo, NotMountedOrUnknownTypeGivesNoRecord) {
  Boot();
  MountExtra();
  zsim::MakeDirs("/volume9");
  // Three cases give no record: a plain directory, a proc mount (a type with no code) and a
  // mounted path written with a trailing slash.
  for (const char* p : {"/volume9", "/mnt/proc", "/volume1/"}) {
    // A non-null start value, so the check proves the call writes null rather than leaving the
    // pointer alone.
    FS_INFO* info = reinterpret_cast<FS_INFO*>(0x1);
    EXPECT_EQ(0, ZETOFSInfoGet(p, &info)) << p;
    EXPECT_EQ(nullptr, info) << p;
  }
}

TEST_F(FsInfo, AllAtOnceInTheOrderOfThePaths) {
  Boot();
  MountExtra();
  VLIBCListHolder paths;
  // Six paths in, four records out: the returned array keeps one slot per path, in the given
  // order, with null where there is no record.
  for (const char* p : {"/mnt/proc", "/volume2", "/nowhere", "/volume1", "/mnt/ext2", "/volumeUSB1/usbshare1"}) {
    VLIBCListAppend(paths.ptr(), p);
  }
  FS_INFO** all = nullptr;
  ASSERT_EQ(4, FSInfoGetAll(paths.get(), &all));  // not proc, not an unmounted path
  ASSERT_NE(nullptr, all);
  const char* expect[] = {nullptr, "/volume2", nullptr, "/volume1", "/mnt/ext2", "/volumeUSB1/usbshare1"};
  for (int i = 0; i < 6; ++i) {
    if (expect[i] == nullptr) {
      EXPECT_EQ(nullptr, all[i]) << i;
    } else {
      ASSERT_NE(nullptr, all[i]) << i;
      EXPECT_STREQ(expect[i], all[i]->szPath);
    }
  }
  // Null slots are passed too, since ZETOFSInfoFree ignores them; the array itself is released
  // with free.
  for (int i = 0; i < 6; ++i) ZETOFSInfoFree(all[i]);
  free(all);
}

TEST_F(FsInfo, LaterMountAtTheSamePointReplacesTheRecord) {
  Boot();
  zsim::MakeDirs("/mnt/over");
  // Two tmpfs mounts are stacked on one point, and the second is read-only.
  ASSERT_EQ(0, mount("first", "/mnt/over", "tmpfs", 0, "size=1m"));
  ASSERT_EQ(0, mount("second", "/mnt/over", "tmpfs", MS_RDONLY, "size=2m"));
  FS_INFO* info = nullptr;
  ASSERT_EQ(1, ZETOFSInfoGet("/mnt/over", &info));
  // The record follows the later, top mount: its source and its read-only access.
  EXPECT_STREQ("second", info->szDevice);
  EXPECT_EQ(ZETO_FS_ACCESS_RO, info->nAccess);
  ZETOFSInfoFree(info);
}

TEST_F(FsInfo, PathEnumByPrefixAndAccess) {
  Boot();
  MountExtra();
  // flags 0 accepts any access, and so does RW | RO. The /mnt/ prefix includes the proc mount,
  // since listing by path does not look at the type.
  struct Case {
    const char* prefix;
    int flags;
    std::vector<std::string> paths;
  } cases[] = {
      {"/volume", ZETO_FS_ENUM_RW, {"/volume1", "/volume2", "/volumeUSB1/usbshare1"}},
      {"/volume", ZETO_FS_ENUM_RO, {"/volume3"}},
      {"/volume", 0, {"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare1"}},
      {"/volume", ZETO_FS_ENUM_RW | ZETO_FS_ENUM_RO, {"/volume1", "/volume2", "/volume3", "/volumeUSB1/usbshare1"}},
      {"/mnt/", 0, {"/mnt/ext2", "/mnt/ext3", "/mnt/proc"}},
      {"/nothing", 0, {}},
  };
  for (const auto& c : cases) {
    VLIBCListHolder l;
    ZETO_FS_PATH_FILTER filter{c.prefix, c.flags};
    ASSERT_EQ(0, ZETOFSPathEnum(&filter, l.ptr()));
    // Filtered results are sorted before comparing, so only the unfiltered listing below checks
    // order.
    std::vector<std::string> got = Items(l.get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(c.paths, got) << c.prefix << " " << c.flags;
  }
  // Without a filter: every mount point, in the order of the mount table.
  VLIBCListHolder all;
  ASSERT_EQ(0, ZETOFSPathEnum(nullptr, all.ptr()));
  std::vector<std::string> expect;
  // The expected unfiltered list is the simulator's view of the mount table, in order, without
  // aufs entries.
  for (const auto& m : Sim().Mounts()) {
    if (m.type != "aufs") expect.push_back(m.mountPoint);
  }
  EXPECT_EQ(expect, Items(all.get()));

  // Flags 1 is ZETO_FS_ENUM_RW; both a null list address and a null list make the call fail.
  ZETO_FS_PATH_FILTER filter{"/volume", 1};
  EXPECT_EQ(-1, ZETOFSPathEnum(&filter, nullptr));
  VLIBCStrList* none = nullptr;
  EXPECT_EQ(-1, ZETOFSPathEnum(&filter, &none));
}

TEST_F(FsInfo, AvailableSize) {
  Boot();
  struct statfs sfs;
  ASSERT_EQ(0, statfs("/volume1", &sfs));
  // The expected value is computed the same way: user-available blocks times block size.
  const unsigned long long avail = static_cast<unsigned long long>(sfs.f_bavail) * sfs.f_bsize;
  EXPECT_EQ(avail, ZETOFSGetFSAvailSize("/volume1"));
  // A fresh 64 MiB tmpfs volume should have more than 60 MiB free.
  EXPECT_GT(avail, 60 * zsim::MiB);
  EXPECT_EQ(0u, ZETOFSGetFSAvailSize("/no/such/path"));
  EXPECT_EQ(0u, ZETOFSGetFSAvailSize(nullptr));
}

TEST_F(FsInfo, BadArguments) {
  Boot();
  FS_INFO* info = nullptr;
  // A non-null dummy, so the null path list is the only bad argument of that call.
  FS_INFO** all = reinterpret_cast<FS_INFO**>(0x1);
  VLIBCListHolder paths;
  EXPECT_EQ(-1, ZETOFSInfoGet(nullptr, &info));
  EXPECT_EQ(-1, ZETOFSInfoGet("/volume1", nullptr));
  EXPECT_EQ(-1, FSInfoGetAll(nullptr, &all));
  EXPECT_EQ(-1, FSInfoGetAll(paths.get(), nullptr));
  // Each rejected call logs a message; these two texts must reach the appliance's syslog.
  EXPECT_TRUE(Sim().SyslogContains("null input found in FSInfoGetAll()"));
  EXPECT_TRUE(Sim().SyslogContains("bad parameter"));
  // Must return without effect.
  ZETOFSInfoFree(nullptr);
}

}  // namespace
