/*
 * Reads a TOML test matrix into a Matrix and expands it into the appliances (cells) a patch is run
 * on. ParseMatrix parses the built-in base appliance and the TOML, then MatrixReader fills the
 * Matrix section by section, appending "path:line: what; expected ..." errors, and Check
 * cross-checks subsets against the axes and cells. ExpandMatrix then crosses the axes, optionally
 * narrowed to one subset, and adds the [[cell]] entries; each cell becomes a CellPlan whose
 * Description is the base with the model, release, system partition and patch applied.
 * ExpectationFor picks, for each expanded cell, the first [[expect]] rule whose conditions it
 * meets.
 */
#include "sim/matrix.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "boot/boot_bios.h"

namespace zsim {

namespace fs = std::filesystem;

namespace {

// The appliance every cell of the axes starts from unless the matrix names
// a base description: a running system with a RAID system partition, one
// volume, the boot and factory partitions. The axes set its release, model,
// system partition, eMMC and dual-head flags and the installer mode.
constexpr char kBuiltinBase[] = R"(
[system]
initrd = true
hw_version = "BX1019+"
hw_revision = ""
bios_model = 1

[defaults]
unique = "zeto_x86_bx1019p"
supportraid = "yes"

[info]
enableRCPower = "no"

[version]
majorversion = 7
minorversion = 0
buildphase = 0
productversion = "7.0"
buildnumber = 7400

[md0]
size = "64M"
fs = "ext2"

[[volume]]
path = "/volume1"
size = "256M"

[boot]
size = "16M"

[factory]
size = "16M"
files = { "GRUB_VER" = "GRUB_VERSION=3\n" }
)";
// Serves as the description path when the built-in base is parsed, and names the base in error
// messages when the matrix names none.
constexpr char kBuiltinName[] = "(built-in appliance)";

// Candidates for the near-miss suggestion when a top-level section is unknown.
const std::vector<std::string> kSections = {"matrix", "axes", "model", "cell", "subset", "expect"};
// Allowed keys of [axes]; AxesTable adds "cells" for a [subset].
const std::vector<std::string> kAxisKeys = {"releases", "models", "fill", "emmc", "network_install", "dual_head",
                                            "bios_due"};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out;
}

std::string VersionText(int major, int minor) { return std::to_string(major) + "." + std::to_string(minor); }

// Reads a matrix; every problem becomes "<path>:<line>: what; expected ...".
class MatrixReader {
 public:
  // Appends to errors and never clears them; it writes straight into m, so a failed parse can
  // leave m partly filled, and ParseMatrix then discards it.
  MatrixReader(const std::string& path, Matrix* m, std::vector<std::string>* errors)
      : path_(path), m_(m), errors_(errors) {}

  static int Line(const toml::node& n) { return static_cast<int>(n.source().begin.line); }
  static int Line(const toml::key& k) { return static_cast<int>(k.source().begin.line); }
  void Error(int line, const std::string& what) { errors_->push_back(path_ + ":" + std::to_string(line) + ": " + what); }
  void Error(const toml::node& n, const std::string& what) { Error(Line(n), what); }

  // Reports every key that is not allowed, suggesting the nearest allowed word when NearestWord
  // finds one. It does not stop reading: the allowed keys are fetched separately by their callers.
  void Keys(const toml::table& t, const std::string& where, const std::vector<std::string>& allowed) {
    for (auto&& [k, v] : t) {
      const std::string key(k.str());
      if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
      const std::string near = NearestWord(key, allowed);
      Error(Line(k), "unknown key " + Quote(key) + " in " + where + "; expected " +
                         (near.empty() ? Joined(allowed) : near + " (or " + Joined(allowed) + ")"));
    }
  }
  const toml::table* Table(const toml::node& n, const std::string& what) {
    if (const toml::table* t = n.as_table()) return t;
    Error(n, what + " is not a table; expected [" + what + "]");
    return nullptr;
  }
  // Accepts only a TOML string; an integer or a boolean is reported, not converted.
  std::optional<std::string> Str(const toml::node& n, const std::string& key, const std::string& expected) {
    if (auto s = n.value_exact<std::string>()) return *s;
    Error(n, key + " is not text; expected " + expected);
    return std::nullopt;
  }
  std::optional<bool> Bool(const toml::node& n, const std::string& key) {
    if (auto b = n.value_exact<bool>()) return *b;
    Error(n, key + " is not true or false; expected true or false");
    return std::nullopt;
  }
  // Accepts only a TOML integer within [lo, hi], both ends inclusive, so a float such as 30.0 is
  // rejected.
  std::optional<long long> Int(const toml::node& n, const std::string& key, long long lo, long long hi,
                               const std::string& expected) {
    auto v = n.value_exact<int64_t>();
    if (!v || *v < lo || *v > hi) {
      Error(n, key + " is not allowed; expected " + expected);
      return std::nullopt;
    }
    return *v;
  }
  // A positive integer counts as bytes and a string goes through ParseSize; either result must
  // reach 1 MiB. For example 1048576 and "256M" pass, while "512K", 0 and -5 fail (a non-positive
  // integer is not a string, so bytes stays empty).
  std::optional<uint64_t> Size(const toml::node& n, const std::string& key) {
    std::optional<uint64_t> bytes;
    if (auto i = n.value_exact<int64_t>(); i && *i > 0) bytes = static_cast<uint64_t>(*i);
    else if (auto s = n.value_exact<std::string>()) bytes = ParseSize(*s);
    if (!bytes || *bytes < MiB) {
      Error(n, key + " is not allowed; expected a size such as \"256M\" (K, M or G), at least 1M");
      return std::nullopt;
    }
    return bytes;
  }

