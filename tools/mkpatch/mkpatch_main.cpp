// mkpatch: builds an update patch directory and checks one the way the
// updater will.
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/mkpatch/mkpatch.h"

namespace {

void Usage(FILE* out) {
  fputs(
      "usage: mkpatch build --images DIR --out DIR [--version FILE] [--set KEY=VALUE]...\n"
      "                     [--system-tree DIR] [--strings TEMPLATE --lang CODE...]\n"
      "                     [--updater PATH] [--cksum PATH]\n"
      "       mkpatch verify [--cksum PATH] DIR\n"
      "\n"
      "build   copies the images and files of --images into a new patch directory, writes\n"
      "        VERSION (sizes computed when not given), packs --system-tree into hda1.tgz,\n"
      "        writes texts/<lang>/strings from the template (@LANG@ is replaced), copies\n"
      "        the updater and writes checksum.zeto; nothing is left behind on failure.\n"
      "verify  checks VERSION, the required images and every manifest line.\n"
      "Exit status: 0 success, 1 problems found, 64 usage error.\n",
      out);
}

// Programs of the build live beside mkpatch; installed, the updater is in
// the sbin directory next to mkpatch's bin directory.
std::string Beside(const char* name) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  return dir + "/" + name;
}

int Report(bool ok, const std::vector<std::string>& errors, const char* what) {
  for (const auto& e : errors) fprintf(stderr, "mkpatch: %s\n", e.c_str());
  if (ok) {
    printf("%s\n", what);
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 64;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    Usage(stdout);
    return 0;
  }
  mkpatch::BuildOptions b;
  b.updater = Beside("updater");
  if (access(b.updater.c_str(), X_OK) != 0) b.updater = Beside("../sbin/updater");
  b.cksumTool = Beside("zeto-cksum");
  static const option kOptions[] = {
      {"images", required_argument, nullptr, 'i'},  {"out", required_argument, nullptr, 'o'},
      {"version", required_argument, nullptr, 'v'}, {"set", required_argument, nullptr, 's'},
      {"system-tree", required_argument, nullptr, 't'}, {"strings", required_argument, nullptr, 'S'},
      {"lang", required_argument, nullptr, 'l'},    {"updater", required_argument, nullptr, 'u'},
      {"cksum", required_argument, nullptr, 'c'},   {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 2;
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'i': b.imagesDir = optarg; break;
      case 'o': b.outDir = optarg; break;
      case 'v': b.versionFile = optarg; break;
      case 's': {
        const char* eq = strchr(optarg, '=');
        if (eq == nullptr || eq == optarg) {
          fprintf(stderr, "mkpatch: --set takes KEY=VALUE, not '%s'\n", optarg);
          return 64;
        }
        b.set[std::string(optarg, static_cast<size_t>(eq - optarg))] = eq + 1;
        break;
      }
      case 't': b.systemTree = optarg; break;
      case 'S': b.stringsTemplate = optarg; break;
      case 'l': b.languages.push_back(optarg); break;
      case 'u': b.updater = optarg; break;
      case 'c': b.cksumTool = optarg; break;
      case 'h': Usage(stdout); return 0;
      default: Usage(stderr); return 64;
    }
  }
  std::vector<std::string> errors;
  if (cmd == "build") {
    if (optind != argc || b.imagesDir.empty() || b.outDir.empty()) {
      Usage(stderr);
      return 64;
    }
    if (!b.stringsTemplate.empty() && b.languages.empty()) b.languages.push_back("enu");
    bool ok = mkpatch::Build(b, &errors);
    return Report(ok, errors, ("patch written to " + b.outDir).c_str());
  }
  if (cmd == "verify") {
    if (optind + 1 != argc) {
      Usage(stderr);
      return 64;
    }
    mkpatch::VerifyOptions v{argv[optind], b.cksumTool};
    bool ok = mkpatch::Verify(v, &errors);
    return Report(ok, errors, (std::string(argv[optind]) + ": the patch would pass").c_str());
  }
  fprintf(stderr, "mkpatch: unknown command '%s'\n", cmd.c_str());
  Usage(stderr);
  return 64;
}
