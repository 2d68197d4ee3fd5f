// Boot loader, EFI files and factory partition upgrade.
#pragma once

#define ZETO_HW_VERSION_FILE "/proc/sys/kernel/zeto_hw_version"

// Result mask of UPDTBootLoaderUpgrade.
enum : int {
  ZETO_BOOT1_GRUB = 1,     // GRUB and the "EFI/boot/" manifest rewritten
  ZETO_BOOT1_STARTUP = 2,  // EFI startup script and the top manifest
  ZETO_BOOT1_FVUPDATE = 4, // flash image updater and the top manifest
};

// First line of the hardware version file, cut at the first "-j". The
// buffer is cleared first. 0, or -1 (null buffer, no file, empty file).
int VLIBCHwVersionGet(char* szBuf, int cbBuf);

// Upgrades what is due on the factory partition (mounting and unmounting it
// itself). The result mask, 0 (nothing due or nothing possible) or -1.
int UPDTBootLoaderUpgrade(void);

// UPDTBootLoaderUpgrade with verification, up to five attempts. 0; 21 when
// the factory partition could not be verified or mounted for verification;
// or the negative answer of the last attempt. *pblGroupFail is set to 1 only
// when a group update gives up after a failed verification.
int UPDTFactoryUpgrade(int* pblGroupFail);

// ---- Decisions.

constexpr int ZETO_GRUB_BUILD_LIMIT = 5599;
constexpr int ZETO_STARTUP_BUILD_LIMIT = 2216;
constexpr int ZETO_FVUPDATE_BUILD_LIMIT = 3761;
constexpr int ZETO_GRUB_VERSION_UNKNOWN_OLD = 9999;  // installed, unknown
constexpr int ZETO_GRUB_VERSION_UNKNOWN_NEW = -1;    // new, unknown

// A GRUB version text: its decimal value when in 1..99, else fallback.
int ZETOGrubVersionParse(const char* szText, int fallback);

// 1 when the hardware version begins with a model that takes the flash image
// updater ("AX310+", "AX310rp+", "AX620+", "AX620rp+").
int ZETOFvUpdateModel(const char* szHwVersion);

struct ZETO_BOOT1_FACTS {
  int build;           // the running system's build number
  int blGrubFile;      // "ZetoBootLoader.efi" in the patch
  int blStartupFile;   // "startup.nsh" in the patch
  int blFvUpdateFile;  // "FvUpdateSpi.efi" in the patch
  const char* szHwVersion;
  int installedGrub;   // 5599 when the patch has no boot loader
  int newGrub;
};
struct ZETO_BOOT1_PLAN {
  int blGrub;
  int blStartup;
  int blFvUpdate;
};
ZETO_BOOT1_PLAN ZETOBootLoaderPlan(const ZETO_BOOT1_FACTS& facts);
