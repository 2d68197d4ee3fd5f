// Shared pieces of the boot partition scenarios on the simulated appliance.
#pragma once

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "boot/boot_cksum.h"
#include "boot/boot_lock.h"
#include "lib/core/vlibc_proc.h"
#include "sim/sim.h"
#include "updater/updater_settings.h"

namespace boottest {

// Value of the boot semaphore, -1 when the set does not exist.
inline int SemValue() {
  const int id = semget(ZETO_BOOT_SEM_KEY, 1, 0);
  if (id < 0) return -1;
  return semctl(id, 0, GETVAL);
}

// The checksum tool's line for path ("<cksum> <size> <path>"), first line.
inline std::string ToolLine(const std::string& path) {
  FILE* fp = VLIBCProcPopen(ZETO_CKSUM_TOOL, "r", "-o", "3", path.c_str(), nullptr);
  if (fp == nullptr) return "";
  char buf[1024] = {0};
  std::string line;
  if (fgets(buf, sizeof buf, fp) != nullptr) line = buf;
  VLIBCProcPclose(fp);
  return line;
}

// First two fields of the tool's line.
inline std::pair<std::string, std::string> ToolFields(const std::string& path) {
  ZETO_CKSUM_LINE l{};
  const std::string line = ToolLine(path) + " x 0 0";
  ZETOCksumLineParse(line.c_str(), &l);
  return {l.szCksum, l.szSize};
}

// A manifest line for dir/name as the writer makes one (random offset).
inline std::string ManifestLine(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const auto [ck, size] = ToolFields(path);
  int64_t key = -1, sum = 0, sz = 0;
  if (ZETOCksumSample(path.c_str(), &key, &sum, &sz) != 0) return "bad-sample\n";
  return ck + " " + size + " " + name + " " + std::to_string(sz + key) + " " + std::to_string(sum) +
         "\n";
}

// Fixture base: fresh run settings, and back in "/" when the test ends.
class BootScenario : public zsim::ApplianceTest {
 protected:
  void SetUp() override { UPDTSettingsReset(); }
  void TearDown() override {
    if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
    zsim::ApplianceTest::TearDown();
  }
  // The state every scenario must leave behind.
  void ExpectBootLockFree() {
    EXPECT_EQ(1, SemValue());
    EXPECT_EQ(0, Sim().InstallFlagCount());
    EXPECT_FALSE(Sim().MountedAt(ZETO_BOOT_MNT).has_value());
  }
};

}  // namespace boottest
