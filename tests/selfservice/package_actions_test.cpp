// The main window with its real cards and feeds against the fake agent service:
// a click sends its request, scripted events and tasks move the card, the
// service going away and coming back, icons asked for and delivered.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <thread>

#include "selfservice/uVisHtmlViewer.h"
#include "selfservice/uVisZarnSelf.h"
#include "selfservice/uvistask.h"
#include "selfservice/self_texts.h"
#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

using test::AgentEnv;

// There is no "installed" object in this entry, so its card starts out offering Install. The
// ff-uuid is what tasks and events name in their packagenames to reach this card.
const char* kFirefox = R"({"package":"jyn-firefox","name":"Firefox","package_uuid":"ff-uuid","version":"120.0-1",
  "description":"Web browser","signature_date":"2026-01-02T10:00:00"})";

// Builds the data of one task in the shape the feeds carry. The uuid goes into braces because
// packagenames holds "{ff-uuid}", not the bare id, and the description doubles as runstatus, so a
// text check holds whichever of the two is displayed.
fakes::AgentJson TaskData(int id, const std::string& cls, const std::string& uuid, int progress,
                          const std::string& description = "Installing Firefox") {
  return {{"id", id}, {"classname", cls}, {"packagenames", {"{" + uuid + "}"}},
          {"progress", progress}, {"description", description}, {"runstatus", description}};
}

// Keeps the Qt event loop running while it polls the condition, so timers and replies of the
// window are handled meanwhile. The time is a ceiling, not a delay; false means that it ran out.
bool Until(const std::function<bool()>& condition, int ms = 15000) { return QTest::qWaitFor(condition, ms); }

class PackageActions : public ::testing::Test {
 protected:
  void SetUp() override {
    test::SelfTestApp();
    // Tasks stay pending until a test calls RunNextTask(), which lets the pending look be checked
    // before anything moves.
    env.agent.SetAutoRun(false);
    // The events feed starts from the last event there is.
    env.agent.PushEvent("PRINT", "start");
  }
  // Brings up a window on the given package list and returns once the first list is shown and the
  // event feed has its starting point. A failed ASSERT leaves only this helper, not the calling
  // test, so callers check the card they fetch.
  void Start(const Json& packages) {
    env.agent.SetReply("packages.json", packages);
    TDMZarnSelfDeps deps = DefaultDMZarnSelfDeps();
    // A fixed user keeps the result independent of the account that runs the tests.
    deps.userAtDomain = [] { return std::string("bob@example.org"); };
    dm = std::make_unique<TDMZarnSelf>(ui, deps);
    window = std::make_unique<TVisZarnSelf>(*dm, ui, dir / "zarnself.ini");
    // The number of cards in a row depends on the width, so a fixed size keeps the layout the same
    // from run to run.
    window->resize(1151, 725);
    // wait() counts only signals that arrive after it was entered, so SearchShown has to come out
    // of the event loop and not from within show().
    QSignalSpy shown(window.get(), &TVisZarnSelf::SearchShown);
    window->show();
    ASSERT_TRUE(shown.wait(20000));
    // Events pushed before the window has its starting point could be taken as old ones. Waiting
    // for the "start" event from SetUp() makes whatever a test sends later count as new.
    ASSERT_TRUE(Until([&] { return window->LastEventId >= 1; }));
  }
  // Hidden cards are passed over whatever title they carry. The result is null when no shown card
  // has the title, or when the card is of another type than TFrmPackage.
  TFrmPackage* Card(const std::string& title) {
    for (const auto& c : window->Cards())
      if (c->Widget()->isVisibleTo(window->FlowPackages) && c->Title() == title)
        return dynamic_cast<TFrmPackage*>(c.get());
    return nullptr;
  }
  // Gives the caption only while the button is visible, since a hidden button keeps a text too: an
  // installed package has the caption "Installed" but no action, which reads as "" here.
  static std::string Action(TFrmPackage* c) {
    return c->BtnInstallUpgradeDowngrade->isVisibleTo(c) ? c->BtnInstallUpgradeDowngrade->text().toStdString() : "";
  }
  // Counts from the last ClearLog(), or from the start of the test, so tests compare against a
  // number taken beforehand.
  size_t Count(const std::string& path) { return env.agent.LogOf(path).size(); }

