// The version readers on system trees and patch directories built in a
// scratch directory.
#include "updater/updater_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

using Keys = std::map<std::string, std::optional<std::string>>;  // nullopt: line left out

// Owns a fresh directory made by mkdtemp under the test temp directory and deletes it, with
// everything inside, at destruction, so cases never share files.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = ::testing::TempDir() + "updtutil.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why tmpl must be a writable buffer.
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp");
    path_ = made;
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(path_) / rel;
    // Creates missing parents, such as etc.defaults for the system files.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  void WriteKeys(const std::string& rel, const Keys& keys) const {
    std::string text;
    for (const auto& [k, v] : keys) {
      // Writes key="value" lines in the map's sorted key order. nullopt leaves the key out, while
      // an empty string still writes key="", so the key is present with an empty value.
      if (v) text += k + "=\"" + *v + "\"\n";
    }
    Write(rel, text);
  }

 private:
  std::string path_;
};

// A system at 6.0 build 7321, which reads as version 600.
Keys SysVersion() {
  return {{"majorversion", "6"},   {"minorversion", "0"},     {"buildphase", "2"},
          {"productversion", "6.0"}, {"buildnumber", "7321"}};
}

Keys SysConf() { return {{"unique", "zeto_x86_bx1019p"}, {"os_name", "KVX"}}; }

// A patch at 6.2 build 8451 whose extractsize needs more than 32 bits.
Keys PatchVersion() {
  return {{"unique", "zeto_x86_bx1019p"},
          {"majorversion", "6"},
          {"minorversion", "2"},
          {"buildphase", "0"},
          {"productversion", "6.2"},
          {"buildnumber", "8451"},
          {"extractsize", "5000000000"},
          {"packageextractsize", "10240"},
          {"indexdbextractsize", "300"},
          {"zetohdpackimgextractsize", "400"}};
}

// Takes keys by value and returns the changed copy, so calls nest to change two keys.
Keys With(Keys keys, const std::string& key, std::optional<std::string> value) {
  keys[key] = std::move(value);
  return keys;
}

// --- system record ---

struct SysCase {
  const char* name;
  Keys conf;
  Keys version;
  // rc is 0 or -1.
  int rc;
  int err;  // expected when rc is -1
};

// What UPDTSysInfoRead / UPDTPatchInfoRead report: the failed key, "file"
// for an unusable file, "numbers" for a bad build or version number, ""
// when the record was read.
std::string FaultOf(const UPDT_READ_FAULT& f) {
  switch (f.nKind) {
    case UPDT_READ_OK: return "";
    case UPDT_READ_BAD_FILE: return "file";
    // szKey points at the reader's literal key name, so it stays valid after the call.
    case UPDT_READ_NO_KEY: return f.szKey;
    case UPDT_READ_BAD_NUMBERS: return "numbers";
    default: return "?";
  }
}

// The key a case leaves out or spoils, from its name ("no buildnumber",
// "buildnumber 0", "unique longer than 128"): the fault the quiet reader
// must report when the case fails.
std::string ExpectedFault(const std::string& name) {
  // "no buildnumber" gives "buildnumber". "no unique" has no second space, so find returns npos,
  // and npos - 3 as a length takes the rest of the name.
  if (name.rfind("no ", 0) == 0) return name.substr(3, name.find(' ', 3) - 3);
  const std::string key = name.substr(0, name.find(' '));
  // "unique longer than 128" and "buildnumber of 9 digits" are read failures, so they give the
  // key.
  if (name.find(" of ") != std::string::npos || name.find("longer") != std::string::npos) return key;
  return "numbers";  // "majorversion 0", "buildnumber word"
}

class SysReader : public ::testing::TestWithParam<SysCase> {};

