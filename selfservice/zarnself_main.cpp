/*
 * Takes the self-service program from its command line to its exit status and supplies the Qt side
 * of its user interface. ZarnSelfMain parses the options, prepares process-wide state, creates the
 * QApplication, then the data module and the window, and runs the event loop. Data module and
 * window are given one ISelfUI, either TQtSelfUI or the replacement from the hooks. TQtSelfUI
 * forwards most boxes to a TSOGridQtUI built for that one call on the current parent. A
 * termination request is kept as a flag with its exit code, which SignIn and the end of
 * ZarnSelfMain read.
 */
#include "selfservice/zarnself_main.h"

#include <QApplication>
#include <QDesktopServices>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <iostream>

#include "core/jyninifiles.h"
#include "core/jynlogging.h"
#include "core/log_family.h"
#include "core/format_str.h"
#include "core/zarncommon.h"
#include "crypto/uzarncrypto.h"
#include "platform/cmdline.h"
#include "selfservice/desktop_start.h"
#include "selfservice/self_texts.h"
#include "selfservice/uDMZarnSelf.h"
#include "selfservice/uVisLogin.h"
#include "selfservice/uVisZarnSelf.h"
#include "selfservice/zarnself_options.h"

namespace zarn {

// ---- Qt user interface

void TQtSelfUI::ShowMessage(const std::string& text) { TSOGridQtUI(parent_).ShowMessage(text); }
TSOAnswer TQtSelfUI::AskYesNoCancel(const std::string& caption, const std::string& text) {
  return TSOGridQtUI(parent_).AskYesNoCancel(caption, text);
}
bool TQtSelfUI::InputCombo(const std::string& caption, const std::string& prompt,
                           const std::vector<std::string>& items, std::string& value) {
  return TSOGridQtUI(parent_).InputCombo(caption, prompt, items, value);
}
bool TQtSelfUI::PickSaveFile(const std::string& title, const std::string& filter, std::string& fileName,
                             std::string& selectedFilter) {
  return TSOGridQtUI(parent_).PickSaveFile(title, filter, fileName, selectedFilter);
}
int TQtSelfUI::RunDialog(QDialog& dialog) { return TSOGridQtUI(parent_).RunDialog(dialog); }

void TQtSelfUI::ShowErrorBox(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromStdString(SelfText(st::ErrorCaption)),
                  QString::fromStdString(text), QMessageBox::Close, parent_);
  // Without this Qt guesses the format, and an error text holding markup would be rendered as rich
  // text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TQtSelfUI::SignIn(TSignInRequest& request) {
  // Once termination is requested no login box opens; the caller gets the same false as after a
  // cancel.
  if (terminating_) return false;
  TVisLogin dialog(parent_);
  dialog.EdUsername->setText(QString::fromStdString(request.user));
  dialog.SetLoginErrorText(request.warning);
  // The ini file is read at each click. A read that throws leaves url empty, and OpenUrl then
  // opens nothing.
  dialog.OnLogoClick = [this] {
    std::string url;
    try {
      url = IniReadString(AppIniFilename("zarnself"), "global", "product_url", "");
    } catch (const std::exception&) {
    }
    OpenUrl(url);
  };
  bool ok = dialog.exec() == QDialog::Accepted;
  if (ok) {
    request.user = dialog.EdUsername->text().toStdString();
    request.password = dialog.EdPassword->text().toStdString();
  }
  // The typed password leaves no copy in the dialog.
  dialog.EdPassword->setText(QString(dialog.EdPassword->text().size(), QChar(' ')));
  dialog.EdPassword->clear();
  return ok;
}

void TQtSelfUI::OpenUrl(const std::string& url) {
  QUrl u(QString::fromStdString(url));
  // Other schemes, such as file:, and text without a scheme are dropped silently.
  if (u.isValid() && (u.scheme() == "http" || u.scheme() == "https")) QDesktopServices::openUrl(u);
}

