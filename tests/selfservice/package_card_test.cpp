// The package card against a recording host: what it shows for each state of
// a package, and the request its buttons send.
#include "selfservice/uFrmPackage.h"

#include <gtest/gtest.h>

#include <QTimeZone>
#include <cstdlib>

#include "selfservice/self_texts.h"
#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

// Gives the card a host without window or service: tests set the plain fields to steer its
// answers, and the vectors keep what the card asked for. Requests are only recorded and never
// answered.
struct RecordingHost : ICardHost {
  TSelfColorConfig theme;
  bool uninstallAllowed = true;
  std::vector<std::string> sent, alerts;
  std::vector<int64_t> cancelled;
  std::vector<std::string> running;
  bool confirm = false;
  int confirmations = 0;
  int listMode = 0;
  const TSelfColorConfig& CardTheme() override { return theme; }
  bool UninstallAllowed() override { return uninstallAllowed; }
  std::string InterfaceLanguage() override { return "en"; }
  int CardListMode() override { return listMode; }
  void SendPackageAction(TFrmPackage&, const std::string& path) override { sent.push_back(path); }
  void CancelTaskId(int64_t id) override { cancelled.push_back(id); }
  void NoteMatchedTask(int64_t) override {}
  void NoteEventId(int64_t) override {}
  void AlertTaskError(int64_t, const std::string& text) override { alerts.push_back(text); }
  // Compares the whole name exactly, so a card has to ask for "chrome.exe" to match an entry of
  // that name.
  bool ProcessRunning(const std::string& exe) override {
    return std::find(running.begin(), running.end(), exe) != running.end();
  }
  // Counts the questions apart from the answer, so a test can tell a refusal from never having
  // been asked.
  bool ConfirmImpactedProcesses(const std::string&) override {
    ++confirmations;
    return confirm;
  }
  QPixmap PackageIcon(const std::string&) override { return NoImagePicture(); }
  QPixmap SectionIcon(int) override { return NoImagePicture(); }
  void CardEntered(TFrmPackage&) override {}
  void OpenDetails(TFrmPackage&) override {}
};

// Each call parses into an object of its own, so two cards or two bindings never share an entry.
// Malformed JSON throws.
TPackageEntry Entry(const std::string& json) { return std::make_shared<Json>(Json::parse(json)); }

struct Shown {
  std::string action;  // caption when visible, "" when hidden
  bool remove;
  std::string removeHint;
};

// isVisibleTo() asks whether a button would be visible if the card were, which works although
// these cards are never shown on screen. The hint is read even when the Remove button is hidden.
Shown ShownOf(TFrmPackage& card) {
  return {card.BtnInstallUpgradeDowngrade->isVisibleTo(&card) ? card.BtnInstallUpgradeDowngrade->text().toStdString()
                                                              : "",
          card.BtnRemove->isVisibleTo(&card), card.BtnRemove->toolTip().toStdString()};
}

// Base classes are constructed before members, and the fixture has a QWidget as member. Creating
// the application in SetUp() would come too late for it.
struct AppFirst {
  AppFirst() { test::SelfTestApp(); }
};

class PackageCard : public ::testing::Test, protected AppFirst {
 protected:
  RecordingHost host;
  // Parent of the cards. They are locals of the tests and so are destroyed before it, which takes
  // them off its child list in time.
  QWidget flow;
};

