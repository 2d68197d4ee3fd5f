/*
 * Tests ZETOServiceCfgConfigInfoGet on documents merged from base, override and run-time files.
 * Each test writes those files through the fixture and calls Boot before it reads. The function
 * appends the items of the typed array to the caller's list, skipping items the list already
 * holds. A missing parent adds nothing, while a parent of the wrong type, an unknown type or a bad
 * argument fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::ValidBase;

class ServiceCfgConfigInfoGet : public svctest::ServiceSim {};

// Copies the list's items in order, so whole lists can be compared with EXPECT_EQ.
std::vector<std::string> Items(const VLIBCListHolder& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.count(); ++i) items.push_back(list.at(i));
  return items;
}

TEST_F(ServiceCfgConfigInfoGet, EachTypeReadsItsListOfTheMergedDocument) {
  Base("s", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u1", "u2"], "sysv": ["v"]},
               "required_resource": {"volume": ["/volume1"], "share": ["homes"]},
               "required_zetoservice": ["r"], "conflict_zetoservice": ["c"],
               "firewall_section_map": ["f"], "request_service": ["q"], "custom": ["base"]})");
  // The override replaces the whole required_resource object; share disappears, as the cases below
  // show.
  Override("s", R"({"required_resource": {"volume": ["/volume2", "/volume3"]}})");
  // The run-time custom list, with "a" twice, replaces the base list "base".
  Runtime("s", R"({"custom": ["a", "b", "a"]})");
  Boot();
  const struct {
    SERVICECFG_CONFIG_INFO type;
    std::vector<std::string> items;
  } cases[] = {
      {SERVICECFG_CONFIG_INFO_VOLUME, {"/volume2", "/volume3"}},
      {SERVICECFG_CONFIG_INFO_SHARE, {}},  // the override replaced required_resource
      {SERVICECFG_CONFIG_INFO_CUSTOM, {"a", "b"}},
      {SERVICECFG_CONFIG_INFO_UPSTART, {"u1", "u2"}},
      {SERVICECFG_CONFIG_INFO_SYSV, {"v"}},
      {SERVICECFG_CONFIG_INFO_REQUIRED_SERVICE, {"r"}},
      {SERVICECFG_CONFIG_INFO_CONFLICT_SERVICE, {"c"}},
      {SERVICECFG_CONFIG_INFO_FIREWALL_SECTION_MAP, {"f"}},
      {SERVICECFG_CONFIG_INFO_REQUEST_SERVICE, {"q"}},
  };
  for (const auto& c : cases) {
    VLIBCListHolder list(512);
    EXPECT_EQ(0, ZETOServiceCfgConfigInfoGet("s", c.type, list.ptr())) << c.type;
    EXPECT_EQ(c.items, Items(list)) << c.type;
  }
}

TEST_F(ServiceCfgConfigInfoGet, AppendsOnlyWhatTheListLacks) {
  Base("s", ValidBase());
  Runtime("s", R"({"custom": ["a", "b", "a"]})");
  Boot();
  VLIBCListHolder list(512);
  // Because "b" is already present, only "a" is appended, after it.
  ASSERT_EQ(0, VLIBCListAppend(list.ptr(), "b"));
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoGet("s", SERVICECFG_CONFIG_INFO_CUSTOM, list.ptr()));
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Items(list));
}

TEST_F(ServiceCfgConfigInfoGet, MissingParentAddsNothing) {
  // ValidBase has neither required_resource nor custom, so both reads succeed and add nothing.
  Base("s", ValidBase());
  Boot();
  VLIBCListHolder list(512);
  EXPECT_EQ(0, ZETOServiceCfgConfigInfoGet("s", SERVICECFG_CONFIG_INFO_VOLUME, list.ptr()));
  EXPECT_EQ(0, ZETOServiceCfgConfigInfoGet("s", SERVICECFG_CONFIG_INFO_CUSTOM, list.ptr()));
  EXPECT_EQ(0, list.count());
}

TEST_F(ServiceCfgConfigInfoGet, Failures) {
  Base("s", ValidBase());
  // The override is not validated: its parent may be anything.
  Override("s", R"({"required_resource": ["x"]})");
  Boot();
  VLIBCListHolder list(512);
  VLIBCStrList* none = nullptr;
  const struct {
    const char* serv;
    int type;
    VLIBCStrList** plist;
    int code;
  } cases[] = {
      {"s", 0x003, list.ptr(), VLIBC_ERR_BAD_PARAMETERS},
      {"s", 0x000, list.ptr(), VLIBC_ERR_BAD_PARAMETERS},
      {"s", 0x200, list.ptr(), VLIBC_ERR_BAD_PARAMETERS},
      {nullptr, 0x080, list.ptr(), VLIBC_ERR_BAD_PARAMETERS},
      {"s", 0x080, nullptr, VLIBC_ERR_BAD_PARAMETERS},
      {"s", 0x080, &none, VLIBC_ERR_BAD_PARAMETERS},
      {"s", 0x001, list.ptr(), VLIBC_ERR_SERVICE_VALUE},
  };
  for (const auto& c : cases) {
    ClearErr();
    EXPECT_EQ(-1, ZETOServiceCfgConfigInfoGet(c.serv, static_cast<SERVICECFG_CONFIG_INFO>(c.type), c.plist))
        << c.type;
    EXPECT_EQ(c.code, VLIBCErrGet()) << c.type;
  }
  // An unknown service fails too, and the list stays empty.
  EXPECT_EQ(-1, ZETOServiceCfgConfigInfoGet("missing", SERVICECFG_CONFIG_INFO_CUSTOM, list.ptr()));
  EXPECT_EQ(0, list.count());
}

}  // namespace