  // One value or an array of them, each turned by `one` (which reports its
  // own errors and answers false).
  template <typename T>
  std::vector<T> List(const toml::node& n, const std::function<std::optional<T>(const toml::node&)>& one) {
    std::vector<T> out;
    if (const toml::array* a = n.as_array()) {
      for (const toml::node& e : *a) {
        if (auto v = one(e)) out.push_back(*v);
      }
    } else if (auto v = one(n)) {
      out.push_back(*v);
    }
    return out;
  }
  std::optional<Release> ReleaseOf(const toml::node& n) {
    auto s = n.value_exact<std::string>();
    std::optional<Release> r = s ? ParseRelease(*s) : std::nullopt;
    if (!r) Error(n, "release " + Shown(n) + " is not allowed; expected \"major.minor-build\" such as \"5.2-5565\"");
    return r;
  }
  std::optional<Fill> FillOf(const toml::node& n) {
    std::optional<Fill> f;
    if (auto s = n.value_exact<std::string>()) f = ParseFill(*s);
    else if (auto i = n.value_exact<int64_t>(); i && *i >= 0 && *i <= 100) f = ParseFill(std::to_string(*i) + "%");
    if (!f) Error(n, "fill " + Shown(n) + " is not allowed; expected \"empty\", \"full\" or a share such as \"90%\"");
    return f;
  }
  std::optional<std::string> TextOf(const toml::node& n, const std::string& key) {
    auto s = n.value_exact<std::string>();
    // An empty string is reported like a missing name and gives nullopt.
    if (!s || s->empty()) Error(n, key + " " + Shown(n) + " is not allowed; expected a name in quotes");
    return s && !s->empty() ? s : std::nullopt;
  }
  std::optional<bool> BoolOf(const toml::node& n, const std::string& key) { return Bool(n, key); }

  // Renders a value for error messages; floats, arrays and tables show as "(not text)".
  static std::string Shown(const toml::node& n) {
    if (auto s = n.value_exact<std::string>()) return Quote(*s);
    if (auto i = n.value_exact<int64_t>()) return std::to_string(*i);
    if (auto b = n.value_exact<bool>()) return *b ? "true" : "false";
    return "(not text)";
  }

  void MatrixTable(const toml::node& n);
  void ModelTables(const toml::node& n);
  void AxesTable(const toml::node& n, Axes* axes, std::vector<std::string>* cells, bool subset);
  void Cells(const toml::node& n);
  void Subsets(const toml::node& n);
  void Expects(const toml::node& n);
  std::optional<CellValues> Values(const toml::table& t, int line);
  void Document(const toml::table& root);
  void Check();

 private:
  std::string path_;
  Matrix* m_;
  std::vector<std::string>* errors_;
  // Line of each [subset.NAME] key, kept for Check's messages because Axes carry no line.
  std::map<std::string, int> subsetLines_;
};

void MatrixReader::MatrixTable(const toml::node& n) {
  const toml::table* t = Table(n, "matrix");
  if (t == nullptr) return;
  Keys(*t, "[matrix]", {"base", "patch_path", "volume_size", "timeout"});
  if (const toml::node* v = t->get("base")) {
    if (auto s = Str(*v, "base", "a description file (relative to the matrix)")) {
      // A relative path is resolved against the matrix's own directory.
      const std::string p = !s->empty() && (*s)[0] == '/' ? *s : m_->dir + "/" + *s;
      std::vector<std::string> errs;
      // On success the named base replaces the built-in one; basePath is set only then, and
      // ExpandMatrix treats an empty basePath as "built-in base".
      if (s->empty() || !LoadDescription(p, &m_->base, &errs)) {
        Error(*v, "base " + Quote(*s) + " is not a description that loads; expected a description file:" +
                      (errs.empty() ? std::string(" (empty)") : "\n  " + Joined(errs)));
      } else {
        m_->basePath = p;
      }
    }
  }
  if (const toml::node* v = t->get("patch_path")) {
    auto s = Str(*v, "patch_path", "the patch directory in the appliance, such as \"/volume1/upd@te\"");
    // Needs at least two characters, a leading '/' and no trailing '/', so "/" and "/volume1/" are
    // rejected. UsePatch and VolumeOf append "/" themselves.
    if (s && (s->size() < 2 || (*s)[0] != '/' || s->back() == '/')) {
      Error(*v, "patch_path " + Quote(*s) + " is not allowed; expected an absolute directory such as \"/volume1/upd@te\"");
    } else if (s) {
      m_->patchPath = *s;
    }
  }
  if (const toml::node* v = t->get("volume_size")) {
    if (auto b = Size(*v, "volume_size")) m_->volumeBytes = *b;
  }
  if (const toml::node* v = t->get("timeout")) {
    if (auto i = Int(*v, "timeout", 1, 86400, "whole seconds from 1 to 86400")) m_->timeoutSeconds = static_cast<int>(*i);
  }
}

void MatrixReader::ModelTables(const toml::node& n) {
  const toml::table* t = Table(n, "model");
  if (t == nullptr) return;
  // Each key under [model] is one model; a model is stored even when some of its values were
  // reported, since any error fails the whole parse.
  for (auto&& [k, v] : *t) {
    Model model;
    model.name = std::string(k.str());
    model.line = Line(k);
    const toml::table* mt = Table(v, "model." + model.name);
    if (mt == nullptr) continue;
    Keys(*mt, "[model." + model.name + "]",
         {"unique", "hw_version", "hw_revision", "bios_model", "raid", "system_size", "defaults"});
    if (const toml::node* u = mt->get("unique")) {
      if (auto s = TextOf(*u, "unique")) model.unique = *s;
    } else {
      Error(model.line, "[model." + model.name + "] has no unique; expected unique = \"zeto_x86_...\" (the model's "
                                                 "unique value)");
    }
    // false clears the value (no file) and text sets it; when the key is absent the Model's own
    // default stays.
    auto procText = [&](const char* key, std::optional<std::string>* out) {
      const toml::node* p = mt->get(key);
      if (p == nullptr) return;
      if (auto b = p->value_exact<bool>(); b && !*b) *out = std::nullopt;
      else if (auto s = p->value_exact<std::string>()) *out = *s;
      else Error(*p, std::string(key) + " " + Shown(*p) + " is not allowed; expected text, or false for no file");
    };
    procText("hw_version", &model.hwVersion);
    procText("hw_revision", &model.hwRevision);
    if (const toml::node* b = mt->get("bios_model")) {
      if (auto i = Int(*b, "bios_model", INT32_MIN, INT32_MAX, "the whole number the BIOS device answers")) {
        model.biosModel = static_cast<int>(*i);
      }
    }
    if (const toml::node* r = mt->get("raid")) {
      if (auto b = Bool(*r, "raid")) model.raid = *b;
    }
    if (const toml::node* s = mt->get("system_size")) {
      // Rounded up to a whole MiB: 1572864 bytes (1.5 MiB) becomes 2097152.
      if (auto b = Size(*s, "system_size")) model.systemBytes = (*b + MiB - 1) / MiB * MiB;
    }
    if (const toml::node* d = mt->get("defaults")) {
      if (const toml::table* dt = Table(*d, "model." + model.name + ".defaults")) {
        for (auto&& [dk, dv] : *dt) {
          // Integer defaults are stored as their decimal text, so the value 1 becomes "1".
          if (auto s = dv.value_exact<std::string>()) model.defaults[std::string(dk.str())] = *s;
          else if (auto i = dv.value_exact<int64_t>()) model.defaults[std::string(dk.str())] = std::to_string(*i);
          else Error(dv, "defaults " + std::string(dk.str()) + " is not text; expected text in quotes");
        }
      }
    }
    m_->models[model.name] = model;
  }
}

