// mkpatch: builds an update patch directory and checks one the way the
// updater will.
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/mkpatch/mkpatch.h"
#include "tools/progress/exit_meaning.h"

namespace {

// Parses the command line into build options or a verify target, hands them to Build or Verify,
// and turns the outcome into an exit status: 0 passes, 1 fails, and kUsage (64) for every usage
// error. The first argument picks the command, option parsing starts after it, and options that
// belong only to the other command are refused by name. Build runs with the stop handlers
// installed and re-raises a stop signal afterwards. Verify gets a target either from --installed,
// --model and --hw-revision or from an appliance description alone, and PrintVerify writes its
// report.
constexpr int kUsage = 64;

void Usage(FILE* out) {
  fputs(
      "usage: mkpatch build --images DIR --out DIR [--version FILE] [--set KEY=VALUE]...\n"
      "                     [--system-tree DIR] [--strings TEMPLATE [--lang CODE]...]\n"
      "                     [--updater PATH] [--cksum PATH]\n"
      "       mkpatch verify [--cksum PATH] [--installed MAJOR.MINOR-BUILD] [--model UNIQUE]\n"
      "                      [--hw-revision r2|first] [--appliance FILE] DIR\n"
      "       mkpatch --help\n"
      "\n"
      "build   copies the files of --images into a new patch directory, writes VERSION\n"
      "        (sizes computed when not given), packs --system-tree into hda1.tgz, writes\n"
      "        texts/<lang>/strings from the template (@LANG@ is replaced), copies the\n"
      "        updater, writes checksum.zeto and checks the result; nothing is left\n"
      "        behind on failure or interruption.\n"
      "verify  checks a patch with the updater's own code: VERSION, the images, the\n"
      "        manifest, and what every appliance would refuse. Against a target (the\n"
      "        installed release and model, or an appliance description of zetosim)\n"
      "        also the version gate, the model, the system partition and the BIOS\n"
      "        step; without one it says what those checks need and what an appliance\n"
      "        will do.\n"
      "Exit status: 0 passes (everything that could be checked), 1 fails,\n"
      "64 usage error. See mkpatch(1).\n",
      out);
}

// Programs of the build live beside mkpatch; installed, the updater is in
// the sbin directory next to mkpatch's bin directory.
std::string Beside(const char* name) {
  char self[PATH_MAX];
  // readlink does not write a terminating NUL, so one byte is kept free for it; if the link cannot
  // be read, the bare name is returned unchanged.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  std::string dir(self);
  // Cuts the executable's own name off at the last slash, so /usr/bin/mkpatch with
  // "../sbin/updater" gives /usr/bin/../sbin/updater.
  dir.erase(dir.rfind('/'));
  return dir + "/" + name;
}

int PrintVerify(const std::string& dir, const mkpatch::VerifyOptions& v, const mkpatch::Report& r, bool ok) {
  printf("mkpatch verify %s%s\n", dir.c_str(), v.target ? (" against " + v.target->what).c_str() : "");
  // The lines come in the order the checks ran, with each kind letter shown as a four-column label
  // so the texts line up.
  for (const auto& [kind, text] : r.lines) {
    printf("  %s  %s\n", kind == 'o' ? "ok  " : kind == 'F' ? "FAIL" : "warn", text.c_str());
  }
  if (!r.untested.empty()) {
    printf(v.target ? "not known from the target (an appliance description tells all):\n"
                    : "needs a target (--installed MAJOR.MINOR-BUILD --model UNIQUE, or --appliance FILE):\n");
    for (const auto& u : r.untested) printf("  -     %s\n", u.c_str());
  }
  // A failed verify returns 1 even when no exit status is known; the code and its meaning are only
  // printed when Verify found a refusal.
  if (!ok) {
    printf("%s: fails: %zu problem%s\n", dir.c_str(), r.problems.size(), r.problems.size() == 1 ? "" : "s");
    if (r.exitCode != 0) {
      printf("the %s ends with %s\n", v.target ? "appliance" : "update",
             progress::CodeWithMeaning(r.exitCode, r.exitPhase).c_str());
    }
    return 1;
  }
  // A pass has three wordings: no target, a target that settled every check, or a target that left
  // some checks untested.
  if (!v.target) {
    printf("%s: passes what could be checked without a target\n", dir.c_str());
  } else if (r.untested.empty()) {
    printf("%s: passes on %s\n", dir.c_str(), v.target->what.c_str());
  } else {
    printf("%s: passes on %s, as far as it is known\n", dir.c_str(), v.target->what.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return kUsage;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    Usage(stdout);
    return 0;
  }
  mkpatch::BuildOptions b;
  b.updater = Beside("updater");
  // Prefers an updater beside mkpatch and falls back to the sbin location only when that one is
  // not executable; --updater can still override either.
  if (access(b.updater.c_str(), X_OK) != 0) b.updater = Beside("../sbin/updater");
  b.cksumTool = Beside("zeto-cksum");
  mkpatch::Target target;
  bool haveTarget = false;
  std::string appliance;
  static const option kOptions[] = {
      {"images", required_argument, nullptr, 'i'},      {"out", required_argument, nullptr, 'o'},
      {"version", required_argument, nullptr, 'v'},     {"set", required_argument, nullptr, 's'},
      {"system-tree", required_argument, nullptr, 't'}, {"strings", required_argument, nullptr, 'S'},
      {"lang", required_argument, nullptr, 'l'},        {"updater", required_argument, nullptr, 'u'},
      {"cksum", required_argument, nullptr, 'c'},       {"installed", required_argument, nullptr, 'I'},
      {"model", required_argument, nullptr, 'M'},       {"hw-revision", required_argument, nullptr, 'R'},
      {"appliance", required_argument, nullptr, 'A'},   {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const bool building = cmd == "build";
  const bool verifying = cmd == "verify";
  if (!building && !verifying) {
    fprintf(stderr, "mkpatch: unknown command '%s'\n", cmd.c_str());
    Usage(stderr);
    return kUsage;
  }
  // Options of the other command are refused by name.
  const std::string buildOnly = "iovstSlu", verifyOnly = "IMRA";
  // Starting at 2 skips the program name and the command word.
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    if (c != '?' && c != 'h' && c != 'c' &&
        ((verifying && buildOnly.find(static_cast<char>(c)) != std::string::npos) ||
         (building && verifyOnly.find(static_cast<char>(c)) != std::string::npos))) {
      const char* name = "";
      // Finds the long name for the refused option's letter so the message can say, for example,
      // "--images is an option of mkpatch build".
      for (const option& o : kOptions) {
        if (o.name != nullptr && o.val == c) name = o.name;
      }
      fprintf(stderr, "mkpatch: --%s is an option of mkpatch %s\n", name, building ? "verify" : "build");
      return kUsage;
    }
    switch (c) {
      case 'i': b.imagesDir = optarg; break;
      case 'o': b.outDir = optarg; break;
      case 'v': b.versionFile = optarg; break;
      case 's': {
        const char* eq = strchr(optarg, '=');
        // Refuses a missing '=' and an empty key such as "=x". An empty value ("KEY=") is
        // accepted, and a later --set for the same key replaces an earlier one.
        if (eq == nullptr || eq == optarg) {
          fprintf(stderr, "mkpatch: --set takes KEY=VALUE, not '%s'\n", optarg);
          return kUsage;
        }
        b.set[std::string(optarg, static_cast<size_t>(eq - optarg))] = eq + 1;
        break;
      }
      case 't': b.systemTree = optarg; break;
      case 'S': b.stringsTemplate = optarg; break;
      case 'l': b.languages.push_back(optarg); break;
      case 'u': b.updater = optarg; break;
      case 'c': b.cksumTool = optarg; break;
      case 'I': {
        std::string error;
        target.version = mkpatch::ParseInstalled(optarg, &error);
        if (!target.version) {
          fprintf(stderr, "mkpatch: %s\n", error.c_str());
          return kUsage;
        }
        haveTarget = true;
        break;
      }
      case 'M':
        if (*optarg == '\0') {
          fprintf(stderr, "mkpatch: --model takes the appliance's unique value (e.g. zeto_x86_bx1019p)\n");
          return kUsage;
        }
        target.model = optarg;
        haveTarget = true;
        break;
      case 'R':
        // "first" is stored as the empty revision text; any other value, such as "r2", is kept
        // exactly as typed.
        target.hwRevision = strcmp(optarg, "first") == 0 ? "" : optarg;
        haveTarget = true;
        break;
      case 'A': appliance = optarg; break;
      case 'h': Usage(stdout); return 0;
      default: Usage(stderr); return kUsage;
    }
  }
  std::vector<std::string> errors;
  if (building) {
    if (optind != argc || b.imagesDir.empty() || b.outDir.empty()) {
      Usage(stderr);
      return kUsage;
    }
    if (!b.languages.empty() && b.stringsTemplate.empty()) {
      fprintf(stderr, "mkpatch: --lang needs --strings TEMPLATE\n");
      return kUsage;
    }
    // A template given without any --lang produces only the "enu" strings file.
    if (!b.stringsTemplate.empty() && b.languages.empty()) b.languages.push_back("enu");
    // Handlers are installed only for build, because only Build writes anything that has to be
    // removed.
    mkpatch::InstallStopHandlers();
    std::vector<std::string> warnings;
    const bool ok = mkpatch::Build(b, &errors, &warnings);
    for (const auto& w : warnings) fprintf(stderr, "mkpatch: warning: %s\n", w.c_str());
    for (const auto& e : errors) fprintf(stderr, "mkpatch: %s\n", e.c_str());
    // The messages are printed first. Then the default action is restored and the signal
    // re-raised, so the caller sees a death by that signal instead of exit status 1.
    if (const int sig = mkpatch::StopSignal()) {
      // Ended by a signal, as a killed program ends.
      signal(sig, SIG_DFL);
      raise(sig);
    }
    if (!ok) return 1;
    printf("patch written to %s\n", b.outDir.c_str());
    return 0;
  }

  if (optind + 1 != argc) {
    Usage(stderr);
    return kUsage;
  }
  if (!appliance.empty()) {
    // An appliance description fills the whole Target, so mixing it with the piecemeal options is
    // a usage error rather than a merge.
    if (haveTarget) {
      fprintf(stderr, "mkpatch: --appliance describes the whole target; give it without --installed, --model "
                      "or --hw-revision\n");
      return kUsage;
    }
    // A description that cannot be read or is invalid counts as a usage error (64), not as a
    // failed verify (1).
    if (!mkpatch::TargetFromAppliance(appliance, &target, &errors)) {
      for (const auto& e : errors) fprintf(stderr, "mkpatch: %s\n", e.c_str());
      return kUsage;
    }
    haveTarget = true;
  } else if (haveTarget) {
    // Builds the report label in a fixed order whatever the option order, e.g. "model X, installed
    // 7.0-7400, hardware revision first". The at() calls throw if the parsed version lacks either
    // key.
    std::string what;
    if (target.model) what += "model " + *target.model;
    if (target.version) {
      what += std::string(what.empty() ? "" : ", ") + "installed " + target.version->at("productversion") + "-" +
              target.version->at("buildnumber");
    }
    if (target.hwRevision) {
      what += std::string(what.empty() ? "" : ", ") + "hardware revision " +
              (target.hwRevision->empty() ? "first" : *target.hwRevision);
    }
    target.what = what;
  }
  // --cksum is stored in the build options even for verify, so the default tool found beside
  // mkpatch applies to both commands.
  mkpatch::VerifyOptions v{argv[optind], b.cksumTool, std::nullopt};
  if (haveTarget) v.target = target;
  mkpatch::Report report;
  const bool ok = mkpatch::Verify(v, &report);
  return PrintVerify(argv[optind], v, report, ok);
}
