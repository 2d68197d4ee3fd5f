/*
 * Reads the updater's progress record from its file and renders it as terminal text or as JSON.
 * ReadRecordLocked opens the file with checks, takes a shared flock, and hands the head of the
 * file to ParseRecord. StateOf, Percent and PhaseName then classify the Record, and StatusLine
 * with Bar, WaitingLine, FailureText with Wrap, and Json turn it into output. For a failed record,
 * FailureMeaning looks up the negated value with ExitMeaning, using the update-log verdict
 * optionError to settle the ambiguous A -21. Every terminal line is kept to columns - 1
 * characters, so a redraw does not wrap.
 */
#include "tools/progress/progress_watch.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "lib/core/vlibc_keyvalue.h"
#include "tools/progress/exit_meaning.h"

namespace progress {

namespace {

// R and S always count as 100; any other value is clamped to 0..100, so a failed record such as C
// -26 draws as 0%.
int Percent(const Record& r) {
  if (r.letter == 'R' || r.letter == 'S') return 100;
  return r.value < 0 ? 0 : (r.value > 100 ? 100 : r.value);
}

// Longest phase name: the suffix keeps one width so the bar does not jump.
constexpr int kPhaseWidth = 14;  // "boot partition"
// "[" bar "] " "100%" "  " phase
constexpr int kLineExtra = 1 + 2 + 4 + 2 + kPhaseWidth;
// Below ten bar cells StatusLine drops the bar, the same minimum Bar enforces on its width.
constexpr int kMinBar = 10;

// Keeps at most columns - 1 characters; columns of 1 or less give an empty string.
std::string Cut(const std::string& s, int columns) {
  const size_t max = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  return s.size() > max ? s.substr(0, max) : s;
}

// What the code of a failed record means.
std::string FailureMeaning(const Record& r, int optionError) {
  // A failed record holds the negated exit status, so A -21 gives code 21.
  const int code = -r.value;
  // Only A -21 is ambiguous. optionError 1 names the option error alone, -1 gives both readings,
  // and 0 falls through to the plain phase-A meaning.
  if (r.letter == 'A' && code == 21) {
    if (optionError == 1) {
      return "invalid option: the updater ended with 255, which leaves the record A -21";
    }
    if (optionError == -1) {
      return ExitMeaning(21, 'A') + "; or an invalid option (the updater then ends with 255, and "
                                    "the record is A -21 as well)";
    }
  }
  const std::string m = ExitMeaning(code, r.letter);
  // The letter selects among phase rows; C, R and S have none for 16 or 21 and so get the combined
  // text.
  return m.empty() ? "not an exit status of the updater" : m;
}

}  // namespace

// "S:0:" is the shortest whole record, hence the four-character minimum. Digits accumulate in a
// long long and fail once the magnitude passes INT_MAX, so "P:99999999999:" is refused without
// overflow. The value must be followed by ':' inside the text, so a record cut short ("P:10") is
// refused rather than misread.
std::optional<Record> ParseRecord(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  char letter = text[0];
  if (letter != 'A' && letter != 'P' && letter != 'C' && letter != 'R' && letter != 'S') {
    return std::nullopt;
  }
  if (text[1] != ':') return std::nullopt;
  size_t i = 2;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  size_t digits = 0;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return std::nullopt;
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= text.size() || text[i] != ':') return std::nullopt;
  Record r;
  r.letter = letter;
  r.value = static_cast<int>(negative ? -value : value);
  return r;
}

const char* PhaseName(char letter) {
  switch (letter) {
    case 'A': return "analysis";
    case 'P': return "boot partition";
    case 'C': return "post-action";
    case 'R':
    case 'S': return "finished";
    default: return "unknown";
  }
}

// A negative value is checked first, so it means failure under any letter; R -2 is failed, not
// finished.
State StateOf(const Record& r) {
  if (r.value < 0) return State::kFailed;
  if (r.letter == 'R' || r.letter == 'S') return State::kFinished;
  return State::kRunning;
}

std::string ReadUserMessage(const std::string& path) {
  char buf[1024] = {};
  // buf starts zeroed and the call is bounded by sizeof buf.
  int n = VLIBCFileGetKeyValue(path.c_str(), "extramsg", buf, sizeof buf, 0);
  // A result of zero or below means no message and gives "".
  if (n <= 0) return "";
  return buf;
}

std::optional<Record> ReadRecordLocked(const std::string& path, std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<Record> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // The file lives in /tmp: a link is not followed and a FIFO is not waited on.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail("no such file");
    if (errno == ELOOP) return fail("a symbolic link, not followed");
    return fail("cannot be opened");
  }
  struct stat st;
  // fstat on the open descriptor checks the very file that will be read; a FIFO or device is
  // refused here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("not a regular file");
  }
  // Only when running as root, a file not owned by root is refused.
  if (geteuid() == 0 && st.st_uid != 0) {
    close(fd);
    return fail("owned by another user, not trusted");
  }
  // The writer never holds its lock for long; wait up to about a second.
  bool locked = false;
  // Up to 1000 non-blocking attempts 1 ms apart. EWOULDBLOCK and EINTR retry, while any other
  // error stops at once and is reported as a held lock.
  for (int i = 0; i < 1000; ++i) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!locked) {
    close(fd);
    return fail("locked by another program");
  }
  char buf[64];
  // Only the first 64 bytes at offset 0 are read: the record sits at the head, and the rest is
  // padding or the tail of an older, longer record.
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  // The lock is released right after the read; parsing works on the private copy in buf.
  flock(fd, LOCK_UN);
  close(fd);
  // Covers both a failed read and an empty file.
  if (n <= 0) return fail("empty");
  std::optional<Record> r = ParseRecord(std::string_view(buf, static_cast<size_t>(n)));
  if (!r) return fail("no progress record in it");
  return r;
}

