// Start-up of the updater: command line, run settings, banner and usage,
// detection of the environment and the choice of what the run does.
#pragma once

#include <cstdio>

#include "updater/updater_settings.h"

// The whole run; the answer is the process exit status (-1 is seen as 255).
int UPDTMain(int argc, char** argv);

// What the command line asks for, answered by UPDTParseOptions.
enum : int {
  UPDT_OPT_INVALID = -1,  // bad option or -k value: logged; the caller writes A -21, ends -1
  UPDT_OPT_DISPATCH = 0,  // all options read: go on to the dispatch
  UPDT_OPT_HELP = 1,      // -h met: print banner and usage, end with 0
  UPDT_OPT_FACTORY = 2,   // -f met: factory-partition mode on the patch directory
  UPDT_OPT_BIOS = 3,      // -b met: BIOS mode on the patch directory
};

// Parses argv with "hgxspv:ir:d:a:f:b:k:l:" into g_updtSettings, which the
// caller has reset and given the eMMC boot flag. Stops at the first -h, -f,
// -b or error. Writes nothing but the log lines of a bad option.
int UPDTParseOptions(int argc, char** argv);

// Where the dispatch goes, chosen by UPDTDispatchSelect.
enum : int {
  UPDT_RUN_UPDATE = 0,         // the normal update sequence
  UPDT_RUN_ON_DISK = 1,        // -d
  UPDT_RUN_RECOVER = 2,        // -a
  UPDT_RUN_COMPATIBILITY = 3,  // -p
  UPDT_RUN_PRE_HOOKS = 4,      // -k pre
  UPDT_RUN_POST_HOOKS = 5,     // -k post
  UPDT_RUN_BAD_ON_DISK = 6,    // -d on a running system: refused
};

// The dispatch decision for settings s (first match wins, by install mode).
int UPDTDispatchSelect(const UPDT_RUN_SETTINGS& s);

// The banner line followed by the nine usage lines.
void UPDTPrintUsage(FILE* out);

// The run modes and the update sequence the dispatch calls. Each answers the
// process exit status.
int UPDTRunUpdate();                      // normal update sequence
int UPDTModeFactory(const char* dir);     // -f
int UPDTModeBios(const char* dir);        // -b
int UPDTModeOnDisk();                     // -d, network install
int UPDTModeRecover();                    // -a
int UPDTModeCompatibility();              // -p
int UPDTModeHooks(bool pre);              // -k pre / -k post
