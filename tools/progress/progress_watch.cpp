#include "tools/progress/progress_watch.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "lib/core/vlibc_keyvalue.h"

namespace progress {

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

State StateOf(const Record& r) {
  if (r.value < 0) return State::kFailed;
  if (r.letter == 'R' || r.letter == 'S') return State::kFinished;
  return State::kRunning;
}

std::string ReadUserMessage(const std::string& path) {
  char buf[1024] = {};
  int n = VLIBCFileGetKeyValue(path.c_str(), "extramsg", buf, sizeof buf, 0);
  if (n <= 0) return "";
  return buf;
}

std::optional<Record> ReadRecordLocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The writer never holds its lock for long; wait up to about a second.
  bool locked = false;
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
    return std::nullopt;
  }
  char buf[64];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  flock(fd, LOCK_UN);
  close(fd);
  if (n <= 0) return std::nullopt;
  return ParseRecord(std::string_view(buf, static_cast<size_t>(n)));
}

std::string Bar(const Record& r, int width) {
  int pct;
  if (r.letter == 'R' || r.letter == 'S') {
    pct = 100;
  } else {
    pct = r.value < 0 ? 0 : (r.value > 100 ? 100 : r.value);
  }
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

std::string Json(const Record& r, const std::string& message) {
  json_object* o = json_object_new_object();
  char letter[2] = {r.letter, 0};
  json_object_object_add(o, "letter", json_object_new_string(letter));
  json_object_object_add(o, "phase", json_object_new_string(PhaseName(r.letter)));
  State s = StateOf(r);
  const char* state = s == State::kFailed ? "failed" : s == State::kFinished ? "finished" : "running";
  json_object_object_add(o, "state", json_object_new_string(state));
  if (s == State::kFailed) {
    json_object_object_add(o, "code", json_object_new_int(-r.value));
    json_object_object_add(o, "message", json_object_new_string(message.c_str()));
  } else {
    json_object_object_add(o, "percent", json_object_new_int(s == State::kFinished ? 100 : r.value));
  }
  std::string out = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return out;
}

}  // namespace progress
