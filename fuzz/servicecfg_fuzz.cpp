// The service configuration validator and merger on arbitrary documents. The
// input is a base document, optionally followed by a line "---" and an
// overlay. The base file is validated; the overlay is merged into the base
// (its keys replace the base's, the other keys stay as they were); the merged
// document written and read back is the same document; the typed lists read
// from it hold only strings of its arrays.
#include <json-c/json.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/core/vlibc_list.h"
#include "lib/service/zeto_servicecfg.h"

namespace {
const char* const kListKeys[] = {"required_zetoservice", "conflict_zetoservice",
                                 "firewall_section_map", "request_service", "custom"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zfuzz::AsText(data, size);
  const size_t sep = text.find("\n---\n");
  const std::string base = sep == std::string::npos ? text : text.substr(0, sep);
  const std::string overlay = sep == std::string::npos ? std::string("{}") : text.substr(sep + 5);

  const std::string basePath = zfuzz::ScratchPath("base.cfg");
  zfuzz::WriteFile(basePath, reinterpret_cast<const uint8_t*>(base.data()), base.size());
  const int valid = ZETOServiceCfgValidate(basePath.c_str());
  ZFUZZ_CHECK(valid == 0 || valid == -1);

  json_object* pBase = json_object_from_file(basePath.c_str());
  json_object* pOverlay = json_tokener_parse(overlay.c_str());
  if (valid == 0) ZFUZZ_CHECK(json_object_is_type(pBase, json_type_object));

  if (json_object_is_type(pBase, json_type_object) &&
      json_object_is_type(pOverlay, json_type_object)) {
    json_object* pBefore = nullptr;
    ZFUZZ_CHECK(json_object_deep_copy(pBase, &pBefore, nullptr) == 0);

    ZETOServiceCfgObjectMerge(pOverlay, pOverlay);  // merging into itself changes nothing
    ZETOServiceCfgObjectMerge(pOverlay, pBase);
    json_object_object_foreach(pOverlay, szKey, pVal) {
      json_object* pGot = nullptr;
      ZFUZZ_CHECK(json_object_object_get_ex(pBase, szKey, &pGot));
      ZFUZZ_CHECK(json_object_equal(pGot, pVal));
    }
    json_object_object_foreach(pBefore, szOld, pOld) {
      if (json_object_object_get_ex(pOverlay, szOld, nullptr)) continue;
      json_object* pGot = nullptr;
      ZFUZZ_CHECK(json_object_object_get_ex(pBase, szOld, &pGot));
      ZFUZZ_CHECK(json_object_equal(pGot, pOld));
    }
    json_object_put(pBefore);

    // The overlay may go; the base holds its own references.
    json_object_put(pOverlay);
    pOverlay = nullptr;

    const std::string outPath = zfuzz::ScratchPath("out/merged.cfg");
    ZFUZZ_CHECK(ZETOServiceCfgFileWrite(outPath.c_str(), pBase) == 0);
    json_object* pBack = json_object_from_file(outPath.c_str());
    ZFUZZ_CHECK(pBack != nullptr);
    ZFUZZ_CHECK(json_object_equal(pBack, pBase));
    json_object_put(pBack);

    for (const char* key : kListKeys) {
      VLIBCListHolder list(512);
      ZFUZZ_CHECK(list);
      ZFUZZ_CHECK(VLIBCListAppend(list.ptr(), "held") >= 0);
      const int n = ZETOServiceCfgListGetFromArray(pBase, key, list.ptr());
      json_object* pArr = nullptr;
      if (!json_object_object_get_ex(pBase, key, &pArr) ||
          !json_object_is_type(pArr, json_type_array)) {
        ZFUZZ_CHECK(n == 0);
        ZFUZZ_CHECK(list.count() == 1);
        continue;
      }
      ZFUZZ_CHECK(n == list.count());
      for (int i = 1; i < list.count(); ++i) {
        bool inArray = false;
        for (size_t j = 0; j < json_object_array_length(pArr) && !inArray; ++j) {
          json_object* e = json_object_array_get_idx(pArr, j);
          inArray = json_object_is_type(e, json_type_string) &&
                    std::string(json_object_get_string(e)) == list.at(i);
        }
        ZFUZZ_CHECK(inArray);
      }
    }
  }
  json_object_put(pOverlay);
  json_object_put(pBase);
  return 0;
}
