// The repository commands run as separate zarn-get processes against static
// repositories on 127.0.0.1 (the fake management server's zarn/ folder, and a
// plain second server), with a scrubbed environment and a fresh base folder per row.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/uzarncrypto.h"
#include "tests/cli/cli_rows.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::CliRow;
using test::Texts;
using test::Words;

// Both tis-7zip versions carry this id, so a lookup by it has to choose between them.
constexpr const char* kUuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// The only package file that is really written to folder "a"; the other entries there exist in the
// index alone and cannot be downloaded.
constexpr const char* kNewFile = "tis-7zip_23.01-2_x64_PROD.zarn";

// Throws on a non-zero status with the script and both output streams in the message, so a failed
// set-up step stops the test instead of leaving half-made repositories.
std::string Sh(const std::string& script, const std::string& cwd) {
  test::ProcessResult r = test::RunProgram({"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}, "", cwd);
  if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
  return r.out;
}

// Reading from standard input keeps the file name out of the output; the first 64 characters are
// the hex digest, and substr drops the newline.
std::string Sha256(const std::string& file) { return Sh("sha256sum < '" + file + "' | cut -c1-64", "/").substr(0, 64); }

// Versions of one package share a maturity: the index groups maturities apart.
// Two folders served as repositories: "a" (the server's zarn/) and "b" (a second
// server) holding other packages, each with a signed-by index and one package file.
struct Repos {
  // dir must stay declared before pki: members are initialised in declaration order, and pki is
  // created inside dir.
  test::TempDir dir;
  fakes::TestPki pki;
  Repos() : pki(fakes::TestPki::Create(dir / "pki")) {
    // One self-signed certificate serves both repositories. Its fingerprint goes into each entry
    // and the certificate itself into each index as ssl/signer.crt, so the two must come from the
    // same run.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.crt -subj /CN=signer -days 30 "
       "2>/dev/null",
       dir.path());
    const std::string fp = LoadCertificateFromFile(dir / "signer.crt")->GetFingerprint();
    // Builds one index paragraph. The final newline makes the blank line that ends it, so a
    // non-empty extra must bring its own newline, or the next entry would run into this one.
    auto entry = [&](const std::string& name, const std::string& version, const std::string& maturity,
                     const std::string& targetOs, const std::string& date, const std::string& file,
                     const std::string& extra) {
      return "package: " + name + "\nversion: " + version + "\narchitecture: x64\nmaturity: " + maturity +
             "\ntarget_os: " + targetOs + "\nsignature_date: " + date + "\nsigner_fingerprint: " + fp +
             "\nfilename: " + file + "\ndescription: " + name + " archiver\n" + extra + "\n";
    };
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // Has to exist before the index text is put together, because its digest is computed there.
    test::WriteFile(dir / ("a/" + std::string(kNewFile)), "newest package bytes\n");
    // Each entry serves a lookup: two versions of tis-7zip for newest and obsolete, opposite
    // Windows ranges for the host filter, and one Linux, one PREPROD and one BETA package that
    // filters must keep or drop. The md5sum field carries a SHA-256 digest.
    const std::string a =
        entry("tis-7zip", "23.01-2", "PROD", "windows", "2024-02-01T10:00:00", kNewFile,
              "package_uuid: " + std::string(kUuid) + "\nmd5sum: " + Sha256(dir / ("a/" + std::string(kNewFile))) + "\n") +
        entry("tis-7zip", "22.00-1", "PROD", "windows", "2023-05-01T10:00:00", "tis-7zip_22.00-1_x64_PROD.zarn",
              "package_uuid: " + std::string(kUuid) + "\n") +
        entry("tis-win10", "1.0-1", "PROD", "windows(>=10)", "2024-01-01T00:00:00", "tis-win10.zarn", "") +
        entry("tis-oldwin", "1.0-1", "PROD", "windows(<6.2)", "2024-01-01T00:00:00", "tis-oldwin.zarn", "") +
        entry("tis-linux", "1.0-1", "PROD", "linux", "2024-01-01T00:00:00", "tis-linux.zarn", "") +
        entry("tis-pre", "1.0-1", "PREPROD", "windows", "2024-01-01T00:00:00", "tis-pre.zarn", "") +
        entry("tis-beta", "1.0-1", "BETA", "windows", "2024-01-01T00:00:00", "tis-beta.zarn", "");
    const std::string b = entry("tis-other", "2.0-1", "PROD", "windows", "2024-03-01T00:00:00", "tis-other.zarn", "");
    // Packages.txt is overwritten for each folder and stored in the zip under the name Packages.
    // The scripts run in dir, which is why their paths are relative.
    for (const auto& [folder, text] : {std::pair{"a", a}, std::pair{"b", b}}) {
      test::WriteFile(dir / "Packages.txt", text);
      Sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
         "z.write('Packages.txt','Packages'); z.write('signer.crt','ssl/signer.crt'); z.close()\" " +
             std::string(folder) + "/Packages",
         dir.path());
    }
    // A local package: its control only.
    test::WriteFile(dir / "local/ZARN/control", "package: tis-local\nversion: 3.0-1\narchitecture: all\n");
    // Zipping from inside local gives the member the name ZARN/control. The same package then
    // exists as a folder and as local.zarn.
    Sh("cd local && python3 -c \"import zipfile; z=zipfile.ZipFile('../local.zarn','w'); "
       "z.write('ZARN/control'); z.close()\"",
       dir.path());
  }
  std::string operator/(const std::string& f) const { return dir / f; }
};

