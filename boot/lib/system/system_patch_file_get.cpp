// Image files of a patch directory.
#include "boot/lib/system/system_patch_file_get.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <memory>

#include "lib/core/vlibc_error.h"

namespace {

const char* const kExcluded[] = {"hda1.tgz",   "indexdb.txz", "zetohdpack_img.txz",
                                 "checksum.zeto", "Orvane.sig", "RedBoot.msys"};

bool IsExcluded(const char* name) {
  for (const char* e : kExcluded) {
    if (strcmp(name, e) == 0) return true;
  }
  return false;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int VLIBCSystemPatchFileGet(const char* szDir, char (*rgszPathInfo)[ZETO_PATCH_NAME_SLOT],
                            std::size_t cbPathInfo, int* pCount) {
  if (szDir == nullptr || rgszPathInfo == nullptr || pCount == nullptr || cbPathInfo == 0) {
    ZLOG_ERR("parameter cannot be NULL");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(szDir));
  if (!dir) {
    ZLOG_ERR("failed to open %s directory", szDir);
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -5;
  }
  int count = 0;
  *pCount = 0;
  while (struct dirent* ent = readdir(dir.get())) {
    bool regular = ent->d_type == DT_REG;
    if (ent->d_type == DT_UNKNOWN) {
      // File systems that do not report the type: look the entry up.
      struct stat st;
      regular = fstatat(dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (!regular || IsExcluded(ent->d_name)) continue;
    if (strlen(ent->d_name) >= ZETO_PATCH_NAME_SLOT) {
      // A cut name would name another file.
      ZLOG_ERR("file name too long, skipped: %s", ent->d_name);
      continue;
    }
    // The next slot must fit whole (a capacity that is not a multiple of 64
    // leaves a part slot that is never written).
    if (cbPathInfo < ((std::size_t)count + 1) * ZETO_PATCH_NAME_SLOT) {
      ZLOG_ERR("not enough space for rgszPathInfo[][]");
      return -7;
    }
    snprintf(rgszPathInfo[count], ZETO_PATCH_NAME_SLOT, "%s", ent->d_name);
    ++count;
    *pCount = count;
  }
  return 0;
}
