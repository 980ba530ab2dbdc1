// zarnself-probe: the real ZarnSelfMain with a scripted user interface, for
// tests run as a process. Options besides the program's own:
//   --probe-print              after the first list: list mode, page label, card titles, status
//   --probe-print-theme        the theme's values after the data module loaded it, then exit
//   --probe-screenshot FILE    a PNG of the main window after the first list
//   --probe-prompter=cancel|login:USER:PASSWORD   answers of the sign-in dialog
//   --probe-click TITLE:BUTTON  after the first list, clicks the card's button (its caption)
//   --probe-print-card TITLE   prints the card: after the list refetched that a click's task
//                              ends with when there was a click, else after the first list
//   --probe-show-tasks         opens the task dialog before anything else happens
//   --probe-focus-card TITLE   gives the card's title the focus
//   --probe-open-details TITLE opens the card's details page (its HTML is printed)
//   --probe-click-links        clicks every link of the details pages opened
//   --probe-open-settings      opens the settings dialog
//   with --probe-screenshot FILE, the dialogs opened go to FILE.tasks.png, .details.png, .settings.png
//   --probe-wait MS            runs MS milliseconds more before ending (0: end at once)
//   --probe-page-away N        after the first list, to the next page and back N times
//   --probe-wait-icons N       ends (screenshot first) once N package icons are loaded
//   --probe-watch FILE         after the first list, appends "<ms> cards=<n> status=<text>" to FILE
//                              at each change, and runs until the file FILE.stop exists
// Every box and dialog is printed on standard output.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "platform/cmdline.h"
#include "selfservice/theme_config.h"
#include "selfservice/jyn.ui.modernpanel.h"
#include "selfservice/uDMZarnSelf.h"
#include "selfservice/uVisHtmlViewer.h"
#include "selfservice/uVisZarnSelf.h"
#include "selfservice/uvistask.h"
#include <QDesktopServices>
#include <QRegularExpression>
#include <QUrl>
#include "selfservice/zarnself_main.h"
#include "selfservice/zarnself_options.h"

namespace {

using namespace zarn;

struct TProbeOptions {
  bool print = false, printTheme = false, showTasks = false, clickLinks = false, openSettings = false;
  std::string screenshot, prompter = "cancel", click, printCard, focusCard, openDetails;
  int waitMs = 0, pageAway = 0, waitIcons = 0;
  std::string watch;
};

TProbeOptions ReadProbeOptions(const std::vector<std::string>& rest) {
  TProbeOptions o;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--probe-print") o.print = true;
    else if (a == "--probe-print-theme") o.printTheme = true;
    else if (a == "--probe-screenshot" && i + 1 < rest.size()) o.screenshot = rest[++i];
    else if (a.rfind("--probe-screenshot=", 0) == 0) o.screenshot = a.substr(19);
    else if (a.rfind("--probe-prompter=", 0) == 0) o.prompter = a.substr(17);
    else if (a == "--probe-click" && i + 1 < rest.size()) o.click = rest[++i];
    else if (a == "--probe-print-card" && i + 1 < rest.size()) o.printCard = rest[++i];
    else if (a == "--probe-focus-card" && i + 1 < rest.size()) o.focusCard = rest[++i];
    else if (a == "--probe-open-details" && i + 1 < rest.size()) o.openDetails = rest[++i];
    else if (a == "--probe-wait" && i + 1 < rest.size()) o.waitMs = std::atoi(rest[++i].c_str());
    else if (a == "--probe-show-tasks") o.showTasks = true;
    else if (a == "--probe-page-away" && i + 1 < rest.size()) o.pageAway = std::atoi(rest[++i].c_str());
    else if (a == "--probe-wait-icons" && i + 1 < rest.size()) o.waitIcons = std::atoi(rest[++i].c_str());
    else if (a == "--probe-watch" && i + 1 < rest.size()) o.watch = rest[++i];
    else if (a == "--probe-click-links") o.clickLinks = true;
    else if (a == "--probe-open-settings") o.openSettings = true;
  }
  return o;
}