// With subset set, releases may be left out and a "cells" list is read into cells; for [axes],
// cells is null and never touched.
void MatrixReader::AxesTable(const toml::node& n, Axes* axes, std::vector<std::string>* cells, bool subset) {
  const toml::table* t = n.as_table();
  if (t == nullptr) {
    Error(n, "the axes are not a table; expected [axes] with releases = [...]");
    return;
  }
  std::vector<std::string> keys = kAxisKeys;
  if (subset) keys.push_back("cells");
  Keys(*t, subset ? "a [subset]" : "[axes]", keys);
  auto bools = [&](const char* key, std::vector<bool>* out) {
    if (const toml::node* v = t->get(key)) {
      *out = List<bool>(*v, [&](const toml::node& e) { return BoolOf(e, key); });
      // Only an empty array is reported; a scalar always yields one value or an error.
      if (v->as_array() && v->as_array()->empty()) {
        Error(*v, std::string(key) + " is empty; expected [false, true] or one of them");
      }
    }
  };
  if (const toml::node* v = t->get("releases")) {
    axes->releases = List<Release>(*v, [&](const toml::node& e) { return ReleaseOf(e); });
    if (v->as_array() && v->as_array()->empty()) {
      Error(*v, "releases is empty; expected at least one release such as \"7.0-7400\"");
    }
  } else if (!subset) {
    Error(n, "[axes] has no releases; expected releases = [\"5.2-5565\", ...] (the installed releases)");
  }
  if (const toml::node* v = t->get("models")) {
    axes->models = List<std::string>(*v, [&](const toml::node& e) { return TextOf(e, "model"); });
    if (v->as_array() && v->as_array()->empty()) Error(*v, "models is empty; expected names of [model.NAME] tables");
    for (const auto& name : axes->models) {
      // Relies on Document reading [model] before any axes, so that every declared model is
      // already in m_->models.
      if (!m_->models.count(name)) Error(*v, "model " + Quote(name) + " has no [model." + name + "] table; expected one");
    }
  }
  if (const toml::node* v = t->get("fill")) {
    axes->fills = List<Fill>(*v, [&](const toml::node& e) { return FillOf(e); });
    if (v->as_array() && v->as_array()->empty()) Error(*v, "fill is empty; expected [\"empty\", \"full\"] or shares such as \"90%\"");
  }
  bools("emmc", &axes->emmc);
  bools("network_install", &axes->networkInstall);
  bools("dual_head", &axes->dualHead);
  bools("bios_due", &axes->biosDue);
  if (const toml::node* v = subset ? t->get("cells") : nullptr) {
    *cells = List<std::string>(*v, [&](const toml::node& e) { return TextOf(e, "cell"); });
  }
}

// Gathers the axis values of a [[cell]] that has no description; release is required, which is why
// the missing-release message offers description instead. ok turns false on any rejected value and
// the cell is then dropped; keys that are absent keep CellValues' defaults.
std::optional<CellValues> MatrixReader::Values(const toml::table& t, int line) {
  CellValues c;
  bool ok = true;
  if (const toml::node* v = t.get("release")) {
    if (auto r = ReleaseOf(*v)) c.release = *r;
    else ok = false;
  } else {
    Error(line, "[[cell]] has neither release nor description; expected release = \"7.0-7400\" or description = "
                "\"file.sim\"");
    ok = false;
  }
  if (const toml::node* v = t.get("model")) {
    if (auto s = TextOf(*v, "model")) {
      c.model = *s;
      if (!m_->models.count(*s)) {
        Error(*v, "model " + Quote(*s) + " has no [model." + *s + "] table; expected one");
        ok = false;
      }
    }
  }
  if (const toml::node* v = t.get("fill")) {
    if (auto f = FillOf(*v)) c.fill = *f;
    else ok = false;
  }
  auto flag = [&](const char* key, bool* out) {
    if (const toml::node* v = t.get(key)) {
      if (auto b = Bool(*v, key)) *out = *b;
      else ok = false;
    }
  };
  flag("emmc", &c.emmc);
  flag("network_install", &c.networkInstall);
  flag("dual_head", &c.dualHead);
  if (const toml::node* v = t.get("bios_due")) {
    if (auto b = Bool(*v, "bios_due")) c.biosDue = *b;
    else ok = false;
  }
  if (!ok) return std::nullopt;
  return c;
}

void MatrixReader::Cells(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (a == nullptr || !a->is_array_of_tables()) {
    Error(n, "cell is not a list of cells; expected one [[cell]] per cell");
    return;
  }
  for (const toml::node& e : *a) {
    // is_array_of_tables, checked above, ensures that each element is a table.
    const toml::table& t = *e.as_table();
    ExplicitCell cell;
    cell.line = Line(e);
    Keys(t, "[[cell]]", {"name", "description", "release", "model", "fill", "emmc", "network_install", "dual_head",
                         "bios_due"});
    if (const toml::node* v = t.get("name")) {
      if (auto s = TextOf(*v, "name")) {
        if (s->find_first_of(" \t\n/'\"\\$`") != std::string::npos) {
          Error(*v, "name " + Quote(*s) + " is not allowed; expected letters, digits and . _ - + = : , @ %");
        } else {
          cell.name = *s;
        }
      }
    }
    if (const toml::node* v = t.get("description")) {
      // A description cell may carry name besides it and nothing else, so up to 2 keys are allowed
      // with a name and 1 without.
      if (t.size() > (t.get("name") ? 2u : 1u)) {
        Error(*v, "[[cell]] has a description and axis values; expected one of them (the description says what "
                  "the appliance is)");
        continue;
      }
      if (auto s = Str(*v, "description", "a description file (relative to the matrix)")) {
        const std::string p = !s->empty() && (*s)[0] == '/' ? *s : m_->dir + "/" + *s;
        std::error_code ec;
        if (s->empty() || !fs::is_regular_file(p, ec)) {
          Error(*v, "description " + Quote(*s) + " is not a file; expected a description file (relative to the matrix)");
          continue;
        }
        // Stored absolute and normalised, so that ExpandMatrix can load it and take its stem
        // without knowing the matrix's directory.
        cell.description = fs::absolute(p).lexically_normal().string();
      }
    } else if (auto c = Values(t, cell.line)) {
      cell.values = *c;
    } else {
      continue;
    }
    // Reached only when the description or the axis values were accepted.
    m_->cells.push_back(cell);
  }
}

