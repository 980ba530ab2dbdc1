/*
 * Looks up templates and partials across three roots, in the order user, custom, shipped, with a
 * language-specific name tried before the plain one in each. The fixture lays out these roots in a
 * temporary directory, and the tests add files to see which one wins. Further tests cover the
 * partials cache, which follows file changes through folder watches, and rendering from several
 * threads while a partial is being replaced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <atomic>
#include <thread>

#include <fstream>
#include <memory>

#include "core/uzarnmustache.h"
#include "platform/folder_watch.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

// SetUp only names the roots and sets the language to "fr". Their folders do not exist until Put
// writes a file there, so a test also covers roots that are missing.
class TemplateLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = {dir_ / "user/templates", dir_ / "base/custom_templates", dir_ / "base/templates", "fr"};
  }
  // Creates the parent folders first, so rel may contain subfolders such as "partials/p.txt".
  void Put(const std::string& root, const std::string& rel, const std::string& text) {
    std::string path = root + "/" + rel;
    std::string folder = path.substr(0, path.rfind('/'));
    std::filesystem::create_directories(folder);
    test::WriteFile(path, text);
  }
  test::TempDir dir_;
  TTemplateRoots roots_;
};

// The root outranks the language: a plain name in the user root beats a French one in the shipped
// root. Language decides only within one root.
TEST_F(TemplateLookup, UserRootBeatsShippedLocalisedName) {
  Put(roots_.user, "status.json", "user");
  Put(roots_.shipped, "status.fr.json", "shipped fr");
  EXPECT_EQ(FindTemplateFile(roots_, "status.json", "", true, false, nullptr), roots_.user + "/status.json");
  EXPECT_EQ(LoadTemplate(roots_, "status.json"), "user");
  Put(roots_.user, "status.fr.json", "user fr");
  EXPECT_EQ(LoadTemplate(roots_, "status.json"), "user fr");
}

TEST_F(TemplateLookup, CandidateOrderWithTriedPaths) {
  Put(roots_.custom, "a.txt", "c");
  Put(roots_.shipped, "a.fr.txt", "s");
  TStringArray tried;
  // The fourth argument limits the tried list to files that exist, and the fifth keeps the search
  // going after the first hit. With false and true the list shows the full search order.
  EXPECT_EQ(FindTemplateFile(roots_, "a.txt", "sub", false, true, &tried), "");
  // Three roots with two names each make six candidates, followed by the two defaults, which are
  // looked for in the shipped root only.
  TStringArray expected = {roots_.user + "/sub/a.fr.txt",    roots_.user + "/sub/a.txt",
                           roots_.custom + "/sub/a.fr.txt",  roots_.custom + "/sub/a.txt",
                           roots_.shipped + "/sub/a.fr.txt", roots_.shipped + "/sub/a.txt",
                           roots_.shipped + "/sub/default.fr.txt", roots_.shipped + "/sub/default.txt"};
  EXPECT_EQ(tried, expected);

  tried.clear();
  // The plain name in the custom root comes before the French one in the shipped root. Visiting
  // the rest does not change the result.
  EXPECT_EQ(FindTemplateFile(roots_, "a.txt", "", false, true, &tried), roots_.custom + "/a.txt");
  EXPECT_EQ(tried.size(), 6u) << "every candidate is visited, no defaults once found";
  tried.clear();
  FindTemplateFile(roots_, "a.txt", "", true, true, &tried);
  // With only existing files recorded, the two hits remain, still in search order.
  EXPECT_EQ(tried, (TStringArray{roots_.custom + "/a.txt", roots_.shipped + "/a.fr.txt"}));
}

TEST_F(TemplateLookup, DefaultTemplates) {
  EXPECT_EQ(LoadTemplate(roots_, "report.html"), "");
  Put(roots_.shipped, "default.html", "<default>");
  EXPECT_EQ(LoadTemplate(roots_, "report.html"), "<default>");
  // A default in the user root is ignored, so the shipped text must still come back.
  Put(roots_.user, "default.html", "user default is not a default");
  EXPECT_EQ(LoadTemplate(roots_, "report.html"), "<default>");
  Put(roots_.shipped, "default.fr.html", "<défaut>");
  EXPECT_EQ(LoadTemplate(roots_, "report.html"), "<défaut>");

  TStringArray tried;
  EXPECT_EQ(FindTemplateFile(roots_, "default.json", "", false, true, &tried), "");
  // Asking for the default itself leaves the six ordinary candidates and adds no fallback.
  EXPECT_EQ(tried.size(), 6u) << "default.json never falls back to itself";
}

// The names are tried in the order given and the first one found is returned. Unlike the single
// lookup, default.txt is not used even though it exists.
TEST_F(TemplateLookup, FindFirstTemplateFile) {
  Put(roots_.shipped, "b.txt", "b");
  Put(roots_.shipped, "c.txt", "c");
  Put(roots_.shipped, "default.txt", "d");
  EXPECT_EQ(FindFirstTemplateFile(roots_, {"a.txt", "b.txt", "c.txt"}, "", false, nullptr),
            roots_.shipped + "/b.txt");
  TStringArray tried;
  EXPECT_EQ(FindFirstTemplateFile(roots_, {"a.txt", "b.txt", "c.txt"}, "", true, &tried),
            roots_.shipped + "/b.txt");
  // a.txt is absent and leaves no trace; c.txt is recorded although b.txt has already won.
  EXPECT_EQ(tried, (TStringArray{roots_.shipped + "/b.txt", roots_.shipped + "/c.txt"}));
  EXPECT_EQ(FindFirstTemplateFile(roots_, {"x.txt"}, "", false, nullptr), "") << "no defaults";
}

TEST_F(TemplateLookup, PartialsRegistration) {
  Put(roots_.shipped, "partials/header.html", "shipped header");
  Put(roots_.shipped, "partials/header.fr.html", "en-tête");
  // The explicit length of 6 keeps the bytes from the NUL on, which a plain literal would lose.
  // The upper-case extension must be accepted too.
  Put(roots_.shipped, "partials/logo.PNG", std::string("\x89PNG\0\1", 6));
  Put(roots_.shipped, "partials/notes.md", "not a partial");
  Put(roots_.shipped, "partials/style.css", "shipped css");
  Put(roots_.user, "partials/style.css", "user css");
  TMustachePartials list;
  TStringArray paths = LoadMustachePartials(list, roots_, "partials");
  EXPECT_EQ(list.size(), 3u);
  // The French text is stored under the plain name, so a template refers to "header.html" in any
  // language and the localised file gets no entry of its own.
  EXPECT_EQ(list["header.html"], "en-tête");
  EXPECT_EQ(list["logo.PNG"], std::string("\x89PNG\0\1", 6));
  EXPECT_EQ(list["style.css"], "user css");
  EXPECT_EQ(list.count("notes.md"), 0u);
  EXPECT_EQ(list.count("header.fr.html"), 0u);
  EXPECT_EQ(paths.size(), 3u);
}

TEST_F(TemplateLookup, PartialsCacheFollowsFileChanges) {
  Put(roots_.shipped, "partials/p.txt", "one");
  auto first = CachedMustachePartials(roots_, "partials");
  EXPECT_EQ(first->at("p.txt"), "one");
  // The same pointer proves that nothing was reloaded while the files stayed unchanged.
  EXPECT_EQ(CachedMustachePartials(roots_, "partials").get(), first.get());

  // The kernel records a change before the call that made it returns, and the
  // cache reads those records on each use: the next render sees it.
  auto now = [&] { return CachedMustachePartials(roots_, "partials")->at("p.txt"); };
  Put(roots_.shipped, "partials/p.txt", "two");
  EXPECT_EQ(now(), "two");
  EXPECT_EQ(CachedMustachePartials(roots_, "partials").get(), CachedMustachePartials(roots_, "partials").get());
  Put(roots_.user, "partials/p.txt", "user");
  EXPECT_EQ(now(), "user") << "a folder created later is followed too";
  // Removing the user's file must uncover the shipped one again, so the cache has to notice
  // deletions as well as writes.
  std::filesystem::remove(roots_.user + "/partials/p.txt");
  EXPECT_EQ(now(), "two");
}

// Each cache entry holds a watch; none of them costs a thread, and each sees
// only its own folders' changes.
TEST(FolderWatches, ManyWatchesNoThreads) {
  // Reads the thread count from the kernel's status file. 8 is the length of "Threads:", and stoi
  // skips the blanks that follow; -1 means the line was not found.
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  test::TempDir dir;
  for (int i = 0; i < 200; ++i) std::filesystem::create_directories(dir / std::to_string(i));
  std::filesystem::create_directories(dir / "shared");
  int before = threads();
  std::vector<std::unique_ptr<platform::TFolderWatch>> watches;
  for (int i = 0; i < 200; ++i) {
    // Each watch covers a folder of its own and one that all 200 share, to test both separate and
    // common reports.
    watches.push_back(std::make_unique<platform::TFolderWatch>(
        std::vector<std::string>{dir / std::to_string(i), dir / "shared"}));
    ASSERT_TRUE(watches.back()->Active()) << i;
  }
  EXPECT_EQ(threads(), before);
  test::WriteFile(dir / "7/f", "x");
  // Only the watch on folder 7 may report, so a change must not spread to watches on other
  // folders.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(watches[i]->Changed(), i == 7) << i;
  // A folder watched by many, dropped by some, still reports to the others.
  watches.erase(watches.begin(), watches.begin() + 100);
  test::WriteFile(dir / "shared/f", "x");
  for (auto& w : watches) EXPECT_TRUE(w->Changed());
}

TEST(TemplateRootsOfApplication, FollowTheStandardFolders) {
  TTemplateRoots roots = TemplateRoots("myapp");
  EXPECT_EQ(roots.user, JoinPath({GetUserAppDataDir("myapp"), "templates"}));
  EXPECT_EQ(roots.custom, JoinPath({ZarnBaseDir(), "custom_templates"}));
  EXPECT_EQ(roots.shipped, JoinPath({ZarnBaseDir(), "templates"}));
  EXPECT_EQ(roots.language, UserLanguageCode());
}

// The language goes before the last extension only, so "a.b.html" becomes "a.b.de.html". A name
// without an extension gets it at the end.
TEST(LocalisedTemplateName, InsertsTheLanguage) {
  EXPECT_EQ(LocalisedTemplateName("status.json", "fr"), "status.fr.json");
  EXPECT_EQ(LocalisedTemplateName("a.b.html", "de"), "a.b.de.html");
  EXPECT_EQ(LocalisedTemplateName("noext", "fr"), "noext.fr");
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// Four threads render while the main thread swaps the partial underneath them. Each result must
// show one of the two complete versions.
TEST(MustacheThreads, ConcurrentRendersShareTheCaches) {
  test::TempDir dir;
  TTemplateRoots roots{dir / "u", dir / "c", dir / "s", "en"};
  std::filesystem::create_directories(roots.shipped + "/partials");
  test::WriteFile(roots.shipped + "/partials/p.txt", "<{{v}}>");
  std::vector<std::thread> threads;
  // Threads only count bad results here; the check follows after they have been joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Holding the returned pointer keeps this set of partials alive for the render, even if
        // another thread causes a reload meanwhile.
        auto partials = CachedMustachePartials(roots, "partials");
        // The number varies the template text but overlaps between threads: t = 0, i = 7 and t =
        // 1, i = 0 both give 7. Threads therefore parse both the same and different templates at
        // once.
        std::string templ = "{{>p.txt}}" + std::to_string((t * 7 + i) % 300);
        std::string out = TZarnMustache::Parse(templ)->Render(Json{{"v", "x"}}, partials.get(), true);
        if (out.rfind("<x>", 0) != 0 && out.rfind("[x]", 0) != 0) ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Replaced whole, as editors save, so readers never see a half-written file.
    test::WriteFile(roots.shipped + "/partials/p.tmp", i % 2 ? "<{{v}}>" : "[{{v}}]");
    std::filesystem::rename(roots.shipped + "/partials/p.tmp", roots.shipped + "/partials/p.txt");
  }
  // The threads use roots and bad by reference, so they must finish before either is read for the
  // last time or destroyed.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace zarn
