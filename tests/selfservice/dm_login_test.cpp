/*
 * Drives TDMZarnSelf against a fake local service and a scripted UI, to pin down how a token is
 * obtained, kept and replaced. GetToken tries the logins that the configured auth type allows and
 * falls back to a dialog. A token is then reused until Login succeeds again. The later tests cover
 * the warning texts and the limited view, which depends on a running process and on an injected
 * clock.
 */
#include "selfservice/uDMZarnSelf.h"

#include <gtest/gtest.h>

#include <thread>

#include "connections/local_service.h"
#include "platform/clock.h"
#include "selfservice/self_texts.h"
#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

using test::AgentEnv;
using test::RecordingSelfUI;

const std::string kLoginFailed = "Unable to login on local zarn service.";

// The real logins, with the user and the server logon of the test.
struct Logins {
  // Records the method of each server logon in call order, so a test can check which logons were
  // tried as well as how they ended.
  std::vector<int> serverCalls;
  bool serverOk = false;
  Json serverAnswer;
  TDMZarnSelfDeps Deps() {
    TDMZarnSelfDeps d = DefaultDMZarnSelfDeps();
    d.userAtDomain = [] { return std::string("bob@example.org"); };
    // The lambda captures this, so the Logins object must outlive each TDMZarnSelf built from its
    // Deps.
    d.serverLogin = [this](TZarnLoginMethod m, std::string& error, Json& answer) {
      serverCalls.push_back(m);
      if (!serverOk) error = "server refused";
      answer = serverAnswer;
      return serverOk;
    };
    return d;
  }
};

TEST(DMZarnSelfToken, PerServiceAuthType) {
  struct Row {
    const char* name;
    std::string authType, extraIni;
    // The nokerberos row sets this beside use_kerberos=1 and a server that would accept. It still
    // expects no server call, so the constructor argument must win over the ini value.
    bool nokerberos, serverOk;
    Json serverAnswer;
    std::vector<RecordingSelfUI::Answer> answers;
    std::vector<int> serverCalls;
    std::vector<std::string> dialogs;
    bool token;
    // The rows whose dialog gets no answer expect 0, a normal end. A service that does not answer
    // gives 1 instead, as a later test checks.
    int exitCode;          // -1: no end requested
    std::string loginUser;  // user of the service login, "" when none
  } rows[] = {
      {"nopassword logs in with the Windows user and no dialog", "nopassword", "use_kerberos=1\n", false, false, {},
       {}, {}, {}, true, -1, "bob@example.org"},
      {"zarnserver-ldap skips Kerberos; the dialog opens, warned", "zarnserver-ldap", "use_kerberos=1\n", false,
       false, {}, {}, {}, {"bob@example.org|" + kLoginFailed}, false, 0, ""},
      {"zarnserver-ldap signed in through the dialog", "zarnserver-ldap", "use_kerberos=1\n", false, false, {},
       {{"alice", "S3cr3t-pw"}}, {}, {"bob@example.org|" + kLoginFailed}, true, -1, "alice"},
      {"Kerberos logon gives user and password", "zarnserver", "use_kerberos=1\n", false, true,
       Json::parse(R"({"result":{"token":"S3cr3t-pw","auth_result":{"user":"alice"}}})"), {}, {zlmSessionKerberos},
       {}, true, -1, "alice"},
      {"a server answer without a token opens the dialog", "zarnserver", "use_kerberos=1\n", false, true,
       Json::parse(R"({"result":{"auth_result":{"user":"alice"}}})"), {}, {zlmSessionKerberos}, {"alice|"}, false, 0,
       ""},
      {"nokerberos holds after the reload", "zarnserver", "use_kerberos=1\n", true, true, {}, {}, {},
       {"bob@example.org|" + kLoginFailed}, false, 0, ""},
      {"oidc after a refused Kerberos", "zarnserver-oidc", "use_kerberos=1\n", false, false, {}, {},
       {zlmSessionKerberos, zlmOAuth2}, {"bob@example.org|server refused"}, false, 0, ""},
  };
  test::SelfTestApp();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AgentEnv env(r.authType, r.extraIni);
    // The service knows only alice. The Kerberos row therefore gets a token only if the user and
    // password from the server's answer are passed on to the service login.
    env.agent.AddUser("alice", "S3cr3t-pw", {});
    RecordingSelfUI ui;
    ui.answers = r.answers;
    Logins logins;
    logins.serverOk = r.serverOk;
    logins.serverAnswer = r.serverAnswer;
    int changed = 0;
    TDMZarnSelf dm(ui, logins.Deps(), r.nokerberos);
    dm.OnTokenChanged = [&] { ++changed; };
    std::string token = dm.GetToken();
    EXPECT_EQ(!token.empty(), r.token);
    EXPECT_EQ(dm.HasToken(), r.token);
    // The callback fires once for a new token and stays silent when the login fails.
    EXPECT_EQ(changed, r.token ? 1 : 0);
    EXPECT_EQ(logins.serverCalls, r.serverCalls);
    EXPECT_EQ(ui.dialogs, r.dialogs);
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(ui.exitCode, r.exitCode);
    auto logged = env.agent.LogOf("login");
    // Counts logins at the local service only. A server answer without a token must not lead to
    // one, even though it names a user.
    EXPECT_EQ(logged.size(), r.loginUser.empty() ? 0u : 1u);
    if (r.token) {
      EXPECT_EQ(dm.GetCurrentUserName(), r.loginUser);
      EXPECT_EQ(dm.GetToken(), token);  // kept: no second login
      EXPECT_EQ(env.agent.LogOf("login").size(), 1u);
    }
  }
}

