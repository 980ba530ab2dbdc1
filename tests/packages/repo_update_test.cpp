// A repository against a static repository on 127.0.0.1: index download and
// freshness, rollback, hostile archives, endless data, trust filter, package
// downloads and concurrent updates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "connections/server_session.h"
#include "connections/zarn_cookies.h"
#include "core/zarnutils.h"
#include "packages/uZarnRepo.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/packages/package_fixtures.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAnswer;
using fakes::FakeHttpServer;

// Builds an archive with libzip rather than the project's own writer, and takes member names as
// they are, so that tests can store paths that leave the target folder. The buffers are not
// copied: members must live until zip_close, which is when the data is read.
void MakeZip(const std::string& path, const std::map<std::string, std::string>& members) {
  fs::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Last-Modified has a resolution of one second and is in GMT, hence gmtime_r and not local time.
std::string HttpDate(int64_t unix) {
  char buf[64];
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Gives whole seconds, or -1 when the file is missing, which equals none of the dates the tests
// expect.
int64_t Mtime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// The number i runs through name, version, uuid and file name, so from = 10 gives demo-p10 with
// version 1.10 and lets one index hold several groups without clashes.
std::string Entries(int count, const std::string& fingerprint, int from = 0) {
  std::string t;
  for (int i = from; i < from + count; ++i)
    t += "package: demo-p" + std::to_string(i) + "\nversion: 1." + std::to_string(i) +
         "\npackage_uuid: uuid-" + std::to_string(i) + "\nsigner_fingerprint: " + fingerprint +
         "\nfilename: demo-p" + std::to_string(i) + ".zarn\n\n";
  return t;
}

// Joins a certificate, a temporary folder and a local HTTP server. The repository's cache lies in
// dir_/cache, so tests can look at the files an update leaves there. Members are destroyed in
// reverse order: the server goes before the folder.
class RepoUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = pki_ / "cs.crt";
    // The entries carry the fingerprint of the same certificate that PublishIndex packs as
    // ssl/signer.crt; this is what makes them trusted.
    fingerprint_ = TX509Certificate::CreateFromFile(cert_)->GetFingerprint();
  }

  // Serves the archive at /zarn/Packages with the given date, as a static server does.
  void Publish(const std::map<std::string, std::string>& members, int64_t date) {
    MakeZip(dir_ / "served.zip", members);
    FakeAnswer a;
    // The answer holds its own copy of the bytes, so rebuilding served.zip for the next Publish
    // does not disturb it.
    a.body = test::ReadFile(dir_ / "served.zip");
    a.headers = {{"Last-Modified", HttpDate(date)}};
    server_.Script("/zarn/Packages", a);
  }
  void PublishIndex(const std::string& text, int64_t date) {
    Publish({{"Packages", text}, {"ssl/signer.crt", test::ReadFile(cert_)}}, date);
  }

  // Each call gives a separate object on the same cache folder, which is how two of them can
  // compete in the concurrency test.
  std::shared_ptr<TZarnRepo> NewRepo() {
    auto r = TZarnRepo::Create(server_.Url("/zarn"), false);
    r->SetLocalRootPath(dir_ / "cache");
    return r;
  }

  // Counts since the last ClearLog. The path must match exactly and is compared in decoded form,
  // with blanks and "?" as such.
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : server_.Log())
      if (r.method == method && r.path == path) ++n;
    return n;
  }

  pkgtest::Pki pki_;
  test::TempDir dir_;
  FakeHttpServer server_;
  std::string cert_, fingerprint_;
  // A fixed base, so that tests can move the index date by single seconds without depending on the
  // clock.
  int64_t date_ = 1700000000;
};

