// Downloads of update files from a fake repository on 127.0.0.1 into the download
// cache, and the agent's cache copy on a stand-in root.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarn_json.h"
#include "platform/clock.h"
#include "platform/host_names.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Checks which download URLs count as wanted, how a driver fetches update files and what remains
// in its cache, and how the free space check picks its disk. The fixture keeps the repository, the
// platform root and the base folder under one temporary folder and serves the repository over
// local HTTP. Publish has to come before Update, since a record's URLs contain the content hash;
// Update then writes the record, searches and hands back the one update for the driver to
// download. The platform root variable and the clock belong to the whole process, so TearDown
// resets them.
TEST(WuaDownloadUrls, Filter) {
  struct Row {
    const char* url;
    bool wanted;
  };
  const Row rows[] = {
      {"http://a.dl.delivery.mp.microsoft.com/x/update.cab", false},  // excluded host, even for .cab
      {"http://dl.delivery.mp.microsoft.com/x/update.cab", false},
      {"http://127.0.0.1:8765/ms/windows10.0-kb1-x64.msu", true},  // wanted type, any host
      {"http://download.windowsupdate.com/c/readme.txt", true},     // wanted host, any type
      {"http://example.org/readme.txt", false},
      {"http://example.org/update.MSU", false},  // types match with case
      {"not a url", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsWantedDownloadUrl(r.url), r.wanted) << r.url;
}

class WuaDownloadTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed last, after the server that serves one of its folders.
  test::TempDir dir;
  std::string P = dir / "p", S = dir / "s", B = dir / "b";
  fakes::FakeHttpServer http;
  platform::FakeClock clock;

  void SetUp() override {
    setenv("ZARN_PLATFORM_ROOT", P.c_str(), 1);
    // The clock is handed over as a plain pointer to a member, so TearDown has to clear it before
    // the fixture is destroyed.
    platform::SetClock(&clock);
    http.ServeFolder(S);
    test::WriteFile(B + "/zarn-get.ini", "[global]\nrepo_url=" + http.Url("/zarn") + "\n");
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    unsetenv("ZARN_PLATFORM_ROOT");
    unsetenv("SystemDrive");
  }
  // A file of the repository named with the SHA-1 of its content.
  std::string Publish(const std::string& stem, const std::string& ext, const std::string& content) {
    // The content goes to a scratch file first because the published name depends on its hash.
    std::string tmp = dir / "content";
    test::WriteFile(tmp, content);
    std::string sha1 = test::Shell("sha1sum '" + tmp + "' | cut -c1-40");
    // Drops the newline after the 40 hex digits. On empty output the search gives npos, npos + 1
    // is 0, and the string just stays empty.
    sha1.erase(sha1.find_last_not_of("\n") + 1);
    std::string name = stem + "_" + sha1 + ext;
    test::WriteFile(S + "/zarnwua/" + name, content);
    return name;
  }
  // The stand-in root with one update whose files are the URLs given.
  platform::IUpdatePtr Update(TZarnWUA& wua, const std::vector<std::string>& urls) {
    Json record = {{"UpdateID", "00000001-0000-4000-8000-000000000001"},
                   {"KBArticleIDs", {"5000001"}},
                   {"DownloadContents", urls}};
    // The record has to be on disk before SearchUpdates runs, as the search result is checked
    // against it.
    test::WriteFile(P + "/wua/online.json", Json{{"2", Json::array({record})}}.dump());
    wua.GetParams().scan_service = "WU";
    auto found = wua.SearchUpdates();
    EXPECT_EQ(found.size(), 1u);
    // The expectation above does not end the function, so at() throws if the search found nothing
    // instead of reading past the end.
    return found.at(0);
  }
  std::unique_ptr<TZarnWUA> Driver() {
    auto wua = std::make_unique<TZarnWUA>(B + "/zarn-get.ini");
    wua->SetBaseDir(B);
    wua->SetDBPath(B + "/db.sqlite");
    wua->OnWuaStep = [](TZarnWUA&, const std::string&, const std::string&) {};
    return wua;
  }
  std::string Journal() { return test::ReadFile(P + "/wua/journal.jsonl"); }
};

TEST_F(WuaDownloadTest, UnsafeFileNamesFailWithoutARequest) {
  auto wua = Driver();
  // The last part of each URL cannot serve as a file name: parent folders with backslashes, a
  // quote, a colon, an empty name, and a text that is no URL.
  for (const char* url : {"http://127.0.0.1:8765/ms/..\\..\\evil.msu", "http://127.0.0.1:8765/ms/a\"b.msu",
                          "http://127.0.0.1:8765/ms/a:b.cab", "http://x.windowsupdate.com/ms/", "no url"}) {
    try {
      wua->DownloadFile(url);
      // Reached only if DownloadFile did not throw; the failure is recorded and the loop goes on
      // with the next URL.
      ADD_FAILURE() << url;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid Url") << url;
    }
  }
  // An empty request log proves that the name was refused before anything was fetched.
  EXPECT_TRUE(http.Log().empty());
  EXPECT_FALSE(fs::exists(P + "/evil.msu"));
}

