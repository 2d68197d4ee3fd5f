/*
 * Turns qualification results into JSON and back with json-c, merges several reports into one, and
 * renders a report as a plain-text table or as a self-checking HTML page. Writing builds json-c
 * objects through small Put helpers whose keys match those read back by the Fields reader. Fields
 * records only the first missing or mistyped field in a shared error string, so one parse keeps
 * going and reports the earliest problem. Verdict counts are never stored on their own: CountCells
 * recomputes them from the cells for the JSON, the exit status, the text summary and the HTML
 * page.
 */
#include "sim/report.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "tools/progress/progress_watch.h"

namespace zsim {

namespace {

// ReportJson writes this exact string, and ReportFromJson refuses any report whose format field
// differs.
constexpr char kFormat[] = "zetosim qualify report 1";

using Json = std::unique_ptr<json_object, decltype(&json_object_put)>;
// Owns one reference: destroying the pointer releases it with json_object_put. A null pointer
// stands for a failed parse.
Json Own(json_object* o) { return Json(o, &json_object_put); }

// json_object_object_add takes over the reference of v. The helpers therefore pass freshly made
// values and never release them themselves.
void Put(json_object* o, const char* key, json_object* v) { json_object_object_add(o, key, v); }
void PutStr(json_object* o, const char* key, const std::string& v) {
  // The explicit length keeps embedded NUL bytes in the string.
  Put(o, key, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
}
void PutInt(json_object* o, const char* key, long long v) { Put(o, key, json_object_new_int64(v)); }
void PutBool(json_object* o, const char* key, bool v) { Put(o, key, json_object_new_boolean(v)); }
// The formatted text becomes the number's JSON spelling. A value of 41.25 is written as 41.250,
// with three decimals whatever the value.
void PutNum(json_object* o, const char* key, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  Put(o, key, json_object_new_double_s(v, buf));
}
void PutList(json_object* o, const char* key, const std::vector<std::string>& v) {
  json_object* a = json_object_new_array();
  for (const auto& s : v) json_object_array_add(a, json_object_new_string_len(s.data(), static_cast<int>(s.size())));
  Put(o, key, a);
}

// Readers that tell what is missing.
class Fields {
 public:
  // Several readers may share one error string. Each fills it only while it is still empty, so the
  // first failure of the whole parse is the one kept, prefixed with where.
  Fields(json_object* o, std::string* error, std::string where) : o_(o), error_(error), where_(std::move(where)) {}
  // A missing key and a key of another type are treated alike: null is returned and, if no error
  // is recorded yet, a message such as "cell a1: no source of the right type".
  json_object* Get(const char* key, json_type type) {
    json_object* v = nullptr;
    if (!json_object_object_get_ex(o_, key, &v) || !json_object_is_type(v, type)) {
      if (error_->empty()) *error_ = where_ + ": no " + key + " of the right type";
      return nullptr;
    }
    return v;
  }
  // Every reader returns a default on failure ("", 0, false or an empty list), so the caller fills
  // all fields and checks the error once at the end.
  std::string Str(const char* key) {
    json_object* v = Get(key, json_type_string);
    return v ? std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v))) : "";
  }
  long long Int(const char* key) {
    json_object* v = Get(key, json_type_int);
    return v ? json_object_get_int64(v) : 0;
  }
  bool Bool(const char* key) {
    json_object* v = Get(key, json_type_boolean);
    return v && json_object_get_boolean(v);
  }
  // Accepts integers as well as doubles, because a value written as 3 parses back as an integer.
  // Its message differs from Get's.
  double Num(const char* key) {
    json_object* v = nullptr;
    if (json_object_object_get_ex(o_, key, &v) &&
        (json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))) {
      return json_object_get_double(v);
    }
    if (error_->empty()) *error_ = where_ + ": no number " + key;
    return 0;
  }
  // Elements that are not strings are skipped silently and record no error. Only a missing or
  // non-array key does.
  std::vector<std::string> List(const char* key) {
    std::vector<std::string> out;
    json_object* a = Get(key, json_type_array);
    for (size_t i = 0; a && i < json_object_array_length(a); ++i) {
      json_object* e = json_object_array_get_idx(a, i);
      if (json_object_is_type(e, json_type_string)) out.push_back(json_object_get_string(e));
    }
    return out;
  }

 private:
  json_object* o_;
  std::string* error_;
  std::string where_;
};

