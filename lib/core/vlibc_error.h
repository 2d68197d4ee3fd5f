// Per-thread error record and the log-line conventions of the platform library.
#pragma once

#include <syslog.h>

// Error codes stored in the record (low byte always 0).
enum : int {
  VLIBC_ERR_NONE = 0x0000,
  VLIBC_ERR_BUFFER_SMALL = 0x0100,
  VLIBC_ERR_OUT_OF_MEMORY = 0x0200,
  VLIBC_ERR_NOT_EXIST = 0x0700,
  VLIBC_ERR_NOT_DIR_LAST = 0x0800,
  VLIBC_ERR_OPEN = 0x0900,
  VLIBC_ERR_WRITE = 0x0B00,
  VLIBC_ERR_BAD_PARAMETERS = 0x0D00,
  VLIBC_ERR_KEY_NOT_FOUND = 0x2000,
  VLIBC_ERR_STAT = 0x2700,
  VLIBC_ERR_RENAME = 0x2800,
  VLIBC_ERR_CHILD = 0x2A00,
  VLIBC_ERR_MKDIR = 0x3C00,
  VLIBC_ERR_SERVICE_VALUE = 0x4000,
  VLIBC_ERR_SYSTEM = 0x8100,
  VLIBC_ERR_VOL_LIST = 0x8300,
  VLIBC_ERR_FORK = 0x9700,
  VLIBC_ERR_NOT_DIR_MID = 0xA100,
  VLIBC_ERR_OUT_BUFFER_SMALL = 0xBF00,
  VLIBC_ERR_PCLOSE = 0xE300,
  VLIBC_ERR_VOLTAB = 0xF100,
};

void VLIBCErrSet(int code, const char* file, int line) noexcept;
int VLIBCErrGet() noexcept;
const char* VLIBCErrGetFile() noexcept;
int VLIBCErrGetLine() noexcept;

// Appends text and "\n" to path and forces it to disk. 0 or -1.
int VLIBCErrorLogSet(const char* path, const char* text);

// The name of the calling unit in log lines and error records: its module
// name ("file_get_key_value", "boot/boot_lock", "updater"), given to each
// library source by the build; the file name elsewhere.
#ifndef ZETO_UNIT
#define ZETO_UNIT __FILE_NAME__
#endif

// Records a failure at the calling line of the calling unit.
#define VLIBC_SET_ERR(code) VLIBCErrSet((code), ZETO_UNIT, __LINE__)

// Every diagnostic: "<unit>:<line> <message>" to syslog.
#define ZLOG(prio, fmt, ...) \
  syslog((prio), "%s:%d " fmt, ZETO_UNIT, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZLOG_ERR(fmt, ...) ZLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// A caller reporting a failed library call appends the error record with
// VLIBC_ERR_FMT / VLIBC_ERR_ARGS, e.g.
//   ZLOG_ERR("VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
#define VLIBC_ERR_FMT "[0x%04X %s:%d]"
#define VLIBC_ERR_ARGS VLIBCErrGet(), VLIBCErrGetFileOrNull(), VLIBCErrGetLine()

// The record's file for printing: "(null)" when nothing was recorded.
inline const char* VLIBCErrGetFileOrNull() noexcept {
  const char* f = VLIBCErrGetFile();
  return f ? f : "(null)";
}
