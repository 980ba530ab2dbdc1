/*
 * Tests the main window against a fake local service with 81 packages, one more than fits on a
 * page. The first show logs in and loads the list; searching, list modes, sorting and paging then
 * work on the cached list, which the tests confirm by counting requests. SearchShown marks the end
 * of a search, so the helpers wait for it before a test reads titles or cards.
 */
#include "selfservice/uVisZarnSelf.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "selfservice/self_texts.h"
#include "tests/selfservice/selfservice_fixture.h"

// LeakSanitizer looks this function up by its C name, hence extern "C". The text it returns hides
// leaks reported from fontconfig; without the sanitizer nothing calls it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zarn {
namespace {

using test::AgentEnv;

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SelfTestApp();
    env.agent.SetReply("packages.json", test::PackageFixture(81));
    TDMZarnSelfDeps deps = DefaultDMZarnSelfDeps();
    deps.userAtDomain = [] { return std::string("bob@example.org"); };
    dm = std::make_unique<TDMZarnSelf>(ui, deps);
    // The settings file lies in the test's temporary directory, so no test picks up the sort order
    // or window place stored by another.
    window = std::make_unique<TVisZarnSelf>(*dm, ui, dir / "zarnself.ini");
    window->resize(1151, 725);
  }
  // Shows the window (its first show logs in and loads) and waits for the list.
  void ShowAndWait() {
    // The spy is connected before show, so the signal cannot be missed.
    QSignalSpy shown(window.get(), &TVisZarnSelf::SearchShown);
    window->show();
    ASSERT_TRUE(shown.wait(20000));
  }
  void WaitForSearch(const std::function<void()>& action) {
    QSignalSpy shown(window.get(), &TVisZarnSelf::SearchShown);
    action();
    // An action may finish its search before it returns. The wait only notices signals that arrive
    // after it starts, so a signal already recorded has to be checked first.
    if (shown.isEmpty()) {
      ASSERT_TRUE(shown.wait(20000));
    }
  }
  std::vector<std::string> Titles() { return window->ShownTitles(); }

  // Members are destroyed in reverse order: the window goes before the dm and ui it refers to, and
  // the fake service goes last.
  AgentEnv env{"nopassword"};
  test::TempDir dir;
  test::RecordingSelfUI ui;
  std::unique_ptr<TDMZarnSelf> dm;
  std::unique_ptr<TVisZarnSelf> window;
};

TEST_F(MainWindow, ShowsTheNewestPackagesPageByPageAndReachesTheLast) {
  ShowAndWait();
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(window->PageSize(), 80);
  auto titles = Titles();
  ASSERT_EQ(titles.size(), 80u);
  // Newest first, page one runs from Pkg080 down to Pkg001, which leaves Pkg000 alone on page two.
  EXPECT_EQ(titles.front(), "Pkg080");
  EXPECT_EQ(titles.back(), "Pkg001");
  EXPECT_TRUE(window->PageFrameVisible());
  EXPECT_EQ(window->PageLabelText(), "Page : 1/2");
  // Asks whether the logo would show within the window, which does not depend on the window being
  // on screen.
  EXPECT_TRUE(window->FrmNextPrevious1->LogoNext->isVisibleTo(window.get()));
  EXPECT_FALSE(window->FrmNextPrevious1->LogoPrev->isVisibleTo(window.get()));
  auto requests = env.agent.LogOf("packages.json");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/packages.json?latest=1");

  window->ActNextFrames->trigger();
  EXPECT_EQ(Titles(), std::vector<std::string>{"Pkg000"});
  EXPECT_EQ(window->PageLabelText(), "Page : 2/2");
  EXPECT_FALSE(window->ActNextFrames->isEnabled());
  EXPECT_TRUE(window->ActPrevFrames->isEnabled());
  EXPECT_EQ(window->Cards().size(), 80u);  // reused, not made again
  window->ActPrevFrames->trigger();
  EXPECT_EQ(Titles().size(), 80u);
  // There is no page 0; asking for it shows no titles and sends no request.
  window->ShowPage(0);
  EXPECT_TRUE(Titles().empty());
  EXPECT_EQ(env.agent.LogOf("packages.json").size(), 1u);  // the list is cached
}