// The date decides whether to download: a shift of 1 s is within the tolerance, while 3 s is
// beyond it.
TEST_F(RepoUpdate, FirstDownloadThenNoNeedUntilTheDateMovesTwoSeconds) {
  PublishIndex(Entries(3, fingerprint_), date_);
  auto repo = NewRepo();
  std::string msg;
  ASSERT_TRUE(repo->Update(false, &msg)) << msg;
  // Both the archive and the unpacked index take over the server's date. Later updates compare
  // against it, so the local time of the download must not show up here.
  EXPECT_EQ(Mtime(dir_ / "cache/Packages"), date_);
  EXPECT_EQ(Mtime(dir_ / "cache/.PackagesContent/Packages"), date_);
  EXPECT_EQ(repo->GetPackages()->size(), 3u);

  server_.ClearLog();
  ASSERT_TRUE(repo->Update(false, &msg));
  EXPECT_EQ(msg, "No need to update");
  // A check without news costs one HEAD and no GET.
  EXPECT_EQ(Count("HEAD", "/zarn/Packages"), 1);
  EXPECT_EQ(Count("GET", "/zarn/Packages"), 0);

  PublishIndex(Entries(3, fingerprint_), date_ + 1);  // same size, one second apart: unchanged
  server_.ClearLog();
  ASSERT_TRUE(repo->Update(false, &msg));
  EXPECT_EQ(Count("GET", "/zarn/Packages"), 0);

  PublishIndex(Entries(4, fingerprint_), date_ + 3);
  ASSERT_TRUE(repo->Update(false, &msg)) << msg;
  // The log was last cleared before the update at +1 s, so this one GET covers both updates.
  EXPECT_EQ(Count("GET", "/zarn/Packages"), 1);
  EXPECT_EQ(repo->GetPackages()->size(), 4u);
  // The lock file and the partial download must be gone after a finished update.
  for (const char* left : {"update.lock", "Packages.part"}) EXPECT_FALSE(test::FileExists(dir_ / ("cache/" + std::string(left))));
}

// A "file:" repository compares file dates only, with the same 2 s tolerance.
TEST_F(RepoUpdate, FileRepositoryComparesDates) {
  fs::create_directories(dir_ / "served");
  MakeZip(dir_ / "served/Packages", {{"Packages", Entries(2, fingerprint_)}});
  // Sets access and modification time to whole seconds, so no fraction blurs the comparison around
  // the tolerance.
  auto setDate = [&](int64_t d) {
    struct timespec t[2] = {{static_cast<time_t>(d), 0}, {static_cast<time_t>(d), 0}};
    ::utimensat(AT_FDCWD, (dir_ / "served/Packages").c_str(), t, 0);
  };
  setDate(date_);
  auto repo = TZarnRepo::Create("file://" + (dir_ / "served"), false);
  repo->SetLocalRootPath(dir_ / "cache");
  std::string msg;
  ASSERT_TRUE(repo->Update(false, &msg)) << msg;
  // An empty message means that the index was unpacked; "No need to update" is also a success, so
  // the return value alone cannot tell the two apart.
  EXPECT_EQ(msg, "");
  EXPECT_EQ(Mtime(dir_ / "cache/Packages"), date_);
  EXPECT_FALSE(repo->NeedUpdate());
  setDate(date_ + 1);
  EXPECT_FALSE(repo->NeedUpdate());
  setDate(date_ + 3);
  EXPECT_TRUE(repo->NeedUpdate());
  ASSERT_TRUE(repo->Update(false, &msg)) << msg;
  EXPECT_EQ(Mtime(dir_ / "cache/.PackagesContent/Packages"), date_ + 3);
}

// Guards against going back to an earlier index. The second archive is a day (86400 s) older: its
// date differs, so it is fetched, but the unpacked index is newer and stays in use.
TEST_F(RepoUpdate, OlderIndexIsDownloadedButNotUnpacked) {
  PublishIndex(Entries(5, fingerprint_), date_);
  auto repo = NewRepo();
  std::string msg;
  ASSERT_TRUE(repo->Update(false, &msg)) << msg;
  std::string content = test::ReadFile(dir_ / "cache/.PackagesContent/Packages");
  PublishIndex(Entries(2, fingerprint_), date_ - 86400);
  ASSERT_TRUE(repo->Update(false, &msg));
  EXPECT_EQ(msg, "No need to update");
  // The archive now has the older date while the unpacked index keeps its content, so the two may
  // differ in age after such an update.
  EXPECT_EQ(Mtime(dir_ / "cache/Packages"), date_ - 86400);
  EXPECT_EQ(test::ReadFile(dir_ / "cache/.PackagesContent/Packages"), content);
  // Drops the list held in memory; otherwise the five entries could come from there and say
  // nothing about the files on disk.
  repo->ClearCache();
  EXPECT_EQ(repo->GetPackages()->size(), 5u);
}

