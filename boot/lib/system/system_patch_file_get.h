// Image files of a patch directory.
#pragma once

#include <cstddef>

#define ZETO_PATCH_NAME_SLOT 64

// Lists the regular files of szDir (directory order), leaving out "hda1.tgz",
// "indexdb.txz", "zetohdpack_img.txz", "checksum.zeto", "Orvane.sig" and
// "RedBoot.msys", into slots of 64 bytes. rgszPathInfo points to cbPathInfo
// bytes of slots; *pCount receives the number stored.
// 0; -1 bad parameter; -5 the directory cannot be opened; -7 the slots are
// full (those stored so far stay).
int VLIBCSystemPatchFileGet(const char* szDir, char (*rgszPathInfo)[ZETO_PATCH_NAME_SLOT],
                            std::size_t cbPathInfo, int* pCount);
