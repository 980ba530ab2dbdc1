// Parameter words of zarn-get against real SQLite files, each step a new process,
// the files checked with the sqlite3 tool.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/cli_rows.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::CliRow;
using test::Words;

// Runs the rows one after the other in one base folder.
void RunSteps(const test::TempDir& base, const std::vector<CliRow>& steps) {
  // What one step writes is there for the next, though each is a new process, because they share
  // the base folder. The trace adds the row's name to a failure message.
  for (const CliRow& row : steps) {
    SCOPED_TRACE(row.name);
    test::CheckCliResult(row, test::RunCliRow(row, base), base.path());
  }
}

// The query stands between double quotes in a shell command, so it may hold single quotes, but a
// double quote, $ or backtick would be read by the shell. Columns come back joined by | and each
// row ends with a line end.
std::string Sql(const std::string& db, const std::string& query) {
  return test::Shell("sqlite3 '" + db + "' \"" + query + "\"");
}

// Too few arguments give a usage line, an empty line and the error code. The exit status is that
// code less 800: 1023 ends as 223 and 1000 as 200. The two set words report a bad command line,
// the others an unknown parameter.
TEST(ParamWords, UsageLines) {
  const std::vector<CliRow> rows = {
      {.name = "set-param without value",
       .args = {"set-param", "k"},
       .status = 223,
       .lines = {"Usage: set-param <param-name> <value>", "", "1023 : Bad command line"}},
      {.name = "set-public-param without arguments",
       .args = {"set-public-param"},
       .status = 223,
       .lines = {"Usage: set-public-param <param-name> <value>", "", "1023 : Bad command line"}},
      {.name = "delete-param",
       .args = {"delete-param"},
       .status = 200,
       .lines = {"Usage: delete-param <param-name>", "", "1000 : Param unkown"}},
      {.name = "delete-public-param",
       .args = {"delete-public-param"},
       .status = 200,
       .lines = {"Usage: delete-public-param <param-name>", "", "1000 : Param unkown"}},
      {.name = "get-param",
       .args = {"get-param"},
       .status = 200,
       .lines = {"Usage: get-param <param-name>", "", "1000 : Param unkown"}},
      {.name = "get-public-param",
       .args = {"get-public-param"},
       .status = 200,
       .lines = {"Usage: get-public-param <param-name>", "", "1000 : Param unkown"}},
  };
  for (const CliRow& row : rows) test::CheckCliRow(row);
}

TEST(ParamWords, ValueWrittenIsReadByTheNextProcess) {
  test::TempDir base;
  const std::string db = base / "private/db/zarndb.sqlite";
  // The value is given as a Python-style literal in single quotes. The stored row shows it turned
  // into JSON, with the type kept in its own column.
  RunSteps(base, {{.name = "set dict", .args = {"set-param", "k", "{'a': 1}"}}});
  ASSERT_TRUE(test::FileExists(db));
  EXPECT_EQ(Sql(db, "select name,value,ptype from zarn_params"), "k|{\"a\": 1}|json\n");
  // Each step reads what earlier processes stored. C:\temp is not a literal and stays text, while
  // 42 comes back as a number. The pattern K finds k, so names match without regard to case.
  // Insertion order was k, b_name, zarnwua_x, which puts the last at index 2 of the dump. Deleting
  // prints the number of rows removed: 1, then 0.
  RunSteps(base,
           {{.name = "get dict", .args = {"--json", "get-param", "k"}, .json = {{"result", "{\"a\":1}"}}},
            {.name = "set text", .args = {"set-param", "b_name", "C:\\temp"}},
            {.name = "set number", .args = {"set-param", "zarnwua_x", "42"}},
            {.name = "text kept as a JSON string",
             .args = {"--json", "get-param", "b_name"},
             .json = {{"result", "\"C:\\\\temp\""}}},
            {.name = "list sorted",
             .args = {"--json", "get-param-list"},
             .json = {{"result", "[\"b_name\",\"k\",\"zarnwua_x\"]"}}},
            {.name = "list by part of the name",
             .args = {"--json", "get-param-list", "zarnwua"},
             .json = {{"result", "[\"zarnwua_x\"]"}}},
            {.name = "params by pattern",
             .args = {"--json", "get-params", "zarn*", "K"},
             .json = {{"result", "{\"zarnwua_x\":42,\"k\":{\"a\":1}}"}}},
            {.name = "dump", .args = {"--json", "dumpdb"}, .json = {{"/result/zarn_params/2/name", "\"zarnwua_x\""}}},
            {.name = "delete prints the count", .args = {"delete-param", "b_name"}, .lines = {"1", ""}},
            {.name = "delete again", .args = {"delete-param", "b_name"}, .lines = {"0", ""}},
            {.name = "deleted is unknown",
             .args = {"get-param", "b_name"},
             .status = 200,
             .lines = {"Unknown parameter", "", "1000 : Param unkown"}}});
}

