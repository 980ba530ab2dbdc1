// The local-service actions and self, run as separate zarn-get processes against
// the fake agent service of this process (plain HTTP on 127.0.0.1), with a
// scrubbed environment and a fresh base folder per row. Each row is its own test,
// so that the rows that wait run side by side.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/url.h"
#include "tests/fakes/fake_agent_service.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;
using fakes::FakeAgentService;
using fakes::FakeFault;
using fakes::FakeTaskStep;

// Matches the token that ServiceAction::SetUp makes the fake accept, so a row that says nothing
// about credentials is let in; a row with an empty env runs without them.
const Texts kToken = {{"ZARNSERVICE_USER", "u"}, {"ZARNSERVICE_TOKEN", "t"}};

// What one zarn-get process left behind. Start fills it and the checks of a row read it after the
// process has ended.
struct RunResult {
  test::ProcessResult r;
  double seconds = 0;
  std::optional<Json> doc;  // the document: the first stdout line that holds a "{", from there
  std::string logs;         // every log file of the base folder
};

// The decoded query pairs of every logged request of a path.
std::vector<std::vector<std::pair<std::string, std::string>>> QueriesOf(const FakeAgentService& fake,
                                                                       const std::string& path) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const auto& req : fake.LogOf(path)) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const size_t q = req.path.find('?');
    std::string query = q == std::string::npos ? "" : req.path.substr(q + 1);
    // The query is cut at "&" first and decoded afterwards, so an escaped "&" or "=" inside a
    // value cannot look like a separator. For "a=1&b" the first pass takes 0 to 3 and the second 4
    // to 5, then at is 6 and the loop ends. An empty query gives no pairs, while a trailing "&"
    // gives one last empty pair.
    for (size_t at = 0; at <= query.size() && !query.empty();) {
      size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(at, end - at);
      const size_t eq = pair.find('=');
      // A part without "=" becomes a key with an empty value; only the first "=" splits, later
      // ones stay in the value.
      pairs.emplace_back(PercentDecode(pair.substr(0, eq)),
                         eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1)));
      at = end + 1;
    }
    out.push_back(std::move(pairs));
  }
  return out;
}

// For a repeated key the last value is returned. An absent key also gives "", so a caller that
// must tell absent, empty and repeated apart has to ask for the count.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key,
                    int* count = nullptr) {
  std::string value;
  int n = 0;
  for (const auto& [k, v] : pairs)
    if (k == key) {
      value = v;
      ++n;
    }
  if (count) *count = n;
  return value;
}

// One test: setUp prepares the fake before the process starts, status and the text lists judge its
// result, and check looks at what they cannot express. The defaults describe a run with valid
// credentials that succeeds.
struct ServiceRow {
  std::string name;
  Words args;
  // Laid over the base environment of Start, so a row can replace a variable there as well as add
  // one.
  Texts env = kToken;
  std::function<void(FakeAgentService&)> setUp = nullptr;
  int status = 0;
  Words outHas = {};  // in this order
  Words notInOut = {};
  std::function<void(const RunResult&, FakeAgentService&)> check = nullptr;
};

// GoogleTest prints the parameter of a test through this operator; without it a failure would show
// the raw bytes of the row.
std::ostream& operator<<(std::ostream& os, const ServiceRow& row) { return os << row.name; }

// The 42.6 is expected on stdout as 43%, so the display rounds rather than truncates, and "boom"
// is expected both as printed text and as the summary of the task in the document.
const std::vector<FakeTaskStep> kFailing = {{"TASK_START", 0, "", 0, ""},
                                            {"TASK_PROGRESS", 42.6, "Installing", 20, ""},
                                            {"TASK_ERROR", 50, "", 20, "boom"}};

// The document is still rendered when the enqueue fails.
void DocumentWithoutTasks(const RunResult& run) {
  // Must stop here when there is no document, because the next lines dereference it.
  ASSERT_TRUE(run.doc) << run.r.out;
  EXPECT_EQ((*run.doc)["tasks"], Json::array());
  // The document carries the full code, the process status the same code less 800, as with 1013
  // and 213: an exit status has only 8 bits. The other failing rows pair their numbers in the same
  // way.
  EXPECT_EQ((*run.doc)["exit_code"], 1013);
}

