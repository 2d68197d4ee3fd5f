// Start-up, command line and dispatch of the updater.
#include "updater/updater.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/proc_child.h"
#include "lib/core/shell_quote.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "updater/updater_progress.h"
#include "updater/updater_settings.h"

namespace {
// Option letters for getopt: a colon after a letter means it takes an argument, so -v, -r, -d, -a,
// -f, -b, -k and -l need one, and -h, -g, -x, -s, -p and -i stand alone.
constexpr char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
constexpr char kInitrd[] = "/initrd";
constexpr char kDisableNcq[] = "/usr/zeto/etc/rc.d/J30DisableNCQ.sh";
// UPDTPrintUsage takes the banner's year from the last word of this text.
constexpr char kBuildDate[] = "Jun 29 2017";

// The banner's two texts are kept in the binary with every character
// lowered by a fixed amount and restored one by one when printed.
template <std::size_t N>
struct Scrambled {
  // N counts the literal's terminator, so the array holds only the N - 1 visible characters, and
  // PutScrambled writes exactly those with no terminator to stop at.
  char c[N - 1];
  int shift;
};
template <std::size_t N>
consteval Scrambled<N> Scramble(const char (&text)[N], int shift) {
  Scrambled<N> s{};
  // consteval makes the lowering happen at compile time. The shift is kept beside the text so
  // PutScrambled adds back the same amount: one for the head, three for the tail.
  for (std::size_t i = 0; i + 1 < N; ++i) s.c[i] = static_cast<char>(text[i] - shift);
  s.shift = shift;
  return s;
}
constexpr auto kBannerHead = Scramble("Copyright (c) 2004-", 1);
constexpr auto kBannerTail = Scramble(" KVX updater group. Rights reserved.", 3);
// Pins the visible lengths of the two texts, 19 and 36 characters, so a change to either one shows
// up at build time.
static_assert(sizeof kBannerHead.c == 19 && sizeof kBannerTail.c == 36);

template <std::size_t N>
void PutScrambled(const Scrambled<N>& s, FILE* out) {
  for (char c : s.c) fputc(static_cast<char>(c + s.shift), out);
}

constexpr const char* kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to ZetoUpgrade.tar, default to mv hda1.tgz to ZetoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// Copies value into a fixed char array, limited by its full size. field must be an array, not a
// pointer, or sizeof would give the pointer's size.
#define SET_TEXT(field, value) UPDTSettingsCopy((field), sizeof(field), (value))

// Runs the installer's NCQ switch-off script when it is there; its failure
// does not matter to the update.
void DisableNcq() {
  // A missing script is not an error: nothing runs and nothing is logged.
  if (access(kDisableNcq, F_OK) != 0) return;
  // The path is quoted before it reaches the shell. An end by signal counts as failure, and only
  // exit status 0 leads to the log line.
  const int status = VLIBCProcShell(VLIBCShellQuote(kDisableNcq));
  if (VLIBCProcExitCode(status, VLIBCSignalAs::kFailure) == 0) ZLOG_ERR("Disable NCQ done");
}
}  // namespace

void UPDTPrintUsage(FILE* out) {
  // The year is the last blank-separated word of the build date.
  char date[16] = {};
  // Copies at most 15 bytes into the zeroed 16-byte buffer, so date always ends with a terminator.
  strncpy(date, kBuildDate, sizeof date - 1);
  const char* year = date;
  for (const char* p = date; *p != '\0'; ++p) {
    // year moves past each blank that is followed by a word, so "Jun 29 2017" leaves year at
    // "2017". A trailing or doubled blank never leaves it on empty text, and a date with no blank
    // prints whole.
    if (*p == ' ' && p[1] != '\0' && p[1] != ' ') year = p + 1;
  }
  // Head, year and tail go out back to back as one line, closed by the newline below.
  PutScrambled(kBannerHead, out);
  fputs(year, out);
  PutScrambled(kBannerTail, out);
  fputc('\n', out);
  for (const char* line : kUsage) fprintf(out, "%s\n", line);
}

