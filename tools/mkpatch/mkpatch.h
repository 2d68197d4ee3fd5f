// Building and checking update patch directories.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace mkpatch {

// Images an update cannot go ahead without.
extern const char* const kRequiredImages[3];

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

struct VerifyOptions {
  std::string patchDir;
  std::string cksumTool;
};

// Checks a name that goes into the patch: it must fit the updater's patch
// file list (63 bytes) and the manifest (no blanks, no control or shell
// characters). "" when fine, otherwise the problem.
std::string CheckName(const std::string& name);

// Validates the version values; fills in nothing. Problems, one per entry.
std::vector<std::string> CheckVersion(const std::map<std::string, std::string>& kv);

// Builds the patch into a temporary directory beside outDir and renames it
// into place when complete and verified. Problems are appended to errors;
// answers true on success (nothing is left behind otherwise).
bool Build(const BuildOptions& opt, std::vector<std::string>* errors);

// Checks a patch directory the way the updater will. Problems are appended
// to errors; answers true when the patch would pass.
bool Verify(const VerifyOptions& opt, std::vector<std::string>* errors);

}  // namespace mkpatch
