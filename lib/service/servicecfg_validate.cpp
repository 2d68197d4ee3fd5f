// Validation of a service's base configuration file.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/core/vlibc_error.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_servicecfg.h"

namespace {

// One check: a key inside its parent object, or at top level when parent is null, with its
// expected JSON type and whether absence fails.
struct CheckRow {
  const char* key;
  const char* parent;  // null: the document itself
  json_type type;
  bool required;
};

// Checked in this order; the first failing row decides the message.
constexpr CheckRow kCheckTable[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_zetoservice", nullptr, json_type_array, false},
    {"conflict_zetoservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

}  // namespace

// Walks kCheckTable in order and returns false at the first failing row after logging one reason.
// An absent optional key, or an absent optional parent, skips its row. Each present array-typed
// key must also be non-empty.
bool ServiceCfgCheckFormat(json_object* pDoc) {
  for (const CheckRow& row : kCheckTable) {
    json_object* pParent = pDoc;
    if (row.parent != nullptr) {
      // A document that is not an object is handled like a missing parent. Optional rows skip, and
      // a required parent is reported missing.
      if (!json_object_is_type(pDoc, json_type_object) ||
          !json_object_object_get_ex(pDoc, row.parent, &pParent)) {
        if (!row.required) continue;
        ZLOG_ERR("required object [%s] is not exist", row.parent);
        return false;
      }
    }
    // Catches a non-object document on top-level rows (logged as "(null)"). Also catches a parent
    // such as required_resource that is present but not an object.
    if (!json_object_is_type(pParent, json_type_object)) {
      ZLOG_ERR("[%s] is not a json type object", row.parent != nullptr ? row.parent : "(null)");
      return false;
    }
    json_object* pVal = nullptr;
    if (!json_object_object_get_ex(pParent, row.key, &pVal)) {
      if (!row.required) continue;
      ZLOG_ERR("required key [%s] not exist", row.key);
      return false;
    }
    // JSON null has a type of its own, so "auto_start": null fails here rather than counting as
    // absent.
    if (json_object_get_type(pVal) != row.type) {
      ZLOG_ERR("[%s] json type is not correct", row.key);
      return false;
    }
    // Empty arrays fail even for optional keys: {"required_resource": {"volume": []}} is rejected.
    if (row.type == json_type_array && json_object_array_length(pVal) == 0) {
      ZLOG_ERR("[%s] json array is empty", row.key);
      return false;
    }
  }
  return true;
}

int ZETOServiceCfgValidate(const char* szPath) {
  if (szPath == nullptr) {
    ZLOG_ERR("Bad Parameters.");
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  // A missing file gives VLIBC_ERR_NOT_EXIST, and any other access failure, such as denied
  // permission, gives VLIBC_ERR_SYSTEM. Neither is logged.
  if (access(szPath, R_OK) != 0) {
    VLIBC_SET_ERR(errno == ENOENT ? VLIBC_ERR_NOT_EXIST : VLIBC_ERR_SYSTEM);
    return -1;
  }
  json_object* pDoc = json_object_from_file(szPath);
  if (pDoc == nullptr) {
    ZLOG_ERR("[%s] is not a json format file.", szPath);
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
    return -1;
  }
  const bool ok = ServiceCfgCheckFormat(pDoc);
  // Released before the verdict is acted on, so the success and failure paths both free it.
  json_object_put(pDoc);
  if (!ok) {
    ZLOG_ERR("[%s] CheckFromat failed", szPath);
    VLIBC_SET_ERR(VLIBC_ERR_SERVICE_VALUE);
    return -1;
  }
  return 0;
}
