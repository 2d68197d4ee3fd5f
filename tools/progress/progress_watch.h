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
// nullopt when the file is missing, is not a regular file (a link is not
// followed, a FIFO not waited on), belongs to another user while this
// program runs as root, cannot be locked within about a second, or holds no
// whole record; *why (when given) then says which, in a few words.
std::optional<Record> ReadRecordLocked(const std::string& path, std::string* why = nullptr);

// A text bar for a terminal: "[#####.....]  50%  boot partition".
std::string Bar(const Record& r, int width);

// The live line for a terminal of this many columns: the bar as wide as
// fits, never more than columns - 1 characters (so that a redraw never
// wraps); on a very narrow terminal the bar is left out.
std::string StatusLine(const Record& r, int columns);

// "waiting for <path> (<why>)", cut to columns - 1 characters (the reason
// goes first, then the start of the path).
std::string WaitingLine(const std::string& path, const std::string& why, int columns);

// The text of a failed record: "FAILED in boot partition, code 21: <what
// the code means>", then the user message on a line of its own when there
// is one. optionError is OptionErrorFromLog of the update log (A -21 is
// also what an option error leaves).
std::string FailureText(const Record& r, const std::string& message, int optionError);

// Breaks text into lines of at most columns - 1 characters at blanks
// (a word longer than that is cut).
std::string Wrap(const std::string& text, int columns);

// One JSON object (one line, no newline) describing a record. A failure
// carries the code, the meaning of the code and the user message.
std::string Json(const Record& r, const std::string& message, int optionError = -1);

}  // namespace progress