TEST_P(SysReader, ResultAndErrorNumber) {
  const SysCase& c = GetParam();
  Scratch root;
  root.WriteKeys("etc.defaults/zetoinfo.conf", c.conf);
  root.WriteKeys("etc.defaults/VERSION", c.version);
  UPDT_SYS_INFO rec = {};
  int err = 0;
  // The expected value comes first, so the gtest message shows the row's rc on the expected side.
  EXPECT_EQ(c.rc, UPDTSysInfoGet(root.path().c_str(), &rec, &err)) << c.name;
  // On success, err must stay at the 0 it was given.
  EXPECT_EQ(c.rc == 0 ? 0 : c.err, err) << c.name;
  // The quiet reader answers the same and names what was wrong.
  UPDT_SYS_INFO quiet = {};
  // Left uninitialized: the reader must zero it itself for FaultOf to see UPDT_READ_OK on success.
  UPDT_READ_FAULT fault;
  int quietErr = 0;
  EXPECT_EQ(c.rc, UPDTSysInfoRead(root.path().c_str(), &quiet, &quietErr, &fault)) << c.name;
  EXPECT_EQ(err, quietErr) << c.name;
  EXPECT_EQ(c.rc == 0 ? "" : ExpectedFault(c.name), FaultOf(fault)) << c.name;
  // Both readers start from zeroed records, so padding and unset fields compare equal too, and the
  // bytes must match exactly.
  EXPECT_EQ(0, std::memcmp(&rec, &quiet, sizeof rec)) << c.name;
}

// Each row changes one key of a valid tree. Failed reads give 8 for "unique" and 6 for any VERSION
// key, and texts that parse to build 0 or a version up to 99 also give 6.
const SysCase kSysCases[] = {
    {"valid", SysConf(), SysVersion(), 0, 0},
    {"no unique", With(SysConf(), "unique", std::nullopt), SysVersion(), -1, 8},
    {"empty unique", With(SysConf(), "unique", ""), SysVersion(), 0, 0},  // "" is a value
    {"unique longer than 128", With(SysConf(), "unique", std::string(129, 'u')), SysVersion(), -1, 8},
    {"unique of 128", With(SysConf(), "unique", std::string(128, 'u')), SysVersion(), 0, 0},
    {"no majorversion", SysConf(), With(SysVersion(), "majorversion", std::nullopt), -1, 6},
    {"no minorversion", SysConf(), With(SysVersion(), "minorversion", std::nullopt), -1, 6},
    {"no buildphase", SysConf(), With(SysVersion(), "buildphase", std::nullopt), -1, 6},
    {"no buildnumber", SysConf(), With(SysVersion(), "buildnumber", std::nullopt), -1, 6},
    {"no productversion", SysConf(), With(SysVersion(), "productversion", std::nullopt), 0, 0},
    {"productversion too long", SysConf(), With(SysVersion(), "productversion", std::string(33, '9')),
     0, 0},
    {"majorversion 0", SysConf(), With(SysVersion(), "majorversion", "0"), -1, 6},
    {"majorversion 1", SysConf(), With(SysVersion(), "majorversion", "1"), 0, 0},
    {"buildnumber 0", SysConf(), With(SysVersion(), "buildnumber", "0"), -1, 6},
    {"buildnumber word", SysConf(), With(SysVersion(), "buildnumber", "abc"), -1, 6},
    {"buildnumber of 9 digits", SysConf(), With(SysVersion(), "buildnumber", "123456789"), -1, 6},
    {"buildphase word", SysConf(), With(SysVersion(), "buildphase", "beta"), 0, 0},
    {"majorversion of 5 digits", SysConf(), With(SysVersion(), "majorversion", "12345"), -1, 6},
};

INSTANTIATE_TEST_SUITE_P(Table, SysReader, ::testing::ValuesIn(kSysCases));

// A minor of 105 keeps only 05 in the version (6 * 100 + 5 = 605), while nMinor keeps 105; the
// missing productversion gives an empty string.
TEST(SysReaderFields, RecordIsFilled) {
  Scratch root;
  root.WriteKeys("etc.defaults/zetoinfo.conf", With(SysConf(), "os_name", std::nullopt));
  root.WriteKeys("etc.defaults/VERSION", With(With(SysVersion(), "minorversion", "105"),
                                              "productversion", std::nullopt));
  UPDT_SYS_INFO rec = {};
  int err = 0;
  ASSERT_EQ(0, UPDTSysInfoGet(root.path().c_str(), &rec, &err));
  EXPECT_EQ(6, rec.nMajor);
  EXPECT_EQ(105, rec.nMinor);
  EXPECT_EQ(605, rec.nVersion);
  EXPECT_EQ(7321, rec.nBuildNumber);
  EXPECT_EQ(2, rec.nBuildPhase);
  EXPECT_STREQ("", rec.szProductVersion);
  EXPECT_STREQ("zeto_x86_bx1019p", rec.szUnique);
  EXPECT_STREQ("KVX", rec.szOsName);  // os_name absent
}