TEST_F(PackageCard, ShowsTheOneActionThatFitsTheState) {
  const std::string replaced = SelfText(st::SameVersionNotSameUuid);
  // An equal version gives Remove, a lower or higher installed one gives Upgrade or Downgrade
  // instead. An install with status ERROR counts as not installed, even at the same version.
  struct Row {
    const char* what;
    const char* entry;
    bool uninstallAllowed;
    Shown shown;
    std::string installedCaption;
  } rows[] = {
      {"not installed", R"({"package":"a","package_uuid":"u1","version":"1.0-1"})", true, {"Install", false, ""}, ""},
      {"installed, same uuid and version",
       R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"u1","version":"1.0-1"}})",
       true, {"", true, ""}, "Installed"},
      {"installed lower, same uuid",
       R"({"package":"a","package_uuid":"u2","version":"1.2-1","installed":{"install_status":"OK","package_uuid":"u2","version":"1.0-1"}})",
       true, {"Upgrade", false, ""}, ""},
      {"installed higher, same uuid",
       R"({"package":"a","package_uuid":"u2","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"u2","version":"1.2-1"}})",
       true, {"Downgrade", false, ""}, ""},
      {"installed under another uuid, same version",
       R"({"package":"a","package_uuid":"u3","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"old","version":"1.0-1"}})",
       true, {"", true, replaced}, ""},
      {"uninstall not allowed",
       R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"u1","version":"1.0-1"}})",
       false, {"", false, ""}, ""},
      {"failed install",
       R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"ERROR","package_uuid":"u1","version":"1.0-1"}})",
       true, {"Install", false, ""}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Set before SetPackage(), since the card asks for this permission when it works out its
    // buttons.
    host.uninstallAllowed = r.uninstallAllowed;
    // A new card for each row, so no caption or hint of the previous state can be left over.
    TFrmPackage card(&flow, "c", host);
    card.SetPackage(Entry(r.entry));
    Shown s = ShownOf(card);
    EXPECT_EQ(s.action, r.shown.action);
    EXPECT_EQ(s.remove, r.shown.remove);
    EXPECT_EQ(s.removeHint, r.shown.removeHint);
    // Checked separately because this caption sits on a hidden button, where ShownOf() reports an
    // empty action.
    if (!r.installedCaption.empty()) {
      EXPECT_EQ(card.BtnInstallUpgradeDowngrade->text().toStdString(), r.installedCaption);
    }
  }
}

TEST_F(PackageCard, ClicksSendTheRequestOfTheAction) {
  // The uuid travels in encoded braces, %7Bu1%7D for {u1}. The plain name is used only for
  // removing a package installed under another uuid.
  struct Row {
    const char* what;
    const char* entry;
    bool remove;  // click Remove instead of the action button
    bool uninstallAllowed;
    std::string path;  // "" : nothing sent
  } rows[] = {
      {"install", R"({"package":"a","package_uuid":"u1","version":"1.0-1"})", false, true,
       "install.json?package=%7Bu1%7D&force=0&notify_server_on_finish=1"},
      // A failed install left the same version behind: the click installs, never removes.
      {"failed install, same version",
       R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"ERROR","package_uuid":"u1","version":"1.0-1"}})",
       false, true, "install.json?package=%7Bu1%7D&force=0&notify_server_on_finish=1"},
      {"upgrade",
       R"({"package":"a","package_uuid":"u2","version":"1.2-1","installed":{"install_status":"OK","package_uuid":"u2","version":"1.0-1"}})",
       false, true, "install.json?package=%7Bu2%7D&force=0&notify_server_on_finish=1"},
      {"remove", R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"u1","version":"1.0-1"}})",
       true, true, "remove.json?package=%7Bu1%7D&force=0&notify_server_on_finish=1"},
      // Replaced under another uuid: removed by its name, which stays one query value.
      {"remove by name",
       R"({"package":"evil&force=1#","package_uuid":"u3","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"old","version":"1.0-1"}})",
       true, true, "remove.json?package=evil%26force%3D1%23&force=0&notify_server_on_finish=1"},
      {"remove not allowed",
       R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"u1","version":"1.0-1"}})",
       true, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    host.sent.clear();
    host.uninstallAllowed = r.uninstallAllowed;
    TFrmPackage card(&flow, "c", host);
    card.SetPackage(Entry(r.entry));
    // The remove action is called directly, not through its button, so in the row without
    // permission the refusal has to come from the action itself.
    if (r.remove) card.ActRemovePackage();
    else card.BtnInstallUpgradeDowngrade->click();
    if (r.path.empty()) {
      EXPECT_TRUE(host.sent.empty());
    } else {
      // Compares the whole list, so a second request from the same click would fail as well.
      EXPECT_EQ(host.sent, std::vector<std::string>{r.path});
    }
  }
}

