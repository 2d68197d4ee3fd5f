// Exit statuses and decisions of the single-purpose run modes (-f, -b, -d,
// -a, -p); the entry points themselves are declared in updater/updater.h.
#pragma once

// Exit statuses of the modes besides 0 and the called operations' own.
enum : int {
  UPDT_MODE_EXIT_CHDIR = 3,       // -f, -b: the patch directory cannot be entered
  UPDT_MODE_EXIT_ROOT_MOUNT = 5,  // -d: the system root partition cannot be mounted
  UPDT_MODE_EXIT_UPGRADE = 21,    // -b: the BIOS upgrade failed
};

// What the -b mode makes of an answer of UPDTBiosUpgrade.
enum : int {
  UPDT_BIOS_MODE_DONE = 0,         // 0 up to date, 1 new ROM placed: exit 0
  UPDT_BIOS_MODE_FAILED = 1,       // -1: nothing placed; roll back, exit 21
  UPDT_BIOS_MODE_COPY_FAILED = 2,  // any other answer (the ROM copy failed): roll
                                   // back with the boot partition mounted, exit 21
};
int UPDTBiosModeOutcome(int biosAnswer);
