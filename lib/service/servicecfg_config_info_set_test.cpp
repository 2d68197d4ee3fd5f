/*
 * Exercises ZETOServiceCfgConfigInfoSet on a simulated system through the ServiceSim fixture. Each
 * test stages base, override or run-time files and then calls Boot. It then writes one list type
 * and reads the affected files back as compact JSON text. The tests show several rules: a type's
 * list lands in the file kind named by its table row (run-time for custom, override for volume and
 * sysv), an empty or null list drops the key, and the base file is left as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::BasePath;
using svctest::OverridePath;
using svctest::Parse;
using svctest::RuntimePath;
using svctest::Text;
using svctest::ValidBase;

class ServiceCfgConfigInfoSet : public svctest::ServiceSim {};

// The run-time file did not exist before the call. Writing an empty list creates it holding {},
// because an empty list is stored as no key at all.
TEST_F(ServiceCfgConfigInfoSet, EmptyListRemovesTheKeyAndCreatesTheRunTimeFile) {
  Base("s", ValidBase(R"("custom": ["base"])"));
  Boot();
  ASSERT_FALSE(zsim::Exists("/run/zetoservice/service"));
  VLIBCListHolder empty(512);
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoSet("s", SERVICECFG_CONFIG_INFO_CUSTOM, empty.get()));
  EXPECT_EQ("{}", Text(ReadJson(RuntimePath("s")).get()));
  // The base is compared as re-serialized JSON, so only its content counts, not its formatting.
  EXPECT_EQ(Text(Parse(ValidBase(R"("custom": ["base"])")).get()), Text(ReadJson(BasePath("s")).get()));
}

TEST_F(ServiceCfgConfigInfoSet, ReplacesTheListAndKeepsTheRest) {
  Base("s", ValidBase());
  Runtime("s", R"({"pause": "yes", "custom": ["kvx-upgrade", "other"]})");
  Boot();
  VLIBCListHolder list(512);
  // The items stay in the order they were appended (z, a, m); nothing sorts them.
  for (const char* item : {"z", "a", "m"}) ASSERT_GE(VLIBCListAppend(list.ptr(), item), 0);
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoSet("s", SERVICECFG_CONFIG_INFO_CUSTOM, list.get()));
  // The other run-time key, pause, survives, and both old custom items are gone: the list is
  // replaced whole, not merged.
  EXPECT_EQ(R"({"pause":"yes","custom":["z","a","m"]})", Text(ReadJson(RuntimePath("s")).get()));
  // A null list removes the key just as an empty one does.
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoSet("s", SERVICECFG_CONFIG_INFO_CUSTOM, nullptr));
  EXPECT_EQ(R"({"pause":"yes"})", Text(ReadJson(RuntimePath("s")).get()));
  // custom is a run-time type, so no override file is ever created for it.
  EXPECT_FALSE(zsim::Exists(OverridePath("s")));
}

TEST_F(ServiceCfgConfigInfoSet, ParentObjectIsCreatedInTheOverride) {
  Base("s", ValidBase(R"("required_resource": {"volume": ["/volume1"]})"));
  Override("s", R"({"display_name": "S", "init_job_map": "not an object"})");
  Boot();
  VLIBCListHolder list(512);
  ASSERT_GE(VLIBCListAppend(list.ptr(), "/volume2"), 0);
  // The base already has required_resource, but the write goes to the override. The override gains
  // its own required_resource object holding only the new list, and its existing keys keep their
  // values.
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoSet("s", SERVICECFG_CONFIG_INFO_VOLUME, list.get()));
  EXPECT_EQ(R"({"display_name":"S","init_job_map":"not an object","required_resource":{"volume":["/volume2"]}})",
            Text(ReadJson(OverridePath("s")).get()));
  // A parent that is no object is replaced by one.
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoSet("s", SERVICECFG_CONFIG_INFO_SYSV, list.get()));
  // init_job_map held a string, so it is replaced by a new object. As a re-added key it moves to
  // the end of the document.
  EXPECT_EQ(R"({"display_name":"S","required_resource":{"volume":["/volume2"]},"init_job_map":{"sysv":["/volume2"]}})",
            Text(ReadJson(OverridePath("s")).get()));
  // Removing the last list leaves its parent behind, empty.
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoSet("s", SERVICECFG_CONFIG_INFO_VOLUME, nullptr));
  // Dropping volume removes only that key, so required_resource stays as an empty object.
  EXPECT_EQ(R"({"display_name":"S","required_resource":{},"init_job_map":{"sysv":["/volume2"]}})",
            Text(ReadJson(OverridePath("s")).get()));
  // What was written is what is read back.
  VLIBCListHolder read(512);
  // Get reads the merged view of all three files, so it sees the sysv list the override now holds.
  ASSERT_EQ(0, ZETOServiceCfgConfigInfoGet("s", SERVICECFG_CONFIG_INFO_SYSV, read.ptr()));
  ASSERT_EQ(1, read.count());
  EXPECT_STREQ("/volume2", read.at(0));
}

TEST_F(ServiceCfgConfigInfoSet, Failures) {
  // A file placed inside dir.cfg makes that run-time path a directory.
  Config().files["/run/zetoservice/service/dir.cfg/x"] = {"x"};
  Boot();
  VLIBCListHolder list(512);
  ClearErr();
  EXPECT_EQ(-1, ZETOServiceCfgConfigInfoSet(nullptr, SERVICECFG_CONFIG_INFO_CUSTOM, list.get()));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  ClearErr();
  // A type value not found in the config info table is rejected with bad parameters, and no
  // run-time file is created.
  EXPECT_EQ(-1, ZETOServiceCfgConfigInfoSet("s", static_cast<SERVICECFG_CONFIG_INFO>(0x003), list.get()));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_FALSE(zsim::Exists(RuntimePath("s")));
  // The run-time path is a directory: the write fails.
  EXPECT_EQ(-1, ZETOServiceCfgConfigInfoSet("dir", SERVICECFG_CONFIG_INFO_CUSTOM, list.get()));
  EXPECT_EQ(VLIBC_ERR_RENAME, VLIBCErrGet());
  // A name containing "/" has no path, so no document can be loaded; the test expects this failure
  // in the syslog.
  EXPECT_EQ(-1, ZETOServiceCfgConfigInfoSet("a/b", SERVICECFG_CONFIG_INFO_CUSTOM, list.get()));
  EXPECT_TRUE(Sim().SyslogContains("Failed to get json object for set service config info"));
}

}  // namespace