void MatrixReader::Subsets(const toml::node& n) {
  const toml::table* t = Table(n, "subset");
  if (t == nullptr) return;
  for (auto&& [k, v] : *t) {
    const std::string name(k.str());
    Axes axes;
    std::vector<std::string> cells;
    // A subset's axes and cell names are stored even when some values were reported; Check
    // compares them afterwards with [axes] and the [[cell]] tables.
    AxesTable(v, &axes, &cells, true);
    m_->subsets[name] = axes;
    m_->subsetCells[name] = cells;
    subsetLines_[name] = Line(k);
  }
}

// Each rule gets two word lists: `when` collects its conditions and `then` its outcomes. They
// build the rule's text when no name is given: release = "7.0-7400" with exit = 1 becomes "release
// 7.0-7400: exit 1".
void MatrixReader::Expects(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (a == nullptr || !a->is_array_of_tables()) {
    Error(n, "expect is not a list of rules; expected one [[expect]] per rule");
    return;
  }
  for (const toml::node& e : *a) {
    const toml::table& t = *e.as_table();
    Expectation x;
    x.line = Line(e);
    Keys(t, "[[expect]]", {"name", "release", "model", "fill", "cell", "build_below", "build_from", "emmc",
                           "network_install", "dual_head", "bios_due", "exit", "message", "phase", "boot", "staging"});
    std::vector<std::string> when;
    if (const toml::node* v = t.get("name")) {
      if (auto s = TextOf(*v, "name")) x.text = *s;
    }
    if (const toml::node* v = t.get("release")) {
      for (const Release& r : List<Release>(*v, [&](const toml::node& e2) { return ReleaseOf(e2); })) {
        // Releases are kept as their text, because ExpectationFor compares them with a cell's
        // release text.
        x.releases.push_back(r.text);
      }
      when.push_back("release " + Joined(x.releases));
    }
    auto texts = [&](const char* key, std::vector<std::string>* out, const char* shown) {
      if (const toml::node* v = t.get(key)) {
        *out = List<std::string>(*v, [&](const toml::node& e2) { return TextOf(e2, key); });
        when.push_back(std::string(shown) + " " + Joined(*out));
      }
    };
    texts("model", &x.models, "model");
    texts("cell", &x.cells, "cell");
    if (const toml::node* v = t.get("fill")) {
      // Fills are kept as normalised text, so 0, "0%" and "empty" all become "empty" and match a
      // cell's fill text.
      for (const Fill& f : List<Fill>(*v, [&](const toml::node& e2) { return FillOf(e2); })) x.fills.push_back(f.text);
      when.push_back("fill " + Joined(x.fills));
    }
    auto build = [&](const char* key, std::optional<int>* out, const char* shown) {
      if (const toml::node* v = t.get(key)) {
        if (auto i = Int(*v, key, 1, INT32_MAX, "a build number such as 5565")) {
          *out = static_cast<int>(*i);
          when.push_back(std::string(shown) + " " + std::to_string(*i));
        }
      }
    };
    build("build_from", &x.buildFrom, "build from");
    build("build_below", &x.buildBelow, "build below");
    auto flag = [&](const char* key, std::optional<bool>* out, const char* yes, const char* no) {
      if (const toml::node* v = t.get(key)) {
        if (auto b = Bool(*v, key)) {
          *out = *b;
          when.push_back(*b ? yes : no);
        }
      }
    };
    flag("emmc", &x.emmc, "eMMC boot", "disk boot");
    flag("network_install", &x.networkInstall, "installer environment", "running system");
    flag("dual_head", &x.dualHead, "dual head", "single head");
    flag("bios_due", &x.biosDue, "BIOS due", "BIOS current");

    std::vector<std::string> then;
    if (const toml::node* v = t.get("exit")) {
      x.exits = List<int>(*v, [&](const toml::node& e2) -> std::optional<int> {
        auto i = Int(e2, "exit", 0, 255, "an exit status from 0 to 255 (or an array of them)");
        return i ? std::optional<int>(static_cast<int>(*i)) : std::nullopt;
      });
      std::vector<std::string> codes;
      for (int c : x.exits) codes.push_back(std::to_string(c));
      then.push_back("exit " + Joined(codes));
    }
    if (const toml::node* v = t.get("message")) {
      if (auto s = Str(*v, "message", "text the user message must hold")) {
        x.message = *s;
        then.push_back("message \"" + *s + "\"");
      }
    }
    if (const toml::node* v = t.get("phase")) {
      auto s = Str(*v, "phase", "one of \"A\", \"P\", \"C\", \"R\"");
      if (s && s->size() == 1 && std::strchr("APCRS", (*s)[0]) != nullptr) {
        x.phase = (*s)[0];
        then.push_back("phase " + *s);
      } else if (s) {
        Error(*v, "phase " + Quote(*s) + " is not allowed; expected \"A\", \"P\", \"C\", \"R\" or \"S\"");
      }
    }
    if (const toml::node* v = t.get("boot")) {
      auto s = Str(*v, "boot", "\"new\", \"old\" or \"other\"");
      if (s && *s == "new") x.boot = BootSet::New;
      else if (s && *s == "old") x.boot = BootSet::Old;
      else if (s && *s == "other") x.boot = BootSet::Other;
      else if (s) Error(*v, "boot " + Quote(*s) + " is not allowed; expected \"new\", \"old\" or \"other\"");
      if (x.boot) then.push_back(std::string("boot ") + BootSetName(*x.boot));
    }
    if (const toml::node* v = t.get("staging")) {
      auto s = Str(*v, "staging", "\"consistent\", \"absent\" or \"inconsistent\"");
      if (s && *s == "consistent") x.staging = Staging::Consistent;
      else if (s && *s == "absent") x.staging = Staging::Absent;
      else if (s && *s == "inconsistent") x.staging = Staging::Inconsistent;
      else if (s) Error(*v, "staging " + Quote(*s) + " is not allowed; expected \"consistent\", \"absent\" or \"inconsistent\"");
      if (x.staging) then.push_back(std::string("staging ") + StagingName(*x.staging));
    }
    // A rule with no outcome is rejected; a rule with no condition is kept and applies to every
    // cell.
    if (then.empty()) {
      Error(x.line, "[[expect]] expects nothing; expected exit, message, phase, boot or staging");
      continue;
    }
    // An explicit name replaces the generated text entirely.
    if (x.text.empty()) x.text = (when.empty() ? "every cell" : Joined(when)) + ": " + Joined(then);
    m_->expectations.push_back(x);
  }
}

