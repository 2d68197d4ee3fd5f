// Service configuration documents: the base, override and run-time files of a
// service, their validation and merge, and the typed lists inside them.
#pragma once

#include <json-c/json.h>

#include "lib/core/vlibc_list.h"

// Directories of the three file kinds and of invalid base files.
#define SERVICECFG_BASE_DIR "/usr/zeto/etc/zetoservice.d"
#define SERVICECFG_OVERRIDE_DIR "/usr/zeto/etc/zetoservice.override"
#define SERVICECFG_RUNTIME_DIR "/run/zetoservice/service"
#define SERVICECFG_ERROR_DIR "/usr/zeto/etc/zetoservice.d/error"

// Path formats (filled with the service name); at most 4095 bytes per path.
#define SERVICECFG_BASE_FORMAT SERVICECFG_BASE_DIR "/%s.cfg"
#define SERVICECFG_OVERRIDE_FORMAT SERVICECFG_OVERRIDE_DIR "/%s.cfg"
#define SERVICECFG_RUNTIME_FORMAT SERVICECFG_RUNTIME_DIR "/%s.cfg"
#define SERVICECFG_PATH_MAX 4096

// File kinds.
enum : int {
  SERVICECFG_KIND_BASE = 0,      // shipped with the service, validated
  SERVICECFG_KIND_OVERRIDE = 1,  // optional, replaces top-level keys of the base
  SERVICECFG_KIND_RUNTIME = 2,   // optional, replaces top-level keys of both
};

// Run states answered by ZETOServiceCfgRunKeyGet.
enum : int {
  SERVICECFG_RUN_STARTED = 1,
  SERVICECFG_RUN_STOPPED = 2,
  SERVICECFG_RUN_PAUSED = 3,
};

// Typed lists of a document ("config info"); exactly one bit per call.
enum SERVICECFG_CONFIG_INFO : int {
  SERVICECFG_CONFIG_INFO_VOLUME = 0x001,                // required_resource.volume, override file
  SERVICECFG_CONFIG_INFO_SHARE = 0x002,                 // required_resource.share, override file
  SERVICECFG_CONFIG_INFO_UPSTART = 0x004,               // init_job_map.upstart, override file
  SERVICECFG_CONFIG_INFO_SYSV = 0x008,                  // init_job_map.sysv, override file
  SERVICECFG_CONFIG_INFO_REQUIRED_SERVICE = 0x010,      // required_zetoservice, override file
  SERVICECFG_CONFIG_INFO_CONFLICT_SERVICE = 0x020,      // conflict_zetoservice, override file
  SERVICECFG_CONFIG_INFO_FIREWALL_SECTION_MAP = 0x040,  // firewall_section_map, override file
  SERVICECFG_CONFIG_INFO_CUSTOM = 0x080,                // custom, run-time file
  SERVICECFG_CONFIG_INFO_REQUEST_SERVICE = 0x100,       // request_service, override file
};

// Writes the path of file kind `kind` of service `szServ`. 0 or -1.
int ZETOServiceCfgConfigPathGet(int kind, const char* szServ, char* szPath, int cbPath);

// The JSON object of one file, or null. Kinds 1 and 2: a missing file gives a
// new empty object; a file holding another JSON value is deleted. Kind 0 must
// exist and pass validation. The caller releases the object (json_object_put).
json_object* ZETOServiceCfgObjectGet(const char* szServ, int kind);

// The merged document (base, override, run-time), or null. Caller releases it.
json_object* ZETOServiceCfgRootObjectGet(const char* szServ);

// Copies every top-level key of pOverlay into pBase, replacing its value (each
// value copied takes a new reference). Nested objects are not merged.
void ZETOServiceCfgObjectMerge(json_object* pOverlay, json_object* pBase);

// Writes pObj pretty-printed to szPath through a temporary file and rename,
// mode 0644, creating the directory. 0 or -1. pObj keeps its references.
int ZETOServiceCfgFileWrite(const char* szPath, json_object* pObj);

// Writes pObj to the file of kind `kind` of szServ. 0 or -1.
int ZETOServiceCfgRootObjectSet(const char* szServ, json_object* pObj, int kind);

// Checks a base file against the validation table. 0 or -1.
int ZETOServiceCfgValidate(const char* szPath);

// Appends the full paths of the valid base files to *ppList (the list may
// grow, so the caller's handle is passed by address); moves invalid ones into
// the error directory. 0 or -1.
int ZETOServiceCfgEnum(VLIBCStrList** ppList);

// Appends the strings of the list `type` of the merged document that *ppList
// does not hold yet. 0 or -1.
int ZETOServiceCfgConfigInfoGet(const char* szServ, SERVICECFG_CONFIG_INFO type, VLIBCStrList** ppList);

// Replaces the list `type` in the type's file; a null or empty list removes
// the key. 0 or -1.
int ZETOServiceCfgConfigInfoSet(const char* szServ, SERVICECFG_CONFIG_INFO type, VLIBCStrList* pList);

// Appends the string elements of the array pObj[szKey] not yet in *ppList.
// The list's count, 0 when the key is absent or not an array, -1 on bad
// parameters.
int ZETOServiceCfgListGetFromArray(json_object* pObj, const char* szKey, VLIBCStrList** ppList);

// Top-level string szKey of the merged document: 1 found (copied, cut to
// cbBuf - 1), 0 absent, -1 failure.
int ZETOServiceCfgStringValueGet(const char* szServ, const char* szKey, char* szBuf, int cbBuf);

// Run state of the service (SERVICECFG_RUN_*). 0 or -1.
int ZETOServiceCfgRunKeyGet(const char* szServ, int* pState);