TEST(ParamWords, SqlShapedNamesStayData) {
  test::TempDir base;
  const std::string db = base / "private/db/zarndb.sqlite";
  // Would close a quoted value and drop the table if it were pasted into a statement; as a bound
  // value it is just an odd name.
  const std::string hostile = "x'); DROP TABLE zarn_params;--";
  // The name goes through write, read and list. In the second step an injected condition would
  // match k and return 1, so "Unknown parameter" shows that the text was compared as a whole. A
  // single quote as list filter finds the one name that contains it.
  RunSteps(base, {{.name = "set k", .args = {"set-param", "k", "1"}},
                  {.name = "where clause in the name",
                   .args = {"get-param", "k' OR '1'='1"},
                   .status = 200,
                   .lines = {"Unknown parameter", "", "1000 : Param unkown"}},
                  {.name = "statement in the name", .args = {"set-param", hostile, "v"}},
                  {.name = "read back", .args = {"--json", "get-param", hostile}, .json = {{"result", "\"v\""}}},
                  {.name = "LIKE pattern is bound",
                   .args = {"--json", "get-param-list", "'"},
                   .json = {{"result", "[\"x'); DROP TABLE zarn_params;--\"]"}}}});
  // Two rows are k and the odd name: the table still exists and no extra row was made.
  EXPECT_EQ(Sql(db, "select count(*) from zarn_params"), "2\n");
  // Read with the outside tool, so the name is seen as stored and not as zarn-get would print it.
  EXPECT_EQ(Sql(db, "select name from zarn_params where name like 'x%'"), hostile + "\n");
}

TEST(ParamWords, NotDefinedMarkerAndMissingFile) {
  test::TempDir base;
  // Reading without a database is no failure of its own: a single name is unknown, a list or dump
  // is empty.
  RunSteps(base, {{.name = "read without a file",
                   .args = {"get-param", "k"},
                   .status = 200,
                   .lines = {"Unknown parameter", "", "1000 : Param unkown"}},
                  {.name = "list without a file", .args = {"--json", "get-param-list"}, .json = {{"result", "[]"}}},
                  {.name = "dump without a file",
                   .args = {"--json", "dumpdb"},
                   .json = {{"/result/zarn_params", "[]"}}}});
  // Checks the folder and not just the file, so the reads above may not create either.
  EXPECT_FALSE(test::FileExists(base / "private/db"));
  // The text can be stored, but reading it back looks the same as a name that was never set.
  RunSteps(base, {{.name = "store the marker", .args = {"set-param", "k", "<<not defined>>"}},
                  {.name = "marker reads as unknown",
                   .args = {"get-param", "k"},
                   .status = 200,
                   .lines = {"Unknown parameter", "", "1000 : Param unkown"}}});
}

