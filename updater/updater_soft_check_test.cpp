// The texts and decisions of the compatibility soft check.
#include "updater/updater_soft_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

// The opening tag UPDTSoftCheckListItem puts before each shown name.
const char kItemOpen[] = "<li style=\"list-style-position: inside;\">";

struct FormatCase {
  const char* fmt;
  const char* arg;
  std::size_t max;
  const char* want;
};

// For "100%% sure: %s", "%%" becomes "%" and "%s" becomes "a", giving "100% sure: a". A null
// argument fills the "%s" with nothing.
TEST(SoftCheckFormat, FillsOnlyTheOneTextArgument) {
  const FormatCase cases[] = {
      {"Please install %s first.", "KVX 6.0-7321", 100, "Please install KVX 6.0-7321 first."},
      {"%s", "x", 100, "x"},
      {"100%% sure: %s", "a", 100, "100% sure: a"},
      // Conversions other than the first %s are the patch's text, not a format.
      {"%n%s%x%d", "a", 100, "%na%x%d"},
      {"%s and %s", "a", 100, "a and %s"},
      {"trailing %", "a", 100, "trailing %"},
      {"no conversion", "a", 100, "no conversion"},
      {"", "a", 100, ""},
      {"abc%s", "0123456789", 5, "abc01"},
      {"%s", nullptr, 100, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, UPDTSoftCheckFormat(c.fmt, c.arg, c.max)) << c.fmt;
  }
  // A null text gives "" whatever the argument.
  EXPECT_EQ("", UPDTSoftCheckFormat(nullptr, "a", 100));
}

// The output passes 8191 bytes inside the argument, so the loop stops and the cut keeps "[" first
// and a "v" last; the closing "]" is never reached.
TEST(SoftCheckFormat, LongArgumentIsCutAtTheLimit) {
  std::string arg(20000, 'v');
  std::string out = UPDTSoftCheckFormat("[%s]", arg.c_str(), UPDT_SOFT_REASON_MAX);
  ASSERT_EQ(UPDT_SOFT_REASON_MAX, out.size());
  EXPECT_EQ('[', out.front());
  EXPECT_EQ('v', out.back());
}

struct ReleaseCase {
  const char* os;
  int version;
  int build;
  const char* want;
};