  // Members are destroyed from the last to the first: the window goes before the dm it was given,
  // and both before ui and the service. Keep that order when adding members.
  AgentEnv env{"nopassword"};
  test::TempDir dir;
  test::RecordingSelfUI ui;
  std::unique_ptr<TDMZarnSelf> dm;
  std::unique_ptr<TVisZarnSelf> window;
};

TEST_F(PackageActions, InstallClickFollowsTheEventsToInstalled) {
  // The service's task goes through these events, each after the last was polled.
  env.agent.SetTaskTimeline({{"TASK_START", 10, "Installing", 0, ""},
                             {"TASK_STATUS", 50, "Installing", 300, ""},
                             {"TASK_FINISH", 100, "Done", 300, ""}});
  env.agent.SetRawReply("update.json", "{}");
  for (bool dialog : {false, true}) {
    SCOPED_TRACE(dialog ? "task dialog open" : "no dialog");
    // The service lives through both rounds. Without this the second round would find the
    // install.json request of the first and pass its wait before its own click was sent.
    env.agent.ClearLog();
    Start(Json::array({Json::parse(kFirefox)}));
    if (dialog) window->ActShowTaskBar->trigger();
    TFrmPackage* ff = Card("Firefox");
    ASSERT_NE(ff, nullptr);
    ASSERT_EQ(Action(ff), "Install");
    ff->BtnInstallUpgradeDowngrade->click();
    // The logged request shows only that the service got it. Busy() back at 0 shows that the reply
    // was handled too, so the card can know its task before the task runs.
    ASSERT_TRUE(Until([&] { return Count("install.json") == 1 && window->Requests().Busy() == 0; }));
    EXPECT_EQ(env.agent.LogOf("install.json")[0].path,
              "/install.json?package=%7Bff-uuid%7D&force=0&notify_server_on_finish=1");
    // The id is read from the service because each round queues a task of its own; back() is the
    // newest one.
    int task = env.agent.TasksStatus()["pending"].back()["id"].get<int>();
    if (dialog) {
      // The PENDING row has to be seen before the task is run, as the state is gone afterwards.
      // The grid may have no data at all until its first fill, hence the null check.
      ASSERT_TRUE(Until([&] {
        auto rows = window->VisTask()->SOGridTasks->Data();
        if (!rows) return false;
        for (const Json& r : *rows)
          if (r["id"] == task && r["install_status"] == "PENDING") return true;
        return false;
      }));
    }
    // What the card showed while the task ran.
    bool sawRunning = false, sawProgress = false;
    // The running look is over by the time the test gets control back, so it is noted after each
    // handled feed. The flags and ff are captured by reference and must outlive the window's
    // connection.
    QObject::connect(window.get(), &TVisZarnSelf::FeedHandled, window.get(), [&] {
      // Running means three things together: the card took over this task's id, its bar is visible
      // and its action button is gone.
      if (ff->TaskId == task && ff->ProgressBarInstall->isVisibleTo(ff) && Action(ff).empty()) sawRunning = true;
      if (ff->ProgressBarInstall->value() == 50) sawProgress = true;
    });
    // Taken before the task runs, so that the one refetch caused by the finish can be told from
    // the requests of the start.
    size_t lists = Count("packages.json");
    QSignalSpy reloaded(window.get(), &TVisZarnSelf::PackagesReloaded);
    // RunNextTask() waits for each event to be polled, and polling needs the event loop of this
    // thread. Called here directly, the two would wait for each other; on its own thread it moves
    // on while reloaded.wait() runs the loop.
    std::thread runner([&] { env.agent.RunNextTask(); });
    ASSERT_TRUE(reloaded.wait(15000));
    runner.join();
    ASSERT_TRUE(Until([&] { return !ff->ProgressBarInstall->isVisibleTo(ff); }));
    EXPECT_TRUE(sawRunning);
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(Count("packages.json"), lists + 1);
    // The button is hidden by now but its caption has changed, so the text is read directly, while
    // Action() below gives an empty string.
    EXPECT_EQ(ff->BtnInstallUpgradeDowngrade->text().toStdString(), "Installed");
    EXPECT_EQ(Action(ff), "");
    EXPECT_TRUE(ff->BtnRemove->isVisibleTo(ff));
    EXPECT_EQ(env.agent.LogOf("packages.json").back().path, "/packages.json?latest=1");
    if (dialog) {
      auto events = window->VisTask()->SOGridEvents->Data();
      ASSERT_TRUE(events && !events->empty());
      EXPECT_EQ(events->back()["status_id"], task);
      // Events and task rows come from separate requests, so the row may turn to DONE somewhat
      // later than the reload.
      ASSERT_TRUE(Until([&] {
        auto rows = window->VisTask()->SOGridTasks->Data();
        return rows && !rows->empty() && rows->back()["install_status"] == "DONE";
      }));
    }
    EXPECT_TRUE(ui.boxes.empty());
    // Ends the round's connection while the flags it writes to still exist, and lets go of dm's
    // user before dm itself.
    window.reset();
    dm.reset();
  }
}