// A buildphase of "rc1" starts with a letter, so it reads as 0 and is still accepted.
TEST(SysReaderFields, OsNameAndBuildPhaseWord) {
  Scratch root;
  root.WriteKeys("etc.defaults/zetoinfo.conf", With(SysConf(), "os_name", "ZOS"));
  root.WriteKeys("etc.defaults/VERSION", With(SysVersion(), "buildphase", "rc1"));
  UPDT_SYS_INFO rec = {};
  int err = 0;
  ASSERT_EQ(0, UPDTSysInfoGet(root.path().c_str(), &rec, &err));
  EXPECT_STREQ("ZOS", rec.szOsName);
  EXPECT_EQ(0, rec.nBuildPhase);
  EXPECT_STREQ("6.0", rec.szProductVersion);
}

TEST(SysReaderFields, MissingTreeAndArguments) {
  Scratch root;
  UPDT_SYS_INFO rec = {};
  int err = 0;
  EXPECT_EQ(-1, UPDTSysInfoGet(root.path().c_str(), &rec, &err));
  EXPECT_EQ(8, err);  // zetoinfo.conf is read first

  // A root too long for the path buffer reads nothing rather than a cut path.
  std::string longRoot = root.path() + "/" + std::string(120, 'r');
  err = 0;
  EXPECT_EQ(-1, UPDTSysInfoGet(longRoot.c_str(), &rec, &err));
  // The 120 extra bytes exceed kSysPathCap, so both joins come back empty and the read still fails
  // at "unique", the first key.
  EXPECT_EQ(8, err);

  // A sentinel: each argument check must return before writing err.
  err = 55;
  EXPECT_EQ(-1, UPDTSysInfoGet(nullptr, &rec, &err));
  EXPECT_EQ(-1, UPDTSysInfoGet("/", nullptr, &err));
  EXPECT_EQ(-1, UPDTSysInfoGet("/", &rec, nullptr));
  EXPECT_EQ(55, err);
}

// --- patch record ---

struct PatchCase {
  const char* name;
  Keys version;
  int rc;
  int err;
};

class PatchReader : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchReader, ResultAndErrorNumber) {
  const PatchCase& c = GetParam();
  Scratch dir;
  dir.WriteKeys("VERSION", c.version);
  UPDT_PATCH_INFO rec = {};
  int err = 0;
  EXPECT_EQ(c.rc, UPDTPatchInfoGet(dir.path().c_str(), &rec, &err)) << c.name;
  EXPECT_EQ(c.rc == 0 ? 0 : c.err, err) << c.name;
  UPDT_PATCH_INFO quiet = {};
  UPDT_READ_FAULT fault;
  int quietErr = 0;
  EXPECT_EQ(c.rc, UPDTPatchInfoRead(dir.path().c_str(), &quiet, &quietErr, &fault)) << c.name;
  EXPECT_EQ(err, quietErr) << c.name;
  const std::string name = c.name;
  // The "wins" row leaves out two keys, and its name does not follow the ExpectedFault patterns,
  // so its expected key is given directly.
  const std::string expected = name.find("wins") != std::string::npos ? "unique" : ExpectedFault(name);
  EXPECT_EQ(c.rc == 0 ? "" : expected, FaultOf(fault)) << c.name;
  EXPECT_EQ(0, std::memcmp(&rec, &quiet, sizeof rec)) << c.name;
}

// Any missing required key gives 7, except "unique", which gives 9; productversion alone may be
// absent.
const PatchCase kPatchCases[] = {
    {"valid", PatchVersion(), 0, 0},
    {"no unique", With(PatchVersion(), "unique", std::nullopt), -1, 9},
    {"no majorversion", With(PatchVersion(), "majorversion", std::nullopt), -1, 7},
    {"no minorversion", With(PatchVersion(), "minorversion", std::nullopt), -1, 7},
    {"no buildphase", With(PatchVersion(), "buildphase", std::nullopt), -1, 7},
    {"no productversion", With(PatchVersion(), "productversion", std::nullopt), 0, 0},
    {"no buildnumber", With(PatchVersion(), "buildnumber", std::nullopt), -1, 7},
    {"no extractsize", With(PatchVersion(), "extractsize", std::nullopt), -1, 7},
    {"no packageextractsize", With(PatchVersion(), "packageextractsize", std::nullopt), -1, 7},
    {"no indexdbextractsize", With(PatchVersion(), "indexdbextractsize", std::nullopt), -1, 7},
    {"no zetohdpackimgextractsize", With(PatchVersion(), "zetohdpackimgextractsize", std::nullopt), -1,
     7},
    {"majorversion 0", With(PatchVersion(), "majorversion", "0"), -1, 7},
    {"majorversion 1", With(PatchVersion(), "majorversion", "1"), 0, 0},
    {"buildnumber 0", With(PatchVersion(), "buildnumber", "0"), -1, 7},
    {"buildnumber word", With(PatchVersion(), "buildnumber", "next"), -1, 7},
    {"unique missing wins over other gaps",
     With(With(PatchVersion(), "unique", std::nullopt), "buildnumber", std::nullopt), -1, 9},
};