TEST(ParamWords, PublicDatabase) {
  test::TempDir base;
  // The public words use their own file, so the private get-param for the same name must answer
  // unknown. For the missing q the document still carries the name, but no result key.
  RunSteps(base, {{.name = "set", .args = {"set-public-param", "p", "['one', 2]"}},
                  {.name = "get",
                   .args = {"--json", "get-public-param", "p"},
                   .json = {{"name", "\"p\""}, {"result", "[\"one\",2]"}}},
                  {.name = "unknown keeps the name",
                   .args = {"--json", "get-public-param", "q"},
                   .status = 200,
                   .json = {{"name", "\"q\""}},
                   .absentKeys = {"result"}},
                  {.name = "list", .args = {"--json", "get-public-param-list"}, .json = {{"result", "[\"p\"]"}}},
                  {.name = "params", .args = {"--json", "get-public-params", "*"}, .json = {{"result", "{\"p\":[\"one\",2]}"}}},
                  {.name = "dump", .args = {"--json", "dumppublicdb"}, .json = {{"/result/zarn_params/0/name", "\"p\""}}},
                  {.name = "private one is apart",
                   .args = {"get-param", "p"},
                   .status = 200,
                   .lines = {"Unknown parameter", "", "1000 : Param unkown"}},
                  {.name = "delete", .args = {"delete-public-param", "p"}, .lines = {"1", ""}}});
  // The table is there with no rows, since the last step deleted p.
  EXPECT_EQ(Sql(base / "db/zarnpublicdb.sqlite", "select count(*) from zarn_params"), "0\n");
  // The private get-param step above ran against a missing file and must not have created it.
  EXPECT_FALSE(test::FileExists(base / "private/db/zarndb.sqlite"));
}

TEST(ParamWords, DbpathSettingAndUnmakeableFile) {
  test::TempDir base;
  // $B in the settings text stands for the base folder of the run, as the next check shows by
  // opening the same file under base. The folder elsewhere does not exist before, so zarn-get has
  // to create it.
  RunSteps(base, {{.name = "dbpath",
                   .args = {"set-param", "k", "1"},
                   .files = {{"zarn-get.ini", "[global]\ndbpath=$B/elsewhere/my.sqlite\n"}}}});
  EXPECT_EQ(Sql(base / "elsewhere/my.sqlite", "select name,value from zarn_params"), "k|1\n");

  test::TempDir other;
  // afile is an ordinary file, so no folder can be made under it, whoever runs the test.
  // Permission bits would not do here, because root ignores them.
  RunSteps(other, {{.name = "folder under a file",
                    .args = {"set-param", "k", "1"},
                    .files = {{"zarn-get.ini", "[global]\ndbpath=$B/afile/my.sqlite\n"}, {"afile", "x"}},
                    .status = 224,
                    .lines = {"Error: Exception Unable to create the folder of database $B/afile/my.sqlite*",
                              "", "1024 : Unexpected error"}}});
}

// The database opens read-only for a user who cannot write its folder, and a write
// then fails without touching the file.
TEST(ParamWords, ReadOnlyFolderRefusesWrites) {
  test::TempDir base;
  const std::string db = base / "private/db/zarndb.sqlite";
  RunSteps(base, {{.name = "set", .args = {"set-param", "k", "1"}}});
  ASSERT_TRUE(test::FileExists(db));
  // The bytes of the whole file, to show at the end that the refused write changed nothing.
  const std::string before = test::ReadFile(db);
  namespace fs = std::filesystem;
  // Permission bits do not hold root back, so the test takes one of two ways: root runs the
  // command as nobody, and another user takes the write right from the folder.
  const bool root = test::Shell("id -u") == "0\n";
  if (root && !test::FileExists("/usr/sbin/runuser")) GTEST_SKIP() << "runuser missing";
  // Traversable for another user; the db folder stays the owner's alone to write.
  fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // Only the folder loses its write permission, the database file keeps its own. Read and execute
  // must stay, or the file could not be opened at all.
  if (!root) fs::permissions(base / "private/db", fs::perms::owner_read | fs::perms::owner_exec);
  Words argv = {test::ZarnGet(), "set-param", "k", "2"};
  // Put in front of the program, so runuser starts zarn-get as nobody; "--" keeps it from reading
  // the later words as its own options.
  if (root) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  test::ProcessResult r = test::RunProgram(argv, test::RowEnv({}, base.path()));
  // A refused write is an error with its own message, not a silent success.
  EXPECT_EQ(r.status, 224) << r.out << r.err;
  EXPECT_NE(r.out.find("Database " + db + " is opened in read only mode"), std::string::npos) << r.out;
  EXPECT_EQ(test::ReadFile(db), before);
  // Given back so that the files in the folder can be deleted when the temporary folder is
  // removed. Root never changed it.
  if (!root) fs::permissions(base / "private/db", fs::perms::owner_all);
}

}  // namespace
}  // namespace zarn
