// For the tests of zetosim qualify and capture: the demonstration patch
// built by the build's mkpatch, and qualify runs read back from their JSON.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/core/shell_quote.h"
#include "sim/report.h"
#include "sim/sim_util.h"
#include "tests/patch_fixture.h"

namespace qtest {

inline const std::string kSource = ZETO_SOURCE_DIR;
inline const std::string kBin = ZETO_BIN_DIR;

// A private host directory, removed with everything in it.
class HostDir {
 public:
  HostDir() {
    char tmpl[] = "/tmp/qualify_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~HostDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The patch KVX 7.1-7500 of the examples (sim/examples/patch), built into
// out by mkpatch. Answers mkpatch's output when it fails, "" when it worked.
inline std::string BuildDemoPatch(const std::string& out) {
  const std::string src = kSource + "/sim/examples/patch";
  std::string log;
  const int rc = zfix::HostCommand(
      VLIBCShellQuote(kBin + "/mkpatch") + " build --images " + VLIBCShellQuote(src + "/images") + " --system-tree " +
          VLIBCShellQuote(src + "/tree") + " --out " + VLIBCShellQuote(out) +
          " --set unique=zeto_x86_bx1019p --set majorversion=7 --set minorversion=1 --set buildphase=0"
          " --set productversion=7.1 --set buildnumber=7500",
      &log);
  return rc == 0 ? "" : "mkpatch build failed (" + std::to_string(rc) + "):\n" + log;
}

// Runs "zetosim qualify ARGS"; its exit status, with the output in *out.
inline int Qualify(const std::string& args, std::string* out) {
  return zfix::HostCommand(VLIBCShellQuote(kBin + "/zetosim") + " qualify " + args, out);
}

// A JSON report read back.
inline zsim::QualifyReport ReadReport(const std::string& path) {
  std::string text, error;
  zsim::QualifyReport r;
  EXPECT_TRUE(zsim::util::ReadWhole(path, &text)) << path;
  EXPECT_TRUE(zsim::ReportFromJson(text, &r, &error)) << error;
  return r;
}

inline const zsim::CellResult* FindCell(const zsim::QualifyReport& r, const std::string& name) {
  for (const auto& c : r.cells) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace qtest