// Returns a new object whose reference the caller owns. Its keys are the ones CellFrom reads.
json_object* CellObject(const CellResult& c) {
  json_object* o = json_object_new_object();
  PutStr(o, "name", c.name);
  PutStr(o, "source", c.source);
  json_object* axes = json_object_new_object();
  PutStr(axes, "release", c.values.release.text);
  PutStr(axes, "model", c.values.model);
  PutStr(axes, "fill", c.values.fill.text);
  PutBool(axes, "emmc", c.values.emmc);
  PutBool(axes, "network_install", c.values.networkInstall);
  PutBool(axes, "dual_head", c.values.dualHead);
  Put(o, "axes", axes);
  PutBool(o, "bios_due", c.biosDue);
  PutInt(o, "bios_build", c.biosBuild);
  PutBool(o, "simulated", c.simulated);
  PutStr(o, "error", c.error);
  PutInt(o, "exit", c.exitCode);
  PutInt(o, "signal", c.signal);
  PutBool(o, "timed_out", c.timedOut);
  PutStr(o, "meaning", c.meaning);
  // A phase of 0 is written as an empty string, which CellFrom turns back into 0. The phase name
  // is for readers of the JSON only and is never read back.
  PutStr(o, "phase", c.phase ? std::string(1, c.phase) : "");
  PutInt(o, "phase_value", c.phaseValue);
  PutStr(o, "phase_name", c.phase ? progress::PhaseName(c.phase) : "none");
  PutNum(o, "seconds", c.seconds);
  PutNum(o, "cell_seconds", c.cellSeconds);
  PutStr(o, "boot", BootSetName(c.boot));
  PutStr(o, "boot_why", c.bootWhy);
  PutStr(o, "staging", StagingName(c.staging));
  PutStr(o, "staging_why", c.stagingWhy);
  PutStr(o, "message", c.message);
  PutStr(o, "volume", c.volume);
  PutStr(o, "expectation", c.expectation);
  PutStr(o, "verdict", c.verdict);
  PutList(o, "differences", c.differences);
  PutList(o, "log", c.log);
  PutStr(o, "update_log", c.updateLog);
  return o;
}

// Reads into c whatever it can, and returns true only if the shared error string is empty
// afterwards. An error already present on entry also gives false.
bool CellFrom(json_object* o, CellResult* c, std::string* error) {
  Fields f(o, error, "a cell");
  c->name = f.Str("name");
  // The cell's name is used in later messages. A missing name was already reported as "a cell: no
  // name ...".
  Fields cf(o, error, "cell " + c->name);
  c->source = cf.Str("source");
  if (json_object* axes = cf.Get("axes", json_type_object)) {
    Fields a(axes, error, "the axes of cell " + c->name);
    const std::string release = a.Str("release");
    // An unparsable release is kept as its text with zero numbers, so the table and page still
    // show what was written.
    c->values.release = ParseRelease(release).value_or(Release{0, 0, 0, release});
    c->values.model = a.Str("model");
    const std::string fill = a.Str("fill");
    c->values.fill = ParseFill(fill).value_or(Fill{0, fill});
    c->values.emmc = a.Bool("emmc");
    c->values.networkInstall = a.Bool("network_install");
    c->values.dualHead = a.Bool("dual_head");
  }
  c->biosDue = cf.Bool("bios_due");
  c->biosBuild = static_cast<int>(cf.Int("bios_build"));
  c->simulated = cf.Bool("simulated");
  c->error = cf.Str("error");
  c->exitCode = static_cast<int>(cf.Int("exit"));
  c->signal = static_cast<int>(cf.Int("signal"));
  c->timedOut = cf.Bool("timed_out");
  c->meaning = cf.Str("meaning");
  const std::string phase = cf.Str("phase");
  c->phase = phase.empty() ? 0 : phase[0];
  c->phaseValue = static_cast<int>(cf.Int("phase_value"));
  c->seconds = cf.Num("seconds");
  c->cellSeconds = cf.Num("cell_seconds");
  const std::string boot = cf.Str("boot");
  // Any spelling other than "new" or "old" reads as Other.
  c->boot = boot == "new" ? BootSet::New : boot == "old" ? BootSet::Old : BootSet::Other;
  c->bootWhy = cf.Str("boot_why");
  const std::string staging = cf.Str("staging");
  // Any spelling other than "consistent" or "absent" reads as Inconsistent, including an empty
  // one.
  c->staging = staging == "consistent" ? Staging::Consistent
               : staging == "absent"   ? Staging::Absent
                                       : Staging::Inconsistent;
  c->stagingWhy = cf.Str("staging_why");
  c->message = cf.Str("message");
  c->volume = cf.Str("volume");
  c->expectation = cf.Str("expectation");
  c->verdict = cf.Str("verdict");
  c->differences = cf.List("differences");
  c->log = cf.List("log");
  c->updateLog = cf.Str("update_log");
  return error->empty();
}

