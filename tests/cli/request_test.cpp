// The raw request, download, host and trigger words run as separate zarn-get
// processes against the fake management server, a static HTTP server and the fake
// agent service (all in this process); what the fakes received is the check.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "crypto/uzarnsigner.h"
#include "tests/cli/cli_rows.h"
#include "tests/fakes/fake_agent_service.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::CliRow;
using test::Texts;
using test::Words;

// Both statics are built on the first call and shared by every test in the process. The folder is
// declared before the PKI, so it exists when Create writes into it and is destroyed after it.
const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

// Takes the first list by value, so the caller's list stays as it was. The words of b follow those
// of a in order, which lets calls be nested to build a whole command line.
Words Join(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Replaces every occurrence from left to right. The pattern must not be empty, as an empty one
// matches at every position and the loop would never end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the pattern
  // is not expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string Sha256(const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir / "f", text);
  // sha256sum prints the digest first and the file name after it; 64 hex digits are the 32 bytes
  // of a SHA-256 value.
  return test::Shell("sha256sum '" + (dir / "f") + "'").substr(0, 64);
}

// The result document: the first line that is a JSON object (log-on lines come first).
Json Doc(const test::ProcessResult& r) {
  for (const auto& line : test::Lines(r.out)) {
    if (line.rfind("{", 0) != 0) continue;
    // A line that starts with a brace but does not parse is passed over, and the search goes on
    // with the next line.
    std::optional<Json> doc = TryParseJson(line);
    if (doc && doc->is_object()) return *doc;
  }
  // With no document in the output the caller gets an empty object, so the comparison on a missing
  // key is what fails.
  return Json::object();
}

// The content type is set here because the client treats a body by its type: the same text under
// text/plain is reported as a string, as the server-request rows show.
fakes::FakeAnswer JsonAnswer(std::string body) {
  fakes::FakeAnswer a = fakes::Answer(200, std::move(body));
  a.contentType = "application/json";
  return a;
}

// zarn-get in a working folder of the base, with the row environment.
test::ProcessResult RunIn(const test::TempDir& base, const std::string& cwd, const Words& args,
                          const Texts& env = {}) {
  // The timeout command ends a hanging process after 60 seconds with a status of its own (124), so
  // a stuck run fails its status check and does not block the suite.
  Words argv = {"/usr/bin/timeout", "60", test::ZarnGet()};
  // Arguments are passed through Subst with the base path, so that a row can write $B, as in
  // --data_path=$B/body.json, without knowing the temporary folder.
  for (const auto& a : args) argv.push_back(test::Subst(a, base.path()));
  return test::RunProgram(argv, test::RowEnv(env, base.path()), "", cwd);
}

// Gives each test a fresh management server with one account, two scripted addresses and a
// one-file repository, plus a base folder for the client. Tests build a command line with Server()
// or Login(), start it through RunIn and then read Requests() to see what arrived.
class ServerWords : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::FakeMgmtUser admin;
    // Must match the password that Login() puts on the command line.
    admin.password = "pw";
    fake.AddUser("admin", admin);
    // This body is 11 bytes long, which is where the content_length of 11 in the server-request
    // rows comes from. The date header is expected back as 1994-11-06T08:49:37.
    fakes::FakeAnswer echo = JsonAnswer(R"({"ok":true})");
    echo.headers = {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    fake.Script("/api/v3/echo", echo);
    // The same body as the echo answer but as plain text and without a date, so a row can show
    // that the type decides whether the result is parsed, and that a missing date is reported as
    // an empty string.
    fakes::FakeAnswer text = fakes::Answer(200, R"({"ok":true})");
    text.contentType = "text/plain";
    fake.Script("/api/v3/text", text);
    test::WriteFile(repo / "tool.txt", "tool bytes");
    fake.ServeRepository(repo.path());
    test::WriteFile(base / "zarn-get.ini", "[global]\n");
    fs::create_directories(base / "tmp");
  }
  // Names the fake's address and the CA certificate of the PKI the fake was built with, so that
  // certificate checking stays switched on in these runs.
  Words Server() const { return {"--server_url=" + fake.Url(), "--verify_cert=" + Pki().caCert}; }
  // Server() plus the account from SetUp, for the words that log on. The run has no terminal user,
  // hence the non-interactive option.
  Words Login() const {
    return Join(Server(), {"--login_method=password", "--zarn_server_user=admin", "--zarn_server_password=pw",
                           "--not-interactive"});
  }
  // Requests other than log-ons; with paths, only those of these paths.
  std::vector<fakes::FakeMgmtRequest> Requests(const Words& paths = {}) const {
    std::vector<fakes::FakeMgmtRequest> out;
    // Without paths the filter drops only the log-on address; with paths a request must match one
    // of them exactly, and log-ons are left out unless listed.
    for (auto& r : fake.Log())
      if (paths.empty() ? r.path != "/api/v3/login" : std::find(paths.begin(), paths.end(), r.path) != paths.end())
        out.push_back(r);
    return out;
  }

  // Calling Pki() in the initializer makes the shared certificates exist before SetUp runs.
  fakes::FakeMgmtServer fake{Pki()};
  // The served files live apart from the client's folder, so a file found under base was put there
  // by the test or the client, not by the repository setup.
  test::TempDir base, repo;
};

