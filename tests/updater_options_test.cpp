// The updater's start-up on the simulated appliance: exit statuses, the
// progress record of a refused command line, the start lines, -h, the
// settings made from the options, network-install detection and dispatch.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/vlibc_keyvalue.h"
#include "sim/sim.h"
#include "updater/updater.h"
#include "updater/updater_settings.h"
#include "updater/updater_usage_golden.h"

namespace {

constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/zetoupdate.log";
constexpr char kNcqScript[] = "/usr/zeto/etc/rc.d/J30DisableNCQ.sh";

const std::vector<std::string>& kUsageLines = kUpdaterUsageGolden;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class UpdaterStart : public zsim::ApplianceTest {
 protected:
  zsim::RunResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {zsim::kSimUpdater};
    argv.insert(argv.end(), args.begin(), args.end());
    zsim::RunOptions options;
    options.timeoutSeconds = 60;
    zsim::RunResult r = Sim().Run(argv, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    return r;
  }

  // The start line in syslog (LOG_ERR, unit and line first) since the last
  // ClearSyslog, and the time-stamped start entries of the update log, one
  // per run.
  void ExpectStartLines(size_t runs = 1, size_t syslogged = 1) {
    size_t starts = 0;
    for (const zsim::SyslogLine& l : Sim().Syslog()) {
      if (l.text.find("Start of the updater...") == std::string::npos) continue;
      ++starts;
      EXPECT_EQ(l.priority, LOG_ERR);
      EXPECT_EQ(l.text.rfind("updater:", 0), 0u) << l.text;
    }
    EXPECT_EQ(starts, syslogged);
    const std::vector<std::string> log = Lines(zsim::ReadFile(kUpdateLog).value_or(""));
    ASSERT_EQ(log.size(), runs);
    for (const std::string& line : log) {
      EXPECT_EQ(line.find('\t'), 19u) << line;
      EXPECT_EQ(line.substr(20), "Start of the update...");
    }
  }
};

TEST_F(UpdaterStart, HookTypeInCapitalsEndsWith255AndProgressA21) {
  Boot();
  zsim::RunResult r = Run({"-k", "PRE"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(zsim::ReadFile(kProgress), "A:-21:      ");
  EXPECT_TRUE(Sim().SyslogContains("updater: invalid option for -k [pre/post]"));
  ExpectStartLines();
}

TEST_F(UpdaterStart, RefusedCommandLinesEndWith255AndProgressA21) {
  Boot();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-z"}, "updater: invalid option [?]"},
      {{"-v"}, "updater: invalid option [?]"},  // argument missing
      {{"-x", "-q", "-h"}, "updater: invalid option [?]"},
      {{"-k", "post2"}, "updater: invalid option for -k [pre/post]"},
      {{"-k", ""}, "updater: invalid option for -k [pre/post]"},
  };
  for (const auto& c : cases) {
    zsim::WriteFile(kProgress, "P:100:      ");
    Sim().ClearSyslog();
    zsim::RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 255) << c.args[0];
    // Written over the head of the earlier, equally long record.
    EXPECT_EQ(zsim::ReadFile(kProgress), "A:-21:      ") << c.args[0];
    EXPECT_TRUE(Sim().SyslogContains(c.message)) << c.args[0];
  }
}

TEST_F(UpdaterStart, HelpPrintsBannerAndUsageAndTouchesNothingElse) {
  Boot();
  const std::vector<std::vector<std::string>> helps = {{"-h"}, {"-x", "-h"}, {"-h", "-x"}, {"-h", "-z"}};
  for (const auto& args : helps) {
    Sim().ClearSyslog();
    zsim::RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(out.size(), 10u) << r.out;
    EXPECT_EQ(out[0].size(), 59u);
    EXPECT_EQ(out[0].substr(19, 4), "2017");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), kUsageLines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Sim().SyslogTexts().size(), 1u);  // the start line only
    EXPECT_TRUE(Sim().SyslogContains("Start of the updater..."));
  }
  ExpectStartLines(helps.size(), 1);
  EXPECT_FALSE(zsim::Exists(kProgress));
}

