// What the updater's exit statuses mean, in the words of the exit-status
// table of updater(8). The one place the tools take them from: the watcher
// (update-progress), the simulator's report (zetosim) and the patch checker
// (mkpatch verify).
#pragma once

#include <string>

namespace progress {

// The meaning of an exit status of a normal run (no mode option). phase is
// the letter of the progress record that carried the code (A, P or C), or
// 0 when it is not known; 16 and 21 mean different things by phase, and
// without one both meanings are given. An unknown code gives "".
std::string ExitMeaning(int code, char phase = 0);

// The meaning of an exit status of a run mode: mode is the option letter
// ('f', 'b', 'd', 'a', 'p' or 'k'); any other letter is the normal run.
std::string ModeExitMeaning(char mode, int code);

// "21: the boot partition step failed ..." or "42 (not an exit status of
// the updater)".
std::string CodeWithMeaning(int code, char phase = 0);

// An option error ends the updater with 255 but leaves the record A -21,
// which is also the record of exit status 21 in phase A. The update log
// tells them apart: a run that got past its options logs its outcome after
// its start line. Given the text of the update log: 1 when its last entry
// is a start line (an option error, 255), 0 when it is the outcome line of
// a failure with 21, -1 when the log cannot tell.
int OptionErrorFromLog(const std::string& logText);

// The mode letter of an updater command line (the first of -f -b -d -a -p
// -k among its options), or 0 for a normal run. A mode option in network-
// install mode may still mean a normal run: -p and -k only act on a running
// system, -d only in network-install mode.
char UpdaterModeOf(int argc, const char* const* argv, bool networkInstall);

}  // namespace progress
