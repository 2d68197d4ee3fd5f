// Lock table and serial-line set-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <set>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "lib/core/test_scratch.h"
#include "lib/core/vlibc_conf.h"

namespace {

// The table is per thread: repeated calls from one thread give the same pointer, while another
// thread gets a distinct, non-null table.
TEST(VLIBCFileLockTable, OnePerThread) {
  VLIBC_LOCK_ENTRY* mine = VLIBCFileLockTableGet();
  ASSERT_NE(nullptr, mine);
  EXPECT_EQ(mine, VLIBCFileLockTableGet());
  VLIBC_LOCK_ENTRY* other = nullptr;
  // The lambda writes other by reference; join() completes before the checks read it.
  std::thread([&] { other = VLIBCFileLockTableGet(); }).join();
  EXPECT_NE(nullptr, other);
  EXPECT_NE(mine, other);
}

// Walks the table up to the entry whose uBit is 0, which ends it; the ASSERT_LT stops the walk
// inside VLIBC_LOCK_TABLE_ENTRIES, so a missing terminator fails instead of reading past the
// array.
TEST(VLIBCFileLockTable, EntriesAndTerminator) {
  VLIBC_LOCK_ENTRY* t = VLIBCFileLockTableGet();
  ASSERT_NE(nullptr, t);
  std::set<unsigned int> bits;
  std::set<std::string> paths;
  unsigned int mask = 0;
  int n = 0;
  for (; t[n].uBit != 0; ++n) {
    ASSERT_LT(n, VLIBC_LOCK_TABLE_ENTRIES - 1);
    // x & (x - 1) clears the lowest set bit, so it is 0 only for a single-bit value: 0x40 & 0x3F
    // is 0, but 0x60 & 0x5F is 0x40. uBit is never 0 here because of the loop condition.
    EXPECT_EQ(0u, t[n].uBit & (t[n].uBit - 1)) << "one bit per entry";
    bits.insert(t[n].uBit);
    paths.insert(t[n].szPath);
    mask |= t[n].uBit;
    // rfind from position 0 can only match at index 0, so this is a prefix test.
    EXPECT_EQ(0, std::string(t[n].szPath).rfind("/run/zetosdk/lock/lock_", 0)) << t[n].szPath;
    EXPECT_EQ(nullptr, t[n].fp);
  }
  // 0xFFFFFFF0 has exactly bits 4 to 31 set, 28 bits; with 28 unique one-bit entries, each of
  // those bits is used exactly once.
  EXPECT_EQ(28, n);
  EXPECT_STREQ("", t[n].szPath);
  EXPECT_EQ(28u, bits.size());
  EXPECT_EQ(28u, paths.size());
  EXPECT_EQ(0xFFFFFFF0u, mask);  // bits 0 to 3 are not assigned
  // These spot checks show that table order is not bit order: entry 0 holds bit 11, entry 5 bit 6,
  // and entry 27 bit 31.
  EXPECT_STREQ("/run/zetosdk/lock/lock_zetoinfo", t[0].szPath);
  EXPECT_EQ(1u << 11, t[0].uBit);
  EXPECT_STREQ("/run/zetosdk/lock/lock_smb", t[5].szPath);
  EXPECT_EQ(1u << 6, t[5].uBit);
  EXPECT_STREQ("/run/zetosdk/lock/lock_sftp_currlog", t[27].szPath);
  EXPECT_EQ(1u << 31, t[27].uBit);
}

TEST(VLIBCFileLockTable, CloseAllClosesOpenStreams) {
  EXPECT_EQ(0, VLIBCFileLockTableCloseAll());  // fresh table: nothing to close
  TestScratchDir dir;
  VLIBC_LOCK_ENTRY* t = VLIBCFileLockTableGet();
  t[0].fp = fopen((dir / "a").c_str(), "w");
  t[27].fp = fopen((dir / "b").c_str(), "w");
  ASSERT_TRUE(t[0].fp && t[27].fp);
  // The descriptor is saved before the call so it can be probed afterwards; fcntl with F_GETFD
  // fails on a descriptor that is no longer open.
  const int fd0 = fileno(t[0].fp);
  // State is set on an entry with a stream and on one without, to show which fields the call
  // resets and which it keeps.
  t[0].nState = 1;
  t[1].nState = 2;
  t[1].nCount = 3;
  EXPECT_EQ(0, VLIBCFileLockTableCloseAll());
  EXPECT_EQ(nullptr, t[0].fp);
  EXPECT_EQ(nullptr, t[27].fp);
  EXPECT_EQ(0, t[0].nState);
  EXPECT_EQ(0, t[1].nState);
  EXPECT_EQ(3, t[1].nCount);  // only forked children clear the second word
  EXPECT_LT(fcntl(fd0, F_GETFD), 0);
}

// Ending a thread closes the streams of that thread's table; fd is written inside the thread and
// read only after join.
TEST(VLIBCFileLockTable, ThreadExitClosesItsLockFiles) {
  TestScratchDir dir;
  int fd = -1;
  std::thread([&] {
    VLIBC_LOCK_ENTRY* t = VLIBCFileLockTableGet();
    t[4].fp = fopen((dir / "host").c_str(), "w");
    fd = t[4].fp ? fileno(t[4].fp) : -1;
  }).join();
  ASSERT_GE(fd, 0);
  EXPECT_LT(fcntl(fd, F_GETFD), 0) << "the thread's lock file is still open";
}

// openpty gives a terminal without hardware. The slave first gets parity, two stop bits, hardware
// flow control and IXON, so the checks show which of these VLIBCSerialSetup clears.
TEST(VLIBCSerialSetup, RawNineSixHundredEightNOne) {
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  struct termios before;
  ASSERT_EQ(0, tcgetattr(slave, &before));
  before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  before.c_iflag |= IXON;
  ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &before));
  // Reading the settings back records what the pty really accepted; the c_iflag and c_oflag
  // comparisons below use this copy.
  ASSERT_EQ(0, tcgetattr(slave, &before));

  EXPECT_EQ(0, VLIBCSerialSetup(slave));
  struct termios after;
  ASSERT_EQ(0, tcgetattr(slave, &after));
  // The expected result is 9600 baud both ways, 8 data bits, no parity, one stop bit, receiver on,
  // modem lines ignored, and every local mode off.
  EXPECT_EQ(B9600, cfgetispeed(&after));
  EXPECT_EQ(B9600, cfgetospeed(&after));
  EXPECT_EQ(static_cast<tcflag_t>(CS8), after.c_cflag & CSIZE);
  EXPECT_EQ(0u, after.c_cflag & (PARENB | CSTOPB | CRTSCTS));
  EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), after.c_cflag & (CREAD | CLOCAL));
  EXPECT_EQ(0u, after.c_lflag);
  // Input and output flags stay as they were, so the IXON set above survives.
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  close(slave);
  close(master);
}

// The answer is 0 even for a descriptor that is not a terminal, such as a pipe's read end.
TEST(VLIBCSerialSetup, NotATerminalStillAnswersZero) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(0, VLIBCSerialSetup(p[0]));
  close(p[0]);
  close(p[1]);
}

}  // namespace