TEST_F(RepoUpdate, HostileOrBrokenArchiveIsRefusedAndDeleted) {
  PublishIndex(Entries(2, fingerprint_), date_);
  auto repo = NewRepo();
  std::string msg;
  ASSERT_TRUE(repo->Update(false, &msg)) << msg;
  std::string content = test::ReadFile(dir_ / "cache/.PackagesContent/Packages");
  int64_t date = date_;
  // A path that leaves from the top, one that leaves from a subfolder, an absolute one, and a body
  // that has only the first bytes of a zip.
  for (std::string bad : {"../../zarn-pwned", "ssl/../../x", "/tmp/zarn-abs", "broken"}) {
    // Ten seconds more in each round is well past the 2 s tolerance, so each bad archive really is
    // downloaded.
    date += 10;
    if (bad == "broken") {
      FakeAnswer a;
      a.body = "PK\x03\x04 this is no zip";
      a.headers = {{"Last-Modified", HttpDate(date)}};
      server_.Script("/zarn/Packages", a);
    } else {
      Publish({{"Packages", Entries(1, fingerprint_)}, {bad, "pwned"}}, date);
    }
    EXPECT_FALSE(repo->Update(false, &msg)) << bad;
    EXPECT_EQ(msg, "Error extracting file from zip " + (dir_ / "cache/Packages")) << bad;
    // The refused archive is deleted, so it cannot pass for a current one at the next update,
    // while the index unpacked earlier stays usable.
    EXPECT_FALSE(test::FileExists(dir_ / "cache/Packages")) << bad;
    EXPECT_EQ(test::ReadFile(dir_ / "cache/.PackagesContent/Packages"), content) << bad;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) left.push_back(e.path().filename().string());
    // Nothing else may be left in the cache: no lock, no partial file and no half unpacked folder.
    EXPECT_EQ(left, (std::vector<std::string>{".PackagesContent"})) << bad;
  }
  EXPECT_FALSE(fs::exists("/tmp/zarn-abs"));
  // Seen from cache/.PackagesContent, "../../zarn-pwned" would end up here. "ssl/../../x" would
  // end up in the cache folder itself, where the listing above would show it.
  EXPECT_FALSE(fs::exists(dir_ / "zarn-pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(RepoUpdate, MoreThanTheCeilingStopsTheDownload) {
  FakeAnswer a;
  a.patternSize = 3 * 1024 * 1024;
  a.headers = {{"Last-Modified", HttpDate(date_)}};
  server_.Script("/zarn/Packages", a);
  auto repo = NewRepo();
  // The body is 3 MiB, three times this limit, so the download has to be broken off on the way.
  // The limit appears in the message as 1048576.
  repo->MaxDownloadBytes = 1024 * 1024;
  std::string msg;
  EXPECT_FALSE(repo->Update(false, &msg));
  EXPECT_EQ(msg, "Download of " + server_.Url("/zarn/Packages") + " stopped: more than 1048576 bytes");
  EXPECT_FALSE(test::FileExists(dir_ / "cache/Packages"));
  EXPECT_FALSE(test::FileExists(dir_ / "cache/Packages.part"));
}

TEST_F(RepoUpdate, TrustFilterUsesTheIndexCertificates) {
  // Two entries with the known fingerprint, one with an unknown one and one with none; their
  // numbers 10 and 20 keep the names apart.
  std::string text = Entries(2, fingerprint_) + Entries(1, "00ff", 10) + Entries(1, "", 20);
  PublishIndex(text, date_);
  auto repo = NewRepo();
  // No Update was called: on an empty cache GetPackages fetches the index itself.
  auto list = repo->GetPackages();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["trusted_signer"], true);
  EXPECT_EQ(repo->GetPackagesDV().size(), 2u);
  EXPECT_FALSE(repo->GetPackagesDV()[0].contains("trusted_signer"));
  // The setting must also take effect on a list that is already loaded; the next GetPackages
  // returns four entries instead of the two before. The untrusted ones are marked and keep their
  // place in index order.
  repo->SetKeepUntrustedPackages(true);
  list = repo->GetPackages();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[2]["trusted_signer"], false);
  EXPECT_EQ((*list)[3]["trusted_signer"], false);
  EXPECT_EQ(repo->GetPackagesDV().size(), 2u);  // the document form never keeps them
}

