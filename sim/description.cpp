/*
 * Reads a TOML description of a simulated appliance into a Description. It checks every key and
 * value and collects one "<path>:<line>: ...; expected ..." error per problem, so a single pass
 * reports all mistakes. ParseDescription parses the text with toml++, then Reader::Document hands
 * each top-level section to its own method; those methods fill the shared Description (appliance
 * config, run settings, and the volume and patch line maps) through the Reader's pointer. The
 * Description is handed out only when the parse added no error. After loading,
 * BuildDescribedPatches runs mkpatch for the [[patch]] entries that hold build inputs. CheckRoom
 * then estimates whether patches and files fit their mounts, and RoomHint traces a no-space copy
 * error back to its section and volume.
 */
#include "sim/description.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

namespace zsim {

namespace fs = std::filesystem;

namespace {

// The section names Document accepts. They are used only to suggest a near name and to list the
// choices for an unknown section, so this list must name the same sections as Document's branches.
const std::vector<std::string> kSections = {"system", "defaults", "info", "version", "volume", "volumetab", "boot",
                                            "factory", "md0", "sda", "patch", "files", "run"};

// Edit distance of two short words.
size_t Distance(const std::string& a, const std::string& b) {
  // Edit distance kept in a single row: after step i, row[j] holds the distance between the first
  // i letters of a and the first j letters of b. For example, "sytem" against "system" gives 1,
  // for the one missing s.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag keeps the previous row's value at j-1 before it is overwritten; it is the cell the
    // substitution step builds on.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // Takes the cheapest of a deletion (row[j] + 1), an insertion (row[j-1] + 1), and a
      // substitution, which costs nothing when the two letters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Joins words with commas and puts "or" before the last one: {"a","b","c"} with "[" and "]" gives
// "[a], [b] or [c]". A single word comes back alone, and an empty list gives "".
std::string Joined(const std::vector<std::string>& words, const char* before, const char* after) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += before + words[i] + after;
  }
  return out;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

bool IsAbsolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// A relative name below a directory: no leading "/", no ".." part.
bool IsRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // Splitting on '/' finds the empty part in "a//b" and a ".." part anywhere in the name. "."
  // parts pass.
  std::istringstream in(name);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == "..") return false;
  }
  // getline yields no empty last part for "a/", so a trailing slash has to be caught here.
  return name.back() != '/';
}