// Built on first use and shared by the tests of this process, since keys and archives take time to
// make. It is const: a change by one test would reach the next.
const Repos& R() {
  static Repos r;
  return r;
}

int Count(const std::vector<fakes::FakeMgmtRequest>& log, const std::string& path) {
  int n = 0;
  for (const auto& r : log) n += r.path == path;
  return n;
}

class RepoCommands : public ::testing::Test {
 protected:
  // Servers are new for each test, while the files they serve are shared. The second one serves
  // the whole of dir, so its repository is reached under /b, where the first serves folder "a"
  // directly.
  void SetUp() override {
    server = std::make_unique<fakes::FakeMgmtServer>(R().pki);
    fakes::FakeMgmtUser admin;
    admin.password = "pw";
    server->AddUser("admin", admin);
    server->ServeRepository(R() / "a");
    second = std::make_unique<fakes::FakeHttpServer>();
    second->ServeFolder(R().dir.path());
  }

  // [global] of a run: the server, its CA, and the repository given (by default
  // the server's, named by another host text, so that no log-on is needed).
  std::string Ini(std::string repoUrl = "") const {
    if (repoUrl.empty()) repoUrl = "https://localhost:" + std::to_string(server->Port()) + "/zarn";
    return "[global]\nzarn_server=" + server->Url() + "\nverify_cert=" + R().pki.caCert +
           "\nrepo_url=" + repoUrl + "\n";
  }

  // An empty ini selects the default one. The user name and password come through the environment,
  // so a log-on needs no prompt.
  CliRow Row(std::string name, Words args, std::string ini = "") const {
    CliRow row;
    row.name = std::move(name);
    row.args = std::move(args);
    row.files = {{"zarn-get.ini", ini.empty() ? Ini() : ini}};
    row.env = {{"ZARNSERVER_USER", "admin"}, {"ZARNSERVER_PASSWORD", "pw"}};
    return row;
  }

  std::unique_ptr<fakes::FakeMgmtServer> server;
  std::unique_ptr<fakes::FakeHttpServer> second;
};

