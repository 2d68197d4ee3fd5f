// The per-thread table of the library's lock files.
#include <cerrno>
#include <cstdlib>
#include <pthread.h>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"

namespace {
// Each real lock entry has a path and a nonzero bit. A sentinel whose bit is 0 ends every table
// built from these rows.
struct LockFile {
  const char* path;
  unsigned int bit;
};

// There is one row fewer than the table has slots, because the last slot of each thread's table is
// the sentinel that the loops stop on.
constexpr LockFile kLockFiles[VLIBC_LOCK_TABLE_ENTRIES - 1] = {
    {"/run/zetosdk/lock/lock_zetoinfo", 1u << 11},
    {"/run/zetosdk/lock/lock_pw", 1u << 4},
    {"/run/zetosdk/lock/lock_gr", 1u << 5},
    {"/run/zetosdk/lock/lock_rc", 1u << 7},
    {"/run/zetosdk/lock/lock_host", 1u << 8},
    {"/run/zetosdk/lock/lock_smb", 1u << 6},
    {"/run/zetosdk/lock/lock_exports", 1u << 9},
    {"/run/zetosdk/lock/lock_nw", 1u << 10},
    {"/run/zetosdk/lock/lock_apple", 1u << 12},
    {"/run/zetosdk/lock/lock_snmp", 1u << 13},
    {"/run/zetosdk/lock/lock_win", 1u << 14},
    {"/run/zetosdk/lock/lock_tapebkp", 1u << 15},
    {"/run/zetosdk/lock/lock_connect", 1u << 16},
    {"/run/zetosdk/lock/lock_usbidmap", 1u << 17},
    {"/run/zetosdk/lock/lock_duseruid", 1u << 18},
    {"/run/zetosdk/lock/lock_dusergid", 1u << 19},
    {"/run/zetosdk/lock/lock_fstab", 1u << 20},
    {"/run/zetosdk/lock/lock_hotswap", 1u << 21},
    {"/run/zetosdk/lock/lock_space", 1u << 22},
    {"/run/zetosdk/lock/lock_ttys1", 1u << 23},
    {"/run/zetosdk/lock/lock_srvmgr", 1u << 24},
    {"/run/zetosdk/lock/lock_zetomount", 1u << 25},
    {"/run/zetosdk/lock/lock_lunbkptask", 1u << 26},
    {"/run/zetosdk/lock/lock_lunbkp_env", 1u << 27},
    {"/run/zetosdk/lock/lock_pkg", 1u << 28},
    {"/run/zetosdk/lock/lock_ftp_currlog", 1u << 29},
    {"/run/zetosdk/lock/lock_sshd_refernce", 1u << 30},
    {"/run/zetosdk/lock/lock_sftp_currlog", 1u << 31},
};

// gKey holds each thread's table. gKeyReady is set only when key creation succeeded, so lookups
// without a key never call pthread_getspecific.
pthread_key_t gKey;
bool gKeyReady = false;

// Closes the open streams of the real entries; failures are reported.
bool CloseStreams(VLIBC_LOCK_ENTRY* table) {
  bool ok = true;
  // The loop stops at the sentinel. nState is cleared even for entries with no stream, and nCount
  // is left as it is.
  for (int i = 0; table[i].uBit != 0; ++i) {
    table[i].nState = 0;
    if (table[i].fp != nullptr) {
      if (fclose(table[i].fp) != 0) ok = false;
      table[i].fp = nullptr;
    }
  }
  return ok;
}

// Key destructor: it runs at thread exit with that thread's table, closing its streams before the
// memory is freed.
void ReleaseTable(void* p) {
  auto* table = static_cast<VLIBC_LOCK_ENTRY*>(p);
  CloseStreams(table);
  free(table);
}

// In a forked child the parent's lock files are not this process's locks.
void CloseInChild() {
  if (!gKeyReady) return;
  auto* table = static_cast<VLIBC_LOCK_ENTRY*>(pthread_getspecific(gKey));
  if (table == nullptr) return;
  CloseStreams(table);
  // Unlike VLIBCFileLockTableCloseAll, this also zeroes the counts, so the child's table starts
  // with closed streams and zero counts.
  for (int i = 0; table[i].uBit != 0; ++i) table[i].nCount = 0;
}

// gStartUp constructs this during static initialization. It creates the key and registers
// CloseInChild as the child handler for fork. Either failure is only logged.
struct StartUp {
  StartUp() {
    int err = pthread_key_create(&gKey, ReleaseTable);
    if (err != 0) {
      errno = err;
      ZLOG_ERR("Failed to create key (%m)");
    } else {
      gKeyReady = true;
    }
    err = pthread_atfork(nullptr, nullptr, CloseInChild);
    if (err != 0) {
      errno = err;
      ZLOG_ERR("Failed to register fork handler (%m)");
    }
  }
};
const StartUp gStartUp;
}  // namespace

VLIBC_LOCK_ENTRY* VLIBCFileLockTableGet() {
  if (gKeyReady) {
    if (void* p = pthread_getspecific(gKey)) return static_cast<VLIBC_LOCK_ENTRY*>(p);
  }
  // The first call in a thread builds its table: calloc zeroes fp, nState and nCount, then paths
  // and bits are copied in.
  auto* table = static_cast<VLIBC_LOCK_ENTRY*>(calloc(VLIBC_LOCK_TABLE_ENTRIES, sizeof(VLIBC_LOCK_ENTRY)));
  if (table == nullptr) {
    ZLOG_ERR("Failed to create lock table (%m)");
    VLIBC_SET_ERR(VLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (int i = 0; i < VLIBC_LOCK_TABLE_ENTRIES - 1; ++i) {
    table[i].szPath = kLockFiles[i].path;
    table[i].uBit = kLockFiles[i].bit;
  }
  table[VLIBC_LOCK_TABLE_ENTRIES - 1].szPath = "";
  table[VLIBC_LOCK_TABLE_ENTRIES - 1].uBit = 0;

  // Without a key the table cannot be stored, so it is freed and the call returns null with
  // VLIBC_ERR_CHILD recorded.
  const int err = gKeyReady ? pthread_setspecific(gKey, table) : EINVAL;
  if (err != 0) {
    errno = err;
    ZLOG_ERR("Failed to set thread specific data (%m)");
    VLIBC_SET_ERR(err == ENOMEM ? VLIBC_ERR_OUT_OF_MEMORY : VLIBC_ERR_CHILD);
    free(table);
    return nullptr;
  }
  return table;
}

int VLIBCFileLockTableCloseAll() {
  VLIBC_LOCK_ENTRY* table = VLIBCFileLockTableGet();
  if (table == nullptr) return -1;
  // Returns 0 only when every fclose succeeded; each fp is set to null either way.
  return CloseStreams(table) ? 0 : -1;
}
