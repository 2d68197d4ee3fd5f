// zetosim: builds a simulated appliance from a description file, runs a
// command in it and tells a person what happened. See sim/README.md.
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "sim/sim_util.h"

namespace {

using zsim::ApplianceConfig;

void Usage() {
  std::fprintf(stderr,
               "usage: zetosim run [--exit-status] DESCRIPTION [-- COMMAND [ARG...]]\n"
               "       zetosim check DESCRIPTION\n"
               "Builds the appliance DESCRIPTION describes, runs COMMAND in it (or the\n"
               "\"command\" of its [run] section) and reports what happened. With\n"
               "--exit-status the command's exit status becomes zetosim's.\n");
  std::exit(2);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::uint64_t ParseSize(const std::string& v, int line) {
  char* end = nullptr;
  double n = std::strtod(v.c_str(), &end);
  std::string unit = Trim(end ? end : "");
  std::uint64_t mul = 1;
  if (unit == "K" || unit == "k" || unit == "KiB") mul = zsim::KiB;
  else if (unit == "M" || unit == "MiB") mul = zsim::MiB;
  else if (unit == "G" || unit == "GiB") mul = 1024 * zsim::MiB;
  else if (!unit.empty()) throw std::runtime_error("line " + std::to_string(line) + ": bad size \"" + v + "\"");
  return static_cast<std::uint64_t>(n * static_cast<double>(mul));
}

bool ParseBool(const std::string& v, int line) {
  if (v == "yes" || v == "true" || v == "1") return true;
  if (v == "no" || v == "false" || v == "0") return false;
  throw std::runtime_error("line " + std::to_string(line) + ": expected yes or no, not \"" + v + "\"");
}

struct Description {
  ApplianceConfig cfg;
  std::vector<std::string> command;
  std::string cwd = "/";
  std::map<std::string, std::string> env;
  int timeout = 300;
};

// A value: "@path" is the content of a host file (relative to the
// description's directory); otherwise the text with \n \t \\ \" escapes.
std::string Value(const std::string& raw, const std::string& dir, int line) {
  if (!raw.empty() && raw[0] == '@') {
    std::string path = raw.substr(1);
    if (path.empty() || path[0] != '/') path = dir + "/" + path;
    std::string content;
    if (!zsim::util::ReadWhole(path, &content))
      throw std::runtime_error("line " + std::to_string(line) + ": cannot read " + path);
    return content;
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      char c = raw[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream in(s);
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

Description Parse(const std::string& path) {
  std::string text;
  if (!zsim::util::ReadWhole(path, &text)) throw std::runtime_error("cannot read " + path);
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  Description d;
  ApplianceConfig& c = d.cfg;
  c.volumes.clear();
  bool volumeTabSet = false;
  std::string section, arg;
  std::istringstream in(text);
  std::string rawLine;
  int lineNo = 0;
  auto fail = [&](const std::string& msg) {
    throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": " + msg);
  };
  while (std::getline(in, rawLine)) {
    ++lineNo;
    std::string line = Trim(rawLine);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') fail("section header without ]");
      std::vector<std::string> w = Words(line.substr(1, line.size() - 2));
      if (w.empty()) fail("empty section header");
      section = w[0];
      arg = w.size() > 1 ? w[1] : "";
      if (section == "volume") {
        if (arg.empty()) fail("[volume PATH] needs its mount point");
        zsim::VolumeSpec v;
        v.path = arg;
        c.volumes.push_back(v);
      } else if (section == "patch") {
        zsim::PatchSpec p;
        if (!arg.empty()) p.path = arg;
        c.patches.push_back(p);
      } else if (section == "md0") {
        c.md0.present = true;
      } else if (section == "sda") {
        c.sda.present = true;
      } else if (section == "volumetab") {
        volumeTabSet = true;
        c.volumeTab = "";
      }
      continue;
    }
    if (section == "markers") {
      c.tmpMarkers.push_back(line);
      continue;
    }
    if (section == "absent") {
      c.absent.push_back(line);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) fail("expected key = value");
    std::string key = Trim(line.substr(0, eq));
    std::string raw = Trim(line.substr(eq + 1));
    std::string value = Value(raw, dir, lineNo);
    std::vector<std::string> kw = Words(key);
    if (kw.empty()) fail("empty key");
    if (section == "defaults") c.defaultsInfo[key] = value;
    else if (section == "info") c.info[key] = value;
    else if (section == "version") c.version[key] = value;
    else if (section == "files") c.files[key] = {value, 0644};
    else if (section == "volumetab") {
      if (key != "line") fail("[volumetab] takes line = ...");
      *c.volumeTab += value + "\n";
    } else if (section == "system") {
      if (key == "initrd") c.initrd = ParseBool(value, lineNo);
      else if (key == "hw_version") c.hwVersion = value == "none" ? std::nullopt : std::optional(value + "\n");
      else if (key == "hw_revision") c.hwRevision = value == "none" ? std::nullopt : std::optional(value + (value.empty() ? "" : "\n"));
      else if (key == "bios_model") c.biosModel = std::atoi(value.c_str());
      else if (key == "bios_command_result") c.biosCommandResult = std::atoi(value.c_str());
      else if (key == "root_size") c.rootSizeBytes = ParseSize(value, lineNo);
      else fail("unknown key \"" + key + "\" in [system]");
    } else if (section == "volume") {
      zsim::VolumeSpec& v = c.volumes.back();
      if (key == "size") v.sizeBytes = ParseSize(value, lineNo);
      else if (key == "kind") {
        if (value == "tmpfs") v.kind = zsim::VolumeKind::Tmpfs;
        else if (value == "ext4") v.kind = zsim::VolumeKind::Ext4;
        else fail("kind is tmpfs or ext4");
      } else if (key == "readonly") v.readOnly = ParseBool(value, lineNo);
      else if (key == "device") v.device = value;
      else fail("unknown key \"" + key + "\" in [volume]");
    } else if (section == "boot" || section == "factory") {
      zsim::PartitionSpec& p = section == "boot" ? c.boot : c.factory;
      if (key == "present") p.present = ParseBool(value, lineNo);
      else if (key == "size") p.sizeBytes = ParseSize(value, lineNo);
      else if (key == "fs") p.fsType = value == "none" ? "" : value;
      else if (kw[0] == "file" && kw.size() == 2) p.files[kw[1]] = value;
      else fail("unknown key \"" + key + "\" in [" + section + "]");
    } else if (section == "md0") {
      if (key == "size") c.md0.sizeBytes = ParseSize(value, lineNo);
      else if (key == "fs") c.md0.fs.type = value == "none" ? "" : value;
      else if (kw[0] == "file" && kw.size() == 2) c.md0.fs.files[kw[1]] = value;
      else fail("unknown key \"" + key + "\" in [md0]");
    } else if (section == "sda") {
      if (key == "size") c.sda.sizeBytes = ParseSize(value, lineNo);
      else if (key == "line") c.sda.sfdiskScript += value + "\n";
      else if (key.rfind("fs", 0) == 0 && kw.size() == 1) c.sda.partitionFs[std::atoi(key.c_str() + 2)].type = value;
      else if (kw[0].rfind("file", 0) == 0 && kw.size() == 2) {
        zsim::FsSpec& fs = c.sda.partitionFs[std::atoi(kw[0].c_str() + 4)];
        fs.files[kw[1]] = value;
      } else fail("unknown key \"" + key + "\" in [sda]");
    } else if (section == "patch") {
      zsim::PatchSpec& p = c.patches.back();
      if (key == "from") p.hostDir = value[0] == '/' ? value : dir + "/" + value;
      else if (key == "updater") p.withUpdater = ParseBool(value, lineNo);
      else if (kw[0] == "file" && kw.size() == 2) p.files[kw[1]] = {value, 0644};
      else if (kw[0] == "exec" && kw.size() == 2) p.files[kw[1]] = {value, 0755};
      else fail("unknown key \"" + key + "\" in [patch]");
    } else if (section == "run") {
      if (key == "command") d.command = Words(value);
      else if (key == "cwd") d.cwd = value;
      else if (key == "timeout") d.timeout = std::atoi(value.c_str());
      else if (kw[0] == "env" && kw.size() == 2) d.env[kw[1]] = value;
      else fail("unknown key \"" + key + "\" in [run]");
    } else {
      fail(section.empty() ? "key outside a section" : "unknown section [" + section + "]");
    }
  }
  if (c.volumes.empty()) c.volumes.push_back(zsim::VolumeSpec{});
  (void)volumeTabSet;
  return d;
}

std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch == '\\') out += "\\\\";
    else if (ch < 32 || ch >= 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", ch);
      out += b;
    } else out += static_cast<char>(ch);
  }
  return out;
}