TEST_F(UpdaterStart, OnDiskCheckRefusedOnRunningSystem) {
  Boot();  // "/initrd" present
  zsim::RunResult r = Run({"-d", "/volume1"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(Sim().SyslogContains("Bad parameters: is network install: 0"));
  EXPECT_FALSE(zsim::Exists(kProgress));
  ExpectStartLines();
}

// The settings are observed in this process: UPDTMain runs on the appliance
// (reading its eMMC flag) and ends at the -h that closes each command line.
class UpdaterSettings : public zsim::ApplianceTest {
 protected:
  int Main(std::vector<std::string> words) {
    words.insert(words.begin(), "/volume1/upd@te/updater");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return UPDTMain(static_cast<int>(words.size()), argv.data());
  }
};

TEST_F(UpdaterSettings, GroupUpdateOnEmmcBootUsesTmp) {
  Config().defaultsInfo = {{"support_emmc_boot", "yes"}};
  Boot();
  ASSERT_EQ(Main({"-v", "/volume2", "-g", "-h"}), 0);
  EXPECT_TRUE(g_updtSettings.blEmmcBoot);
  EXPECT_STREQ(g_updtSettings.szVolume, "/tmp");
  ASSERT_EQ(Main({"-g", "-v", "/volume2", "-h"}), 0);
  EXPECT_STREQ(g_updtSettings.szVolume, "/volume2");
}

TEST_F(UpdaterSettings, GroupUpdateWithoutEmmcBootKeepsVolume) {
  Config().defaultsInfo = {{"support_emmc_boot", "no"}};
  Boot();
  ASSERT_EQ(Main({"-v", "/volume2", "-g", "-h"}), 0);
  EXPECT_FALSE(g_updtSettings.blEmmcBoot);
  EXPECT_STREQ(g_updtSettings.szVolume, "/volume2");
  ASSERT_EQ(Main({"-g", "-v", "/volume2", "-h"}), 0);
  EXPECT_STREQ(g_updtSettings.szVolume, "/volume2");
}

TEST_F(UpdaterSettings, TextsCutAndLanguageKeptWhenEmpty) {
  Boot();
  const std::string longVolume = "/volume1/" + std::string(60, 'v');
  ASSERT_EQ(Main({"-l", "portuguese", "-v", longVolume, "-h"}), 0);
  EXPECT_STREQ(g_updtSettings.szLang, "portugu");
  EXPECT_EQ(std::string(g_updtSettings.szVolume), longVolume.substr(0, 31));
  EXPECT_STREQ(g_updtSettings.szInvokedAs, "/volume1/upd@te/updater");
  ASSERT_EQ(Main({"-l", "", "-h"}), 0);
  EXPECT_STREQ(g_updtSettings.szLang, "enu");
}

// Dispatch. The run taken is told by the trace each run leaves on this
// bare appliance: the update sequence ends with its outcome line in the
// update log; the on-disk check finds no root partition to mount; the
// recover check finds no boot images under /mnt; the compatibility check
// finds no strings file next to /sim/bin/updater; the hooks of this release
// end with 0 and log nothing beyond the start line.
class UpdaterDispatchRun : public UpdaterStart {
 protected:
  std::string RunTaken(const zsim::RunResult& r) {
    if (Sim().SyslogContains("fail to mount root partition at /tmpRoot")) return "on-disk check";
    if (Sim().SyslogContains("fail to verify recover patch at /mnt/.zeto/patch")) return "recover check";
    if (Sim().SyslogContains("Failed to get strings!")) return "compatibility check";
    const std::string log = zsim::ReadFile(kUpdateLog).value_or("");
    if (log.find("Failed to accomplish the update!") != std::string::npos ||
        log.find("Congratulations!!") != std::string::npos) {
      return "update sequence";
    }
    if (r.exitCode == 0 && Sim().SyslogTexts().size() == 1) return "hooks";
    std::string texts;
    for (const std::string& t : Sim().SyslogTexts()) texts += "\n  " + t;
    return "unknown (exit " + std::to_string(r.exitCode) + ")" + texts;
  }

  void ExpectRun(const std::vector<std::string>& args, const std::string& run) {
    zsim::RemoveAll(kProgress);
    zsim::RemoveAll(kUpdateLog);
    Sim().ClearSyslog();
    zsim::RunResult r = Run(args);
    const std::string what = args.empty() ? "(no options)" : args[0] + " ...";
    EXPECT_EQ(RunTaken(r), run) << what;
    EXPECT_FALSE(Sim().SyslogContains("Bad parameters")) << what;
    EXPECT_FALSE(Sim().SyslogContains("invalid option")) << what;
    // Only the update sequence writes progress records.
    if (run != "update sequence") {
      EXPECT_FALSE(zsim::Exists(kProgress)) << what;
    }
  }
};

TEST_F(UpdaterDispatchRun, RunningSystem) {
  // A build above every hook of this release: the hooks run nothing.
  Config().version = {{"majorversion", "6"}, {"minorversion", "2"}, {"buildnumber", "99999"}};
  Boot();
  ExpectRun({}, "update sequence");
  ExpectRun({"-a", "/mnt", "-p", "-k", "pre"}, "recover check");
  ExpectRun({"-p", "-k", "pre"}, "compatibility check");
  ExpectRun({"-k", "pre"}, "hooks");
  ExpectRun({"-k", "post"}, "hooks");
}

TEST_F(UpdaterDispatchRun, FactoryAndBiosRunAtOnce) {
  Boot();
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-v", "/volume2", "-f", "/tmp/none"}},
      {{"-f", "/tmp/none", "-z"}},  // options after -f are never read
      {{"-b", "/tmp/none", "-k", "PRE"}},
  };
  for (const auto& c : cases) {
    Sim().ClearSyslog();
    zsim::RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 3) << c.args[0];  // the mode could not enter the directory
    EXPECT_TRUE(Sim().SyslogContains("fail to chdir, errno = 2, No such file or directory"));
    EXPECT_FALSE(Sim().SyslogContains("invalid option"));
    EXPECT_FALSE(zsim::Exists(kProgress));
  }
}

