// Running a patch on the cells of a qualification matrix: each cell is one
// simulated appliance, built in its own child process (its own mount and
// IPC namespace), up to `jobs` at once; each cell's outcome is judged
// against the expectation of the matrix.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/matrix.h"
#include "sim/outcome.h"

namespace zsim {

// What one cell did.
struct CellResult {
  std::string name, source;
  CellValues values;
  bool biosDue = false;
  int biosBuild = 0;

  bool simulated = false;  // the appliance was built and the update ran
  std::string error;       // why it was not
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  std::string meaning;     // the exit status in the words of the updater's manual
  char phase = 0;          // letter of the last progress record (0: none)
  int phaseValue = 0;      // its value
  double seconds = 0;      // wall time of the update
  double cellSeconds = 0;  // of the whole cell: appliance, update, judgement
  BootSet boot = BootSet::Other;
  std::string bootWhy;
  Staging staging = Staging::Absent;
  std::string stagingWhy;
  std::string message;     // the user message (its extramsg, or the whole file)
  std::string volume;      // the target volume before the update: "/volume1: 250M free of 256M"
  std::vector<std::string> log;  // syslog lines of a failed run
  std::string updateLog;         // the update log of a failed run

  std::string expectation;  // the rule that covers the cell ("" when none)
  std::string verdict;      // "as expected", "differs", "unchecked" or "error"
  std::vector<std::string> differences;
};

inline constexpr char kAsExpected[] = "as expected";
inline constexpr char kDiffers[] = "differs";
inline constexpr char kUnchecked[] = "unchecked";
inline constexpr char kCellError[] = "error";

// Judges a cell's outcome. x is its expectation (null: none); without one
// only what every run must leave is checked: after exit 0 the boot partition
// holds the patch's set and the staged archive is consistent (absent when
// the patch has no system archive), after a failure the boot partition is
// as it was and nothing is staged. An expectation may say otherwise.
void JudgeResult(CellResult* r, const Expectation* x, bool patchHasArchive);

// The patch of a qualification, read on the host with the updater's own
// version reader. false with *error when it is not a patch the cells can
// run (no VERSION the updater reads, no updater).
bool ReadPatchFacts(const std::string& dir, PatchFacts* out, std::string* error);

struct RunCellsOptions {
  int jobs = 4;
  std::string binDir;   // the build's programs (zeto-cksum for the manifests it writes)
  std::string workDir;  // an existing private host directory for the results
  // Called in the parent as each cell ends (in the order they end).
  std::function<void(const CellResult&, size_t done, size_t total)> onDone;
  // Set from a signal handler: no new cell starts, running ones are ended.
  const volatile int* stop = nullptr;
};

// Runs the patch on every cell, at most options.jobs at once, each in a
// child process of its own; judges each against its expectation. The
// results are in the order of `cells`.
std::vector<CellResult> RunCells(const Matrix& m, const std::vector<CellPlan>& cells, const PatchFacts& patch,
                                 const RunCellsOptions& options);

// Inside the appliance: gives the tmpfs volume at `volume` exactly freeBytes
// of free space (rounded up to whole pages) by changing its size limit, the
// files on it untouched. "" or what went wrong.
std::string SetFreeSpace(const std::string& volume, std::uint64_t freeBytes);
// The volumes' `free` of a description: the free space before what it
// places there, which is already in place. "" or what went wrong.
std::string ApplyDescribedFree(const Description& d);
// "/volume1: 12M free of 256M" (inside the appliance).
std::string VolumeState(const std::string& volume);

}  // namespace zsim
