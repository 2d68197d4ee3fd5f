/*
 * Tests of base-file validation. A table of JSON documents goes straight through
 * ServiceCfgCheckFormat with syslog copied from stderr. ZETOServiceCfgValidate then runs on files
 * of a simulated appliance, one of them read by a child process that has dropped root's
 * permission-bypass capabilities. Table cases assert the verdict and that a failing document logs
 * exactly one line naming its first failing row. Appliance tests check the error code and the
 * syslog lines each failure leaves.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/service/servicecfg_internal.h"
#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::LogCapture;
using svctest::Parse;
using svctest::ValidBase;

// One table case: the document text and the expected log fragment, with a null message meaning the
// document must pass silently.
struct FormatCase {
  const char* name;
  std::string doc;
  const char* message;  // null: the document passes
};
// Lets gtest print a case by its name in failure output.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class CheckFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CheckFormat, FirstFailingRowDecides) {
  const FormatCase& c = GetParam();
  auto doc = Parse(c.doc);
  ASSERT_NE(doc, nullptr);
  // Capture starts after parsing, so only lines written by ServiceCfgCheckFormat are collected.
  LogCapture log;
  const bool ok = ServiceCfgCheckFormat(doc.get());
  // Ends the capture before any expectation runs, so gtest's own output is not mixed in.
  const std::string& text = log.Take();
  if (c.message == nullptr) {
    EXPECT_TRUE(ok);
    EXPECT_EQ("", text);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    // Exactly one reason is logged.
    EXPECT_EQ(text.find('\n'), text.rfind('\n')) << text;
  }
}

// Keys outside the table are ignored, so "UnknownKeysKept" passes. Its top-level "custom" is not
// the table's custom row, which lives under required_resource. "DocumentNotObject" fails on the
// first row, whose null parent is logged as "(null)".
const FormatCase kFormatCases[] = {
    {"Minimal", ValidBase(), nullptr},
    {"AllOptionalKeys",
     ValidBase(R"("service_name": "s", "user_controllable": "yes", "support_one_click_enable": "no",
                  "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
                  "required_zetoservice": ["a"], "conflict_zetoservice": ["b"],
                  "firewall_section_map": ["f"], "status_hook": "h", "start_hook": "h",
                  "stop_hook": "h", "restart_hook": "h", "reload_hook": "h", "display_name": "d",
                  "skip_bootup_check": "yes", "request_service": ["r"], "set_start_on_bootup": "y",
                  "set_stop_on_bootup": "y")"),
     nullptr},
    {"UnknownKeysKept", ValidBase(R"("is_package": "yes", "pause": "no", "custom": ["kvx-upgrade"], "x": 1)"),
     nullptr},
    {"MissingAutoStart", R"({"init_job_map": {"upstart": ["job"]}})", "required key [auto_start] not exist"},
    {"MissingInitJobMap", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
    {"EmptyUpstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", "[upstart] json array is empty"},
    {"MissingUpstart", R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})",
     "required key [upstart] not exist"},
    {"EmptyOptionalVolume", ValidBase(R"("required_resource": {"volume": []})"), "[volume] json array is empty"},
    {"SysvString", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"], "sysv": "x"}})",
     "[sysv] json type is not correct"},
    {"AutoStartNumber", R"({"auto_start": 1, "init_job_map": {"upstart": ["j"]}})",
     "[auto_start] json type is not correct"},
    {"AutoStartNull", R"({"auto_start": null, "init_job_map": {"upstart": ["j"]}})",
     "[auto_start] json type is not correct"},
    {"InitJobMapArray", R"({"auto_start": "yes", "init_job_map": ["j"]})", "[init_job_map] json type is not correct"},
    {"RequiredResourceNotObject", ValidBase(R"("required_resource": "none")"),
     "[required_resource] is not a json type object"},
    {"DocumentNotObject", R"(["auto_start"])", "[(null)] is not a json type object"},
    {"EmptyRequestService", ValidBase(R"("request_service": [])"), "[request_service] json array is empty"},
    {"HookNotString", ValidBase(R"("stop_hook": ["x"])"), "[stop_hook] json type is not correct"},
    // Rows run in table order: "service_name" comes before "auto_start".
    {"OrderOfRows", R"({"service_name": 5})", "[service_name] json type is not correct"},
};

// Each case name becomes the test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, CheckFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using svctest::BasePath;
using svctest::ValidBase;

class ServiceCfgValidate : public svctest::ServiceSim {};

TEST_F(ServiceCfgValidate, FilesOnTheAppliance) {
  Base("good", ValidBase());
  // Truncated JSON, so json_object_from_file answers null and only the parse error is logged.
  Base("notjson", "{\"auto_start\": ");
  Base("bad", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"], "sysv": "x"}})");
  Boot();

  ClearErr();
  EXPECT_EQ(0, ZETOServiceCfgValidate(BasePath("good").c_str()));
  EXPECT_EQ(0, VLIBCErrGet());

  const std::string notJson = BasePath("notjson"), bad = BasePath("bad");
  EXPECT_EQ(-1, ZETOServiceCfgValidate(notJson.c_str()));
  EXPECT_EQ(VLIBC_ERR_SERVICE_VALUE, VLIBCErrGet());
  EXPECT_TRUE(Sim().SyslogContains("[" + notJson + "] is not a json format file."));

  EXPECT_EQ(-1, ZETOServiceCfgValidate(bad.c_str()));
  EXPECT_EQ(VLIBC_ERR_SERVICE_VALUE, VLIBCErrGet());
  // A format failure leaves two lines: the failing row's reason, then the path summary written by
  // ZETOServiceCfgValidate.
  const auto lines = Sim().SyslogTexts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::string::npos, lines[lines.size() - 2].find("[sysv] json type is not correct"));
  EXPECT_NE(std::string::npos, lines.back().find("[" + bad + "] CheckFromat failed"));
  EXPECT_NE(std::string::npos, lines.back().find("servicecfg_validate:"));

  // Cleared so the next check can prove that a missing file logs nothing.
  Sim().ClearSyslog();
  EXPECT_EQ(-1, ZETOServiceCfgValidate(BasePath("missing").c_str()));
  EXPECT_EQ(VLIBC_ERR_NOT_EXIST, VLIBCErrGet());
  EXPECT_TRUE(Sim().SyslogTexts().empty());

  EXPECT_EQ(-1, ZETOServiceCfgValidate(nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_TRUE(Sim().SyslogContains("Bad Parameters."));
}

}  // namespace

namespace {

class ServiceCfgValidateAccess : public svctest::ServiceSim {};

TEST_F(ServiceCfgValidateAccess, UnreadableFileIsASystemError) {
  // Mode 0000: only a process that bypasses permission checks can read the file.
  Config().files[svctest::BasePath("locked")] = {svctest::ValidBase(), 0000};
  Boot();
  // The child's exit status carries the answer. 0 means the expected system error, while 1 and 2
  // say which expectation failed, and -1 means the child could not drop its capabilities.
  const int code = svctest::RunWithoutDacOverride([] {
    // The child resets its own copy of the error slot, since it runs in a separate process.
    VLIBCErrSet(0, nullptr, 0);
    if (ZETOServiceCfgValidate(svctest::BasePath("locked").c_str()) != -1) return 1;
    return VLIBCErrGet() == VLIBC_ERR_SYSTEM ? 0 : 2;
  });
  EXPECT_EQ(0, code);
  // With its usual rights root reads it.
  EXPECT_EQ(0, ZETOServiceCfgValidate(svctest::BasePath("locked").c_str()));
}

}  // namespace