// A card is reused for other packages, so what it last did must not decide its next click: after a
// removal of "a", the click on "b" has to install.
TEST_F(PackageCard, ACardThatRemovedAndIsReboundUpgrades) {
  TFrmPackage card(&flow, "c", host);
  card.SetPackage(Entry(
      R"({"package":"a","package_uuid":"u1","version":"1.0-1","installed":{"install_status":"OK","package_uuid":"u1","version":"1.0-1"}})"));
  card.ActRemovePackage();
  // The recording host never reports back, so the test hands the card the outcome itself, here an
  // empty one.
  card.OnActionTriggered(std::nullopt);
  card.SetPackage(Entry(
      R"({"package":"b","package_uuid":"u9","version":"2.0-1","installed":{"install_status":"OK","package_uuid":"u9","version":"1.0-1"}})"));
  ASSERT_EQ(ShownOf(card).action, "Upgrade");
  card.BtnInstallUpgradeDowngrade->click();
  // The first request is the removal of u1, which makes the upgrade of u9 the second.
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[1], "install.json?package=%7Bu9%7D&force=0&notify_server_on_finish=1");
}

// The list "firefox, chrome ," yields names with blanks around them and an empty last piece. Only
// chrome runs, as "chrome.exe", so the question appears only if the name was trimmed and got its
// ending.
TEST_F(PackageCard, ImpactedProcessesAreTrimmedAndAskedAbout) {
  host.running = {"chrome.exe"};
  TFrmPackage card(&flow, "c", host);
  card.SetPackage(Entry(R"({"package":"a","package_uuid":"u1","version":"1","impacted_process":"firefox, chrome ,"})"));
  host.confirm = false;
  card.BtnInstallUpgradeDowngrade->click();
  // One question for the click, and a refusal sends nothing. The click after it asks anew instead
  // of remembering the answer.
  EXPECT_EQ(host.confirmations, 1);
  EXPECT_TRUE(host.sent.empty());
  host.confirm = true;
  card.BtnInstallUpgradeDowngrade->click();
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(PackageCard, TextsOfTheCard) {
  TFrmPackage card(&flow, "c", host);
  std::string longText(199, 'x');
  longText = "\xC3\xA9" + longText;  // 200 characters, the first two bytes long
  card.SetPackage(Entry(R"({"package":"jyn-a","package_uuid":"u1","version":"1.2-3","maturity":"DEV","locale":"de",)"
                        R"("description":")" +
                        longText + R"(","name":"<b>A</b>"})"));
  // The cut counts characters, not bytes: 181 bytes are the two-byte first letter and 179 x,
  // together 180 characters, so the letter is neither split nor counted twice.
  EXPECT_EQ(card.LabDescription->text().toStdString(), longText.substr(0, 181) + "...");
  EXPECT_EQ(card.LabVersion->text().toStdString(), "1.2-3 (DEV) (de)");
  EXPECT_EQ(card.Title(), "<b>A</b>");
  // A label left to guess the format would render the tags in the name; as plain text they are
  // displayed as they are.
  EXPECT_EQ(card.LabPackageName->textFormat(), Qt::PlainText);
  // Maturity PROD and a locale equal to the interface language add nothing, while DEV and "de"
  // above each get their brackets.
  EXPECT_EQ(CardVersionLabel(Json::parse(R"({"version":"1","maturity":"PROD","locale":"en"})"), "en"), "1");
}