// Each row is one process run. The exit status, the printed document and the single request in the
// server's log are compared with the row; fields left out of a row mean status 0, an empty body
// and no content type.
TEST_F(ServerWords, ServerRequestSendsWhatTheOptionsSay) {
  struct Row {
    std::string name;
    Words args;
    int status = 0;
    std::string method = "";  // "" = nothing reached the server
    std::string target = "";
    std::string body = "";
    std::string contentType = "";
    // Values are compared as dumped JSON text, so an expected string carries its own quotes:
    // "\"api/v3/echo\"" for a string, but "200" for a number.
    Texts json = {};
    std::string outHas = "";
    Texts headers = {};
  };
  test::WriteFile(base / "body.json", R"({"c":3})");
  // The rows are built inside the test because one of them needs the running server's URL. In the
  // first row {'a': 1} arrives as {"a": 1}: the quotes change, the spacing stays. The PUT row ends
  // with status 0 although the document says 401, as an HTTP status is reported as data here.
  const std::vector<Row> rows = {
      {.name = "python dict as data: POST",
       .args = {"api/v3/echo", "--data={'a': 1}"},
       .method = "POST", .target = "/api/v3/echo", .body = R"({"a": 1})", .contentType = "application/json",
       .json = {{"http_status", "200"}, {"content_length", "11"}, {"last_modified", "\"1994-11-06T08:49:37\""},
                {"action", "\"api/v3/echo\""}, {"result", R"({"ok":true})"}}},
      {.name = "DELETE sends no body", .args = {"api/v3/echo", "--data=x", "--method=DELETE"},
       .method = "DELETE", .target = "/api/v3/echo"},
      {.name = "PUT is not sent", .args = {"api/v3/echo", "--method=PUT"}, .json = {{"http_status", "401"}}},
      {.name = "base64 data", .args = {"api/v3/echo", "--b64data=eyJiIjoyfQ=="},
       .method = "POST", .target = "/api/v3/echo", .body = R"({"b":2})", .contentType = "application/json"},
      {.name = "data from a file", .args = {"api/v3/echo", "--data_path=$B/body.json"},
       .method = "POST", .target = "/api/v3/echo", .body = R"({"c":3})", .contentType = "application/json"},
      {.name = "header lines", .args = {"api/v3/echo", "--header=X-One: 1\nX-Two: 2"},
       .method = "GET", .target = "/api/v3/echo", .headers = {{"X-One", "1"}, {"X-Two", "2"}}},
      {.name = "absolute URL of the server", .args = {fake.Url() + "/api/v3/echo?x=1"},
       .method = "GET", .target = "/api/v3/echo?x=1"},
      {.name = "another origin", .args = {"https://127.0.0.1:1/api/v3/echo"}, .status = 224,
       .outHas = "Bad URL: https://127.0.0.1:1/api/v3/echo"},
      {.name = "JSON under another type stays text", .args = {"api/v3/text"},
       .method = "GET", .target = "/api/v3/text", .json = {{"result", R"("{\"ok\":true}")"}, {"last_modified", "\"\""}}},
      {.name = "no address", .args = {}, .status = 224, .outHas = "Missing relative server URL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row counts its requests from zero; without this the size check below would also see
    // those of the rows before.
    fake.ClearLog();
    test::ProcessResult r = RunIn(base, base.path(), Join(Join({"--json", "server-request"}, row.args), Server()));
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // Failures of a --json run go to standard error.
    if (!row.outHas.empty()) EXPECT_NE((r.out + r.err).find(row.outHas), std::string::npos) << r.out << r.err;
    const Json doc = Doc(r);
    // A missing key is compared as "-", which is not valid JSON and so can never equal a dumped
    // value.
    for (const auto& [key, want] : row.json) EXPECT_EQ(doc.contains(key) ? doc[key].dump() : "-", want) << key;
    auto log = Requests();
    if (row.method.empty()) {
      // The message reads log[0] only when the check has failed, and then the log has at least one
      // entry.
      EXPECT_TRUE(log.empty()) << log[0].target;
      continue;
    }
    // An ASSERT and not an EXPECT, as the lines below index the first entry. It ends the whole
    // test, not just this row.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, row.method);
    EXPECT_EQ(log[0].target, row.target);
    EXPECT_EQ(log[0].body, row.body);
    // For GET and DELETE rows the expected type is empty, so this also checks that no content type
    // is sent when there is no body.
    EXPECT_EQ(log[0].Header("Content-Type"), row.contentType);
    for (const auto& [name, value] : row.headers) EXPECT_EQ(log[0].Header(name), value) << name;
  }
}

// Three runs in one working folder: a good download, one with a wrong hash, and one from a foreign
// server. The second server exists only to prove that it is not contacted.
TEST_F(ServerWords, ServerWgetStaysOnTheServerAndChecksTheHash) {
  fakes::FakeHttpServer other;
  const std::string cwd = base / "w";
  fs::create_directories(cwd);
  test::ProcessResult r = RunIn(base, cwd, Join({"server-wget", "zarn/tool.txt"}, Server()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nFile local path: " + cwd + "/tool.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(test::ReadFile(cwd + "/tool.txt"), "tool bytes");

  // The file of the first run has to go, or the checks that a failed download leaves nothing
  // behind would find it.
  fs::remove(cwd + "/tool.txt");
  // Sixty-four letters a have the form of a SHA-256 value but do not match the file, so the run
  // fails on the comparison (227) and not on a bad argument (224).
  r = RunIn(base, cwd, Join({"--json", "server-wget", "zarn/tool.txt", "--hash=" + std::string(64, 'a')}, Server()));
  EXPECT_EQ(r.status, 227) << r.out << r.err;
  EXPECT_EQ(Doc(r)["url"], fake.Url() + "/zarn/tool.txt");
  EXPECT_FALSE(fs::exists(cwd + "/tool.txt"));
  // The partial file must be gone as well, not only the final name.
  EXPECT_FALSE(fs::exists(cwd + "/tool.txt.part"));

  fake.ClearLog();
  r = RunIn(base, cwd, Join({"server-wget", other.Url("/x")}, Server()));
  EXPECT_EQ(r.status, 224) << r.out;
  EXPECT_NE(r.out.find("Bad URL: " + other.Url("/x")), std::string::npos) << r.out;
  EXPECT_TRUE(other.Log().empty());
  // The log is checked unfiltered, so not even a log-on was sent before the foreign address was
  // refused.
  EXPECT_TRUE(fake.Log().empty());
}

// A round prints seven separator lines and sends seven requests. The expected totals are 7 *
// rounds, so 21 for three loops and 0 for none.
TEST_F(ServerWords, TestPerfRunsSevenRequestsARound) {
  for (const auto& [loops, rounds] : {std::pair{"3", 3}, std::pair{"0", 0}}) {
    SCOPED_TRACE(loops);
    fake.ClearLog();
    test::ProcessResult r = RunIn(base, base.path(), Join({"testperf", std::string("--loop_count=") + loops}, Login()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Words lines = test::Lines(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "-------"), 7 * rounds) << r.out;
    // Seven requests fall on five addresses, so at least one is asked more than once a round; the
    // sum is checked, not the share of each address.
    EXPECT_EQ(static_cast<int>(Requests({"/api/v3/get_ad_ou_split", "/api/v3/hosts",
                                         "/api/v3/reported_managed_hosts_count", "/api/v3/get_ad_groups",
                                         "/zarn/Packages"})
                                   .size()),
              7 * rounds);
    // The total time is printed once per run, also when no round was made.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Time: ", 0) == 0; }),
              1);
  }
  // A number followed by other characters is refused as a whole and not read as 2.
  test::ProcessResult r = RunIn(base, base.path(), Join({"testperf", "--loop_count=2x"}, Login()));
  EXPECT_EQ(r.status, 224) << r.out;
}

TEST_F(ServerWords, ListAvailableConfigPrintsOnlyWhatItCanRead) {
  // Replaces the ini of SetUp. The repo_url given here is the front part of the printed reset
  // commands, not the repo_url inside a listed configuration.
  test::WriteFile(base / "zarn-get.ini", "[global]\nrepo_url=https://repo.example\n");
  // The three entries differ on purpose: content as a JSON string, an entry that is no object and
  // is skipped, and content as an object with neither server nor repository. The last one has no
  // filename either, so its printed URL ends at conf.d/.
  fake.Script("/api/v3/list_configurations",
              JsonAnswer(R"({"success":true,"result":[)"
                         R"({"name":"office","filename":"office_1.json","content":"{\"global\":{\"zarn_server\":\"https://s\",\"repo_url\":\"https://r\"}}"},)"
                         R"("not an object",)"
                         R"({"name":"bare","content":{"other":1}}]})"));
  test::ProcessResult r = RunIn(base, base.path(), Join({"list-available-config"}, Login()));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\noffice : zarn-get reset-config-from-url https://repo.example/conf.d/office_1.json\n"
                       "     Server: https://s\n     Repo:   https://r\n\n"
                       "bare : zarn-get reset-config-from-url https://repo.example/conf.d/\n"),
            std::string::npos)
      << r.out;

  // A reply with success false arrives with HTTP 200, yet the run must end with 209 and show the
  // server's message.
  fake.Script("/api/v3/list_configurations", JsonAnswer(R"({"success":false,"msg":"no right"})"));
  r = RunIn(base, base.path(), Join({"list-available-config"}, Login()));
  EXPECT_EQ(r.status, 209) << r.out;
  EXPECT_NE(r.out.find("ERROR: no right\n"), std::string::npos) << r.out;
}