// Pretty-printed with a trailing newline. The returned string is a copy, so it outlives o.
std::string Text(json_object* o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY) + std::string("\n"); }

// Parses exactly text.size() bytes. An incomplete document gives a null object and the tokener's
// error text, and any object already returned alongside an error is released.
Json Parse(const std::string& text, std::string* error) {
  json_tokener* tok = json_tokener_new();
  json_object* o = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  const json_tokener_error e = json_tokener_get_error(tok);
  json_tokener_free(tok);
  if (o == nullptr || e != json_tokener_success) {
    if (o) json_object_put(o);
    *error = std::string("not JSON: ") + json_tokener_error_desc(e);
    return Own(nullptr);
  }
  return Own(o);
}

// Whether a cell failed or differs: its details are shown.
bool Notable(const CellResult& c) {
  // Cells that were never simulated also count, so their error is shown in the details.
  return c.exitCode != 0 || c.verdict == kDiffers || c.verdict == kCellError || !c.simulated;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", s);
  return buf;
}

// Checked in order: not simulated, then timeout, then signal, then exit code. A timed-out cell
// shows "timeout" even if it also carries a signal.
std::string ExitText(const CellResult& c) {
  if (!c.simulated) return "-";
  if (c.timedOut) return "timeout";
  if (c.signal) return "sig " + std::to_string(c.signal);
  return std::to_string(c.exitCode);
}

std::string PhaseText(const CellResult& c) {
  return c.phase ? std::string(1, c.phase) + " " + std::to_string(c.phaseValue) : "-";
}

// Long text ends in "..." within the width. With width 10, "abcdefghijkl" becomes "abcdefg...". At
// widths of 3 or less the text is cut without dots.
std::string Cut(const std::string& s, size_t width) {
  if (s.size() <= width) return s;
  return width > 3 ? s.substr(0, width - 3) + "..." : s.substr(0, width);
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "41.2 s, -j 8", or for merged reports "3 reports merged, 11.5 s in all".
std::string WallText(const QualifyReport& r) {
  // Only a report made of more than one part takes the merged form, which shows no job count.
  char buf[96];
  if (r.parts > 1) std::snprintf(buf, sizeof buf, "%d reports merged, %.1f s in all", r.parts, r.wallSeconds);
  else std::snprintf(buf, sizeof buf, "%.1f s, -j %d", r.wallSeconds, r.jobs);
  return buf;
}

}  // namespace

// Any verdict other than as-expected, unchecked or differs, including kCellError or an empty
// string, is counted as an error.
QualifyCounts CountCells(const QualifyReport& r) {
  QualifyCounts n;
  for (const CellResult& c : r.cells) {
    ++n.cells;
    if (c.verdict == kAsExpected) ++n.asExpected;
    else if (c.verdict == kUnchecked) ++n.unchecked;
    else if (c.verdict == kDiffers) ++n.differs;
    else ++n.errors;
  }
  return n;
}

// Errors outrank differences: 2 if any error, else 1 if any cell differs, else 0.
int QualifyExitStatus(const QualifyReport& r) {
  const QualifyCounts n = CountCells(r);
  if (n.errors) return 2;
  return n.differs ? 1 : 0;
}

std::string CellJson(const CellResult& c) {
  Json o = Own(CellObject(c));
  return Text(o.get());
}

// On any failure *out is left untouched and the error says why.
bool CellFromJson(const std::string& text, CellResult* out, std::string* error) {
  Json o = Parse(text, error);
  if (!o) return false;
  CellResult c;
  if (!CellFrom(o.get(), &c, error)) return false;
  *out = c;
  return true;
}

