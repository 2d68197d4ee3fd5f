// The run settings: one process-wide record, filled while the command line is
// parsed and read by the rest of the run.
#pragma once

#include <cstddef>

struct UPDT_RUN_SETTINGS {
  char szVolume[32];          // target volume, at most 31 bytes, default "/volume1"
  char szPatchDir[256];       // patch directory, at most 255 bytes
  char szLang[8];             // language code, at most 7 bytes, default "enu"
  char szProgPath[1024];      // program path (-p), at most 1023 bytes
  char szRecoverRoot[32];     // recover root (-a), at most 31 bytes
  char szInvokedAs[1024];     // first command-line word, at most 1023 bytes (always set)
  bool blGroupUpdate;         // -g
  bool blDecompress;          // -x
  bool blSuccessS;            // -s: success letter S
  bool blCompatibilityCheck;  // -p
  bool blMigrationBackup;     // -i
  bool blSmallUpdate;         // -r
  bool blOnDiskCheck;         // -d
  bool blRecoverCheck;        // -a
  bool blPreHooks;            // -k pre
  bool blPostHooks;           // -k post
  bool blNetInstall;          // "/initrd" absent
  bool blEmmcBoot;            // support_emmc_boot=yes
};

// The process-wide record.
extern UPDT_RUN_SETTINGS g_updtSettings;

// Resets the record to the defaults of a fresh run (target volume "/volume1",
// language "enu", everything else empty or off). Environment facts are not
// read here.
void UPDTSettingsReset();

// Copies src into a fixed text setting of capacity cap (bytes including the
// NUL), cutting it without a message when it is longer.
void UPDTSettingsCopy(char* dst, std::size_t cap, const char* src);
