// update-progress: follows the updater's progress record as the web UI does
// and shows it to a person (a live bar) or to a program (--json).
#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/progress/exit_meaning.h"
#include "tools/progress/progress_watch.h"

namespace {

// Ten minutes without any change in the record before giving up with status 2.
constexpr long kDefaultTimeoutSec = 600;
// Width used when standard output is not a terminal, or the terminal reports a width of 0.
constexpr int kDefaultColumns = 80;

void Usage(FILE* out) {
  fputs(
      "usage: update-progress [-j] [-n] [-t SECONDS] [-i MS] [-f PATH] [-m PATH] [-l PATH]\n"
      "Follows the updater's progress record until it says finished or failed.\n"
      "  -j, --json          one JSON object per change, for programs\n"
      "  -n, --new           ignore the record found at start (left by an earlier run)\n"
      "                      until it changes\n"
      "  -t, --timeout S     give up when nothing has changed for S seconds\n"
      "                      (default 600; 0 = never)\n"
      "  -i, --interval MS   poll interval in milliseconds (default 100)\n"
      "  -f, --file PATH     progress file (default /tmp/update.progress)\n"
      "  -m, --message PATH  user message file (default /tmp/update.message)\n"
      "  -l, --log PATH      update log (default /var/log/zetoupdate.log)\n"
      "  -h, --help          this text\n"
      "Exit status: 0 finished, 1 the update failed, 2 timed out, 64 usage error,\n"
      "130 or 143 interrupted.\n",
      out);
}

// Written only by the handlers and read by the main loop. g_stop keeps the signal number, so the
// exit status is 128 plus it: 130 for SIGINT, 143 for SIGTERM.
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_stop = 0;

void OnWinch(int) { g_resized = 1; }
void OnStop(int sig) { g_stop = sig; }

// Installs fn for sig with no extra signals blocked while it runs.
void Handle(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the pause (nanosleep) still ends at once
  sigaction(sig, &sa, nullptr);
}

// A failed ioctl, for example on a pipe, or a width of 0 falls back to 80 columns.
int TerminalColumns() {
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}

// A file that cannot be opened gives an empty string, since inserting from a stream buffer that is
// not open extracts nothing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits the milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
void Pause(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // a signal ends it early
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool onlyNew = false;
  long timeoutSec = kDefaultTimeoutSec;
  long intervalMs = 100;
  std::string file = "/tmp/update.progress";
  std::string message = "/tmp/update.message";
  std::string log = "/var/log/zetoupdate.log";

  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'},          {"new", no_argument, nullptr, 'n'},
      {"timeout", required_argument, nullptr, 't'}, {"interval", required_argument, nullptr, 'i'},
      {"file", required_argument, nullptr, 'f'},    {"message", required_argument, nullptr, 'm'},
      {"log", required_argument, nullptr, 'l'},     {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "jnt:i:f:m:l:h", kOptions, nullptr)) != -1) {
    char* end = nullptr;
    switch (c) {
      case 'j': json = true; break;
      case 'n': onlyNew = true; break;
      case 't':
        // strtol sets errno only on overflow, so it is cleared first. "10s" fails because end
        // stops at 's', an empty argument fails because nothing is parsed, and "-1" fails the sign
        // check.
        errno = 0;
        timeoutSec = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || timeoutSec < 0 || errno != 0) {
          fprintf(stderr, "update-progress: bad --timeout '%s': expected whole seconds, 0 or more\n", optarg);
          return 64;
        }
        break;
      case 'i':
        // No errno check is needed here: an overflow gives LONG_MAX or LONG_MIN, and both fail the
        // 1 to 60000 range.
        intervalMs = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || intervalMs < 1 || intervalMs > 60000) {
          fprintf(stderr, "update-progress: bad --interval '%s': expected 1 to 60000 ms\n", optarg);
          return 64;
        }
        break;
      case 'f': file = optarg; break;
      case 'm': message = optarg; break;
      case 'l': log = optarg; break;
      case 'h': Usage(stdout); return 0;
      default: Usage(stderr); return 64;
    }
  }
  // The tool takes no operands, so any word left after the options is a usage error.
  if (optind != argc) {
    Usage(stderr);
    return 64;
  }

  // The live line is drawn only on a terminal and never in JSON mode. Otherwise each change is
  // appended as a line of its own.
  const bool tty = !json && isatty(STDOUT_FILENO);
  int columns = tty ? TerminalColumns() : kDefaultColumns;
  Handle(SIGWINCH, OnWinch);
  Handle(SIGINT, OnStop);
  Handle(SIGTERM, OnStop);

  // The timeout counts from here until the first change, so a record that never appears still ends
  // the run.
  auto lastChange = std::chrono::steady_clock::now();
  std::optional<progress::Record> last;
  // With --new, the record present at start is remembered and hidden. If there is none, initial
  // stays empty and the first record that appears ends the skip.
  bool skipping = onlyNew;
  std::optional<progress::Record> initial = onlyNew ? progress::ReadRecordLocked(file) : std::nullopt;
  std::string shown;    // the live line on the terminal now
  std::string waitWhy;  // reason of the waiting line last printed (not a terminal)
  bool waitedOnce = false;

  // Redraws the live line in place; never wider than the terminal.
  auto draw = [&](const std::string& line) {
    // Repeated identical lines are not rewritten. Clearing shown forces the next draw.
    if (line == shown) return;
    // The carriage return goes to column 0 and the erase sequence clears to the end of the line,
    // so a shorter line leaves no old characters behind.
    printf("\r\033[K%s", line.c_str());
    fflush(stdout);
    shown = line;
  };

  for (;;) {
    // The newline ends the live line so that the message on standard error starts on its own line.
    if (g_stop) {
      if (tty && !shown.empty()) printf("\n");
      fprintf(stderr, "update-progress: interrupted\n");
      return 128 + g_stop;
    }
    if (g_resized) {
      g_resized = 0;
      columns = TerminalColumns();
      shown.clear();  // redraw at the new width
    }
    std::string why;
    std::optional<progress::Record> rec = progress::ReadRecordLocked(file, &why);
    // The skip ends at the first read that differs from the start record, including the record
    // disappearing.
    if (skipping && rec != initial) skipping = false;
    if (rec && skipping) why = "the record of an earlier run";

    if (rec && !skipping) {
      const progress::State st = progress::StateOf(*rec);
      // Whole records are compared, so rereading the same record does not reset the timeout.
      if (rec != last) {
        last = rec;
        lastChange = std::chrono::steady_clock::now();
        // Every other state goes down the failure path below.
        if (st == progress::State::kRunning || st == progress::State::kFinished) {
          if (json) {
            printf("%s\n", progress::Json(*rec, "").c_str());
          } else if (tty) {
            draw(progress::StatusLine(*rec, columns));
            // The newline leaves the finished bar on screen before the exit.
            if (st == progress::State::kFinished) printf("\n");
          } else {
            printf("%s\n", progress::Bar(*rec, 40).c_str());
          }
        } else {
          const std::string msg = progress::ReadUserMessage(message);
          // The update log is read only for a record with letter 'A' and value -21. Otherwise -1
          // is passed as the option error.
          const int optionError = rec->letter == 'A' && rec->value == -21
                                      ? progress::OptionErrorFromLog(ReadText(log))
                                      : -1;
          if (json) {
            printf("%s\n", progress::Json(*rec, msg, optionError).c_str());
          } else {
            const std::string text = progress::FailureText(*rec, msg, optionError);
            if (tty) {
              // The failure text replaces the live line and is wrapped to the terminal width.
              printf("\r\033[K%s\n", progress::Wrap(text, columns).c_str());
            } else {
              printf("%s\n", text.c_str());
            }
          }
        }
        fflush(stdout);
        // These exit statuses match the ones promised by the usage text.
        if (st == progress::State::kFinished) return 0;
        if (st == progress::State::kFailed) return 1;
      } else if (tty) {
        draw(progress::StatusLine(*rec, columns));  // after a resize or a waiting line
      }
    } else if (!json) {
      // No record to show (yet): say what the watcher waits for.
      if (tty) {
        draw(progress::WaitingLine(file, why, columns));
      } else if (!waitedOnce || why != waitWhy) {
        // A width of 1 << 20 (1048576) is passed instead of a terminal width.
        printf("%s\n", progress::WaitingLine(file, why, 1 << 20).c_str());
        fflush(stdout);
        waitedOnce = true;
        waitWhy = why;
      }
    }

    // With -t 5 and the default 100 ms interval, about 50 polls without a change end the run. A
    // value of 0 skips this check.
    if (timeoutSec > 0 && std::chrono::steady_clock::now() - lastChange >= std::chrono::seconds(timeoutSec)) {
      if (tty && !shown.empty()) printf("\n");
      fprintf(stderr, "update-progress: timed out: nothing changed for %ld s\n", timeoutSec);
      return 2;
    }
    Pause(intervalMs);
  }
}
