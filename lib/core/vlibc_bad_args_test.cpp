// Every null or out-of-range argument of the list, process, file and
// configuration functions: the failure answer and the record 0x0D00.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"
#include "lib/core/vlibc_file.h"
#include "lib/core/vlibc_proc.h"

namespace {

// One rejected call: its name for messages, the call itself, and the source unit the error record
// must name.
struct BadCall {
  const char* name;
  std::function<bool()> call;  // true when the answer is the failure answer
  const char* unit;            // source unit stored in the record
};

// Each call gets one bad argument and must answer its failure value, leaving the record at
// VLIBC_ERR_BAD_PARAMETERS with the expected unit and a positive line.
TEST(VLIBCBadArguments, AnswerFailureAndRecord0x0D00) {
  // A list holding one item, so an index equal to the count can be shown refused.
  VLIBCListHolder holder;
  // The append's answer is not checked here; the end of the test confirms the item is there.
  VLIBCListAppend(holder.ptr(), "one");
  // A raw pointer for the list functions, also passed as &l where a pointer to a handle is wanted.
  VLIBCStrList* l = holder.get();
  // An empty list, so removal at index 0 is refused for lack of items.
  VLIBCListHolder emptyHolder;
  VLIBCStrList* empty = emptyHolder.get();
  // A null handle: the pointer to it is valid, the list it points at is not.
  VLIBCStrList* none = nullptr;
  // A real buffer, argv and stream, so each call below has exactly one bad argument.
  char buf[16];
  char a0[] = "/bin/true";
  // A null-terminated argument vector, so the PopenArgv cases fail only on path, mode or the
  // vector itself.
  char* argv[] = {a0, nullptr};
  FILE* devnull = fopen("/dev/null", "r");
  // Without /dev/null the Fgets cases could not isolate their bad argument, so the test stops
  // here.
  ASSERT_NE(nullptr, devnull);

  // Each lambda answers whether the failure value came back: nullptr for pointer results, -1 for
  // counts, and 0 for VLIBCFileLineMatch. Several functions share a unit: ListAppend is recorded
  // as list_insert, and Popen, PopenArgv and Pclose all as proc_popen.
  const BadCall calls[] = {
      {"ListGet null", [&] { return VLIBCListGet(nullptr, 0) == nullptr; }, "list_get"},
      {"ListGet -1", [&] { return VLIBCListGet(l, -1) == nullptr; }, "list_get"},
      {"ListGet count", [&] { return VLIBCListGet(l, 1) == nullptr; }, "list_get"},
      {"ListFind null list", [&] { return VLIBCListFind(nullptr, "a") == -1; }, "list_find"},
      {"ListFind null text", [&] { return VLIBCListFind(l, nullptr) == -1; }, "list_find"},
      {"ListInsert null pointer", [&] { return VLIBCListInsert(nullptr, 0, "a") == -1; }, "list_insert"},
      {"ListInsert null handle", [&] { return VLIBCListInsert(&none, 0, "a") == -1; }, "list_insert"},
      {"ListInsert null text", [&] { return VLIBCListInsert(&l, 0, nullptr) == -1; }, "list_insert"},
      {"ListInsert -1", [&] { return VLIBCListInsert(&l, -1, "a") == -1; }, "list_insert"},
      {"ListAppend null pointer", [&] { return VLIBCListAppend(nullptr, "a") == -1; }, "list_insert"},
      {"ListAppend null handle", [&] { return VLIBCListAppend(&none, "a") == -1; }, "list_insert"},
      {"ListAppend null text", [&] { return VLIBCListAppend(&l, nullptr) == -1; }, "list_insert"},
      {"ListRemove null", [&] { return VLIBCListRemove(nullptr, 0) == nullptr; }, "list_remove"},
      {"ListRemove -1", [&] { return VLIBCListRemove(l, -1) == nullptr; }, "list_remove"},
      {"ListRemove count", [&] { return VLIBCListRemove(l, 1) == nullptr; }, "list_remove"},
      {"ListRemove empty list", [&] { return VLIBCListRemove(empty, 0) == nullptr; }, "list_remove"},
      {"ListExpand null", [&] { return VLIBCListExpand(nullptr) == nullptr; }, "list_expand"},
      {"ListDump null list", [&] { return VLIBCListDumpToStr(nullptr, ",", buf, 16) == -1; }, "list_dump_2_str"},
      {"ListDump null sep", [&] { return VLIBCListDumpToStr(l, nullptr, buf, 16) == -1; }, "list_dump_2_str"},
      {"ListDump null buffer", [&] { return VLIBCListDumpToStr(l, ",", nullptr, 16) == -1; }, "list_dump_2_str"},
      {"ListDump size 0", [&] { return VLIBCListDumpToStr(l, ",", buf, 0) == -1; }, "list_dump_2_str"},
      {"ListDump size -1", [&] { return VLIBCListDumpToStr(l, ",", buf, -1) == -1; }, "list_dump_2_str"},

      {"StrTok null text", [&] { return VLIBCStrTok(nullptr, " ", &l) == -1; }, "string_tok"},
      {"StrTok null delims", [&] { return VLIBCStrTok("a", nullptr, &l) == -1; }, "string_tok"},
      {"StrTok null pointer", [&] { return VLIBCStrTok("a", " ", nullptr) == -1; }, "string_tok"},
      {"StrTok null handle", [&] { return VLIBCStrTok("a", " ", &none) == -1; }, "string_tok"},
      {"EnumSection null path", [&] { return VLIBCFileEnumSection(nullptr, &l) == -1; }, "file_enum_section"},
      {"EnumSection null pointer", [&] { return VLIBCFileEnumSection("/dev/null", nullptr) == -1; },
       "file_enum_section"},
      {"EnumSection null handle", [&] { return VLIBCFileEnumSection("/dev/null", &none) == -1; },
       "file_enum_section"},
      {"Touch null", [&] { return VLIBCFileTouch(nullptr) == -1; }, "file_touch"},
      {"EnumDir null dir", [&] { return VLIBCFileEnumDir(nullptr, nullptr, &l, 0) == -1; }, "file_enum_dir"},
      {"EnumDir null pointer", [&] { return VLIBCFileEnumDir("/", nullptr, nullptr, 0) == -1; }, "file_enum_dir"},
      {"EnumDir null handle", [&] { return VLIBCFileEnumDir("/", nullptr, &none, 0) == -1; }, "file_enum_dir"},
      {"EnumDir flags -1", [&] { return VLIBCFileEnumDir("/", nullptr, &l, -1) == -1; }, "file_enum_dir"},
      {"LineMatch null line", [&] { return VLIBCFileLineMatch(nullptr, "a", 0) == 0; }, "file_line_match"},
      {"LineMatch null pattern", [&] { return VLIBCFileLineMatch("a", nullptr, 0) == 0; }, "file_line_match"},
      {"LineMatch flags -1", [&] { return VLIBCFileLineMatch("a", "a", -1) == 0; }, "file_line_match"},
      {"ReadLines null path", [&] { return VLIBCFileReadLines(nullptr, &l) == -1; }, "file_read_lines"},
      {"ReadLines null pointer", [&] { return VLIBCFileReadLines("/dev/null", nullptr) == -1; },
       "file_read_lines"},
      {"ReadLines null handle", [&] { return VLIBCFileReadLines("/dev/null", &none) == -1; }, "file_read_lines"},

      {"Execl null path", [&] { return VLIBCProcExecl(nullptr, 0, nullptr) == -1; }, "proc_execl"},
      {"PopenArgv null path", [&] { return VLIBCProcPopenArgv(nullptr, "r", argv) == nullptr; }, "proc_popen"},
      {"PopenArgv null mode", [&] { return VLIBCProcPopenArgv(a0, nullptr, argv) == nullptr; }, "proc_popen"},
      {"PopenArgv null argv", [&] { return VLIBCProcPopenArgv(a0, "r", nullptr) == nullptr; }, "proc_popen"},
      {"PopenArgv bad mode", [&] { return VLIBCProcPopenArgv(a0, "rw", argv) == nullptr; }, "proc_popen"},
      {"PopenArgv empty mode", [&] { return VLIBCProcPopenArgv(a0, "", argv) == nullptr; }, "proc_popen"},
      {"Popen null path", [&] { return VLIBCProcPopen(nullptr, "r", nullptr) == nullptr; }, "proc_popen"},
      {"Popen null mode", [&] { return VLIBCProcPopen(a0, nullptr, nullptr) == nullptr; }, "proc_popen"},
      {"Pclose null", [&] { return VLIBCProcPclose(nullptr) == -1; }, "proc_popen"},
      {"Fgets size 0", [&] { return VLIBCProcFgets(buf, 0, devnull) == nullptr; }, "proc_fgets"},
      {"Fgets null buffer", [&] { return VLIBCProcFgets(nullptr, 16, devnull) == nullptr; }, "proc_fgets"},
      {"Fgets null stream", [&] { return VLIBCProcFgets(buf, 16, nullptr) == nullptr; }, "proc_fgets"},
      {"Write fd -1", [&] { return VLIBCProcWrite(-1, "x", 1) == -1; }, "proc_write"},
      {"Write null data", [&] { return VLIBCProcWrite(2, nullptr, 1) == -1; }, "proc_write"},
      {"Write length 0", [&] { return VLIBCProcWrite(2, "x", 0) == -1; }, "proc_write"},

      {"SerialSetup fd -1", [&] { return VLIBCSerialSetup(-1) == -1; }, "conf_serial_setup"},
  };
  // Clearing the record first means a stale value from an earlier call cannot satisfy the checks.
  for (const auto& c : calls) {
    VLIBCErrSet(0, nullptr, 0);
    // EXPECT rather than ASSERT, so one failing entry still lets the rest of the table run.
    EXPECT_TRUE(c.call()) << c.name;
    // Every entry must leave exactly the bad-parameters code, not merely some nonzero code.
    EXPECT_EQ(VLIBC_ERR_BAD_PARAMETERS, VLIBCErrGet()) << c.name;
    // VLIBCErrGetFile answers the unit name, compared as text.
    EXPECT_STREQ(c.unit, VLIBCErrGetFile()) << c.name;
    // Only a positive line is required, so moving the check within its file does not break the
    // test.
    EXPECT_GT(VLIBCErrGetLine(), 0) << c.name;
  }
  // The rejected calls changed nothing.
  EXPECT_EQ(1, l->nItem);
  // The one item survives every rejected insert, append and remove on l.
  EXPECT_STREQ("one", VLIBCListGet(l, 0));
  fclose(devnull);
}

}  // namespace