TEST_F(MainWindow, TheCatalogueUpdateShowsTheFirstListItFetches) {
  // No list shown yet: the update's completion shows the list it fetches
  // without waiting for the load timer.
  window->SetServiceAvailable(true);
  window->OnCatalogUpdated();
  // Read straight after the call, with no event loop in between, so the list must have been
  // fetched and shown before OnCatalogUpdated returned.
  EXPECT_EQ(Titles().size(), 80u);
  EXPECT_EQ(window->PageLabelText(), "Page : 1/2");
  EXPECT_EQ(env.agent.LogOf("packages.json").size(), 1u);
  // A list shown: the completion only filters the cached list again.
  window->ActNextFrames->trigger();
  window->OnCatalogUpdated();
  // The refilter keeps the user on page two instead of going back to the first page.
  EXPECT_EQ(window->PageLabelText(), "Page : 2/2");
  EXPECT_EQ(env.agent.LogOf("packages.json").size(), 1u);
}

TEST_F(MainWindow, SearchRunsOnEnterAndOnEmptyingNotWhileTyping) {
  ShowAndWait();
  window->EdSearch->setFocus();
  QTest::keyClicks(window->EdSearch, "pkg07 package");
  EXPECT_FALSE(window->TimerSearch.isActive());
  EXPECT_TRUE(window->ImageResetSearch->isVisibleTo(window.get()));
  // Typing alone leaves the old list in place, with no search timer running.
  EXPECT_EQ(Titles().size(), 80u);
  WaitForSearch([&] { QTest::keyClick(window->EdSearch, Qt::Key_Return); });
  auto titles = Titles();
  // Both words must match: "pkg07" leaves Pkg070 to Pkg079, which is ten titles and a single page,
  // so the page frame is hidden.
  ASSERT_EQ(titles.size(), 10u);
  EXPECT_EQ(titles.front(), "Pkg079");
  EXPECT_FALSE(window->PageFrameVisible());
  // A word that matches nothing: the status says so.
  window->EdSearch->setText("nothing-like-it");
  WaitForSearch([&] { QTest::keyClick(window->EdSearch, Qt::Key_Return); });
  EXPECT_TRUE(Titles().empty());
  EXPECT_EQ(window->StatusText(), "There is no result");
  // One backspace empties the box, and that alone starts the search, without Enter.
  window->EdSearch->setText("x");
  WaitForSearch([&] { QTest::keyClick(window->EdSearch, Qt::Key_Backspace); });
  EXPECT_EQ(Titles().size(), 80u);
  EXPECT_FALSE(window->StatusVisible());
  EXPECT_EQ(env.agent.LogOf("packages.json").size(), 1u);
}

TEST_F(MainWindow, ListModesFilterTheCachedList) {
  ShowAndWait();
  // The 27 installed and 54 other packages add up to all 81, while lmAll shows 80 because the page
  // is full. It comes last so that the sort check below works on the whole list.
  struct Row {
    int mode;
    size_t shown;
  } rows[] = {{lmInstalled, 27}, {lmUpgradable, 14}, {lmNotInstalled, 54}, {lmAll, 80}};
  for (const auto& r : rows) {
    WaitForSearch([&] { window->SetListMode(r.mode); });
    EXPECT_EQ(Titles().size(), r.shown) << r.mode;
    for (const auto& card : window->Cards()) {
      // Cards are kept for reuse, so those not on the current page are skipped.
      if (!card->Widget()->isVisibleTo(window->FlowPackages)) continue;
      bool installed = EntryText(*card->Package(), "installed.install_status") == "OK";
      if (r.mode == lmInstalled || r.mode == lmUpgradable) {
        EXPECT_TRUE(installed);
      }
      if (r.mode == lmNotInstalled) {
        EXPECT_FALSE(installed);
      }
    }
  }
  EXPECT_TRUE(window->BtnUpgradeAll->isHidden());
  WaitForSearch([&] { window->SetSortMode(smNameAsc); });
  EXPECT_EQ(Titles().front(), "Pkg000");
  EXPECT_EQ(env.agent.LogOf("packages.json").size(), 1u);
}