// Reads the whole file as raw bytes. When the open fails, *why gets errno's message.
bool ReadHostFile(const std::string& path, std::string* out, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Checks a description and fills the result; every problem becomes one
// error "<path>:<line>: what; expected ...".
class Reader {
 public:
  // path_ starts every message. d_ receives everything that is read and errors_ collects the
  // messages; both must outlive the Reader.
  Reader(const std::string& path, Description* d, std::vector<std::string>* errors)
      : path_(path), d_(d), errors_(errors) {}

  void Error(const toml::node& at, const std::string& what) { Error(Line(at), what); }
  void Error(int line, const std::string& what) {
    errors_->push_back(path_ + ":" + std::to_string(line) + ": " + what);
  }
  // Line numbers come from toml++ source regions, so each message points to where the key or value
  // stands in the text.
  static int Line(const toml::node& n) { return static_cast<int>(n.source().begin.line); }
  static int Line(const toml::key& k) { return static_cast<int>(k.source().begin.line); }

  // A host path of the description: relative ones start in its directory.
  std::string HostPath(const std::string& p) const { return IsAbsolute(p) ? p : d_->dir + "/" + p; }

  // Every key of t must be one of allowed.
  void Keys(const toml::table& t, const std::string& section, const std::vector<std::string>& allowed) {
    // Unknown keys are reported but the walk goes on. Callers fetch only the keys they know with
    // get, so an unknown key is otherwise ignored.
    for (auto&& [k, v] : t) {
      const std::string key(k.str());
      if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
      // A suggestion is offered only when one allowed word is within two edits; otherwise the
      // message lists every allowed key.
      const std::string near = NearestWord(key, allowed);
      Error(Line(k), "unknown key " + Quote(key) + " in " + section + "; expected " +
                         (near.empty() ? Joined(allowed, "", "") : near + " (or " + Joined(allowed, "", "") + ")"));
    }
  }

  const toml::table* Table(const toml::node& n, const std::string& what) {
    // When n is not a table, this reports it and returns null, so callers only need to return.
    if (const toml::table* t = n.as_table()) return t;
    Error(n, what + " is not a table; expected [" + what + "] or " + what + " = { ... }");
    return nullptr;
  }

  std::optional<std::string> Str(const toml::node& n, const std::string& key, const std::string& expected) {
    // value_exact accepts only a TOML string. A number is refused rather than turned into text.
    if (auto s = n.value_exact<std::string>()) return *s;
    Error(n, key + " is not text; expected " + expected);
    return std::nullopt;
  }

  std::optional<bool> Bool(const toml::node& n, const std::string& key) {
    if (auto b = n.value_exact<bool>()) return *b;
    Error(n, key + " is not true or false; expected true or false");
    return std::nullopt;
  }

  std::optional<long long> Int(const toml::node& n, const std::string& key, long long lo, long long hi,
                               const std::string& expected) {
    // value_exact<int64_t> refuses floating-point values such as 1.0, as well as text. Both are
    // reported like out-of-range numbers.
    auto v = n.value_exact<int64_t>();
    if (!v || *v < lo || *v > hi) {
      Error(n, key + " " + Shown(n) + " is not allowed; expected " + expected);
      return std::nullopt;
    }
    return *v;
  }

  // A size: "256M" or a number of bytes, at least min.
  std::optional<uint64_t> Size(const toml::node& n, const std::string& key, uint64_t min = 1,
                               uint64_t multiple = 1) {
    std::optional<uint64_t> bytes;
    // An integer must be above 0, and text goes through ParseSize. Any other type leaves bytes
    // empty, which is reported below.
    if (auto i = n.value_exact<int64_t>()) {
      if (*i > 0) bytes = static_cast<uint64_t>(*i);
    } else if (auto s = n.value_exact<std::string>()) {
      bytes = ParseSize(*s);
    }
    const std::string expected = "a positive size such as \"256M\" (K, M or G) or a number of bytes" +
                                 (min > 1 ? ", at least " + SizeText(min) : std::string()) +
                                 (multiple > 1 ? ", a multiple of " + std::to_string(multiple) : std::string());
    // For example, md0 passes min = 1M and multiple = 512: size = 1048577 is large enough but not
    // a multiple of 512, so it is refused; 1048576 passes.
    if (!bytes || *bytes < min || *bytes % multiple != 0) {
      Error(n, key + " " + Shown(n) + " is not allowed; expected " + expected);
      return std::nullopt;
    }
    return bytes;
  }

  // Text of a key-value file: strings, or whole numbers written out.
  void Pairs(const toml::node& n, const std::string& section, KeyValues* out) {
    // out is cleared only once n is known to be a table, so a section that is not a table keeps
    // the pairs read before.
    const toml::table* t = Table(n, section);
    if (t == nullptr) return;
    out->clear();
    for (auto&& [k, v] : *t) {
      const std::string key(k.str());
      std::string value;
      // Integers become decimal text, so build = 42 and build = "42" give the same value.
      if (auto s = v.value_exact<std::string>()) {
        value = *s;
      } else if (auto i = v.value_exact<int64_t>()) {
        value = std::to_string(*i);
      } else {
        Error(v, section + " " + key + " is " + TypeName(v) + "; expected text in quotes (or a whole number)");
        continue;
      }
      // The empty key and keys holding blanks, =, quotes or newlines are refused, because each
      // pair must fit the key="value" form named in the message.
      if (key.empty() || key.find_first_of("=\n\" \t") != std::string::npos) {
        Error(Line(k), "key " + Quote(key) + " in [" + section + "] cannot be written as key=\"value\"; expected a "
                                                                  "name without blanks, =, or quotes");
        continue;
      }
      // For the same one-line key="value" form, a value may hold neither a double quote nor a
      // newline.
      if (value.find_first_of("\"\n") != std::string::npos) {
        Error(v, section + " " + key + " holds a double quote or a newline; expected a one-line value without \"");
        continue;
      }
      (*out)[key] = value;
    }
  }

  // A file's content: text, or { file = "host path" } / { content = "..." },
  // with mode = 0o755 where modes are allowed; on a partition also a
  // stand-in { size = N, crc32 = "..." } of that size.
  std::optional<FileSpec> File(const toml::node& n, const std::string& name, bool withMode, bool standIn = false) {
    // Plain text is the content itself, with mode 0644.
    if (auto s = n.value_exact<std::string>()) return FileSpec{*s, 0644};
    const toml::table* t = n.as_table();
    std::string forms = withMode ? "text, { file = \"host path\" } or { content = \"...\", mode = 0o755 }"
                                 : "text or { file = \"host path\" }";
    if (standIn) forms += " or a stand-in { size = 1024 }";
    if (t == nullptr) {
      Error(n, "file " + Quote(name) + " is " + TypeName(n) + "; expected " + forms);
      return std::nullopt;
    }
    // The allowed keys grow with the form: mode only where withMode is set, size and crc32 only
    // where standIn is set.
    std::vector<std::string> allowed = {"file", "content"};
    if (withMode) allowed.push_back("mode");
    if (standIn) allowed.insert(allowed.end(), {"size", "crc32"});
    Keys(*t, "file " + Quote(name), allowed);
    FileSpec f;
    const toml::node* file = t->get("file");
    const toml::node* content = t->get("content");
    const toml::node* size = standIn ? t->get("size") : nullptr;
    // Adds the bools to count how many forms are present. For example, both file and content count
    // 2 and are refused; none of them counts 0.
    if ((file != nullptr) + (content != nullptr) + (size != nullptr) != 1) {
      Error(n, "file " + Quote(name) + " needs exactly one of " + (standIn ? "file, content and size" : "file and content") +
                   "; expected " + forms);
      return std::nullopt;
    }
    // crc32 is checked for its form (exactly 8 hex digits) and for standing beside size. Its
    // errors do not stop the rest of the entry from being read.
    if (const toml::node* crc = standIn ? t->get("crc32") : nullptr) {
      auto c = Str(*crc, "crc32", "8 hexadecimal digits");
      if (c && (c->size() != 8 || c->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)) {
        Error(*crc, "crc32 " + Quote(*c) + " is not allowed; expected 8 hexadecimal digits (the original's CRC-32)");
      }
      if (size == nullptr) Error(*crc, "crc32 without size; expected it only beside size in a stand-in");
    }
    if (size != nullptr) {
      // The range runs from 0 to 2^32 bytes. Unlike Size, 0 is allowed here and yields empty
      // content.
      auto i = Int(*size, "size", 0, 1LL << 32, "the stand-in's size in bytes (at most 4G)");
      if (!i) return std::nullopt;
      // The bytes depend only on the name and the size, so the same entry always gives identical
      // content.
      f.content = StandInBytes(name, static_cast<uint64_t>(*i));
      return f;
    }
    if (content != nullptr) {
      auto s = Str(*content, "content", "text");
      if (!s) return std::nullopt;
      f.content = *s;
    } else {
      auto s = Str(*file, "file", "a host path");
      if (!s) return std::nullopt;
      // An empty path is refused before HostPath, which would otherwise turn it into the
      // description's directory plus "/".
      if (s->empty()) {
        Error(*file, "file is empty; expected the path of a host file (relative to the description)");
        return std::nullopt;
      }
      std::string why;
      // HostPath resolves a relative path against the description's directory, not the process's
      // working directory.
      if (!ReadHostFile(HostPath(*s), &f.content, &why)) {
        Error(*file, "cannot read " + HostPath(*s) + ": " + why + "; expected a readable host file");
        return std::nullopt;
      }
    }
    if (const toml::node* mode = t->get("mode")) {
      // 0 to 07777 covers the permission bits together with setuid, setgid and sticky. TOML writes
      // such a value as 0o755.
      auto m = Int(*mode, "mode", 0, 07777, "a mode such as 0o644 or 0o755");
      if (!m) return std::nullopt;
      f.mode = static_cast<mode_t>(*m);
    }
    return f;
  }

  // name -> content, relative names.
  void Files(const toml::node& n, const std::string& section, FileMap* out) {
    const toml::table* t = Table(n, section + ".files");
    if (t == nullptr) return;
    for (auto&& [k, v] : *t) {
      const std::string name(k.str());
      // Names must be relative, with no ".." and no empty part, so every file stays below the root
      // of its file system.
      if (!IsRelativeName(name)) {
        Error(Line(k), "file name " + Quote(name) + " in " + section +
                           " is not allowed; expected a relative name such as \"zImage\" or \"EFI/boot/grub.conf\"");
        continue;
      }
      // Partition files allow the size form but no mode, and only their bytes are kept.
      if (auto f = File(v, name, false, true)) (*out)[name] = f->content;
    }
  }

  static std::string TypeName(const toml::node& n) {
    // Covers every toml++ node type; the default branch takes the date, time and date-time kinds.
    switch (n.type()) {
      case toml::node_type::table: return "a table";
      case toml::node_type::array: return "an array";
      case toml::node_type::string: return "text";
      case toml::node_type::integer: return "a whole number";
      case toml::node_type::floating_point: return "a decimal number";
      case toml::node_type::boolean: return "true or false";
      default: return "a date or time";
    }
  }

  static std::string Shown(const toml::node& n) {
    // Text is shown quoted and integers as written. Anything else is shown by its type name, for
    // example "(a decimal number)".
    if (auto s = n.value_exact<std::string>()) return Quote(*s);
    if (auto i = n.value_exact<int64_t>()) return std::to_string(*i);
    return "(" + TypeName(n) + ")";
  }

  void System(const toml::node& n);
  void Volumes(const toml::node& n);
  void VolumeTab(const toml::node& n);
  void Partition(const toml::node& n, const std::string& section, PartitionSpec* p);
  void Md0(const toml::node& n);
  void Sda(const toml::node& n);
  void Patches(const toml::node& n);
  void PatchBuildTable(const toml::node& n, PatchBuild* b);
  void HostFiles(const toml::node& n);
  void Run(const toml::node& n);
  void Document(const toml::table& root);

 private:
  // The prefix of every message.
  std::string path_;
  // The Description being filled; it belongs to ParseDescription and is handed out only when no
  // error was added.
  Description* d_;
  std::vector<std::string>* errors_;
};

void Reader::System(const toml::node& n) {
  const toml::table* t = Table(n, "system");
  if (t == nullptr) return;
  ApplianceConfig& c = d_->config;
  Keys(*t, "[system]", {"initrd", "hw_version", "hw_revision", "bios_model", "bios_command_result", "root_size",
                        "markers", "absent"});
  if (const toml::node* v = t->get("initrd")) {
    if (auto b = Bool(*v, "initrd")) c.initrd = *b;
  }
  // The two /proc files: text, or false for no file.
  auto procFile = [&](const char* key, std::optional<std::string>* out) {
    const toml::node* v = t->get(key);
    if (v == nullptr) return;
    // false means no file at all and "" means an empty file. Other text gets a newline appended,
    // so "1.2" becomes "1.2\n". true is neither false nor text, so it is reported as an error.
    if (auto b = v->value_exact<bool>(); b && !*b) {
      *out = std::nullopt;
    } else if (auto s = v->value_exact<std::string>()) {
      *out = s->empty() ? *s : *s + "\n";
    } else {
      Error(*v, std::string(key) + " " + Shown(*v) + " is not allowed; expected text (\"\" for an empty file) or " +
                    "false for no file");
    }
  };
  procFile("hw_version", &c.hwVersion);
  procFile("hw_revision", &c.hwRevision);
  if (const toml::node* v = t->get("bios_model")) {
    // The range is exactly the 32-bit one, so the cast to int below keeps the value.
    if (auto i = Int(*v, "bios_model", INT32_MIN, INT32_MAX, "the whole number the BIOS device answers to the "
                                                             "model query (2, or another)")) {
      c.biosModel = static_cast<int>(*i);
    }
  }
  if (const toml::node* v = t->get("bios_command_result")) {
    if (auto i = Int(*v, "bios_command_result", INT32_MIN, INT32_MAX, "the whole number each BIOS command answers")) {
      c.biosCommandResult = static_cast<int>(*i);
    }
  }
  if (const toml::node* v = t->get("root_size")) {
    // At least 16M. CheckRoom later sets aside 8M of it for the appliance's own files.
    if (auto s = Size(*v, "root_size", 16 * MiB)) c.rootSizeBytes = *s;
  }
  auto list = [&](const char* key, bool absolute, std::vector<std::string>* out) {
    const toml::node* v = t->get(key);
    if (v == nullptr) return;
    const toml::array* a = v->as_array();
    const std::string expected = absolute ? "an array of absolute paths such as [\"/etc.defaults/VERSION\"]"
                                          : "an array of file names under /tmp such as [\".dualhead\"]";
    if (a == nullptr) {
      Error(*v, std::string(key) + " is " + TypeName(*v) + "; expected " + expected);
      return;
    }
    for (const toml::node& e : *a) {
      auto s = e.value_exact<std::string>();
      // A marker must be a single file name: ".dualhead" passes, "a/b" and ".." do not. An absent
      // entry must be absolute and longer than "/" alone.
      const bool ok = s && (absolute ? IsAbsolute(*s) && s->size() > 1 : IsRelativeName(*s) && s->find('/') == std::string::npos);
      if (!ok) {
        Error(e, std::string(key) + " entry " + Shown(e) + " is not allowed; expected " + expected);
        continue;
      }
      out->push_back(*s);
    }
  };
  // Entries are appended to what the config already holds; refused entries are skipped after their
  // error.
  list("markers", false, &c.tmpMarkers);
  list("absent", true, &c.absent);
}

void Reader::Volumes(const toml::node& n) {
  const toml::array* a = n.as_array();
  // [[volume]] parses as an array of tables. volume = "x", or an inline array of numbers, is
  // refused here.
  if (a == nullptr || !a->is_array_of_tables()) {
    Error(n, "volume is not a list of volumes; expected one [[volume]] with path = \"/volume1\" for each volume");
    return;
  }
  ApplianceConfig& c = d_->config;
  c.volumes.clear();
  for (const toml::node& e : *a) {
    // The is_array_of_tables check above guarantees that as_table is non-null for every element.
    const toml::table& t = *e.as_table();
    Keys(t, "[[volume]]", {"path", "size", "kind", "readonly", "device", "free"});
    VolumeSpec v;
    const toml::node* p = t.get("path");
    if (p == nullptr) {
      Error(e, "[[volume]] has no path; expected path = \"/volume1\" (the mount point)");
      continue;
    }
    auto path = Str(*p, "path", "an absolute mount point such as \"/volume1\"");
    if (!path) continue;
    // Refuses relative paths, "/" itself and a trailing slash, so "/volume1/" must be written
    // "/volume1". The prefix matching in CheckRoom and RoomHint adds its own "/" after a volume
    // path.
    if (!IsAbsolute(*path) || *path == "/" || path->back() == '/') {
      Error(*p, "path " + Quote(*path) + " is not allowed; expected an absolute mount point such as \"/volume1\"");
      continue;
    }
    // volumeLines doubles as the set of mount points already seen. A repeated mount point is
    // skipped whole, so the first definition wins.
    if (d_->volumeLines.count(*path)) {
      Error(*p, "volume " + *path + " is described twice (also on line " + std::to_string(d_->volumeLines[*path]) +
                    "); expected one [[volume]] per mount point");
      continue;
    }
    v.path = *path;
    if (const toml::node* s = t.get("size")) {
      // At least 1M. When the size is refused, v.sizeBytes keeps its default.
      if (auto b = Size(*s, "size", MiB)) v.sizeBytes = *b;
    }
    if (const toml::node* k = t.get("kind")) {
      auto kind = Str(*k, "kind", "\"tmpfs\" or \"ext4\"");
      if (kind && *kind == "tmpfs") v.kind = VolumeKind::Tmpfs;
      else if (kind && *kind == "ext4") v.kind = VolumeKind::Ext4;
      else if (kind) Error(*k, "kind " + Quote(*kind) + " is not allowed; expected \"tmpfs\" or \"ext4\"");
    }
    if (const toml::node* r = t.get("readonly")) {
      if (auto b = Bool(*r, "readonly")) v.readOnly = *b;
    }
    if (const toml::node* dev = t.get("device")) {
      if (auto s = Str(*dev, "device", "the device name of the volume table row, such as \"/dev/vg1/volume_1\"")) {
        v.device = *s;
      }
    }
    // Checked after size and kind have both been read, so the order of keys inside the table does
    // not matter.
    if (v.kind == VolumeKind::Ext4 && v.sizeBytes < 8 * MiB) {
      Error(e, "volume " + v.path + " of kind ext4 is " + SizeText(v.sizeBytes) + "; expected at least 8M for ext4");
    }
    if (const toml::node* f = t.get("free")) {
      if (v.kind != VolumeKind::Tmpfs) {
        Error(*f, "free on volume " + v.path + " of kind ext4; expected free only on a tmpfs volume");
      } else if (auto b = f->value_exact<int64_t>(); b && *b == 0) {
        d_->volumeFree[v.path] = 0;
      } else if (auto b = Size(*f, "free")) {
        d_->volumeFree[v.path] = *b;
      }
    }
    // Only accepted volumes are recorded, so duplicate messages and CheckRoom messages point to
    // the first definition.
    d_->volumeLines[v.path] = Line(e);
    c.volumes.push_back(v);
  }
}

void Reader::VolumeTab(const toml::node& n) {
  const toml::table* t = Table(n, "volumetab");
  if (t == nullptr) return;
  Keys(*t, "[volumetab]", {"lines"});
  const toml::node* l = t->get("lines");
  // A missing lines key is an error; lines = [] gives an empty volume table.
  if (l == nullptr) {
    Error(n, "[volumetab] has no lines; expected lines = [\"<device> <path> ...\", ...] ([] for an empty table)");
    return;
  }
  const toml::array* a = l->as_array();
  if (a == nullptr) {
    Error(*l, "lines is " + TypeName(*l) + "; expected an array of rows of the volume table");
    return;
  }
  std::string tab;
  // Each row gets a trailing newline: ["a b", "c d"] becomes "a b\nc d\n". A row that holds a
  // newline is refused, so each entry stays one line.
  for (const toml::node& e : *a) {
    auto s = e.value_exact<std::string>();
    if (!s || s->find('\n') != std::string::npos) {
      Error(e, "volume table row " + Shown(e) + " is not allowed; expected one line of text");
      continue;
    }
    tab += *s + "\n";
  }
  // volumeTab is replaced even when some rows were refused; those errors still fail the whole
  // parse.
  d_->config.volumeTab = tab;
}

void Reader::Partition(const toml::node& n, const std::string& section, PartitionSpec* p) {
  const toml::table* t = Table(n, section);
  if (t == nullptr) return;
  Keys(*t, "[" + section + "]", {"present", "size", "fs", "files"});
  if (const toml::node* v = t->get("present")) {
    if (auto b = Bool(*v, "present")) p->present = *b;
  }
  if (const toml::node* v = t->get("size")) {
    if (auto b = Size(*v, "size", MiB)) p->sizeBytes = *b;
  }
  if (const toml::node* v = t->get("fs")) {
    auto fsType = Str(*v, "fs", "\"ext2\" or \"none\"");
    // ext2, ext3 and ext4 are stored as written. "none" stores the empty string, which means no
    // file system.
    if (fsType && (*fsType == "ext2" || *fsType == "ext3" || *fsType == "ext4")) p->fsType = *fsType;
    else if (fsType && *fsType == "none") p->fsType = "";
    else if (fsType) Error(*v, "fs " + Quote(*fsType) + " is not allowed; expected \"ext2\" (or ext3, ext4) or \"none\"");
  }
  // Files are read after fs whatever their order in the TOML, so this check sees the final fsType.
  if (const toml::node* v = t->get("files")) {
    Files(*v, "[" + section + "]", &p->files);
    if (p->fsType.empty() && !p->files.empty()) {
      Error(*v, "[" + section + "] has files but fs = \"none\"; expected a file system for them");
    }
  }
}

void Reader::Md0(const toml::node& n) {
  const toml::table* t = Table(n, "md0");
  if (t == nullptr) return;
  BlockSpec& m = d_->config.md0;
  // The section's presence alone marks md0 as present, even when it is empty.
  m.present = true;
  Keys(*t, "[md0]", {"size", "fs", "files"});
  if (const toml::node* v = t->get("size")) {
    // The size must be at least 1M and a whole number of 512-byte units.
    if (auto b = Size(*v, "size", MiB, 512)) m.sizeBytes = *b;
  }
  if (const toml::node* v = t->get("fs")) {
    auto fsType = Str(*v, "fs", "\"none\", \"ext2\", \"ext3\" or \"ext4\"");
    if (fsType && (*fsType == "ext2" || *fsType == "ext3" || *fsType == "ext4")) m.fs.type = *fsType;
    else if (fsType && *fsType == "none") m.fs.type = "";
    else if (fsType) Error(*v, "fs " + Quote(*fsType) + " is not allowed; expected \"none\", \"ext2\", \"ext3\" or \"ext4\"");
  }
  if (const toml::node* v = t->get("files")) {
    Files(*v, "[md0]", &m.fs.files);
    if (m.fs.type.empty() && !m.fs.files.empty()) Error(*v, "[md0] has files but no fs; expected fs = \"ext2\"");
  }
}

void Reader::Sda(const toml::node& n) {
  const toml::table* t = Table(n, "sda");
  if (t == nullptr) return;
  DiskSpec& s = d_->config.sda;
  s.present = true;
  Keys(*t, "[sda]", {"size", "sfdisk", "partitions"});
  if (const toml::node* v = t->get("size")) {
    if (auto b = Size(*v, "size", MiB, 512)) s.sizeBytes = *b;
  }
  if (const toml::node* v = t->get("sfdisk")) {
    if (auto text = Str(*v, "sfdisk", "the partition table in sfdisk's input format (a multi-line string)")) {
      s.sfdiskScript = *text;
      // A missing final newline is added; "" stays empty.
      if (!s.sfdiskScript.empty() && s.sfdiskScript.back() != '\n') s.sfdiskScript += "\n";
    }
  } else {
    // sfdisk is required. Its absence is reported, but the rest of [sda] is still read.
    Error(n, "[sda] has no sfdisk; expected sfdisk = \"\"\"label: dos ...\"\"\" (the partition table)");
  }
  if (const toml::node* v = t->get("partitions")) {
    const toml::table* parts = Table(*v, "sda.partitions");
    if (parts == nullptr) return;
    for (auto&& [k, pv] : *parts) {
      const std::string num(k.str());
      char* end = nullptr;
      // Partition keys are decimal text from 1 to 64. With the end check, strtol refuses "1a" and
      // "", while "01" reads as 1.
      const long number = std::strtol(num.c_str(), &end, 10);
      if (num.empty() || *end != '\0' || number < 1 || number > 64) {
        Error(Line(k), "partition " + Quote(num) + " is not allowed; expected a partition number such as \"1\"");
        continue;
      }
      const toml::table* pt = Table(pv, "sda.partitions." + num);
      if (pt == nullptr) continue;
      Keys(*pt, "[sda.partitions." + num + "]", {"fs", "files"});
      FsSpec fsSpec;
      if (const toml::node* f = pt->get("fs")) {
        auto fsType = Str(*f, "fs", "\"ext2\", \"ext3\" or \"ext4\"");
        if (fsType && (*fsType == "ext2" || *fsType == "ext3" || *fsType == "ext4")) fsSpec.type = *fsType;
        else if (fsType) Error(*f, "fs " + Quote(*fsType) + " is not allowed; expected \"ext2\", \"ext3\" or \"ext4\"");
      }
      if (const toml::node* f = pt->get("files")) Files(*f, "[sda.partitions." + num + "]", &fsSpec.files);
      // Stored under the parsed number, so "1" and "01" address the same partition and the later
      // one replaces the earlier.
      s.partitionFs[static_cast<int>(number)] = fsSpec;
    }
  }
}

void Reader::PatchBuildTable(const toml::node& n, PatchBuild* b) {
  const toml::table* t = Table(n, "patch.mkpatch");
  if (t == nullptr) return;
  Keys(*t, "[patch.mkpatch]", {"images", "system_tree", "version", "strings", "lang", "set"});
  // Reads one host path key. Only images is required; the other keys may be left out.
  auto hostPath = [&](const char* key, bool dir, bool required, std::string* out) {
    const toml::node* v = t->get(key);
    if (v == nullptr) {
      if (required) Error(n, std::string("[patch.mkpatch] has no ") + key + "; expected " + key + " = \"host directory\"");
      return;
    }
    auto s = Str(*v, key, dir ? "a host directory" : "a host file");
    if (!s) return;
    // An empty path becomes "", which fails the check below instead of naming the description's
    // directory.
    const std::string p = s->empty() ? "" : HostPath(*s);
    std::error_code ec;
    // Filesystem errors are swallowed through ec, so an unreadable path is reported as not a
    // directory or not a file.
    const bool ok = !p.empty() && (dir ? fs::is_directory(p, ec) : fs::is_regular_file(p, ec));
    if (!ok) {
      Error(*v, std::string(key) + " " + Quote(*s) + " is not " + (dir ? "a directory" : "a file") +
                    "; expected a host " + (dir ? "directory" : "file") + " (relative to the description)");
      return;
    }
    *out = fs::absolute(p).lexically_normal().string();
  };
  hostPath("images", true, true, &b->images);
  hostPath("system_tree", true, false, &b->systemTree);
  hostPath("version", false, false, &b->versionFile);
  hostPath("strings", false, false, &b->stringsTemplate);
  if (const toml::node* v = t->get("lang")) {
    const toml::array* a = v->as_array();
    if (a == nullptr) {
      Error(*v, "lang is " + TypeName(*v) + "; expected an array of language codes such as [\"enu\", \"ger\"]");
    } else {
      for (const toml::node& e : *a) {
        auto s = e.value_exact<std::string>();
        // Each code must be text of 1 to 7 characters.
        if (!s || s->empty() || s->size() > 7) {
          Error(e, "lang entry " + Shown(e) + " is not allowed; expected a code of at most 7 letters such as \"enu\"");
          continue;
        }
        b->languages.push_back(*s);
      }
    }
    // Languages need the strings template, whatever order the two keys appear in.
    if (b->stringsTemplate.empty()) Error(*v, "lang without strings; expected strings = \"template file\" too");
  }
  if (const toml::node* v = t->get("set")) {
    zsim::KeyValues values;
    // set goes through the same checks as a key-value file, so every pair can be passed as
    // key=value on the command line.
    Pairs(*v, "patch.mkpatch.set", &values);
    b->set = values;
  }
}

void Reader::Patches(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (a == nullptr || !a->is_array_of_tables()) {
    Error(n, "patch is not a list of patches; expected one [[patch]] with path = \"/volume1/upd@te\" for each patch");
    return;
  }
  for (const toml::node& e : *a) {
    const toml::table& t = *e.as_table();
    Keys(t, "[[patch]]", {"path", "from", "updater", "files", "mkpatch"});
    // p keeps its defaults for any key that is missing or refused. The entry is still pushed,
    // since any error already fails the parse.
    PatchSpec p;
    std::optional<PatchBuild> build;
    if (const toml::node* v = t.get("path")) {
      auto s = Str(*v, "path", "the patch directory in the appliance, such as \"/volume1/upd@te\"");
      if (s && (!IsAbsolute(*s) || *s == "/")) {
        Error(*v, "path " + Quote(*s) + " is not allowed; expected an absolute directory such as \"/volume1/upd@te\"");
      } else if (s) {
        p.path = *s;
      }
    }
    const toml::node* from = t.get("from");
    const toml::node* mk = t.get("mkpatch");
    // Both keys are reported but both are still processed.
    if (from != nullptr && mk != nullptr) {
      Error(*from, "[[patch]] has both from and mkpatch; expected one of them (a built patch, or the inputs of one)");
    }
    if (from != nullptr) {
      auto s = Str(*from, "from", "a host directory holding a patch");
      std::error_code ec;
      if (s && s->empty()) {
        Error(*from, "from is empty; expected a host directory holding a patch (relative to the description)");
      } else if (s && !fs::is_directory(HostPath(*s), ec)) {
        Error(*from, "from " + Quote(*s) + " is not a directory; expected a host directory holding a patch");
      } else if (s && fs::equivalent(HostPath(*s), d_->dir, ec)) {
        Error(*from, "from " + Quote(*s) + " is the description's own directory, which would be copied whole; "
                     "expected the directory of a patch");
      } else if (s) {
        p.hostDir = fs::absolute(HostPath(*s)).lexically_normal().string();
      }
    }
    if (mk != nullptr) {
      build.emplace();
      PatchBuildTable(*mk, &*build);
      p.withUpdater = false;  // mkpatch ships the updater in the patch
    }
    if (const toml::node* v = t.get("updater")) {
      if (auto b = Bool(*v, "updater")) {
        // updater = false is accepted beside mkpatch. Because this key is read after mkpatch, an
        // explicit value replaces the false set above.
        if (*b && build) Error(*v, "updater = true with mkpatch; expected no updater key (mkpatch ships the updater)");
        p.withUpdater = *b;
      }
    }
    if (const toml::node* v = t.get("files")) {
      if (const toml::table* ft = Table(*v, "patch.files")) {
        for (auto&& [k, fv] : *ft) {
          const std::string name(k.str());
          if (!IsRelativeName(name)) {
            Error(Line(k), "file name " + Quote(name) + " in [[patch]] is not allowed; expected a relative name such "
                                                         "as \"VERSION\"");
            continue;
          }
          // Patch files may carry a mode but do not allow the size form.
          if (auto f = File(fv, name, true)) p.files[name] = *f;
        }
      }
    }
    // patches, patchLines and patchBuilds get one entry each per [[patch]], so index i names the
    // same patch in all three. BuildDescribedPatches and CheckRoom rely on this.
    d_->config.patches.push_back(p);
    d_->patchLines.push_back(Line(e));
    d_->patchBuilds.push_back(build);
  }
}

void Reader::HostFiles(const toml::node& n) {
  const toml::table* t = Table(n, "files");
  if (t == nullptr) return;
  for (auto&& [k, v] : *t) {
    const std::string path(k.str());
    // The path must be absolute, longer than "/" alone, and without a trailing slash.
    if (!IsAbsolute(path) || path.size() < 2 || path.back() == '/') {
      Error(Line(k), "path " + Quote(path) + " in [files] is not allowed; expected an absolute path in the "
                                            "appliance such as \"/etc/zetoinfo.conf\"");
      continue;
    }
    if (auto f = File(v, path, true)) d_->config.files[path] = *f;
  }
}

void Reader::Run(const toml::node& n) {
  const toml::table* t = Table(n, "run");
  if (t == nullptr) return;
  RunSettings& r = d_->run;
  Keys(*t, "[run]", {"command", "cwd", "timeout", "env"});
  if (const toml::node* v = t->get("command")) {
    const toml::array* a = v->as_array();
    // An empty array is refused as well as a value that is not an array.
    if (a == nullptr || a->empty()) {
      Error(*v, "command is " + (a ? std::string("empty") : TypeName(*v)) +
                    "; expected an array of words such as [\"/volume1/upd@te/updater\", \"-k\", \"pre\"]");
    } else {
      for (const toml::node& e : *a) {
        auto s = e.value_exact<std::string>();
        if (!s) {
          Error(e, "command word " + Shown(e) + " is not text; expected each word in quotes");
          continue;
        }
        r.command.push_back(*s);
      }
      // The first word is the program, named by its absolute path inside the appliance.
      if (!r.command.empty() && !IsAbsolute(r.command[0])) {
        Error(*v, "command starts with " + Quote(r.command[0]) + "; expected the program's absolute path in the "
                                                                 "appliance, such as \"/volume1/upd@te/updater\"");
      }
    }
  }
  if (const toml::node* v = t->get("cwd")) {
    auto s = Str(*v, "cwd", "an absolute directory in the appliance");
    if (s && !IsAbsolute(*s)) Error(*v, "cwd " + Quote(*s) + " is not allowed; expected an absolute directory");
    else if (s) r.cwd = *s;
  }
  if (const toml::node* v = t->get("timeout")) {
    // From 1 second to one day.
    if (auto i = Int(*v, "timeout", 1, 86400, "whole seconds from 1 to 86400")) r.timeoutSeconds = static_cast<int>(*i);
  }
  if (const toml::node* v = t->get("env")) {
    if (const toml::table* et = Table(*v, "run.env")) {
      for (auto&& [k, ev] : *et) {
        // env values must be text. Numbers are refused here, not turned into text as Pairs does.
        auto s = ev.value_exact<std::string>();
        if (!s) {
          Error(ev, "env " + std::string(k.str()) + " is " + TypeName(ev) + "; expected text");
          continue;
        }
        r.env[std::string(k.str())] = *s;
      }
    }
  }
}

void Reader::Document(const toml::table& root) {
  // Each known section goes to its own handler. An unknown name gets a suggestion when it is
  // within two edits of a known one, so [sytem] suggests [system].
  for (auto&& [k, v] : root) {
    const std::string name(k.str());
    if (name == "system") System(v);
    else if (name == "defaults") Pairs(v, "defaults", &d_->config.defaultsInfo);
    else if (name == "info") Pairs(v, "info", &d_->config.info);
    else if (name == "version") Pairs(v, "version", &d_->config.version);
    else if (name == "volume") Volumes(v);
    else if (name == "volumetab") VolumeTab(v);
    else if (name == "boot") Partition(v, "boot", &d_->config.boot);
    else if (name == "factory") Partition(v, "factory", &d_->config.factory);
    else if (name == "md0") Md0(v);
    else if (name == "sda") Sda(v);
    else if (name == "patch") Patches(v);
    else if (name == "files") HostFiles(v);
    else if (name == "run") Run(v);
    else {
      const std::string near = NearestWord(name, kSections);
      Error(Line(k), "unknown section [" + name + "]; expected " +
                         (near.empty() ? Joined(kSections, "[", "]") : "[" + near + "] (or " + Joined(kSections, "[", "]") + ")"));
    }
  }
}

// A program and its arguments, run without a shell; its output (stdout and
// stderr) is appended to *out. The exit status, -1 when it did not exit.
int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program. dup2 copies the write end onto
  // stdout and stderr without the flag, so only those two survive exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes args[0] as a path and does no PATH search, so argv must be non-empty and its
    // first word a path. When exec fails, exit code 127 tells the parent the program could not
    // start.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write end so that read returns 0 once the child, and anything it
  // started, has closed theirs.
  close(fds[1]);
  char buf[4096];
  // Reads to end of file before waiting, so a child that writes more than the pipe holds is never
  // stuck on a full pipe.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  // Retries the wait when a signal interrupts it.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, the same as a failed pipe or fork.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Bytes a file of this size takes on a tmpfs (whole pages).
uint64_t Pages(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// The biggest file of what goes somewhere, for the messages.
struct Largest {
  std::string name;
  uint64_t bytes = 0;
  // Only a strictly larger file replaces the current one, so the first of equal sizes is kept.
  void Take(const std::string& n, uint64_t b) {
    if (b > bytes) {
      name = n;
      bytes = b;
    }
  }
};

uint64_t HostTreeBytes(const std::string& dir, Largest* largest) {
  uint64_t total = 0;
  std::error_code ec;
  // Any iteration error ends the walk, and the total counted so far is returned.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Entries that are not regular files, after following links, add nothing.
    if (!it->is_regular_file(ec)) continue;
    // Each file is counted in whole 4096-byte pages: a 5000-byte file counts 8192, a 1-byte file
    // 4096, an empty file 0.
    const uint64_t b = Pages(it->file_size(ec));
    total += b;
    // The name is relative to dir, for example "sub/hda1.tgz".
    largest->Take(fs::relative(it->path(), dir, ec).string(), b);
  }
  return total;
}

}  // namespace

