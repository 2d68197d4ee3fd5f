// Tables shared by the service configuration units.
#pragma once

#include <cstddef>

#include "lib/service/zeto_servicecfg.h"

// One row of the config info table: the list a type names and the file kind
// a write of it goes to.
struct SERVICECFG_CONFIG_INFO_ROW {
  int type;
  const char* key;
  const char* parent;  // null: the document itself
  int kind;
};

inline constexpr SERVICECFG_CONFIG_INFO_ROW kServiceCfgConfigInfoTable[] = {
    {SERVICECFG_CONFIG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_SHARE, "share", "required_resource", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_KIND_RUNTIME},
    {SERVICECFG_CONFIG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_REQUIRED_SERVICE, "required_zetoservice", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_CONFLICT_SERVICE, "conflict_zetoservice", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_FIREWALL_SECTION_MAP, "firewall_section_map", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_CONFIG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_KIND_OVERRIDE},
};

// The row of type, or null when type is not exactly one of the table's values.
inline const SERVICECFG_CONFIG_INFO_ROW* ServiceCfgConfigInfoRow(int type) {
  for (const auto& row : kServiceCfgConfigInfoTable) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Argument check message of the service units.
#define SERVICECFG_ARG_FMT "Invaild Argument (%s)=[%d]\n"

// Checks a parsed base document against the validation table, in order.
// Logs the reason of the first failing row and answers false; true when every
// row passes.
bool ServiceCfgCheckFormat(json_object* pDoc);
