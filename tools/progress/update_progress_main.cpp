// update-progress: follows the updater's progress record as the web UI does
// and shows it to a person (a live bar) or to a program (--json).
#include <getopt.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/progress/progress_watch.h"

namespace {

void Usage(FILE* out) {
  fputs(
      "usage: update-progress [--json] [--new] [--timeout SECONDS] [--interval MS]\n"
      "                       [--file PATH] [--message PATH]\n"
      "Follows the updater's progress record until it says finished or failed.\n"
      "  --json          one JSON object per change, for programs\n"
      "  --new           ignore the record found at start (left by an earlier run)\n"
      "                  until it changes\n"
      "  --timeout S     give up after S seconds (default 3600; 0 = never)\n"
      "  --interval MS   poll interval in milliseconds (default 100)\n"
      "  --file PATH     progress file (default /tmp/update.progress)\n"
      "  --message PATH  user message file (default /tmp/update.message)\n"
      "Exit status: 0 finished, 1 the update failed, 2 timed out, 64 usage error.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool onlyNew = false;
  long timeoutSec = 3600;
  long intervalMs = 100;
  std::string file = "/tmp/update.progress";
  std::string message = "/tmp/update.message";

  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},          {"new", no_argument, nullptr, 'n'},
      {"timeout", required_argument, nullptr, 't'}, {"interval", required_argument, nullptr, 'i'},
      {"file", required_argument, nullptr, 'f'},    {"message", required_argument, nullptr, 'm'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "jnt:i:f:m:h", kOptions, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'j': json = true; break;
      case 'n': onlyNew = true; break;
      case 't':
        timeoutSec = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || timeoutSec < 0) {
          fprintf(stderr, "update-progress: bad --timeout '%s'\n", optarg);
          return 64;
        }
        break;
      case 'i':
        intervalMs = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || intervalMs < 1 || intervalMs > 60000) {
          fprintf(stderr, "update-progress: bad --interval '%s'\n", optarg);
          return 64;
        }
        break;
      case 'f': file = optarg; break;
      case 'm': message = optarg; break;
      case 'h': Usage(stdout); return 0;
      default: Usage(stderr); return 64;
    }
  }
  if (optind != argc) {
    Usage(stderr);
    return 64;
  }

  const bool tty = !json && isatty(STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  std::optional<progress::Record> last;
  bool skipping = onlyNew;
  std::optional<progress::Record> initial = onlyNew ? progress::ReadRecordLocked(file) : std::nullopt;

  for (;;) {
    std::optional<progress::Record> rec = progress::ReadRecordLocked(file);
    if (skipping && rec != initial) skipping = false;
    if (rec && !skipping && rec != last) {
      last = rec;
      progress::State st = progress::StateOf(*rec);
      std::string msg = st == progress::State::kFailed ? progress::ReadUserMessage(message) : "";
      if (json) {
        printf("%s\n", progress::Json(*rec, msg).c_str());
      } else if (tty) {
        printf("\r\033[K%s", progress::Bar(*rec, 40).c_str());
        if (st != progress::State::kRunning) printf("\n");
      } else {
        printf("%s\n", progress::Bar(*rec, 40).c_str());
      }
      if (st == progress::State::kFailed && !json) {
        printf("update failed with exit code %d\n", -rec->value);
        if (!msg.empty()) printf("%s\n", msg.c_str());
      }
      fflush(stdout);
      if (st == progress::State::kFinished) return 0;
      if (st == progress::State::kFailed) return 1;
    }
    if (timeoutSec > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeoutSec)) {
      if (tty) printf("\n");
      fprintf(stderr, "update-progress: timed out after %ld s\n", timeoutSec);
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}