void PrintText(const char* title, const std::optional<std::string>& text) {
  std::printf("\n== %s\n", title);
  if (!text) {
    std::printf("   (no such file)\n");
    return;
  }
  if (text->empty()) {
    std::printf("   (empty)\n");
    return;
  }
  std::istringstream in(*text);
  std::string l;
  while (std::getline(in, l)) std::printf("   %s\n", Printable(l).c_str());
}

const char* PriorityName(int p) {
  static const char* names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  return names[p & 7];
}

void PrintPartition(const char* title, const std::optional<zsim::FileMap>& before,
                    const std::optional<zsim::FileMap>& after) {
  std::printf("\n== %s (before -> after)\n", title);
  if (!before && !after) {
    std::printf("   (not present or not readable)\n");
    return;
  }
  zsim::FileMap b = before.value_or(zsim::FileMap{}), a = after.value_or(zsim::FileMap{});
  std::map<std::string, int> names;
  for (auto& [n, _] : b) names[n] |= 1;
  for (auto& [n, _] : a) names[n] |= 2;
  if (names.empty()) std::printf("   (no files)\n");
  auto desc = [](const std::string& bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%8zu bytes crc %10lu", bytes.size(),
                  crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return std::string(buf);
  };
  for (auto& [n, where] : names) {
    if (where == 3 && b[n] == a[n])
      std::printf("   %-28s %s  unchanged\n", n.c_str(), desc(a[n]).c_str());
    else if (where == 3)
      std::printf("   %-28s %s  -> %s  CHANGED\n", n.c_str(), desc(b[n]).c_str(), desc(a[n]).c_str());
    else if (where == 1)
      std::printf("   %-28s %s  REMOVED\n", n.c_str(), desc(b[n]).c_str());
    else
      std::printf("   %-28s %s  NEW\n", n.c_str(), desc(a[n]).c_str());
  }
}