void MatrixReader::Document(const toml::table& root) {
  // [matrix] and [model.*] first: the others refer to them.
  if (const toml::node* v = root.get("matrix")) MatrixTable(*v);
  if (const toml::node* v = root.get("model")) ModelTables(*v);
  // The remaining sections depend only on [matrix] and [model], not on each other, so the order in
  // which the table yields them does not matter; cross-checks between them wait for Check.
  for (auto&& [k, v] : root) {
    const std::string name(k.str());
    if (name == "matrix" || name == "model") continue;
    if (name == "axes") {
      m_->haveAxes = true;
      AxesTable(v, &m_->axes, nullptr, false);
    } else if (name == "cell") {
      Cells(v);
    } else if (name == "subset") {
      Subsets(v);
    } else if (name == "expect") {
      Expects(v);
    } else {
      const std::string near = NearestWord(name, kSections);
      Error(Line(k), "unknown section [" + name + "]; expected " +
                         (near.empty() ? "[matrix], [axes], [model.NAME], [[cell]], [subset.NAME] or [[expect]]"
                                       : "[" + near + "]"));
    }
  }
}

// Subsets take values of the axes only.
void MatrixReader::Check() {
  if (!m_->haveAxes && m_->cells.empty()) {
    Error(1, "the matrix has no cells; expected [axes] with releases = [...], or [[cell]] tables");
  }
  for (const auto& [name, s] : m_->subsets) {
    const int line = subsetLines_[name];
    auto check = [&](bool given, bool within, const char* axis) {
      if (given && !within) {
        Error(line, "[subset." + name + "] " + axis + " has a value the [axes] do not; expected values of the axes");
      }
    };
    // True when every element of part has an element of whole with the same key; an empty part is
    // always inside.
    auto inside = [](const auto& part, const auto& whole, auto key) {
      return std::all_of(part.begin(), part.end(), [&](const auto& v) {
        return std::any_of(whole.begin(), whole.end(), [&](const auto& w) { return key(v) == key(w); });
      });
    };
    const Axes& a = m_->axes;
    // Releases are compared by their text, so "7.0-7400" matches only the identical text.
    check(!s.releases.empty(), inside(s.releases, a.releases, [](const Release& r) { return r.text; }), "releases");
    // When [axes] names no models, ExpandMatrix uses every declared model, so any model is
    // accepted here.
    check(!s.models.empty(), a.models.empty() || inside(s.models, a.models, [](const std::string& x) { return x; }),
          "models");
    // When [axes] has no fill, the only fill is the default Fill{} that ExpandMatrix also puts in,
    // so a subset fill must have the same share.
    check(!s.fills.empty(), inside(s.fills, a.fills.empty() ? std::vector<Fill>{Fill{}} : a.fills,
                                   [](const Fill& f) { return f.percent; }),
          "fill");
    for (const auto& c : m_->subsetCells[name]) {
      // A subset names a [[cell]] by its name or by the stem of its description file: "/m/old.sim"
      // is named "old". ExpandMatrix names description cells the same way.
      const bool known = std::any_of(m_->cells.begin(), m_->cells.end(), [&](const ExplicitCell& e) {
        return e.name == c || (!e.description.empty() && fs::path(e.description).stem() == c);
      });
      if (!known) Error(line, "[subset." + name + "] cells names " + Quote(c) + ", which no [[cell]] is; expected "
                              "names of [[cell]] tables");
    }
  }
}

// The short words a cell's name is made of.
std::string FillWord(const Fill& f) {
  if (f.percent == 0) return "empty";
  if (f.percent == 100) return "full";
  // For example, 90 gives "fill90".
  return "fill" + std::to_string(f.percent);
}

// What the installer environment's own release is when the BIOS must be
// due (or not) at that build; nullopt when no build can give it.
std::optional<int> BiosBuildFor(bool due, const Model& model, int releaseBuild, int patchBuild) {
  // The release's own build serves when its BIOS state already matches the wanted one. Otherwise
  // the build is taken from the plan's limit: limit - 1 when due, or max(limit, releaseBuild) when
  // not. With limit 5000, a due request gives 4999, which is kept only when it lies in
  // 1..patchBuild.
  if (BiosDue(model.biosModel, model.hwVersion, releaseBuild) == due) return releaseBuild;
  const int limit = ZETOBiosPlan(model.biosModel, model.hwVersion ? model.hwVersion->c_str() : "", 0).limit;
  const int build = due ? limit - 1 : std::max(limit, releaseBuild);
  if (build < 1 || build > patchBuild) return std::nullopt;
  return build;
}

// A missing key gives "", which atoi reads as 0.
std::string KeyValueOf(const KeyValues& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? "" : it->second;
}

// Case-insensitive, so "YES" and "Yes" count too.
bool Yes(const std::string& v) { return strcasecmp(v.c_str(), "yes") == 0; }

// Puts the patch into the description: every patch it had is replaced, and
// the command is the patch's updater.
void UsePatch(Description* d, const PatchFacts& patch, const std::string& patchPath, int timeout) {
  PatchSpec p;
  p.path = patchPath;
  p.hostDir = patch.dir;
  p.withUpdater = false;
  d->config.patches = {p};
  d->patchLines = {0};
  d->patchBuilds = {std::nullopt};
  d->run.command = {patchPath + "/updater"};
  d->run.cwd = patchPath;
  d->run.env.clear();
  d->run.timeoutSeconds = timeout;
}

// The volume holding a path (the longest mount point that contains it).
std::string VolumeOf(const ApplianceConfig& c, const std::string& path) {
  std::string best;
  for (const auto& v : c.volumes) {
    if (path.rfind(v.path + "/", 0) == 0 && v.path.size() > best.size()) best = v.path;
  }
  return best;
}

}  // namespace

