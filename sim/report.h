// The reports of `zetosim qualify`: a table for the terminal, a JSON report
// (which `qualify --merge` joins) and a self-contained HTML page.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sim/qualify.h"

namespace zsim {

struct QualifyReport {
  std::string patchDir;
  std::string patchRelease;  // "7.1-7500"
  std::string patchUnique;
  std::string matrix;        // the matrix file
  std::string subset;        // "" for the whole matrix
  int jobs = 0;              // cells at once (0 in a merged report)
  double wallSeconds = 0;    // of the whole qualification (merged: the sum of the parts')
  int parts = 1;             // the reports merged into this one
  std::vector<CellResult> cells;
  std::vector<std::pair<std::string, std::string>> leftOut;  // cell, why no appliance can be it
};

struct QualifyCounts {
  size_t cells = 0, asExpected = 0, differs = 0, unchecked = 0, errors = 0;
};
QualifyCounts CountCells(const QualifyReport& r);

// 0 when every cell is as expected or unchecked, 1 when a cell differs from
// its expectation, 2 when a cell could not be simulated.
int QualifyExitStatus(const QualifyReport& r);

// One cell, and the whole report, as JSON (json-c, pretty-printed).
std::string CellJson(const CellResult& c);
bool CellFromJson(const std::string& text, CellResult* out, std::string* error);
std::string ReportJson(const QualifyReport& r);
bool ReportFromJson(const std::string& text, QualifyReport* out, std::string* error);

// Joins reports of parts of one qualification (the cells of `qualify
// --list`, run anywhere): the cells in the order given, a cell named twice
// is an error, and so are reports of different patches.
bool MergeReports(const std::vector<QualifyReport>& parts, QualifyReport* out, std::string* error);

// The summary table for a terminal of `columns` columns: one line per cell,
// then what differs, then the counts.
std::string ReportTable(const QualifyReport& r, int columns = 120);

// A self-contained HTML page (no script, style or font from elsewhere): the
// counts, one row per cell, and every failed or differing cell expanded
// with its messages and log lines.
std::string ReportHtml(const QualifyReport& r);

// The text with &, <, >, " and ' escaped for HTML.
std::string HtmlEscape(const std::string& text);

}  // namespace zsim
