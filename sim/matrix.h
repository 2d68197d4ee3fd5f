// Qualification matrices: the TOML files `zetosim qualify` reads (see
// zetosim(1)). A matrix lists axes (installed releases, models, volume fill,
// eMMC boot, network-install mode, dual head, BIOS due), explicit cells and
// descriptions, named subsets, and the outcomes the release engineer expects
// ("releases below 5565 are refused with 20"). Every combination of the axes
// becomes one cell: one simulated appliance on which the patch runs.
//
//   zsim::Matrix m;
//   std::vector<std::string> errors;
//   if (!zsim::LoadMatrix("ladder.toml", &m, &errors)) ...   // "file:line: ..."
//   zsim::Expansion x = zsim::ExpandMatrix(m, patch, "", &errors);
//   for (const zsim::CellPlan& c : x.cells) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/description.h"
#include "sim/outcome.h"

namespace zsim {

// An installed release "M.m-B" (major, minor, build), as the ladder names
// them ("5.2-5565").
struct Release {
  int major = 0, minor = 0, build = 0;
  std::string text;
};
std::optional<Release> ParseRelease(const std::string& text);

// How full the target volume is when the update starts: the share of its
// size in use, the patch included ("empty": only the patch, "full": no free
// space at all, "90%").
struct Fill {
  int percent = 0;
  std::string text = "empty";
};
std::optional<Fill> ParseFill(const std::string& text);

// A model of appliance ([model.NAME]).
struct Model {
  std::string name;
  std::string unique;                        // "unique" of zetoinfo.conf
  std::optional<std::string> hwVersion = std::string("BX1019+");
  std::optional<std::string> hwRevision = std::string("");
  int biosModel = 1;                         // the BIOS device's answer to the model query
  bool raid = true;                          // system partition /dev/md0 (else /dev/sda1)
  std::uint64_t systemBytes = 0;             // its size; 0: enough for the patch
  KeyValues defaults;                        // further keys of /etc.defaults/zetoinfo.conf
  int line = 0;
};

// The axes ([axes], or a [subset.NAME] that narrows them). An absent
// bios_due axis leaves the BIOS as each cell's release and model make it.
struct Axes {
  std::vector<Release> releases;
  std::vector<std::string> models;
  std::vector<Fill> fills;
  std::vector<bool> emmc, networkInstall, dualHead, biosDue;
};

// The values of one cell of the axes.
struct CellValues {
  Release release;
  std::string model;
  Fill fill;
  bool emmc = false, networkInstall = false, dualHead = false;
  std::optional<bool> biosDue;  // unset: whatever the appliance's facts give
};

// A [[cell]]: one combination given explicitly, or a description file.
struct ExplicitCell {
  std::string name;             // "" until named
  std::optional<CellValues> values;
  std::string description;      // host path of a description (instead of values)
  int line = 0;
};

// A [[expect]]: which cells it covers and the outcome they must have. The
// first rule in file order that covers a cell is its expectation.
struct Expectation {
  std::string text;  // "name", or made from the conditions
  int line = 0;
  // Conditions (all must hold).
  std::vector<std::string> releases, models, fills, cells;
  std::optional<int> buildBelow, buildFrom;
  std::optional<bool> emmc, networkInstall, dualHead, biosDue;
  // Outcome.
  std::vector<int> exits;              // empty: exit status not checked
  std::optional<std::string> message;  // must be part of the user message
  std::optional<char> phase;           // letter of the last progress record
  std::optional<BootSet> boot;         // default: new after 0, old after a failure
  std::optional<Staging> staging;      // default: consistent after 0, absent after a failure
};

struct Matrix {
  std::string path, dir;
  Description base;          // what every cell of the axes starts from
  std::string basePath;      // its file, "" for the built-in appliance
  std::string patchPath = "/volume1/upd@te";
  std::uint64_t volumeBytes = 256 * MiB;
  int timeoutSeconds = 600;
  bool haveAxes = false;
  Axes axes;
  std::map<std::string, Model> models;
  std::vector<ExplicitCell> cells;
  std::map<std::string, Axes> subsets;
  std::map<std::string, std::vector<std::string>> subsetCells;  // named cells a subset takes
  std::vector<Expectation> expectations;
};

bool LoadMatrix(const std::string& path, Matrix* out, std::vector<std::string>* errors);
bool ParseMatrix(const std::string& text, const std::string& path, Matrix* out, std::vector<std::string>* errors);

// What a cell needs to know of the patch.
struct PatchFacts {
  std::string dir;       // host directory
  std::string unique;
  Release release;       // major, minor and build of its VERSION
  std::uint64_t extractKiB = 0;
};

// One simulated appliance to run the patch on.
struct CellPlan {
  std::string name;
  std::string source;          // "axes", "cell at line N", "description FILE"
  CellValues values;           // for a description: what its appliance is
  bool biosDue = false;        // the BIOS step finds the BIOS due
  int biosBuild = 0;           // the build the BIOS step reads
  std::optional<Fill> fill;    // the volume fill to apply (cells of the axes)
  std::string volume;          // the target volume
  bool bootManifest = false;   // the boot partition's manifest is written before the boot
  Description description;     // the appliance with the patch and the updater's command
};

struct Expansion {
  std::vector<CellPlan> cells;
  // Combinations of the axes that no appliance can be (with the reason),
  // e.g. a running system of build 7400 whose BIOS is due.
  std::vector<std::pair<std::string, std::string>> leftOut;
};

// The cells of the matrix (the named subset when subset is not ""), each a
// description with the patch in place. Problems (an unknown subset, a
// description that does not load, a name used twice) are added to *errors.
Expansion ExpandMatrix(const Matrix& m, const PatchFacts& patch, const std::string& subset,
                       std::vector<std::string>* errors);

// The first expectation covering the cell, or null.
const Expectation* ExpectationFor(const Matrix& m, const CellPlan& cell);

// Whether the BIOS step would find the BIOS due: the product's decision for
// this BIOS device answer, hardware version and running build.
bool BiosDue(int biosModel, const std::optional<std::string>& hwVersion, int build);

}  // namespace zsim
