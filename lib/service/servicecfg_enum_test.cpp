/*
 * Runs ZETOServiceCfgEnum over a simulated base directory. Only regular files whose names end in
 * ".cfg" are examined. Valid ones are appended as full paths after whatever the caller's list
 * already held. Invalid ones are renamed into the error subdirectory, so a later enumeration no
 * longer sees them. A failed mkdir or rename is only logged and leaves the file where it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::BasePath;
using svctest::ValidBase;

class ServiceCfgEnum : public svctest::ServiceSim {};

constexpr char kBaseDir[] = "/usr/zeto/etc/zetoservice.d";
constexpr char kErrorDir[] = "/usr/zeto/etc/zetoservice.d/error";

TEST_F(ServiceCfgEnum, ListsValidFilesAndMovesInvalidOnesAside) {
  Base("a", ValidBase());
  Base("b", "this is not JSON");
  Config().files[std::string(kBaseDir) + "/c.txt"] = {ValidBase()};
  Config().files[std::string(kBaseDir) + "/cfg"] = {"x"};  // shorter than a name with ".cfg"
  Config().files[std::string(kBaseDir) + "/d.cfg/inner"] = {"x"};  // a directory is no file
  Boot();

  VLIBCListHolder list(512);
  // The list is not cleared: results are appended after "kept".
  ASSERT_EQ(0, VLIBCListAppend(list.ptr(), "kept"));
  ASSERT_EQ(0, ZETOServiceCfgEnum(list.ptr()));
  ASSERT_EQ(2, list.count());
  EXPECT_STREQ("kept", list.at(0));
  // c.txt holds a valid document but lacks the suffix, so it is neither listed nor moved.
  EXPECT_EQ(BasePath("a"), list.at(1));

  EXPECT_FALSE(zsim::Exists(BasePath("b")));
  // The moved file keeps its name and content inside the error directory.
  EXPECT_EQ("this is not JSON", zsim::ReadFile(std::string(kErrorDir) + "/b.cfg").value_or(""));
  EXPECT_TRUE(zsim::Exists(std::string(kBaseDir) + "/c.txt"));
  EXPECT_TRUE(zsim::Exists(std::string(kBaseDir) + "/cfg"));
  EXPECT_TRUE(zsim::Exists(BasePath("a")));

  // The next enumeration no longer sees b.cfg; a new invalid file goes too,
  // and the error directory that exists already is reported.
  zsim::WriteFile(BasePath("e"), R"({"auto_start": "yes"})");
  Sim().ClearSyslog();
  VLIBCListHolder again(512);
  ASSERT_EQ(0, ZETOServiceCfgEnum(again.ptr()));
  ASSERT_EQ(1, again.count());
  EXPECT_EQ(BasePath("a"), again.at(0));
  EXPECT_TRUE(zsim::Exists(std::string(kErrorDir) + "/e.cfg"));
  // Errno 17 is EEXIST: mkdir is attempted for every invalid file, and its failure when the
  // directory already exists is only logged.
  EXPECT_TRUE(Sim().SyslogContains(std::string("Failed to mkdir [") + kErrorDir + "] errno=17/File exists"));
}

TEST_F(ServiceCfgEnum, AFailedMoveIsLoggedAndTheFileStays) {
  Base("b", "{}");
  // A regular file at the error directory's path makes mkdir fail, and the rename into it fails
  // with errno 20, ENOTDIR.
  Config().files[std::string(kErrorDir)] = {"a file where the directory should be"};
  Boot();
  VLIBCListHolder list(512);
  ASSERT_EQ(0, ZETOServiceCfgEnum(list.ptr()));
  // The invalid file is not listed even though its move failed.
  EXPECT_EQ(0, list.count());
  EXPECT_TRUE(zsim::Exists(BasePath("b")));
  EXPECT_TRUE(Sim().SyslogContains("Failed to mkdir ["));
  EXPECT_TRUE(Sim().SyslogContains("Failed to move file [" + BasePath("b") + "] to [" + kErrorDir + "/b.cfg] errno=20/"));
}

TEST_F(ServiceCfgEnum, FailsWithoutTheDirectoryOrAList) {
  Boot();
  VLIBCListHolder list(512);
  // No base directory exists, so enumerating it fails and records VLIBC_ERR_OPEN.
  EXPECT_EQ(-1, ZETOServiceCfgEnum(list.ptr()));
  EXPECT_EQ(VLIBC_ERR_OPEN, VLIBCErrGet());
  EXPECT_EQ(-1, ZETOServiceCfgEnum(nullptr));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  VLIBCStrList* none = nullptr;
  // A pointer to a null list is rejected the same way as a null pointer.
  EXPECT_EQ(-1, ZETOServiceCfgEnum(&none));
}

}  // namespace
