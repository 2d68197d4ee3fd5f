/*
 * Maps the updater's exit statuses to fixed English phrases, and works out from an update log or a
 * command line which reading applies. Two constant tables hold the phrases. One is for a normal
 * run, where codes 16 and 21 mean different things by phase letter. The other is keyed by mode
 * letter, with an optional catch-all row per mode. ExitMeaning and ModeExitMeaning search those
 * tables, and CodeWithMeaning puts the number in front of the result. OptionErrorFromLog and
 * UpdaterModeOf supply the context those lookups need: whether an A -21 came from an option error,
 * and which mode table a command line selects.
 */
#include "tools/progress/exit_meaning.h"

#include <cstring>
#include <sstream>

namespace progress {

namespace {

// Exit statuses of a normal run. phase 0: the meaning in every phase.
struct Row {
  // The status as the updater returns it; a code has several rows only when they differ in phase
  // (16 and 21, each with an A and a P row).
  int code;
  // 0 means the meaning holds in every phase; otherwise the progress record letter under which it
  // holds.
  char phase;
  const char* meaning;
};
// Rows are searched front to back, so for a code with phase rows the combined text lists them in
// table order, A before P.
constexpr Row kNormalRun[] = {
    {0, 0, "success"},
    {1, 0, "the working directory could not be opened"},
    {2, 0, "the run could not change back into its working directory at the end"},
    {3, 0, "the patch directory could not be entered"},
    {5, 0, "installer environment: the system root partition could not be mounted"},
    {6, 0, "the running system's VERSION lacks a key, or its build or version number is invalid"},
    {7, 0, "the patch's VERSION is missing or unusable, lacks a key, or its build or version number is invalid"},
    {8, 0, "the running system has no unique value (model) in /etc.defaults/zetoinfo.conf"},
    {9, 0, "the patch's VERSION has no unique value (model)"},
    {10, 0, "the patch is not newer than the installed system"},
    {12, 0, "the patch is for another model (unique value differs)"},
    {13, 0, "the installed system's or the patch's major version is below 2"},
    {15, 0, "the backup of the boot images failed"},
    {16, 'A', "not enough space on the system partition or on the volumes"},
    {16, 'P', "the installation of the boot images failed; they were restored"},
    {19, 0, "the boot-loader script could not be run, or the patch information could not be prepared"},
    {20, 0,
     "the system is too old to be updated directly; the release to install first is named in "
     "/tmp/update.message"},
    {21, 'A', "the boot partition could not be mounted to remove old network-tool archives"},
    {21, 'P',
     "the boot partition step failed (mount, verification, factory partition or BIOS); after a "
     "failed verification or upgrade the boot partition was restored"},
    {26, 0, "the system archive could not be staged; the boot partition was restored"},
    {61, 0, "the System Migration copy failed on a dual-head model; the boot partition was restored"},
    {255, 0, "invalid option (the progress record shows A -21)"},
};

// One meaning under a mode option; code -1 is that mode's fallback, used only for a nonzero code
// no exact row of the mode matches.
struct ModeRow {
  char mode;
  int code;  // -1: any other status
  const char* meaning;
};
// Only f and k have a -1 row, so for b, d, a and p an unlisted code gives an empty meaning.
constexpr ModeRow kModes[] = {
    {'f', 0, "the factory partition is up to date or was upgraded"},
    {'f', 3, "the patch directory could not be entered"},
    {'f', 21, "the factory partition upgrade failed"},
    {'f', -1, "the factory partition upgrade failed (its negative answer, seen modulo 256)"},
    {'b', 0, "the BIOS image is up to date or was placed"},
    {'b', 3, "the patch directory could not be entered"},
    {'b', 21, "the BIOS upgrade failed and was rolled back"},
    {'d', 0, "the patch may replace the system on the disk (or the disk holds no system)"},
    {'d', 5, "the system root partition could not be mounted"},
    {'d', 7, "the patch's VERSION is missing or unusable, lacks a key, or its build or version number is invalid"},
    {'d', 9, "the patch's VERSION has no unique value (model)"},
    {'d', 10, "the patch is older than the system on the disk"},
    {'d', 13, "the installed system's or the patch's major version is below 2"},
    {'d', 20, "the system is too old to be updated directly"},
    {'d', 255, "not in the installer environment (/initrd exists), or an invalid option"},
    {'a', 0, "the recovery copy of the boot images verifies"},
    {'a', 255, "the recovery copy of the boot images does not verify, or an invalid option"},
    {'p', 0, "nothing blocks or affects the update"},
    {'p', 62, "there is something for the user to read in /tmp/customized_reason"},
    {'k', 0, "every hook succeeded"},
    {'k', 255, "invalid option, or -k with a value other than pre or post"},
    {'k', -1, "the answer of the hooks"},
};

}  // namespace

// Returns the first row of this code whose phase is 0 or equals phase. Rows of the code under
// another phase are gathered into both, so phase 0, 'C', 'R' or 'S' yields every reading:
// ExitMeaning(16, 'C') gives "in phase A, not enough space ...; or, in phase P, the installation
// ...". An unknown code leaves both empty and returns "".
std::string ExitMeaning(int code, char phase) {
  std::string both;
  for (const Row& r : kNormalRun) {
    if (r.code != code) continue;
    if (r.phase == 0 || r.phase == phase) return r.meaning;
    // Known only by phase: with no (or another) phase, name each.
    if (!both.empty()) both += "; or, ";
    // The std::string wrap turns the chain into string concatenation; r.phase is appended as a
    // single letter.
    both += std::string("in phase ") + r.phase + ", " + r.meaning;
  }
  return both;
}

std::string ModeExitMeaning(char mode, int code) {
  // strchr also finds the terminating NUL, so mode 0 passes the membership test; the explicit
  // check sends it, like any letter outside fbdapk, to the normal-run table with no phase.
  if (std::strchr("fbdapk", mode) == nullptr || mode == 0) return ExitMeaning(code);
  const char* other = nullptr;
  for (const ModeRow& r : kModes) {
    if (r.mode != mode) continue;
    if (r.code == code) return r.meaning;
    // Keep scanning after the fallback, since an exact row for the code may come later.
    if (r.code == -1) other = r.meaning;
  }
  // The fallback serves only nonzero codes: ('f', 254) has no exact row and takes the -1 row,
  // while ('a', 7) matches nothing and gives "".
  return other != nullptr && code != 0 ? other : "";
}

std::string CodeWithMeaning(int code, char phase) {
  const std::string m = ExitMeaning(code, phase);
  // An empty meaning marks a code missing from the normal-run table: 42 gives "42 (not an exit
  // status of the updater)", while 10 with phase 'A' gives "10: the patch is not newer ...".
  if (m.empty()) return std::to_string(code) + " (not an exit status of the updater)";
  return std::to_string(code) + ": " + m;
}

// Only lines containing a tab count as entries; for the last one, everything after its first tab
// is compared exactly. A start line gives 1 and the errno 21 outcome gives 0. Any other last
// entry, such as an errno 16 failure, or an empty log gives -1.
int OptionErrorFromLog(const std::string& logText) {
  // Entries are "<time stamp>\t<message>"; the last one decides.
  std::istringstream in(logText);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find('\t') != std::string::npos) last = line.substr(line.find('\t') + 1);
  }
  if (last == "Start of the update...") return 1;
  if (last == "Failed to accomplish the update! (errno = 21)") return 0;
  return -1;
}