// The counts are derived from the cells each time. ReportFromJson does not read them back.
std::string ReportJson(const QualifyReport& r) {
  Json o = Own(json_object_new_object());
  PutStr(o.get(), "format", kFormat);
  json_object* patch = json_object_new_object();
  PutStr(patch, "dir", r.patchDir);
  PutStr(patch, "release", r.patchRelease);
  PutStr(patch, "unique", r.patchUnique);
  Put(o.get(), "patch", patch);
  PutStr(o.get(), "matrix", r.matrix);
  PutStr(o.get(), "subset", r.subset);
  PutInt(o.get(), "jobs", r.jobs);
  PutNum(o.get(), "wall_seconds", r.wallSeconds);
  PutInt(o.get(), "parts", r.parts);
  // The counts are computed from r.cells, so the JSON always agrees with its own cell list.
  const QualifyCounts n = CountCells(r);
  json_object* counts = json_object_new_object();
  PutInt(counts, "cells", static_cast<long long>(n.cells));
  PutInt(counts, "as_expected", static_cast<long long>(n.asExpected));
  PutInt(counts, "differs", static_cast<long long>(n.differs));
  PutInt(counts, "unchecked", static_cast<long long>(n.unchecked));
  PutInt(counts, "errors", static_cast<long long>(n.errors));
  Put(o.get(), "counts", counts);
  json_object* left = json_object_new_array();
  for (const auto& [cell, why] : r.leftOut) {
    json_object* e = json_object_new_object();
    PutStr(e, "cell", cell);
    PutStr(e, "why", why);
    json_object_array_add(left, e);
  }
  Put(o.get(), "left_out", left);
  json_object* cells = json_object_new_array();
  for (const CellResult& c : r.cells) json_object_array_add(cells, CellObject(c));
  Put(o.get(), "cells", cells);
  return Text(o.get());
}

// On any failure *out is left untouched and the first problem is in the error.
bool ReportFromJson(const std::string& text, QualifyReport* out, std::string* error) {
  Json o = Parse(text, error);
  if (!o) return false;
  Fields f(o.get(), error, "the report");
  // When format is missing, the earlier "no format" message is kept. Otherwise the message names
  // the expected format.
  if (f.Str("format") != kFormat) {
    if (error->empty()) *error = std::string("not a report of zetosim qualify (format \"") + kFormat + "\")";
    return false;
  }
  QualifyReport r;
  if (json_object* patch = f.Get("patch", json_type_object)) {
    Fields p(patch, error, "the patch");
    r.patchDir = p.Str("dir");
    r.patchRelease = p.Str("release");
    r.patchUnique = p.Str("unique");
  }
  r.matrix = f.Str("matrix");
  r.subset = f.Str("subset");
  r.jobs = static_cast<int>(f.Int("jobs"));
  r.wallSeconds = f.Num("wall_seconds");
  r.parts = static_cast<int>(f.Int("parts"));
  if (json_object* left = f.Get("left_out", json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(left); ++i) {
      Fields e(json_object_array_get_idx(left, i), error, "a left-out cell");
      r.leftOut.push_back({e.Str("cell"), e.Str("why")});
    }
  }
  if (json_object* cells = f.Get("cells", json_type_array)) {
    // Reading stops at the first cell that fails, and the failed cell is pushed as it stands.
    // Since *out is not set on error, that partial cell is never seen.
    for (size_t i = 0; i < json_object_array_length(cells) && error->empty(); ++i) {
      CellResult c;
      CellFrom(json_object_array_get_idx(cells, i), &c, error);
      r.cells.push_back(c);
    }
  }
  if (!error->empty()) return false;
  *out = r;
  return true;
}

