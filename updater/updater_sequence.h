// The normal update run: phases A (analysis), P (boot partition) and C
// (post-action), the rollback and the two epilogues. The run itself is
// UPDTRunUpdate (updater/updater.h); this header holds its decisions and
// the steps that tests reach on their own.
#pragma once

#include <string>

#define UPDT_PATCH_DEFAULT_SUBDIR "upd@te"
#define UPDT_MANUTIL_NAME "updater_manutil"
#define UPDT_NOFLASH_MARKER "noflashupdate"
#define UPDT_BOOTLOADER_SCRIPT "uboot_do_upd.sh"
#define UPDT_FACTORY_MARKER ".update_zetoboot1"

// Verification rounds of the boot images, the pause before each, and the
// pause after a new BIOS image, in seconds.
inline constexpr int UPDT_VERIFY_ROUNDS = 5;
inline constexpr int UPDT_VERIFY_PAUSE_SECONDS = 5;
inline constexpr int UPDT_BIOS_PAUSE_SECONDS = 5;
// Attempts of the special factory update of a group update.
inline constexpr int UPDT_SPECIAL_FACTORY_ATTEMPTS = 5;

// The patch directory of a run started as invokedAs (the first command-line
// word): everything before its last "/", or "<volume>/upd@te" when it has no
// "/". "/updater" gives the empty text (which cannot be entered).
std::string UPDTPatchDirDerive(const char* invokedAs, const char* volume);

// 1 when a failure "with rollback" rolls back: neither the no-rollback flag
// (phase P skipped) nor a group update.
int UPDTRollbackDue(bool noRollback, bool groupUpdate);

// The special factory update of a group update: rd.gz, zImage and
// EFI/boot/grub.conf copied onto the factory partition, five attempts.
// 0 or -1 (logged). Runs in the patch directory.
int UPDTSpecialFactoryUpdate();