class TProbeUI : public ISelfUI {
 public:
  explicit TProbeUI(std::string prompter) : prompter_(std::move(prompter)) {}
  bool clickLinks = false;
  std::string shotBase;  // dialogs are saved as <base>.<name>.png
  void Shot(QWidget& w, const std::string& name) {
    if (shotBase.empty()) return;
    w.show();
    QApplication::processEvents();
    if (!w.grab().save(QString::fromStdString(shotBase + "." + name + ".png"))) std::cerr << "not saved" << std::endl;
  }
  void ShowMessage(const std::string& text) override { Say("BOX message: " + text); }
  TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) override {
    Say("BOX question: " + caption + ": " + text);
    return TSOAnswer::Cancel;
  }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog& dialog) override {
    auto* viewer = dynamic_cast<TVisHtmlViewer*>(&dialog);
    if (!viewer) {
      Say("DIALOG " + dialog.windowTitle().toStdString());
      Shot(dialog, "settings");
      return 0;
    }
    Say("DETAILS " + viewer->HtmlText);
    Shot(dialog, "details");
    if (clickLinks) {
      QRegularExpression href("href=\"([^\"]*)\"");
      auto it = href.globalMatch(QString::fromStdString(viewer->HtmlText));
      while (it.hasNext()) {
        QString link = it.next().captured(1);
        // The page's own escapes, as the view reads them.
        link.replace("&amp;", "&");
        if (viewer->OnHotSpotClick) viewer->OnHotSpotClick(link.toStdString());
      }
    }
    return 0;
  }
  void ShowErrorBox(const std::string& text) override { Say("BOX error: " + text); }
  bool SignIn(TSignInRequest& r) override {
    Say("DIALOG Sign in: user=" + r.user + " warning=" + r.warning);
    if (prompter_.rfind("login:", 0) != 0) return false;
    std::string rest = prompter_.substr(6);
    size_t colon = rest.find(':');
    r.user = rest.substr(0, colon);
    r.password = colon == std::string::npos ? "" : rest.substr(colon + 1);
    return true;
  }
  void OpenUrl(const std::string& url) override { Say("OPEN " + url); }
  void RequestTerminate(int exitCode) override {
    if (terminating_) return;
    terminating_ = true;
    exitCode_ = exitCode;
    Say("TERMINATE " + std::to_string(exitCode));
    QTimer::singleShot(0, qApp, [exitCode] { QCoreApplication::exit(exitCode); });
  }
  bool Terminating() const override { return terminating_; }
  int ExitCode() const { return exitCode_; }
  static void Say(const std::string& line) { std::cout << line << std::endl; }

 private:
  std::string prompter_;
  bool terminating_ = false;
  int exitCode_ = 0;
};

