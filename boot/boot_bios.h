// BIOS upgrade and rollback, with the RC power switch.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

#define ZETO_BIOS_DEV "/dev/zetobios"
#define ZETO_BIOS_ROM "bios.ROM"
#define ZETO_BIOS_ROM_R2 "bios_r2.ROM"
#define ZETO_BIOS_ROM_OLD "bios.ROM.old"
#define ZETO_UART2_DEV "/dev/ttyS1"
#define ZETO_RCPOWER_MARKER "/var/.updater_enable_rcpower"
#define ZETO_RCPOWER_KEY "enableRCPower"
#define ZETO_SETTINGS_CONF "/etc/zetoinfo.conf"

enum : int {
  ZETO_HW_CMD_RCPOWER_ON = 0x5500,
  ZETO_HW_CMD_RCPOWER_OFF = 0x5600,
};

// Command record of the BIOS device's command ioctl.
struct ZETO_HW_CMD {
  int64_t code;
  int64_t len;
  char data[128];
};
static_assert(sizeof(ZETO_HW_CMD) == 144, "command record is 144 bytes");

#define ZETO_BIOS_IOC_MODEL _IOWR('K', 0xDA, int)          // 0xC0044BDA
#define ZETO_BIOS_IOC_CMD _IOWR('K', 0x01, ZETO_HW_CMD)    // 0xC0904B01

// "/dev/zetobios" opened read-write, or -1.
int VLIBCBiosOpen(void);

// Sends a command to the power-management hardware: the serial line on
// models with "uart2", the BIOS device's command ioctl otherwise.
// 0 or -1; on the ioctl path the ioctl's answer.
int VLIBCHwCommandSend(int code, int len, const char* data);

// Places the ROM for this board on the boot partition when the running build
// needs it. -1 failure, 0 up to date, 1 new ROM placed, or the positive raw
// status of a failed copy. A ROM that was there is kept beside the new one
// as "bios.ROM.old" until the run ends (UPDTBiosRollback puts it back,
// UPDTBiosCommit removes it).
int UPDTBiosUpgrade(void);

// Undoes the upgrade: RC power back off where the setting is "no", the
// marker removed; and, independently, the ROM this process placed taken
// back (the one it replaced put back, or the new one removed; a ROM this
// process did not place stays). 1 when both halves succeeded, else 0.
// Called with the boot partition mounted, or without (then nothing of the
// ROM is touched).
int UPDTBiosRollback(void);

// Ends an upgrade that stays: the replaced ROM kept by UPDTBiosUpgrade is
// removed from the boot partition (mounted and released here). 0, or -1
// when it could not be removed (logged).
int UPDTBiosCommit(void);

// Whether this process placed a new ROM (UPDTBiosUpgrade answered 1 and no
// rollback or commit has ended it yet): 0 none, 1 placed over nothing, 2
// placed with the old ROM kept beside it.
int UPDTBiosPlaced(void);

// ---- Decisions.

constexpr int ZETO_BIOS_LIMIT_QUERY2 = 2656;
constexpr int ZETO_BIOS_LIMIT = 3761;

// The ROM to place. revResult: the revision reader's answer; szRev its text.
// Answers the patch file name, or null (logged by the caller) when the file
// the board needs is missing; *pblR2Missing tells which message applies.
const char* ZETOBiosRomSelect(int revResult, const char* szRev, int blR2Exists, int blRomExists,
                              int* pblR2Missing);

struct ZETO_BIOS_PLAN {
  int limit;
  int blRcPowerOn;  // switch RC power on after the copy
  int blUpgrade;    // build below the limit
};
ZETO_BIOS_PLAN ZETOBiosPlan(int queryAnswer, const char* szHwVersion, int build);

// Fills the ioctl record (data cut to 127 bytes, byte 127 always 0).
void ZETOHwCmdFill(ZETO_HW_CMD* pCmd, int code, int len, const char* data);

// The serial-line bytes of a command, or null for a code without bytes.
const char* ZETOHwCmdSerialBytes(int code);