TEST_F(MainWindow, ArrowKeysPageThroughWindowShortcutsThatTheSearchBoxOverrides) {
  ShowAndWait();
  // The offscreen platform activates no window, so the shortcut map is not
  // exercised: what decides it is checked instead.
  for (QAction* a : {window->ActNextFrames, window->ActPrevFrames}) EXPECT_EQ(a->shortcutContext(), Qt::WindowShortcut);
  EXPECT_EQ(window->ActNextFrames->shortcut(), QKeySequence(Qt::Key_Right));
  EXPECT_EQ(window->ActPrevFrames->shortcut(), QKeySequence(Qt::Key_Left));
  // The cursor keys are wanted by both the box and the paging shortcuts. Qt first sends the
  // focused widget a ShortcutOverride event, and accepting it turns the key into ordinary input
  // for that widget instead of a shortcut.
  window->EdSearch->setText("abc");
  for (int key : {Qt::Key_Right, Qt::Key_Left}) {
    QKeyEvent overrideEvent(QEvent::ShortcutOverride, key, Qt::NoModifier);
    QApplication::sendEvent(window->EdSearch, &overrideEvent);
    EXPECT_TRUE(overrideEvent.isAccepted()) << key;  // the box keeps its cursor keys
  }
  window->ActNextFrames->trigger();
  EXPECT_EQ(window->CurrentPage(), 2);
  window->ActPrevFrames->trigger();
  EXPECT_EQ(window->CurrentPage(), 1);
  // Going back from the first page must leave the page at 1.
  window->ActPrevFrames->trigger();
  EXPECT_EQ(window->CurrentPage(), 1);
}

TEST_F(MainWindow, OutsideTextIsShownAsPlainText) {
  env.agent.SetReply("packages.json",
                     Json::parse(R"([{"package":"x-y","name":"<b>bold</b><img src=x>","description":"<i>d</i>"}])"));
  ShowAndWait();
  ASSERT_EQ(Titles(), std::vector<std::string>{"<b>bold</b><img src=x>"});
  // By default a QLabel guesses the format and would render these tags as rich text. The title
  // check alone would not notice that, so the format of each label is checked.
  for (QLabel* l : window->Cards()[0]->Widget()->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(window->LabStatus->textFormat(), Qt::PlainText);
}

TEST_F(MainWindow, AFailedListRequestShowsTheErrorBoxAndKeepsTheToken) {
  env.agent.FailNext("packages.json", fakes::FakeFault::Status500);
  // SearchShown comes after a failed request too, otherwise this wait would time out.
  ShowAndWait();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_NE(ui.boxes[0].find("500"), std::string::npos);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(dm->HasToken());
  // No list was cached by the failure, so this search asks the service again. The token is still
  // good, which is why the login count stays at one.
  WaitForSearch([&] { window->ActSearchPackages->trigger(); });
  EXPECT_EQ(Titles().size(), 80u);
  EXPECT_EQ(env.agent.LogOf("login").size(), 1u);
}

TEST_F(MainWindow, SortAndPlaceAreStoredAtClose) {
  ShowAndWait();
  WaitForSearch([&] { window->SetSortMode(smNameDesc); });
  // Closing writes the settings, so it has to come before the second window is built on the same
  // file.
  window->close();
  TVisZarnSelf again(*dm, ui, dir / "zarnself.ini");
  QSignalSpy shown(&again, &TVisZarnSelf::SearchShown);
  again.show();
  ASSERT_TRUE(shown.wait(20000));
  EXPECT_EQ(again.SortMode(), smNameDesc);
  // Pkg080 also leads the default order, so the SortMode check above is the one that proves the
  // setting was restored.
  EXPECT_EQ(again.ShownTitles().front(), "Pkg080");
  EXPECT_GE(again.width(), 640);
}

}  // namespace
}  // namespace zarn
