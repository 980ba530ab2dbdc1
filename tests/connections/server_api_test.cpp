/*
 * Runs the management server client against a fake server inside the test process. A test prepares
 * the fake with users, rights, scripted answers or a repository, connects a client to it, and then
 * checks both what the client returns and what the fake logged. The cases cover availability
 * pings, configuration, access rights, signed host actions and downloads. Where rights or signed
 * actions are involved, a password login has to come first.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "connections/mgmt_server_api.h"
#include "crypto/uzarnsigner.h"
#include "platform/clock.h"
#include "tests/connections/server_fixture.h"

namespace zarn {
namespace {

using test::Shell;

using servertest::Connect;
using servertest::kPassword;
using servertest::NewFake;
using servertest::Pki;

// Compares the path without its query, so pings with and without parameters are both counted.
int PingCount(const fakes::FakeMgmtServer& fake) {
  int n = 0;
  for (const auto& e : fake.Log()) n += e.path == "/ping";
  return n;
}

TEST(serverApi, IsServerAvailablePingsAtMostEveryFiveSeconds) {
  platform::FakeClock clock;
  platform::SetClock(&clock);
  auto fake = NewFake();
  auto s = Connect(*fake);
  EXPECT_TRUE(s->IsServerAvailable());
  // Answered from the result of the call before, as the clock hasn't moved. After 5001 ms the next
  // call has to ping again.
  EXPECT_TRUE(s->IsServerAvailable());
  EXPECT_EQ(PingCount(*fake), 1);
  clock.Advance(5001);
  EXPECT_TRUE(s->IsServerAvailable());
  EXPECT_EQ(PingCount(*fake), 2);
  EXPECT_EQ(fake->Log().back().target, "/ping?with_version=1");
  auto down = TZarnServer::Create();
  down->SetZarnServerURL("https://127.0.0.1:1");
  EXPECT_FALSE(down->IsServerAvailable());
  // The clock is a local variable, so the global pointer must be reset before it goes out of
  // scope, or later tests would read a dead object.
  platform::SetClock(nullptr);
}

TEST(serverApi, PingTimeOutLeavesTheSettingAlone) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  // Saving clears the modified flag, so the last check can only fail if Ping itself set it again.
  s->SaveToIniFile(test::TempDir() / "x.ini", "global");
  ASSERT_FALSE(s->GetModified());
  // The 1500 ms limit holds for this call only. Storing it as the default would show up in the
  // timeout and in the modified flag.
  EXPECT_EQ(s->Ping(1500, false)["result"]["uuid"], fake->ServerUuid());
  EXPECT_EQ(s->GetDefaultTimeOutMS(), 60000);
  EXPECT_FALSE(s->GetModified());
}

TEST(serverApi, GlobalConfigDefaultsAndRetryAfterFailure) {
  auto fake = NewFake();
  fake->SetGlobalConfig({{"pelx_enable", false}, {"check_password_complexity", true}});
  auto s = Connect(*fake);
  s->GetSession()->SetPassword("admin@127.0.0.1", kPassword);
  fake->Script("/api/v3/global_config", fakes::Answer(404, "{}"));
  EXPECT_TRUE(s->GetGlobalConfig().empty());
  // The failed fetch must not be remembered as an empty configuration: once the scripted 404 is
  // gone, the next call has to ask the server again.
  fake->ClearScript("/api/v3/global_config");
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  Json c = s->GetGlobalConfig();
  EXPECT_EQ(c["pelx_enable"], false);
  // The configuration given to the fake names neither this key nor the next, so true is a default.
  // The explicit false of pelx_enable must survive when the defaults are filled in.
  EXPECT_EQ(c["zarnwua_enable"], true);
  EXPECT_EQ(c["repo_sync_enable"], true);
  std::string reason;
  EXPECT_FALSE(s->GetPasswordValidator().Process("abc", reason));
}

TEST(serverApi, AclChecks) {
  auto fake = NewFake();
  fakes::FakeMgmtUser u;
  u.password = kPassword;
  // Covers the forms a right can take: a plain yes or no, a list of host ids, a star for any host,
  // and name patterns for packages.
  u.acls = {{"admin", false},
            {"view", {"h1", "h2"}},
            {"run_packages", {"*"}},
            {"denied", false},
            {"edit_base_package", {"tis-*", "app?"}},
            {"edit_unit_package", true}};
  fake->AddUser("op", u);
  auto s = Connect(*fake, "op");
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  // An empty uuid asks whether the right exists for at least one host, so "view" passes although
  // it is limited to h1 and h2. A right that isn't in the document counts as refused.
  struct Row {
    const char* uuid;
    const char* acl;
    bool expected;
  } rows[] = {
      {"h1", "view", true}, {"h3", "view", false}, {"", "view", true}, {"hx", "run_packages", true},
      {"h1", "denied", false}, {"", "denied", false}, {"h1", "missing", false},
  };
  for (const auto& r : rows) EXPECT_EQ(s->HasAcl(r.uuid, r.acl), r.expected) << r.uuid << " " << r.acl;
  EXPECT_FALSE(s->HasAnyAcl({}, {"denied"}));
  EXPECT_TRUE(s->HasAnyAcl({}, {"view"}));
  // One matching pair of host and right is enough, here h2 with "view".
  EXPECT_TRUE(s->HasAnyAcl({"h9", "h2"}, {"denied", "view"}));
  EXPECT_FALSE(s->HasAnyAcl({"h9"}, {"denied", "view"}));
  // The summarised document (threshold -1) carries no edit rights; a high threshold keeps the full one.
  EXPECT_FALSE(s->CanEditPackageSection("unit", "anything"));
  // Raising the threshold takes effect without a new login: the very next check sees the package
  // patterns.
  s->SetAclsHostsThreshold(1000);
  // A star matches a run of characters and a question mark exactly one, so "app?" accepts app1 but
  // not app12. Case matters. A plain true, as for "unit", accepts any name, and "group" fails
  // because the user has no such right.
  EXPECT_TRUE(s->CanEditPackageSection("base", "tis-firefox"));
  EXPECT_TRUE(s->CanEditPackageSection("base", "app1"));
  EXPECT_FALSE(s->CanEditPackageSection("base", "app12"));
  EXPECT_FALSE(s->CanEditPackageSection("base", "TIS-firefox"));
  EXPECT_TRUE(s->CanEditPackageSection("unit", "anything"));
  EXPECT_FALSE(s->CanEditPackageSection("group", "x"));

  auto admin = Connect(*fake);
  ASSERT_TRUE(admin->Login(zlmPassword, error, false, kPassword)) << error;
  EXPECT_TRUE(admin->HasAcl("any", "view"));
  // Threshold -1: the summarised document, built from the admin member.
  Json summary = admin->GetUserAcls(true);
  // The summary spells out the single rights that admin implies and leaves out the admin member
  // itself, so callers must test the right they need.
  EXPECT_EQ(summary["view"], true);
  EXPECT_EQ(summary["unregister_host"], true);
  EXPECT_FALSE(summary.contains("admin"));
}

TEST(serverApi, ReloadUserAclsReportsChanges) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  int calls = 0;
  s->SetOnUserAclsLoaded([&](IZarnServer&, const Json& before, const Json& after) {
    ++calls;
    EXPECT_EQ(before["admin"], true);
    EXPECT_EQ(after["view"], true);
  });
  // Reloading an unchanged document must not call the handler. Only after the account is replaced
  // below does it run, with the old and the new rights.
  ASSERT_TRUE(s->ReloadUserAcls());
  EXPECT_EQ(calls, 0);
  fakes::FakeMgmtUser changed;
  changed.password = kPassword;
  changed.acls = {{"view", true}};
  fake->AddUser("admin", changed);
  ASSERT_TRUE(s->ReloadUserAcls());
  EXPECT_EQ(calls, 1);
}

TEST(serverApi, HostActionsAreSignedAndVerify) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  auto key = TRSAPrivateKey::CreateFromFile(Pki().clientKey);
  auto signer = TZarnSigner::Create(key, ChainLoadFromFile(Pki().clientCert));
  std::string message;
  Json extra = {{"packages", {"tis-7zip"}}};
  // The null entry is skipped, so four entries give three actions, numbered h1 to h3 without a
  // gap.
  Json hosts = {"h1", nullptr, "h2", "h3"};
  // The last two arguments arrive in each action as force and notify_server. The percent sign in
  // the failure text is where the error message goes.
  Json result = s->TriggerHostAction(hosts, "trigger_install_packages", &extra, "done", "Failed: %", signer.get(),
                                     message, true, false);
  EXPECT_EQ(message, "Triggered 3 actions");
  EXPECT_EQ(result["success"], true);
  auto actions = fake->HostActions();
  ASSERT_EQ(actions.size(), 3u);
  auto checker = TZarnSignatureChecker::CreateFromPEM(test::ReadFile(Pki().clientCert));
  test::TempDir dir;
  // openssl verifies with a bare public key, so it is taken out of the certificate first. This
  // second check doesn't depend on the project's own verification code.
  Shell("openssl x509 -pubkey -noout -in " + Pki().clientCert + " > " + (dir / "pub.pem"));
  for (size_t i = 0; i < actions.size(); ++i) {
    const Json& a = actions[i];
    EXPECT_EQ(a["uuid"], std::string("h") + std::to_string(i + 1));
    EXPECT_EQ(a["force"], true);
    EXPECT_EQ(a["notify_server"], false);
    EXPECT_EQ(a["packages"][0], "tis-7zip");
    std::string reason;
    EXPECT_TRUE(checker->VerifyJson(a, reason)) << reason;
    // The canonical text checks with openssl too.
    test::WriteFile(dir / "text", GetSignedJsonContent(a));
    std::string sig = a["signature"].get<std::string>();
    test::WriteFile(dir / "sig.b64", sig);
    // The signature is one long line of base64, and -A tells openssl to accept it without line
    // breaks.
    Shell("openssl base64 -d -A -in " + (dir / "sig.b64") + " -out " + (dir / "sig.bin"));
    EXPECT_NE(Shell("openssl dgst -sha256 -verify " + (dir / "pub.pem") + " -signature " + (dir / "sig.bin") + " " +
                    (dir / "text"))
                  .find("Verified OK"),
              std::string::npos);
  }
  // Emptied so that the check below sees only this call. With no hosts the result is null, the
  // message is empty and no request goes out.
  fake->ClearLog();
  EXPECT_TRUE(s->TriggerHostAction(Json::array(), "x", nullptr, "done", "Failed: %", signer.get(), message).is_null());
  EXPECT_EQ(message, "");
  EXPECT_TRUE(fake->Log().empty());
  // A missing signer is reported through the message, not by an exception, so callers have to look
  // at the message.
  s->TriggerHostAction(hosts, "x", nullptr, "done", "Failed: %", nullptr, message);
  EXPECT_EQ(message, "Error: Unable to get private key to sign the actions");
  fake->Script("/api/v3/trigger_host_action", fakes::Answer(500, R"({"success":false,"msg":"boom"})"));
  s->TriggerHostAction(hosts, "x", nullptr, "done", "Failed: %", signer.get(), message);
  // Tests the beginning only, because the rest depends on how the server error is worded.
  EXPECT_EQ(message.rfind("Failed: Server ", 0), 0u) << message;
}

// Signs as the real signer, but refuses the host named `refused`.
class RefusingSigner : public IZarnSigner {
 public:
  RefusingSigner(IZarnSignerPtr inner, std::string refused) : inner_(std::move(inner)), refused_(std::move(refused)) {}
  IPrivateKeyPtr GetSignerKey() override { return inner_->GetSignerKey(); }
  std::string Description() override { return inner_->Description(); }
  bool CanSignCode() override { return inner_->CanSignCode(); }
  std::string CertificatesAsPem() override { return inner_->CertificatesAsPem(); }
  std::string SignData(const std::string& data) override { return inner_->SignData(data); }
  void SignJson(Json& doc, const TStringArray* attributes, bool attributesAsText, TDateTime date,
                bool withCertificate) override {
    // Throws before the inner signer touches the document. Calls may come from several threads at
    // once, and this class only reads its own members, so it needs no lock for them.
    if (doc["uuid"] == refused_) throw EZarnException("no key for " + refused_);
    inner_->SignJson(doc, attributes, attributesAsText, date, withCertificate);
  }

 private:
  IZarnSignerPtr inner_;
  std::string refused_;
};

// Enough hosts to be signed on several threads: each action keeps its place and
// verifies, and a refusal on any thread sends nothing.
TEST(serverApi, ManyHostActionsAreSignedInOrderOrNotSent) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, false, kPassword)) << error;
  IZarnSignerPtr signer = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(Pki().clientKey),
                                              ChainLoadFromFile(Pki().clientCert));
  constexpr int kHosts = 300;
  Json hosts = Json::array();
  for (int i = 0; i < kHosts; ++i) hosts.push_back("h" + std::to_string(i));
  std::string message;
  s->TriggerHostAction(hosts, "trigger_update", nullptr, "done", "Failed: %", signer.get(), message);
  EXPECT_EQ(message, "Triggered 300 actions");
  auto actions = fake->HostActions();
  ASSERT_EQ(actions.size(), static_cast<size_t>(kHosts));
  auto checker = TZarnSignatureChecker::CreateFromPEM(test::ReadFile(Pki().clientCert));
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(actions[i]["uuid"], "h" + std::to_string(i));
    std::string reason;
    EXPECT_TRUE(checker->VerifyJson(actions[i], reason)) << i << ": " << reason;
  }
  // One refusal at the very start of the list and one far into it, so the failure is met at
  // different points of the signing work.
  for (const char* refused : {"h0", "h250"}) {
    fake->ClearLog();
    RefusingSigner refusing(signer, refused);
    s->TriggerHostAction(hosts, "trigger_update", nullptr, "done", "Failed: %", &refusing, message);
    EXPECT_EQ(message, std::string("Failed: no key for ") + refused);
    // An empty log shows that all actions are signed before the first request. Sending as they are
    // signed would leave some hosts triggered and others not.
    EXPECT_TRUE(fake->Log().empty()) << refused;
  }
}

TEST(serverApi, WgetRefusesAServerNameThatLeavesTheFolder) {
  auto fake = NewFake();
  test::TempDir repo, target;
  test::WriteFile(repo / "tool.exe", "MZ-tool");
  fake->ServeRepository(repo.path());
  auto s = Connect(*fake);
  std::string path = s->Wget("zarn/tool.exe", {}, target.path());
  EXPECT_EQ(path, target / "tool.exe");
  EXPECT_EQ(test::ReadFile(path), "MZ-tool");
  // A hex digest of whole bytes never has 31 digits. The download must fail on such a hash, not go
  // on without checking it.
  EXPECT_THROW(s->Wget("zarn/tool.exe", {}, target.path(), std::string(31, 'a')), EZarnException);

  fakes::FakeAnswer hostile = fakes::Answer(200, "MZ-evil");
  // Header parameter names ignore case, so the upper-case spelling must still be recognised as a
  // file name and checked.
  hostile.headers = {{"Content-Disposition", "FILE; FILENAME=\"../../x.exe\""}};
  fake->Script("/zarn/evil", hostile);
  try {
    s->Wget("zarn/evil", {}, target.path());
    FAIL() << "no exception";
  } catch (const EZarnException& e) {
    EXPECT_STREQ(e.what(), "Unsafe target filename in request header for zarnserver.wget");
  }
  // The first path is where the name would lead if followed literally, the second is what remains
  // once the folders are stripped. The file must appear in neither place, since the name is
  // refused, not repaired.
  EXPECT_FALSE(test::FileExists(target / "../../x.exe"));
  EXPECT_FALSE(test::FileExists(target / "x.exe"));
}

}  // namespace
}  // namespace zarn
