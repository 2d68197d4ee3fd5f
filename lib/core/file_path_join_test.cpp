#include "lib/core/file_path_join.h"

#include <gtest/gtest.h>

TEST(VLIBCFilePathJoin, JoinsWhatFitsAndRefusesTheRest) {
  struct Case {
    const char* dir;
    const char* name;
    std::size_t cap;
    const char* want;
  } const cases[] = {
      {"/a", "b", 16, "/a/b"},
      {"/a", "b", 5, "/a/b"},  // exactly fits with its NUL
      {"/a", "b", 4, ""},      // one byte short: refused, not cut
      {"/a", "b", 0, ""},
      {nullptr, "b", 8, "/b"},
      {"/a", nullptr, 8, "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, VLIBCFilePathJoin(c.dir, c.name, c.cap)) << c.cap;
}
