// The repository of a server connection: made through the packages layer's hooks,
// its default URL, and what uploads and deletions by UUID do with its index.
#include <gtest/gtest.h>

#include <fstream>

#include "connections/server_repo_hooks.h"
#include "packages/server_package_control.h"
#include "packages/uZarnRepo.h"
#include "tests/connections/server_fixture.h"
#include "tests/packages/package_fixtures.h"

namespace zarn {
namespace {

using servertest::kPassword;

// Each test gets its own temporary directory, fake server and connection, while the certificates
// are made once for the whole suite. A test publishes an index, calls Repo() so that the cache
// lands in its own directory, and then drives the server object and looks at what the fake
// received.
class serverRepo : public ::testing::Test {
 protected:
  static pkgtest::Pki* signers;
  static void SetUpTestSuite() { signers = new pkgtest::Pki(); }
  static void TearDownTestSuite() { delete signers; }

  test::TempDir dir;
  std::shared_ptr<fakes::FakeMgmtServer> fake = servertest::NewFake();
  std::shared_ptr<TZarnServer> server = TZarnServer::Create();

  void SetUp() override {
    // Hooks come first: with none installed GetRepo gives a null pointer, as the end of the first
    // test shows.
    InstallServerRepoHooks();
    test::WriteFile(dir / "zarn-get.ini", "[global]\nzarn_server=" + fake->Url() +
                                              "\nverify_cert=" + servertest::Pki().caCert + "\n");
    server->LoadFromIniFile(dir / "zarn-get.ini", "global");
    server->SetSessionUser("admin");
    std::string error;
    // A fatal failure here makes gtest skip the test body, so no test runs on a connection that is
    // not logged in.
    ASSERT_TRUE(server->Login(zlmPassword, error, false, kPassword)) << error;
  }

  // Other tests of the binary run without a repository.
  void TearDown() override { SetServerRepoHooks({}); }

  // The served index: one entry per (uuid, file name), trusted through its ssl/ member.
  void Publish(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The fingerprint in each record is that of the certificate packed below as ssl/signer.crt, so
    // the two must come from the same file.
    std::string fp = TX509Certificate::CreateFromFile(*signers / "cs.crt")->GetFingerprint();
    std::string text;
    for (const auto& [uuid, file] : entries)
      text += "package: demo-" + uuid + "\nversion: 1.0\npackage_uuid: " + uuid + "\nsigner_fingerprint: " + fp +
              "\nfilename: " + file + "\n\n";
    test::WriteFile(dir / "index.txt", text);
    // The zip is built by python3 inside the temporary directory, which is why index.txt and
    // Packages are relative names. The index is stored under the member name Packages.
    auto r = pkgtest::Sh("python3 -c 'import zipfile\n"
                         "z=zipfile.ZipFile(\"Packages\",\"w\")\n"
                         "z.write(\"index.txt\",\"Packages\"); z.write(\"" + *signers / "cs.crt" +
                             "\",\"ssl/signer.crt\")\nz.close()'",
                         dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A newer date each time, as a server's static files have.
    date += 10;
    char when[64];
    time_t t = static_cast<time_t>(date);
    struct tm tm {};
    gmtime_r(&t, &tm);
    strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    fakes::FakeAnswer a;
    a.body = test::ReadFile(dir / "Packages");
    a.contentType = "application/octet-stream";
    a.headers = {{"Last-Modified", when}};
    fake->Script("/zarn/Packages", a);
  }
  // HTTP dates count whole seconds, so the step of 10 gives each Publish a distinct one:
  // 1700000010 for the first, 1700000020 for the second.
  int64_t date = 1700000000;

  // Points the cache into the test's directory before anything is downloaded. The null check lets
  // the caller's ASSERT report a missing repository instead of crashing here.
  std::shared_ptr<IZarnRepo> Repo() {
    auto repo = server->GetRepo();
    if (repo) repo->SetLocalRootPath(dir / "cache");
    return repo;
  }
};
pkgtest::Pki* serverRepo::signers = nullptr;

// Follows one server through changes of settings: repeated calls give the same repository, while
// loading an ini or assigning another server replaces it.
TEST_F(serverRepo, MadeOnceAtTheServerUrlAndRemadeAfterNewSettings) {
  auto repo = Repo();
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->GetRepoURL(), fake->Url() + "/zarn");
  EXPECT_EQ(repo->GetServerCABundle(), servertest::Pki().caCert);  // read from the same section
  EXPECT_EQ(repo->GetSession(), server->GetSession());
  EXPECT_EQ(server->GetRepo(), repo);

  // Paths set on the server after its repository was made must still show on what GetRepo returns.
  server->SetClientCertificatePath(dir / "c.crt");
  server->SetClientPrivateKeyPath(dir / "c.pem");
  EXPECT_EQ(server->GetRepo()->GetClientCertificatePath(), dir / "c.crt");
  EXPECT_EQ(server->GetRepo()->GetClientPrivateKeyPath(), dir / "c.pem");