// ---- Hosts -------------------------------------------------------------------------------

TEST_F(ServerWords, ListHostsSendsTheQueryObject) {
  // The search text is appended to this list of fields, so abc is sent as "uuid,...,os_name:abc".
  const std::string filter =
      "uuid,computer_fqdn,description,manufacturer,computer_name,productname,main_ip,connected_ips,mac_addresses,"
      "connected_users,serialnr,platform,os_name:";
  fake.Script("/api/v3/hosts", JsonAnswer(R"({"success":true,"result":[{"uuid":"h1"}]})"));
  struct Row {
    Words args;
    std::string body;  // "" = no request
    int status = 0;
  };
  // Bodies are compared as text, so the order of the keys counts. Without options the order is
  // last_seen_on with direction 1, while a named column gets direction 0. With --uuid and
  // --query_id the word abc is not sent as a filter, and --search wins over the plain word.
  const std::vector<Row> rows = {
      {{"--order_by=computer_name", "--limit=5", "abc"},
       R"({"order_by":"computer_name","order_direction":0,"limit":5,"filter":")" + filter + R"(abc"})"},
      {{}, R"({"order_by":"last_seen_on","order_direction":1})"},
      {{"--need_upgrade", "--reachable", "--uuid=U1", "--query_id=7", "abc"},
       R"({"reachable":true,"need_upgrade":true,"order_by":"last_seen_on","order_direction":1,"query_id":7,"uuid":"U1"})"},
      {{"--search=x y", "--columns=uuid,os_name", "ignored"},
       R"({"order_by":"last_seen_on","order_direction":1,"filter":")" + filter +
           R"(x y","no_default_columns":true,"columns":"uuid,os_name"})"},
      {{"--limit=5x"}, "", 224},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    fake.ClearLog();
    test::ProcessResult r = RunIn(base, base.path(), Join(Join({"--json", "list-hosts"}, row.args), Server()));
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    auto log = Requests();
    if (row.body.empty()) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, row.body);
    const Json doc = Doc(r);
    EXPECT_EQ(doc["action"], "api/v3/hosts");
    // The document repeats the query object exactly as it was sent.
    EXPECT_EQ(doc["args"].dump(), row.body);
    EXPECT_EQ(doc["http_status"], 200);
    EXPECT_EQ(doc["result"]["result"][0]["uuid"], "h1");
  }
}