// The expected releases show the build boundaries. At version 502, build 5564 gives 5.2-5565 but
// build 5565 already gives 6.0-7321. Version 200 gives 2.1, while 201 through 402 give 4.3.
TEST(SoftCheckRelease, NamesTheReleaseToInstallFirst) {
  const ReleaseCase cases[] = {
      {"KVX", 600, 7320, "Install KVX 6.0-7321 first"},
      {"KVX", 502, 5564, "Install KVX 5.2-5565 first"},
      {"KVX", 502, 5565, "Install KVX 6.0-7321 first"},
      {"KVX", 200, 1000, "Install KVX 2.1 first"},
      {"KVX", 201, 1000, "Install KVX 4.3 first"},
      {"KVX", 402, 1000, "Install KVX 4.3 first"},
      {"KVX", 403, 1000, "Install KVX 5.0 first"},
      {"KVX", 499, 1000, "Install KVX 5.0 first"},
      {"KVX", 500, 1000, "Install KVX 5.2-5565 first"},
      {"ZOS", 600, 7000, "Install ZOS 6.0-7321 first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, UPDTSoftCheckReleaseReason("Install %s first", c.os, c.version, c.build))
        << c.version << "/" << c.build;
  }
}

// A strings file without the text gives an empty reason, which lets the run continue past step 3.
TEST(SoftCheckRelease, MissingTextGivesAnEmptyReason) {
  EXPECT_EQ("", UPDTSoftCheckReleaseReason("", "KVX", 600, 7320));
}

TEST(SoftCheckTexts, HardCheckTexts) {
  EXPECT_EQ("Volume full<br>[/volume1]", UPDTSoftCheckIscsiReason("Volume full", "/volume1"));
  EXPECT_EQ("<br>[/volume2]", UPDTSoftCheckIscsiReason("", "/volume2"));
  // The volume path is cut to 31 characters, then made safe for HTML.
  std::string longPath = "/volume1/" + std::string(40, 'a');
  EXPECT_EQ("d<br>[" + longPath.substr(0, 31) + "]", UPDTSoftCheckIscsiReason("d", longPath.c_str()));
  // Each of "<", ">", "&" and the double quote is escaped inside the brackets.
  EXPECT_EQ("d<br>[/volume1/&lt;b&gt;&amp;&quot;]", UPDTSoftCheckIscsiReason("d", "/volume1/<b>&\""));
  std::string longDesc(600, 'x');
  // A 600-byte description passes the 511 limit, so the text comes back exactly 511 bytes long.
  EXPECT_EQ(UPDT_SOFT_PART_MAX, UPDTSoftCheckIscsiReason(longDesc.c_str(), "/volume1").size());

  EXPECT_EQ("LDAP<br>", UPDTSoftCheckLineReason("LDAP"));
  EXPECT_EQ("<br>", UPDTSoftCheckLineReason(""));
  EXPECT_EQ(UPDT_SOFT_PART_MAX, UPDTSoftCheckLineReason(longDesc.c_str()).size());
}

TEST(SoftCheckTexts, PackageListParts) {
  EXPECT_EQ(std::string(kItemOpen) + "Vellum Safe</li>", UPDTSoftCheckListItem("Vellum Safe"));

  const std::string a = UPDTSoftCheckListItem("KestrelPad");
  const std::string b = UPDTSoftCheckListItem("Quillon");
  struct Case {
    std::string inc, never, want;
  } cases[] = {
      {a, b, "INC" + a + "<br>NEVER" + b + "<br>"},
      {a, "", "INC" + a + "<br>"},
      {"", b, "NEVER" + b + "<br>"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, UPDTSoftCheckPackagePart("INC", c.inc, "NEVER", c.never));
  }
  // A missing heading leaves its items with an empty heading.
  EXPECT_EQ(b + "<br>", UPDTSoftCheckPackagePart("INC", "", "", b));

  // Joining just appends the parts; 8000 + 500 bytes are cut to 8191.
  EXPECT_EQ("pkg<br>vol<br>", UPDTSoftCheckReasonJoin("pkg<br>", "vol<br>"));
  EXPECT_EQ("vol<br>", UPDTSoftCheckReasonJoin("", "vol<br>"));
  EXPECT_EQ("", UPDTSoftCheckReasonJoin("", ""));
  EXPECT_EQ(UPDT_SOFT_REASON_MAX,
            UPDTSoftCheckReasonJoin(std::string(8000, 'p'), std::string(500, 'v')).size());
}

// dirname of "/updater" is "/", so the path starts "//". Both "" and "updater" resolve to ".".
TEST(SoftCheckStrings, PathNextToTheProgram) {
  struct Case {
    const char* prog;
    const char* lang;
    std::string want;
  } cases[] = {
      {"/volume1/upd@te/updater", "enu", "/volume1/upd@te/texts/enu/strings"},
      {"updater", "fre", "./texts/fre/strings"},
      {"/updater", "enu", "//texts/enu/strings"},
      {"./upd@te/updater", "ger", "./upd@te/texts/ger/strings"},
      {"", "enu", "./texts/enu/strings"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, UPDTSoftCheckStringsPath(c.prog, c.lang)) << c.prog;
  std::string deep = "/" + std::string(2000, 'd') + "/updater";
  // The 2000-byte directory pushes the path past 1023 bytes, so it comes back cut to exactly 1023.
  EXPECT_EQ(1023u, UPDTSoftCheckStringsPath(deep.c_str(), "enu").size());
}

// A scratch directory of the test process (not an appliance path).
class Scratch : public ::testing::Test {
 protected:
  // Each test gets its own new directory, which TearDown removes with all its content.
  void SetUp() override {
    char tmpl[] = "/tmp/softcheck.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates the missing parent directories and returns the full path of the written file.
  std::string Write(const std::string& rel, const std::string& content) {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir_;
};

using SoftCheckTextGet = Scratch;

TEST_F(SoftCheckTextGet, FindsKeysAcrossSectionsAndEmptiesMisses) {
  // The file has a quoted value, which comes back without its quotes, and keys spread over two
  // sections.
  std::string path = Write("strings",
                           "[common]\n"
                           "full_volume_desc = \"The volume is full.\"\n"
                           "[update]\n"
                           "not_enough_version=Please install %s first.\n"
                           "empty_desc=\n"
                           "long_desc=" + std::string(600, 'L') + "\n");
  char text[UPDT_SOFT_TEXT_SIZE];
  EXPECT_EQ(1, UPDTSoftCheckTextGet(path.c_str(), "full_volume_desc", text, sizeof(text)));
  EXPECT_STREQ("The volume is full.", text);
  EXPECT_EQ(1, UPDTSoftCheckTextGet(path.c_str(), "not_enough_version", text, sizeof(text)));
  EXPECT_STREQ("Please install %s first.", text);

  // The expected misses are an absent key, an empty value, a 600-byte value longer than the
  // 512-byte buffer, and a section header used as a key.
  const char* misses[] = {"ldap_with_sha_desc", "empty_desc", "long_desc", "[update]"};
  for (const char* key : misses) {
    // Filling with 'X' first shows that a miss empties the buffer rather than leaving old bytes.
    std::memset(text, 'X', sizeof(text));
    EXPECT_EQ(0, UPDTSoftCheckTextGet(path.c_str(), key, text, sizeof(text))) << key;
    EXPECT_STREQ("", text) << key;
  }
  std::memset(text, 'X', sizeof(text));
  // A missing strings file is also a miss with an empty text.
  EXPECT_EQ(0, UPDTSoftCheckTextGet((dir_ + "/none").c_str(), "full_volume_desc", text, sizeof(text)));
  EXPECT_STREQ("", text);
}

using SoftCheckLun = Scratch;

// Each case gets its own volume directory, named after the case, under the scratch directory.
TEST_F(SoftCheckLun, ASectionInEitherConfigurationCounts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int want;
  } cases[] = {
      {"none", {}, 0},
      {"target section", {{"@iSCSITrg/iscsi_lun.conf", "[LUN-1]\nuuid=1\n"}}, 1},
      {"lun section", {{"@iSCSI/LUN/iscsi_lun.conf", "[LUN-1]\n"}}, 1},
      {"target empty, lun section",
       {{"@iSCSITrg/iscsi_lun.conf", "uuid=1\n"}, {"@iSCSI/LUN/iscsi_lun.conf", "[LUN-2]\n"}},
       1},
      {"no line with a section", {{"@iSCSI/LUN/iscsi_lun.conf", "name=[x]\n  [indented]\n[x] tail\n"}}, 0},
      {"both without section",
       {{"@iSCSITrg/iscsi_lun.conf", ""}, {"@iSCSI/LUN/iscsi_lun.conf", "; [x]\n"}},
       0},
      // A section before an over-long header still counts.
      {"section then long header", {{"@iSCSI/LUN/iscsi_lun.conf", "[a]\n[" + std::string(2000, 'b') + "]\n"}}, 1},
  };
  for (const auto& c : cases) {
    std::string vol = dir_ + "/" + c.name;
    std::filesystem::create_directories(vol);
    for (const auto& [rel, content] : c.files) Write(std::string(c.name) + "/" + rel, content);
    EXPECT_EQ(c.want, UPDTSoftCheckVolumeHasLun(vol.c_str())) << c.name;
  }
  // A directory in the place of the file is not a configuration.
  std::filesystem::create_directories(dir_ + "/dir/@iSCSITrg/iscsi_lun.conf");
  // A directory at the configuration path fails the regular-file test and answers 0.
  EXPECT_EQ(0, UPDTSoftCheckVolumeHasLun((dir_ + "/dir").c_str()));
}

}  // namespace