// The merged report keeps the first part's patch fields and concatenates every part's cells in
// order. Any patch mismatch or repeated cell name fails the merge and leaves *out unchanged.
bool MergeReports(const std::vector<QualifyReport>& parts, QualifyReport* out, std::string* error) {
  if (parts.empty()) {
    *error = "no reports to merge";
    return false;
  }
  QualifyReport m = parts.front();
  m.cells.clear();
  m.leftOut.clear();
  m.wallSeconds = 0;
  // The job count is reset and never summed, so a merged report carries 0 jobs.
  m.jobs = 0;
  m.parts = 0;
  std::set<std::string> names, left;
  for (const QualifyReport& p : parts) {
    if (p.patchRelease != m.patchRelease || p.patchUnique != m.patchUnique) {
      *error = "the reports are of different patches (" + m.patchRelease + " " + m.patchUnique + " and " +
               p.patchRelease + " " + p.patchUnique + ")";
      return false;
    }
    // Differing matrices become a marker text, and differing subsets become no subset.
    if (p.matrix != m.matrix) m.matrix = "(several matrices)";
    if (p.subset != m.subset) m.subset = "";
    m.wallSeconds += p.wallSeconds;
    // Parts are summed, not counted. Merging a report that already holds 2 parts with a report
    // holding 1 gives 3.
    m.parts += p.parts;
    for (const CellResult& c : p.cells) {
      // Cell names must be unique across all parts.
      if (!names.insert(c.name).second) {
        *error = "cell " + c.name + " is in two of the reports";
        return false;
      }
      m.cells.push_back(c);
    }
    for (const auto& l : p.leftOut) {
      // A left-out combination named by several parts is kept once, with the first part's reason.
      if (left.insert(l.first).second) m.leftOut.push_back(l);
    }
  }
  *out = m;
  return true;
}

// The table is at least 80 characters wide, whatever columns says. The name column grows with the
// longest name but is capped so the meaning keeps at least 12 characters.
std::string ReportTable(const QualifyReport& r, int columns) {
  // The columns after the name (exit, phase, time, boot, staging, verdict)
  // take 58 characters with the name's indent; the meaning gets the rest.
  constexpr const char* kRow = "  %-*s %7s  %-7s %7s  %-5s %-12s %-11s %s\n";
  // Sums to 60 characters. With columns 100 and a longest name of 10, the name cap is 100 - 60 -
  // 12 = 28 and the meaning gets 100 - 60 - 10 = 30.
  constexpr size_t kFixed = 2 + 1 + 7 + 2 + 7 + 1 + 7 + 2 + 5 + 1 + 12 + 1 + 11 + 1;
  const size_t width = static_cast<size_t>(std::max(columns, 80));
  // At least 4, the width of the "cell" header.
  size_t nameWidth = 4;
  for (const CellResult& c : r.cells) nameWidth = std::max(nameWidth, c.name.size());
  nameWidth = std::min(nameWidth, width - kFixed - 12);
  const size_t meaningWidth = width - kFixed - nameWidth;
  std::string out;
  char line[1024];
  std::snprintf(line, sizeof line, kRow, static_cast<int>(nameWidth), "cell", "exit", "phase", "time", "boot",
                "staging", "verdict", Cut("what the exit status means", meaningWidth).c_str());
  out += line;
  for (const CellResult& c : r.cells) {
    // A cell that was not simulated shows its error where the meaning would be. Rows longer than
    // the 1024-byte line buffer are truncated by snprintf.
    const std::string meaning = c.simulated ? c.meaning : c.error;
    std::snprintf(line, sizeof line, kRow, static_cast<int>(nameWidth),
                  Cut(c.name, nameWidth).c_str(), ExitText(c).c_str(), PhaseText(c).c_str(), Seconds(c.seconds).c_str(),
                  c.simulated ? BootSetName(c.boot) : "-", c.simulated ? StagingName(c.staging) : "-",
                  c.verdict.c_str(), Cut(meaning, meaningWidth).c_str());
    out += line;
  }
  std::string notes;
  for (const CellResult& c : r.cells) {
    // Only differing and error cells get notes. Unchecked ones do not.
    if (c.verdict != kDiffers && c.verdict != kCellError) continue;
    notes += "  " + c.name + (c.expectation.empty() ? "" : "  (expected: " + c.expectation + ")") + "\n";
    for (const auto& d : c.differences) notes += "      - " + d + "\n";
    if (!c.message.empty()) notes += "      user message: " + c.message + "\n";
  }
  if (!notes.empty()) out += "\n== cells that differ from their expectation\n" + notes;
  // The user messages, each once with the cells that got it.
  std::vector<std::pair<std::string, std::vector<std::string>>> messages;
  // Only simulated cells that exited non-zero with a message are listed. The key joins exit code
  // and text, so the same text under two exit codes is listed twice. Messages keep the order in
  // which they first appear.
  for (const CellResult& c : r.cells) {
    if (!c.simulated || c.exitCode == 0 || c.message.empty()) continue;
    const std::string m = std::to_string(c.exitCode) + ": " + c.message;
    auto it = std::find_if(messages.begin(), messages.end(), [&](const auto& e) { return e.first == m; });
    if (it == messages.end()) messages.push_back({m, {c.name}});
    else it->second.push_back(c.name);
  }
  if (!messages.empty()) out += "\n== user messages of the refused and failed cells\n";
  for (const auto& [m, cells] : messages) {
    out += "  " + Cut(m, width - 2) + "\n";
    std::string names;
    for (const auto& n : cells) names += (names.empty() ? "" : ", ") + n;
    out += "      " + Cut(names, width - 6) + "\n";
  }
  if (!r.leftOut.empty()) {
    out += "\n== combinations no appliance can be (left out)\n";
    for (const auto& [cell, why] : r.leftOut) out += "  " + cell + ": " + why + "\n";
  }
  // The summary line uses the same CountCells totals as the exit status.
  const QualifyCounts n = CountCells(r);
  char sum[512];
  std::snprintf(sum, sizeof sum, "\n== %s: %zu as expected, %zu differ, %zu unchecked, %s; %s left out (",
                Plural(n.cells, "cell", "cells").c_str(), n.asExpected, n.differs, n.unchecked,
                Plural(n.errors, "error", "errors").c_str(), Plural(r.leftOut.size(), "combination", "combinations").c_str());
  out += sum + WallText(r) + ")\n";
  return out;
}

