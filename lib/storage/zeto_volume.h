// The volume table published by the storage service, volume paths, volume
// records with their mount state and space, and the GlusterFS brick test.
#pragma once

#define ZETO_VOLTAB_PATH "/run/zetostorage/volumetab"
#define ZETO_GLUSTER_CONF_PATH "/var/packages/ScaleFold/etc/zetogluster.conf"

// Status and task of a volume table row.
enum : int {
  ZETO_VOL_STATUS_NORMAL = 1,
  ZETO_VOL_STATUS_CRASHED = 2,  // "crashed"
  ZETO_VOL_TASK_NONE = 1,
  ZETO_VOL_TASK_BUILDING = 2,   // "building"
};

// Container type of a row.
enum : int {
  ZETO_VOL_CNR_CROSS = 1,     // "cnr-cross"
  ZETO_VOL_CNR_INTERNAL = 2,  // "cnr-internal"
  ZETO_VOL_CNR_EUNIT = 4,     // "cnr-eunit"
  ZETO_VOL_CNR_OTHER = 8,     // any other word
};

// Location of a row (bit values; masks are sums) and kind of a volume path
// (the same bits plus Gluster).
enum : int {
  ZETO_VOL_LOC_INTERNAL = 1,  // "loc-internal"
  ZETO_VOL_LOC_EUNIT = 2,     // "loc-eunit"
  ZETO_VOL_LOC_USB = 4,       // "loc-usb"
  ZETO_VOL_LOC_ESATA = 8,     // "loc-esata"

  ZETO_VOL_PATH_INTERNAL = 1,  // "/volume" and a number
  ZETO_VOL_PATH_EUNIT = 2,     // "/volumeX" and a number
  ZETO_VOL_PATH_USB = 4,       // "/volumeUSB"
  ZETO_VOL_PATH_ESATA = 8,     // "/volumeSATA"
  ZETO_VOL_PATH_GLUSTER = 64,  // "/volumeGluster"
};

// One valid row of the volume table.
struct VOL_TAB_ROW {
  char szDevPath[128];     // column 1, up to 127 characters
  char szMountPoint[128];  // column 2, up to 127 characters
  int nStatus;             // ZETO_VOL_STATUS_*
  int nTask;               // ZETO_VOL_TASK_*
  int nCnrType;            // ZETO_VOL_CNR_*
  int nLocation;           // ZETO_VOL_LOC_*
  VOL_TAB_ROW* pNext;
};

// Answers of a volume table filter.
enum : int {
  ZETO_VOLTAB_TAKE = 0,       // keep the row
  ZETO_VOLTAB_DROP = 1,       // drop the row
  ZETO_VOLTAB_TAKE_STOP = 2,  // keep the row and stop reading
  ZETO_VOLTAB_FAIL = 3,       // stop; the enumeration fails
};

// A filter: callback(row, context) answering one of ZETO_VOLTAB_*.
typedef int (*ZETO_VOLTAB_FILTER_FUNC)(const VOL_TAB_ROW* row, void* ctx);
struct VOL_TAB_FILTER {
  ZETO_VOLTAB_FILTER_FUNC pfnFilter;  // null: every row is kept
  void* pCtx;
};

// Reads ZETO_VOLTAB_PATH. The kept rows, last row of the file first, are put
// in front of *ppRows (start from null). A missing table answers 0 and leaves
// *ppRows as it is. filter null: every valid row is kept. 0 or -1 (rows of a
// failed call are freed).
int ZETOVolumeTableEnum(VOL_TAB_ROW** ppRows, const VOL_TAB_FILTER* filter);
// The same on a table at another path.
int ZETOVolumeTableEnumPath(const char* path, VOL_TAB_ROW** ppRows, const VOL_TAB_FILTER* filter);
// Parses one table line (six columns separated by space, tab or newline) into
// a zeroed row. 0, or -1 when the line is not a valid row (0xF100 for a bad
// column, nothing recorded for a wrong column count).
int ZETOVolumeTableRowParse(const char* line, VOL_TAB_ROW* row);
// The standard filter; ctx points to an int location mask. DROP when the
// row's location is not in the mask or ctx is null, TAKE when it is, FAIL for
// a null row.
int ZETOVolumeLocationFilter(const VOL_TAB_ROW* row, void* ctx);
// Frees every row of the list; null is accepted.
void ZETOVolumeTableFree(VOL_TAB_ROW* rows);