// Time limits in the rows follow from their options. Three tries with a retry delay of 1 second
// have two pauses between them, hence at least 2.0 seconds; a ping without a try count must end
// before its delay of 20 seconds could have passed once.
std::vector<ServiceRow> Rows() {
  return {
      {.name = "InstallOfTwoPackagesWithHostileNames",
       .args = {"-S", "--json", "install", "notepad++", "a&force=1#x"},
       .check =
           [](const RunResult& run, FakeAgentService& fake) {
             // Sent without escaping, "a&force=1#x" would arrive as the package "a" plus a force
             // key, and "#x" would be lost as a fragment. The plus signs of "notepad++" must
             // likewise survive the decoding.
             auto queries = QueriesOf(fake, "install.json");
             ASSERT_EQ(queries.size(), 2u);
             Words packages;
             for (const auto& q : queries) {
               // The counter is reused: ValueOf overwrites it on each call, so it must be tested
               // before the next one.
               int n = 0;
               packages.push_back(ValueOf(q, "package", &n));
               EXPECT_EQ(n, 1);
               ValueOf(q, "force", &n);
               EXPECT_EQ(n, 0) << "a package name added a key";
               EXPECT_EQ(ValueOf(q, "notify_user"), "1");
             }
             // Compares the order too: the requests have to follow the order of the names on the
             // command line.
             EXPECT_EQ(packages, (Words{"notepad++", "a&force=1#x"}));
             ASSERT_TRUE(run.doc) << run.r.out;
             const Json& tasks = (*run.doc)["tasks"];
             // The size has to be right before tasks[1] is read below.
             ASSERT_EQ(tasks.size(), 2u);
             for (const Json& t : tasks) EXPECT_EQ(t.value("summary", ""), "Done") << t.dump();
             EXPECT_EQ(tasks[1].value("package", ""), "a&force=1#x");
           }},
      {.name = "ProgressAndErrorEvent",
       .args = {"-S", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.SetTaskTimeline(kFailing); },
       .status = 215,
       .outHas = {"Task added to queue", "Installing : 43% completed", "boom\n", "1015 : Local agent task error\n"},
       .check = [](const RunResult& run, FakeAgentService&) {
         // The ordered search of outHas accepts text after its last part, so the end of the output
         // is tested separately.
         EXPECT_TRUE(run.r.out.ends_with("1015 : Local agent task error\n")) << run.r.out;
       }},
      {.name = "ErrorEventInTheDocument",
       .args = {"-S", "--json", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.SetTaskTimeline(kFailing); },
       .status = 215,
       .check =
           [](const RunResult& run, FakeAgentService&) {
             ASSERT_TRUE(run.doc) << run.r.out;
             // This pins the order of the keys: sorted by name, "exit_code" would come before
             // "tasks".
             EXPECT_EQ(run.doc->begin().key(), "tasks");
             EXPECT_EQ((*run.doc)["exit_code_msg"], "LocalAgentTaskError");
             EXPECT_EQ((*run.doc)["output_format"], "json");
             EXPECT_EQ((*run.doc)["tasks"][0].value("summary", ""), "boom");
           }},
      {.name = "HtmlErrorPageOfTheEnqueue",
       .args = {"-S", "--json", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.FailNext("install.json", FakeFault::Status500); },
       .status = 213,
       .outHas = {"1013 : Trigger local agent task failed"},
       .check = [](const RunResult& run, FakeAgentService&) { DocumentWithoutTasks(run); }},
      {.name = "ConnectionClosedDuringTheEnqueue",
       .args = {"-S", "--json", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.FailNext("install.json", FakeFault::CloseMidBody); },
       .status = 213,
       .outHas = {"1013 : Trigger local agent task failed"},
       .check = [](const RunResult& run, FakeAgentService&) { DocumentWithoutTasks(run); }},
      {.name = "EnqueueReplyThatIsNotJson",
       .args = {"-S", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.SetRawReply("install.json", "<html>busy</html>"); },
       .status = 213,
       .outHas = {"ERROR: No result from zarnservice", "1013 : Trigger local agent task failed"}},
      {.name = "ReplyWithoutTasks",
       .args = {"-S", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.SetRawReply("install.json", R"({"msg":"ok"})"); },
       .status = 215,
       .outHas = {"ok\n", "Unexpected response: No task enqueud.\n", "1015 : Local agent task error"}},
      {.name = "TasksThatAreNotAnArray",
       .args = {"-S", "install", "x"},
       .setUp = [](FakeAgentService& fake) { fake.SetRawReply("install.json", R"({"msg":"x","tasks":"nope"})"); },
       .status = 215,
       .outHas = {"Unexpected response: No task enqueud.\n", "1015 : Local agent task error"}},
      {.name = "FirstTasksReportPredatesTheEnqueue",
       .args = {"-S", "--json", "install", "x"},
       .setUp =
           [](FakeAgentService& fake) {
             // Covers a client that asks for the tasks before its own task shows up there. It must
             // not take that absence for completion, so the run has to last until the finish step,
             // 3000 after the start.
             fake.SetEnqueueAfterTasksPoll(true);
             fake.SetTaskTimeline({{"TASK_START", 0, "", 0, ""}, {"TASK_FINISH", 100, "", 3000, ""}});
           },
       .check =
           [](const RunResult& run, FakeAgentService&) {
             EXPECT_GE(run.seconds, 3.0) << "the wait ended before the task";
             ASSERT_TRUE(run.doc) << run.r.out;
             EXPECT_EQ((*run.doc)["tasks"][0].value("summary", ""), "Done");
           }},
      {.name = "ServiceGoneAfterTheEnqueue",
       .args = {"-S", "--waitevents=5", "install", "x"},
       .setUp =
           [](FakeAgentService& fake) {
             // No finish event can reach the client once the service is gone, so the wait has to
             // end through --waitevents=5. The limit of 30 seconds in the check leaves room for a
             // slow start of the process.
             fake.SetAutoRun(false);
             fake.StopAfter("install.json");
           },
       .status = 215,
       .outHas = {"Cancelled Timeout waiting for events\n", "1015 : Local agent task error"},
       .check = [](const RunResult& run, FakeAgentService&) { EXPECT_LT(run.seconds, 30.0); }},
      {.name = "NoWait",
       .args = {"-S", "--waitevents=0", "install", "x"},
       .outHas = {"Task added to queue"},
       .check =
           [](const RunResult&, FakeAgentService& fake) {
             // With a wait of 0 the client enqueues once and then polls neither the events nor the
             // tasks.
             EXPECT_EQ(fake.LogOf("install.json").size(), 1u);
             EXPECT_TRUE(fake.LogOf("events.json").empty());
             EXPECT_TRUE(fake.LogOf("tasks.json").empty());
           }},
      {.name = "PingWithRetriesAndNoService",
       .args = {"ping", "--trycount=3", "--retrydelay=1"},
       .env = {},
       .setUp = [](FakeAgentService& fake) { fake.Stop(); },
       .status = 226,
       .outHas = {"Trying 1/3\n", "Trying 2/3\n", "Trying 3/3\n", "1026 : Local service unreachable\n"},
       .check = [](const RunResult& run, FakeAgentService&) { EXPECT_GE(run.seconds, 2.0); }},
      {.name = "PingWithoutRetryDoesNotWait",
       .args = {"ping", "--retrydelay=20"},
       .env = {},
       .setUp = [](FakeAgentService& fake) { fake.Stop(); },
       .status = 226,
       .notInOut = {"Trying"},
       .check = [](const RunResult& run, FakeAgentService&) { EXPECT_LT(run.seconds, 20.0); }},
      {.name = "Ping",
       .args = {"ping"},
       .env = {},
       .outHas = {"ZarnService version: 2.6.0.0\n"},
       .notInOut = {"Trying", "1026"},
       .check =
           [](const RunResult&, FakeAgentService& fake) {
             // One request is expected, as no retry was asked for, and the size must be known
             // before the entry is indexed.
             ASSERT_EQ(fake.LogOf("ping").size(), 1u);
             EXPECT_FALSE(fake.LogOf("ping")[0].HasHeader("Authorization"));
           }},
      {.name = "Tasks",
       .args = {"--json", "tasks"},
       .check =
           [](const RunResult& run, FakeAgentService&) {
             // The status alone would not show that a document was printed, and the next line
             // needs one.
             ASSERT_TRUE(run.doc) << run.r.out;
             const Json& result = (*run.doc)["result"];
             EXPECT_TRUE(result.contains("running") && result.contains("pending")) << result.dump();
           }},
      {.name = "CancelTheRunningTask",
       .args = {"cancel"},
       .setUp =
           [](FakeAgentService& fake) {
             // A task that runs until the fake goes away.
             fake.SetTaskTimeline({{"TASK_START", 0, "", 0, ""}, {"TASK_FINISH", 100, "", 600000, ""}});
             // The task is enqueued by a process with a base folder of its own, so its files do
             // not mix with those of the row. That folder needs its own ini, because the one
             // written by the fixture is not read from here.
             test::TempDir base;
             test::WriteFile(base / "zarn-get.ini", "[global]\ndisable_tls=1\nzarnservice_port=" +
                                                        std::to_string(fake.Port()) + "\n");
             // A wait of 0 lets this process return at once and leave the task running for the
             // cancel of the row.
             test::ProcessResult r = test::RunProgram(
                 {test::BinaryDir() + "/zarn-get", "-S", "--waitevents=0", "install", "long"},
                 {{"HOME", base.path()}, {"PATH", "/usr/bin:/bin"}, {"ZARNBASEDIR", base.path()},
                  {"ZARNSERVICE_USER", "u"}, {"ZARNSERVICE_TOKEN", "t"}});
             // A failed ASSERT leaves only this lambda; the test body then looks at
             // HasFatalFailure and does not go on.
             ASSERT_EQ(r.status, 0) << r.out << r.err;
             // Without this wait the cancel could come before the task runs and find nothing to
             // cancel.
             ASSERT_TRUE(fake.WaitUntilRunning(30000));
           },
       .outHas = {"Cancelled install long\n"}},
      {.name = "QuietCancelWithNothingRunning",
       .args = {"--quiet", "cancel"},
       .outHas = {"No running tasks\n"}},
      {.name = "LoginRefused",
       .args = {"-S", "--json", "install", "x", "--not-interactive"},
       .env = {},
       .status = 221,
       .outHas = {"Unable to authenticate on local service\n", "1021 : Local auth failed"},
       .notInOut = {"\"tasks\""},
       .check = [](const RunResult&, FakeAgentService& fake) { EXPECT_TRUE(fake.LogOf("install.json").empty()); }},
      {.name = "SelfWithoutService",
       .args = {"self", "--not-interactive"},
       .env = {},
       .setUp = [](FakeAgentService& fake) { fake.Stop(); },
       .status = 221,
       .outHas = {"Authentication error: ", "1021 : Local auth failed"}},
      {.name = "SelfShowsTheIssuedToken",
       .args = {"--json", "-l", "debug", "self", "--zarnservice_user=u", "--zarnservice_password=p",
                "--not-interactive"},
       .env = {{"ZARNSERVICE_USER", "u"}, {"ZARNSERVICE_TOKEN", "not-this-one"}},
       .check =
           [](const RunResult& run, FakeAgentService& fake) {
             // Exactly one login must have happened. The token in the environment is a different
             // one, so the result below can only match if the user and password of the command
             // line were used.
             ASSERT_EQ(fake.IssuedTokens().size(), 1u);
             const std::string token = fake.IssuedTokens()[0];
             ASSERT_TRUE(run.doc) << run.r.out;
             const Json& result = (*run.doc)["result"];
             EXPECT_EQ(result["authtoken"], token);
             EXPECT_EQ(result["username"], "u");
             EXPECT_EQ(result["usergroups"], (Json{"g1"}));
             EXPECT_TRUE(result["local_url"].get<std::string>().starts_with("http://127.0.0.1:")) << result.dump();
             // Proves first that a log was written up to the end of the run; otherwise the search
             // for the token below would also pass on an empty text.
             ASSERT_NE(run.logs.find("zarn-get terminate exitcode:0"), std::string::npos) << "no log found";
             // The token belongs in the document on stdout but must stay out of the log, even at
             // debug level.
             EXPECT_EQ(run.logs.find(token), std::string::npos);
           }},
  };
}

