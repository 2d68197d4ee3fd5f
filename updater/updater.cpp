// Start-up, command line and dispatch of the updater.
#include "updater/updater_settings.h"

int UPDTMain(int /*argc*/, char** /*argv*/) {
  UPDTSettingsReset();
  return -1;
}
