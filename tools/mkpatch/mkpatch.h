// Building and checking update patch directories. The checks are the
// updater's own: its version readers, its version gate, its boot image
// table, its manifest verifier and its BIOS decisions, called without
// their side effects (nothing is written to the appliance's files or to
// syslog).
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mkpatch {

struct BuildOptions {
  std::string imagesDir;   // boot images and other patch files (copied as they are)
  std::string outDir;      // the patch directory to create (must not exist)
  std::string versionFile; // optional key=value file with version values
  std::map<std::string, std::string> set;  // --set key=value, win over versionFile
  std::string systemTree;  // optional: directory packed into hda1.tgz (tar | xz)
  std::string stringsTemplate;  // optional: template of texts/<lang>/strings
  std::vector<std::string> languages;   // languages for the strings files
  std::string updater;     // the updater binary copied into the patch
  std::string cksumTool;   // the checksum tool ("<tool> -o 3 FILE")
};

// The appliance a patch is checked against: what the updater reads there.
struct Target {
  std::string what;  // how it was given, for the report
  // /etc.defaults/VERSION keys; unset: the installed release is not known.
  std::optional<std::map<std::string, std::string>> version;
  std::optional<std::string> model;  // "unique" of /etc.defaults/zetoinfo.conf
  bool networkInstall = false;       // no /initrd: the installer environment
  // The hardware the BIOS step reads. revision: the text of the revision
  // file ("" first revision, "r2"), nullopt when it is not known.
  std::optional<std::string> hwRevision;
  bool hwRevisionMissing = false;  // known to have no revision file
  bool hwKnown = false;            // hwVersion and biosQuery are known
  std::optional<std::string> hwVersion;  // with hwKnown: nullopt = no file
  int biosQuery = 0;                     // with hwKnown: the model query's answer
  // The system partition (known from an appliance description).
  bool diskKnown = false;
  bool raid = false;  // "supportraid" is yes
  std::optional<unsigned long long> md0Bytes;
  std::optional<long long> part1Sectors;  // partition 1 of /dev/sda, in sectors
  std::optional<long long> part3Start;    // start sector of partition 3
};

struct VerifyOptions {
  std::string patchDir;
  std::string cksumTool;
  std::optional<Target> target;
};

// What verify found. A problem means an appliance (every one, or the
// target) refuses the patch, or would not boot from it.
struct Report {
  std::vector<std::string> problems;
  std::vector<std::string> passed;     // checks made and passed, one line each
  std::vector<std::string> untested;   // checks that need a target: what an appliance will do
  std::vector<std::string> warnings;   // taken, but probably not meant
  // The three above in the order the checks ran: 'o' passed, 'F' problem,
  // 'w' warning.
  std::vector<std::pair<char, std::string>> lines;
  // Of the refusals found, the one the appliance meets first: the exit
  // status it ends with and the letter of the phase (0: none found).
  int exitCode = 0;
  char exitPhase = 0;
  int exitStep = 0;
};

// Checks a name that goes into the patch: it must fit the updater's patch
// file list (63 bytes) and the manifest (no blanks, no control or shell
// characters). "" when fine, otherwise the problem.
std::string CheckName(const std::string& name);

// Validates the version values given to build; fills in nothing. Problems,
// one per entry, each naming the key and the rule.
std::vector<std::string> CheckVersion(const std::map<std::string, std::string>& kv);

// The keys the updater reads from a patch's VERSION.
bool IsVersionKey(const std::string& key);

// "7.0-7400" (MAJOR.MINOR-BUILD) as the keys of /etc.defaults/VERSION, or
// nullopt with *error.
std::optional<std::map<std::string, std::string>> ParseInstalled(const std::string& text, std::string* error);

// The target an appliance description (a zetosim file) describes. false
// with the description's errors.
bool TargetFromAppliance(const std::string& descriptionPath, Target* target, std::vector<std::string>* errors);

// Builds the patch into a temporary directory beside outDir and renames it
// into place when complete and verified. Problems are appended to errors,
// warnings to *warnings when given; answers true on success (nothing is
// left behind otherwise, also when SIGINT or SIGTERM arrive while it runs,
// see InstallStopHandlers).
bool Build(const BuildOptions& opt, std::vector<std::string>* errors, std::vector<std::string>* warnings = nullptr);

// Checks a patch directory the way the updater will, and against the
// target when one is given. Answers true when there is no problem.
bool Verify(const VerifyOptions& opt, Report* report);
// The same, problems only.
bool Verify(const VerifyOptions& opt, std::vector<std::string>* errors);

// SIGINT and SIGTERM make a running Build stop (its child processes get the
// signal too), remove what it wrote and answer false. StopSignal() is the
// signal that arrived, 0 when none.
void InstallStopHandlers();
int StopSignal();

}  // namespace mkpatch
