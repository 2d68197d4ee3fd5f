/*
 * Tests ZETOServiceCfgListGetFromArray. The function appends each string of one array member to
 * the caller's list, in array order. It skips non-strings and strings the list already holds, and
 * answers the list's new total count. An absent key, or a key holding something other than an
 * array, answers 0 and changes nothing.
 */
#include <gtest/gtest.h>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::Parse;

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnceInArrayOrder) {
  auto obj = Parse(R"({"custom": ["a", "b", "a", 5, {"x": "y"}, "c", ""]})");
  VLIBCListHolder list(512);
  ASSERT_EQ(0, VLIBCListAppend(list.ptr(), "b"));
  // "b" was already in the list, the second "a" is a duplicate, and 5 and the object are skipped.
  // That leaves 4: "b", then "a", "c" and the empty string.
  EXPECT_EQ(4, ZETOServiceCfgListGetFromArray(obj.get(), "custom", list.ptr()));
  ASSERT_EQ(4, list.count());
  EXPECT_STREQ("b", list.at(0));
  EXPECT_STREQ("a", list.at(1));
  EXPECT_STREQ("c", list.at(2));
  EXPECT_STREQ("", list.at(3));
}

TEST(ServiceCfgListGetFromArray, GrowsTheCallersList) {
  std::string doc = R"({"custom": [)";
  // Each item is 20 copies of a letter cycling from 'a', followed by its index, so all 200 items
  // differ.
  for (int i = 0; i < 200; ++i) doc += (i ? ",\"" : "\"") + std::string(20, 'a' + i % 26) + std::to_string(i) + "\"";
  doc += "]}";
  auto obj = Parse(doc);
  VLIBCListHolder list(512);
  VLIBCStrList* before = list.get();
  EXPECT_EQ(200, ZETOServiceCfgListGetFromArray(obj.get(), "custom", list.ptr()));
  // The test expects the holder's list pointer to change, so the function must store the grown
  // list back through ppList.
  EXPECT_NE(before, list.get());
  EXPECT_EQ(std::string(20, 'a') + "0", list.at(0));
  // 199 % 26 is 17, so the last item is twenty 'r' characters followed by "199".
  EXPECT_EQ(std::string(20, 'a' + 199 % 26) + "199", list.at(199));
}

TEST(ServiceCfgListGetFromArray, AbsentOrNonArrayKeyAnswersZero) {
  auto obj = Parse(R"({"custom": "a", "share": {"x": ["y"]}})");
  VLIBCListHolder list(512);
  ASSERT_EQ(0, VLIBCListAppend(list.ptr(), "keep"));
  // volume is absent, custom is a string, share is an object, and an array root has no members.
  // Each of these answers 0 and leaves the list as it was.
  EXPECT_EQ(0, ZETOServiceCfgListGetFromArray(obj.get(), "volume", list.ptr()));
  EXPECT_EQ(0, ZETOServiceCfgListGetFromArray(obj.get(), "custom", list.ptr()));
  EXPECT_EQ(0, ZETOServiceCfgListGetFromArray(obj.get(), "share", list.ptr()));
  auto array = Parse(R"(["custom"])");
  EXPECT_EQ(0, ZETOServiceCfgListGetFromArray(array.get(), "custom", list.ptr()));
  EXPECT_EQ(1, list.count());
}

TEST(ServiceCfgListGetFromArray, BadParameters) {
  auto obj = Parse(R"({"custom": ["a"]})");
  VLIBCListHolder list(512);
  VLIBCStrList* none = nullptr;
  const struct {
    json_object* obj;
    const char* key;
    VLIBCStrList** plist;
  } cases[] = {{nullptr, "custom", list.ptr()}, {obj.get(), nullptr, list.ptr()},
               {obj.get(), "custom", nullptr}, {obj.get(), "custom", &none}};
  for (const auto& c : cases) {
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(-1, ZETOServiceCfgListGetFromArray(c.obj, c.key, c.plist));
    EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  }
  // Every rejected call leaves the list empty.
  EXPECT_EQ(0, list.count());
}

}  // namespace