TEST_F(PackageActions, HostileFeedAnswersAreSkippedAndTheValidEventsStillApply) {
  Start(Json::array({Json::parse(kFirefox)}));
  TFrmPackage* ff = Card("Firefox");
  ASSERT_NE(ff, nullptr);
  size_t lists = Count("packages.json");
  // Both belong to task 3 of the same package, so together they are one complete install: start at
  // 10, finish at 100.
  std::string start = TaskData(3, "ZarnPackageInstall", "ff-uuid", 10).dump();
  std::string finish = TaskData(3, "ZarnPackageInstall", "ff-uuid", 100).dump();
  // Four broken items come first: an id that is text, data that is a number, packagenames and
  // progress of the wrong types, and a task id that is an array. Only 8 and 9 are well formed, so
  // an abort at any earlier item would leave the card unchanged.
  std::string body = R"([{"id":"abc"},{"id":5,"event_type":"TASK_STATUS","data":7},)"
                     R"({"id":6,"event_type":"TASK_START","data":{"packagenames":5,"progress":"x"}},)"
                     R"({"id":7,"event_type":"TASK_START","data":{"id":[],"packagenames":["{ff-uuid}"]}},)"
                     R"({"id":8,"event_type":"TASK_START","data":)" +
                     start + R"(},{"id":9,"event_type":"TASK_FINISH","data":)" + finish + "}]";
  // The same answer comes again and again: each event acts once.
  env.agent.SetFeedAnswers("events.json", {body});
  // At least four more polls bring the same body. If repeated ids acted again, the finish would
  // refetch the list each time, instead of the single request expected below.
  size_t polls = Count("events.json");
  ASSERT_TRUE(Until([&] { return Count("events.json") >= polls + 4 && window->Requests().Busy() == 0; }));
  EXPECT_EQ(Count("packages.json"), lists + 1);
  // The highest id of the answer, reached although items before it could not be read.
  EXPECT_EQ(window->LastEventId, 9);
  EXPECT_TRUE(ff->BtnRemove->isVisibleTo(ff));
  EXPECT_EQ(ff->BtnInstallUpgradeDowngrade->text().toStdString(), "Installed");
}