TEST_F(WuaDownloadTest, MsuKeptInTheCacheOtherFilesCopiedToTheAgent) {
  std::string msu = Publish("windows10.0-kb5000001-x64", ".msu", "msu bytes");
  std::string cab = Publish("u2", ".cab", "cab bytes");
  // The fake repository is not at this address, so the files can be had only by their names from
  // the repository in the ini.
  std::string base = "http://127.0.0.1:1/ms/";
  {
    auto wua = Driver();
    // With an MSU among the URLs, the MSU alone is reported and kept; the cab does not stay in the
    // cache.
    TDownloadResult r = wua->DownloadUpdate(Update(*wua, {base + msu, base + cab}));
    EXPECT_EQ(r.downloaded, TStringArray{wua->GetWuaCacheDir() + "/" + msu});
    EXPECT_TRUE(r.failed.empty());
    EXPECT_TRUE(fs::exists(wua->GetWuaCacheDir() + "/" + msu));
    EXPECT_FALSE(fs::exists(wua->GetWuaCacheDir() + "/" + cab));
  }
  {
    auto wua = Driver();
    // Without an MSU the cab itself is reported. The second name has the form of a hashed file but
    // was never published, so it lands in failed without stopping the first.
    TDownloadResult r = wua->DownloadUpdate(Update(*wua, {base + cab, base + "missing_" + std::string(40, 'a') + ".cab"}));
    EXPECT_EQ(r.downloaded, TStringArray{wua->GetWuaCacheDir() + "/" + cab});
    EXPECT_EQ(r.failed.size(), 1u);
    EXPECT_NE(Journal().find("\"effect\":\"CopyToCache\""), std::string::npos);
    EXPECT_FALSE(fs::exists(wua->GetWuaCacheDir() + "/" + cab));  // handed over, then deleted
  }
}

TEST_F(WuaDownloadTest, OverrideGetsEveryUrlAndItsAnswerIsUsed) {
  auto wua = Driver();
  std::vector<std::string> seen;
  wua->OnOverrideDownloadUrls = [&](const Json& doc, const TStringArray& urls, TStringArray& result) {
    EXPECT_FALSE(doc.contains("download_urls"));
    seen = urls;
    result = {"http://mirror/readme.txt"};
  };
  // The same URL twice reaches the callback once. It is also one that the Filter test expects to
  // be unwanted, so the callback sees the URLs before that choice is made.
  auto update = Update(*wua, {"http://example.org/readme.txt", "http://example.org/readme.txt"});
  EXPECT_EQ(wua->GetUpdateDownloadUrls(update->Data(), true), TStringArray{"http://mirror/readme.txt"});
  EXPECT_EQ(seen, TStringArray{"http://example.org/readme.txt"});
}

TEST_F(WuaDownloadTest, FreeSpaceOfTheSystemDrive) {
  struct Row {
    const char* freeSpace;
    bool fails;
  };
  // The limit is 2 GiB inclusive: 2147483648 passes and one byte less fails, whether given as text
  // or as a number. A text that is no number passes.
  for (const Row r : {Row{"\"2147483648\"", false}, Row{"\"2147483647\"", true}, Row{"2147483647", true},
                      Row{"\"lots\"", false}}) {
    SCOPED_TRACE(r.freeSpace);
    // D: comes first with a single free byte, so a check that looked at the wrong disk would fail
    // the passing rows.
    test::WriteFile(P + "/wmi/root/CIMV2/Win32_LogicalDisk.json",
                    std::string(R"([{"Name":"D:","FreeSpace":"1"},{"Name":"C:","FreeSpace":)") + r.freeSpace + "}]");
    // The previous row left the variable set to C:, so it is cleared again for the case without a
    // system drive.
    unsetenv("SystemDrive");
    EXPECT_NO_THROW(CheckFreeDiskSpace());  // no system drive: no disk matches
    setenv("SystemDrive", "C:", 1);
    if (r.fails)
      EXPECT_THROW(CheckFreeDiskSpace(), EZarnDiskSpaceError);
    else
      EXPECT_NO_THROW(CheckFreeDiskSpace());
  }
}

}  // namespace
}  // namespace zarn
