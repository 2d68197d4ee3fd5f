// Reading and presenting the updater's progress record for people and for
// programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace progress {

// One progress record: phase letter and value ("P:60:      ").
struct Record {
  char letter = 0;
  int value = 0;
  bool operator==(const Record&) const = default;
};

enum class State { kRunning, kFinished, kFailed };

// Parses the head of the progress file: a letter of A, P, C, R, S, ":", a
// decimal value with optional minus sign, ":". Whatever follows (padding,
// remains of a longer earlier record) is ignored. nullopt when the text does
// not start with a whole record.
std::optional<Record> ParseRecord(std::string_view text);

// "analysis", "boot partition", "post-action", "finished".
const char* PhaseName(char letter);

State StateOf(const Record& r);

// The "extramsg" value of the user message file, or "" when there is none.
std::string ReadUserMessage(const std::string& path);

// Reads the record under a shared flock so that a record being written by
// the updater (under an exclusive flock) is never seen half-written.
// nullopt when the file is missing, cannot be locked within about a second,
// or holds no whole record.
std::optional<Record> ReadRecordLocked(const std::string& path);

// A text bar for a terminal: "[#####.....]  50%  boot partition".
std::string Bar(const Record& r, int width);

// One JSON object (one line, no newline) describing a record.
std::string Json(const Record& r, const std::string& message);

}  // namespace progress
