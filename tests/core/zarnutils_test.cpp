#include "core/zarnutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(JoinPath, RulesWithBackslash) {
  struct Row {
    std::vector<std::string> parts;
    bool trailing;
    std::string want;
  } rows[] = {
      {{"c:\\a", "b"}, false, "c:\\a\\b"},
      {{"c:\\a\\", "\\b"}, false, "c:\\a\\\\b"},
      {{"a", "", "b"}, false, "a\\b"},
      {{"c:\\a\\"}, false, "c:\\a"},
      {{"", ""}, true, "\\"},
      {{}, true, "\\"},
      {{}, false, ""},
      {{"c:\\a"}, true, "c:\\a\\"},
      {{"c:\\a\\"}, true, "c:\\a\\"},
      {{"", "b"}, false, "b"},
      {{"a", "\\b", "c\\"}, false, "a\\b\\c"},
      // only one trailing separator is removed
      {{"a\\\\"}, false, "a\\"},
  };
  for (const auto& r : rows) EXPECT_EQ(JoinPath(r.parts, r.trailing, '\\'), r.want) << r.want;
}

TEST(JoinPath, DefaultsToPlatformSeparatorAndUrlsToSlash) {
  EXPECT_EQ(JoinPath({"/opt/zarn", "log"}), "/opt/zarn/log");
  EXPECT_EQ(JoinPath({std::string("/opt/zarn/"), "log"}, true), "/opt/zarn/log/");
  EXPECT_EQ(JoinUrl({"https://srv/", "api/v3", "hosts"}), "https://srv/api/v3/hosts");
  EXPECT_EQ(JoinUrl({"https://srv", "/zarn/"}), "https://srv/zarn");
}

TEST(CompareVersion, Table) {
  struct Row {
    const char* a;
    const char* b;
    int maxParts;
    bool release;
    int want;
  } rows[] = {
      {"1.10", "1.9", -1, false, 1},
      {"1.0", "1", -1, false, 0},
      {"1.0.1", "1", -1, false, 1},
      {"1", "1.0.1", -1, false, -1},
      {"1.0-5", "1.0-12", -1, false, 0},
      {"1.0-5", "1.0-12", -1, true, -1},
      {"1.0-beta", "1.0-rc", -1, true, 0},
      {"1.0-5", "1.0", -1, true, 1},
      {"1.0", "1.0-0", -1, true, 0},
      {"1.2.3", "1.2.4", 2, false, 0},
      {"1.2.3", "1.2.4", 3, false, -1},
      {"1.2.3", "1.2.4", 0, false, -1},
      {"", "", -1, false, 0},
      {"2", "10", -1, false, -1},
      // text fields return the byte difference as it is
      {"1.a", "1.c", -1, false, 'a' - 'c'},
      {"1.ab", "1.a", -1, false, 1},
      // a field beyond int64 compares as text
      {"1.99999999999999999999", "1.9", -1, false, 19},
      // the first "-" cuts the release off before any field is read
      {"1.-1", "1.0", -1, false, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CompareVersion(r.a, r.b, r.maxParts, r.release), r.want) << r.a << " vs " << r.b;
  EXPECT_LT(CompareVersion("1.a", "1.b"), 0);
}

TEST(CmdParam, GetCmdParamTable) {
  struct Row {
    TStringArray args;
    const char* name;
    std::string want;
  } rows[] = {
      {{"--config=a.ini"}, "config", "a.ini"},
      {{"-config=a.ini"}, "config", "a.ini"},
      {{"/config=a.ini"}, "config", "a.ini"},
      {{"/Config=x"}, "config", "dflt"},
      {{"--configx=1", "--config=2"}, "config", "2"},
      {{"--config=a=b"}, "config", "a=b"},
      {{"--config=\"c:\\my file\""}, "config", "c:\\my file"},
      {{"--config=\""}, "config", "\""},
      {{"--config=\"x"}, "config", "\"x"},
      {{"--config="}, "config", ""},
      {{"config=x"}, "config", "dflt"},
      {{"--config=first", "--config=second"}, "config", "first"},
  };
  for (const auto& r : rows) EXPECT_EQ(GetCmdParamOf(r.args, r.name, "dflt"), r.want) << r.args[0];
}

TEST(CmdParam, GetCmdParamExTable) {
  struct Row {
    TStringArray args;
    std::string want;
  } rows[] = {
      {{"--loglevel=debug"}, "debug"},
      {{"/loglevel=debug"}, "debug"},
      {{"-ldebug"}, "debug"},
      {{"-l", "debug"}, "debug"},
      {{"/l", "debug"}, "debug"},
      {{"-loglevel=debug"}, "oglevel=debug"},
      {{"-l"}, "dflt"},
      {{"install", "-l", "\"info\""}, "info"},
      {{"-x", "--loglevel=warning", "-ldebug"}, "warning"},
      {{"-ldebug", "--loglevel=warning"}, "debug"},
      {{"--l=x"}, "dflt"},
      {{"foo"}, "dflt"},
  };
  for (const auto& r : rows) EXPECT_EQ(GetCmdParamExOf(r.args, "loglevel", 'l', "dflt"), r.want) << r.args[0];
  EXPECT_EQ(GetCmdParamExOf({"-zfoo"}, "zarnbasedir", '\0', ""), "");
  EXPECT_EQ(GetCmdParamExOf({"--zarnbasedir=/x"}, "zarnbasedir", '\0', ""), "/x");
}

}  // namespace
}  // namespace zarn