// The entries are chosen so that each query has one clear answer: demo-a 1.0-3 differs from its
// siblings by architecture, other-a has no package_uuid, and demo-b is also named in the depends
// of other-a.
TEST_F(RepoUpdate, QueriesAndLookups) {
  std::string text;
  auto add = [&](const std::string& pkg, const std::string& v, const std::string& extra = "") {
    text += "package: " + pkg + "\nversion: " + v + "\nsigner_fingerprint: " + fingerprint_ + "\n" + extra + "\n";
  };
  add("demo-a", "1.0-1", "description: First tool\npackage_uuid: A1\n");
  add("demo-a", "1.0-2", "description: First tool\npackage_uuid: A2\n");
  add("demo-a", "1.0-3", "architecture: x86\npackage_uuid: A3\n");
  add("other-a", "2.0", "depends: demo-a,demo-b\n");
  add("demo-b", "0.5", "maturity: PROD\npackage_uuid: B1\n");
  add("demo-b", "0.6", "package_uuid: B2\n");
  PublishIndex(text, date_);
  auto repo = NewRepo();

  // The first of the last three flags keeps only the newest entry per version key. The
  // architecture is part of that key, so demo-a appears twice: 1.0-3 for x86 and 1.0-2 without an
  // architecture.
  auto newest = repo->SearchPackagesDV("", false, {}, nullptr, {}, true, false, false);
  TStringArray got;
  for (const auto& e : newest) got.push_back(e["package"].get<std::string>() + " " + e["version"].get<std::string>());
  EXPECT_EQ(got, (TStringArray{"other-a 2.0", "demo-b 0.6", "demo-a 1.0-3", "demo-a 1.0-2"}));

  // The second of the last three flags keeps all matches and marks them. The text search ignores
  // case, and both hits point to A2 as their newest version.
  auto marked = repo->PackagesAsJson("first TOOL", false, {}, nullptr, {}, false, true, false);
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0]["newest_version"], "1.0-2");
  EXPECT_EQ(marked[0]["newest"], true);
  EXPECT_EQ(marked[1]["newest"], false);
  EXPECT_EQ(marked[1]["newest_package_uuid"], "A2");
  // Marks live on the copies only.
  EXPECT_FALSE((*repo->GetPackages())[0].contains("newest"));

  // The last flag drops the newest entry of each key. demo-a 1.0-3 and other-a 2.0 are alone under
  // theirs, so they go too, and only 0.5 and 1.0-1 remain.
  auto older = repo->SearchPackages("", false, {}, nullptr, {}, false, false, true);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0]["version"], "0.5");
  EXPECT_EQ(older[1]["version"], "1.0-1");
  // With the second argument true the text is a regular expression. A malformed one finds nothing
  // instead of raising.
  EXPECT_EQ(repo->SearchPackagesDV("(unclosed", true, {}, nullptr, {}, false, false, false).size(), 0u);
  EXPECT_EQ(repo->SearchPackagesDV("f.rst", true, {}, nullptr, {}, false, false, false).size(), 2u);
  // The result is other-a, the one entry that depends on demo-b; a filter by name would have found
  // two.
  EXPECT_EQ(repo->SearchPackagesDV("", false, {}, nullptr, {"demo-b"}, false, false, false).size(), 1u);

  TPackageRequest req;
  req.Parse("demo-b(<0.6)");
  EXPECT_EQ(repo->GetMatchingPackages(&req).size(), 1u);
  EXPECT_EQ((*repo->GetLatestPackage("demo-a", nullptr))["version"], "1.0-3");
  EXPECT_EQ(repo->GetPackageVersions("demo-b", nullptr).size(), 2u);
  EXPECT_EQ((*repo->GetPackageByUUID("B1"))["version"], "0.5");
  EXPECT_FALSE(repo->GetPackageByUUID("nope").has_value());
  // An entry without package_uuid can still be looked up by a key computed from it; index 3 is
  // other-a.
  std::string fb = IndexEntryFallbackKey(TJsonIndexSource((*repo->GetPackages())[3]), 0);
  EXPECT_EQ(repo->GetPackageByUUIDDV(fb)["package"], "other-a");
  std::string version;
  // Since the prefix is dropped, demo-a and other-a share the key "a+++++", and 2.0 from other-a
  // beats 1.0-2. demo-a 1.0-3 has x86 in its key and takes no part.
  ASSERT_TRUE(repo->GetLatestVersion("a+++++", version));
  EXPECT_EQ(version, "2.0");
  auto byName = repo->PackagesByNameDV();
  EXPECT_EQ(byName.begin().key(), "demo-a");
  // Names ascend, while the entries under each name run from the newest down.
  EXPECT_EQ(byName["demo-b"][0]["version"], "0.6");
  ASSERT_NE(repo->GetLatestZarnPackage("demo-b", nullptr), nullptr);
  EXPECT_EQ(repo->GetLatestZarnPackage("demo-b", nullptr)->GetVersion(), "0.6");
}

