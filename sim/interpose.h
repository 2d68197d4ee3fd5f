// Files the device stand-ins of the simulated appliance share with the
// simulator (all under the appliance's "/.zetosim").
#pragma once

#include <cstdint>

namespace zsim::state {

inline constexpr char kDir[] = "/.zetosim";
// Decimal answers of the two BIOS requests, read at every request.
inline constexpr char kBiosModel[] = "/.zetosim/bios_model";
inline constexpr char kBiosCommandResult[] = "/.zetosim/bios_command_result";
// Every request on /dev/zetobios: frames of {u32 request, u32 length, bytes}.
inline constexpr char kBiosLog[] = "/.zetosim/bios.log";
// The progress file's head at each release of an exclusive flock on it:
// frames of {u32 length, i64 CLOCK_MONOTONIC ns, bytes}.
inline constexpr char kProgressLog[] = "/.zetosim/progress.log";

// Stop point for power-cut drivers: "<record prefix> <n>", e.g. "P:30: 1".
// The process that releases the lock on the n-th progress record starting
// with the prefix stops itself (SIGSTOP) right after the release, so that
// a driver can kill it exactly there.
inline constexpr char kStopAt[] = "/.zetosim/stop_at";

// Stop point at a program's start for power-cut drivers: "<command name>
// <text in its command line> <n>", e.g. "cp zetob@ckup 2". The n-th program
// of the appliance started with that name and text writes its pid to
// kStopped and stops itself (SIGSTOP) before it runs; kStopExecCount counts
// the matches so far (one byte each).
inline constexpr char kStopExec[] = "/.zetosim/stop_exec";
inline constexpr char kStopExecCount[] = "/.zetosim/stop_exec.count";
inline constexpr char kStopped[] = "/.zetosim/stopped";

// While kFdWatch exists, every program started in the appliance appends a
// line "<pid> <command line>\t-" to kFdLog, then one line per descriptor it
// inherited (3 and above): "<pid> <command line>\t<fd> <target>".
inline constexpr char kFdWatch[] = "/.zetosim/fd_watch";
inline constexpr char kFdLog[] = "/.zetosim/fd.log";

inline constexpr char kBiosDevice[] = "/dev/zetobios";
inline constexpr char kProgressFile[] = "/tmp/update.progress";

inline constexpr unsigned long kBiosModelQuery = 0xC0044BDAUL;
inline constexpr unsigned long kBiosCommand = 0xC0904B01UL;
inline constexpr std::uint32_t kBiosRecordSize = 144;
inline constexpr std::uint32_t kProgressHeadMax = 64;

}  // namespace zsim::state

// Pulls the stand-ins into a program linked statically against the simulator.
extern "C" int zsim_interpose_linked(void);