// Adds a signing certificate with its encrypted key and a host list to the server fixture, for the
// word that signs one action per host.
class TriggerAction : public ServerWords {
 protected:
  void SetUp() override {
    // Must be called explicitly, as this override hides the base version; the account that
    // Signed() logs on with is made there.
    ServerWords::SetUp();
    fs::create_directories(base / "sign");
    fs::copy_file(Pki().clientCert, base / "sign/dev.crt");
    // Stored beside the certificate under the same base name, because Signed() names only dev.crt
    // and the key's password; the key has to be found from that path.
    fs::copy_file(Pki().clientKeyEncrypted, base / "sign/dev.pem");
    // Only the first two entries can get an action. The third has no uuid and the fourth is not an
    // object, so they test how the client copes with incomplete replies.
    fake.Script("/api/v3/hosts", JsonAnswer(R"({"success":true,"result":[)"
                                            R"({"uuid":"h1","computer_fqdn":"a.example","reachable":true},)"
                                            R"({"uuid":"h2","computer_fqdn":"b.example","reachable":false},)"
                                            R"({"computer_fqdn":"no-uuid.example"},7]})"));
  }
  Words Signed(const Words& args) const {
    return Join(Join({"trigger-action"}, args),
                Join(Login(), {"--personal_certificate_path=" + base / "sign/dev.crt",
                               std::string("--private_key_password=") + fakes::TestPki::kClientKeyPassword}));
  }
};

