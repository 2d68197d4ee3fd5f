/*
 * Tests for mkpatch's Build and Verify, run against a scratch directory of fake boot images, a
 * small system tree and a strings template that the fixture creates fresh in SetUp. Each test
 * builds a patch into root_/patch and then checks its files, VERSION and manifest, either with
 * mkpatch's own verifier or with the updater's verifier from boot_cksum.h. Most tests are
 * table-driven: each case changes the inputs or the built patch, then expects a refusal whose
 * message holds a given phrase. Some tests reset the fixture between cases by calling TearDown and
 * SetUp; others undo their own changes. The last two tests fork and run mkpatch under a full file
 * system or a signal.
 */
#include "tools/mkpatch/mkpatch.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes into a string; a missing file yields an empty string because the
// stream simply reads nothing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parent directories first, so cases can write into new subdirectories such as
// packages/, and truncates an existing file.
void Spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Makes n deterministic pseudo-random bytes with a linear congruential step, keeping bits 16 and
// up of each state. The same seed always gives the same bytes, so image contents repeat from run
// to run while still differing from one file to the next.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// True if any element contains needle as a substring, so a case's expected message only has to be
// part of a longer error.
bool Contains(const std::vector<std::string>& v, const std::string& needle) {
  for (const auto& s : v) {
    if (s.find(needle) != std::string::npos) return true;
  }
  return false;
}

