/*
 * Drives the local parameter database through its public methods and checks the result twice where
 * it matters: through the same object, and through the separate sqlite3 program, which shows what
 * really landed in the file. Tests that look at the file work in their own temporary folder; the
 * rest use a :memory: database. Create makes the tables by itself only for :memory:, so file tests
 * go through a helper that also calls CreateTables. The last two tests bring in other processes,
 * and there the database object is closed before a child starts.
 */
#include "packages/uzarndb.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::RunProgram;
using test::TempDir;

// A failing run is recorded but does not stop the test, and whatever was printed is still
// returned. The sqlite3 program ends each row with a newline, which is why expected values look
// like "1\n".
std::string Sqlite3(const std::string& db, const std::string& sql) {
  auto r = RunProgram({"/usr/bin/sqlite3", db, sql}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A file database with the five tables, as the agent service leaves it.
std::shared_ptr<IZarnLocalDB> NewFileDb(const std::string& path) {
  auto db = TZARNLocalDB::Create(path);
  static_cast<TZARNLocalDB&>(*db).CreateTables();
  return db;
}

TEST(LocalDb, SchemaOfTheFiveTables) {
  TempDir t;
  auto db = TZARNLocalDB::Create(":memory:");
  std::string file = t / "dump.sqlite";
  // Another process cannot open a memory database, so VACUUM INTO first writes a copy of it to a
  // file.
  db->ExecSQL("VACUUM INTO ?", {file});
  EXPECT_EQ(Sqlite3(file, ".schema"), test::ReadFile(test::SourceDir() +
                                                     "/tests/fixtures/packages/localdb.schema"));
  struct {
    const char* table;
    int columns;
  } rows[] = {{"zarn_params", 5},     {"zarn_localstatus", 28}, {"zarn_package", 42},
              {"zarn_audit_data", 7}, {"zarn_publicstatus", 14}};
  for (const auto& r : rows) {
    EXPECT_EQ(test::Lines(Sqlite3(file, std::string("pragma table_info(") + r.table + ")")).size(),
              static_cast<size_t>(r.columns))
        << r.table;
  }
}

TEST(LocalDb, ParameterRoundTrips) {
  TempDir t;
  // Nothing in this test makes the db folder, so opening the database has to.
  std::string file = t / "db/zarndb.sqlite";
  auto db = NewFileDb(file);
  // Backslashes, quotes and a newline all need escaping in JSON, so storing this text unencoded
  // would fail the parse below.
  const std::string tricky = "C:\\temp\\new \"x\"\n";
  db->SetParam("p", tricky);
  EXPECT_EQ(db->GetParam("p"), tricky);
  // what lands in the file is valid JSON
  std::string stored = Sqlite3(file, "select value from zarn_params where name='p'");
  EXPECT_TRUE(TryParseJson(stored).has_value()) << stored;
  EXPECT_EQ(Sqlite3(file, "select ptype from zarn_params where name='p'"), "json\n");

  // Text that already parses as JSON is stored unchanged, while abc, which does not, is stored as
  // a quoted JSON string.
  db->SetParam("o", R"({"a":1})");
  EXPECT_EQ(Sqlite3(file, "select value from zarn_params where name='o'"), "{\"a\":1}\n");
  EXPECT_EQ(db->GetParamVariant("o")["a"], 1);
  db->SetParam("abc", "abc");
  EXPECT_EQ(Sqlite3(file, "select value from zarn_params where name='abc'"), "\"abc\"\n");

  struct {
    const char* name;
    Json value;
  } typed[] = {{"i", 42}, {"f", 1.5}, {"b", true}, {"s", "x"}, {"d", Json{{"k", {1, 2}}}}};
  for (const auto& r : typed) {
    db->SetParamVariant(r.name, r.value);
    EXPECT_TRUE(SOEquals(db->GetParamVariant(r.name), r.value)) << r.name;
  }
  // A missing name gives the caller's default, or a null value when GetParamValue is called
  // without one.
  EXPECT_EQ(db->GetParam("missing", "dflt"), "dflt");
  EXPECT_TRUE(db->GetParamValue("missing").is_null());

  // Writing an existing name must update its row: ten writes leave one row holding "9", and so the
  // delete reports one removed row.
  for (int i = 0; i < 10; ++i) db->SetParam("p", std::to_string(i));
  EXPECT_EQ(Sqlite3(file, "select count(*) from zarn_params where name='p'"), "1\n");
  EXPECT_EQ(db->GetParam("p"), "9");
  EXPECT_EQ(db->DeleteParam("p"), 1);
  EXPECT_EQ(db->GetParam("p", "gone"), "gone");
}

TEST(LocalDb, ParamsWrittenByOtherWritersDecodeByType) {
  TempDir t;
  std::string file = t / "zarndb.sqlite";
  auto db = NewFileDb(file);
  // These rows bypass SetParam, so only the ptype column tells how to decode the text: '2.5' as
  // float becomes the number 2.5, while the unknown type 'other' leaves the text as it is.
  Sqlite3(file,
          "insert into zarn_params(name,value,ptype) values "
          "('t.f','2.5','float'),('t.i','7','int'),('t.s','txt','str'),('t.b','true','bool'),"
          "('t.d','2024-01-01T00:00:00','datetime'),('t.j','[1]','json'),('t.x','raw','other'),"
          "('t.n',NULL,'json')");
  Json got = db->GetParams({"t.*"});
  Json want = {{"t.b", true}, {"t.d", "2024-01-01T00:00:00"}, {"t.f", 2.5}, {"t.i", 7},
               {"t.j", {1}},  {"t.n", ""},                    {"t.s", "txt"}, {"t.x", "raw"}};
  EXPECT_TRUE(SOEquals(got, want)) << got.dump();
  // A NULL value still counts as present, so the default is not used. The single read gives null
  // where GetParams above gives an empty string.
  EXPECT_TRUE(db->GetParamVariant("t.n", "dflt").is_null());
}

TEST(LocalDb, PatternsHaveOnlyStarAsWildcard) {
  auto db = TZARNLocalDB::Create(":memory:");
  // The names come in pairs that differ where a special character stands. In a LIKE pattern an
  // unescaped _ would let a_b* match aXb1, and % would let 50%* match 5000off; a dot read as in a
  // regular expression would match zarnwuaxy.
  for (const char* n : {"a_b1", "aXb1", "50%off", "5000off", "zarnwua.x", "zarnwuaxy"})
    db->SetParam(n, "1");
  auto names = [&](const std::string& pattern) {
    std::vector<std::string> out;
    Json got = db->GetParams({pattern});
    for (auto& [k, v] : got.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(names("a_b*"), std::vector<std::string>{"a_b1"});
  EXPECT_EQ(names("50%*"), std::vector<std::string>{"50%off"});
  // Letter case is ignored when matching, but the name comes back as it was stored.
  EXPECT_EQ(names("ZARNWUA.*"), std::vector<std::string>{"zarnwua.x"});
}

TEST(LocalDb, ReadOnlyObjectRefusesChangesButReads) {
  TempDir t;
  std::string file = t / "zarndb.sqlite";
  // The writable object is a temporary released at the end of this statement, before the file's
  // bytes are taken for the later comparison.
  NewFileDb(file)->SetParam("k", "v");
  std::string before = test::ReadFile(file);
  auto ro = TZARNLocalDB::Create(file, nullptr, true);
  for (auto change : std::vector<std::function<void()>>{
           [&] { ro->DeleteParam("k"); }, [&] { ro->SetParam("k", "w"); },
           [&] { ro->ExecSQL("delete from zarn_params"); }}) {
    try {
      change();
      // Reached only when the change returned without throwing.
      ADD_FAILURE() << "no refusal";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Database " + file + " is opened in read only mode");
    }
  }
  EXPECT_EQ(ro->GetParam("k"), "v");
  EXPECT_TRUE(ro->ReadOnly());
  // Comparing whole files shows that neither the refused changes nor the reads altered a byte.
  EXPECT_EQ(test::ReadFile(file), before);
}

TEST(LocalDb, WritesGoToTheEventWhenGiven) {
  std::vector<std::pair<std::string, Json>> seen;
  // The object is read only, yet with an event given a write is handed over instead of refused.
  auto db = TZARNLocalDB::Create(
      ":memory:", [&](const std::string& n, const Json& v) { seen.emplace_back(n, v); }, true);
  db->SetParam("a", "plain");
  db->SetParamVariant("b", 3);
  ASSERT_EQ(seen.size(), 2u);
  // SetParam hands over text already encoded as JSON, so the quotes are part of the string;
  // SetParamVariant hands over the value itself.
  EXPECT_EQ(seen[0].second, "\"plain\"");
  EXPECT_EQ(seen[1].second, 3);
}

TEST(LocalDb, HostileTableNameIsDumpedNotRun) {
  TempDir t;
  std::string file = t / "zarndb.sqlite";
  NewFileDb(file)->SetParam("keep", "1");
  // The quote inside the name must be doubled when DumpTables builds its select, as in the
  // statement below. Otherwise the identifier would end after x and the rest would run as SQL.
  const std::string hostile = "x\" where 0 union select 1 --";
  Sqlite3(file, "create table \"x\"\" where 0 union select 1 --\" (a); insert into \"x\"\" where 0 "
                "union select 1 --\" values (5)");
  Json dump = TZARNLocalDB::Create(file)->DumpTables();
  ASSERT_TRUE(dump.contains(hostile)) << dump.dump();
  EXPECT_EQ(dump[hostile], Json::parse(R"([{"a":5}])"));
  EXPECT_FALSE(dump.contains("sqlite_sequence"));
  EXPECT_EQ(dump["zarn_params"].size(), 1u);
  EXPECT_EQ(Sqlite3(file, "pragma integrity_check"), "ok\n");
}

TEST(LocalDb, FileWithoutTablesFailsWithTheSqliteError) {
  TempDir t;
  // Opening succeeds even without tables; the error comes from the first statement that needs one.
  auto db = TZARNLocalDB::Create(t / "empty.sqlite");
  EXPECT_THROW(db->SetParam("a", "1"), ESqlite3Exception);
  EXPECT_THROW(db->GetParam("a"), ESqlite3Exception);
}

TEST(LocalDb, MemoryDatabaseKeepsItsDataAcrossReads) {
  auto db = TZARNLocalDB::Create(":memory:");
  db->SetParam("k", "v");
  // Each SQLite connection to :memory: has a database of its own, so the object must keep one
  // connection for all calls. Reopening between them would lose the rows.
  EXPECT_EQ(db->QueryDoc("select count(*) as n from zarn_params")[0]["n"], 1);
  EXPECT_EQ(db->GetParam("k"), "v");
  db->SetParam("k2", "v2");
  EXPECT_EQ(db->GetParam("k2"), "v2");
  EXPECT_EQ(db->GetParam("k"), "v");
}

TEST(LocalDb, WriteWaitsForAnotherWritersLock) {
  TempDir t;
  std::string file = t / "zarndb.sqlite";
  auto db = NewFileDb(file);
  // An open SQLite connection must not be carried across fork. The later SetParam opens the file
  // again by itself.
  db->Close();
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    // If the child kept its copy of the write end, its input would never reach the end and it
    // would not exit.
    close(in[1]);
    execl("/usr/bin/sqlite3", "sqlite3", file.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  // The exclusive transaction stays open until the commit line arrives through the pipe.
  std::string script = "begin exclusive;\nselect 1;\n";
  ASSERT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  usleep(200'000);  // let it take the lock
  // The commit is sent about 0.8 seconds after the write below starts, so SetParam has to wait for
  // the lock instead of failing as busy. Closing the pipe then lets the child exit, which waitpid
  // needs.
  std::thread release([&] {
    usleep(800'000);
    std::string end = "commit;\n";
    (void)!write(in[1], end.data(), end.size());
    close(in[1]);
  });
  db->SetParam("k", "after-lock");
  release.join();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(db->GetParam("k"), "after-lock");
}

// Two writer programs at once (spawned, never forked from this threaded binary).
TEST(LocalDb, TwoProcessesWritingAtOnceLoseNothing) {
  TempDir t;
  std::string file = t / "zarndb.sqlite";
  NewFileDb(file)->Close();
  std::vector<pid_t> children;
  // Different prefixes are meant to keep the two writers' names apart, so 2 times 500 writes must
  // give 1000 rows.
  for (const char* prefix : {"p0", "p1"}) {
    std::string program = ZARN_DB_WRITER;
    std::vector<char*> argv = {program.data(), file.data(), const_cast<char*>(prefix), const_cast<char*>("500"),
                               nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Sqlite3(file, "select count(*) from zarn_params"), "1000\n");
  EXPECT_EQ(Sqlite3(file, "pragma integrity_check"), "ok\n");
}

}  // namespace
}  // namespace zarn
