/*
 * Tests of ZETOServiceCfgStringValueGet and ZETOServiceCfgRunKeyGet on a simulated appliance whose
 * service files are registered before Boot. Each test writes base, override or run-time files,
 * boots, then checks the answer, the copied text or run state, and the code left in the library's
 * error slot. ClearErr empties that slot before each check that reads it, so an earlier failure
 * cannot satisfy the expectation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_test_util.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

using svctest::ValidBase;

class ServiceCfgStringValueGet : public svctest::ServiceSim {};

TEST_F(ServiceCfgStringValueGet, FoundCutAbsentOrWrongType) {
  Base("s", ValidBase(R"("display_name": "base", "is_package": "yes", "n": 5)"));
  // The run-time file replaces the base's top-level display_name, so the merged value is "abcdef",
  // not "base".
  Runtime("s", R"({"display_name": "abcdef"})");
  Boot();
  char buf[32];
  EXPECT_EQ(1, ZETOServiceCfgStringValueGet("s", "display_name", buf, sizeof(buf)));
  EXPECT_STREQ("abcdef", buf);
  char small[4];
  // A 4-byte buffer keeps three characters plus the terminator, and the call still answers 1 for a
  // cut value.
  EXPECT_EQ(1, ZETOServiceCfgStringValueGet("s", "display_name", small, sizeof(small)));
  EXPECT_STREQ("abc", small);
  std::strcpy(buf, "untouched");
  // No write happens for an absent key, so the text placed just before must survive.
  EXPECT_EQ(0, ZETOServiceCfgStringValueGet("s", "absent", buf, sizeof(buf)));
  EXPECT_STREQ("untouched", buf);
  // Only top-level keys count.
  EXPECT_EQ(0, ZETOServiceCfgStringValueGet("s", "upstart", buf, sizeof(buf)));
  ClearErr();
  // "n" holds a number, so the type check fails with VLIBC_ERR_SERVICE_VALUE.
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet("s", "n", buf, sizeof(buf)));
  EXPECT_EQ(VLIBC_ERR_SERVICE_VALUE, VLIBCErrGet());
  // init_job_map comes from ValidBase as an object, which fails the string check too.
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet("s", "init_job_map", buf, sizeof(buf)));
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet("missing", "display_name", buf, sizeof(buf)));
  ClearErr();
  // A zero size is rejected before any file is read.
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet("s", "display_name", buf, 0));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet(nullptr, "display_name", buf, sizeof(buf)));
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet("s", nullptr, buf, sizeof(buf)));
  EXPECT_EQ(-1, ZETOServiceCfgStringValueGet("s", "display_name", nullptr, sizeof(buf)));
}

class ServiceCfgRunKeyGet : public svctest::ServiceSim {};

TEST_F(ServiceCfgRunKeyGet, StateFromAutoStartAndPause) {
  // "pausenotstring" fails because the pause read itself answers -1. "autostartgone" fails because
  // the overlay makes the merged auto_start a number. "yesplus" fits in the buffer but matches no
  // word.
  const struct {
    const char* name;
    const char* base;      // extra base members besides auto_start "yes"
    const char* overlay;   // override file, or null
    // Expected return of ZETOServiceCfgRunKeyGet. state is the expected *pState, and 0 where the
    // call fails without writing it.
    int result;
    int state;
  } cases[] = {
      {"started", "", nullptr, 0, SERVICECFG_RUN_STARTED},
      {"pausenotyes", R"("pause": "no")", nullptr, 0, SERVICECFG_RUN_STARTED},
      {"paused", R"("pause": "yes")", nullptr, 0, SERVICECFG_RUN_PAUSED},
      {"pausedcaps", R"("pause": "YES")", nullptr, 0, SERVICECFG_RUN_PAUSED},
      {"overriddenno", "", R"({"auto_start": "no"})", 0, SERVICECFG_RUN_STOPPED},
      {"capitalpause", "", R"({"auto_start": "Pause"})", 0, SERVICECFG_RUN_PAUSED},
      {"nowithpause", R"("pause": "yes")", R"({"auto_start": "NO"})", 0, SERVICECFG_RUN_STOPPED},
      // Only five characters are compared.
      {"longpause", "", R"({"auto_start": "pauses"})", 0, SERVICECFG_RUN_PAUSED},
      {"otherword", "", R"({"auto_start": "maybe"})", -1, 0},
      {"yesplus", "", R"({"auto_start": "yes!"})", -1, 0},
      {"pausenotstring", R"("pause": true)", nullptr, -1, 0},
      {"autostartgone", "", R"({"auto_start": 1})", -1, 0},
  };
  // Every case's files are registered before the single Boot call.
  for (const auto& c : cases) {
    Base(c.name, ValidBase(c.base));
    if (c.overlay != nullptr) Override(c.name, c.overlay);
  }
  Boot();
  for (const auto& c : cases) {
    // Starts at 0 so that failing cases can show *pState was left unwritten.
    int state = 0;
    EXPECT_EQ(c.result, ZETOServiceCfgRunKeyGet(c.name, &state)) << c.name;
    EXPECT_EQ(c.state, state) << c.name;
  }
  ClearErr();
  int state = 0;
  // Both reads succeed here ("maybe" is a string), so the error comes from the unknown word.
  EXPECT_EQ(-1, ZETOServiceCfgRunKeyGet("otherword", &state));
  EXPECT_EQ(VLIBC_ERR_SERVICE_VALUE, VLIBCErrGet());
  // No base file exists, so the merged root is null and the call fails.
  EXPECT_EQ(-1, ZETOServiceCfgRunKeyGet("missing", &state));
  ClearErr();
  EXPECT_EQ(-1, ZETOServiceCfgRunKeyGet(nullptr, &state));
  EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet());
  EXPECT_EQ(-1, ZETOServiceCfgRunKeyGet("started", nullptr));
}

}  // namespace