// Walks argv as getopt would over kOptions: letters may be bundled (-xp), and an argument may be
// attached (-kpre) or be the next word. -h, an unknown letter or ':' returns 0 at once, and -f or
// -b returns its letter at once. Otherwise the result goes by priority d, a, p, k, whatever the
// order on the line, so "-a /mnt -p" gives 'a'.
char UpdaterModeOf(int argc, const char* const* argv, bool networkInstall) {
  // The updater's option string: letters followed by ':' take an argument.
  static const char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";
  bool onDisk = false, recover = false, compat = false, hooks = false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* a = argv[i];
    // A word not starting with '-', or a lone "-", ends option parsing as in getopt.
    if (a[0] != '-' || a[1] == '\0') break;
    if (std::strcmp(a, "--") == 0) break;
    for (const char* p = a + 1; *p != '\0'; ++p) {
      const char* o = std::strchr(kOptions, *p);
      // ':' appears in kOptions only as an argument marker, so it must be refused as a letter
      // here.
      if (o == nullptr || *p == ':') return 0;  // an option error: the code says so
      const bool takesArg = o[1] == ':';
      switch (*p) {
        case 'h': return 0;
        case 'f':
        case 'b': return *p;  // act at once
        case 'd': onDisk = true; break;
        case 'a': recover = true; break;
        case 'p': compat = true; break;
        case 'k': hooks = true; break;
        default: break;
      }
      if (takesArg) {
        // With "-v -p", v takes an argument and nothing follows it in its word, so i skips "-p",
        // which is never read as an option. With "-kpre" the rest of the word is the argument. In
        // both cases the rest of the word is not scanned for letters.
        if (p[1] == '\0') ++i;  // the argument is the next word
        break;
      }
    }
  }
  // In network-install mode only -d and -a select a mode; -p and -k leave a normal run, so "-k
  // pre" gives 0 here.
  if (networkInstall) {
    if (onDisk) return 'd';
    if (recover) return 'a';
    return 0;
  }
  if (onDisk) return 'd';
  if (recover) return 'a';
  if (compat) return 'p';
  if (hooks) return 'k';
  return 0;
}

}  // namespace progress
