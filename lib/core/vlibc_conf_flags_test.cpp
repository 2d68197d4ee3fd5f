// Model flags and the dual-head and high-availability markers, on the
// simulated appliance. The flags are cached per process, so every case asks
// in a child of its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/core/vlibc_conf.h"
#include "sim/sim.h"

namespace {

// Runs fn in a forked child (fresh flag caches); answers its result 0..255.
int InChild(const std::function<int()>& fn) {
  // The parent never calls the flag functions, so each forked child starts with empty caches.
  pid_t pid = fork();
  // _exit skips the child's atexit handlers and stdio flushing; only the low 8 bits of fn's answer
  // reach the parent.
  if (pid == 0) _exit(fn());
  int status = 0;
  // -100 cannot be an exit status, so a failed fork or wait, or a child killed by a signal, never
  // matches an expected answer.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -100;
  return WEXITSTATUS(status);
}

// The marker files these tests look at; Prepare removes them all so a case cannot inherit one from
// the case before.
const char* const kMarkers[] = {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.ha.running", "/tmp/.ha.not.running",
                                "/tmp/ha_role_active"};

class ConfFlags : public zsim::ApplianceTest {
 protected:
  // A fresh state: no markers, these configuration files.
  void Prepare(const zsim::KeyValues& defaults, const zsim::KeyValues& info = {},
               const std::vector<std::string>& markers = {}) {
    for (const char* m : kMarkers) zsim::RemoveAll(m);
    // Both files are rewritten on each call, so keys from a previous case are gone.
    zsim::WriteFile("/etc.defaults/zetoinfo.conf", zsim::KeyValueText(defaults));
    zsim::WriteFile("/etc/zetoinfo.conf", zsim::KeyValueText(info));
    for (const auto& m : markers) zsim::WriteFile(m, "");
  }
};

TEST_F(ConfFlags, DualHeadMarkersAndConfiguration) {
  Boot();
  struct Case {
    const char* name;
    zsim::KeyValues defaults;
    std::vector<std::string> markers;
    int answer;
    bool dualMarker, notDualMarker;  // afterwards
  } cases[] = {
      {"not-dualhead marker beats the configuration", {{"support_dual_head", "yes"}}, {"/tmp/.not.dualhead"}, 0,
       false, true},
      {"dualhead marker alone", {}, {"/tmp/.dualhead"}, 1, true, false},
      {"yes in capitals creates the marker", {{"support_dual_head", "YES"}}, {}, 1, true, false},
      {"no", {{"support_dual_head", "no"}}, {}, 0, false, true},
      {"key absent", {{"other", "yes"}}, {}, 0, false, true},
  };
  // Each case reads the answer in a child and then looks at the markers the child left on disk.
  for (const auto& c : cases) {
    Prepare(c.defaults, {}, c.markers);
    EXPECT_EQ(c.answer, InChild([] { return VLIBCSupportDualHead(); })) << c.name;
    EXPECT_EQ(c.dualMarker, zsim::Exists("/tmp/.dualhead")) << c.name;
    EXPECT_EQ(c.notDualMarker, zsim::Exists("/tmp/.not.dualhead")) << c.name;
  }
  // Any kind of file counts as the marker.
  Prepare({});
  // A directory at the marker path makes the answer 1 even with no configuration.
  zsim::MakeDirs("/tmp/.dualhead");
  EXPECT_EQ(1, InChild([] { return VLIBCSupportDualHead(); }));
}

TEST_F(ConfFlags, DualHeadIsCachedInTheProcess) {
  Boot();
  Prepare({{"support_dual_head", "yes"}});
  // 11 means both calls in the same child gave 1: the answer is cached, although the markers were
  // flipped to "not dual head" in between.
  EXPECT_EQ(11, InChild([] {
              const int first = VLIBCSupportDualHead();
              zsim::RemoveAll("/tmp/.dualhead");
              zsim::WriteFile("/tmp/.not.dualhead", "");
              return first * 10 + VLIBCSupportDualHead();
            }));
  // A later process trusts the marker left behind.
  EXPECT_EQ(0, InChild([] { return VLIBCSupportDualHead(); }));
}

TEST_F(ConfFlags, ModelFlagsAndTheirLetterCase) {
  Boot();
  using Fn = int (*)();
  struct Case {
    const char* key;
    const char* value;
    Fn fn;
    int answer;
  } cases[] = {
      {"plugbox", "yes", VLIBCIsPlugbox, 1},        {"plugbox", "Yes", VLIBCIsPlugbox, 1},
      {"plugbox", "no", VLIBCIsPlugbox, 0},         {"plugbox", nullptr, VLIBCIsPlugbox, 0},
      {"supportraid", "YES", VLIBCSupportRaid, 1},  {"supportraid", "yess", VLIBCSupportRaid, 0},
      {"supportraid", nullptr, VLIBCSupportRaid, 0}, {"supportuart2", "yes", VLIBCSupportUart2, 1},
      {"supportuart2", "YES", VLIBCSupportUart2, 0}, {"supportuart2", "Yes", VLIBCSupportUart2, 0},
      {"supportuart2", nullptr, VLIBCSupportUart2, 0},
  };
  for (const auto& c : cases) {
    zsim::KeyValues kv = {{"unrelated", "yes"}};
    // A null value leaves the key out, for the "absent" cases.
    if (c.value) kv[c.key] = c.value;
    Prepare(kv);
    EXPECT_EQ(c.answer, InChild(c.fn)) << c.key << "=" << (c.value ? c.value : "(absent)");
  }
  // Read once: a change of the file is not seen by the same process.
  Prepare({{"supportraid", "yes"}, {"plugbox", "yes"}, {"supportuart2", "yes"}});
  EXPECT_EQ(111, InChild([] {
              // Each flag is one decimal digit of the result, so 111 means all three read yes.
              const int first = VLIBCSupportRaid() * 100 + VLIBCIsPlugbox() * 10 + VLIBCSupportUart2();
              // Emptying the file after the first reads must not change the answers within this
              // process.
              zsim::WriteFile("/etc.defaults/zetoinfo.conf", "");
              const int second = VLIBCSupportRaid() * 100 + VLIBCIsPlugbox() * 10 + VLIBCSupportUart2();
              // 0 marks a mismatch; the result is 111 only when both readings agree and all three
              // are 1.
              return first == second ? first : 0;
            }));
}

TEST_F(ConfFlags, HighAvailability) {
  Boot();
  struct Case {
    const char* name;
    zsim::KeyValues defaults, info;
    std::vector<std::string> markers;
    int running, active;
    bool notRunningMarker;  // afterwards
  } cases[] = {
      {"supported but not run", {{"support_ha", "yes"}}, {}, {}, 0, 0, true},
      {"supported and run", {{"support_ha", "yes"}}, {{"runha", "YES"}}, {}, 1, 0, false},
      {"supported, run, active", {{"support_ha", "yes"}}, {{"runha", "yes"}}, {"/tmp/ha_role_active"}, 1, 1, false},
      {"running marker", {}, {}, {"/tmp/.ha.running", "/tmp/ha_role_active"}, 1, 1, false},
      {"not-running marker beats the configuration", {{"support_ha", "yes"}}, {{"runha", "yes"}},
       {"/tmp/.ha.not.running", "/tmp/ha_role_active"}, 0, 0, true},
      {"active marker without HA", {}, {}, {"/tmp/ha_role_active"}, 0, 0, true},
  };
  for (const auto& c : cases) {
    Prepare(c.defaults, c.info, c.markers);
    // Running and active are each asked in a fresh child, so neither answer is cached from the
    // other call.
    EXPECT_EQ(c.running, InChild([] { return VLIBCHaIsRunning(); })) << c.name;
    EXPECT_EQ(c.notRunningMarker, zsim::Exists("/tmp/.ha.not.running")) << c.name;
    // When a case gives no markers, asking must not create the running marker.
    EXPECT_FALSE(zsim::Exists("/tmp/.ha.running") && c.markers.empty()) << c.name;
    // Active is asked after running, so any not-running marker the first child wrote is present
    // for the second.
    EXPECT_EQ(c.active, InChild([] { return VLIBCHaIsActive(); })) << c.name;
  }
  // A directory is not a marker: the configuration decides.
  Prepare({{"support_ha", "yes"}}, {{"runha", "yes"}});
  zsim::MakeDirs("/tmp/.ha.not.running");
  EXPECT_EQ(1, InChild([] { return VLIBCHaIsRunning(); }));
  // Once the not-running marker exists, the configuration is not read again.
  Prepare({{"support_ha", "yes"}});
  // This child finds no runha and so leaves the not-running marker behind.
  EXPECT_EQ(0, InChild([] { return VLIBCHaIsRunning(); }));
  // runha is turned on afterwards, yet the next child still answers 0 because of the marker.
  zsim::WriteFile("/etc/zetoinfo.conf", zsim::KeyValueText({{"runha", "yes"}}));
  EXPECT_EQ(0, InChild([] { return VLIBCHaIsRunning(); }));
}

}  // namespace