// A host's candidates of one package: highest version first, and of one version
// x64 before x86; each architecture keeps its own newest entry.
TEST_F(RepoUpdate, CandidatesByVersionThenX64First) {
  // The index lists the lower version and x86 first, the reverse of the expected order, so an
  // unsorted result would fail. The uuid spells out architecture and version, as in x64-2.0.
  std::string text;
  for (const char* v : {"1.0", "2.0"})
    for (const char* arch : {"x86", "x64"})
      text += std::string("package: demo-c\nversion: ") + v + "\narchitecture: " + arch + "\npackage_uuid: " + arch +
              "-" + v + "\nsigner_fingerprint: " + fingerprint_ + "\n\n";
  PublishIndex(text, date_);
  auto repo = NewRepo();
  TStringArray versions;
  for (const auto& e : repo->GetPackageVersions("demo-c", nullptr))
    versions.push_back(e["package_uuid"].get<std::string>());
  EXPECT_EQ(versions, (TStringArray{"x64-2.0", "x86-2.0", "x64-1.0", "x86-1.0"}));
  EXPECT_EQ((*repo->GetLatestPackage("demo-c", nullptr))["package_uuid"], "x64-2.0");
  EXPECT_EQ(repo->PackagesByNameDV()["demo-c"][0]["package_uuid"], "x64-2.0");
  for (bool doc : {false, true}) {
    Json newest = doc ? repo->SearchPackagesDV("", false, {}, nullptr, {}, true, false, false)
                      : repo->PackagesAsJson("", false, {}, nullptr, {}, true, false, false);
    TStringArray got;
    for (const auto& e : newest) got.push_back(e["package_uuid"].get<std::string>());
    EXPECT_EQ(got, (TStringArray{"x64-2.0", "x86-2.0"})) << doc;
    Json marked = repo->SearchPackagesDV("", false, {}, nullptr, {}, false, true, false);
    ASSERT_EQ(marked.size(), 4u);
    // The last entry is x86-1.0. Its newest version is x86-2.0 and not x64-2.0, because each
    // architecture is compared only with itself.
    EXPECT_EQ(marked[3]["newest_package_uuid"], "x86-2.0");
    EXPECT_EQ(marked[3]["newest"], false);
  }
}