void TQtSelfUI::RequestTerminate(int exitCode) {
  // The first request wins: after RequestTerminate(3), a later RequestTerminate(0) still leaves
  // exit code 3.
  if (terminating_) return;
  terminating_ = true;
  exitCode_ = exitCode;
  // The zero timer defers the exit to the event loop, so the code that asked for it returns first.
  QTimer::singleShot(0, qApp, [exitCode] { QCoreApplication::exit(exitCode); });
}

// ---- Start-up

namespace {

std::string DirOf(const std::string& file) {
  return std::filesystem::path(file).parent_path().string();
}

}  // namespace

int ZarnSelfMain(int argc, char** argv, const TZarnSelfMainHooks& hooks) {
  TZarnSelfOptions options = ParseZarnSelfOptions(platform::CommandLineArgs());
  if (options.help) {
    std::cout << ZarnSelfHelpText();
    return 0;
  }
  // Declared outside the try block so that the handler can tell whether Qt is up, and so that
  // window and data module are destroyed before the application.
  std::unique_ptr<QApplication> app;
  TQtSelfUI qtUI;
  ISelfUI& ui = hooks.ui ? *hooks.ui : static_cast<ISelfUI&>(qtUI);
  try {
    ZarnCommonScope common;
    SetIsConsoleProgram(false);
    if (options.zarngetini) SetZarnIniFilename(*options.zarngetini);
    else SetZarnIniFilename(ZarnIniFilename());
    std::string logWord;
    SetupLoggingFromCmdLine(logWord);
    std::string baseDir = ZarnBaseDir();
    SanitizeProcessPath();
    LoadOpenSSLLibraries(baseDir);
    std::string iniFile = AppIniFilename("zarnself");
    std::string language = SetupSelfLanguage("", options.lang.value_or(""), iniFile, baseDir);
    QLocale::setDefault(QLocale(QString::fromStdString(language)));

    // Qt accepts this policy only before the application object exists.
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    app = std::make_unique<QApplication>(argc, argv);
    TQtMainThreadDispatcher dispatcher;
    InstallDesktopProgram(dispatcher);
    // Locals die in reverse order: window and data module first, then this reset, then the
    // dispatcher itself. This holds for early returns and exceptions too.
    struct TUndoDispatcher {
      ~TUndoDispatcher() { SetMainThreadDispatcher(nullptr); }
    } undo;

    TDMZarnSelf dm(ui, DefaultDMZarnSelfDeps(), options.nokerberos);
    dm.LoadTheme(DirOf(iniFile));
    if (hooks.onDataModule && hooks.onDataModule(dm)) return 0;

    TVisZarnSelf window(dm, ui, iniFile);
    qtUI.SetParent(&window);
    dm.OnLimitedViewChanged = [&window] { window.OnLimitedViewChanged(); };
    // Each call replaces the mode before it, so --list-upgrade together with --list-install starts
    // with lmInstalled.
    window.SetListMode(lmAll);
    if (options.listUpgrade) window.SetListMode(lmUpgradable);
    if (options.listInstall) window.SetListMode(lmInstalled);
    if (options.listNonInstall) window.SetListMode(lmNotInstalled);
    if (options.search) window.EdSearch->setText(QString::fromStdString(*options.search));
    dm.SetLimitedView(options.nvda);
    if (hooks.onMainWindow) hooks.onMainWindow(window, dm);
    window.show();
    // A request made during set-up skips the loop.
    int status = ui.Terminating() ? 0 : app->exec();
    if (hooks.exitCode) status = hooks.exitCode();
    else if (qtUI.Terminating()) status = qtUI.ExitCode();
    SynLog(sllInfo, FormatStr("zarnself terminate exitcode:%", status));
    return status;
  } catch (const std::exception& e) {
    SynLog(sllError, FormatStr("zarnself start-up failed: %", e.what()));
    std::cerr << e.what() << std::endl;
    // Unwinding has already destroyed the window, so the QPointer parent is null and the box
    // stands alone.
    if (app) ui.ShowErrorBox(e.what());
    return 1;
  }
}

}  // namespace zarn
