#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/core/keyvalue_test_util.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_keyvalue.h"

namespace {

struct Record {
  int code;
  const char* file;
  int line;
};

Record Current() { return {VLIBCErrGet(), VLIBCErrGetFile(), VLIBCErrGetLine()}; }

std::string Printed() {
  char buf[128];
  // Formats the calling thread's record the way library log lines do, for example "[0x2000
  // second_module.cpp:22]".
  snprintf(buf, sizeof buf, VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
  return buf;
}

TEST(ErrorRecord, FreshThreadHasEmptyRecordPrintedAsNull) {
  // The starting values differ from the expected ones, so the checks prove that the new thread
  // wrote its own record into them.
  Record r{-1, "x", -1};
  std::string printed;
  std::thread([&] {
    r = Current();
    printed = Printed();
  }).join();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.file, nullptr);
  EXPECT_EQ(r.line, 0);
  EXPECT_EQ(printed, "[0x0000 (null):0]");
}

TEST(ErrorRecord, SecondFailureReplacesFirstAndSuccessKeepsIt) {
  VLIBCErrSet(VLIBC_ERR_OUT_OF_MEMORY, "first_module.cpp", 11);
  VLIBCErrSet(VLIBC_ERR_KEY_NOT_FOUND, "second_module.cpp", 22);
  EXPECT_EQ(VLIBCErrGet(), 0x2000);
  EXPECT_STREQ(VLIBCErrGetFile(), "second_module.cpp");
  EXPECT_EQ(VLIBCErrGetLine(), 22);
  EXPECT_EQ(Printed(), "[0x2000 second_module.cpp:22]");

  // A failing library call records its own unit; a later success leaves it.
  EXPECT_EQ(VLIBCStrTrimSpace(nullptr, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
  // The file field holds the failing unit's name without an extension, not a source path.
  EXPECT_STREQ(VLIBCErrGetFile(), "string_trim_space");
  const int line = VLIBCErrGetLine();
  EXPECT_GT(line, 0);
  char text[] = "  ok  ";
  // The trim succeeds and returns 2, the length of "ok", so the record must still hold the earlier
  // failure.
  EXPECT_EQ(VLIBCStrTrimSpace(text, nullptr), 2);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BAD_PARAMETERS);
  EXPECT_STREQ(VLIBCErrGetFile(), "string_trim_space");
  EXPECT_EQ(VLIBCErrGetLine(), line);
}

TEST(ErrorRecord, FailuresStayOnTheirThread) {
  VLIBCErrSet(VLIBC_ERR_OPEN, "main_thread.cpp", 1);
  Record other{};
  std::thread([&] {
    VLIBCErrSet(VLIBC_ERR_FORK, "other_thread.cpp", 2);
    other = Current();
  }).join();
  EXPECT_EQ(other.code, VLIBC_ERR_FORK);
  EXPECT_STREQ(other.file, "other_thread.cpp");
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN);
  EXPECT_STREQ(VLIBCErrGetFile(), "main_thread.cpp");
  EXPECT_EQ(VLIBCErrGetLine(), 1);
}

TEST(ErrorLogSet, RefusalsRecordTheirCode) {
  kvtest::TempDir dir;
  const std::string inMissingDir = dir.File("no/such/dir/log");
  struct Case {
    const char* path;
    const char* text;
    int code;
  } cases[] = {
      {nullptr, "abc", VLIBC_ERR_BAD_PARAMETERS},
      {"/dev/null", nullptr, VLIBC_ERR_BAD_PARAMETERS},
      {inMissingDir.c_str(), "abc", VLIBC_ERR_OPEN},
      {dir.path().c_str(), "abc", VLIBC_ERR_OPEN},  // a directory
      {"/dev/full", "abc", VLIBC_ERR_WRITE},        // the device is full
  };
  // "/dev/full" opens and takes the buffered writes; the failure only appears when the stream is
  // flushed, and it must still give the write code.
  for (const auto& c : cases) {
    // The record is cleared before each call, so the code that is checked can only come from that
    // call.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCErrorLogSet(c.path, c.text), -1) << (c.path ? c.path : "(null path)");
    EXPECT_EQ(VLIBCErrGet(), c.code) << (c.path ? c.path : "(null path)");
    EXPECT_STREQ(VLIBCErrGetFile(), "error_log_set");
  }
  // A failed open under a missing directory creates neither the directories nor the file.
  EXPECT_FALSE(kvtest::Exists(inMissingDir));
}

TEST(ErrorLogSet, CreatesThenAppendsOneLinePerCall) {
  kvtest::TempDir dir;
  const std::string log = dir.File("update.log");
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "abc"), 0);
  EXPECT_EQ(kvtest::ReadFile(log), "abc\n");
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "second line"), 0);
  EXPECT_EQ(kvtest::ReadFile(log), "abc\nsecond line\n");
  // The text is written as it is: its own newline gives an empty line.
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "ends\n"), 0);
  ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), ""), 0);
  // "ends\n" leaves "ends" followed by two newlines, and the empty text adds a single newline.
  EXPECT_EQ(kvtest::ReadFile(log), "abc\nsecond line\nends\n\n\n");
}

}  // namespace
