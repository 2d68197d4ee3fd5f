// Log lines and error records name the module that wrote them ("unit:line
// message"), with the module names the appliance's support tools know.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "boot/boot_lock.h"
#include "boot/disk/disk_sys_device_path_get.h"
#include "boot/external/external_hw_revision_get.h"
#include "boot/lib/system/system_patch_file_get.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "sim/sim.h"
#include "updater/updater_util.h"

namespace {

// One check: after call runs on a booted appliance, some syslog line must start with "unit:", a
// decimal line number, a blank and then message; name only labels the test.
struct UnitCase {
  const char* name;
  std::function<void()> call;
  const char* unit;
  const char* message;
};
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

// text is "<unit>:<line> <message>..." with a decimal line.
bool HasPrefix(const std::string& text, const std::string& unit, const std::string& message) {
  // Example: for unit "boot/boot_lock" (14 bytes) and text "boot/boot_lock:42 Failed to mount boot
  // partition", the digits run from index 15 to 17, text[17] is a blank, and message is compared
  // from 18.
  if (text.compare(0, unit.size() + 1, unit + ":") != 0) return false;
  std::size_t i = unit.size() + 1;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Fails when no digit follows the colon, when the text ends after the digits, or when something
  // other than a blank follows them.
  if (i == digits || i >= text.size() || text[i] != ' ') return false;
  // Only a prefix is compared, so the line may go on after message.
  return text.compare(i + 1, message.size(), message) == 0;
}

class LogUnit : public zsim::ApplianceTest, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(LogUnit, LineStartsWithTheModuleName) {
  // Without a boot partition the BootLock case reaches its mount failure.
  Config().boot.present = false;  // mounts of the boot partition fail
  Boot();
  // Lines written while booting are dropped, so only lines from the call can match.
  Sim().ClearSyslog();
  GetParam().call();
  bool found = false;
  std::string all;
  // Every line is gathered into all so that a failure prints the whole log.
  for (const auto& t : Sim().SyslogTexts()) {
    all += t + "\n";
    found = found || HasPrefix(t, GetParam().unit, GetParam().message);
  }
  EXPECT_TRUE(found) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LogUnit,
    ::testing::Values(
        UnitCase{"DiskPath", [] { VLIBCDiskSysDevicePathGet(nullptr, 0); }, "disk/disk_sys_device_path_get",
                 "out put szDevPath can not be NULL"},
        UnitCase{"PatchFiles", [] { int n = 0; VLIBCSystemPatchFileGet(nullptr, nullptr, 0, &n); },
                 "lib/system/system_patch_file_get", "parameter cannot be NULL"},
        UnitCase{"HwRevision", [] { VLIBCHwRevisionGet(nullptr, 0); }, "external/external_hw_revision_get",
                 "parameter error."},
        UnitCase{"BootLock", [] { UPDTBootFileRemove("zImage"); }, "boot/boot_lock",
                 "Failed to mount boot partition"},
        UnitCase{"VersionReader",
                 [] {
                   UPDT_SYS_INFO sys{};
                   int err = 0;
                   UPDTSysInfoGet("/nowhere", &sys, &err);
                 },
                 "updater_util", "fail to read"}),
    [](const ::testing::TestParamInfo<UnitCase>& i) { return std::string(i.param.name); });

// A failed read of a missing file must return -1 and leave the module name as the error record's
// file.
TEST(ErrorRecordUnit, RecordNamesTheModule) {
  char buf[16];
  ASSERT_EQ(-1, VLIBCFileGetKeyValue("/nonexistent/dir/file", "key", buf, sizeof buf, 0));
  ASSERT_NE(nullptr, VLIBCErrGetFile());
  EXPECT_STREQ("file_get_key_value", VLIBCErrGetFile());
}

}  // namespace