// Each row gets a running fake and a base folder whose ini points to it. The order is SetUp, the
// setUp of the row, Start, then the checks, with the fake object alive until the last of them.
class ServiceAction : public ::testing::TestWithParam<ServiceRow> {
 protected:
  void SetUp() override {
    fake = std::make_unique<FakeAgentService>(fakes::FakeAgentOptions::Plain());
    // The token serves the rows that use kToken; the user and password below serve the login of
    // the self row.
    fake->AcceptToken("t");
    fake->AddUser("u", "p", {"g1"});
    // A service that has run a while: its event feed is not empty.
    fake->PushEvent("PRINT", "service ready");
    // The fake has to exist before this, since its port goes into the file. TLS is turned off
    // because the fake speaks plain HTTP.
    test::WriteFile(base / "zarn-get.ini",
                    "[global]\ndisable_tls=1\nzarnservice_port=" + std::to_string(fake->Port()) + "\n");
    // Start points TMPDIR here, so the folder must exist before the process runs.
    fs::create_directories(base / "tmp");
  }

  // Runs zarn-get once for a row and gathers status, time, document and logs. It judges nothing
  // itself, so a failing exit is an ordinary result here.
  RunResult Start(const ServiceRow& row) {
    std::map<std::string, std::string> env = {{"HOME", base.path()},         {"PATH", "/usr/bin:/bin"},
                                              {"LANG", "C"},                 {"ZARNBASEDIR", base.path()},
                                              {"ZARN_PLATFORM_ROOT", base / "p"}, {"TMPDIR", base / "tmp"}};
    for (const auto& [k, v] : row.env) env[k] = v;
    // The environment is built from nothing, so sanitizer settings of the test run have to be
    // handed over by name to reach the child.
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env[k] = v;
    // A process that hangs is ended after 120 seconds and shows up as the timeout tool's status
    // 124; otherwise the status is that of zarn-get.
    Words argv = {"/usr/bin/timeout", "120", test::BinaryDir() + "/zarn-get"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunResult run;
    // A steady clock keeps the time limits valid when the system time is changed; the measured
    // span includes the start of the process.
    const auto start = std::chrono::steady_clock::now();
    run.r = test::RunProgram(argv, env);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Text before the brace is dropped and only this one line is parsed, so the document has to be
    // printed on a single line. The search stops there even if parsing fails, and doc stays empty
    // when no line has a brace.
    for (const std::string& line : test::Lines(run.r.out))
      if (size_t brace = line.find('{'); brace != std::string::npos) {
        run.doc = TryParseJson(line.substr(brace));
        break;
      }
    // Walks the whole tree, so the place of a log does not matter. The order in which several logs
    // are joined is not defined, so checks should search for text and not rely on position.
    for (const auto& e : fs::recursive_directory_iterator(base.path()))
      if (e.is_regular_file() && e.path().extension() == ".log") run.logs += test::ReadFile(e.path().string());
    return run;
  }

  // Declared before the fake and thus destroyed after it: the service goes away first, then the
  // folder.
  test::TempDir base;
  std::unique_ptr<FakeAgentService> fake;
};

TEST_P(ServiceAction, Row) {
  const ServiceRow& row = GetParam();
  if (row.setUp) row.setUp(*fake);
  // Skips the process when the setUp of the row failed, since its result would say nothing about
  // the row.
  if (HasFatalFailure()) return;
  RunResult run = Start(row);
  EXPECT_EQ(run.r.status, row.status) << "stdout:\n" << run.r.out << "\nstderr:\n" << run.r.err;
  // Each search begins behind the previous match, which enforces the order: "Trying 1/3" and its
  // newline at the start of the output move the next search to 11. A part that is missing leaves
  // the position alone, so the parts after it are still judged.
  size_t at = 0;
  for (const std::string& part : row.outHas) {
    const size_t found = run.r.out.find(part, at);
    EXPECT_NE(found, std::string::npos) << "\"" << part << "\" (in this order) in\n" << run.r.out;
    if (found != std::string::npos) at = found + part.size();
  }
  // Unlike the ordered parts, these are searched for in the whole output.
  for (const std::string& part : row.notInOut)
    EXPECT_EQ(run.r.out.find(part), std::string::npos) << part << " in\n" << run.r.out;
  if (row.check) row.check(run, *fake);
}

// The row name becomes the last part of the test name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Rows, ServiceAction, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<ServiceRow>& info) { return info.param.name; });

}  // namespace
}  // namespace zarn
