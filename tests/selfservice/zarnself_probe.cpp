// zarnself-probe: the real ZarnSelfMain with a scripted user interface, for
// tests run as a process. Options besides the program's own:
//   --probe-print              after the first list: list mode, page label, card titles, status
//   --probe-print-theme        the theme's values after the data module loaded it, then exit
//   --probe-screenshot FILE    a PNG of the main window after the first list
//   --probe-prompter=cancel|login:USER:PASSWORD   answers of the sign-in dialog
// Every box and dialog is printed on standard output.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <iostream>

#include "platform/cmdline.h"
#include "selfservice/theme_config.h"
#include "selfservice/jyn.ui.modernpanel.h"
#include "selfservice/uDMZarnSelf.h"
#include "selfservice/uVisZarnSelf.h"
#include "selfservice/zarnself_main.h"
#include "selfservice/zarnself_options.h"

namespace {

using namespace zarn;

struct TProbeOptions {
  bool print = false, printTheme = false;
  std::string screenshot, prompter = "cancel";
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
  }
  return o;
}

class TProbeUI : public ISelfUI {
 public:
  explicit TProbeUI(std::string prompter) : prompter_(std::move(prompter)) {}
  void ShowMessage(const std::string& text) override { Say("BOX message: " + text); }
  TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) override {
    Say("BOX question: " + caption + ": " + text);
    return TSOAnswer::Cancel;
  }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog&) override { return 0; }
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

}  // namespace

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  TProbeOptions probe = ReadProbeOptions(ParseZarnSelfOptions(zarn::platform::CommandLineArgs()).rest);
  TProbeUI ui(probe.prompter);
  TZarnSelfMainHooks hooks;
  hooks.ui = &ui;
  hooks.exitCode = [&ui] { return ui.ExitCode(); };
  hooks.onDataModule = [&](TDMZarnSelf& dm) {
    if (!probe.printTheme) return false;
    PrintTheme(dm.GetColorConfig());
    return true;
  };
  hooks.onMainWindow = [&](TVisZarnSelf& window, TDMZarnSelf&) {
    if (!probe.print && probe.screenshot.empty()) return;
    auto* w = &window;
    QObject::connect(w, &TVisZarnSelf::SearchShown, w, [w, &probe, &ui] {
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
      // The screenshot waits for the page's paint.
      QTimer::singleShot(100, w, [w, &probe, &ui] {
        if (!probe.screenshot.empty() && !w->grab().save(QString::fromStdString(probe.screenshot)))
          std::cerr << "screenshot not saved" << std::endl;
        ui.RequestTerminate(0);
      });
    });
  };
  return ZarnSelfMain(argc, argv, hooks);
}

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