TEST_F(PackageActions, FinishEventsReloadTheListOnceOrTwice) {
  // Event ids count up from 100 even where the task id repeats, so fifty finishes of task 4 become
  // events 100 to 149 and none is dropped as a repeat. Empty packagenames keep the cards out of
  // it, leaving only the effect on the list.
  auto finishes = [](const std::string& cls, std::vector<int> taskIds) {
    Json arr = Json::array();
    int id = 100;
    for (int t : taskIds)
      arr.push_back({{"id", id++}, {"event_type", "TASK_FINISH"},
                     {"data", {{"id", t}, {"classname", cls}, {"packagenames", Json::array()}}}});
    return arr.dump();
  };
  struct Row {
    const char* what;
    std::string body;
    size_t lists;  // packages.json requests the answer causes
  } rows[] = {
      {"50 install finishes: one refetch, then one more", finishes("ZarnPackageInstall", std::vector<int>(50, 4)), 2},
      {"one removal finish", finishes("ZarnPackageRemove", {4}), 1},
      {"catalogue updates 7 then 8", finishes("ZarnUpdate", {7, 8}), 1},
      {"another class", finishes("ZarnPackageDownload", {4}), 0},
  };
  // Each row needs a new window: after the first row LastEventId stands at 149, and the next row's
  // events, again from 100, would pass for old ones.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Start(test::PackageFixture(3));
    size_t lists = Count("packages.json");
    size_t polls = Count("events.json");
    env.agent.SetFeedAnswers("events.json", {r.body});
    ASSERT_TRUE(Until([&] { return Count("events.json") >= polls + 4 && window->Requests().Busy() == 0; }));
    // Gives events that are already posted a last turn, so a reload about to start is counted as
    // well.
    QTest::qWait(0);
    EXPECT_EQ(Count("packages.json") - lists, r.lists);
    // Cleared before the next Start(), whose window would otherwise meet this row's events while
    // looking for its starting point.
    env.agent.SetFeedAnswers("events.json", {});
    window.reset();
    dm.reset();
  }
}

TEST_F(PackageActions, ATaskCancelledElsewhereLeavesThePendingLook) {
  Start(Json::array({Json::parse(kFirefox)}));
  TFrmPackage* ff = Card("Firefox");
  ASSERT_NE(ff, nullptr);
  // The extra text lands inside the task object, behind the description. Both answers thus
  // describe the same task 4 and differ only in what is appended.
  auto tasks = [](const char* extra) {
    return std::string(R"({"last_event_id":1,"tasks":[{"id":4,"classname":"ZarnPackageInstall",)"
                       R"("packagenames":["{ff-uuid}"],"description":"Install Firefox")") +
           extra + "}]}";
  };
  // With neither a start date nor a log the task counts as pending, which shows as a cancel button
  // and the task's description on the card.
  env.agent.SetFeedAnswers("tasks_status.json", {tasks("")});
  ASSERT_TRUE(Until([&] { return ff->BtnCancel->isVisibleTo(ff); }));
  EXPECT_EQ(ff->TaskIds, std::vector<int64_t>{4});
  EXPECT_EQ(ff->TextWaitInstall->text().toStdString(), "Install Firefox");
  // No event announces the end here. The log text of the polled task is all that tells the card to
  // drop the pending look and offer Install again.
  env.agent.SetFeedAnswers("tasks_status.json", {tasks(R"(,"logs":"queued\\ncanceled")")});
  ASSERT_TRUE(Until([&] { return !ff->BtnCancel->isVisibleTo(ff); }));
  EXPECT_FALSE(ff->ProgressBarInstall->isVisibleTo(ff));
  EXPECT_EQ(Action(ff), "Install");
  env.agent.SetFeedAnswers("tasks_status.json", {});
}