std::optional<zsim::FileMap> TryBootFiles(zsim::Appliance& sim, int n) {
  if (!zsim::Exists("/dev/zetoboot" + std::to_string(n))) return std::nullopt;
  try {
    return sim.BootFiles(n);
  } catch (const std::exception& e) {
    std::printf("   (cannot read /dev/zetoboot%d: %s)\n", n, e.what());
    return std::nullopt;
  }
}

int RunInside(const Description& d, const std::string& descPath, bool checkOnly) {
  zsim::Appliance sim(d.cfg);
  std::printf("== zetosim: appliance from %s\n", descPath.c_str());
  if (checkOnly) {
    std::printf("\n== mounts\n");
    for (auto& m : sim.Mounts())
      std::printf("   %-28s %-8s %-22s %s\n", m.mountPoint.c_str(), m.type.c_str(), m.device.c_str(), m.options.c_str());
    std::printf("\n== block devices\n");
    for (auto& [loop, node] : sim.LoopDevices()) std::printf("   %-18s on %s\n", node.c_str(), loop.c_str());
    return 0;
  }
  std::optional<zsim::FileMap> boot1 = TryBootFiles(sim, 1), boot2 = TryBootFiles(sim, 2);
  std::string cmdText;
  for (auto& w : d.command) cmdText += (cmdText.empty() ? "" : " ") + w;
  std::printf("== command: %s   (in %s)\n", cmdText.c_str(), d.cwd.c_str());
  std::fflush(stdout);
  zsim::RunOptions opt;
  opt.cwd = d.cwd;
  opt.env = d.env;
  opt.timeoutSeconds = d.timeout;
  timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::int64_t start = static_cast<std::int64_t>(t0.tv_sec) * 1000000000 + t0.tv_nsec;
  zsim::RunResult r = sim.Run(d.command, opt);

  std::printf("\n== exit status: ");
  if (r.timedOut) std::printf("killed after %d s (timeout)\n", d.timeout);
  else if (r.signal) std::printf("killed by signal %d (%s)\n", r.signal, strsignal(r.signal));
  else std::printf("%d\n", r.exitCode);

  std::printf("\n== progress records, in the order written (/tmp/update.progress)\n");
  std::vector<zsim::ProgressRecord> recs = sim.ProgressRecords();
  if (recs.empty()) std::printf("   (none)\n");
  for (auto& p : recs) {
    double t = static_cast<double>(p.timeNs - start) / 1e9;
    if (p.phase)
      std::printf("   +%7.3fs  %c %4d    \"%s\"\n", t, p.phase, p.value, Printable(p.raw).c_str());
    else
      std::printf("   +%7.3fs  (not a record) \"%s\"\n", t, Printable(p.raw).c_str());
  }
  std::optional<std::string> progress = zsim::ReadFile("/tmp/update.progress");
  std::printf("   file now: %s\n", progress ? ("\"" + Printable(*progress) + "\"").c_str() : "(no such file)");

  PrintText("user message (/tmp/update.message)", zsim::ReadFile("/tmp/update.message"));
  PrintText("update log (/var/log/zetoupdate.log)", zsim::ReadFile("/var/log/zetoupdate.log"));
  std::vector<zsim::SyslogLine> lines = sim.Syslog();
  std::printf("\n== syslog (%zu lines)\n", lines.size());
  for (auto& l : lines)
    std::printf("   %-7s %s: %s\n", PriorityName(l.priority), l.ident.c_str(), Printable(l.text).c_str());
  PrintText("standard output", r.out.empty() ? std::optional<std::string>("") : std::optional(r.out));
  PrintText("standard error", r.err.empty() ? std::optional<std::string>("") : std::optional(r.err));

  PrintPartition("factory partition /dev/zetoboot1", boot1, TryBootFiles(sim, 1));
  PrintPartition("boot partition /dev/zetoboot2", boot2, TryBootFiles(sim, 2));

  std::string flag = sim.InstallFlagBytes();
  std::printf("\n== install flag (/proc/sys/kernel/zeto_install_flag)\n   balance %d%s, written \"%s\"\n",
              sim.InstallFlagCount(), sim.InstallFlagCount() == 0 ? " (balanced)" : " (NOT balanced)",
              Printable(flag).c_str());
  std::string serial = sim.SerialBytes();
  std::printf("\n== serial line (/dev/ttyS1)\n   %s\n",
              serial.empty() ? "(nothing written)" : ("\"" + Printable(serial) + "\"").c_str());
  std::vector<zsim::BiosRecord> bios = sim.BiosRecords();
  std::printf("\n== BIOS device (/dev/zetobios)\n   model queries: %d, command requests: %zu\n",
              sim.BiosModelQueries(), bios.size());
  for (auto& b : bios)
    std::printf("   command 0x%llx, length %lld\n", static_cast<unsigned long long>(b.command),
                static_cast<long long>(b.length));
  std::vector<zsim::MountEntry> extra = sim.ExtraMounts();
  std::printf("\n== left mounted\n");
  if (extra.empty()) std::printf("   nothing\n");
  for (auto& m : extra) std::printf("   %s on %s (%s, %s)\n", m.device.c_str(), m.mountPoint.c_str(), m.type.c_str(), m.options.c_str());
  std::fflush(stdout);
  return r.timedOut || r.signal ? 128 + (r.signal ? r.signal : SIGKILL) : r.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  std::string mode = argv[1];
  if (mode != "run" && mode != "check") Usage();
  int i = 2;
  bool passStatus = false;
  if (mode == "run" && std::strcmp(argv[i], "--exit-status") == 0) {
    passStatus = true;
    ++i;
  }
  if (i >= argc) Usage();
  std::string descPath = argv[i++];
  Description d;
  try {
    d = Parse(descPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zetosim: %s\n", e.what());
    return 2;
  }
  if (i < argc) {
    if (std::strcmp(argv[i], "--") != 0) Usage();
    d.command.assign(argv + i + 1, argv + argc);
  }
  if (mode == "run" && d.command.empty()) {
    std::fprintf(stderr, "zetosim: no command (give one after -- or as \"command\" in [run])\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "zetosim: must run as root (namespaces, loop devices, mounts)\n");
    return 2;
  }
  std::fflush(stdout);
  // The appliance is built in a child: the namespaces end with it.
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("zetosim: fork");
    return 2;
  }
  if (pid == 0) {
    int rc;
    try {
      rc = RunInside(d, descPath, mode == "check");
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "zetosim: %s\n", e.what());
      _exit(200);
    }
    std::fflush(stdout);
    _exit(rc & 0xff);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st)) {
    std::fprintf(stderr, "zetosim: the simulation ended abnormally (status %d)\n", st);
    return 2;
  }
  if (WEXITSTATUS(st) == 200) return 2;
  return passStatus ? WEXITSTATUS(st) : 0;
}
