// The three files the updater reports through: the progress record other
// programs poll, the user message shown when an update is refused, and the
// time-stamped update log.
#pragma once

#include "lib/core/vlibc_error.h"

#define UPDT_PROGRESS_PATH "/tmp/update.progress"
#define UPDT_MESSAGE_PATH "/tmp/update.message"
#define UPDT_LOG_PATH "/var/log/zetoupdate.log"

// Key of the refusal sentence in UPDT_MESSAGE_PATH.
#define UPDT_MESSAGE_KEY "extramsg"

// Phase letters of the progress record.
#define UPDT_PHASE_ANALYSIS 'A'
#define UPDT_PHASE_BOOT 'P'
#define UPDT_PHASE_POST 'C'
#define UPDT_PHASE_DONE 'R'
#define UPDT_PHASE_DONE_S 'S'

// Writes the record "<letter>:<value>:" plus six blanks at offset 0 of
// UPDT_PROGRESS_PATH (never truncating it). A value above 100 is written as
// 100. The record is dropped silently when the file stays locked by another
// process through all retries.
void UPDTSetProgress(char letter, int value);

// Opens path read-write for the updater's shared files (progress, user
// message, verdict): a regular file of the updater; whatever else stands
// there (a link, a FIFO, another user's file) is replaced by a new file of
// the updater (logged). The descriptor, close-on-exec, or -1.
int UPDTSharedFileOpen(const char* path);

// Writes text at offset 0 of path (opened with UPDTSharedFileOpen) under
// an exclusive non-blocking flock; with retry on, 20 more attempts 337 us
// apart. 0 written, -1 cannot open or create, -2 lock not taken, -3 write or
// flush failed.
int UPDTWriteFileHead(const char* path, const char* text, int retry);

// Appends "<%Y/%m/%d %H:%M:%S>\t<message>\n" to UPDT_LOG_PATH and syncs it.
// A null message does nothing; failures only reach the error record.
void UPDTLog(const char* message);

// Sets "extramsg" in UPDT_MESSAGE_PATH to text, written as key="text".
// Answers VLIBCFileSetKeyValue's 1 or -1 and logs nothing: callers use
// UPDT_SET_USER_MESSAGE so the failure line carries their own unit and line.
int UPDTUserMessageSet(const char* text);

// Sets the user message; on failure logs
// "Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]" and goes on.
#define UPDT_SET_USER_MESSAGE(text)                                   \
  do {                                                                \
    if (UPDTUserMessageSet(text) < 0) {                               \
      ZLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS); \
    }                                                                 \
  } while (0)
