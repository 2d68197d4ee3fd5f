/*
 * Tests the reading side. ZETOServiceCfgObjectMerge copies overlay keys into a base by reference.
 * ZETOServiceCfgObjectGet loads one file kind. ZETOServiceCfgRootObjectGet stacks the base,
 * override and run-time files into one document. The tests trace key order, reference ownership
 * across the lifetimes of base and overlay, and what happens to overlays that are missing,
 * unparseable or hold non-objects. They also check the log lines of each failure.
 */
#include <gtest/gtest.h>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::Parse;
using svctest::Text;

TEST(ServiceCfgObjectMerge, OverlayKeysReplaceTopLevelValues) {
  auto base = Parse(R"({"a": "1", "init_job_map": {"upstart": ["x"], "sysv": ["y"]}, "b": "2"})");
  auto overlay = Parse(R"({"init_job_map": {"upstart": ["z"]}, "c": ["3"]})");
  ZETOServiceCfgObjectMerge(overlay.get(), base.get());
  // Nested objects are replaced whole; a replaced key moves to the end.
  EXPECT_EQ(R"({"a":"1","b":"2","init_job_map":{"upstart":["z"]},"c":["3"]})", Text(base.get()));
  // The overlay is unchanged; the merge only takes extra references to its values.
  EXPECT_EQ(R"({"init_job_map":{"upstart":["z"]},"c":["3"]})", Text(overlay.get()));
}

TEST(ServiceCfgObjectMerge, MergedValuesOutliveTheOverlay) {
  auto base = Parse(R"({"a": "1"})");
  {
    auto overlay = Parse(R"({"list": ["p", "q"], "n": null})");
    ZETOServiceCfgObjectMerge(overlay.get(), base.get());
  }
  // The overlay is gone: the base holds its own references.
  json_object* list = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(base.get(), "list", &list));
  ASSERT_EQ(2u, json_object_array_length(list));
  EXPECT_STREQ("q", json_object_get_string(json_object_array_get_idx(list, 1)));
  // A null out pointer makes the lookup a presence test only, and the JSON null value still counts
  // as a key.
  EXPECT_TRUE(json_object_object_get_ex(base.get(), "n", nullptr));
}

TEST(ServiceCfgObjectMerge, ValuesSharedByBothStayWithEach) {
  auto overlay = Parse(R"({"list": ["p"]})");
  {
    auto base = Parse(R"({"list": ["old"]})");
    ZETOServiceCfgObjectMerge(overlay.get(), base.get());
    // The second merge deletes the base's key, dropping the base's reference to the shared array
    // before adding it again. The overlay's array therefore survives the base's destruction
    // intact.
    ZETOServiceCfgObjectMerge(overlay.get(), base.get());  // again: the old value is released once
    EXPECT_EQ(R"({"list":["p"]})", Text(base.get()));
  }
  EXPECT_EQ(R"({"list":["p"]})", Text(overlay.get()));
}

TEST(ServiceCfgObjectMerge, NonObjectsChangeNothing) {
  auto base = Parse(R"({"a": "1"})");
  auto array = Parse(R"(["a", "b"])");
  ZETOServiceCfgObjectMerge(array.get(), base.get());
  ZETOServiceCfgObjectMerge(nullptr, base.get());
  // Merging an object into itself returns at the identity check without touching it.
  ZETOServiceCfgObjectMerge(base.get(), base.get());
  EXPECT_EQ(R"({"a":"1"})", Text(base.get()));
  auto overlay = Parse(R"({"a": "2"})");
  ZETOServiceCfgObjectMerge(overlay.get(), array.get());
  ZETOServiceCfgObjectMerge(overlay.get(), nullptr);
  EXPECT_EQ(R"(["a","b"])", Text(array.get()));
}

}  // namespace

