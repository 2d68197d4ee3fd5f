/*
 * Checks ZETOServiceCfgConfigPathGet. Each kind maps to its own directory with ".cfg" appended to
 * the service name. A null name, a null buffer or a size below one fails with
 * VLIBC_ERR_BAD_PARAMETERS and an argument log line, while an unknown kind only records that
 * error. Names that would leave the directory, or paths that would not fit the buffer, are refused
 * rather than answered with another path.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::LogCapture;

TEST(ServiceCfgConfigPathGet, PathOfEachKind) {
  const struct {
    int kind;
    const char* path;
  } cases[] = {{SERVICECFG_KIND_BASE, "/usr/zeto/etc/zetoservice.d/ldap-server.cfg"},
               {SERVICECFG_KIND_OVERRIDE, "/usr/zeto/etc/zetoservice.override/ldap-server.cfg"},
               {SERVICECFG_KIND_RUNTIME, "/run/zetoservice/service/ldap-server.cfg"}};
  for (const auto& c : cases) {
    char path[SERVICECFG_PATH_MAX];
    ASSERT_EQ(0, ZETOServiceCfgConfigPathGet(c.kind, "ldap-server", path, sizeof(path)));
    EXPECT_STREQ(c.path, path);
  }
}

TEST(ServiceCfgConfigPathGet, BadArgumentsAreLoggedAndRecorded) {
  char path[64];
  const struct {
    int kind;
    const char* serv;
    char* buf;
    int size;
    const char* message;  // null: recorded without a log line
  } cases[] = {
      {0, nullptr, path, 64, "Invaild Argument (((void *)0) != szServ)=[0]"},
      {0, "s", nullptr, 64, "Invaild Argument (((void *)0) != szPath)=[0]"},
      {0, "s", path, 0, "Invaild Argument (0 < cbPath)=[0]"},
      {3, "s", path, 64, nullptr},
      {-1, "s", path, 64, nullptr},
  };
  for (const auto& c : cases) {
    // The error state is reset before each case, so a code left by an earlier case cannot satisfy
    // the check.
    VLIBCErrSet(0, nullptr, 0);
    LogCapture log;
    EXPECT_EQ(-1, ZETOServiceCfgConfigPathGet(c.kind, c.serv, c.buf, c.size));
    EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
    const std::string& text = log.Take();
    // Unknown kinds reach the switch's default branch, which records the error without logging.
    if (c.message == nullptr) {
      EXPECT_EQ("", text);
    } else {
      EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    }
  }
}

TEST(ServiceCfgConfigPathGet, NeverAnswersAnotherFile) {
  char path[SERVICECFG_PATH_MAX];
  // A name with "/" would leave the configuration directory.
  EXPECT_EQ(-1, ZETOServiceCfgConfigPathGet(SERVICECFG_KIND_RUNTIME, "../../../etc/passwd", path, sizeof(path)));
  // A path cut to the buffer would name another file.
  char small[32];
  // The base path of ldap-server is 43 characters and needs 44 bytes. snprintf's count therefore
  // reaches the 32-byte size, and the buffer is emptied instead of holding a cut path.
  EXPECT_EQ(-1, ZETOServiceCfgConfigPathGet(SERVICECFG_KIND_BASE, "ldap-server", small, sizeof(small)));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  // This name has no "/", so it can only fail the length check: the test expects
  // SERVICECFG_PATH_MAX to be too small for it.
  EXPECT_EQ(-1, ZETOServiceCfgConfigPathGet(SERVICECFG_KIND_BASE, std::string(4090, 's').c_str(), path,
                                            sizeof(path)));
}

}  // namespace