std::optional<Release> ParseRelease(const std::string& text) {
  int major = 0, minor = 0, build = 0, used = 0;
  // %n checks that the whole text was consumed, so "5.2-5565x" fails. The sign and space checks
  // catch what %d would otherwise skip or accept, such as "+5.2-5565" and "5.2- 5565". Empty text
  // fails in sscanf before text[0] is read.
  if (std::sscanf(text.c_str(), "%d.%d-%d%n", &major, &minor, &build, &used) != 3 ||
      used != static_cast<int>(text.size()) || major < 0 || minor < 0 || build < 1 || text[0] == '-' ||
      text.find('+') != std::string::npos || text.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  return Release{major, minor, build, text};
}

std::optional<Fill> ParseFill(const std::string& text) {
  if (text == "empty") return Fill{0, "empty"};
  if (text == "full") return Fill{100, "full"};
  int percent = 0, used = 0;
  // Shares are normalised: "0%" becomes "empty", "100%" "full" and "050%" "50%", so each share has
  // one text.
  if (std::sscanf(text.c_str(), "%d%%%n", &percent, &used) != 1 || used != static_cast<int>(text.size()) ||
      percent < 0 || percent > 100 || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  if (percent == 0) return Fill{0, "empty"};
  if (percent == 100) return Fill{100, "full"};
  return Fill{percent, std::to_string(percent) + "%"};
}

bool BiosDue(int biosModel, const std::optional<std::string>& hwVersion, int build) {
  std::string hw = hwVersion.value_or("");
  while (!hw.empty() && std::isspace(static_cast<unsigned char>(hw.back()))) hw.pop_back();
  return ZETOBiosPlan(biosModel, hw.c_str(), build).blUpgrade != 0;
}

bool ParseMatrix(const std::string& text, const std::string& path, Matrix* out, std::vector<std::string>* errors) {
  // Counting from the current size keeps errors the caller already holds from failing this parse;
  // out is written only when no new error appeared.
  const size_t before = errors->size();
  Matrix m;
  m.path = path;
  const size_t slash = path.rfind('/');
  // "m.toml" gives ".", "/m.toml" gives "/" and "a/b/m.toml" gives "a/b".
  m.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // The built-in base is parsed first, so that a [matrix] base can replace it and a matrix without
  // one still has a base.
  if (!ParseDescription(kBuiltinBase, kBuiltinName, &m.base, errors)) return false;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    errors->push_back(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()) +
                      "; expected TOML (see zetosim(1))");
    return false;
  }
  MatrixReader r(path, &m, errors);
  r.Document(root);
  r.Check();
  if (errors->size() != before) return false;
  *out = std::move(m);
  return true;
}

bool LoadMatrix(const std::string& path, Matrix* out, std::vector<std::string>* errors) {
  // Read whole in binary so the text reaches the TOML parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errors->push_back("cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return ParseMatrix(s.str(), path, out, errors);
}