TEST_F(PackageActions, OneEventsAnswerLeavesTheLastTaskEventOnTheDialogAndTheCard) {
  Start(Json::array({Json::parse(kFirefox)}));
  TFrmPackage* ff = Card("Firefox");
  ASSERT_NE(ff, nullptr);
  // Opened first, so that the dialog is there to receive the texts of the events below.
  window->ActShowTaskBarExecute();
  // The made-up events continue from the window's own last id; lower numbers would be taken as
  // already handled.
  int64_t id = window->LastEventId;
  Json answer = Json::array();
  // Raises id before using it, so each item gets the next number, and id ends up as the value
  // LastEventId has to reach.
  auto status = [&](int progress, const char* text) {
    answer.push_back({{"id", ++id}, {"event_type", "TASK_STATUS"},
                      {"data", TaskData(20, "ZarnPackageInstall", "ff-uuid", progress, text)}});
  };
  status(30, "first");
  answer.push_back({{"id", ++id}, {"event_type", "PRINT"}, {"data", "hello"}});
  status(60, "second");
  answer.push_back({{"id", ++id}, {"event_type", "PRINT"}, {"data", "again"}});
  // Handing the answer over directly puts all four events into one batch and has them handled
  // before the call returns, so the checks need no waiting.
  window->HandleServiceEvents(true, answer);
  TVisTask* dialog = window->VisTask();
  EXPECT_EQ(dialog->StaticText1->toPlainText().toStdString(), "second");
  // Printed lines add up in order, while of the two status texts only the later one remains.
  EXPECT_EQ(dialog->StaticText2->toPlainText().toStdString(), "hello\nagain");
  EXPECT_EQ(dialog->ProgressBarTaskRunning->maximum(), 100);
  EXPECT_EQ(dialog->ProgressBarTaskRunning->value(), 60);
  EXPECT_EQ(ff->TextWaitInstall->text().toStdString(), "second");
  EXPECT_TRUE(ff->TextWaitInstall->isVisibleTo(ff));
  EXPECT_EQ(ff->ProgressBarInstall->value(), 60);
  EXPECT_EQ(window->LastEventId, id);
}

TEST_F(PackageActions, TheServiceGoingAwayAndComingBack) {
  Start(test::PackageFixture(3));
  ASSERT_EQ(window->ShownTitles().size(), 3u);
  env.agent.Stop();
  // The window has to notice the stop by its own polling; nothing tells it.
  ASSERT_TRUE(Until([&] { return window->StatusText() == SelfText(st::ServiceNotRunning); }, 10000));
  EXPECT_TRUE(window->ShownTitles().empty());
  // A failed login while the service is away is only logged.
  ASSERT_TRUE(Until([&] { return !dm->HasToken(); }, 10000));
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(ui.terminating);
  env.agent.Restart();
  // The list comes back without any action of the user, and the message about the service goes
  // away with it.
  ASSERT_TRUE(Until([&] { return window->ShownTitles().size() == 3; }, 15000));
  EXPECT_FALSE(window->StatusVisible());
  EXPECT_TRUE(ui.boxes.empty());
}