TEST_F(RepoUpdate, PackageDownloads) {
  std::string body = "package bytes";
  // The comma expression writes the file first and then yields its path. The second argument has
  // 32 characters, the length of an MD5 in hex.
  std::string md5 = HashFileForExpected((test::WriteFile(dir_ / "p", body), dir_ / "p"),
                                        std::string(32, '0'));
  FakeAnswer a;
  a.body = body;
  server_.Script("/zarn/a b?.zarn", a);
  server_.Script("/zarn/good.zarn", a);
  auto repo = NewRepo();
  // The blank and the "?" must be escaped in the URL, or the server would take the rest as a
  // query. The local file name keeps the blank and loses the "?".
  Json e = {{"package", "p"}, {"filename", "a b?.zarn"}, {"md5sum", md5}};
  std::string local;
  repo->DownloadPackage(e, local);
  EXPECT_EQ(local, dir_ / "cache/a b.zarn");
  EXPECT_EQ(test::ReadFile(local), body);
  EXPECT_EQ(Count("GET", "/zarn/a b?.zarn"), 1);  // one path, no query

  std::string wrong = md5;
  // Changes one digit to another valid one, so the checksum is well formed and is certain to
  // differ.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  Json bad = {{"package", "p"}, {"filename", "good.zarn"}, {"md5sum", wrong}};
  try {
    repo->DownloadPackageDV(bad, local);
    ADD_FAILURE() << "no error";
  } catch (const EZarnException& ex) {
    EXPECT_EQ(std::string(ex.what()),
              "Unable to download file from " + server_.Url("/zarn/good.zarn") + " into " + (dir_ / "cache/good.zarn"));
  }
  // After a checksum mismatch neither the file nor its partial download may remain, although all
  // the bytes had arrived.
  EXPECT_FALSE(test::FileExists(dir_ / "cache/good.zarn"));
  EXPECT_FALSE(test::FileExists(dir_ / "cache/good.zarn.part"));

  std::string out;
  // The uuid becomes part of a URL and of a file name, so separators, parent steps and an empty
  // value are refused with an error.
  for (std::string uuid : {"../../x", "a/b", ""}) {
    try {
      repo->DownloadHostPackage(uuid, "", out);
      ADD_FAILURE() << uuid;
    } catch (const EZarnException& ex) {
      EXPECT_NE(std::string(ex.what()).find(": bad URL"), std::string::npos) << ex.what();
    }
  }
  // Host packages are fetched from a sibling path: the repository URL with "-host" added, not a
  // folder below it.
  server_.Script("/zarn-host/h1.zarn", a);
  repo->DownloadHostPackage("h1", "", out);
  EXPECT_EQ(out, dir_ / "cache/h1.zarn");
  // A missing file is no exception for these two calls: one returns the text of the error answer,
  // the other a date of 0.
  EXPECT_EQ(repo->HttpGetText("missing.txt").find("Not Found") != std::string::npos, true);
  EXPECT_EQ(repo->GetRemoteFileDate("missing.txt"), 0);
}

TEST_F(RepoUpdate, ConcurrentUpdatesAndAStaleLock) {
  PublishIndex(Entries(50, fingerprint_), date_);
  fs::create_directories(dir_ / "cache");
  test::WriteFile(dir_ / "cache/update.lock", "");  // left by a killed process: nobody holds it
  // Two objects on one cache folder, so only the lock file keeps their updates apart.
  auto a = NewRepo(), b = NewRepo();
  // Each thread writes its own result and message, and they are read only after both joins.
  bool ra = false, rb = false;
  std::string ma, mb;
  std::thread ta([&] { ra = a->Update(false, &ma); });
  std::thread tb([&] { rb = b->Update(false, &mb); });
  ta.join();
  tb.join();
  EXPECT_TRUE(ra) << ma;
  EXPECT_TRUE(rb) << mb;
  // One of them unpacked, the other found it done.
  EXPECT_EQ((TStringArray{std::min(ma, mb), std::max(ma, mb)}), (TStringArray{"", "No need to update"}));
  // The archive must be complete after both updates, with no bytes mixed from two downloads.
  EXPECT_EQ(pkgtest::Sh("unzip -tq '" + (dir_ / "cache/Packages") + "'").status, 0);
  EXPECT_EQ(a->GetPackages()->size(), 50u);
  EXPECT_EQ(b->GetPackagesDV().size(), 50u);
}