TEST_F(RepoCommands, LookupsOnTheServersRepository) {
  struct Case {
    CliRow row;
    int packagesRequests;  // zarn/Packages downloads the fake saw; -1: not checked
  };
  // The first registry describes Windows 10.0, the second 6.1, so they fall on opposite sides of
  // the ranges >=10 and <6.2.
  const std::string winReg = R"({"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":)"
                             R"({"CurrentMajorVersionNumber":10,"CurrentMinorVersionNumber":0,"CurrentBuildNumber":"19045"}})";
  const std::string oldReg = R"({"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":)"
                             R"({"CurrentMajorVersionNumber":6,"CurrentMinorVersionNumber":1,"CurrentBuildNumber":"7601"}})";
  std::vector<Case> cases;
  auto add = [&](CliRow row, int packages = -1) { cases.push_back({std::move(row), packages}); };
  {
    // Both versions match "7zip" and only 23.01-2 may remain. The index must be fetched exactly
    // once.
    CliRow r = Row("newest", {"--json", "search-package", "7zip", "--newest"});
    r.json = {{"/result/0/package", "\"tis-7zip\""}, {"/result/0/version", "\"23.01-2\""},
              {"/keywords", "[\"7zip\"]"}, {"/request/package", "\"\""}, {"/repo/repo_url", "\"https://localhost:" + std::to_string(server->Port()) + "/zarn\""}};
    r.absentKeys = {"/result/1"};
    add(r, 1);
  }
  {
    CliRow r = Row("obsolete", {"--json", "rsearch", "7zip", "--obsolete"});
    r.json = {{"/result/0/version", "\"22.00-1\""}, {"/result/0/newest_version", "\"23.01-2\""}};
    r.absentKeys = {"/result/1"};
    add(r);
  }
  // The id is accepted with or without braces, and the newest version is the one shown.
  for (const std::string& uuid : {"{" + std::string(kUuid) + "}", std::string(kUuid)}) {
    CliRow r = Row("uuid " + uuid, {"--json", "show-package", uuid});
    r.json = {{"/result/0/version", "\"23.01-2\""}, {"/result/0/package_uuid", "\"" + std::string(kUuid) + "\""}};
    r.absentKeys = {"/result/1"};
    add(r);
  }
  {
    // The second item matches nothing: no stale copy of the first.
    CliRow r = Row("unmatched second", {"--json", "show-package", "tis-7zip", "nomatch"});
    r.json = {{"/result/0/version", "\"23.01-2\""}};
    r.absentKeys = {"/result/1"};
    add(r);
  }
  {
    // The archive and the folder hold the same control, so two results are expected, in argument
    // order, with the server left alone.
    CliRow r = Row("local package, no request", {"--json", "show-package", R() / "local.zarn", R() / "local"});
    r.json = {{"/result/0/package", "\"tis-local\""}, {"/result/1/version", "\"3.0-1\""}};
    r.absentKeys = {"/result/2"};
    add(r, 0);
  }
  {
    CliRow r = Row("download", {"--json", "download-package", "tis-7zip"});
    r.json = {{"/result/tis-7zip", "~\".*/tis-7zip_23\\.01-2_x64_PROD\\.zarn\""}};
    add(r);
  }
  {
    // A file: repository: read from the folder, no request, no log-on.
    CliRow r = Row("file repository", {"--json", "search-package", "7zip", "--newest"},
                   Ini("file://" + (R() / "a")));
    r.json = {{"/result/0/version", "\"23.01-2\""}};
    add(r, 0);
  }
  {
    CliRow r = Row("download, no match", {"download-package", "nomatch"});
    r.status = 224;
    r.outHas = {"No package found for nomatch"};
    add(r);
  }
  {
    CliRow r = Row("show, no argument", {"show-package"});
    r.status = 204;
    r.outHas = {"Missing package filename or package name"};
    add(r, 0);
  }
  {
    CliRow r = Row("download, no argument", {"download-package"});
    r.status = 204;
    r.outHas = {"Missing package filenames"};
    add(r, 0);
  }
  {
    // A sources folder is its own development folder; the editor is a no-op command.
    CliRow r = Row("edit sources", {"--json", "edit-package", "$B/src"}, Ini() + "editor_for_packages=true\n");
    // The control makes src a package folder; the templates are the sources for the project files
    // whose presence the loop below checks.
    r.files["src/ZARN/control"] = "package: tis-src\nversion: 1.0-1\narchitecture: all\n";
    r.files["templates/vscode_launch.json"] = R"({"version":"0.2.0"})";
    r.files["templates/vscode_settings.json"] = "{}";
    r.files["templates/zarn.psproj"] = "<project dir=\"{{target_directory}}\"/>";
    r.outHas = {"\"$B/src\":\"$B/src\""};
    add(r, 0);
  }
  {
    CliRow r = Row("edit, no match", {"edit", "nomatch"});
    r.outHas = {"Package not found or not a valid package: nomatch"};
    add(r);
  }
  // Version 10.0 keeps tis-win10 and 6.1 keeps tis-oldwin. The Linux package fails on its system
  // and tis-beta on its maturity on either host, while tis-pre passes because PREPROD is listed.
  // Without --newest the old 22.00-1 stays in the result.
  for (const auto& [reg, kept, dropped] :
       {std::tuple{winReg, "tis-win10", "tis-oldwin"}, std::tuple{oldReg, "tis-oldwin", "tis-win10"}}) {
    CliRow r = Row(std::string("this host keeps ") + kept,
                   {"--json", "search-package", "--this", "--maturity=PROD,PREPROD"});
    r.files["p/registry/HKEY_LOCAL_MACHINE.json"] = reg;
    r.outHas = {"\"package\":\"" + std::string(kept) + "\"", "\"package\":\"tis-pre\"", "\"22.00-1\""};
    r.notInOut = {std::string(dropped), "tis-linux", "tis-beta"};
    add(r);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    // The server is shared by all cases, so its log is emptied before each one; otherwise the
    // request counts would add up.
    server->ClearLog();
    test::TempDir base;
    test::ProcessResult r = test::RunCliRow(c.row, base);
    test::CheckCliResult(c.row, r, base.path());
    auto log = server->Log();
    if (c.packagesRequests >= 0) EXPECT_EQ(Count(log, "/zarn/Packages"), c.packagesRequests);
    // Zero means no request of any kind, which is stricter than no index download.
    if (c.packagesRequests == 0) EXPECT_TRUE(log.empty());
    // No log-on: the repository and the server are not named as one host.
    EXPECT_EQ(Count(log, "/api/v3/login"), 0);
    if (c.row.name == "edit sources")
      for (const char* made : {"/src/.vscode/launch.json", "/src/ZARN/zarn.psproj"})
        EXPECT_TRUE(fs::exists(base.path() + made)) << made;
    if (c.row.name == "download") {
      // The reply names the file saved under base, so it must be read before base is removed at
      // the end of this pass. Equal digests show that the download has the served bytes.
      Json doc = Json::parse(test::Lines(r.out)[0]);
      std::string local = doc["result"]["tis-7zip"].get<std::string>();
      EXPECT_EQ(Sha256(local), Sha256(R() / ("a/" + std::string(kNewFile))));
    }
  }
}