namespace {

using svctest::BasePath;
using svctest::JsonPtr;
using svctest::OverridePath;
using svctest::RuntimePath;
using svctest::ValidBase;

class ServiceCfgRootObjectGet : public svctest::ServiceSim {};

TEST_F(ServiceCfgRootObjectGet, RunTimeOverOverrideOverBase) {
  Base("s", ValidBase(R"("a": "base", "b": "base", "c": "base")"));
  Override("s", R"({"b": "override", "c": "override", "init_job_map": {"upstart": ["o"]}})");
  Runtime("s", R"({"c": "runtime", "custom": ["r"]})");
  Boot();
  JsonPtr root(ZETOServiceCfgRootObjectGet("s"));
  ASSERT_NE(nullptr, root);
  // Tracing the order: the override re-adds b and c after a, and appends init_job_map. The
  // run-time file then re-adds c at the end and appends custom. auto_start, which only the base
  // has, stays first.
  EXPECT_EQ(R"({"auto_start":"yes","a":"base","b":"override","init_job_map":{"upstart":["o"]},"c":"runtime","custom":["r"]})",
            Text(root.get()));
}

TEST_F(ServiceCfgRootObjectGet, MissingOverlaysAreEmptyObjects) {
  Base("s", ValidBase());
  Boot();
  for (int kind : {SERVICECFG_KIND_OVERRIDE, SERVICECFG_KIND_RUNTIME}) {
    JsonPtr obj(ZETOServiceCfgObjectGet("s", kind));
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ("{}", Text(obj.get()));
  }
  JsonPtr root(ZETOServiceCfgRootObjectGet("s"));
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Text(Parse(ValidBase()).get()), Text(root.get()));
  // Reading missing overlays creates no files on disk.
  EXPECT_FALSE(zsim::Exists(OverridePath("s")));
  EXPECT_FALSE(zsim::Exists(RuntimePath("s")));
}

TEST_F(ServiceCfgRootObjectGet, OverlayHoldingAnotherValueIsDeletedWhenRead) {
  Base("s", ValidBase(R"("custom": ["base"])"));
  Override("s", R"("just a string")");
  Runtime("s", R"(["kvx-upgrade"])");
  Boot();
  JsonPtr root(ZETOServiceCfgRootObjectGet("s"));
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(Text(Parse(ValidBase(R"("custom": ["base"])")).get()), Text(root.get()));
  // Both overlays held non-objects and were deleted on read, so the base's custom list shows
  // through unchanged.
  EXPECT_FALSE(zsim::Exists(RuntimePath("s")));
  EXPECT_FALSE(zsim::Exists(OverridePath("s")));
  // The message names the numeric kind, here the run-time one, together with the deleted path.
  EXPECT_TRUE(Sim().SyslogContains("Incorrect object format on service [s] type [2] config, remove file [" +
                                   RuntimePath("s") + "]"));
  EXPECT_TRUE(Sim().SyslogContains("Incorrect object format on service [s] type [1] config, remove file [" +
                                   OverridePath("s") + "]"));
}

TEST_F(ServiceCfgRootObjectGet, OverlayThatDoesNotParseCountsAsEmpty) {
  Base("s", ValidBase());
  Runtime("s", "{ not json");
  Boot();
  JsonPtr obj(ZETOServiceCfgObjectGet("s", SERVICECFG_KIND_RUNTIME));
  ASSERT_NE(nullptr, obj);
  EXPECT_EQ("{}", Text(obj.get()));
  // An unparseable overlay stays on disk, unlike one that parsed to a non-object.
  EXPECT_TRUE(zsim::Exists(RuntimePath("s")));
}

TEST_F(ServiceCfgRootObjectGet, BaseMustExistBeAnObjectAndValidate) {
  Base("array", R"([1, 2])");
  Base("invalid", R"({"auto_start": "yes"})");
  Base("broken", "{{");
  // nobase has only an override, which cannot stand in for a missing base.
  Override("nobase", R"({"auto_start": "yes"})");
  Boot();
  const struct {
    const char* serv;
    std::string message;
  } cases[] = {
      {"nobase", "service config for service [nobase] is not exist"},
      {"array", "Incorrect object format on service [array]"},
      {"invalid", "Failed to validate service file [" + BasePath("invalid") + "]"},
      {"broken", "Failed to validate service file [" + BasePath("broken") + "]"},
  };
  for (const auto& c : cases) {
    Sim().ClearSyslog();
    // Each failing base makes the whole root read answer null.
    EXPECT_EQ(nullptr, JsonPtr(ZETOServiceCfgRootObjectGet(c.serv))) << c.serv;
    EXPECT_TRUE(Sim().SyslogContains(c.message)) << c.message;
  }
  // The base file stays where it is: only the enumeration moves it.
  EXPECT_TRUE(zsim::Exists(BasePath("array")));

  ClearErr();
  EXPECT_EQ(nullptr, ZETOServiceCfgRootObjectGet(nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_EQ(nullptr, ZETOServiceCfgObjectGet(nullptr, SERVICECFG_KIND_BASE));
  EXPECT_TRUE(Sim().SyslogContains("Invaild Argument (((void *)0) != szServ)=[0]"));
  // 7 is no known kind, so the path lookup fails and ObjectGet logs that.
  EXPECT_EQ(nullptr, ZETOServiceCfgObjectGet("s", 7));
  EXPECT_TRUE(Sim().SyslogContains("Fail to get config for service [s]"));
}

}  // namespace
