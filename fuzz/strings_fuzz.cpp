// The soft check's strings file on arbitrary contents: every text key is read
// into the check's buffer size and through the builders the check feeds the
// texts to, whose results stay within their limits.
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "updater/updater_soft_check.h"

namespace {
// The loop pairs kKeys[i] with texts[i], so texts[0] holds the not-enough-version text, texts[1]
// the full-volume text, texts[2] the LDAP text, texts[3] the incompatible text and texts[4] the
// never-support text.
const char* const kKeys[] = {
    UPDT_SOFT_KEY_NOT_ENOUGH_VERSION, UPDT_SOFT_KEY_FULL_VOLUME, UPDT_SOFT_KEY_LDAP,
    UPDT_SOFT_KEY_INCOMPATIBLE, UPDT_SOFT_KEY_NEVER_SUPPORT,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zfuzz::ScratchPath("strings");
  zfuzz::WriteFile(path, data, size);

  // Each buffer has one byte more than the size handed to the reader; that byte holds a guard
  // value, so a write past the given size changes it and fails the guard check.
  char texts[5][UPDT_SOFT_TEXT_SIZE + 1];
  for (int i = 0; i < 5; ++i) {
    char* text = texts[i];
    text[UPDT_SOFT_TEXT_SIZE] = '\x7f';
    // Filling with 'x' leaves no NUL, so the memchr check passes only if the reader itself ended
    // the text within the size.
    memset(text, 'x', UPDT_SOFT_TEXT_SIZE);
    const int got = UPDTSoftCheckTextGet(path.c_str(), kKeys[i], text, UPDT_SOFT_TEXT_SIZE);
    ZFUZZ_CHECK(got == 0 || got == 1);
    ZFUZZ_CHECK(text[UPDT_SOFT_TEXT_SIZE] == '\x7f');
    ZFUZZ_CHECK(memchr(text, '\0', UPDT_SOFT_TEXT_SIZE) != nullptr);
    // On a return of 0 the reader must leave an empty text, so the builders below always get a
    // terminated string.
    if (got == 0) ZFUZZ_CHECK(text[0] == '\0');
  }

  // The other arguments are fixed, so only the file's texts vary between runs, and each builder's
  // result is held to the limit that the check uses for it.
  const std::string release = UPDTSoftCheckReleaseReason(texts[0], "KVX", 5, 5644);
  ZFUZZ_CHECK(release.size() <= UPDT_SOFT_REASON_MAX);
  const std::string fmt = UPDTSoftCheckFormat(texts[0], texts[1], UPDT_SOFT_PART_MAX);
  ZFUZZ_CHECK(fmt.size() <= UPDT_SOFT_PART_MAX);
  const std::string iscsi = UPDTSoftCheckIscsiReason(texts[1], "/volume1");
  ZFUZZ_CHECK(iscsi.size() <= UPDT_SOFT_PART_MAX);
  const std::string ldap = UPDTSoftCheckLineReason(texts[2]);
  ZFUZZ_CHECK(ldap.size() <= UPDT_SOFT_PART_MAX);
  std::string items = UPDTSoftCheckListItem(texts[1]);
  const std::string part = UPDTSoftCheckPackagePart(texts[3], items, texts[4], items);
  ZFUZZ_CHECK(part.size() <= UPDT_SOFT_REASON_MAX);
  const std::string reason = UPDTSoftCheckReasonJoin(part, iscsi);
  ZFUZZ_CHECK(reason.size() <= UPDT_SOFT_REASON_MAX);
  return 0;
}
