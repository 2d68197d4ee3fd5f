// Whether a volume serves as a brick of the GlusterFS cluster service.
#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_list.h"
#include "lib/storage/zeto_volume.h"

// Returns 1 when the volume root holds a "@brick" entry, 0 when it does not, when this node is not
// a storage node of the service, or when the root is neither internal nor (on dual-head systems
// only) an expansion unit, and a negative value on errors.
int ZETOVolumeIsUsedByGlusterfs(const char* path) {
  if (path == nullptr) {
    ZLOG_ERR("Bad Parameter.");
    return -1;
  }
  const int storageNode = ZETOGlusterIsStorageNode();
  if (storageNode < 0) {
    ZLOG_ERR("Failed to check storage node of glusterservice.");
    // The storage-node check's own negative result is passed through.
    return storageNode;
  }
  if (storageNode == 0) return 0;

  VOL_PATH_ROOT root = {};
  if (ZETOVolumePathRootParse(path, &root) != 0) return -1;
  const bool examined = root.nKind == ZETO_VOL_PATH_INTERNAL ||
                        (root.nKind == ZETO_VOL_PATH_EUNIT && VLIBCSupportDualHead() == 1);
  if (!examined) return 0;

  VLIBCListHolder bricks(1024);
  if (!bricks) {
    ZLOG_ERR("Failed to alloc list.");
    return -1;
  }
  // Only the count matters: any match gives 1; a negative count is returned as the error.
  const int n = VLIBCFileEnumDir(root.szRoot, "@brick", bricks.ptr(), 0);
  if (n < 0) return n;
  return n > 0 ? 1 : 0;
}