  // A server whose path is the repository's own keeps the URL the settings give.
  test::WriteFile(dir / "other.ini", "[global]\nzarn_server=https://srv.invalid/zarn\n"
                                     "repo_url=https://repo.invalid/main\n[bare]\nzarn_server=https://srv.invalid/zarn\n");
  server->LoadFromIniFile(dir / "other.ini", "global");
  auto other = server->GetRepo();
  EXPECT_NE(other, repo);
  EXPECT_EQ(other->GetRepoURL(), "https://repo.invalid/main");
  // The bare section has no repo_url and its server path already ends in /zarn, so the URL stays
  // empty instead of becoming .../zarn/zarn.
  server->LoadFromIniFile(dir / "other.ini", "bare");
  EXPECT_EQ(server->GetRepo()->GetRepoURL(), "");

  auto copy = TZarnServer::Create();
  // The trailing slash must not double: base/ gives base/zarn.
  copy->SetZarnServerURL("https://a.invalid/base/");
  auto first = copy->GetRepo();
  EXPECT_EQ(first->GetRepoURL(), "https://a.invalid/base/zarn");
  // The copy already made a repository for its old URL. Assign has to drop it, and the new one
  // follows the bare settings that the source holds at this point.
  copy->Assign(*server);
  EXPECT_NE(copy->GetRepo(), first);
  EXPECT_EQ(copy->GetRepo()->GetRepoURL(), "");

  SetServerRepoHooks({});
  EXPECT_EQ(TZarnServer::Create()->GetRepo(), nullptr);
}

// The request keeps the order asked for, not that of the index. An unknown UUID is still sent as a
// UUID but adds no file name, so three UUIDs give two names here.
TEST_F(serverRepo, DeleteByUuidSendsTheFileNamesTheIndexKnows) {
  Publish({{"uuid-1", "demo-a_1.0_all.zarn"}, {"uuid-2", "demo-b_1.0_all.zarn"}});
  ASSERT_TRUE(Repo());
  std::string message;
  ASSERT_TRUE(server->DeletePackagesByUUID({"uuid-2", "uuid-unknown", "uuid-1"}, message)) << message;
  auto d = fake->Deletions();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].dump(), R"({"package_uuids":["uuid-2","uuid-unknown","uuid-1"],)"
                         R"("filenames":["demo-b_1.0_all.zarn","demo-a_1.0_all.zarn"]})");
}

TEST_F(serverRepo, DeleteByUuidFailsWhenTheIndexCannotBeRead) {
  // Nothing published: the index download gets a 404.
  ASSERT_TRUE(Repo());
  std::string message;
  EXPECT_FALSE(server->DeletePackagesByUUID({"uuid-1"}, message));
  // A result of 0 from rfind with start 0 means the message begins with this prefix.
  EXPECT_EQ(message.rfind("Error deleting packages: ", 0), 0u) << message;
  // No request may go out with UUIDs alone when the file names could not be looked up.
  EXPECT_TRUE(fake->Deletions().empty());
}

// Each step publishes a newer index and then looks for a UUID that only this index holds, so
// finding it proves that the cached copy was dropped.
TEST_F(serverRepo, UploadsDropTheCachedIndex) {
  Publish({{"uuid-1", "demo-a_1.0_all.zarn"}});
  auto repo = Repo();
  Json entry;
  ASSERT_TRUE(repo->FindPackageByUUIDDV("uuid-1", entry));
  Publish({{"uuid-1", "demo-a_1.0_all.zarn"}, {"uuid-2", "demo-b_1.0_all.zarn"}});
  EXPECT_FALSE(repo->FindPackageByUUIDDV("uuid-2", entry));  // still the cached index

  std::string file = dir / "demo-b_1.0_all.zarn";
  // Two bytes are enough, since only the effect of the upload on the index matters here.
  test::WriteFile(file, "PK");
  std::string message, uploaded;
  ASSERT_TRUE(server->UploadPackage(file, message, uploaded)) << message;
  EXPECT_TRUE(repo->FindPackageByUUIDDV("uuid-2", entry));

  Publish({{"uuid-3", "demo-c_1.0_all.zarn"}});
  ASSERT_TRUE(server->UploadPackages({file}, message)) << message;
  EXPECT_TRUE(repo->FindPackageByUUIDDV("uuid-3", entry));

  // An answer that is not JSON leaves the index as it is.
  Publish({{"uuid-4", "demo-d_1.0_all.zarn"}});
  fake->Script("/api/v3/upload_packages", fakes::Answer(502, "Bad gateway"));
  EXPECT_FALSE(server->UploadPackage(file, message, uploaded));
  EXPECT_FALSE(repo->FindPackageByUUIDDV("uuid-4", entry));
}

}  // namespace
}  // namespace zarn