// A parsed volume path.
struct VOL_PATH_INFO {
  int nNumber;  // volume number (0 when the path carries none)
  int nKind;    // ZETO_VOL_PATH_*
};

// The root of the volume a path lies on.
struct VOL_PATH_ROOT {
  char szRoot[128];
  int nKind;  // ZETO_VOL_PATH_*
};

// 1 parsed, 0 not a supported volume path, -1 bad parameter (0x0D00).
int ZETOVolumePathParse(const char* path, VOL_PATH_INFO* info);
// 0, or -1 for a bad parameter (0x0D00) or a path on no volume root.
int ZETOVolumePathRootParse(const char* path, VOL_PATH_ROOT* root);

// One volume record.
struct VOL_INFO {
  int nNumber;                       // from the mount point
  int nKind;                         // ZETO_VOL_PATH_* of the mount point
  int nCnrType;                      // from the row
  int nFsType;                       // ZETO_FS_* (zeto_fs.h); -1 when not mounted
  char szDevPath[32];                // from the row, cut to 31 characters
  int nMounted;                      // 1 when a file-system record exists
  char szMountPoint[32];             // from the row, cut to 31 characters
  unsigned long long ullAvailBytes;  // 0 when not mounted
  unsigned long long ullTotalBytes;  // 0 when not mounted
  int nWritable;                     // mounted, not crashed, not read-only/corrupt
  VOL_INFO* pNext;
};

// Flags of the record-list functions.
enum : int {
  ZETO_VOL_KEEP_GLUSTER_BRICK = 1,  // keep volumes that are GlusterFS bricks
};

// Appends one record per row (in row order) behind the last record of *ppList.
// single: stop after the first record built. 0 or -1 (nothing appended).
int ZETOVolumeInfoListBuild(VOL_INFO** ppList, const VOL_TAB_ROW* rows, int single, int flags);
// Records of the internal and expansion-unit volumes sorted by number; null
// (empty) on failure with 0xF100 or 0x8300 in the error record.
VOL_INFO* ZETOVolumeInfoEnum(int single, int flags);
// Records of the locations in mask (0 means 1; 1 or 2 both give internal and
// expansion-unit volumes, sorted; 4 and 8 append USB/eSATA volumes).
VOL_INFO* ZETOVolumeAllEnum(int single, int mask, int flags);
// Frees every record of the list; null is accepted.
void ZETOVolumeInfoListFree(VOL_INFO* list);

// 1 when the volume holding path is a GlusterFS brick, 0 not, -1 failure.
int ZETOVolumeIsUsedByGlusterfs(const char* path);

// Key of ZETO_GLUSTER_CONF_PATH as VLIBCFileGetKeyValue reads it (buffer
// zeroed first); a missing file answers 0.
int ZETOGlusterConfGet(const char* key, char* buffer, int size);
// "role" of the node settings: 1..15, 0 (no role or out of range), or -1.
int ZETOGlusterRoleGet();
// Role of this machine in the cluster: 0 unless "join_kvx_cms" is yes and
// "gluster_id" is set; otherwise ZETOGlusterRoleGet().
int ZETOGlusterNodeRoleGet();
// 1 when the node role shares a bit with mask, 0 when not or no role, -1.
int ZETOGlusterIsRole(int mask);
// ZETOGlusterIsRole(1).
int ZETOGlusterIsStorageNode();
