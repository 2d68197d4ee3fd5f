/*
 * Tests service listing and two per-service yes/no queries against simulated configuration files.
 * Each test writes base, and sometimes run-time, files through the ServiceSim fixture and calls
 * Boot before it queries. Enumeration appends names to a list the caller already holds. The
 * queries answer 0 for any failure, including a null name, which also sets
 * VLIBC_ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_service.h"

namespace {

using svctest::ValidBase;

class ServiceState : public svctest::ServiceSim {};

TEST_F(ServiceState, EnumGivesNamesOfValidServices) {
  Base("ldap-server", ValidBase());
  // This base file is judged invalid: it is left out of the names and ends up in the error
  // directory, as the checks below show.
  Base("broken", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})");
  // A 200-character name fits within the 254-character limit of ZETOServiceEnum, so it must come
  // back whole.
  Base(std::string(200, 'n'), ValidBase());
  Boot();
  VLIBCListHolder list(512);
  // The item already in the list shows that the function appends names after it and does not
  // replace them.
  ASSERT_EQ(0, VLIBCListAppend(list.ptr(), "kept"));
  ASSERT_EQ(0, ZETOServiceEnum(list.ptr()));
  std::vector<std::string> names;
  // Starts at 1 to skip "kept". Sorting afterwards removes any dependence on the order of
  // enumeration.
  for (int i = 1; i < list.count(); ++i) names.push_back(list.at(i));
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"ldap-server", std::string(200, 'n')}), names);
  EXPECT_STREQ("kept", list.at(0));
  EXPECT_TRUE(zsim::Exists("/usr/zeto/etc/zetoservice.d/error/broken.cfg"));
  EXPECT_FALSE(zsim::Exists(svctest::BasePath("broken")));

  ClearErr();
  EXPECT_EQ(-1, ZETOServiceEnum(nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  // A pointer to a null list is refused just like a null pointer.
  VLIBCStrList* none = nullptr;
  EXPECT_EQ(-1, ZETOServiceEnum(&none));
}

TEST_F(ServiceState, EnumFailsWithoutTheBaseDirectory) {
  Boot();
  VLIBCListHolder list(512);
  EXPECT_EQ(-1, ZETOServiceEnum(list.ptr()));
  // A failed enumeration leaves the caller's list empty rather than partly filled.
  EXPECT_EQ(0, list.count());
}

TEST_F(ServiceState, EnabledMeansStartedOrPaused) {
  Base("yes", ValidBase());
  Base("paused", ValidBase(R"("pause": "yes")"));
  // The auto_start word "pause" alone counts as enabled, as does "yes" with a pause flag.
  Base("pauseword", R"({"auto_start": "pause", "init_job_map": {"upstart": ["j"]}})");
  Base("no", R"({"auto_start": "no", "init_job_map": {"upstart": ["j"]}})");
  // An unrecognised auto_start value is treated as not enabled rather than as an error.
  Base("odd", R"({"auto_start": "sometimes", "init_job_map": {"upstart": ["j"]}})");
  Boot();
  EXPECT_EQ(1, ZETOServiceIsEnabled("yes"));
  EXPECT_EQ(1, ZETOServiceIsEnabled("paused"));
  EXPECT_EQ(1, ZETOServiceIsEnabled("pauseword"));
  EXPECT_EQ(0, ZETOServiceIsEnabled("no"));
  EXPECT_EQ(0, ZETOServiceIsEnabled("odd"));
  EXPECT_EQ(0, ZETOServiceIsEnabled("missing"));
  ClearErr();
  EXPECT_EQ(0, ZETOServiceIsEnabled(nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  // The expected syslog text is spelled exactly as it is logged.
  EXPECT_TRUE(Sim().SyslogContains("Invaild Argument (((void *)0) != szService)=[0]"));
}

TEST_F(ServiceState, PackageMeansIsPackageExactlyYes) {
  Base("pkg", ValidBase(R"("is_package": "yes")"));
  // The comparison is exact and case-sensitive, so "YES" does not count.
  Base("caps", ValidBase(R"("is_package": "YES")"));
  Base("builtin", ValidBase());
  Base("rtpkg", ValidBase(R"("is_package": "no")"));
  // The run-time value overrides the base value, so this service counts as a package.
  Runtime("rtpkg", R"({"is_package": "yes"})");
  // A value that is not a string gives 0.
  Base("notstring", ValidBase(R"("is_package": true)"));
  Boot();
  EXPECT_EQ(1, ZETOServiceIsPackage("pkg"));
  EXPECT_EQ(0, ZETOServiceIsPackage("caps"));
  EXPECT_EQ(0, ZETOServiceIsPackage("builtin"));
  EXPECT_EQ(1, ZETOServiceIsPackage("rtpkg"));
  EXPECT_EQ(0, ZETOServiceIsPackage("notstring"));
  EXPECT_EQ(0, ZETOServiceIsPackage("missing"));
  ClearErr();
  EXPECT_EQ(0, ZETOServiceIsPackage(nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
}

}  // namespace