TEST_F(PackageActions, IconsAreAskedOnceAndShownWhenDelivered) {
  std::string data = dir / "data";
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv() may no longer be valid once setenv() has changed the
  // variable.
  std::string saved = old ? old : "";
  // Set before Start() so that the window finds an empty icon cache below the test folder instead
  // of the user's own.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  Json packages = test::PackageFixture(81);
  // The newest: first on page 1.
  packages[80]["icon_sha256sum"] = "ab12";
  // Seen from data/zarnconsole/cache/icons, four steps up lead to dir, so with .png appended this
  // would name the evil.png written below. The file exists, so only the handling of the sum keeps
  // it from being used.
  packages[79]["icon_sha256sum"] = "../../../../evil";
  packages[79]["section"] = "base";
  test::WriteFile(dir / "evil.png", "not looked at");
  Start(packages);
  // Leaving the page and returning shows the same packages again, which must not put other sums
  // into the requests.
  for (int i = 0; i < 3; ++i) {
    window->NextPage();
    window->PrevPage();
  }
  ASSERT_TRUE(Until([&] { return Count("download_icons") >= 1; }));
  for (const auto& r : env.agent.LogOf("download_icons")) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"(["ab12"])");
  }
  auto* card = Card("Pkg080");
  auto* evil = Card("Pkg079");
  ASSERT_TRUE(card && evil);
  EXPECT_EQ(card->IconSource, "sum:ab12");
  // A sum that is not accepted leaves the card with the picture of its section, here the one for
  // "base".
  EXPECT_EQ(evil->IconSource, "section:3");
  QImage red(48, 48, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  red.save(&buffer, "PNG");
  // The bytes go into the cache folder below the redirected data home. The result 1 stands for the
  // single icon asked for, ab12.
  EXPECT_EQ(env.agent.DeliverIcons(data + "/zarnconsole/cache/icons", png.toStdString()), 1);
  ASSERT_TRUE(Until([&] { return window->IconListCount() == 1; }));
  EXPECT_EQ(card->ImgPackage->pixmap().toImage().pixelColor(24, 24), QColor(Qt::red));
  EXPECT_TRUE(window->IconsToDownload().empty());
  // The details page: a package without a sum shows the default picture; no local file is read.
  QImage none;
  EXPECT_TRUE(none.loadFromData(window->DetailsPackageViewerImageRequest("package_icon:")));
  EXPECT_EQ(none.size(), QSize(48, 48));
  EXPECT_TRUE(window->DetailsPackageViewerImageRequest("file:///etc/hosts").isEmpty());
  // The environment belongs to the whole process. A variable that was unset before is removed
  // again, not left as an empty one.
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST_F(PackageActions, MoreInformationShowsTheDetailLinesOnTallerCards) {
  Start(test::PackageFixture(8));
  auto* first = Card("Pkg007");
  ASSERT_TRUE(first);
  // The first card of the second row.
  auto secondRow = [&] {
    // Cards of the first row share the y of the first card, so the first visible card with another
    // y starts the second row.
    for (const auto& c : window->Cards())
      if (c->Widget()->isVisibleTo(window->FlowPackages) && c->Widget()->y() != first->y()) return c->Widget();
    // The cast gives both returns of the lambda the same type, which its deduced return type
    // requires.
    return static_cast<QWidget*>(nullptr);
  };
  ASSERT_NE(secondRow(), nullptr);
  // The rows go there and back, since the heights must also shrink again: 210 to 220 to 210 for
  // the card, with the panel 30 lower in both states.
  struct Row {
    bool more;
    int card, panel;
  } rows[] = {{false, 210, 180}, {true, 220, 190}, {false, 210, 180}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.more ? "more information" : "less");
    // The action toggles, so it is triggered only when the present state differs from the wanted
    // one.
    if (r.more != first->LabVersion->isVisibleTo(first)) {
      window->ActShowHideMoreInformation->trigger();
      ASSERT_TRUE(Until([&] { return first->LabVersion->isVisibleTo(first) == r.more; }));
    }
    EXPECT_EQ(first->height(), r.card);
    EXPECT_EQ(first->PanelModern->height(), r.panel);
    // Rows follow each other without a gap, so a taller card has to push the second row down by
    // the same 10 pixels.
    EXPECT_EQ(secondRow()->y(), first->y() + r.card);
    for (QLabel* l : {first->LabVersion, first->LabDate, first->labSpecificPackageName})
      EXPECT_EQ(l->isVisibleTo(first), r.more) << l->objectName().toStdString();
  }
}

