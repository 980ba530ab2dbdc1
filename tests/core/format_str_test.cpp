/*
 * Checks how FormatStr replaces percent signs with its arguments and which class name is reported
 * for an exception, both against literal text.
 */
#include "core/format_str.h"

#include <gtest/gtest.h>

#include "core/zarn_errors.h"

namespace zarn {
namespace {

// Each percent sign takes the next argument from left to right, whatever its type, so integers,
// strings and booleans mix freely and true prints as a word.
TEST(FormatStr, FillsPlaceholdersInOrder) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {FormatStr("Error % (%): % for url: %", 404, "Not Found", "x", "http://h/"),
       "Error 404 (Not Found): x for url: http://h/"},
      {FormatStr("% : %", 1017, "Unknown action"), "1017 : Unknown action"},
      // an inserted "%" is not re-scanned
      {FormatStr("a % b %", "%", "x"), "a % b x"},
      // a placeholder with no value left stays
      {FormatStr("Action inconnue % % %%", "nosuch"), "Action inconnue nosuch % %%"},
      // extra values are dropped
      {FormatStr("only %", 1, 2, 3), "only 1"},
      {FormatStr("% %", true, false), "true false"},
      {FormatStr("%", int64_t{-9000000000}), "-9000000000"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Errors, ClassNames) {
  EXPECT_STREQ(ExceptionClassName(EZarnException("x")), "EZarnException");
  EXPECT_STREQ(ExceptionClassName(EConvertError("x")), "EConvertError");
  EXPECT_STREQ(ExceptionClassName(EOSError("x", 5)), "EOSError");
  // An exception type from outside the project's own is reported as plain "Exception", not by its
  // C++ name.
  EXPECT_STREQ(ExceptionClassName(std::runtime_error("x")), "Exception");
}

}  // namespace
}  // namespace zarn
