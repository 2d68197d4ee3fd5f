// The volume table grammar, the order of rows and the filter protocol, on
// tables written to a scratch file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/storage/zeto_volume.h"

namespace {

// Expected outcome of parsing one line: rc is the return code, and the four codes are checked only
// when rc is 0, so failing cases leave them at 0.
struct RowCase {
  const char* name;
  const char* line;
  int rc;
  int status, task, location, cnr;
};

// Status and task words fall back to 1 unless they exactly match "crashed" and "building", and an
// unknown container word gives 8, so "CRASHED Building ... CNR-CROSS" still parses as 1, 1, 1, 8.
// Location words have no fallback: "loc-cloud" or "LOC-INTERNAL" reject the line, as does any
// column count other than six. Runs of spaces and tabs act as one separator, and a trailing
// newline is no extra column.
const RowCase kRowCases[] = {
    {"internal healthy", "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n", 0, 1, 1,
     1, 2},
    {"crashed and building", "/dev/md2 /volume2 crashed building loc-internal cnr-cross", 0, 2, 2, 1, 1},
    {"expansion unit", "/dev/md3\t/volumeX1\tdegraded\tsyncing\tloc-eunit\tcnr-eunit\n", 0, 1, 1, 2, 4},
    {"usb, other container word", "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-usb", 0, 1,
     1, 4, 8},
    {"esata", "/dev/sdr1   /volumeSATA1/satashare  normal none  loc-esata  whatever", 0, 1, 1, 8, 8},
    {"words are case-sensitive", "/dev/md2 /volume2 CRASHED Building loc-internal CNR-CROSS", 0, 1, 1,
     1, 8},
    {"five columns", "/dev/md2 /volume2 normal none loc-internal\n", -1, 0, 0, 0, 0},
    {"seven columns", "/dev/md2 /volume2 normal none loc-internal cnr-internal extra\n", -1, 0, 0, 0,
     0},
    {"bad location word", "/dev/md2 /volume2 normal none loc-cloud cnr-internal\n", -1, 0, 0, 0, 0},
    {"location word case", "/dev/md2 /volume2 normal none LOC-INTERNAL cnr-internal\n", -1, 0, 0, 0, 0},
    {"empty line", "\n", -1, 0, 0, 0, 0},
};

class RowParse : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowParse, Columns) {
  const RowCase& c = GetParam();
  VOL_TAB_ROW row;
  // The case name goes with every failure message, since the parameter index alone would not say
  // which line failed.
  EXPECT_EQ(c.rc, ZETOVolumeTableRowParse(c.line, &row)) << c.name;
  if (c.rc != 0) return;
  EXPECT_EQ(c.status, row.nStatus) << c.name;
  EXPECT_EQ(c.task, row.nTask) << c.name;
  EXPECT_EQ(c.location, row.nLocation) << c.name;
  EXPECT_EQ(c.cnr, row.nCnrType) << c.name;
  // A parsed row stands alone: its link is left null before it joins any list.
  EXPECT_EQ(nullptr, row.pNext);
}

INSTANTIATE_TEST_SUITE_P(Table, RowParse, ::testing::ValuesIn(kRowCases));

// A plain row keeps both texts whole; a second row with an over-long device path checks the cut.
TEST(RowParseColumns, TextsAreKeptAndCut) {
  VOL_TAB_ROW row;
  ASSERT_EQ(0, ZETOVolumeTableRowParse("/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal",
                                       &row));
  EXPECT_STREQ("/dev/vg1/volume_1", row.szDevPath);
  EXPECT_STREQ("/volume1", row.szMountPoint);

  // A 205-character device path: the 128-byte field keeps the first 127 characters and the
  // terminator, and the parse still succeeds.
  std::string longDev = "/dev/" + std::string(200, 'd');
  std::string line = longDev + " /volume1 normal none loc-internal cnr-internal";
  ASSERT_EQ(0, ZETOVolumeTableRowParse(line.c_str(), &row));
  EXPECT_EQ(longDev.substr(0, 127), row.szDevPath);
}