// The two names differ on purpose: the title tells whether the second SetPackage() was applied or
// skipped. Skipping takes the same uuid and the same installed state, and even an empty
// "installed" object counts as a change of state.
TEST_F(PackageCard, RebindingKeepsOnlyTheSamePackageInTheSameState) {
  struct Row {
    const char *first, *second, *shown;
  } rows[] = {
      {R"({"name":"A"})", R"({"name":"B"})", "B"},  // no uuid: never the same
      {R"({"name":"A","package_uuid":"u"})", R"({"name":"B","package_uuid":"u"})", "A"},
      {R"({"name":"A","package_uuid":"u"})", R"({"name":"B","package_uuid":"u","installed":{}})", "B"},
      {R"({"name":"A","package_uuid":"u"})", R"({"name":"B","package_uuid":"v"})", "B"},
  };
  for (const auto& r : rows) {
    TFrmPackage card(&flow, "c", host);
    card.SetPackage(Entry(r.first));
    card.SetPackage(Entry(r.second));
    EXPECT_EQ(card.Title(), r.shown) << r.second;
  }
}

// What a card shows and keeps, for comparing two cards.
std::string ViewOf(TFrmPackage& card) {
  std::string out;
  // One digit per widget in this order, so a card with nothing but its action button visible
  // begins with 00001.
  for (QWidget* w : std::initializer_list<QWidget*>{card.TextWaitInstall, card.ProgressBarInstall, card.BtnCancel,
                                                    card.BtnRemove, card.BtnInstallUpgradeDowngrade})
    out += w->isVisibleTo(&card) ? '1' : '0';
  out += "|" + card.TextWaitInstall->text().toStdString() + "|" + card.BtnInstallUpgradeDowngrade->text().toStdString();
  const QProgressBar* bar = card.ProgressBarInstall;
  // The range is part of the text, such as 0-100:40, because two bars with the same value can
  // still look different.
  out += "|" + std::to_string(bar->minimum()) + "-" + std::to_string(bar->maximum()) + ":" +
         std::to_string(bar->value());
  // The task id is not visible but decides which later events the card follows, so it has to agree
  // too.
  out += "|" + card.Title() + "|" + card.LabDescription->text().toStdString() + "|" + std::to_string(card.TaskId);
  return out;
}

// Applies each sequence to two cards, one of which holds back its layout until the end. Whatever
// is skipped on the way, the held card must finish with the same look and the same task as the
// other.
TEST_F(PackageCard, AHeldCardEndsAsOneThatShowedEachChange) {
  // The dates text is pasted in behind the progress, so it must be empty or start with a comma. It
  // decides the state that the task is in.
  auto task = [](int id, const char* cls, const char* dates, int progress) {
    return Json::parse(std::string(R"({"id":)") + std::to_string(id) + R"(,"classname":")" + cls +
                       R"(","packagenames":["{u1}"],"description":"step )" + std::to_string(id) + R"(","progress":)" +
                       std::to_string(progress) + dates + "}");
  };
  // The state follows from the fields present: no start date is pending, a start date is running,
  // and a finish date is done or failed depending on whether the errors list is empty. Canceled is
  // told by the log alone.
  const char* pending = "";
  const char* running = R"(,"start_date":"s")";
  const char* done = R"(,"start_date":"s","finish_date":"f","result":{"errors":[]})";
  const char* failed = R"(,"start_date":"s","finish_date":"f","result":{"errors":["e"]})";
  const char* canceled = R"(,"logs":"canceled")";
  // The id given is that of the event; the task inside is always 9, so the events of a sequence
  // belong to one task even where the class changes.
  auto event = [](int id, const char* type, const char* cls, int progress) {
    return Json::parse(std::string(R"({"id":)") + std::to_string(id) + R"(,"event_type":")" + type +
                       R"(","data":{"id":9,"classname":")" + cls + R"(","packagenames":["{u1}"],"description":"ev",)" +
                       R"("progress":)" + std::to_string(progress) + "}}");
  };
  // The sequences end in different ways: done, failed after another task's removal, canceled while
  // pending, an error after a download, and finished. In each of them a later step has to undo
  // something an earlier one showed.
  const std::vector<std::vector<Json>> sequences = {
      {task(1, "ZarnPackageInstall", pending, 0), task(2, "ZarnPackageInstall", running, 40),
       task(2, "ZarnPackageInstall", done, 100)},
      {task(3, "ZarnPackageRemove", running, 10), task(4, "ZarnPackageInstall", failed, 0)},
      {task(5, "ZarnPackageInstall", pending, 0), task(5, "ZarnPackageInstall", canceled, 0)},
      {event(1, "TASK_START", "ZarnPackageDownload", 5), event(2, "TASK_STATUS", "ZarnPackageDownload", 50),
       event(3, "TASK_ERROR", "ZarnPackageInstall", 0)},
      {event(4, "TASK_START", "ZarnPackageInstall", 5), event(5, "TASK_FINISH", "ZarnPackageInstall", 100)},
  };
  const char* entry = R"({"package":"a","name":"A","package_uuid":"u1","version":"1.0-1","description":"d"})";
  for (size_t n = 0; n < sequences.size(); ++n) {
    TFrmPackage direct(&flow, "d", host), held(&flow, "h", host);
    direct.SetPackage(Entry(entry));
    held.SetPackage(Entry(entry));
    // Picks the reader by the presence of event_type. Each card gets a freshly read item, so
    // neither can see changes the other made to it.
    auto apply = [](TFrmPackage& card, const Json& item) {
      if (item.contains("event_type")) {
        TFeedEvent ev;
        ASSERT_TRUE(ReadFeedEvent(item, ev));
        card.ApplyEvent(ev);
      } else {
        TFeedTask t;
        ASSERT_TRUE(ReadFeedTask(item, t));
        card.ApplyTaskStatus(t);
      }
    };
    // The hold starts after the first binding, so both cards set out from the same complete look.
    held.HoldLayout(true);
    for (const Json& item : sequences[n]) {
      apply(direct, item);
      apply(held, item);
    }
    // Letting go brings the held card up to date, so the views may be compared only from here on.
    held.HoldLayout(false);
    EXPECT_EQ(ViewOf(held), ViewOf(direct)) << "sequence " << n;
  }
}

