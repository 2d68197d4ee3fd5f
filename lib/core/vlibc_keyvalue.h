// Key-value configuration files ("key=value" lines) and the two text helpers
// their grammar is defined by.
#pragma once

// Default writer format and the quoted variant used for /tmp/update.message.
#define VLIBC_KV_FORMAT "%s=%s\n"
#define VLIBC_KV_FORMAT_QUOTED "%s=\"%s\"\n"

// Trims space, tab, CR and LF at both ends, then one pair of enclosing double
// quotes. dest null or equal to src: in place. Answers the length or -1.
int VLIBCStrTrimSpace(char* src, char* dest);

// strsep that skips empty fields; null when no field is left.
char* VLIBCStrNextToken(char** cursor, const char* delims);

// Value of the first line carrying key: length + 1, 0 when absent or without
// value, -1 on error. buffer may be null only with size 0 (length query).
int VLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags);

// 1 when the value equals expected ignoring case, 0 when it differs or on
// error, dflt when the key is absent or has no value.
int VLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int dflt);

// True when /etc.defaults/zetoinfo.conf sets key to "yes" in any case.
bool VLIBCDefaultConfIsYes(const char* key);

// 1 when line carries key. Splits line in place: pass a copy.
int VLIBCFileLineKeyMatch(char* line, const char* key);

// Sets key to value, replacing the file atomically. format null means
// VLIBC_KV_FORMAT. 1 on success, -1 on failure.
int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);