int UPDTParseOptions(int argc, char** argv) {
  UPDT_RUN_SETTINGS& s = g_updtSettings;
  optind = 0;  // a full restart of the parser, also when called again
  int opt;
  while ((opt = getopt(argc, argv, kOptions)) != -1) {
    switch (opt) {
      case 'h':
        return UPDT_OPT_HELP;
      case 'g':
        s.blGroupUpdate = true;
        // The eMMC flag must already be in the settings before parsing. Options are read left to
        // right, so a -v after -g replaces this /tmp volume, and a -v before it is replaced by it.
        if (s.blEmmcBoot) SET_TEXT(s.szVolume, "/tmp");
        break;
      case 'x':
        s.blDecompress = true;
        break;
      case 's':
        s.blSuccessS = true;
        break;
      case 'p':
        SET_TEXT(s.szProgPath, argc > 0 ? argv[0] : "");
        s.blCompatibilityCheck = true;
        break;
      case 'v':
        SET_TEXT(s.szVolume, optarg);
        break;
      case 'i':
        s.blMigrationBackup = true;
        break;
      case 'r':
        SET_TEXT(s.szVolume, optarg);
        s.blSmallUpdate = true;
        break;
      case 'd':
        SET_TEXT(s.szVolume, optarg);
        s.blOnDiskCheck = true;
        break;
      case 'a':
        SET_TEXT(s.szRecoverRoot, optarg);
        s.blRecoverCheck = true;
        break;
      case 'f':
        SET_TEXT(s.szPatchDir, optarg);
        // -f and -b return at once. Options after them are not read, and flags set before them are
        // ignored by the caller, which goes straight to the mode.
        return UPDT_OPT_FACTORY;
      case 'b':
        SET_TEXT(s.szPatchDir, optarg);
        return UPDT_OPT_BIOS;
      case 'k':
        // Only the exact words pre and post are accepted. Giving -k twice can set both, and on a
        // running system the dispatch then picks the pre-hooks.
        if (strcmp(optarg, "pre") == 0) {
          s.blPreHooks = true;
        } else if (strcmp(optarg, "post") == 0) {
          s.blPostHooks = true;
        } else {
          ZLOG_ERR("updater: invalid option for -k [pre/post]");
          return UPDT_OPT_INVALID;
        }
        break;
      case 'l':
        // An empty -l argument leaves the language setting as it was.
        if (optarg[0] != '\0') SET_TEXT(s.szLang, optarg);
        break;
      default:  // '?': unknown option or missing argument
        ZLOG_ERR("updater: invalid option [%c]", opt);
        return UPDT_OPT_INVALID;
    }
  }
  return UPDT_OPT_DISPATCH;
}

int UPDTDispatchSelect(const UPDT_RUN_SETTINGS& s) {
  // blNetInstall is set by UPDTMain only after parsing. On a network install only -d and -a change
  // the outcome; -p and -k fall through to the normal update.
  if (s.blNetInstall) {
    if (s.blOnDiskCheck) return UPDT_RUN_ON_DISK;
    if (s.blRecoverCheck) return UPDT_RUN_RECOVER;
    return UPDT_RUN_UPDATE;
  }
  // First match wins. For example, -d with -a on a running system gives the refused on-disk case,
  // and -p with -k gives the compatibility check.
  if (s.blOnDiskCheck) return UPDT_RUN_BAD_ON_DISK;
  if (s.blRecoverCheck) return UPDT_RUN_RECOVER;
  if (s.blCompatibilityCheck) return UPDT_RUN_COMPATIBILITY;
  if (s.blPreHooks) return UPDT_RUN_PRE_HOOKS;
  if (s.blPostHooks) return UPDT_RUN_POST_HOOKS;
  return UPDT_RUN_UPDATE;
}

int UPDTMain(int argc, char** argv) {
  const bool emmcBoot = VLIBCDefaultConfIsYes("support_emmc_boot");
  ZLOG_ERR("Start of the updater...");
  UPDTLog("Start of the update...");

  UPDTSettingsReset();
  // Stored after the reset and before parsing, because -g reads it.
  g_updtSettings.blEmmcBoot = emmcBoot;
  // When argc is 0 there is no argv[0], so an empty name is stored.
  SET_TEXT(g_updtSettings.szInvokedAs, argc > 0 && argv[0] != nullptr ? argv[0] : "");

  switch (UPDTParseOptions(argc, argv)) {
    case UPDT_OPT_INVALID:
      // A bad command line records progress -21 for the analysis phase, then ends with -1.
      UPDTSetProgress(UPDT_PHASE_ANALYSIS, -21);
      return -1;
    case UPDT_OPT_HELP:
      UPDTPrintUsage(stdout);
      return 0;
    case UPDT_OPT_FACTORY:
      // Factory and BIOS modes leave before the check below, so they never set the install mode or
      // run the NCQ script.
      return UPDTModeFactory(g_updtSettings.szPatchDir);
    case UPDT_OPT_BIOS:
      return UPDTModeBios(g_updtSettings.szPatchDir);
    default:
      break;
  }

  // A missing /initrd means a network install. This must be set before UPDTDispatchSelect, which
  // reads it first.
  g_updtSettings.blNetInstall = access(kInitrd, F_OK) != 0;
  if (g_updtSettings.blNetInstall) DisableNcq();

  switch (UPDTDispatchSelect(g_updtSettings)) {
    case UPDT_RUN_ON_DISK:
      return UPDTModeOnDisk();
    case UPDT_RUN_RECOVER:
      return UPDTModeRecover();
    case UPDT_RUN_COMPATIBILITY:
      return UPDTModeCompatibility();
    case UPDT_RUN_PRE_HOOKS:
      return UPDTModeHooks(true);
    case UPDT_RUN_POST_HOOKS:
      return UPDTModeHooks(false);
    case UPDT_RUN_BAD_ON_DISK:
      ZLOG_ERR("Bad parameters: is network install: %d", 0);
      return -1;
    default:
      return UPDTRunUpdate();
  }
}