Expansion ExpandMatrix(const Matrix& m, const PatchFacts& patch, const std::string& subset,
                       std::vector<std::string>* errors) {
  Expansion x;
  // Without [model] tables there is one model, named "model", carrying the patch's unique value.
  std::map<std::string, Model> models = m.models;
  if (models.empty()) {
    Model own;
    own.name = "model";
    own.unique = patch.unique;
    models[own.name] = own;
  }
  Axes axes = m.axes;
  if (axes.models.empty()) {
    for (const auto& [name, _] : models) axes.models.push_back(name);
  }
  // Empty axes get one default value each so that the nested loops run once; biosDue is left empty
  // and handled where the cells are crossed.
  if (axes.fills.empty()) axes.fills = {Fill{}};
  for (auto* flags : {&axes.emmc, &axes.networkInstall, &axes.dualHead}) {
    if (flags->empty()) *flags = {false};
  }
  // The name shows every axis that has more than one value in the whole
  // matrix, so that a cell keeps its name in every subset.
  const Axes full = axes;
  const Axes* use = &axes;
  Axes narrowed;
  std::set<std::string> takenCells;
  bool allCells = true;
  if (!subset.empty()) {
    auto it = m.subsets.find(subset);
    if (it == m.subsets.end()) {
      std::vector<std::string> names;
      for (const auto& [n, _] : m.subsets) names.push_back(n);
      errors->push_back(m.path + ": no subset " + Quote(subset) + "; expected " +
                        (names.empty() ? std::string("no --subset (the matrix names none)") : "one of " + Joined(names)));
      // An unknown subset gives an empty expansion with an error that lists the subsets there are.
      return x;
    }
    narrowed = axes;
    const Axes& s = it->second;
    if (!s.releases.empty()) narrowed.releases = s.releases;
    if (!s.models.empty()) narrowed.models = s.models;
    if (!s.fills.empty()) narrowed.fills = s.fills;
    if (!s.emmc.empty()) narrowed.emmc = s.emmc;
    if (!s.networkInstall.empty()) narrowed.networkInstall = s.networkInstall;
    if (!s.dualHead.empty()) narrowed.dualHead = s.dualHead;
    if (!s.biosDue.empty()) narrowed.biosDue = s.biosDue;
    use = &narrowed;
    allCells = false;
    // Subsets records an entry here for each subset it stores, so at finds it.
    const auto& c = m.subsetCells.at(subset);
    takenCells.insert(c.begin(), c.end());
  }

  // For axis cells (all false), the release is always in the name, and every other axis only when
  // the full matrix gives it more than one value: releases 7.0-7400 with fills empty and full give
  // "7.0-7400_empty" and "7.0-7400_full". For an unnamed [[cell]] (all true), the model always
  // appears and the other values only when they differ from the default, so emmc = true on model a
  // gives "7.0-7400_a_emmc".
  auto nameOf = [&](const CellValues& v, bool all) {
    std::string n = v.release.text;
    // Appended piecewise: GCC 12 at -O3 misreads "_" + temporary as an
    // overlapping copy.
    if (all || full.models.size() > 1) n.append("_").append(v.model);
    if (all ? v.fill.percent != 0 : full.fills.size() > 1) n.append("_").append(FillWord(v.fill));
    if (all ? v.emmc : full.emmc.size() > 1) n += v.emmc ? "_emmc" : "_disk-boot";
    if (all ? v.networkInstall : full.networkInstall.size() > 1) n += v.networkInstall ? "_installer" : "_running";
    if (all ? v.dualHead : full.dualHead.size() > 1) n += v.dualHead ? "_dual-head" : "_single-head";
    if (v.biosDue && (all || full.biosDue.size() > 1)) n += *v.biosDue ? "_bios-due" : "_bios-current";
    return n;
  };
  std::set<std::string> names;
  // A second cell with a name already taken is reported and dropped; the first one stays.
  auto add = [&](CellPlan&& c) {
    if (!names.insert(c.name).second) {
      errors->push_back(m.path + ": cell " + Quote(c.name) + " (" + c.source + ") is in the matrix twice; expected "
                        "each appliance once (give a [[cell]] its own name)");
      return;
    }
    x.cells.push_back(std::move(c));
  };

  // A cell of axis values (the axes' or a [[cell]]'s).
  auto build = [&](const CellValues& v, const std::string& name, const std::string& source) {
    // Falls back to the first axis model when the values name none.
    const Model& model = models.at(v.model.empty() ? axes.models.front() : v.model);
    CellPlan c;
    c.name = name;
    c.source = source;
    c.values = v;
    c.values.model = model.name;
    c.fill = v.fill;
    Description d = m.base;
    d.path = source;
    ApplianceConfig& cfg = d.config;
    // The model and its flags.
    cfg.defaultsInfo["unique"] = model.unique;
    cfg.defaultsInfo["supportraid"] = model.raid ? "yes" : "no";
    for (const auto& [k, val] : model.defaults) cfg.defaultsInfo[k] = val;
    cfg.defaultsInfo["support_emmc_boot"] = v.emmc ? "yes" : "no";
    cfg.defaultsInfo["support_dual_head"] = v.dualHead ? "yes" : "no";
    // The dual-head markers are removed so that support_dual_head alone decides; a description
    // cell, by contrast, reads the markers first.
    std::erase_if(cfg.tmpMarkers, [](const std::string& mk) { return mk == ".dualhead" || mk == ".not.dualhead"; });
    // Each value becomes file content with a final newline; an empty hardware revision stays
    // empty, with no newline.
    cfg.hwVersion = model.hwVersion ? std::optional(*model.hwVersion + "\n") : std::nullopt;
    cfg.hwRevision = model.hwRevision ? std::optional(model.hwRevision->empty() ? "" : *model.hwRevision + "\n")
                                      : std::nullopt;
    cfg.biosModel = model.biosModel;

    // The release, and the build the BIOS step reads: the running system's,
    // or in the installer environment the installer's own.
    KeyValues release = cfg.version;
    release["majorversion"] = std::to_string(v.release.major);
    release["minorversion"] = std::to_string(v.release.minor);
    release["buildphase"] = "0";
    release["productversion"] = VersionText(v.release.major, v.release.minor);
    release["buildnumber"] = std::to_string(v.release.build);
    c.biosBuild = v.release.build;
    // Only an installer cell may move the build the BIOS step reads. A running system keeps its
    // release build, and if that build gives the other BIOS state the cell is left out below.
    if (v.biosDue && v.networkInstall) {
      auto b = BiosBuildFor(*v.biosDue, model, v.release.build, patch.release.build);
      if (!b) {
        x.leftOut.push_back({name, std::string("no installer build from 1 to the patch's ") +
                                       std::to_string(patch.release.build) + " has the BIOS " +
                                       (*v.biosDue ? "due" : "current") + " on model " + model.name});
        return;
      }
      c.biosBuild = *b;
    }
    c.biosDue = BiosDue(model.biosModel, model.hwVersion, c.biosBuild);
    if (v.biosDue && *v.biosDue != c.biosDue) {
      x.leftOut.push_back({name, "a running system of build " + std::to_string(v.release.build) + " on model " +
                                     model.name + " has its BIOS " + (c.biosDue ? "due" : "current")});
      return;
    }
    KeyValues running = release;
    running["buildnumber"] = std::to_string(c.biosBuild);
    cfg.version = running;

    // The system partition.
    const std::uint64_t need = (patch.extractKiB + 10240 + 32768) * KiB;
    const std::uint64_t systemBytes =
        model.systemBytes ? model.systemBytes : std::max<std::uint64_t>(64 * MiB, (need + MiB - 1) / MiB * MiB);
    FileMap disk;
    if (v.networkInstall) {
      // The installed system is on the disk; the installer runs from memory.
      disk["etc.defaults/VERSION"] = KeyValueText(release);
      disk["etc.defaults/zetoinfo.conf"] = KeyValueText(cfg.defaultsInfo);
    }
    // The installer environment runs without the initrd flag, and the installed system's files go
    // onto the system partition.
    cfg.initrd = !v.networkInstall;
    if (model.raid) {
      cfg.md0.present = true;
      cfg.md0.sizeBytes = systemBytes;
      if (cfg.md0.fs.type.empty()) cfg.md0.fs.type = "ext2";
      // The disk files are added to the base's md0 files, overwriting entries of the same name.
      for (const auto& [f, bytes] : disk) cfg.md0.fs.files[f] = bytes;
      cfg.sda = DiskSpec{};
    } else {
      cfg.md0 = BlockSpec{};
      // The system partition starts at sector 2048 and is s1 sectors long, followed by 8192 and
      // 16384 sectors and 2048 spare sectors at the end. For 64 MiB, s1 is 131072, so the later
      // partitions start at 133120 and 141312, and the disk is 159744 sectors, or 81788928 bytes.
      const std::uint64_t s1 = systemBytes / 512;
      cfg.sda.present = true;
      cfg.sda.sfdiskScript = "label: dos\nstart=2048, size=" + std::to_string(s1) + ", type=83\nstart=" +
                             std::to_string(2048 + s1) + ", size=8192, type=82\nstart=" +
                             std::to_string(2048 + s1 + 8192) + ", size=16384, type=83\n";
      cfg.sda.sizeBytes = (2048 + s1 + 8192 + 16384 + 2048) * 512;
      cfg.sda.partitionFs = {{1, FsSpec{"ext2", disk}}};
    }

    // The built-in appliance's boot images name its release.
    if (m.basePath.empty()) {
      const std::string r = "KVX " + v.release.text;
      cfg.boot.files = {{"zImage", r + " kernel image\n"},
                        {"rd.gz", r + " ramdisk\n"},
                        {"grub_cksum.zeto", "grub checksums of " + r + "\n"}};
      for (auto& vol : cfg.volumes) vol.sizeBytes = m.volumeBytes;
      c.bootManifest = true;
    }
    UsePatch(&d, patch, m.patchPath, m.timeoutSeconds);
    c.volume = VolumeOf(cfg, m.patchPath);
    // The cell is dropped with an error naming the base, because the patch must sit on one of its
    // volumes.
    if (c.volume.empty()) {
      errors->push_back(m.path + ": the patch path " + m.patchPath + " is on no volume of " +
                        (m.basePath.empty() ? std::string(kBuiltinName) : m.basePath) + "; expected a volume holding it");
      return;
    }
    c.description = std::move(d);
    add(std::move(c));
  };

  if (m.haveAxes) {
    // With no bios_due axis there is one pass with nullopt: the BIOS state is not asked for and is
    // left out of the name.
    std::vector<std::optional<bool>> bios;
    for (bool b : use->biosDue) bios.push_back(b);
    if (bios.empty()) bios.push_back(std::nullopt);
    for (const Release& r : use->releases)
      for (const std::string& model : use->models)
        for (const Fill& f : use->fills)
          for (bool emmc : use->emmc)
            for (bool net : use->networkInstall)
              for (bool dual : use->dualHead)
                for (const auto& due : bios) {
                  CellValues v{r, model, f, emmc, net, dual, due};
                  build(v, nameOf(v, false), "axes");
                }
  }
  for (const ExplicitCell& e : m.cells) {
    const std::string source = "[[cell]] at line " + std::to_string(e.line);
    if (e.values) {
      CellValues v = *e.values;
      if (v.model.empty()) v.model = axes.models.front();
      const std::string name = e.name.empty() ? nameOf(v, true) : e.name;
      // With a subset, an axis-valued [[cell]] is built only when the subset names it; without
      // one, every cell is built.
      if (allCells || takenCells.count(name)) build(v, name, source);
      continue;
    }
    // A description cell without a name takes its file's stem, matching the rule Check uses.
    const std::string name = e.name.empty() ? fs::path(e.description).stem().string() : e.name;
    if (!allCells && !takenCells.count(name)) continue;
    CellPlan c;
    c.name = name;
    c.source = "description " + e.description;
    std::vector<std::string> errs;
    if (!LoadDescription(e.description, &c.description, &errs)) {
      for (const auto& err : errs) errors->push_back(err);
      continue;
    }
    ApplianceConfig& cfg = c.description.config;
    // What the described appliance is, for the expectations and the report.
    const KeyValues& ver = cfg.version;
    // The release is read back from the description's version keys; a missing key counts as 0.
    c.values.release.major = std::atoi(KeyValueOf(ver, "majorversion").c_str());
    c.values.release.minor = std::atoi(KeyValueOf(ver, "minorversion").c_str());
    c.values.release.build = std::atoi(KeyValueOf(ver, "buildnumber").c_str());
    c.values.release.text = VersionText(c.values.release.major, c.values.release.minor) + "-" +
                            std::to_string(c.values.release.build);
    c.values.model = KeyValueOf(cfg.defaultsInfo, "unique");
    for (const auto& [mn, model] : models) {
      // The unique value is mapped back to a model name only when the matrix declares models;
      // otherwise the unique text stays as the model.
      if (model.unique == c.values.model && !m.models.empty()) c.values.model = mn;
    }
    // "described" is never a ParseFill result, so an expectation that lists fills never matches a
    // description cell.
    c.values.fill = Fill{0, "described"};
    c.values.emmc = Yes(KeyValueOf(cfg.defaultsInfo, "support_emmc_boot"));
    c.values.networkInstall = !cfg.initrd;
    const bool markerDual = std::count(cfg.tmpMarkers.begin(), cfg.tmpMarkers.end(), ".dualhead") > 0;
    const bool markerSingle = std::count(cfg.tmpMarkers.begin(), cfg.tmpMarkers.end(), ".not.dualhead") > 0;
    // A ".dualhead" marker wins, then ".not.dualhead", and only then the support_dual_head flag.
    c.values.dualHead = markerDual || (!markerSingle && Yes(KeyValueOf(cfg.defaultsInfo, "support_dual_head")));
    c.biosBuild = c.values.release.build;
    c.biosDue = BiosDue(cfg.biosModel, cfg.hwVersion, c.biosBuild);
    // Keeps the longer of the matrix timeout and the description's own.
    UsePatch(&c.description, patch, m.patchPath, std::max(m.timeoutSeconds, c.description.run.timeoutSeconds));
    c.volume = VolumeOf(cfg, m.patchPath);
    if (c.volume.empty()) {
      errors->push_back(e.description + ": the patch path " + m.patchPath + " is on no volume; expected a [[volume]] "
                        "holding it");
      continue;
    }
    add(std::move(c));
  }
  return x;
}

