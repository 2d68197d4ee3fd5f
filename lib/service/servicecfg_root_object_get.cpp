// Reading the configuration files of a service and merging them into one
// document.
#include <unistd.h>

#include <initializer_list>

#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/service/servicecfg_internal.h"
#include "lib/service/zeto_servicecfg.h"

// Loads one file kind of a service. A missing override or run-time file becomes an empty object. A
// base must be a regular file that parses as an object and passes ZETOServiceCfgValidate. The
// caller owns the returned reference.
json_object* ZETOServiceCfgObjectGet(const char* szServ, int kind) {
  if (szServ == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szServ", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  char szPath[SERVICECFG_PATH_MAX] = {};
  if (ZETOServiceCfgConfigPathGet(kind, szServ, szPath, sizeof(szPath)) < 0) {
    ZLOG_ERR("Fail to get config for service [%s]", szServ);
    return nullptr;
  }
  const bool regular = VLIBCFileIsRegular(szPath);
  if (!regular && kind == SERVICECFG_KIND_BASE) {
    ZLOG_ERR("service config for service [%s] is not exist", szServ);
    return nullptr;
  }
  // json_object_from_file answers null for an unparseable file, which is then treated like a
  // missing one. A broken base thus becomes {} here and is rejected by the validation below.
  json_object* pObj = regular ? json_object_from_file(szPath) : nullptr;
  if (pObj == nullptr) {
    pObj = json_object_new_object();
    if (pObj == nullptr) {
      ZLOG_ERR("Failed to create json object for service [%s]", szServ);
      return nullptr;
    }
  }
  const bool isObject = json_object_is_type(pObj, json_type_object);
  if (kind != SERVICECFG_KIND_BASE) {
    if (isObject) return pObj;
    ZLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ, kind,
             szPath);
    // Only an overlay that parsed to a non-object is deleted, so the next read of it starts from
    // an empty object.
    unlink(szPath);
    json_object_put(pObj);
    return nullptr;
  }
  if (!isObject) {
    ZLOG_ERR("Incorrect object format on service [%s]", szServ);
    json_object_put(pObj);
    return nullptr;
  }
  // Validation reads the file again from its path rather than checking the parsed object.
  if (ZETOServiceCfgValidate(szPath) < 0) {
    ZLOG_ERR("Failed to validate service file [%s]", szPath);
    json_object_put(pObj);
    return nullptr;
  }
  return pObj;
}

// Shallow merge: each top-level key of the overlay replaces the base's value whole, and nested
// objects are not combined. Because the key is deleted and then added, a replaced key moves to the
// end of the base.
void ZETOServiceCfgObjectMerge(json_object* pOverlay, json_object* pBase) {
  if (pOverlay == pBase || !json_object_is_type(pOverlay, json_type_object) ||
      !json_object_is_type(pBase, json_type_object)) {
    return;
  }
  json_object_object_foreach(pOverlay, szKey, pVal) {
    json_object_object_del(pBase, szKey);
    // The base takes its own reference; a failed add leaves it with us.
    json_object* pRef = json_object_get(pVal);
    if (json_object_object_add(pBase, szKey, pRef) != 0) json_object_put(pRef);
  }
}

// Merges the base, then the override, then the run-time file, so for a key present in several
// files the run-time value wins.
json_object* ZETOServiceCfgRootObjectGet(const char* szServ) {
  if (szServ == nullptr) {
    ZLOG_ERR(SERVICECFG_ARG_FMT, "((void *)0) != szServ", 0);
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return nullptr;
  }
  json_object* pRoot = ZETOServiceCfgObjectGet(szServ, SERVICECFG_KIND_BASE);
  if (pRoot == nullptr) return nullptr;
  for (int kind : {SERVICECFG_KIND_OVERRIDE, SERVICECFG_KIND_RUNTIME}) {
    // A failed overlay read gives null, which the merge ignores and json_object_put accepts.
    json_object* pOverlay = ZETOServiceCfgObjectGet(szServ, kind);
    ZETOServiceCfgObjectMerge(pOverlay, pRoot);
    json_object_put(pOverlay);
  }
  return pRoot;
}
