// Service enumeration and state, answered from the service configuration
// documents.
#pragma once

#include "lib/core/vlibc_list.h"

// Appends the names of all services with a valid base file (the file name
// without ".cfg", at most 254 characters). 0 or -1.
int ZETOServiceEnum(VLIBCStrList** ppList);

// 1 when the service's run state is started or paused, else 0.
int ZETOServiceIsEnabled(const char* szService);

// 1 when the merged document's "is_package" is exactly "yes", else 0.
int ZETOServiceIsPackage(const char* szService);