// Returns the first matching rule in file order, or null when none matches; an empty condition
// list matches everything. The pointer points into m.expectations, so it is valid only while m is
// unchanged.
const Expectation* ExpectationFor(const Matrix& m, const CellPlan& cell) {
  const CellValues& v = cell.values;
  auto within = [](const std::vector<std::string>& list, const std::string& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
  };
  for (const Expectation& x : m.expectations) {
    if (!within(x.releases, v.release.text) || !within(x.fills, v.fill.text) || !within(x.cells, cell.name)) continue;
    if (!x.models.empty()) {
      auto it = m.models.find(v.model);
      const std::string unique = it == m.models.end() ? v.model : it->second.unique;
      // A rule may name a model by its matrix name or by its unique value.
      if (!within(x.models, v.model) && !within(x.models, unique)) continue;
    }
    // build_below is exclusive and build_from inclusive: build_below = 7400 skips build 7400, and
    // build_from = 7400 takes it. Both test the release build, not biosBuild.
    if (x.buildBelow && !(v.release.build < *x.buildBelow)) continue;
    if (x.buildFrom && !(v.release.build >= *x.buildFrom)) continue;
    if (x.emmc && *x.emmc != v.emmc) continue;
    if (x.networkInstall && *x.networkInstall != v.networkInstall) continue;
    if (x.dualHead && *x.dualHead != v.dualHead) continue;
    // Compared with the BIOS state computed for the cell, not with the value the axes asked for.
    if (x.biosDue && *x.biosDue != cell.biosDue) continue;
    return &x;
  }
  return nullptr;
}

}  // namespace zsim
