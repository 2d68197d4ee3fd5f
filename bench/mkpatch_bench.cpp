// mkpatch_bench: wall time of "mkpatch build" of a patch with a generated
// system tree, against "tar -c | xz -T0 -6" of the same tree in the same run
// (the archive alone is the floor of what building the patch must do).
//
//   mkpatch_bench [--size-mib N] [--runs N] [--keep]   defaults: 256 MiB, 3 runs
//
// The tree is compressible like a root file system: text files (scripts,
// configuration, documentation) made of words, program-like files with
// repeated structure, a few already-compressed files, spread over nested
// directories with many small files and a few large ones, and symbolic
// links. The images are of a real patch's size. Runs alternate between the
// baseline and mkpatch; medians of the wall times are compared, and of the
// processor times, which the machine's other load does not move. The
// patch's extractsize is checked against the archive's real uncompressed
// size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/core/shell_quote.h"

namespace fs = std::filesystem;

namespace {

double Seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Shell(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "mkpatch_bench: failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Processor seconds (user and system) of the children waited for so far.
double ChildCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Timing {
  double wall, cpu;
};

Timing TimedShell(const std::string& cmd) {
  const double t0 = Seconds(), c0 = ChildCpu();
  Shell(cmd);
  return {Seconds() - t0, ChildCpu() - c0};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Generates the tree's file contents.
class Content {
 public:
  explicit Content(std::uint64_t seed) : rng_(seed) {
    static const char* const kWords[] = {
        "the", "of", "and", "to", "in", "is", "for", "if", "then", "fi", "echo", "return", "static", "const",
        "int", "char", "void", "struct", "include", "define", "config", "value", "true", "false", "none",
        "service", "volume", "network", "storage", "user", "group", "file", "path", "error", "warning",
        "status", "start", "stop", "enable", "disable", "default", "option", "interface", "address",
        "package", "version", "license", "copyright", "library", "module", "kernel", "system", "update",
        "/usr/lib", "/etc/init.d", "0x0000", "=", "{", "}", "(", ");", "#", "--", "\"", "<div>", "</div>"};
    for (const char* w : kWords) words_.push_back(w);
    for (int i = 0; i < 256; ++i) ops_.push_back(Random(2 + rng_() % 6));
    for (int i = 0; i < 1024; ++i) operands_.push_back(Random(4));
  }

  // Words with a skewed frequency, in lines of varying length; like real
  // text, many lines repeat earlier ones.
  std::string Text(size_t n) {
    std::string s;
    s.reserve(n + 64);
    std::geometric_distribution<size_t> pick(0.08);
    while (s.size() < n) {
      if (!lines_.empty() && rng_() % 2 == 0) {
        s += lines_[rng_() % lines_.size()];
        continue;
      }
      std::string line;
      const size_t words = 3 + rng_() % 12;
      for (size_t i = 0; i < words; ++i) {
        line += words_[std::min(pick(rng_), words_.size() - 1)];
        line += ' ';
      }
      if (rng_() % 4 == 0) line += std::to_string(rng_() % 1000);
      line += '\n';
      if (lines_.size() < 4096) lines_.push_back(line);
      else lines_[rng_() % lines_.size()] = line;
      s += line;
    }
    s.resize(n);
    return s;
  }

  // Code-like: instruction-like records drawn with a skew from a fixed set,
  // operands from a table of addresses, tables of zeros and string sections.
  std::string Program(size_t n) {
    std::string s;
    s.reserve(n + 64);
    std::geometric_distribution<size_t> op(0.02), operand(0.05);
    while (s.size() < n) {
      switch (rng_() % 10) {
        case 0: s.append(64 + rng_() % 512, '\0'); break;
        case 1: s += Text(64 + rng_() % 256); break;
        default:
          for (int i = 0; i < 64; ++i) {
            s += ops_[std::min(op(rng_), ops_.size() - 1)];
            if (rng_() % 3 == 0) s += operands_[std::min(operand(rng_), operands_.size() - 1)];
          }
      }
    }
    s.resize(n);
    return s;
  }

  std::string Random(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      std::uint64_t w = rng_();
      std::memcpy(&s[i], &w, std::min<size_t>(8, n - i));
    }
    return s;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_, ops_, operands_, lines_;
};

bool Write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
  return static_cast<bool>(out.flush());
}

// Fills dir with about bytes of files; answers the number of files.
size_t MakeTree(const fs::path& dir, std::uint64_t bytes) {
  Content c(42);
  auto& rng = c.rng();
  std::vector<fs::path> dirs;
  for (const char* top : {"bin", "sbin", "etc", "lib", "usr/bin", "usr/lib", "usr/share/doc", "usr/share/locale",
                          "var/lib", "opt/app"}) {
    for (int i = 0; i < 6; ++i) {
      fs::path d = dir / top / "d";
      d += std::to_string(i);
      fs::create_directories(d);
      dirs.push_back(d);
    }
  }
  std::uint64_t total = 0;
  size_t files = 0;
  // Sizes from 200 bytes to 4 MiB, most of them small.
  std::lognormal_distribution<double> size(8.5, 2.0);
  while (total < bytes) {
    size_t n = static_cast<size_t>(std::clamp(size(rng), 200.0, 4.0 * 1024 * 1024));
    n = static_cast<size_t>(std::min<std::uint64_t>(n, bytes - total));
    fs::path p = dirs[rng() % dirs.size()] / "f";
    p += std::to_string(files);
    const unsigned kind = rng() % 20;
    std::string data = kind < 10 ? c.Text(n) : kind < 19 ? c.Program(n) : c.Random(n);
    if (!Write(p, data)) {
      std::fprintf(stderr, "mkpatch_bench: cannot write %s\n", p.c_str());
      std::exit(1);
    }
    if (files % 50 == 0) fs::create_symlink(p.filename(), p.string() + ".link");
    total += n;
    ++files;
  }
  return files;
}

std::string VersionValue(const std::string& version, const std::string& key) {
  const std::string k = "\n" + key + "=\"";
  const size_t at = ("\n" + version).find(k);
  if (at == std::string::npos) return "";
  const size_t from = at + k.size() - 1;
  return version.substr(from, version.find('"', from) - from);
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 256;
  int runs = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--size-mib") && i + 1 < argc) {
      mib = std::atol(argv[++i]);
    } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--keep")) {
      keep = true;
    } else {
      mib = 0;
      break;
    }
  }
  if (mib <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: mkpatch_bench [--size-mib N] [--runs N] [--keep]\n");
    return 2;
  }

  char tmpl[] = "/tmp/mkpatch_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl, tree = work / "system", images = work / "images";
  std::printf("generating a %ld MiB system tree in %s\n", mib, tree.c_str());
  std::fflush(stdout);
  const size_t files = MakeTree(tree, static_cast<std::uint64_t>(mib) << 20);
  fs::create_directories(images);
  {
    Content c(7);
    Write(images / "zImage", c.Random(6 << 20));
    Write(images / "rd.gz", c.Random(12 << 20));
    Write(images / "grub_cksum.zeto", c.Text(200));
    Write(images / "bios.ROM", c.Random(8 << 20));
  }

  const std::string q = VLIBCShellQuote(tree.string());
  const std::string baseline = "tar -C " + q + " --numeric-owner -cf - . | /usr/bin/xz -T0 -6 -c > " +
                               VLIBCShellQuote((work / "baseline.xz").string());
  const std::string patch = (work / "patch").string();
  const std::string build = VLIBCShellQuote(ZETO_MKPATCH_BIN) + " build --images " +
                            VLIBCShellQuote(images.string()) + " --out " + VLIBCShellQuote(patch) +
                            " --system-tree " + q +
                            " --set unique=zeto_x86_bench --set majorversion=7 --set minorversion=1"
                            " --set buildphase=0 --set buildnumber=8000 >/dev/null";
  std::vector<double> base, ours, baseCpu, oursCpu;
  for (int r = 0; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        fs::remove(work / "baseline.xz");
        const Timing t = TimedShell(baseline);
        base.push_back(t.wall);
        baseCpu.push_back(t.cpu);
      } else {
        fs::remove_all(patch);
        const Timing t = TimedShell(build);
        ours.push_back(t.wall);
        oursCpu.push_back(t.cpu);
      }
    }
  }

  // The patch says how big its archive unpacks: the tar the baseline packed.
  const fs::path tar = work / "baseline.tar";
  Shell("/usr/bin/xz -cd " + VLIBCShellQuote((work / "baseline.xz").string()) + " > " +
        VLIBCShellQuote(tar.string()));
  const long long tarBytes = static_cast<long long>(fs::file_size(tar));
  fs::remove(tar);
  std::ifstream vin(fs::path(patch) / "VERSION");
  const std::string version((std::istreambuf_iterator<char>(vin)), std::istreambuf_iterator<char>());
  const long long extract = std::atoll(VersionValue(version, "extractsize").c_str());
  const long long archive = static_cast<long long>(fs::file_size(fs::path(patch) / "hda1.tgz"));
  const long long updater = static_cast<long long>(fs::file_size(fs::path(patch) / "updater"));

  const double b = Median(base), m = Median(ours);
  std::printf("tree: %zu files, %ld MiB; tar %lld bytes, archive %lld bytes (%.2f:1); patch updater %lld bytes\n",
              files, mib, tarBytes, archive, static_cast<double>(tarBytes) / static_cast<double>(archive), updater);
  auto each = [](const std::vector<double>& v) {
    std::string s;
    for (double t : v) s.append(" ").append(std::to_string(static_cast<int>(t * 100 + 0.5) / 100.0).substr(0, 6));
    return s;
  };
  std::printf("tar -c | xz -T0 -6 : %7.2f s (median of %d:%s)\n", b, runs, each(base).c_str());
  std::printf("mkpatch build      : %7.2f s (median of %d:%s)\n", m, runs, each(ours).c_str());
  std::printf("ratio mkpatch build / tar | xz: %.3f (target: at most 1.10)\n", m / b);
  // Processor time does not move with the other load of the machine.
  std::printf("processor time (user + system): tar | xz %.2f s, mkpatch build %.2f s, ratio %.3f\n",
              Median(baseCpu), Median(oursCpu), Median(oursCpu) / Median(baseCpu));
  int status = 0;
  if (extract != (tarBytes + 1023) / 1024) {
    std::printf("extractsize %lld KiB differs from the archive's %lld bytes\n", extract, tarBytes);
    status = 1;
  }
  if (keep) {
    std::printf("kept %s\n", work.c_str());
  } else {
    fs::remove_all(work);
  }
  return status;
}