// Escapes the five characters special in HTML text and quoted attributes, so one function serves
// both.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Builds the whole page as one string. Every value taken from the report passes through
// HtmlEscape. Fixed labels and the boot and staging names are inserted as they are.
std::string ReportHtml(const QualifyReport& r) {
  const QualifyCounts n = CountCells(r);
  auto e = HtmlEscape;
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<title>Qualification of KVX " + e(r.patchRelease) + "</title>\n";
  h += R"(<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; text-align: left; vertical-align: top; }
th { background: #eee; }
tr.as-expected td.verdict { background: #d8f0d8; }
tr.unchecked td.verdict { background: #f0f0d0; }
tr.differs td.verdict, tr.error td.verdict { background: #f4c8c8; font-weight: bold; }
tr.detail td { background: #fafafa; }
pre { white-space: pre-wrap; margin: 0.3em 0; font-size: 0.85em; }
#check.bad { color: #b00; font-weight: bold; }
</style>
</head>
<body>
)";
  h += "<h1>Qualification of KVX " + e(r.patchRelease) + " (" + e(r.patchUnique) + ")</h1>\n";
  h += "<p>Patch <code>" + e(r.patchDir) + "</code>, matrix <code>" + e(r.matrix) + "</code>" +
       (r.subset.empty() ? "" : ", subset <code>" + e(r.subset) + "</code>") + ", " + std::to_string(n.cells) +
       " cells";
  h += ", " + e(WallText(r)) + ".</p>\n";
  h += "<table class=\"counts\">\n<tr><th>cells</th><th>as expected</th><th>differ</th><th>unchecked</th>"
       "<th>errors</th><th>left out</th></tr>\n";
  h += "<tr><td id=\"count-cells\">" + std::to_string(n.cells) + "</td><td id=\"count-as-expected\">" +
       std::to_string(n.asExpected) + "</td><td id=\"count-differs\">" + std::to_string(n.differs) +
       "</td><td id=\"count-unchecked\">" + std::to_string(n.unchecked) + "</td><td id=\"count-errors\">" +
       std::to_string(n.errors) + "</td><td id=\"count-left-out\">" + std::to_string(r.leftOut.size()) +
       "</td></tr>\n</table>\n";
  h += "<p id=\"check\">(the counts are checked against the rows when the page is shown)</p>\n";
  h += "<table class=\"cells\">\n<thead><tr><th>cell</th><th>release</th><th>model</th><th>fill</th>"
       "<th>boot from</th><th>mode</th><th>heads</th><th>BIOS</th><th>exit</th><th>phase</th><th>time</th>"
       "<th>boot partition</th><th>staged archive</th><th>verdict</th><th>what the exit status means</th></tr></thead>\n<tbody>\n";
  // Equal to the number of header cells, so a detail row spans the whole table.
  const int columns = 15;
  for (const CellResult& c : r.cells) {
    // The verdict becomes a CSS class with spaces turned into hyphens, so "as expected" gives
    // as-expected and matches the style rules. The raw verdict goes into data-verdict for the
    // counting script.
    std::string cls = c.verdict;
    std::replace(cls.begin(), cls.end(), ' ', '-');
    h += "<tr class=\"cell " + e(cls) + "\" data-verdict=\"" + e(c.verdict) + "\"><td>" + e(c.name) + "</td><td>" +
         e(c.values.release.text) + "</td><td>" + e(c.values.model) + "</td><td>" + e(c.values.fill.text) +
         "</td><td>" + (c.values.emmc ? "eMMC" : "disk") + "</td><td>" +
         (c.values.networkInstall ? "installer" : "running") + "</td><td>" + (c.values.dualHead ? "dual" : "single") +
         "</td><td>" + (c.biosDue ? "due" : "current") + "</td><td class=\"exit\">" + e(ExitText(c)) + "</td><td>" +
         e(PhaseText(c)) + "</td><td>" + e(Seconds(c.seconds)) + "</td><td>" +
         (c.simulated ? BootSetName(c.boot) : "-") + "</td><td>" + (c.simulated ? StagingName(c.staging) : "-") +
         "</td><td class=\"verdict\">" + e(c.verdict) + "</td><td>" + e(c.simulated ? c.meaning : c.error) +
         "</td></tr>\n";
    // Detail rows are added only for notable cells. They lack the "cell" class, so the script's
    // tr.cell count skips them.
    if (!Notable(c)) continue;
    h += "<tr class=\"detail\"><td colspan=\"" + std::to_string(columns) + "\"><details open><summary>" + e(c.name) +
         ": " + e(ExitText(c)) + " " + e(c.simulated ? c.meaning : c.error) + "</summary>\n";
    if (!c.expectation.empty()) h += "<p>Expected: " + e(c.expectation) + "</p>\n";
    if (!c.differences.empty()) {
      h += "<ul class=\"differences\">\n";
      for (const auto& d : c.differences) h += "<li>" + e(d) + "</li>\n";
      h += "</ul>\n";
    }
    if (!c.message.empty()) h += "<p>User message: <q class=\"message\">" + e(c.message) + "</q></p>\n";
    h += "<p>Boot partition: " + e(c.bootWhy) + ". Staged archive: " + e(c.stagingWhy) + ". " + e(c.volume) + "</p>\n";
    if (!c.updateLog.empty()) h += "<p>Update log:</p>\n<pre class=\"update-log\">" + e(c.updateLog) + "</pre>\n";
    if (!c.log.empty()) {
      h += "<p>Syslog:</p>\n<pre class=\"log\">";
      for (const auto& l : c.log) h += e(l) + "\n";
      h += "</pre>\n";
    }
    h += "</details></td></tr>\n";
  }
  h += "</tbody>\n</table>\n";
  if (!r.leftOut.empty()) {
    h += "<h2>Combinations no appliance can be (left out)</h2>\n<ul class=\"left-out\">\n";
    for (const auto& [cell, why] : r.leftOut) h += "<li>" + e(cell) + ": " + e(why) + "</li>\n";
    h += "</ul>\n";
  }
  // The counts above are written by the generator; the browser counts the
  // rows again and says whether they agree.
  h += R"(<script>
(function () {
  var rows = document.querySelectorAll("tr.cell");
  var by = { "as expected": 0, "differs": 0, "unchecked": 0, "error": 0 };
  for (var i = 0; i < rows.length; i++) {
    var v = rows[i].getAttribute("data-verdict");
    by[v] = (by[v] || 0) + 1;
  }
  function n(id) { return parseInt(document.getElementById(id).textContent, 10); }
  var ok = n("count-cells") === rows.length && n("count-as-expected") === by["as expected"] &&
           n("count-differs") === by["differs"] && n("count-unchecked") === by["unchecked"] &&
           n("count-errors") === by["error"];
  var p = document.getElementById("check");
  p.textContent = ok ? "The counts agree with the " + rows.length + " rows."
                     : "The counts DO NOT agree with the rows.";
  p.className = ok ? "ok" : "bad";
})();
</script>
</body>
</html>
)";
  return h;
}

}  // namespace zsim
