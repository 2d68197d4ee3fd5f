// File helpers, progress records and the test fixture of the simulator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim.h"
#include "sim/sim_util.h"

namespace zsim {

std::optional<std::string> ReadFile(const std::string& path) {
  std::string s;
  // A failed read gives nullopt, while an existing empty file gives an empty string, so callers
  // can tell the two apart.
  if (!util::ReadWhole(path, &s)) return std::nullopt;
  return s;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  util::WriteFileAt(path, content, mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final symlink, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path, mode_t mode) { util::MkdirP(path, mode); }

void RemoveAll(const std::string& path) { util::RemoveTree(path); }

std::string KeyValueText(const KeyValues& kv) {
  std::string out;
  // One line per pair, in the map's own iteration order, with the value written inside double
  // quotes as it is; {buildnumber: 3700} gives buildnumber="3700" and a newline.
  for (const auto& [k, v] : kv) out += k + "=\"" + v + "\"\n";
  return out;
}

ProgressRecord ParseProgress(const std::string& raw) {
  ProgressRecord r;
  r.raw = raw;
  // Needs a phase byte, a colon at index 1 and room for a number and a second colon; "" and "junk"
  // return with only raw set and phase and value left at their defaults.
  if (raw.size() < 4 || raw[1] != ':') return r;
  const char* p = raw.c_str() + 2;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  // strtol must consume at least one digit and stop exactly on the second colon, so "P:x:" is
  // rejected; "A:-21:      " gives phase 'A' and value -21.
  if (end == p || *end != ':') return r;
  r.phase = raw[0];
  r.value = static_cast<int>(v);
  return r;
}

DeviceHold& DeviceHold::operator=(DeviceHold&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed first, and the source is set to -1 so its own destructor does
    // not close the descriptor now owned here.
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DeviceHold::~DeviceHold() { Release(); }

void DeviceHold::Release() {
  // Setting fd_ to -1 makes a second Release, or the destructor after Release, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Appliance& ApplianceTest::Boot() {
  // A second Boot returns the same appliance rather than building another.
  if (sim_) return *sim_;
  try {
    sim_ = std::make_unique<Appliance>(config_);
  } catch (const std::exception& e) {
    // Going on would run the test against the host's real paths.
    std::fprintf(stderr, "zsim: cannot build the simulated appliance: %s\n", e.what());
    // _exit skips stdio flushing, so the message is flushed by hand before the process ends.
    std::fflush(stderr);
    _exit(3);
  }
  return *sim_;
}

Appliance& ApplianceTest::Sim() {
  if (!sim_) {
    std::fprintf(stderr, "zsim: Sim() called before Boot()\n");
    std::fflush(stderr);
    _exit(3);
  }
  return *sim_;
}

// Destroying the appliance here gives each test a fresh one on its next Boot.
void ApplianceTest::TearDown() { sim_.reset(); }

}  // namespace zsim