TEST(RowParseColumns, BadLocationRecordsVoltabError) {
  VOL_TAB_ROW row;
  // Clearing the error record first makes the check see the code this parse records, not one left
  // by an earlier test.
  VLIBC_SET_ERR(VLIBC_ERR_NONE);
  EXPECT_EQ(-1, ZETOVolumeTableRowParse("/dev/md2 /volume2 normal none loc-x cnr-internal", &row));
  EXPECT_EQ(VLIBC_ERR_VOLTAB, VLIBCErrGet());
}

// A table in a scratch file.
class TableFile : public ::testing::Test {
 protected:
  // mkstemp only supplies a unique file here; the descriptor is closed because Write reopens the
  // file by path.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "voltab.XXXXXX";
    // mkstemp replaces the XXXXXX in place, which needs the string's writable buffer.
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  // Frees whatever the last enumeration left (null is accepted) and deletes the scratch file,
  // which a test may already have removed.
  void TearDown() override {
    ZETOVolumeTableFree(rows_);
    std::remove(path_.c_str());
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before Enum reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  // Rows are put in front of whatever rows_ already holds, so a second call without freeing and
  // nulling rows_ would mix both results.
  int Enum(const VOL_TAB_FILTER* filter) { return ZETOVolumeTableEnumPath(path_.c_str(), &rows_, filter); }
  std::vector<std::string> MountPoints() const {
    std::vector<std::string> out;
    // Follows list order, which is the reverse of file order.
    for (const VOL_TAB_ROW* r = rows_; r; r = r->pNext) out.push_back(r->szMountPoint);
    return out;
  }

  std::string path_;
  VOL_TAB_ROW* rows_ = nullptr;
};

// Seven lines, of which four are valid rows. The three bad ones are skipped without failing the
// enumeration, and the last line is read although it has no newline.
const char kTable[] =
    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
    "/dev/md3 /volume2 normal none loc-internal\n"  // five columns
    "/dev/sdq1 /volumeUSB1/usbshare1 normal none loc-usb cnr-usb\n"
    "/dev/md4 /volume3 normal none loc-moon cnr-internal\n"  // bad location
    "/dev/md5 /volumeX1 normal none loc-eunit cnr-eunit\n"
    "/dev/md6 /volume4 normal none loc-internal cnr-internal extra\n"  // seven columns
    "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-esata";  // no final newline

// Valid rows come back last-first: file order volume1, USB, X1, SATA becomes SATA, X1, USB,
// volume1.
TEST_F(TableFile, ValidRowsLastFirstBadRowsSkipped) {
  Write(kTable);
  ASSERT_EQ(0, Enum(nullptr));
  EXPECT_EQ((std::vector<std::string>{"/volumeSATA1/satashare", "/volumeX1", "/volumeUSB1/usbshare1",
                                      "/volume1"}),
            MountPoints());
}

TEST_F(TableFile, LocationFilterKeepsTheMask) {
  Write(kTable);
  // Mask 1 | 2 = 3 keeps the internal and expansion-unit rows.
  int mask = ZETO_VOL_LOC_INTERNAL | ZETO_VOL_LOC_EUNIT;
  // The filter holds the address of mask, so changing mask later changes what the same filter
  // keeps.
  const VOL_TAB_FILTER filter = {ZETOVolumeLocationFilter, &mask};
  ASSERT_EQ(0, Enum(&filter));
  EXPECT_EQ((std::vector<std::string>{"/volumeX1", "/volume1"}), MountPoints());

  ZETOVolumeTableFree(rows_);
  rows_ = nullptr;
  // Mask 4 | 8 = 12 now keeps only the USB and eSATA rows.
  mask = ZETO_VOL_LOC_USB | ZETO_VOL_LOC_ESATA;
  ASSERT_EQ(0, Enum(&filter));
  EXPECT_EQ((std::vector<std::string>{"/volumeSATA1/satashare", "/volumeUSB1/usbshare1"}), MountPoints());
}

TEST_F(TableFile, LocationFilterWithoutContextOrRow) {
  VOL_TAB_ROW row = {};
  row.nLocation = ZETO_VOL_LOC_INTERNAL;
  int mask = ZETO_VOL_LOC_INTERNAL;
  // Called directly on a zeroed row with only its location set; no table is read.
  EXPECT_EQ(ZETO_VOLTAB_TAKE, ZETOVolumeLocationFilter(&row, &mask));
  mask = ZETO_VOL_LOC_USB;
  EXPECT_EQ(ZETO_VOLTAB_DROP, ZETOVolumeLocationFilter(&row, &mask));
  EXPECT_EQ(ZETO_VOLTAB_DROP, ZETOVolumeLocationFilter(&row, nullptr));
  EXPECT_EQ(ZETO_VOLTAB_FAIL, ZETOVolumeLocationFilter(nullptr, &mask));
}

// Scripted filter: answers[i] for the i-th valid row.
struct Script {
  // answers[i] is returned for the i-th call; seen records the mount point of each row passed in.
  std::vector<int> answers;
  std::vector<std::string> seen;
};
int Scripted(const VOL_TAB_ROW* row, void* ctx) {
  auto* s = static_cast<Script*>(ctx);
  s->seen.push_back(row->szMountPoint);
  // at() throws when the filter is called more often than scripted, so extra calls fail the test.
  return s->answers.at(s->seen.size() - 1);
}

TEST_F(TableFile, FilterProtocol) {
  // Status, task and container words are nonsense yet accepted; only the location word must be
  // exact.
  Write(
      "/dev/a /volume1 n n loc-internal c\n"
      "/dev/b /volume2 n n loc-internal c\n"
      "/dev/c /volume3 n n loc-internal c\n"
      "/dev/d /volume4 n n loc-internal c\n");
  {  // 1 drops, 0 keeps, 2 keeps and stops
    // Trace: volume1, answered 1, is dropped; volume2, answered 0, is kept; volume3, answered 2,
    // is kept and reading stops. So volume4 is never seen and the list is volume3, volume2.
    Script s{{1, 0, 2, 0}, {}};
    const VOL_TAB_FILTER f = {Scripted, &s};
    ASSERT_EQ(0, Enum(&f));
    EXPECT_EQ((std::vector<std::string>{"/volume1", "/volume2", "/volume3"}), s.seen);
    EXPECT_EQ((std::vector<std::string>{"/volume3", "/volume2"}), MountPoints());
    ZETOVolumeTableFree(rows_);
    rows_ = nullptr;
  }
  {  // 3 fails the enumeration and frees what was kept
    // Trace: volume1 and volume2 are kept, then volume3 answers 3. The call answers -1, and the
    // two kept rows are freed, leaving rows_ null.
    Script s{{0, 0, 3, 0}, {}};
    const VOL_TAB_FILTER f = {Scripted, &s};
    EXPECT_EQ(-1, Enum(&f));
    EXPECT_EQ(3u, s.seen.size());
    EXPECT_EQ(nullptr, rows_);
  }
}

TEST_F(TableFile, MissingOrEmptyTable) {
  // A non-null value that the call must hand back untouched when the table file is missing.
  VOL_TAB_ROW* sentinel = reinterpret_cast<VOL_TAB_ROW*>(0x1);
  std::remove(path_.c_str());
  VOL_TAB_ROW* out = sentinel;
  EXPECT_EQ(0, ZETOVolumeTableEnumPath(path_.c_str(), &out, nullptr));
  EXPECT_EQ(sentinel, out);  // left unchanged

  // An existing empty file also succeeds, with no rows.
  Write("");
  ASSERT_EQ(0, Enum(nullptr));
  EXPECT_EQ(nullptr, rows_);

  // Without a place to put the rows the call fails.
  EXPECT_EQ(-1, ZETOVolumeTableEnumPath(path_.c_str(), nullptr, nullptr));
}

}  // namespace
