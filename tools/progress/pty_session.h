// For tests: a program run on a pseudo-terminal of a chosen size, as a
// person would see it in a terminal window of that size.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace ptytest {

class PtySession {
 public:
  // Starts argv[0] (a path) with its standard input, output and error on
  // the terminal; the terminal is its controlling terminal, so a resize
  // sends it SIGWINCH.
  PtySession(const std::vector<std::string>& argv, int columns, int rows = 24) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }

  // Types text on the terminal ("\x03" is Ctrl-C: SIGINT to the program's
  // process group).
  void Send(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  void Resize(int columns, int rows = 24) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH
  }

  // Reads until needle appears in what was written after offset `from`
  // (true), or until the program closes the terminal or the time is up.
  bool WaitFor(const std::string& needle, int timeoutMs, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out_.find(needle, from) == std::string::npos) {
      if (!ReadSome(end)) return out_.find(needle, from) != std::string::npos;
    }
    return true;
  }

  // Reads everything until the program ends; its wait status, or -1 when
  // it was still running at the timeout (it is then killed).
  int Finish(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadSome(end)) {
    }
    if (std::chrono::steady_clock::now() >= end && waitpid(pid_, &status_, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      return -1;
    }
    if (!exited_) waitpid(pid_, &status_, 0);
    exited_ = true;
    return status_;
  }

  const std::string& Output() const { return out_; }

  // What each redraw left on a line: the output cut at carriage returns and
  // newlines, with the terminal's control sequences removed, empty pieces
  // dropped.
  std::vector<std::string> Lines(size_t from = 0) const {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = from; i < out_.size(); ++i) {
      const char c = out_[i];
      if (c == '\033' && i + 1 < out_.size() && out_[i + 1] == '[') {
        i += 2;
        while (i < out_.size() && !(out_[i] >= '@' && out_[i] <= '~')) ++i;
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (!cur.empty()) lines.push_back(cur);
        cur.clear();
        continue;
      }
      cur += c;
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
  }

 private:
  // One read with a deadline; false at the end of output or the deadline.
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t got = read(master_, buf, sizeof buf);
    if (got <= 0) return false;  // EIO: the program closed the terminal
    out_.append(buf, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string out_;
};

}  // namespace ptytest
