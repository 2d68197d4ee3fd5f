// Appliance descriptions: the TOML files zetosim runs (see zetosim(1) and
// sim/README.md). A description says what the simulated appliance is made
// of, which patches it holds (inline, copied from a host directory, or
// built by mkpatch from host files) and what runs in it.
//
//   zsim::Description d;
//   std::vector<std::string> errors;
//   if (!zsim::LoadDescription("sim/examples/full-update.sim", &d, &errors)) ...
//   // errors: "file:line: what is wrong; expected ..."
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace zsim {

// A patch made on the host before the appliance boots: "mkpatch build" of
// these inputs (host paths, absolute).
struct PatchBuild {
  std::string images;
  std::string systemTree;
  std::string versionFile;
  std::string stringsTemplate;
  std::vector<std::string> languages;
  std::map<std::string, std::string> set;
};

// What runs in the appliance ([run]).
struct RunSettings {
  std::vector<std::string> command;
  std::string cwd = "/";
  std::map<std::string, std::string> env;
  int timeoutSeconds = 300;
};

struct Description {
  std::string path;  // the file read
  std::string dir;   // its directory: relative host paths start there
  ApplianceConfig config;
  RunSettings run;
  // One entry per config.patches entry: the line of its [[patch]] and,
  // for a patch made by mkpatch, its build (config.patches[i].hostDir is
  // then set by BuildDescribedPatches).
  std::vector<int> patchLines;
  std::vector<std::optional<PatchBuild>> patchBuilds;
  // The line of each [[volume]], by mount point.
  std::map<std::string, int> volumeLines;
  // [[volume]] free: the free space of a volume before what the description
  // places on it (patches, files), by mount point. Applied inside the
  // appliance by SetFreeSpace (sim/qualify.h) before the command runs.
  std::map<std::string, std::uint64_t> volumeFree;
};

// Reads a description. Every problem is reported, each as "<path>:<line>:
// what is wrong; expected ...". false when there is any.
bool LoadDescription(const std::string& path, Description* out, std::vector<std::string>* errors);
// The same for a text; path names it in the messages and relative host
// paths start in its directory.
bool ParseDescription(const std::string& text, const std::string& path, Description* out,
                      std::vector<std::string>* errors);

// The word of choices nearest to word (at most two edits away), for a
// "did you mean" hint; "" when none is that near.
std::string NearestWord(const std::string& word, const std::vector<std::string>& choices);

// The bytes of a stand-in file: a file known only by its name and size
// (`{ size = N }` in a description, as `zetosim capture` writes large and
// binary files). The same name and size always give the same bytes.
std::string StandInBytes(const std::string& name, std::uint64_t size);

// "256M" -> bytes: a positive whole number with an optional unit K, M or G
// (also KiB, MiB, GiB; powers of 1024). nullopt when it is not one.
std::optional<std::uint64_t> ParseSize(const std::string& text);
// Bytes as "2M", "1536K", "7.5M" (powers of 1024, short).
std::string SizeText(std::uint64_t bytes);

// Runs `mkpatch build` (the program mkpatchPath) for every patch made by
// mkpatch, each into its own directory under workDir (an existing private
// directory the caller removes), and points the patch's hostDir there.
// mkpatch's output is appended to *log. false with errors naming the patch.
bool BuildDescribedPatches(Description* d, const std::string& mkpatchPath, const std::string& updaterPath,
                           const std::string& cksumPath, const std::string& workDir, std::string* log,
                           std::vector<std::string>* errors);

// Checks that every volume, and the root file system, can hold what the
// description puts on it (patches, files); updaterBytes is the size of the
// build's updater, which a patch with updater = true gets. Each problem
// names the section: "<path>:<line>: [[patch]] /volume1/upd@te: volume
// /volume1 is 2M; the patch needs 7M".
bool CheckRoom(const Description& d, std::uint64_t updaterBytes, std::vector<std::string>* errors);

// For a copy into the appliance that failed for lack of room (an error such
// as "write /volume1/upd@te/hda1.tgz: No space left on device"): the section
// the file came from and the file system it did not fit on, with its size
// and line. "" for any other error.
std::string RoomHint(const Description& d, const std::string& error);

}  // namespace zsim