TEST(DMZarnSelfToken, AServiceThatDoesNotAnswerEndsTheRunWithAnErrorBox) {
  test::SelfTestApp();
  AgentEnv env("nopassword");
  // The service is stopped after the environment is set up, so the configuration is in place and
  // only the connection fails.
  env.agent.Stop();
  RecordingSelfUI ui;
  Logins logins;
  TDMZarnSelf dm(ui, logins.Deps());
  EXPECT_EQ(dm.GetToken(), "");
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.exitCode, 1);
  EXPECT_FALSE(dm.HasToken());
}

TEST(DMZarnSelfToken, NestedAndWorkerCallsNeverWaitNorOpenADialog) {
  test::SelfTestApp();
  AgentEnv env("zarnserver-ldap");
  env.agent.AddUser("alice", "pw", {});
  RecordingSelfUI ui;
  ui.answers = {{"alice", "pw"}};
  Logins logins;
  TDMZarnSelf dm(ui, logins.Deps());
  std::string nested = "unset", fromWorker = "unset";
  bool hasToken = true;
  // Runs while the outer GetToken is still inside its dialog. The nested call on the same thread
  // and the call from a worker must both return "" at once. Waiting for the outer call would
  // deadlock, because the dialog cannot close until this callback returns, and the callback joins
  // the worker.
  ui.duringDialog = [&] {
    nested = dm.GetToken();
    hasToken = dm.HasToken();
    std::thread([&] { fromWorker = dm.GetToken(); }).join();
  };
  std::string token = dm.GetToken();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(nested, "");
  EXPECT_EQ(fromWorker, "");
  EXPECT_FALSE(hasToken);
  EXPECT_EQ(ui.dialogs.size(), 1u);
  // With the login finished, a worker gets the stored token: only the dialog is closed to it.
  std::thread([&] { fromWorker = dm.GetToken(); }).join();
  EXPECT_EQ(fromWorker, token);
}

