/*
 * Holds the single process-wide run-settings record and its reset to defaults. Every text setting
 * is written through a bounded copy that cuts long input without a message.
 */
#include "updater/updater_settings.h"

#include <cstring>

UPDT_RUN_SETTINGS g_updtSettings;

void UPDTSettingsCopy(char* dst, std::size_t cap, const char* src) {
  if (dst == nullptr || cap == 0) return;
  if (src == nullptr) src = "";
  // At most cap-1 bytes are copied, leaving room for the NUL; with cap 8, "english-long" is stored
  // as "english".
  std::size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void UPDTSettingsReset() {
  std::memset(&g_updtSettings, 0, sizeof g_updtSettings);
  UPDTSettingsCopy(g_updtSettings.szVolume, sizeof g_updtSettings.szVolume, "/volume1");
  UPDTSettingsCopy(g_updtSettings.szLang, sizeof g_updtSettings.szLang, "enu");
}