TEST_F(UpdaterDispatchRun, NetworkInstall) {
  Config().initrd = false;
  Boot();
  ExpectRun({"-d", "/volume1", "-a", "/mnt"}, "on-disk check");
  ExpectRun({"-d", "/volume1"}, "on-disk check");
  ExpectRun({"-a", "/mnt", "-p"}, "recover check");
  ExpectRun({"-p"}, "update sequence");
  ExpectRun({"-k", "pre"}, "update sequence");
  ExpectRun({}, "update sequence");
}

TEST_F(UpdaterDispatchRun, NcqScriptRunsOnlyInNetworkInstall) {
  Config().initrd = false;
  Config().files[kNcqScript] = {.content = "#!/bin/sh\necho ran >> /tmp/ncq.ran\nexit 0\n", .mode = 0755};
  Boot();
  ExpectRun({}, "update sequence");
  EXPECT_EQ(zsim::ReadFile("/tmp/ncq.ran"), "ran\n");
  EXPECT_TRUE(Sim().SyslogContains("Disable NCQ done"));

  // A failing script is ignored.
  zsim::WriteFile(kNcqScript, "#!/bin/sh\necho ran >> /tmp/ncq.ran\nexit 3\n", 0755);
  ExpectRun({"-p"}, "update sequence");
  EXPECT_EQ(zsim::ReadFile("/tmp/ncq.ran"), "ran\nran\n");
  EXPECT_FALSE(Sim().SyslogContains("Disable NCQ done"));
}

TEST_F(UpdaterDispatchRun, NcqScriptNotRunOnRunningSystem) {
  Config().files[kNcqScript] = {.content = "#!/bin/sh\necho ran >> /tmp/ncq.ran\n", .mode = 0755};
  Boot();
  ExpectRun({}, "update sequence");
  EXPECT_FALSE(zsim::Exists("/tmp/ncq.ran"));
  EXPECT_FALSE(Sim().SyslogContains("Disable NCQ done"));
}

}  // namespace
