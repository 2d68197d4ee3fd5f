// The pre-update check of a normal run: the patch's version record, room on
// the system partition, the version gate, the model and the volume space.
#pragma once

#include "updater/updater_util.h"

// Result codes of UPDTPreUpdateCheck besides the readers' and the gate's
// error numbers (6 to 10, 13, 20).
enum : int {
  UPDT_PRECHECK_OK = 0,
  UPDT_PRECHECK_ROOT_MOUNT = 5,  // network install: "/tmpRoot" cannot be mounted
  UPDT_PRECHECK_MODEL = 12,      // the patch is for another model
  UPDT_PRECHECK_NO_SPACE = 16,   // system partition or volumes too small
};

// Fixed numbers of the checks.
inline constexpr long long UPDT_SYS_PART_MARGIN_KB = 10240;
inline constexpr unsigned long long UPDT_SYS_PART_RESIZED_KB = 361431;
inline constexpr long long UPDT_PART3_MIN_START = 1333331;  // start must be above
inline constexpr long long UPDT_PART1_RESIZABLE_A = 530082;
inline constexpr long long UPDT_PART1_RESIZABLE_B = 273042;
inline constexpr int UPDT_VOLUME_CHECK_MAX_BUILD = 7277;

#define UPDT_RAID_DEVICE "/dev/md0"
#define UPDT_SYS_DISK "/dev/sda"
#define UPDT_SFDISK_PATH "/sbin/sfdisk"

// Reads the patch from the patch directory of the run settings into *patch
// (zeroed here) and runs every check. 0 or a result code.
int UPDTPreUpdateCheck(int netInstall, UPDT_PATCH_INFO* patch);

// 1 when the system partition can take a patch of extractSize KiB (plus the
// margin), 0 when not or when its size cannot be found.
int UPDTSysPartitionCheck(long long extractSize);
// 1 when the non-RAID system partition counts as enlargeable (partition 3 of
// "/dev/sda" starts above 1333331 and part1Sectors is 530082 or 273042).
int UPDTSysPartitionResizable(long long part1Sectors);
// Size in sectors of partition number of disk ("/dev/sda" or "sda") as
// "/sbin/sfdisk -l -uS -N<number> /dev/<disk>" prints it, or -1. Stores the
// start sector and the type id.
long long RCPartitionConfigs(int number, const char* disk, long long* start, long long* id);
// The volume space check: 0 when an internal volume has more than twice the
// package size free (or there is no internal volume), -1 otherwise.
int CheckPackageSize(long long packageSize);

// The decisions of the checks above, for callers that know the facts
// without the devices (a release tool checking a patch against a described
// appliance):
// 1 when the patch is for the system's model: the first 128 characters of
// the two "unique" values are equal.
int UPDTUniqueMatch(const char* sysUnique, const char* patchUnique);
// 1 when a system partition of capacityKb can take a patch of extractSize
// KiB plus the margin.
int UPDTSysPartitionFits(unsigned long capacityKb, long long extractSize);
// 1 when partition 1 of part1Sectors counts as enlargeable, partition 3
// starting at part3Start.
int UPDTSysPartitionResizableDecide(long long part1Sectors, long long part3Start);

// The volume space check under a name of the caller (used in its log lines).
// *compared (when given) is set to 1 when the check failed after comparing
// volumes, 0 when it failed earlier or succeeded.
int UPDTPackageSizeCheck(const char* checkName, long long packageSize, int* compared);

// Reads the line of partition device devName (e.g. "/dev/sda1") from sfdisk
// output. Two layouts are understood: the appliance's, where the line is
// "device start end sectors id type..." with no header, and the table of
// current util-linux, where a header line beginning "Device" names the
// columns (Device, Boot, Start, End, Sectors, Size, Id, Type) and the line
// follows it. A boot flag "*" after the device is skipped in both. The id is
// hexadecimal and must be followed by a blank (the type's name goes on). Answers the size in
// sectors and stores start and id, or -1 (outputs untouched) when there is
// no such line or it has too few fields.
long long RCPartitionOutputParse(const char* output, const char* devName, long long* start,
                                 long long* id);
// "Insufficient capacity for update. Please make sure the volume has at
// least %.2f MB available." for a package size (KiB) into buf.
void UPDTInsufficientCapacityMsgBuild(long long packageSize, char* buf, std::size_t size);

// The unique check of a small update against the patch in patchDir.
// 0 passed, -1 failed (logged).
int UPDTSmallUpdateUniqueCheck(const char* patchDir);