// The break comes one word after the word that passes the limit. With 51 a's the b still joins
// them and c starts the next line; with 50, it is b that passes fifty, so c stays.
TEST(CardTexts, WrapTextClosesLinesAfterFiftyCharacters) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"nospace", "nospace"},
      {"", ""},
      {"a b c", "a b c"},
      {std::string(51, 'a') + " b c", std::string(51, 'a') + " b\r\nc"},
      {std::string(50, 'a') + " b c", std::string(50, 'a') + " b c"},
      // 51 two-byte characters count 51, not 102.
      {std::string(50, 'a') + " \xC3\xA9" + " b", std::string(50, 'a') + " \xC3\xA9 b"},
  };
  for (const auto& r : rows) EXPECT_EQ(WrapText(r.in), r.out) << r.in;
}

TEST(CardTexts, DisplayDateTextShowsUtcAsLocalTime) {
  test::SelfTestApp();
  const char* old = std::getenv("TZ");
  // A copy, since the pointer from getenv() may not survive the setenv() below.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Paris", 1);
  // Makes the C library take over the changed TZ, which it may otherwise have cached.
  tzset();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  // Paris is one hour ahead of UTC in December, so 10:00 becomes 11:00 and 23:00 becomes midnight
  // of the next day, which drops the time. The 9999 dates and blanks give an empty text, and what
  // cannot be parsed comes back unchanged.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"2024-12-19T10:00:00", "19/12/2024 11:00:00"},
      {"2024-12-18T23:00:00", "19/12/2024"},  // local midnight: no time
      {"9999-12-31T00:00:00", ""},
      {"31/12/9999", ""},
      {"  ", ""},
      {"not a date", "not a date"},
      {"2024-12-19Tbad", "2024-12-19Tbad"},
  };
  for (const auto& r : rows) EXPECT_EQ(DisplayDateText(r.in), r.out) << r.in;
  // Locale and time zone belong to the whole process and would otherwise carry over into later
  // tests.
  QLocale::setDefault(QLocale::c());
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // Needed a second time, after the variable is restored, or the library could go on with Paris
  // time.
  tzset();
}

}  // namespace
}  // namespace zarn
