// The post-action of an update (phase C): the System Migration copy of the
// boot images on the system root partition, the staging of the system
// archive and the package images on the target volume for the next boot,
// and the PostgreSQL dump of old builds. Also the removal of what the staging
// put on the target volume, which the rollback of the update uses too.
#pragma once

#include <string>
#include <string_view>

#include "updater/updater_util.h"

// Staged names, directly in the target volume directory.
#define UPDT_STAGED_TAR "ZetoUpgrade.tar"
#define UPDT_STAGED_TGZ "ZetoUpgrade.tar.gz"
#define UPDT_STAGED_PACKAGES "ZetoUpgradePackages"
#define UPDT_STAGED_INDEXDB "ZetoUpgradeIndexdb.txz"
#define UPDT_STAGED_HDPACK "ZetoUpgradeZetohdpackImg.txz"
// Their sources in the patch directory.
#define UPDT_PATCH_ARCHIVE "hda1.tgz"
#define UPDT_PATCH_PACKAGES "packages"
#define UPDT_PATCH_INDEXDB "indexdb.txz"
#define UPDT_PATCH_HDPACK "zetohdpack_img.txz"
// Notes of what the staging moved out of the patch directory (under it).
#define UPDT_MOVE_NOTES ".staged"

// The System Migration copy: "/.zeto/patch" of the system root partition,
// reached through its mount at ZETO_ROOT_MNT ("/tmpRoot"), and the manifest
// gathered for it.
#define UPDT_MIGRATION_SUBDIR "/.zeto/patch"
#define UPDT_RECOVER_MANIFEST "/tmp/checksum.zeto.recover"

#define UPDT_PGDUMP_SCRIPT "/tmp/.@DDPGDUMP.sh"
#define UPDT_XZ_PATH "/usr/bin/xz"

// Builds up to this one dump their PostgreSQL databases before the update.
inline constexpr int UPDT_PGDUMP_MAX_BUILD = 5873;
// Margin added to the staging's space need, KiB.
inline constexpr long long UPDT_STAGE_MARGIN_KB = 10240;
// Names the System Migration copy takes at most.
inline constexpr int UPDT_MIGRATION_MAX_FILES = 32;

// Exit codes of a failed post-action (letter C, with rollback).
enum : int {
  UPDT_POST_MIGRATION_FAILED = 61,  // System Migration copy failed on a dual-head model
  UPDT_POST_STAGING_FAILED = 26,    // the system archive could not be staged
};

// The post-action, run in the patch directory. patch: the record the
// pre-update check filled (its sizes decide how the archive is staged; it
// may be null when the run stages nothing, i.e. small or group updates).
// 0: everything done, progress C 100 written and the dump step run;
// otherwise UPDT_POST_MIGRATION_FAILED or UPDT_POST_STAGING_FAILED, for the
// caller's rollback (the staged files are already removed after a staging
// failure).
int UPDTPostAction(const UPDT_PATCH_INFO* patch);

// Removes the staged files from the target volume (each only if it exists):
// ZetoUpgrade.tar, ZetoUpgrade.tar.gz, the tree ZetoUpgradePackages,
// ZetoUpgradeIndexdb.txz, ZetoUpgradeZetohdpackImg.txz. What a run of this
// patch moved out of the patch directory (noted under "<patch>/.staged")
// is the only copy of it: it goes back into the patch directory instead.
// The staged "checksum.zeto" stays. Failures are logged and skipped.
void UPDTCleanStagedFiles();

// ---- The steps of the post-action, each usable on its own.

// The System Migration copy of the patch's image files (the current
// directory is the patch directory). 0 when made or not due on this model
// ("plugbox"), -1 when it failed. "/tmpRoot" is unmounted again on every path.
int UPDTMigrationBackup();

// Stages "hda1.tgz" on the target volume, moved or decompressed, and writes
// its one-line manifest there; first everything staged before is cleaned
// away (UPDTCleanStagedFiles). 0 (also when the patch brings no archive) or
// -1, also when the patch's manifest or version record says it brings one
// and it is nowhere to be found.
int UPDTStageSystemArchive(const UPDT_PATCH_INFO* patch);

// Moves "packages", "indexdb.txz" and "zetohdpack_img.txz" to their staged
// names when the patch has them (each move noted first); failures are only
// logged.
void UPDTStagePackages();

// Writes, runs and removes the PostgreSQL dump script on builds up to 5873;
// on later builds removes a stale script. Never fails the run.
void UPDTPgsqlDumpStep();

// ---- Decisions, without I/O.

enum : int {
  UPDT_STAGE_MOVE = 0,        // move hda1.tgz as ZetoUpgrade.tar.gz
  UPDT_STAGE_DECOMPRESS = 1,  // decompress it to ZetoUpgrade.tar
};

// Sum of the four size figures of the patch, KiB.
long long UPDTStageRequiredKB(const UPDT_PATCH_INFO& patch);

// How to stage: with decompress (-x) always UPDT_STAGE_DECOMPRESS;
// otherwise decompress only when the space need is positive, the target
// volume's statfs worked and freeKB >= requiredKB + 10240. Logs "Bad
// parameters %lld" or "Require %llu KB > free space %llu KB" when it chooses
// the move for those reasons (the statfs failure is the caller's to log).
int UPDTStageMethodChoose(bool decompress, long long requiredKB, bool statfsOk,
                          unsigned long long freeKB);

// Progress value while the output holds outputBytes of an archive expected
// to decompress to extractSizeKB: trunc(0.7 * trunc(outputKB * 100 /
// extractSizeKB)), never above 70; 0 when the expected size is not positive.
int UPDTDecompressProgress(long long outputBytes, long long extractSizeKB);

// 1 when the running build must dump its databases (build <= 5873).
int UPDTPgsqlDumpDue(long buildNumber);

// The dump script, exactly 431 bytes.
std::string_view UPDTPgsqlDumpScriptText();

// The command lines of the staging for a patch directory and a target volume
// (paths quoted for the shell).
std::string UPDTDecompressCmdBuild(const char* patchDir, const char* volume);
std::string UPDTMoveCmdBuild(const char* patchDir, const char* srcName, const char* volume,
                             const char* dstName);