std::string Hex(TColor c) {
  char buf[16];
  TColor rgb = c & 0xFFFFFF;
  if ((c & 0xFF000000u) == kSystemColorFlag) {
    std::snprintf(buf, sizeof buf, "system:%u", c & 0xFFFFFFu);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
  return buf;
}

void PrintTheme(TSelfColorConfig& theme) {
  TThemeFieldVisitor v;
  v.text = [](const std::string& k, std::string& x) { std::cout << k << " " << x << "\n"; };
  v.color = [](const std::string& k, TColor& x) { std::cout << k << " " << Hex(x) << "\n"; };
  v.integer = [](const std::string& k, int32_t& x) { std::cout << k << " " << x << "\n"; };
  v.boolean = [](const std::string& k, bool& x) { std::cout << k << " " << (x ? "true" : "false") << "\n"; };
  VisitThemeFields(theme, v);
  std::cout.flush();
}

TFrmPackage* FindCard(TVisZarnSelf& w, const std::string& title) {
  for (const auto& c : w.Cards())
    if (c->Widget()->isVisibleTo(w.FlowPackages) && c->Title() == title) return dynamic_cast<TFrmPackage*>(c.get());
  return nullptr;
}

void PrintCard(TVisZarnSelf& w, const std::string& title) {
  TFrmPackage* c = FindCard(w, title);
  if (!c) {
    std::cout << "CARD " << title << " not shown" << std::endl;
    return;
  }
  auto shown = [c](QWidget* b) { return b->isVisibleTo(c) ? "shown" : "hidden"; };
  std::cout << "CARD " << title << " action=" << c->BtnInstallUpgradeDowngrade->text().toStdString() << " ("
            << shown(c->BtnInstallUpgradeDowngrade) << ") remove=" << shown(c->BtnRemove)
            << " cancel=" << shown(c->BtnCancel) << " icon=" << c->IconSource
            << " description=" << c->LabDescription->text().toStdString() << std::endl;
}

// Every 100 ms: the shown cards and the status, appended to the file when they
// changed; ends the run once FILE.stop exists.
void Watch(TVisZarnSelf& w, TProbeUI& ui, const std::string& file) {
  auto* timer = new QTimer(&w);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  auto last = std::make_shared<std::string>();
  QObject::connect(timer, &QTimer::timeout, &w, [&w, &ui, file, timer, clock, last] {
    std::string state =
        "cards=" + std::to_string(w.ShownTitles().size()) + " status=" + w.StatusText();
    if (state != *last) {
      *last = state;
      std::ofstream(file, std::ios::app) << clock->elapsed() << " " << state << std::endl;
    }
    if (QFile::exists(QString::fromStdString(file + ".stop"))) {
      timer->stop();
      ui.RequestTerminate(0);
    }
  });
  timer->start(100);
}

}  // namespace

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  TProbeOptions probe = ReadProbeOptions(ParseZarnSelfOptions(zarn::platform::CommandLineArgs()).rest);
  TProbeUI ui(probe.prompter);
  ui.clickLinks = probe.clickLinks;
  if (!probe.screenshot.empty()) ui.shotBase = probe.screenshot;
  TZarnSelfMainHooks hooks;
  hooks.ui = &ui;
  hooks.exitCode = [&ui] { return ui.ExitCode(); };
  hooks.onDataModule = [&](TDMZarnSelf& dm) {
    if (!probe.printTheme) return false;
    PrintTheme(dm.GetColorConfig());
    return true;
  };
  hooks.onMainWindow = [&](TVisZarnSelf& window, TDMZarnSelf&) {
    auto* w = &window;
    if (probe.showTasks) w->ActShowTaskBar->trigger();
    bool cards = !probe.click.empty() || !probe.printCard.empty() || !probe.focusCard.empty() ||
                 !probe.openDetails.empty() || probe.openSettings || probe.pageAway > 0 || probe.waitIcons > 0 ||
                 !probe.watch.empty();
    if (!probe.print && probe.screenshot.empty() && !cards) return;
    auto finish = [w, &probe, &ui] {
      // The screenshot waits for the page's paint.
      QTimer::singleShot(std::max(100, probe.waitMs), w, [w, &probe, &ui] {
        if (!probe.screenshot.empty() && !w->grab().save(QString::fromStdString(probe.screenshot)))
          std::cerr << "screenshot not saved" << std::endl;
        if (w->VisTask()) ui.Shot(*w->VisTask(), "tasks");
        ui.RequestTerminate(0);
      });
    };
    QObject::connect(w, &TVisZarnSelf::PackagesReloaded, w, [w, &probe, finish] {
      static bool done = false;
      if (done || probe.click.empty()) return;
      done = true;
      if (!probe.printCard.empty()) PrintCard(*w, probe.printCard);
      finish();
    });
    QObject::connect(w, &TVisZarnSelf::SearchShown, w, [w, &probe, &ui, finish] {
      static bool done = false;
      if (done) return;
      done = true;
      if (probe.print) {
        std::cout << "List mode : " << w->ListMode() << "\n";
        std::cout << (w->PageFrameVisible() ? w->PageLabelText() : std::string("Page : none")) << "\n";
        for (const auto& t : w->ShownTitles()) std::cout << "Card : " << t << "\n";
        std::cout << "Status : " << w->StatusText() << "\n";
        std::cout << "Menu : " << w->LabelHome->text().toStdString() << "\n";
        std::cout.flush();
      }
      if (!probe.focusCard.empty()) {
        if (TFrmPackage* c = FindCard(*w, probe.focusCard)) {
          w->activateWindow();
          c->LabPackageName->setFocus(Qt::TabFocusReason);
          // Without a window manager the window may never be active: enter the card still.
          if (QApplication::focusWidget() != c->LabPackageName) {
            try {
              c->FrameEnter();
            } catch (const std::exception& e) {
              std::cout << "FOCUS " << e.what() << std::endl;
            }
          }
        }
      }
      if (probe.openSettings) w->ShowSettingsDialog();
      if (!probe.openDetails.empty()) {
        if (TFrmPackage* c = FindCard(*w, probe.openDetails)) w->OpenDetails(*c);
      }
      if (!probe.click.empty()) {
        size_t colon = probe.click.rfind(':');
        std::string title = probe.click.substr(0, colon), button = colon == std::string::npos ? "" : probe.click.substr(colon + 1);
        TFrmPackage* c = FindCard(*w, title);
        bool clicked = false;
        if (c)
          for (TJynModernButton* b : {c->BtnInstallUpgradeDowngrade, c->BtnRemove, c->BtnCancel})
            if (b->isVisibleTo(c) && b->text().toStdString() == button) {
              b->click();
              clicked = true;
              break;
            }
        std::cout << "CLICK " << probe.click << (clicked ? " done" : " not found") << std::endl;
        if (!clicked) ui.RequestTerminate(1);
        return;  // the refetch after the task prints and ends
      }
      for (int i = 0; i < probe.pageAway; ++i) {
        w->NextPage();
        w->PrevPage();
      }
      // Back at the page's first cards (the way back shows its last ones).
      if (probe.pageAway > 0) w->ScrollBoxPackages->verticalScrollBar()->setValue(0);
      if (!probe.watch.empty()) {
        Watch(*w, ui, probe.watch);
        return;
      }
      if (probe.waitIcons > 0) {
        auto* timer = new QTimer(w);
        QObject::connect(timer, &QTimer::timeout, w, [w, &probe, timer, finish] {
          if (w->IconListCount() < static_cast<size_t>(probe.waitIcons)) return;
          timer->stop();
          std::cout << "ICONS " << w->IconListCount() << std::endl;
          if (!probe.printCard.empty()) PrintCard(*w, probe.printCard);
          finish();
        });
        timer->start(100);
        return;
      }
      if (!probe.printCard.empty()) PrintCard(*w, probe.printCard);
      finish();
    });
  };
  return ZarnSelfMain(argc, argv, hooks);
}

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
