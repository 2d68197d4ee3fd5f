#include "tools/mkpatch/mkpatch.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

bool Contains(const std::vector<std::string>& v, const std::string& needle) {
  for (const auto& s : v) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Standard output of a shell command line.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Whether an ELF64 file has a symbol table section.
bool HasSymbolTable(const fs::path& p) {
  const std::string elf = Slurp(p);
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return false;
  memcpy(&eh, elf.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    const size_t at = eh.e_shoff + size_t{i} * eh.e_shentsize;
    if (at + sizeof sh > elf.size()) return false;
    memcpy(&sh, elf.data() + at, sizeof sh);
    if (sh.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

class MkPatch : public ::testing::Test {
 public:  // the case tables below adjust the fixture through a pointer
  void SetUp() override {
    char tmpl[] = "/tmp/mkpatch_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    images_ = root_ / "images";
    Spit(images_ / "zImage", Bytes(200000, 1));
    Spit(images_ / "rd.gz", Bytes(120000, 2));
    Spit(images_ / "grub_cksum.zeto", "grub sums\n");
    Spit(images_ / "bios.ROM", Bytes(4096, 3));
    Spit(images_ / "packages" / "a.spk", Bytes(3000, 4));
    Spit(root_ / "tree" / "etc" / "hostname", "appliance\n");
    Spit(root_ / "tree" / "usr" / "lib" / "big", Bytes(300000, 5));
    Spit(root_ / "strings.tmpl", "[update]\nlang=@LANG@\n");
    opt_.imagesDir = images_;
    opt_.outDir = root_ / "patch";
    opt_.set = {{"unique", "zeto_x86_bx1019"}, {"majorversion", "6"}, {"minorversion", "0"},
                {"buildphase", "0"},           {"productversion", "6.0"}, {"buildnumber", "7321"}};
    opt_.systemTree = root_ / "tree";
    opt_.stringsTemplate = root_ / "strings.tmpl";
    opt_.languages = {"enu", "ger"};
    opt_.updater = UPDATER_BIN;
    opt_.cksumTool = CKSUM_BIN;
  }
  void TearDown() override { fs::remove_all(root_); }

  bool Build(std::vector<std::string>* errors) { return mkpatch::Build(opt_, errors); }
  bool Verify(std::vector<std::string>* errors) {
    return mkpatch::Verify({opt_.outDir, opt_.cksumTool}, errors);
  }
  // What the updater's own verifier says of the built patch.
  int UpdaterVerdict() {
    std::string tmp = (root_ / "cksum.tmp").string();
    ZETO_CKSUM_ENV env{opt_.cksumTool.c_str(), tmp.c_str()};
    return ZETOCksumVerifyEnv(opt_.outDir.c_str(), &env);
  }
  // Nothing but the inputs is left in the working directory.
  void ExpectNothingWritten() {
    EXPECT_FALSE(fs::exists(opt_.outDir));
    for (const auto& e : fs::directory_iterator(root_)) {
      EXPECT_EQ(e.path().filename().string().find("patch.tmp"), std::string::npos) << e.path();
    }
  }

  fs::path root_, images_;
  mkpatch::BuildOptions opt_;
};

TEST_F(MkPatch, BuildsAPatchThatBothVerifiersAccept) {
  std::vector<std::string> errors;
  ASSERT_TRUE(Build(&errors)) << Joined(errors);
  const fs::path p = opt_.outDir;
  for (const char* f : {"zImage", "rd.gz", "grub_cksum.zeto", "bios.ROM", "hda1.tgz", "updater", "VERSION",
                        "checksum.zeto", "texts/enu/strings", "texts/ger/strings", "packages/a.spk"}) {
    EXPECT_TRUE(fs::exists(p / f)) << f;
  }
  EXPECT_EQ(Slurp(p / "texts/ger/strings"), "[update]\nlang=ger\n");
  EXPECT_EQ(Slurp(p / "zImage"), Slurp(images_ / "zImage"));

  const std::string version = Slurp(p / "VERSION");
  EXPECT_NE(version.find("buildnumber=\"7321\""), std::string::npos) << version;
  EXPECT_NE(version.find("packageextractsize=\"3\""), std::string::npos) << version;  // 3000 bytes -> 3 KiB
  EXPECT_NE(version.find("indexdbextractsize=\"0\""), std::string::npos) << version;
  // The system archive: extractsize is the size of the tar it unpacks to.
  const auto pos = version.find("extractsize=\"");
  ASSERT_NE(pos, std::string::npos);
  const long tarBytes = std::stol(Output("/usr/bin/xz -cd " + (p / "hda1.tgz").string() + " | wc -c"));
  EXPECT_GE(tarBytes, 300000);
  EXPECT_EQ(std::stol(version.substr(pos + 13)), (tarBytes + 1023) / 1024);
  EXPECT_NE(Output("/usr/bin/xz -cd " + (p / "hda1.tgz").string() + " | tar -tf -").find("./usr/lib/big\n"),
            std::string::npos);

  // The updater is shipped without its symbols, still executable.
  ASSERT_TRUE(HasSymbolTable(UPDATER_BIN)) << "the build's updater is expected to carry symbols";
  EXPECT_FALSE(HasSymbolTable(p / "updater"));
  EXPECT_LT(fs::file_size(p / "updater"), fs::file_size(UPDATER_BIN));
  EXPECT_EQ(0, access((p / "updater").c_str(), X_OK));

  // One line per top-level file but the manifest, then the trailer. VERSION
  // and the updater need theirs for the System Migration copy.
  const std::string manifest = Slurp(p / "checksum.zeto");
  EXPECT_NE(manifest.find(" updater "), std::string::npos);
  EXPECT_NE(manifest.find(" VERSION "), std::string::npos);
  EXPECT_EQ(manifest.find(" checksum.zeto "), std::string::npos);
  EXPECT_NE(manifest.find("# Zetocksum "), std::string::npos);
  int lines = 0;
  for (char c : manifest) lines += c == '\n';
  EXPECT_EQ(lines, 8);  // VERSION bios.ROM grub_cksum.zeto hda1.tgz rd.gz updater zImage + trailer

  errors.clear();
  EXPECT_TRUE(Verify(&errors)) << Joined(errors);
  EXPECT_EQ(UpdaterVerdict(), 0);
}

// Each kind of tampering after the build is refused by verify, with a
// message naming the problem, and by the updater's verifier alike.
TEST_F(MkPatch, TamperedPatchesAreRefused) {
  struct Tamper {
    const char* name;
    void (*apply)(const fs::path& patch);
    const char* message;
  };
  const Tamper cases[] = {
      {"flipped byte",
       [](const fs::path& p) {
         std::string s = Slurp(p / "zImage");
         s[1234] = static_cast<char>(s[1234] ^ 0x01);
         Spit(p / "zImage", s);
       },
       "zImage: checksum differs"},
      {"truncated image",
       [](const fs::path& p) { fs::resize_file(p / "rd.gz", 1000); },
       "rd.gz: size 1000 differs"},
      {"edited manifest line",
       [](const fs::path& p) {
         std::string m = Slurp(p / "checksum.zeto");
         auto at = m.find(" bios.ROM ");
         ASSERT_NE(at, std::string::npos);
         auto lineStart = m.rfind('\n', at) + 1;
         m[lineStart] = m[lineStart] == '1' ? '2' : '1';  // first digit of the checksum
         Spit(p / "checksum.zeto", m);
       },
       "bios.ROM: checksum differs"},
      {"wrong trailer totals",
       [](const fs::path& p) {
         std::string m = Slurp(p / "checksum.zeto");
         auto at = m.find("# Zetocksum ");
         m = m.substr(0, at) + "# Zetocksum 1 2 3\n";
         Spit(p / "checksum.zeto", m);
       },
       "trailer totals do not match"},
      {"image without manifest line",
       [](const fs::path& p) { Spit(p / "startup.nsh", "fs0:\n"); },
       "startup.nsh has no line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(opt_.outDir);
    std::vector<std::string> errors;
    ASSERT_TRUE(Build(&errors)) << Joined(errors);
    c.apply(opt_.outDir);
    errors.clear();
    EXPECT_FALSE(Verify(&errors));
    EXPECT_TRUE(Contains(errors, c.message)) << Joined(errors);
    if (std::string(c.name) != "image without manifest line") {
      EXPECT_NE(UpdaterVerdict(), 0);
    }
  }
}

TEST_F(MkPatch, BadInputGivesAClearErrorAndWritesNothing) {
  struct Bad {
    const char* name;
    void (*apply)(MkPatch* t);
    const char* message;
  };
  const Bad cases[] = {
      {"missing required image", [](MkPatch* t) { fs::remove(t->images_ / "rd.gz"); },
       "required image missing: rd.gz"},
      {"name with a blank", [](MkPatch* t) { Spit(t->images_ / "my image", "x"); }, "'my image'"},
      {"name with shell characters", [](MkPatch* t) { Spit(t->images_ / "$(touch pwned)", "x"); },
       "shell character"},
      {"name with a quote", [](MkPatch* t) { Spit(t->images_ / "it's", "x"); }, "shell character"},
      {"leading dash", [](MkPatch* t) { Spit(t->images_ / "-rf", "x"); }, "starting with '-'"},
      {"name over 63 bytes", [](MkPatch* t) { Spit(t->images_ / std::string(64, 'a'), "x"); },
       "longer than 63 bytes"},
      {"build number 0", [](MkPatch* t) { t->opt_.set["buildnumber"] = "0"; }, "buildnumber must not be 0"},
      {"non-numeric major", [](MkPatch* t) { t->opt_.set["majorversion"] = "six"; },
       "majorversion is not a decimal number"},
      {"version number too low", [](MkPatch* t) {
         t->opt_.set["majorversion"] = "0";
         t->opt_.set["minorversion"] = "99";
       },
       "must be above 99"},
      {"missing unique", [](MkPatch* t) { t->opt_.set.erase("unique"); }, "missing unique"},
      {"build number too long", [](MkPatch* t) { t->opt_.set["buildnumber"] = "123456789"; },
       "longer than 8 characters"},
      {"unreadable version file", [](MkPatch* t) { t->opt_.versionFile = (t->root_ / "nope").string(); },
       "cannot read version file"},
      {"existing output", [](MkPatch* t) { fs::create_directories(t->opt_.outDir); }, "already exists"},
      {"bad language", [](MkPatch* t) { t->opt_.languages = {"portuguese"}; }, "bad language code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.apply(this);
    std::vector<std::string> errors;
    EXPECT_FALSE(Build(&errors));
    EXPECT_TRUE(Contains(errors, c.message)) << Joined(errors);
    if (std::string(c.name) != "existing output") ExpectNothingWritten();
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
  }
}

// An hda1.tgz among the images is sized from its xz index; anything that is
// not a whole xz file is refused.
TEST_F(MkPatch, AGivenArchiveIsSizedFromItsIndex) {
  struct Case {
    const char* name;
    const char* make;  // shell command line writing "$A"
    const char* extractsize;  // "" when refused
  } cases[] = {
      {"xz of 5000 bytes", "head -c 5000 /dev/zero | /usr/bin/xz -c > \"$A\"", "5"},
      {"two streams", "head -c 3000 /dev/zero | /usr/bin/xz -c > \"$A\"; head -c 3000 /dev/zero | /usr/bin/xz -c >> \"$A\"",
       "6"},
      {"not xz", "head -c 5000 /dev/zero > \"$A\"", ""},
      {"truncated xz", "head -c 50000 /dev/urandom | /usr/bin/xz -c | head -c 20000 > \"$A\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    opt_.systemTree.clear();
    const std::string archive = (images_ / "hda1.tgz").string();
    ASSERT_EQ(0, system(("A='" + archive + "'; " + c.make).c_str()));
    std::vector<std::string> errors;
    const bool built = Build(&errors);
    if (*c.extractsize) {
      ASSERT_TRUE(built) << Joined(errors);
      const std::string v = Slurp(fs::path(opt_.outDir) / "VERSION");
      EXPECT_NE(v.find(std::string("\nextractsize=\"") + c.extractsize + "\""), std::string::npos) << v;
    } else {
      EXPECT_FALSE(built);
      EXPECT_TRUE(Contains(errors, "hda1.tgz is not a whole xz archive")) << Joined(errors);
      ExpectNothingWritten();
    }
  }
}

// What the build runs can fail: a tar that ends with an error behind a
// working xz, an updater that is not a program strip can read, and an
// updater among the images.
TEST_F(MkPatch, FailuresOfThePackingAndTheUpdaterCopyWriteNothing) {
  const fs::path bin = root_ / "bin";
  Spit(bin / "tar", "#!/bin/sh\necho partial output\nexit 2\n");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  Spit(root_ / "script-updater", "#!/bin/sh\nexit 0\n");
  fs::permissions(root_ / "script-updater", fs::perms::owner_all);
  const std::string path = getenv("PATH");
  struct Case {
    const char* name;
    void (*apply)(MkPatch* t);
    const char* message;
  } cases[] = {
      {"tar fails",
       [](MkPatch* t) { setenv("PATH", ((t->root_ / "bin").string() + ":" + getenv("PATH")).c_str(), 1); },
       "tar ended with status 2"},
      {"updater strip cannot read", [](MkPatch* t) { t->opt_.updater = t->root_ / "script-updater"; },
       "cannot strip the updater"},
      {"updater among the images", [](MkPatch* t) { Spit(t->images_ / "updater", "x"); },
       "the images hold an updater of their own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt_.updater = UPDATER_BIN;
    fs::remove(images_ / "updater");
    c.apply(this);
    std::vector<std::string> errors;
    EXPECT_FALSE(Build(&errors));
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(Contains(errors, c.message)) << Joined(errors);
    ExpectNothingWritten();
  }
  // With the inputs put right the same build goes through.
  opt_.updater = UPDATER_BIN;
  fs::remove(images_ / "updater");
  std::vector<std::string> errors;
  EXPECT_TRUE(Build(&errors)) << Joined(errors);
}

TEST_F(MkPatch, AVersionFileSuppliesValuesAndSetWins) {
  Spit(root_ / "version.in", "unique=\"zeto_x86_bx1019\"\nmajorversion=6\nminorversion=0\nbuildphase=0\n"
                             "buildnumber=7000\nextractsize=12345\n");
  opt_.versionFile = root_ / "version.in";
  opt_.set = {{"buildnumber", "7321"}};
  std::vector<std::string> errors;
  ASSERT_TRUE(Build(&errors)) << Joined(errors);
  const std::string v = Slurp(fs::path(opt_.outDir) / "VERSION");
  EXPECT_NE(v.find("buildnumber=\"7321\""), std::string::npos) << v;
  EXPECT_NE(v.find("extractsize=\"12345\""), std::string::npos) << v;  // given, not computed
}

}  // namespace
