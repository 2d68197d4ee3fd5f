// The checksum manifest "checksum.zeto": sampling, verification, the
// single-file writer and the two verification entry points.
//
// A file line has five fields separated by spaces or tabs: checksum (text,
// as the checksum tool prints it), size, name, sample key (size + sample
// offset) and sample sum. An optional trailer "# Zetocksum <Σsize> <Σkey>
// <Σsum>" ends the manifest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#define ZETO_CKSUM_FILE "checksum.zeto"
#define ZETO_CKSUM_MARKER "Zetocksum"
#define ZETO_CKSUM_TMP "/tmp/cksum.tmp"
#define ZETO_CKSUM_TOOL "/usr/bin/cksum"

// Error codes of the sampler and the verifier.
enum : int {
  ZETO_CKSUM_ERR_OPEN = 0x0900,      // manifest, listed file or temporary file
  ZETO_CKSUM_ERR_READ = 0x0A00,      // fewer sample bytes than asked for
  ZETO_CKSUM_ERR_COPY = 0x0B00,      // tool output copied short
  ZETO_CKSUM_ERR_SEEK = 0x2600,
  ZETO_CKSUM_ERR_LSTAT = 0x2700,
  ZETO_CKSUM_ERR_DIR = 0x3100,       // directory argument null or empty
  ZETO_CKSUM_ERR_OFFSET = 0x3200,    // negative sample offset
  ZETO_CKSUM_ERR_FORMAT = 0x3800,    // format error or any mismatch
  ZETO_CKSUM_ERR_SYSTEM = 0x8100,    // temporary file or checksum tool
};

// Field limits of a manifest line (characters, without terminator).
constexpr int ZETO_CKSUM_NUM_MAX = 15;
constexpr int ZETO_CKSUM_NAME_MAX = 255;
constexpr int ZETO_CKSUM_LINE_MAX = 511;

// Samples path (lstat, links not followed). *pKey: in, the key (negative:
// choose a random offset, as when writing); out, the sample offset.
// 0 or an error code.
int ZETOCksumSample(const char* szPath, int64_t* pKey, int64_t* pSum, int64_t* pSize);

// Verifies the "checksum.zeto" of szDir. 0 or an error code.
int ZETOCksumVerify(const char* szDir);

// ZETOCksumVerify; 0, or -1 (logged) on any failure.
int ZETOBootVerifyPatch(const char* szDir);

// Verifies the manifests of the factory partition mounted at
// "/tmp/bootmnt": bit 0 the "EFI/boot/" manifest, a mask above 1 the top
// manifest. 0 or -1 (also for mask 0).
int ZETOFactoryVerifyPatch(int mask);

// Writes the one-line manifest of szPath into its directory. 0 or -1.
int UPDTChecksumFileWrite(const char* szPath);

// ---- The pieces below are the decisions of the functions above; they do no
// ---- I/O of their own except where stated.

// What sampling a file of this type and size means. readLen 0: nothing is
// read and sum is final; otherwise read readLen bytes at offset and sum them.
struct ZETO_CKSUM_PLAN {
  int64_t size;
  int64_t offset;
  int64_t sum;
  int readLen;
};
// mode and size from lstat; key as for ZETOCksumSample; rnd the value of
// random() used when key is negative. 0 or ZETO_CKSUM_ERR_OFFSET.
int ZETOCksumSamplePlan(mode_t mode, int64_t size, int64_t key, long rnd, ZETO_CKSUM_PLAN* pPlan);

// The five fields of a file line, each cut at its limit.
struct ZETO_CKSUM_LINE {
  char szCksum[ZETO_CKSUM_NUM_MAX + 1];
  char szSize[ZETO_CKSUM_NUM_MAX + 1];
  char szName[ZETO_CKSUM_NAME_MAX + 1];
  char szKey[ZETO_CKSUM_NUM_MAX + 1];
  char szSum[ZETO_CKSUM_NUM_MAX + 1];
};

// Reads the next field of *ppCursor: skips spaces and tabs, then copies at
// most maxLen characters up to a space, tab, newline or NUL. Answers the
// field's length (0: no field left).
int ZETOCksumNextField(const char** ppCursor, char* szField, int maxLen);

// Splits a file line. 0, or ZETO_CKSUM_ERR_FORMAT when a field is missing.
int ZETOCksumLineParse(const char* szLine, ZETO_CKSUM_LINE* pLine);

// Checks a trailer line (starting with "#") against the running totals.
// 0 or ZETO_CKSUM_ERR_FORMAT.
int ZETOCksumTrailerCheck(const char* szLine, int64_t sumSize, int64_t sumKey, int64_t sumSum);

// Compares the first two fields of the checksum tool's line with the
// manifest's checksum and size fields as text. 0 or ZETO_CKSUM_ERR_FORMAT.
int ZETOCksumCompareLine(const char* szToolLine, const char* szCksum, const char* szSize);

// Where the verifier and the writer find their tool and temporary file.
struct ZETO_CKSUM_ENV {
  const char* szTool;  // run as <tool> -o 3 <path>
  const char* szTmp;   // the verifier's temporary file
};
// The appliance's: "/usr/bin/cksum" and "/tmp/cksum.tmp".
const ZETO_CKSUM_ENV* ZETOCksumEnvDefault(void);

int ZETOCksumVerifyEnv(const char* szDir, const ZETO_CKSUM_ENV* pEnv);
int ZETOCksumFileWriteEnv(const char* szPath, const ZETO_CKSUM_ENV* pEnv);

// Composes a manifest: copies every file line of the manifest szManifest
// whose name field equals szName ignoring case (the trailer is never taken)
// to szOut, appending when blAppend, else replacing it. Answers like grep:
// 0 at least one line copied, 1 no line matched, 2 a file could not be read
// or written.
int ZETOCksumSelectLines(const char* szManifest, const char* szName, const char* szOut,
                         bool blAppend);
// The same, with the name field of every copied line replaced by szAs (a
// file installed under another name than the patch gives it); szAs null:
// lines unchanged. The output file is created fresh when replaced (never
// through a link), and appended to only when it is a regular file of this
// program.
int ZETOCksumSelectLinesAs(const char* szManifest, const char* szName, const char* szAs, const char* szOut,
                           bool blAppend);

// The lines ZETOCksumSelectLinesAs would copy, appended to *pOut. 0, 1 or 2
// as there.
int ZETOCksumSelectToString(const char* szManifest, const char* szName, const char* szAs, std::string* pOut);

// Verifies one file against the line of the manifest szManifest whose name
// field is szName (ignoring case), as the verifier checks a listed file:
// checksum and size from the checksum tool, and the sample. 0, or an error
// code (ZETO_CKSUM_ERR_FORMAT also when there is no such line).
int ZETOCksumVerifyFileLine(const char* szManifest, const char* szName, const char* szFile);

// Text of a selection for the log: "<name> in <manifest> >> <out>".
std::string ZETOCksumSelectText(const char* szManifest, const char* szName, const char* szOut,
                                bool blAppend);