TEST_F(TriggerAction, SignsOneActionPerHostWithTheArguments) {
  test::ProcessResult r = RunIn(base, base.path(), Signed({"show_message", "count=3", "msg=hi"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string rule(36, '-');
  // All four entries are listed, with empty fields where a value is missing, but only two actions
  // are counted. The argument count=3 turns into a number and msg=hi stays a string.
  EXPECT_NE(r.out.find(rule + "\nTrigger action show_message  with args {\"count\":3,\"msg\":\"hi\"}\n" + rule +
                       "\n [true] a.example (h1)\n [false] b.example (h2)\n [] no-uuid.example ()\n []  ()\n"
                       "Triggered 2 actions\n"),
            std::string::npos)
      << r.out;
  std::vector<Json> actions = fake.HostActions();
  ASSERT_EQ(actions.size(), 2u);
  // Built from the certificate whose key signed the actions, so the check covers each action as
  // the server received it.
  auto checker = TZarnSignatureChecker::CreateFromPEM(test::ReadFile(Pki().clientCert));
  for (size_t i = 0; i < actions.size(); ++i) {
    const Json& a = actions[i];
    EXPECT_EQ(a["action"], "show_message");
    // Actions arrive in the order of the host list: index 0 is h1 and index 1 is h2.
    EXPECT_EQ(a["uuid"], "h" + std::to_string(i + 1));
    EXPECT_EQ(a["count"], 3);
    EXPECT_EQ(a["msg"], "hi");
    // Neither this field nor force was given as an argument; the client adds both with the value
    // false.
    EXPECT_EQ(a["notify_server"], false);
    EXPECT_EQ(a["force"], false);
    std::string reason;
    EXPECT_TRUE(checker->VerifyJson(a, reason)) << reason;
  }
  auto queries = Requests({"/api/v3/hosts"});
  // One query serves all hosts, and it asks just for the three columns that the listing prints.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].body, R"({"order_by":"last_seen_on","order_direction":1,"no_default_columns":true,)"
                             R"("columns":"uuid,computer_fqdn,reachable"})");

  // One JSON object as the only argument is sent as it is.
  r = RunIn(base, base.path(), Join(Signed({"trigger_install_packages", "{'packages': ['tis-7zip']}"}), {"--json"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Doc(r)["args"].dump(), R"({"packages":["tis-7zip"]})");
  EXPECT_EQ(Doc(r)["hosts"].dump(), R"(["h1","h2"])");
  // The actions of the first run are still in the list, so the newest one is read from the end.
  EXPECT_EQ(fake.HostActions().back()["packages"][0], "tis-7zip");
}

// Covers runs that stop before the host query, at the query, at the action, or with nothing to do.
// The scripted answers stay in force for the rows that follow, so the order of the rows matters:
// each later row that needs another host list replaces it.
TEST_F(TriggerAction, RefusalsAndEmptySelections) {
  struct Row {
    std::string name;
    Words args;
    int status;
    std::string outHas;
    bool queried;  // the host query reached the server
    std::function<void(fakes::FakeMgmtServer&)> setUp = nullptr;
  };
  // A missing action gives 223 and an unknown one 224, while help ends with 0; none of the three
  // asks for hosts. In the last row the result is an object and not a list, which counts as no
  // hosts and is no error.
  const std::vector<Row> rows = {
      {"unknown action", {"reboot_all"}, 224, "Bad action argument. Must be one of trigger_host_update ", false},
      {"no action", {}, 223, "Error: Missing action argument.\n\ntrigger_host_update\r\ntrigger_host_upgrade", false},
      {"help", {"help"}, 0, "trigger_host_update\r\ntrigger_host_upgrade", false},
      {"refused by the server", {"show_message", "msg=hi"}, 209, "\ndenied\n", true,
       [](fakes::FakeMgmtServer& f) {
         f.Script("/api/v3/trigger_host_action", JsonAnswer(R"({"success": false, "msg": "denied"})"));
       }},
      {"query refused", {"show_message"}, 224, "nope", true,
       [](fakes::FakeMgmtServer& f) { f.Script("/api/v3/hosts", fakes::Answer(403, "nope")); }},
      {"no hosts", {"show_message"}, 0, "------------------------------------\n", true,
       [](fakes::FakeMgmtServer& f) { f.Script("/api/v3/hosts", JsonAnswer(R"({"result":{}})")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Runs before the log is cleared and the actions are counted, so both start from the state the
    // row has prepared.
    if (row.setUp) row.setUp(fake);
    fake.ClearLog();
    const size_t actionsBefore = fake.HostActions().size();
    test::ProcessResult r = RunIn(base, base.path(), Signed(row.args));
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE(r.out.find(row.outHas), std::string::npos) << r.out;
    EXPECT_EQ(Requests({"/api/v3/hosts"}).size(), row.queried ? 1u : 0u);
    // The row refused by the server is left out because its action does get sent; in all others
    // the number of recorded actions must not change.
    if (row.name != "refused by the server") EXPECT_EQ(fake.HostActions().size(), actionsBefore);
  }
}

// ---- Any URL -------------------------------------------------------------------------------

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(web / "f.txt", "hello");
    // The part after the underscore is 32 characters long but contains letters beyond f, so it
    // cannot be a hex digest.
    test::WriteFile(web / "report_abcdefghijklmnopqrstuvwxyzabcdef.txt", "report");
    test::WriteFile(web / ("data_" + Sha256("data") + ".txt"), "data");
    // The name carries the hash of other text than the file holds, so a client that reads the hash
    // from the name has to reject it.
    test::WriteFile(web / ("bad_" + Sha256("other") + ".txt"), "data");
    server.ServeFolder(web.path());
    fakes::FakeAnswer doc = JsonAnswer(R"({"v":1})");
    server.Script("/doc", doc);
  }
  test::TempDir web;
  fakes::FakeHttpServer server;
};

// Each row downloads into a folder of its own and then compares the full list of files there, so
// leftovers are caught as well as missing files.
TEST_F(Downloads, WgetWritesOnlyWhatItWasAskedAndChecked) {
  struct Row {
    std::string name;
    std::string url;
    Words options;
    int status;
    std::string file;   // relative to the working folder; "" = none expected
    std::string outHas;
    Texts headers = {};  // request headers the server saw
  };
  const std::string wrong(64, 'b');
  // The rows without an expected file show both ways to fail: 224 for an address that gives no
  // usable file name, before any request, and 227 for content that does not match its hash,
  // whether the hash came from the option or from the name.
  const std::vector<Row> rows = {
      {"plain", "/f.txt", {"--bearer_token=tok"}, 0, "f.txt", "\nFile local path: $W/f.txt\n",
       {{"Authorization", "Bearer tok"}}},
      {"encoded separators", "/d/..%2F..%2Fevil.txt", {}, 224, "", "Bad URL: "},
      {"wrong hash", "/f.txt", {"--hash=" + wrong}, 227, "", "Error getting file"},
      {"letters after the underscore are no hash", "/report_abcdefghijklmnopqrstuvwxyzabcdef.txt", {}, 0,
       "report_abcdefghijklmnopqrstuvwxyzabcdef.txt", "File local path: "},
      {"hash in the name", "/data_" + Sha256("data") + ".txt", {}, 0, "data_" + Sha256("data") + ".txt", ""},
      {"hash in the name does not match", "/bad_" + Sha256("other") + ".txt", {}, 227, "", "Error getting file"},
      {"named target", "/f.txt", {"--filename=$W/sub/g.txt", "--header=X-A: 1"}, 0, "sub/g.txt", "",
       {{"X-A", "1"}}},
      {"no name", "/", {}, 224, "", "Bad URL: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir base;
    // Two levels below the base on purpose: ../../evil.txt, seen from w/x, would land in the base
    // folder itself, where the search for evil* below finds it.
    const std::string cwd = base / "w/x";
    fs::create_directories(cwd + "/sub");
    server.ClearLog();
    Words args = {"wget", server.Url(row.url)};
    for (const std::string& o : row.options) args.push_back(Replace(o, "$W", cwd));
    test::ProcessResult r = RunIn(base, cwd, args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // An empty expected text is found at position 0, so such rows do not check the output.
    EXPECT_NE(r.out.find(Replace(row.outHas, "$W", cwd)), std::string::npos) << r.out;
    // Only regular files are listed, so the prepared sub folder does not count, while a partial
    // file would.
    Words files = test::Lines(test::Shell("cd '" + cwd + "' && find . -type f | sort"));
    EXPECT_EQ(files, row.file.empty() ? Words{} : Words{"./" + row.file});
    EXPECT_EQ(test::Shell("find '" + base.path() + "' -name 'evil*'"), "");
    if (row.status == 224) EXPECT_TRUE(server.Log().empty());
    for (const auto& [name, value] : row.headers) {
      ASSERT_FALSE(server.Log().empty());
      EXPECT_EQ(server.Log().back().Header(name), value) << name;
    }
  }
}

// When the working folder cannot be written, the file goes to a folder named after the user's id
// below TMPDIR, and the printed path must say so.
TEST_F(Downloads, ReadOnlyFolderSendsTheFileToThePrivateTemporaryFolder) {
  // Root may write regardless of the permission bits, so the client has to run as another user,
  // and only root can switch to one without a password.
  if (!test::Shell("id -u").starts_with("0\n")) GTEST_SKIP() << "needs root to run as nobody";
  test::TempDir base;
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  // The user nobody has to pass through the base folder to reach the two folders below it.
  fs::permissions(base.path(), open);
  fs::create_directories(base / "ro");
  // Mode 755 without the owner's write bit is 555, so nobody can list and enter the folder but not
  // create a file in it.
  fs::permissions(base / "ro", open & ~fs::perms::owner_write);
  fs::create_directories(base / "tmp");
  // Writable for everyone, as the client creates its own zarn-<uid> folder here while running as
  // nobody.
  fs::permissions(base / "tmp", fs::perms::all);
  Words argv = {"/usr/sbin/runuser", "-u", "nobody", "--", test::ZarnGet(), "wget", server.Url("/f.txt")};
  test::ProcessResult r = test::RunProgram(argv, test::RowEnv({{"TMPDIR", "$B/tmp"}}, base.path()), "", base / "ro");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The output of id ends with a line break, which must be cut off before the number becomes part
  // of a path.
  const std::string uid = test::Shell("id -u nobody").substr(0, test::Shell("id -u nobody").find('\n'));
  const std::string kept = base / ("tmp/zarn-" + uid + "/f.txt");
  EXPECT_NE(r.out.find("File local path: " + kept), std::string::npos) << r.out;
  EXPECT_EQ(test::ReadFile(kept), "hello");
  EXPECT_FALSE(fs::exists(base / "ro/f.txt"));
}

TEST_F(Downloads, WgetsPutsTheReplyInTheDocument) {
  test::TempDir base;
  test::ProcessResult r = RunIn(base, base.path(),
                                {"--json", "wgets", server.Url("/doc"), "--bearer_token=tok", "--header=X-A: 1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc = Doc(r);
  EXPECT_EQ(doc["url"], server.Url("/doc"));
  // The reply {"v":1} is 7 bytes long. It is marked as JSON, yet the content stays a string with
  // escaped quotes and is not nested as an object.
  EXPECT_EQ(doc["result"].dump(), R"({"http_status":200,"size":7,"is_json":true,"content":"{\"v\":1}"})");
  ASSERT_EQ(server.Log().size(), 1u);
  const fakes::FakeRequest seen = server.Log()[0];
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.Header("Accept"), "application/json;text/plain");
  EXPECT_EQ(seen.Header("X-A"), "1");

  r = RunIn(base, base.path(), {"wgets", server.Url("/none")});
  // A 404 is not a failure for this word: the body of the reply is printed behind "Error: " and
  // the status stays 0.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Error: <html><body><h1>Not Found</h1></body></html>\n"), std::string::npos) << r.out;
}

// ---- The local agent service ------------------------------------------------------------

TEST(LocalRequest, StatusesAreData) {
  fakes::FakeAgentService agent(fakes::FakeAgentOptions::Plain());
  agent.AcceptToken("t");
  agent.SetReply("status.json", {{"state", "ok"}});
  test::TempDir base;
  test::WriteFile(base / "zarn-get.ini",
                  "[global]\ndisable_tls=1\nzarnservice_port=" + std::to_string(agent.Port()) + "\n");
  const Texts env = {{"ZARNSERVICE_USER", "u"}, {"ZARNSERVICE_TOKEN", "t"}};
  test::ProcessResult r = RunIn(base, base.path(), {"--json", "local-request", "status.json"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json doc = Doc(r);
  EXPECT_EQ(doc["http_status"], 200);
  EXPECT_EQ(doc["action"], "status.json");
  EXPECT_EQ(doc["result"]["state"], "ok") << r.out;
  ASSERT_FALSE(agent.Log().empty());
  // The accepted token must be sent as a bearer header; the last log entry is the request of this
  // run.
  EXPECT_EQ(agent.Log().back().Header("Authorization"), "Bearer t");

  // Makes the next request for this address fail with 401, although the token is still the
  // accepted one.
  agent.FailNext("status.json", fakes::FakeFault::Status401);
  // Giving data turns the request into a POST, and as with server-request the Python-style quotes
  // become JSON quotes.
  r = RunIn(base, base.path(), {"--json", "local-request", "status.json", "--data={'x': 1}"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Doc(r)["http_status"], 401);
  EXPECT_EQ(agent.Log().back().method, "POST");
  EXPECT_EQ(agent.Log().back().body, R"({"x": 1})");
}

}  // namespace
}  // namespace zarn
