/*
 * Pins down how result codes become captions and process statuses. Captions are derived from
 * identifier-like names, and codes outside the known set yield an empty caption. A separate
 * mapping squeezes codes into the 0 to 255 range of a process status, and the values of a Python
 * SystemExit are first turned into a code and then go through that same mapping. The tests are
 * tables without shared state, so their order does not matter.
 */
#include "cli/exit_codes.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// The texts are compared exactly, so odd spellings such as "Param unkown" and "J son" are part of
// the expected output.
TEST(ExitCodes, CaptionsOfEveryValue) {
  struct Row {
    int code;
    const char* caption;
  } rows[] = {
      {1000, "Param unkown"},
      {1001, "Unable to copy certificate"},
      {1002, "Unable to copy agent"},
      {1003, "Port not opened"},
      {1004, "Missing package filename"},
      {1005, "Missing J son filename"},
      {1007, "Missing json hash"},
      {1008, "Check json hash failed"},
      {1009, "Server error"},
      {1010, "Python engine init failed"},
      {1011, "Verify json signature failed"},
      {1012, "Invalid json file"},
      {1013, "Trigger local agent task failed"},
      {1014, "Python engine error"},
      {1015, "Local agent task error"},
      {1016, "Personal certificate check error"},
      {1017, "Unknown action"},
      {1018, "Error building package"},
      {1019, "Error uploading package"},
      {1020, "Missing exe filename"},
      {1021, "Local auth failed"},
      {1022, "Server auth failed"},
      {1023, "Bad command line"},
      {1024, "Unexpected error"},
      {1025, "Error signing package"},
      {1026, "Local service unreachable"},
      {1027, "Error downloading file"},
      {1028, "Error checking package"},
      {1029, "Missing file hash"},
      {1030, "Check file hash failed"},
      {1031, "Sign json failed"},
      {1032, "Error checking executable signature"},
  };
  for (const Row& r : rows) EXPECT_EQ(ExitCodeCaption(r.code), r.caption) << r.code;
}

TEST(ExitCodes, GapAndOutOfRangeHaveNoCaption) {
  // 1006 is a hole inside the known range, and 1055 still has a status of its own but no caption.
  for (int code : {1006, 1033, 1055, 999, 0, 5000}) {
    EXPECT_EQ(ExitCodeCaption(code), "") << code;
    EXPECT_FALSE(ExitCodeFromReported(code).has_value()) << code;
  }
}

// The last capital of a run starts the next word: HTTPServer splits into HTTP and Server, and only
// the latter is put in lower case. The leading ec is dropped, which may leave nothing.
TEST(ExitCodes, CaptionRuleOnRunsOfCapitals) {
  EXPECT_EQ(CaptionOfName("ecHTTPServerDown"), "HTTP server down");
  EXPECT_EQ(CaptionOfName("ecX"), "X");
  EXPECT_EQ(CaptionOfName("ec"), "");
}

// 0 to 255 pass unchanged and 1000 to 1055 lose 800. The rest becomes 1, since 256 cut to eight
// bits would otherwise look like success.
TEST(ExitCodes, ProcessStatus) {
  struct Row {
    int code, status;
  } rows[] = {
      {0, 0},       {1000, 200}, {1017, 217}, {1024, 224}, {1032, 232}, {1055, 255},
      {3, 3},       {255, 255},  {256, 1},    {999, 1},    {1056, 1},   {-1, 1},
      {100000, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(ProcessStatusOf(r.code), r.status) << r.code;
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// The whole text must be an integer: "12abc", " 3" and "" are printed and end as 1024. Numbers too
// large for 32 bits are clamped to the nearest limit, and None counts as 0.
TEST(ExitCodes, PythonSystemExitValues) {
  struct Row {
    std::optional<std::string> value;
    int code, status;
    bool printed;
  } rows[] = {
      {std::nullopt, 0, 0, false},  {"0", 0, 0, false},          {"3", 3, 3, false},
      {"255", 255, 255, false},     {"256", 256, 1, false},       {"300", 300, 1, false},
      {"1005", 1005, 205, false},   {"1024", 1024, 224, false},   {"1055", 1055, 255, false},
      {"1056", 1056, 1, false},     {"2000", 2000, 1, false},     {"-1", -1, 1, false},
      {"99999999999999", INT32_MAX, 1, false},                    {"-99999999999999", INT32_MIN, 1, false},
      {"12abc", 1024, 224, true},   {"abc", 1024, 224, true},     {"", 1024, 224, true},
      {"-", 1024, 224, true},       {" 3", 1024, 224, true},
  };
  for (const Row& r : rows) {
    const std::string shown = r.value.value_or("None");
    // Starts as the opposite of the expected value, so the check fails if the function leaves it
    // unset.
    bool printed = !r.printed;
    EXPECT_EQ(ExitCodeOfSystemExit(r.value, &printed), r.code) << shown;
    EXPECT_EQ(printed, r.printed) << shown;
    // The second argument may be left out when the caller doesn't need the flag.
    EXPECT_EQ(ProcessStatusOf(ExitCodeOfSystemExit(r.value)), r.status) << shown;
  }
  EXPECT_EQ(ExitCodeCaption(2000), "");
}

}  // namespace
}  // namespace zarn