TEST_F(PackageActions, ATemplateLogoReplacesOursAndMakesTheWindowTaller) {
  std::string templates = dir / "config/zarnself/templates";
  // Has to come before the windows are built, as each looks for its logo in the templates folder
  // on construction.
  test::EnvVar config("XDG_CONFIG_HOME", (dir / "config").c_str());
  dm = std::make_unique<TDMZarnSelf>(ui, DefaultDMZarnSelfDeps());
  // Built while no template exists, this window gives the height and width that the two later ones
  // are measured against.
  TVisZarnSelf plain(*dm, ui, dir / "zarnself.ini");
  const int ourHeight = plain.ImageLogo->pixmap().height();
  // The second name of the list is taken when the first is missing.
  QImage logo(120, ourHeight + 45, QImage::Format_ARGB32);
  logo.fill(Qt::blue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  logo.save(&buffer, "PNG");
  test::WriteFile(templates + "/zarnexit-logo.png", png.toStdString());
  TVisZarnSelf custom(*dm, ui, dir / "zarnself.ini");
  EXPECT_EQ(custom.ImageLogo->pixmap().size(), logo.size());
  EXPECT_EQ(custom.PicLogo->pixmap().size(), logo.size());
  // The template is 45 pixels higher than our logo, and the minimum height grows by just that
  // difference.
  EXPECT_EQ(custom.minimumHeight(), plain.minimumHeight() + 45);
  // The first name wins; a file that is no picture leaves ours.
  test::WriteFile(templates + "/zarnself-logo.png", "not a picture");
  TVisZarnSelf broken(*dm, ui, dir / "zarnself.ini");
  EXPECT_EQ(broken.ImageLogo->pixmap().height(), ourHeight);
  // The status panel shows our large logo then.
  EXPECT_EQ(broken.PicLogo->pixmap().width(), 2 * plain.ImageLogo->pixmap().width());
  EXPECT_EQ(broken.minimumHeight(), plain.minimumHeight());
}

TEST(PackageDetails, OurPicturesReachTheHandlerWithAndWithoutASum) {
  test::SelfTestApp();
  THtmlView view;
  std::vector<std::string> asked;
  // Answers every source with the same red picture, so a red pixel proves that the handler's bytes
  // were used and not something the view loaded by itself.
  view.OnImageRequest = [&](const std::string& source) {
    asked.push_back(source);
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
  };
  for (const char* src : {"package_icon:ab12", "package_icon:", "file:///etc/hosts"}) {
    // A URL scheme may not contain an underscore, so package_icon: is an unusual case for QUrl.
    // The comparison at the end shows that the text still arrives unchanged.
    QVariant got = view.document()->resource(QTextDocument::ImageResource, QUrl(src));
    EXPECT_EQ(got.value<QImage>().pixelColor(1, 1), QColor(Qt::red)) << src;
  }
  // The view hands every source over as written; the window's handler decides.
  EXPECT_EQ(asked, (std::vector<std::string>{"package_icon:ab12", "package_icon:", "file:///etc/hosts"}));
}

TEST(PackageDetails, SizesDatesAndEscapedPage) {
  // Halves round to the even number: 1536 bytes are 1.5 kB and 2560 are 2.5 kB, and both give 2. A
  // quoted number counts like a plain one, while text with letters and zero give no field.
  struct Row {
    const char* size;
    const char* shown;  // "" : no field
  } rows[] = {{"1536", "2 kB ( 1536 bytes )"}, {"2560", "2 kB ( 2560 bytes )"}, {"\"2048\"", "2 kB ( 2048 bytes )"},
              {"\"12ab\"", ""},                {"0", ""},                      {"-1", "0 kB ( -1 bytes )"}};
  for (const auto& r : rows) {
    Json e = Json::parse(std::string(R"({"installed_size":)") + r.size + "}");
    EnrichPackageEntry(e);
    // Asks contains() first because reading a missing key with [] would add it to the entry.
    EXPECT_EQ(e.contains("installed_size_h") ? e["installed_size_h"].get<std::string>() : "", r.shown) << r.size;
  }
  Json e = Json::parse(R"({"name":"N","description":"<b>x</b><img src=/etc/hosts>","signature_date":"9999-12-31",
    "homepage":"file:///etc/passwd","changelog":"smb://host/x","maturity":"DEV",
    "installed":{"install_status":"OK","version":"1.0"},"version":"2.0"})");
  EnrichPackageEntry(e);
  // The far-off date leaves an empty text, not a missing field: a missing key would read as null
  // and not equal "".
  EXPECT_EQ(e["signature_date_h"], "");
  EXPECT_EQ(e["upgradable"], true);
  std::string page = RenderPackageDetails(e);
  EXPECT_NE(page.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  // The maturity DEV is appended to the name in the page.
  EXPECT_NE(page.find("N (DEV)"), std::string::npos);
  for (const char* link : {"file:///etc/passwd", "smb://host/x", "javascript:alert(1)", "custom://x", "http:///x"})
    EXPECT_FALSE(IsOpenableLink(link)) << link;
  for (const char* link : {"https://example.org/", "http://example.org/x", "mailto:a@example.org"})
    EXPECT_TRUE(IsOpenableLink(link)) << link;
}

}  // namespace
}  // namespace zarn