TEST_F(RepoCommands, SameHostLogsOnFirstAndRepoOptionReachesTheSecondServer) {
  // The ini names the server's own host as repository in both passes, so a log-on is expected in
  // both, even when -r sends the search to the second server.
  for (const bool second_ : {false, true}) {
    SCOPED_TRACE(second_ ? "second" : "server");
    server->ClearLog();
    const std::string repo = server->Url() + "/zarn";
    Words args = {"--json", "--not-interactive", "search-package", "tis"};
    if (second_) args.insert(args.end(), {"-r", second->Url("/b")});
    CliRow r = Row("same host", args, Ini(repo));
    // Without this, a request left from an earlier pass could count as having reached the second
    // server.
    second->ClearLog();
    test::TempDir base;
    test::ProcessResult p = test::RunCliRow(r, base);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    auto log = server->Log();
    std::vector<std::string> paths;
    for (const auto& q : log) paths.push_back(q.path);
    auto login = std::find(paths.begin(), paths.end(), "/api/v3/login");
    ASSERT_NE(login, paths.end()) << p.out;
    if (!second_) {
      auto index = std::find(paths.begin(), paths.end(), "/zarn/Packages");
      ASSERT_NE(index, paths.end()) << p.out;
      // The log keeps requests in order, so comparing positions in paths compares times: the
      // log-on has to come before the index download.
      EXPECT_LT(login, index);
      EXPECT_NE(p.out.find("\"tis-7zip\""), std::string::npos);
    } else {
      EXPECT_EQ(Count(log, "/zarn/Packages"), 0);
      bool reached = false;
      for (const auto& q : second->Log()) reached |= q.path == "/b/Packages";
      EXPECT_TRUE(reached);
      EXPECT_NE(p.out.find("\"tis-other\""), std::string::npos) << p.out;
      // The option replaces the configured repository and does not add to it, so packages of the
      // first must be absent.
      EXPECT_EQ(p.out.find("\"tis-7zip\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zarn
