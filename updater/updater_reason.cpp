// Service reason reset of the failure epilogue: a failed update on the
// affected build takes the upgrade reason away from the package services.
#include "updater/updater_reason.h"

#include <cstring>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/zeto_service.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

// Read for its "buildnumber" key; only an exact match with UPDT_REASON_RESET_BUILD lets the reset
// go on.
constexpr char kVersionPath[] = "/etc.defaults/VERSION";

// Removes the upgrade reason from one package service's "custom" list.
void ResetServiceReason(const char* szName, VLIBCStrList** ppReasons) {
  // Services that are not packages keep their reasons.
  if (!ZETOServiceIsPackage(szName)) return;
  // One list is reused for every service and cleared first, so one service's reasons never reach
  // another's write.
  VLIBCListClear(*ppReasons);
  // A service whose info cannot be read is logged and skipped; the loop goes on with the next.
  if (ZETOServiceCfgConfigInfoGet(szName, SERVICECFG_CONFIG_INFO_CUSTOM, ppReasons) < 0) {
    ZLOG_ERR("Failed to get info of %s " VLIBC_ERR_FMT, szName, VLIBC_ERR_ARGS);
    return;
  }
  const int index = VLIBCListFind(*ppReasons, UPDT_REASON_UPGRADE);
  // Without the reason nothing is written back.
  if (index < 0) return;
  if (VLIBCListRemove(*ppReasons, index) == nullptr ||
      ZETOServiceCfgConfigInfoSet(szName, SERVICECFG_CONFIG_INFO_CUSTOM, *ppReasons) < 0) {
    ZLOG_ERR("Failed to reset %s " VLIBC_ERR_FMT, szName, VLIBC_ERR_ARGS);
  }
}

}  // namespace

void UPDTServiceReasonReset() {
  char szBuild[16] = {};
  if (VLIBCFileGetKeyValue(kVersionPath, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
    ZLOG_ERR("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return;
  }
  // An exact string compare: "7136", "71350", "713" and "" are all other builds.
  if (std::strcmp(szBuild, UPDT_REASON_RESET_BUILD) != 0) {
    ZLOG_ERR("No need to reset reason for v.%s ", szBuild);
    return;
  }
  ZLOG_ERR("Start reset reason for v.%s ", szBuild);

  // One list holds the enumerated names, the other is the scratch list handed to every
  // ResetServiceReason call.
  VLIBCListHolder services(1024);
  VLIBCListHolder reasons(1024);
  if (!services || !reasons) {
    ZLOG_ERR("Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return;
  }
  if (ZETOServiceEnum(services.ptr()) < 0) {
    ZLOG_ERR("Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return;
  }
  // Names the list answers as null are skipped.
  for (int i = 0; i < services.count(); ++i) {
    const char* szName = services.at(i);
    if (szName != nullptr) ResetServiceReason(szName, reasons.ptr());
  }
}