// One element per line, used to print every error when an expectation fails.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Standard output of a shell command line.
std::string Output(const std::string& cmd) {
  // Reads the command's standard output until EOF. Its exit status is ignored, and an empty string
  // comes back if popen fails.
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
  // Walks the section header table that e_shoff and e_shentsize describe. It gives up with false
  // as soon as a header would run past the end of the file, so a truncated or non-ELF file cannot
  // be read out of bounds.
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

// The fixture owns a mkdtemp directory. Every path the tests use lives under it, and TearDown
// removes it whole.
class MkPatch : public ::testing::Test {
 public:  // the case tables below adjust the fixture through a pointer
  // Resets opt_ too, because several tests call TearDown and SetUp again between cases.
  void SetUp() override {
    char tmpl[] = "/tmp/mkpatch_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    opt_ = {};
    images_ = root_ / "images";
    // The image sizes matter: tree/usr/lib/big is 300000 bytes, so the packed tar holds at least
    // that much, and a.spk is 3000 bytes, which VERSION reports as 3 KiB.
    Spit(images_ / "zImage", Bytes(200000, 1));
    Spit(images_ / "rd.gz", Bytes(120000, 2));
    Spit(images_ / "grub_cksum.zeto", "grub sums\n");
    Spit(images_ / "bios.ROM", Bytes(4096, 3));
    Spit(images_ / "packages" / "a.spk", Bytes(3000, 4));
    Spit(root_ / "tree" / "etc" / "hostname", "appliance\n");
    Spit(root_ / "tree" / "usr" / "lib" / "big", Bytes(300000, 5));
    // mkpatch copies this template once per language and replaces @LANG@ with the code, so
    // texts/ger/strings reads lang=ger.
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
    // Verify gets only the output directory and checksum tool, with no target; the target-aware
    // form appears in a later test.
    return mkpatch::Verify({opt_.outDir, opt_.cksumTool}, errors);
  }
  // What the updater's own verifier says of the built patch.
  int UpdaterVerdict() {
    // The updater's verifier takes the checksum tool and a scratch file path; it returns 0 when it
    // accepts the patch.
    std::string tmp = (root_ / "cksum.tmp").string();
    ZETO_CKSUM_ENV env{opt_.cksumTool.c_str(), tmp.c_str()};
    return ZETOCksumVerifyEnv(opt_.outDir.c_str(), &env);
  }
  // Nothing but the inputs is left in the working directory.
  void ExpectNothingWritten() {
    // The temporary build directory is a sibling of outDir whose name contains patch.tmp; after a
    // failed build neither it nor outDir may remain.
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
  // Build refuses an output directory that already exists, so each test starts with outDir absent.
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
  // hda1.tgz is xz-compressed despite its name. Counting the decompressed bytes gives the tar size
  // that VERSION's extractsize must report.
  const long tarBytes = std::stol(Output("/usr/bin/xz -cd " + (p / "hda1.tgz").string() + " | wc -c"));
  EXPECT_GE(tarBytes, 300000);
  // The value starts 13 characters past the match, which is the length of extractsize=". It is the
  // tar size in KiB rounded up; for example 307200 bytes gives (307200 + 1023) / 1024 = 300.
  EXPECT_EQ(std::stol(version.substr(pos + 13)), (tarBytes + 1023) / 1024);
  // The tar is made relative to the tree root, so entries carry a ./ prefix.
  EXPECT_NE(Output("/usr/bin/xz -cd " + (p / "hda1.tgz").string() + " | tar -tf -").find("./usr/lib/big\n"),
            std::string::npos);

  // The updater is shipped without its symbols, still executable.
  ASSERT_TRUE(HasSymbolTable(UPDATER_BIN)) << "the build's updater is expected to carry symbols";
  EXPECT_FALSE(HasSymbolTable(p / "updater"));
  // Stripping must shrink the file and keep the execute bit; the ASSERT above ensures there were
  // symbols to remove.
  EXPECT_LT(fs::file_size(p / "updater"), fs::file_size(UPDATER_BIN));
  EXPECT_EQ(0, access((p / "updater").c_str(), X_OK));

  // One line per top-level file but the manifest, then the trailer. VERSION
  // and the updater need theirs for the System Migration copy.
  const std::string manifest = Slurp(p / "checksum.zeto");
  // The spaces around the name match a whole name field, so updater does not also match a longer
  // name that merely contains it.
  EXPECT_NE(manifest.find(" updater "), std::string::npos);
  EXPECT_NE(manifest.find(" VERSION "), std::string::npos);
  // The manifest never lists itself, since its own checksum would change as it was written.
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
  // Each case damages a freshly built patch in a different way; message is the phrase verify's
  // errors must contain.
  const Tamper cases[] = {
      {"flipped byte",
       [](const fs::path& p) {
         std::string s = Slurp(p / "zImage");
         // Flipping the lowest bit keeps the size unchanged, so only the checksum comparison can
         // catch it.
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
         // rfind gives the newline before the line, and adding 1 moves to the line's first
         // character. If the line is the first one, rfind returns npos and the unsigned addition
         // wraps to 0.
         auto lineStart = m.rfind('\n', at) + 1;
         m[lineStart] = m[lineStart] == '1' ? '2' : '1';  // first digit of the checksum
         Spit(p / "checksum.zeto", m);
       },
       "bios.ROM: checksum differs"},
      {"wrong trailer totals",
       [](const fs::path& p) {
         std::string m = Slurp(p / "checksum.zeto");
         auto at = m.find("# Zetocksum ");
         // Keeps every file line but replaces the trailer with totals that match nothing.
         m = m.substr(0, at) + "# Zetocksum 1 2 3\n";
         Spit(p / "checksum.zeto", m);
       },
       "trailer totals do not match"},
      {"image without manifest line",
       [](const fs::path& p) { Spit(p / "startup.nsh", "fs0:\n"); },
       "startup.nsh has no line"},
      {"emptied image", [](const fs::path& p) { fs::resize_file(p / "rd.gz", 0); }, "rd.gz is empty"},
      {"image replaced by a link",
       [](const fs::path& p) {
         // The real file is moved next to the patch directory, into root_, and replaced by an
         // absolute link to it.
         fs::rename(p / "zImage", p.parent_path() / "zImage.real");
         fs::create_symlink(p.parent_path() / "zImage.real", p / "zImage");
       },
       "zImage is a symbolic link (to "},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/boot.img", p / "boot.img"); },
       "boot.img is a symbolic link to a missing file (/nonexistent/boot.img)"},
      {"required image removed", [](const fs::path& p) { fs::remove(p / "grub_cksum.zeto"); },
       "required image missing: grub_cksum.zeto: the appliance refuses the patch with 19"},
      {"VERSION without a key", [](const fs::path& p) {
         std::string v = Slurp(p / "VERSION");
         // Erases from the buildphase key through its newline, so the rest of VERSION stays
         // intact.
         v.erase(v.find("buildphase="), v.find('\n', v.find("buildphase=")) - v.find("buildphase=") + 1);
         Spit(p / "VERSION", v);
       },
       "VERSION: buildphase is missing or empty, or longer than 16 characters: the updater refuses the patch with 7"},
      {"no updater", [](const fs::path& p) { fs::remove(p / "updater"); }, "updater missing"},
      {"image line removed", [](const fs::path& p) {
         std::string m = Slurp(p / "checksum.zeto");
         const auto at = m.find(" zImage ");
         const auto start = m.rfind('\n', at) + 1;
         m.erase(start, m.find('\n', at) + 1 - start);
         Spit(p / "checksum.zeto", m);
       },
       "zImage: the install finds no line for it in checksum.zeto: the appliance ends with 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an untouched patch and Build needs outDir absent, so the previous patch is
    // removed and rebuilt.
    fs::remove_all(opt_.outDir);
    std::vector<std::string> errors;
    ASSERT_TRUE(Build(&errors)) << Joined(errors);
    c.apply(opt_.outDir);
    errors.clear();
    EXPECT_FALSE(Verify(&errors));
    EXPECT_TRUE(Contains(errors, c.message)) << Joined(errors);
    const std::string name = c.name;
    // These leave the manifest itself intact: only verify sees them.
    const bool manifestIntact = name == "image without manifest line" || name == "dangling link";
    if (!manifestIntact) {
      EXPECT_NE(UpdaterVerdict(), 0);
    }
    // Removes the file the link case moved aside; for the other cases nothing is there.
    fs::remove(root_ / "zImage.real");
  }
}

TEST_F(MkPatch, BadInputGivesAClearErrorAndWritesNothing) {
  struct Bad {
    const char* name;
    void (*apply)(MkPatch* t);
    const char* message;
  };
  // Each case breaks one input before the build; message is the phrase the errors must contain.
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
      {"language without a template", [](MkPatch* t) { t->opt_.stringsTemplate.clear(); }, "--lang needs --strings"},
      {"major version 1", [](MkPatch* t) { t->opt_.set["majorversion"] = "1"; },
       "majorversion 1 is below 2: every installed release refuses this patch with 13"},
      {"no bios.ROM", [](MkPatch* t) { fs::remove(t->images_ / "bios.ROM"); },
       "no bios.ROM: every appliance but those of hardware revision r2 refuses this patch with 21"},
      {"empty image", [](MkPatch* t) { Spit(t->images_ / "zImage", ""); }, "/zImage is empty"},
      {"image is a link", [](MkPatch* t) {
         fs::rename(t->images_ / "rd.gz", t->root_ / "rd.gz");
         fs::create_symlink(t->root_ / "rd.gz", t->images_ / "rd.gz");
       },
       "/rd.gz is a symbolic link (to "},
      {"dangling link in a directory", [](MkPatch* t) {
         fs::create_symlink("/nonexistent", t->images_ / "packages" / "b.spk");
       },
       "/packages/b.spk is a symbolic link to a missing file"},
      {"updater among the images", [](MkPatch* t) { Spit(t->images_ / "updater", "#!/bin/sh\n"); },
       "/updater: the patch's updater is the one of --updater"},
      {"VERSION among the images", [](MkPatch* t) { Spit(t->images_ / "VERSION", "buildnumber=1\n"); },
       "/VERSION: mkpatch writes VERSION; give its values with --version"},
      {"manifest among the images", [](MkPatch* t) { Spit(t->images_ / "checksum.zeto", "x\n"); },
       "/checksum.zeto: mkpatch writes the manifest"},
      {"checksum tool that fails", [](MkPatch* t) {
         Spit(t->root_ / "bad-cksum", "#!/bin/sh\nexit 3\n");
         // owner_all makes the script executable; it always exits with status 3.
         fs::permissions(t->root_ / "bad-cksum", fs::perms::owner_all);
         t->opt_.cksumTool = (t->root_ / "bad-cksum").string();
       },
       "does not work: \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling TearDown then SetUp restores every image and option the previous case removed or
    // changed.
    TearDown();
    SetUp();
    c.apply(this);
    std::vector<std::string> errors;
    EXPECT_FALSE(Build(&errors));
    EXPECT_TRUE(Contains(errors, c.message)) << Joined(errors);
    if (std::string(c.name) == "checksum tool that fails") {
      // A checksum tool that always fails must be reported once, not once for every file it was
      // run on.
      EXPECT_EQ(errors.size(), 1u) << "one message, not one per file: " << Joined(errors);
    }
    // That case made outDir itself, so checking that nothing was written would report the
    // directory the case created.
    if (std::string(c.name) != "existing output") ExpectNothingWritten();
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
  }
}

// An hda1.tgz among the images is sized from its xz index; anything that is
// not a whole xz file is refused.
TEST_F(MkPatch, AGivenArchiveIsSizedFromItsIndex) {
  // Here the archive is given among the images instead of being packed from a tree. extractsize
  // must then come from the xz index: for example, 5000 bytes gives 5, and two 3000-byte streams
  // give 6000 bytes, which rounds up to 6.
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
    // Clearing the system tree makes mkpatch use the hda1.tgz already among the images.
    opt_.systemTree.clear();
    const std::string archive = (images_ / "hda1.tgz").string();
    // The path is single-quoted into A; mkdtemp names contain no quotes, so the quoting holds.
    ASSERT_EQ(0, system(("A='" + archive + "'; " + c.make).c_str()));
    std::vector<std::string> errors;
    const bool built = Build(&errors);
    // A non-empty extractsize means the case must build; an empty one means it must be refused.
    if (*c.extractsize) {
      ASSERT_TRUE(built) << Joined(errors);
      const std::string v = Slurp(fs::path(opt_.outDir) / "VERSION");
      // The leading newline stops the match at extractsize itself, so a longer key such as
      // packageextractsize cannot match.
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
  // A fake tar prints something and exits 2; putting its directory first on PATH makes the build
  // run it instead of the real tar.
  Spit(bin / "tar", "#!/bin/sh\necho partial output\nexit 2\n");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  Spit(root_ / "script-updater", "#!/bin/sh\nexit 0\n");
  fs::permissions(root_ / "script-updater", fs::perms::owner_all);
  // Saved so PATH can be restored after every case; the fixture is not reset between these cases.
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
       "the patch's updater is the one of --updater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case may have changed: the updater option and an updater file among
    // the images.
    opt_.updater = UPDATER_BIN;
    fs::remove(images_ / "updater");
    c.apply(this);
    std::vector<std::string> errors;
    EXPECT_FALSE(Build(&errors));
    // Restored right after Build, so the following cases and the final build run with the real
    // tar.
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
  // Assigning set replaces the whole map, so every other key must come from the version file; the
  // set value 7321 wins over the file's 7000.
  opt_.set = {{"buildnumber", "7321"}};
  std::vector<std::string> errors;
  ASSERT_TRUE(Build(&errors)) << Joined(errors);
  const std::string v = Slurp(fs::path(opt_.outDir) / "VERSION");
  EXPECT_NE(v.find("buildnumber=\"7321\""), std::string::npos) << v;
  EXPECT_NE(v.find("extractsize=\"12345\""), std::string::npos) << v;  // given, not computed
}

// verify against a target: the updater's gate, model, system partition and
// BIOS decisions on the facts given, each refusal named with its exit code.
TEST_F(MkPatch, VerifyAgainstATargetNamesWhatTheApplianceRefuses) {
  // Build 7500 makes an appliance on 7.0-7400 an allowed upgrade source, while 7.0-7500 counts as
  // the same build.
  opt_.set["buildnumber"] = "7500";
  std::vector<std::string> errors;
  ASSERT_TRUE(Build(&errors)) << Joined(errors);

  // Parses a MAJOR.MINOR-BUILD string and fails the expectation, not the test, when parsing fails.
  auto installed = [](const char* text) {
    std::string error;
    auto v = mkpatch::ParseInstalled(text, &error);
    EXPECT_TRUE(v.has_value()) << error;
    return v;
  };
  // An appliance description with the given extra TOML (the rest: a RAID
  // model zeto_x86_bx1019 on 7.0-7400).
  auto appliance = [this](const std::string& system, const std::string& version, const std::string& md0) {
    const fs::path file = root_ / "target.sim";
    Spit(file, "[system]\n" + system + "\n[defaults]\nunique = \"zeto_x86_bx1019\"\nsupportraid = \"yes\"\n" +
                   "[version]\n" + version + "\n" + md0);
    mkpatch::Target t;
    std::vector<std::string> errs;
    EXPECT_TRUE(mkpatch::TargetFromAppliance(file.string(), &t, &errs)) << Joined(errs);
    return t;
  };
  const std::string v7400 = "majorversion = 7\nminorversion = 0\nbuildphase = 0\nbuildnumber = 7400\n";
  const std::string md0 = "[md0]\nsize = \"64M\"\n";

  struct Case {
    const char* name;
    mkpatch::Target target;
    int ends;          // the exit status the appliance ends with (0: it takes the patch)
    const char* says;  // in a problem when it fails, in a passed check otherwise
  };
  mkpatch::Target good;
  good.version = installed("7.0-7400");
  good.model = "zeto_x86_bx1019";
  // Copies the good target and applies one change, so each case differs from the allowed one in
  // only the fields it names.
  auto with = [&](auto change) {
    mkpatch::Target t = good;
    change(t);
    return t;
  };
  const Case cases[] = {
      {"allowed", good, 0, "version gate: 7.0-7400 -> 6.0-7500 is allowed"},
      {"on the ladder", with([&](auto& t) { t.version = installed("6.0-7000"); }), 20,
       "refuses with 20 and tells the user \"Please upgrade to KVX 6.0-7321 first.\""},
      {"same build", with([&](auto& t) { t.version = installed("7.0-7500"); }), 10,
       "is not newer than the installed 7500: the appliance refuses with 10"},
      {"installed major 1", with([&](auto& t) { t.version = installed("1.0-7400"); }), 13,
       "version gate: 13: the installed system's or the patch's major version is below 2"},
      {"another model", with([&](auto& t) { t.model = "zeto_x86_bx2000"; }), 12,
       "the appliance is zeto_x86_bx2000: it refuses with 12"},
      // The gate comes before the model check: the appliance ends with 20.
      {"another model on the ladder", with([&](auto& t) {
         t.model = "zeto_x86_bx2000";
         t.version = installed("6.0-7000");
       }),
       20, "it refuses with 12"},
      {"board r2", with([&](auto& t) { t.hwRevision = "r2\n"; }), 21,
       "revision r2 and the patch has no bios_r2.ROM: it ends with 21"},
      {"first revision", with([&](auto& t) { t.hwRevision = ""; }), 0, "BIOS: bios.ROM is there"},
      {"described appliance", appliance("hw_version = \"BX1019+\"", v7400, md0), 0,
       "BIOS: build 7400 is not below 3761: the BIOS is up to date"},
      // The installer environment skips the ladder: an old build gets the ROM.
      {"BIOS due", appliance("initrd = false\nhw_version = \"BX1019+\"",
                             "majorversion = 6\nminorversion = 0\nbuildphase = 0\nbuildnumber = 3000\n", md0),
       0, "BIOS: build 3000 is below 3761: bios.ROM is placed on the boot partition"},
      {"no md0", appliance("", v7400, ""), 16, "supportraid is yes but there is no /dev/md0"},
      {"small md0", appliance("", v7400, "[md0]\nsize = \"8M\"\n"), 16, "/dev/md0 has 8192 KiB, the patch needs"},
      {"installed VERSION without buildphase",
       appliance("", "majorversion = 7\nminorversion = 0\nbuildnumber = 7400\n", md0), 6,
       "the target's /etc.defaults/VERSION: buildphase is missing or empty, or longer than 16 characters: the "
       "updater refuses every patch there with 6"},
      {"no hardware version file", appliance("hw_version = false", v7400, md0), 21,
       "no /proc/sys/kernel/zeto_hw_version: the BIOS step fails and it ends with 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mkpatch::Report r;
    // Verify succeeds exactly when the appliance would end with 0. The exit code it predicts must
    // equal ends.
    EXPECT_EQ(mkpatch::Verify({opt_.outDir, opt_.cksumTool, c.target}, &r), c.ends == 0) << Joined(r.problems);
    // A passing case looks for its phrase among the passed checks, a failing case among the
    // problems.
    EXPECT_TRUE(Contains(c.ends == 0 ? r.passed : r.problems, c.says)) << Joined(r.passed) << Joined(r.problems);
    EXPECT_EQ(r.exitCode, c.ends);
  }

  // Without a target, what needs one is said, with what an appliance does.
  mkpatch::Report r;
  // Without a target the verdict is still success; what needs a target goes into untested, with
  // the ranges an appliance would accept.
  EXPECT_TRUE(mkpatch::Verify({opt_.outDir, opt_.cksumTool, std::nullopt}, &r)) << Joined(r.problems);
  EXPECT_TRUE(Contains(r.untested, "version gate: running appliances of builds 7321 to 7499 take this patch"))
      << Joined(r.untested);
  EXPECT_TRUE(Contains(r.untested, "others refuse it with 12")) << Joined(r.untested);
  EXPECT_TRUE(Contains(r.untested, "no bios_r2.ROM: an appliance of hardware revision r2 will refuse")) << Joined(r.untested);

  std::string error;
  // Both the missing build part and a non-numeric minor version must be rejected.
  EXPECT_FALSE(mkpatch::ParseInstalled("7.0", &error).has_value());
  EXPECT_NE(error.find("MAJOR.MINOR-BUILD"), std::string::npos);
  EXPECT_FALSE(mkpatch::ParseInstalled("7.x-7400", &error).has_value());
}

// A patch of build 7321 or older is taken by no running appliance (only in
// the installer environment): a warning, not a failure.
TEST_F(MkPatch, AnOldBuildIsWarnedAbout) {
  std::vector<std::string> errors;
  ASSERT_TRUE(Build(&errors)) << Joined(errors);  // the fixture's build 7321
  mkpatch::Report r;
  // Build 7321 passes verify but adds a warning, because running appliances take builds 7322 and
  // up only.
  EXPECT_TRUE(mkpatch::Verify({opt_.outDir, opt_.cksumTool, std::nullopt}, &r));
  EXPECT_TRUE(Contains(r.warnings, "no running appliance takes this patch")) << Joined(r.warnings);
}

TEST_F(MkPatch, OutputWithASlashAndUnknownKeysAreHandled) {
  Spit(images_ / "vender", "vendor data\n");  // installed under its boot name "vendor"
  // A trailing slash on the output path must still give the directory root_/patch, not something
  // beside it.
  opt_.outDir += "/";
  // The misspelled key is accepted with a warning that suggests the nearest key the updater reads.
  opt_.set["productverison"] = "6.0";
  std::vector<std::string> errors, warnings;
  ASSERT_TRUE(mkpatch::Build(opt_, &errors, &warnings)) << Joined(errors);
  EXPECT_TRUE(fs::is_directory(root_ / "patch"));
  EXPECT_TRUE(Contains(warnings, "--set productverison: the updater does not read this key")) << Joined(warnings);
  EXPECT_TRUE(Contains(warnings, "(did you mean productversion?)")) << Joined(warnings);
}

// A full disk is named as such, with the file, and nothing is left.
TEST_F(MkPatch, AFullDiskIsReportedAsSuch) {
  // Mounting a tmpfs needs root; without it the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a small file system";
  int fds[2];
  // The child reports its errors through this pipe, because gtest expectations inside a forked
  // child would not reach the parent's result.
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A 1 MiB file system of its own for the output, in a private namespace,
    // and an image larger than that.
    Spit(images_ / "rd.gz", Bytes(2 << 20, 3));
    const fs::path small = root_ / "small";
    fs::create_directories(small);
    // A private mount namespace keeps the tmpfs mount invisible to the rest of the system, and it
    // goes away when the child exits. Any setup failure exits with 2, which the parent reports as
    // a wrong status.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(2);
    }
    opt_.outDir = (small / "patch").string();
    std::vector<std::string> errs;
    const bool ok = mkpatch::Build(opt_, &errs);
    std::string text = Joined(errs);
    bool left = false;
    // Any entry left in the small file system counts as left behind.
    for (const auto& e : fs::directory_iterator(small)) left = left || !e.path().empty();
    text += left ? "LEFT BEHIND\n" : "";
    (void)!write(fds[1], text.data(), text.size());
    // Exit 0 means the build failed as it should; 1 means it succeeded despite the full disk.
    _exit(ok ? 1 : 0);
  }
  // Closing the parent's write end lets read see EOF once the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  // The error must name the real cause, ENOSPC, and not a generic I/O error.
  EXPECT_EQ(out.find("Input/output error"), std::string::npos) << out;
  EXPECT_EQ(out.find("LEFT BEHIND"), std::string::npos) << out;
}

// Interrupted while it packs the system tree: the temporary directory goes
// away and mkpatch ends by the signal, whether the signal reaches mkpatch
// alone (SIGTERM) or its whole process group (Ctrl-C).
TEST_F(MkPatch, AnInterruptedBuildLeavesNothing) {
  // A 24 MiB pseudo-random file hardly compresses, so packing takes long enough to be interrupted.
  Spit(root_ / "tree" / "big", Bytes(24 << 20, 9));  // takes xz a while
  struct Case {
    int sig;
    bool group;
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(strsignal(c.sig));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Becoming its own process group lets kill(-pid) reach mkpatch and its tar and xz children
      // without reaching the test runner.
      setpgid(0, 0);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execl(MKPATCH_BIN, "mkpatch", "build", "--images", images_.c_str(), "--out", opt_.outDir.c_str(),
            "--system-tree", (root_ / "tree").c_str(), "--updater", UPDATER_BIN, "--cksum", CKSUM_BIN, "--set",
            "unique=zeto_x86_bx1019", "--set", "majorversion=6", "--set", "minorversion=0", "--set",
            "buildphase=0", "--set", "buildnumber=7500", static_cast<char*>(nullptr));
      // Reached only if execl fails; 127 is the usual status for a command that could not be run.
      _exit(127);
    }
    // Wait until it packs: the archive is in its temporary directory.
    bool packing = false;
    // Polls up to 3000 times with 2 ms sleeps, about six seconds, for a patch.tmp directory that
    // already holds hda1.tgz.
    for (int i = 0; i < 3000 && !packing; ++i) {
      for (const auto& e : fs::directory_iterator(root_)) {
        packing = packing || (e.path().filename().string().find("patch.tmp") == 0 &&
                              fs::exists(e.path() / "hda1.tgz"));
      }
      if (!packing) usleep(2000);
    }
    ASSERT_TRUE(packing);
    kill(c.group ? -pid : pid, c.sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // mkpatch must end by the same signal, not by an ordinary exit, after removing its temporary
    // directory.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
    ExpectNothingWritten();
  }
}

}  // namespace