TEST(DMZarnSelfLogin, ThreeWrongPasswordsKeepTheOldTokenAndUser) {
  test::SelfTestApp();
  AgentEnv env("zarnserver-ldap");
  env.agent.AddUser("alice", "right", {});
  RecordingSelfUI ui;
  ui.answers = {{"alice", "right"}};
  Logins logins;
  TDMZarnSelf dm(ui, logins.Deps());
  std::string token = dm.GetToken();
  ASSERT_FALSE(token.empty());
  // Drops the dialog of the first login, so the indices below count the dialogs of Login alone.
  ui.dialogs.clear();
  // Each answer uses up one attempt, and the third refusal makes Login return false. The dialogs
  // still offer alice, since a refused name never replaces the current user.
  ui.answers = {{"mallory", "a"}, {"mallory", "b"}, {"mallory", "c"}};
  EXPECT_FALSE(dm.Login());
  EXPECT_EQ(dm.GetToken(), token);
  EXPECT_EQ(dm.GetCurrentUserName(), "alice");
  // Each later attempt shows the service's refusal.
  ASSERT_EQ(ui.dialogs.size(), 3u);
  EXPECT_EQ(ui.dialogs[0], "alice|");
  EXPECT_EQ(ui.dialogs[1], "alice|Bad user or password");
  EXPECT_EQ(dm.LastLoginError(), "Bad user or password");

  ui.answers = {{"mallory", "x"}, {"alice", "right"}};
  EXPECT_TRUE(dm.Login());
  // The same user signs in again, yet the token differs: a successful Login replaces the token
  // instead of returning the stored one.
  EXPECT_NE(dm.GetToken(), token);
  EXPECT_EQ(dm.GetCurrentUserName(), "alice");
}

// The password error is recognised even with text after it, while NO_RULES must match exactly:
// with one trailing space it comes back unchanged. An empty error gives an empty text.
TEST(DMZarnSelfLogin, WarningTexts) {
  struct Row {
    const char* error;
    const char* shown;
  } rows[] = {{"WRONG_PASSWORD_USERNAME and more", "Wrong username or password"},
              {"NO_RULES", "There is no rules for self-service"},
              {"NO_RULES ", "NO_RULES "},
              {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(LoginWarningText(r.error), r.shown);
}

TEST(DMZarnSelfLimitedView, RetestedAfterTenSecondsOnTheInjectedClock) {
  test::SelfTestApp();
  platform::FakeClock clock;
  platform::SetClock(&clock);
  RecordingSelfUI ui;
  TDMZarnSelfDeps deps;
  bool reader = true;
  std::vector<std::string> asked;
  deps.isProcessRunning = [&](const std::string& exe) {
    asked.push_back(exe);
    return reader;
  };
  TDMZarnSelf dm(ui, deps);
  int changes = 0;
  dm.OnLimitedViewChanged = [&] { ++changes; };
  EXPECT_FALSE(dm.GetLimitedView());
  // Exactly 10000 ms is not enough; the process is looked up only once more than that has passed.
  // The single entry in asked shows that the first two calls answered without a lookup.
  clock.Advance(10000);
  EXPECT_FALSE(dm.GetLimitedView());
  clock.Advance(1);
  EXPECT_TRUE(dm.GetLimitedView());
  EXPECT_EQ(asked, std::vector<std::string>{"nvda.exe"});
  EXPECT_EQ(changes, 1);
  reader = false;
  EXPECT_TRUE(dm.GetLimitedView());  // changed just now
  clock.Advance(10001);
  EXPECT_FALSE(dm.GetLimitedView());
  EXPECT_EQ(changes, 2);
  // The clock is a local, so the global pointer to it is removed before it is destroyed.
  platform::SetClock(nullptr);
}

TEST(DMZarnSelfLimitedView, ProcessNamesMatchByFileNameOrPathInAsciiCase) {
  test::TempDir dir;
  // The name is longer than the 15 characters Linux keeps as a process's short name, so a match on
  // that name alone would fail. The shell snippet waits for the child's exe link because, between
  // fork and exec, the child still shows the shell's program.
  const std::string exe = dir / ("zarn-reader-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                 "-probe.exe");
  // Answers once the child runs the copied program.
  std::string pid = test::Shell("cp /bin/sleep '" + exe + "' && { '" + exe +
                                "' 60 >/dev/null 2>&1 & p=$!; until [ \"$(readlink /proc/$p/exe)\" = '" + exe +
                                "' ]; do :; done; echo $p; }");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  ASSERT_FALSE(pid.empty());
  const std::string name = exe.substr(exe.rfind('/') + 1);
  EXPECT_TRUE(IsProcessRunning(name));
  std::string upper = name;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsProcessRunning(upper));
  EXPECT_TRUE(IsProcessRunning(exe));
  EXPECT_FALSE(IsProcessRunning("zarn-no-such-program.exe"));
  test::Shell("kill " + pid);
}

}  // namespace
}  // namespace zarn