INSTANTIATE_TEST_SUITE_P(Table, PatchReader, ::testing::ValuesIn(kPatchCases));

// extractsize must keep 5000000000, beyond 32 bits, and each size is read on its own.
TEST(PatchReaderFields, RecordIsFilledWith64BitSizes) {
  Scratch dir;
  dir.WriteKeys("VERSION", With(PatchVersion(), "minorversion", "105"));
  UPDT_PATCH_INFO rec = {};
  int err = 0;
  ASSERT_EQ(0, UPDTPatchInfoGet(dir.path().c_str(), &rec, &err));
  EXPECT_STREQ("zeto_x86_bx1019p", rec.szUnique);
  EXPECT_STREQ("6.2", rec.szProductVersion);
  EXPECT_EQ(6, rec.nMajor);
  EXPECT_EQ(105, rec.nMinor);
  EXPECT_EQ(605, rec.nVersion);
  EXPECT_EQ(8451, rec.nBuildNumber);
  EXPECT_EQ(5000000000LL, rec.llExtractSize);
  EXPECT_EQ(10240, rec.llPackageExtractSize);
  EXPECT_EQ(300, rec.llIndexdbExtractSize);
  EXPECT_EQ(400, rec.llHdpackImgExtractSize);
}

TEST(PatchReaderFile, UnusableVersionFileGivesSeven) {
  UPDT_PATCH_INFO rec = {};
  int err = 0;
  {
    Scratch dir;  // no VERSION at all
    EXPECT_EQ(-1, UPDTPatchInfoGet(dir.path().c_str(), &rec, &err));
    EXPECT_EQ(7, err);
  }
  {
    Scratch dir;  // size 0
    // An empty file fails the size check before any key is read.
    dir.Write("VERSION", "");
    err = 0;
    EXPECT_EQ(-1, UPDTPatchInfoGet(dir.path().c_str(), &rec, &err));
    EXPECT_EQ(7, err);
  }
  {
    Scratch dir;  // no owner-read bit (root could still read it)
    dir.WriteKeys("VERSION", PatchVersion());
    // 0044 clears every owner bit, so the S_IRUSR test fails even where the process could read the
    // file.
    ASSERT_EQ(0, chmod((dir.path() + "/VERSION").c_str(), 0044));
    err = 0;
    EXPECT_EQ(-1, UPDTPatchInfoGet(dir.path().c_str(), &rec, &err));
    EXPECT_EQ(7, err);
  }
  {
    Scratch dir;  // a directory named VERSION
    // stat succeeds on a directory, so S_ISREG is what rejects it.
    fs::create_directory(dir.path() + "/VERSION");
    err = 0;
    EXPECT_EQ(-1, UPDTPatchInfoGet(dir.path().c_str(), &rec, &err));
    EXPECT_EQ(7, err);
  }
  {
    Scratch dir;  // the quiet reader says which file and what was wrong
    UPDT_READ_FAULT fault;
    EXPECT_EQ(-1, UPDTPatchInfoRead(dir.path().c_str(), &rec, &err, &fault));
    EXPECT_EQ(UPDT_READ_BAD_FILE, fault.nKind);
    // When the join fits, the joined file path is recorded, not the directory.
    EXPECT_EQ(dir.path() + "/VERSION", fault.szPath);
  }
  // A sentinel for the argument checks, which must leave err untouched.
  err = 44;
  EXPECT_EQ(-1, UPDTPatchInfoGet(nullptr, &rec, &err));
  EXPECT_EQ(-1, UPDTPatchInfoGet("/", nullptr, &err));
  EXPECT_EQ(-1, UPDTPatchInfoGet("/", &rec, nullptr));
  EXPECT_EQ(44, err);
}

}  // namespace
