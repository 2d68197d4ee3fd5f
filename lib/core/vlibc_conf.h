// Model and state flags of the appliance, and the per-thread lock table.
#pragma once

#include <cstdio>

// One lock file of the per-thread lock table.
struct VLIBC_LOCK_ENTRY {
  FILE* fp;            // the lock file while the thread has it open
  const char* szPath;  // "/run/zetosdk/lock/..."
  unsigned int uBit;   // bit in the lock mask; 0 marks the terminating entry
  int nState;          // lock state; cleared whenever fp is closed
  int nCount;          // second state word; cleared in forked children
};

// 28 lock files and the terminating entry.
inline constexpr int VLIBC_LOCK_TABLE_ENTRIES = 29;

// The calling thread's table (created on first use), or null.
VLIBC_LOCK_ENTRY* VLIBCFileLockTableGet();
// Closes every open lock file of the calling thread. 0, or -1 when the table
// cannot be had or a close failed.
int VLIBCFileLockTableCloseAll();

// Flags of "/etc.defaults/zetoinfo.conf", read once per process: 1 or 0.
int VLIBCIsPlugbox();       // "plugbox" is yes (any case)
int VLIBCSupportRaid();     // "supportraid" is yes (any case)
int VLIBCSupportUart2();    // "supportuart2" is exactly "yes"
// Dual controller heads, cached in-process and by the markers
// "/tmp/.dualhead" / "/tmp/.not.dualhead".
int VLIBCSupportDualHead();
// High availability running on this node / this node is the active one.
int VLIBCHaIsRunning();
int VLIBCHaIsActive();

// 9600 baud 8N1, raw, no modem control. 0, or -1 for a negative descriptor.
int VLIBCSerialSetup(int fd);