// A width below 10 is raised to 10, and filled rounds down: 50% of 10 gives five '#' and five '.'.
// "%3d%%" is four characters for 0..100, so the phase name always starts at the same column.
std::string Bar(const Record& r, int width) {
  const int pct = Percent(r);
  if (width < 10) width = 10;
  int filled = pct * width / 100;
  std::string out = "[";
  out.append(static_cast<size_t>(filled), '#');
  out.append(static_cast<size_t>(width - filled), '.');
  out += "] ";
  char num[16];
  snprintf(num, sizeof num, "%3d%%", pct);
  out += num;
  out += "  ";
  out += PhaseName(r.letter);
  return out;
}

std::string StatusLine(const Record& r, int columns) {
  // The bar gets what the fixed parts leave: 40 columns give 40 - 1 - 23 = 16, and a line of
  // 1+16+2+4+2+14 = 39 for "boot partition". At 33 columns the bar would be 9, so only " 60%  boot
  // partition" is shown, cut to columns - 1.
  const int bar = columns - 1 - kLineExtra;
  if (bar < kMinBar) {
    char num[16];
    snprintf(num, sizeof num, "%3d%%", Percent(r));
    return Cut(std::string(num) + "  " + PhaseName(r.letter), columns);
  }
  return Bar(r, bar);
}

std::string WaitingLine(const std::string& path, const std::string& why, int columns) {
  const size_t max = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  std::string line = "waiting for " + path;
  // The reason is added only if the whole line with " (why)" fits. At 40 columns, "waiting for
  // /tmp/update.progress" (32) plus "no such file" needs 47 > 39, so the reason is dropped.
  if (!why.empty() && line.size() + why.size() + 3 <= max) return line + " (" + why + ")";
  if (line.size() <= max) return line;
  // Keep the end of the path, which names the file.
  const std::string head = "waiting for ...";
  // With at most 15 characters allowed even the prefix does not fit, so the line is simply cut.
  if (max <= head.size()) return Cut(line, columns);
  // Here line exceeds max, so path is longer than max - 15 and the start index cannot underflow;
  // at 40 columns the last 24 characters of the path remain.
  return head + path.substr(path.size() - (max - head.size()));
}

std::string FailureText(const Record& r, const std::string& message, int optionError) {
  // R and S are finished phases, so a failure there is placed after the update rather than in a
  // phase.
  std::string where = r.letter == 'R' || r.letter == 'S' ? std::string("FAILED after the update")
                                                         : std::string("FAILED in ") + PhaseName(r.letter);
  std::string text;
  // An option error has no code of its own worth showing, so the code is left out of the text.
  if (r.letter == 'A' && r.value == -21 && optionError == 1) {
    text = where + ": " + FailureMeaning(r, optionError);
  } else {
    text = where + ", code " + std::to_string(-r.value) + ": " + FailureMeaning(r, optionError);
  }
  if (!message.empty()) text += "\n" + message;
  return text;
}

// Each '\n' is a hard break and is kept, and runs of blanks collapse to one. A line never exceeds
// max, which is columns - 1, or 1 for columns of 2 or less. Example with "abcdefghij klm" at 5
// columns (max 4): the long word is cut into "abcd" and "efgh", leaving "ij". Then "klm" goes on
// its own line, since 2 + 1 + 3 > 4.
std::string Wrap(const std::string& text, int columns) {
  const size_t max = columns > 2 ? static_cast<size_t>(columns - 1) : 1;
  std::string out;
  size_t start = 0;
  // Using <= lets a text ending in '\n' still add its final empty line before the loop stops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string line;
    size_t i = 0;
    while (i < para.size()) {
      while (i < para.size() && para[i] == ' ') ++i;
      size_t j = para.find(' ', i);
      std::string word = para.substr(i, j == std::string::npos ? std::string::npos : j - i);
      i = j == std::string::npos ? para.size() : j;
      // A paragraph ending in blanks leaves an empty last word, which is skipped.
      if (word.empty()) continue;
      while (word.size() > max) {  // a word wider than the terminal is cut
        if (!line.empty()) {
          out += line + "\n";
          line.clear();
        }
        out += word.substr(0, max) + "\n";
        word = word.substr(max);
      }
      if (!line.empty() && line.size() + 1 + word.size() > max) {
        out += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    out += line;
    if (nl == std::string::npos) break;
    out += "\n";
    start = nl + 1;
  }
  return out;
}

// A failed record carries code, meaning and message. Any other carries percent: 100 for R and S,
// otherwise the record's value as written.
std::string Json(const Record& r, const std::string& message, int optionError) {
  json_object* o = json_object_new_object();
  char letter[2] = {r.letter, 0};
  json_object_object_add(o, "letter", json_object_new_string(letter));
  json_object_object_add(o, "phase", json_object_new_string(PhaseName(r.letter)));
  State s = StateOf(r);
  const char* state = s == State::kFailed ? "failed" : s == State::kFinished ? "finished" : "running";
  json_object_object_add(o, "state", json_object_new_string(state));
  if (s == State::kFailed) {
    json_object_object_add(o, "code", json_object_new_int(-r.value));
    json_object_object_add(o, "meaning", json_object_new_string(FailureMeaning(r, optionError).c_str()));
    json_object_object_add(o, "message", json_object_new_string(message.c_str()));
  } else {
    json_object_object_add(o, "percent", json_object_new_int(s == State::kFinished ? 100 : r.value));
  }
  // The string json-c returns belongs to the object, so it is copied into out before
  // json_object_put frees the object.
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return out;
}

}  // namespace progress