// Follows one set of settings from an ini file into the object and back, then checks what counts
// as a change and where secrets are kept.
TEST_F(RepoUpdate, SettingsIniAndJson) {
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  fs::create_directories(dir_ / "config");
  test::WriteFile(dir_ / "zarn-get.ini",
                  "[global]\nrepo_url=http://repo.invalid/zarn//\ntimeout=5\nhttp_proxy=http://p:3128\n"
                  "[other]\nhttp_proxy=http://o:3128\nhead_timeout=11\n");
  auto repo = TZarnRepo::Create("", false);
  EXPECT_EQ(repo->GetName(), "");
  // A repository without a name uses "None" as the name of its cache folder.
  EXPECT_TRUE(repo->GetLocalRootPath().find("/cache/None") != std::string::npos);
  repo->LoadFromIniFile(dir_ / "zarn-get.ini", "global", true);
  // All trailing slashes are cut, so paths can be appended with a single one.
  EXPECT_EQ(repo->GetRawRepoURL(), "http://repo.invalid/zarn");
  // The small value 5 is read as seconds and becomes 5000 ms. The file is rewritten with the new
  // value, so the next load finds milliseconds. head_timeout=11 below is taken as 11 ms without
  // such a conversion.
  EXPECT_EQ(repo->GetDefaultTimeOutMS(), 5000);
  EXPECT_EQ(repo->GetHttpProxy(), "");  // [global] uses the proxy only when told
  EXPECT_NE(test::ReadFile(dir_ / "zarn-get.ini").find("timeout=5000"), std::string::npos);
  EXPECT_FALSE(repo->GetModified());
  repo->LoadFromIniFile(dir_ / "zarn-get.ini", "other", false);
  EXPECT_EQ(repo->GetHttpProxy(), "http://o:3128");
  EXPECT_EQ(repo->GetDefaultHeadTimeOutMS(), 11);
  EXPECT_EQ(repo->GetRawRepoURL(), "http://repo.invalid/zarn");  // [global]'s value kept

  repo->SetName(repo->GetName());
  // Assigning the value already held is not a change, but a URL that differs from the stored one
  // only by its trailing slash is.
  EXPECT_FALSE(repo->GetModified());
  repo->SetRepoURL("http://repo.invalid/zarn/");
  EXPECT_TRUE(repo->GetModified());

  repo->SetClientPassword("s3cret");
  EXPECT_EQ(repo->GetClientPassword(), "s3cret");
  repo->SaveToIniFile(dir_ / "saved.ini", "r");
  std::string saved = test::ReadFile(dir_ / "saved.ini");
  // The password is not written in clear, yet the key is there and a second object reads the same
  // password back. The JSON form must not show it either.
  EXPECT_EQ(saved.find("s3cret"), std::string::npos);
  EXPECT_NE(saved.find("client_password="), std::string::npos);
  auto back = TZarnRepo::Create("", false);
  back->LoadFromIniFile(dir_ / "saved.ini", "r", true);
  EXPECT_EQ(back->GetClientPassword(), "s3cret");
  EXPECT_EQ(repo->AsJson().dump().find("s3cret"), std::string::npos);

  repo->SetToken("t1");  // no session: nothing kept
  EXPECT_EQ(repo->GetToken(), "");
  auto session = TZarnServerSession::Create();
  // The token is kept in the session together with its other passwords, not in the repository.
  // Setting an empty token removes the entry again, so the count returns to 0.
  session->SetSessionUser("admin");
  repo->SetSession(session);
  repo->SetToken("t1");
  EXPECT_EQ(repo->GetToken(), "t1");
  EXPECT_EQ(session->PasswordsCount(), 1);
  repo->SetToken("");
  EXPECT_EQ(session->PasswordsCount(), 0);

  // With this callback supplying the signers, a bundle path would be a second source and is
  // refused; an empty path asks for nothing and passes.
  repo->SetOnGetSignersStore([](IZarnRepo&) { return TX509Store::Create(); });
  EXPECT_THROW(repo->SetSignersCABundlePath("/x"), EZarnException);
  EXPECT_NO_THROW(repo->SetSignersCABundlePath(""));
  // With neither a repository name nor a section given, there is no section to write to.
  EXPECT_THROW(TZarnRepo::Create("", false)->SaveToIniFile(dir_ / "x.ini", ""), EZarnException);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// A server that lies: HEAD gives a new date, GET either sends an endless chunked
// body or more bytes than its Content-Length.
class LyingServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reports it. Listening
  // starts before the constructor returns, so a client can connect at once, and the thread starts
  // last because it uses the socket.
  explicit LyingServer(bool chunked) : chunked_(chunked) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the send loop, the shutdown wakes a blocked accept, and only
  // then can the join return.
  ~LyingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/zarn"; }

 private:
  // Serves one connection at a time and closes it after the answer, as its headers announce, so
  // HEAD and GET arrive on separate connections.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads to the blank line that ends the headers, since a request may arrive in several
      // parts; a closed connection ends the wait.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string date = "Last-Modified: " + HttpDate(1700000000) + "\r\n";
      if (req.rfind("HEAD", 0) == 0) {
        // HEAD announces only 1000 bytes, so a check of the announced size finds nothing wrong and
        // the limit has to act on the body itself.
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + date + "Connection: close\r\n\r\n";
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
      } else if (chunked_) {
        std::string h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + date + "Connection: close\r\n\r\n";
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        // Chunk sizes are in hex: 10000 is 65536 bytes, the same as the 0x10000 below. The two
        // must stay equal or the stream is malformed.
        std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        // Runs until the client hangs up and send fails. MSG_NOSIGNAL turns that into an error
        // return; without it SIGPIPE would end the test program.
        while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      } else {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + date + "Connection: close\r\n\r\n";
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        // Ten MiB follow the promise of 1000 bytes, so a client that ignores Content-Length would
        // go on reading.
        std::string body(10 * 1024 * 1024, 'y');
        ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  bool chunked_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  // Declared last, so the stop flag and the socket members exist before the thread can touch them.
  std::thread thread_;
};

TEST(RepoLyingServer, EndlessBodyStopsAtTheCeiling) {
  test::TempDir dir;
  LyingServer server(true);
  auto repo = TZarnRepo::Create(server.Url(), false);
  repo->SetLocalRootPath(dir / "cache");
  // 128 chunks of 65536 bytes reach this limit of 8388608 exactly; the next one goes over it and
  // ends the download.
  repo->MaxDownloadBytes = 8 * 1024 * 1024;
  std::string msg;
  EXPECT_FALSE(repo->Update(false, &msg));
  EXPECT_EQ(msg, "Download of " + server.Url() + "/Packages stopped: more than 8388608 bytes");
  EXPECT_FALSE(test::FileExists(dir / "cache/Packages"));
  EXPECT_FALSE(test::FileExists(dir / "cache/Packages.part"));
}

TEST(RepoLyingServer, BodyBeyondContentLengthIsCutAndRefused) {
  test::TempDir dir;
  LyingServer server(false);
  auto repo = TZarnRepo::Create(server.Url(), false);
  repo->SetLocalRootPath(dir / "cache");
  std::string msg;
  EXPECT_FALSE(repo->Update(false, &msg));
  // The message is about unpacking, not about the size: the client stops after the announced 1000
  // bytes, and that run of "y" is no zip archive. The refused file is deleted as in the tests
  // above.
  EXPECT_EQ(msg, "Error extracting file from zip " + (dir / "cache/Packages"));
  EXPECT_FALSE(test::FileExists(dir / "cache/Packages"));
  EXPECT_FALSE(test::FileExists(dir / "cache/Packages.part"));
}

}  // namespace
}  // namespace zarn