std::string NearestWord(const std::string& word, const std::vector<std::string>& choices) {
  std::string best;
  // Starting at 3 means only choices within two edits qualify. Because the comparison is strict,
  // the first of equally near choices wins. An empty result means no choice is near.
  size_t bestDistance = 3;
  for (const auto& c : choices) {
    const size_t d = Distance(word, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string StandInBytes(const std::string& name, uint64_t size) {
  // The name is hashed byte by byte (xor, then multiply) and the size is mixed in. The low bit is
  // then forced to 1, because a zero state would make the shift generator below emit only zeros.
  uint64_t s = 1469598103934665603ull;
  for (unsigned char c : name) s = (s ^ c) * 1099511628211ull;
  s = (s ^ size) | 1;
  std::string out(size, '\0');
  // Each xorshift step (13, 7, 17) yields 8 bytes, low byte first. The last step fills only what
  // is left: size 10 takes two steps and uses 2 bytes of the second.
  for (uint64_t i = 0; i < size; i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    for (uint64_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(s >> (8 * b));
  }
  return out;
}

std::optional<uint64_t> ParseSize(const std::string& text) {
  size_t i = 0;
  uint64_t n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Refuses the number before n * 10 plus a digit could overflow 64 bits.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  // At least one digit is needed, so "M" and "" are refused.
  if (i == 0) return std::nullopt;
  const std::string unit = text.substr(i);
  uint64_t mul = 1;
  // Suffixes are case-sensitive except for K: "k" is accepted, "m" and "g" are not. "256M" gives
  // 268435456. "1.5G" is refused, because the digits stop at "." and ".5G" is no unit.
  if (unit == "K" || unit == "k" || unit == "KiB") mul = KiB;
  else if (unit == "M" || unit == "MiB") mul = MiB;
  else if (unit == "G" || unit == "GiB") mul = 1024 * MiB;
  else if (!unit.empty()) return std::nullopt;
  // Zero is refused, and the multiplication is checked for overflow before it is done.
  if (n == 0 || n > UINT64_MAX / mul) return std::nullopt;
  return n * mul;
}

std::string SizeText(uint64_t bytes) {
  char buf[32];
  if (bytes >= MiB) {
    // Counts tenths of a MiB, rounded up, so a size never reads smaller than it is. 1048577 bytes
    // gives 11 tenths, "1.1M"; exactly 1572864 gives 15, "1.5M"; 2097152 gives "2M".
    const uint64_t tenths = (bytes * 10 + MiB - 1) / MiB;  // rounded up
    if (tenths % 10 == 0) std::snprintf(buf, sizeof buf, "%lluM", static_cast<unsigned long long>(tenths / 10));
    else std::snprintf(buf, sizeof buf, "%llu.%lluM", static_cast<unsigned long long>(tenths / 10),
                       static_cast<unsigned long long>(tenths % 10));
  } else if (bytes >= KiB) {
    // Whole KiB, rounded up: 1025 bytes reads "2K".
    std::snprintf(buf, sizeof buf, "%lluK", static_cast<unsigned long long>((bytes + KiB - 1) / KiB));
  } else {
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return buf;
}

bool ParseDescription(const std::string& text, const std::string& path, Description* out,
                      std::vector<std::string>* errors) {
  // Only errors added by this call count, so messages already in the vector do not fail this
  // parse.
  const size_t before = errors->size();
  Description d;
  d.path = path;
  const size_t slash = path.rfind('/');
  // "d.toml" gives ".", "/d.toml" gives "/", and "a/b.toml" gives "a". Relative host paths in the
  // description resolve against this directory.
  d.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  toml::table root;
  try {
    // A syntax error stops the parse and is reported as a single error at the parser's line.
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    errors->push_back(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()) +
                      "; expected TOML (see zetosim(1))");
    return false;
  }
  Reader r(path, &d, errors);
  r.Document(root);
  // After any Reader error, *out is left as it was and the half-filled d is dropped.
  if (errors->size() != before) return false;
  *out = std::move(d);
  return true;
}

bool LoadDescription(const std::string& path, Description* out, std::vector<std::string>* errors) {
  std::string text, why;
  // A read failure is reported without a line number, because no text exists to point into.
  if (!ReadHostFile(path, &text, &why)) {
    errors->push_back("cannot read " + path + ": " + why);
    return false;
  }
  return ParseDescription(text, path, out, errors);
}

bool BuildDescribedPatches(Description* d, const std::string& mkpatchPath, const std::string& updaterPath,
                           const std::string& cksumPath, const std::string& workDir, std::string* log,
                           std::vector<std::string>* errors) {
  bool ok = true;
  // Indexes patchBuilds, config.patches and patchLines in step; Patches pushes one entry to each
  // per [[patch]].
  for (size_t i = 0; i < d->patchBuilds.size(); ++i) {
    if (!d->patchBuilds[i]) continue;
    const PatchBuild& b = *d->patchBuilds[i];
    PatchSpec& p = d->config.patches[i];
    // The directory is numbered by the patch's position from 1, so the first [[patch]] builds into
    // patch-1 even when earlier entries have no mkpatch.
    const std::string out = workDir + "/patch-" + std::to_string(i + 1);
    // RunProgram uses execv, so mkpatchPath must be a path (absolute, or relative to the working
    // directory); no PATH search is done.
    std::vector<std::string> argv = {mkpatchPath, "build", "--images", b.images, "--out", out,
                                     "--updater", updaterPath, "--cksum", cksumPath};
    if (!b.systemTree.empty()) argv.insert(argv.end(), {"--system-tree", b.systemTree});
    if (!b.versionFile.empty()) argv.insert(argv.end(), {"--version", b.versionFile});
    if (!b.stringsTemplate.empty()) argv.insert(argv.end(), {"--strings", b.stringsTemplate});
    for (const auto& l : b.languages) argv.insert(argv.end(), {"--lang", l});
    // Pairs are passed as --set key=value in the map's iteration order.
    for (const auto& [k, v] : b.set) argv.insert(argv.end(), {"--set", k + "=" + v});
    std::string output;
    const int rc = RunProgram(argv, &output);
    // The program's output is added to the log whether the build succeeded or not.
    if (log != nullptr) *log += output;
    // A failure is reported with the patch's line and the program's output. The loop goes on, so
    // every failing build is reported in one run.
    if (rc != 0) {
      errors->push_back(d->path + ":" + std::to_string(d->patchLines[i]) + ": [[patch]] " + p.path +
                        ": mkpatch build failed; expected inputs it accepts:\n" + output);
      ok = false;
      continue;
    }
    // On success the patch takes its files from the built directory, which CheckRoom measures
    // later.
    p.hostDir = out;
  }
  return ok;
}

bool CheckRoom(const Description& d, uint64_t updaterBytes, std::vector<std::string>* errors) {
  const ApplianceConfig& c = d.config;
  // What goes onto each mount ("" is the root file system), by section.
  struct Item {
    int line;
    std::string what;
    uint64_t bytes;
    Largest largest;
  };
  // Keyed by mount path, so messages come out in mount-path order, with the root "" first.
  std::map<std::string, std::vector<Item>> on;
  // Picks the longest volume path equal to the path or followed by "/", so "/volume10/x" is not
  // placed on "/volume1". With no match, the path belongs to the root "".
  auto mountOf = [&](const std::string& path) {
    std::string best;
    for (const auto& v : c.volumes) {
      if ((path == v.path || path.rfind(v.path + "/", 0) == 0) && v.path.size() > best.size()) best = v.path;
    }
    return best;
  };
  for (size_t i = 0; i < c.patches.size(); ++i) {
    const PatchSpec& p = c.patches[i];
    Largest largest;
    // A patch needs its host tree, plus the updater when it ships one, plus its inline files, each
    // rounded up to whole pages.
    uint64_t bytes = p.hostDir.empty() ? 0 : HostTreeBytes(p.hostDir, &largest);
    if (p.withUpdater) {
      bytes += Pages(updaterBytes);
      largest.Take("updater", Pages(updaterBytes));
    }
    for (const auto& [name, f] : p.files) {
      bytes += Pages(f.content.size());
      largest.Take(name, Pages(f.content.size()));
    }
    const int line = i < d.patchLines.size() ? d.patchLines[i] : 0;
    on[mountOf(p.path)].push_back({line, "[[patch]] " + p.path, bytes, largest});
  }
  for (const auto& [path, f] : c.files) {
    on[mountOf(path)].push_back({0, "[files] " + path, Pages(f.content.size()), Largest{}});
  }

  bool ok = true;
  for (const auto& [mount, items] : on) {
    uint64_t need = 0;
    for (const Item& it : items) need += it.bytes;
    uint64_t room = c.rootSizeBytes;
    std::string name = "the root file system (root_size)";
    int line = 0;
    if (!mount.empty()) {
      for (const auto& v : c.volumes) {
        if (v.path != mount) continue;
        // ext4 keeps a part for itself; tmpfs gives all of it.
        room = v.kind == VolumeKind::Ext4 ? v.sizeBytes / 10 * 8 : v.sizeBytes;
        name = "volume " + v.path;
        auto l = d.volumeLines.find(v.path);
        if (l != d.volumeLines.end()) line = l->second;
      }
    } else {
      // For example, a root_size of 64M leaves 56M; a root_size under 8M leaves no room at all.
      room = room > 8 * MiB ? room - 8 * MiB : 0;  // the appliance's own files in / come first
    }
    if (need <= room) continue;
    ok = false;
    // The largest item on the mount is the one the message names.
    const Item& first = *std::max_element(items.begin(), items.end(),
                                          [](const Item& a, const Item& b) { return a.bytes < b.bytes; });
    // For the root the message shows root_size itself, not the reduced room it was compared with.
    std::string what = first.what + ": " + name + " is " + SizeText(mount.empty() ? c.rootSizeBytes : room) + "; ";
    if (items.size() == 1) {
      what += (first.what.rfind("[[patch]]", 0) == 0 ? "the patch" : "the file") + std::string(" needs ") +
              SizeText(need);
    } else {
      what += "what the description puts there needs " + SizeText(need) + " (this part " + SizeText(first.bytes) + ")";
    }
    if (!first.largest.name.empty()) {
      what += " (largest file " + first.largest.name + ", " + SizeText(first.largest.bytes) + ")";
    }
    what += "; expected a larger size" + (line ? " (line " + std::to_string(line) + ")" : std::string());
    // Points at the largest item's line, or, for a [files] entry, at the volume's line.
    errors->push_back(d.path + ":" + std::to_string(first.line ? first.line : line) + ": " + what);
  }
  return ok;
}

// For a copy into the appliance that failed for lack of room: the section
// the file came from and the file system it went to, from the path in the
// error ("write /volume1/upd@te/hda1.tgz: No space left on device").
std::string RoomHint(const Description& d, const std::string& error) {
  // Only errors that carry the text of strerror(ENOSPC) get a hint; any other error gives "".
  if (error.find(std::strerror(ENOSPC)) == std::string::npos) return "";
  const size_t at = error.find(" /");
  if (at == std::string::npos) return "";
  // The path runs from the first " /" to the next ':'. For "write /volume1/upd@te/hda1.tgz: No
  // space left on device" it is "/volume1/upd@te/hda1.tgz".
  const std::string path = error.substr(at + 1, error.find(':', at) - at - 1);
  std::string hint;
  for (size_t i = 0; i < d.config.patches.size(); ++i) {
    const std::string& dir = d.config.patches[i].path;
    if (path.rfind(dir + "/", 0) == 0) {
      hint += "[[patch]] " + dir + " (line " + std::to_string(d.patchLines[i]) + "): " + path.substr(dir.size() + 1);
    }
  }
  if (d.config.files.count(path)) hint += "[files] " + path;
  const VolumeSpec* where = nullptr;
  for (const auto& v : d.config.volumes) {
    // The deepest volume that holds the path wins, as in CheckRoom's mountOf.
    if (path.rfind(v.path + "/", 0) == 0 && (where == nullptr || v.path.size() > where->path.size())) where = &v;
  }
  // The linking words are added only when a section was found. Otherwise the hint starts directly
  // with the volume or the root file system.
  hint += hint.empty() ? "" : " does not fit on ";
  if (where != nullptr) {
    auto line = d.volumeLines.find(where->path);
    hint += "volume " + where->path + " of " + SizeText(where->sizeBytes) +
            (line != d.volumeLines.end() ? " (line " + std::to_string(line->second) + ")" : std::string()) +
            "; give it a larger size";
  } else {
    // A path on no listed volume lies on the root file system, so the advice is to raise
    // root_size.
    hint += "the root file system of " + SizeText(d.config.rootSizeBytes) + "; give [system] a larger root_size";
  }
  return hint;
}

}  // namespace zsim
