// ZarnSelfMain, the entry of zarnself: the process-wide start-up (agent
// configuration path, logging, base directory, OpenSSL, language), the data
// module, then the main window, the start options, and the event loop.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "gridwidget/qt_adapters.h"
#include "selfservice/self_ui.h"

namespace zarn {

class TDMZarnSelf;
class TVisZarnSelf;

// The user interface of the real program: Qt's boxes and TVisLogin.
class TQtSelfUI : public ISelfUI {
 public:
  void SetParent(QWidget* parent) { parent_ = parent; }
  void ShowMessage(const std::string& text) override;
  TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) override;
  bool InputCombo(const std::string& caption, const std::string& prompt, const std::vector<std::string>& items,
                  std::string& value) override;
  bool PickSaveFile(const std::string& title, const std::string& filter, std::string& fileName,
                    std::string& selectedFilter) override;
  int RunDialog(QDialog& dialog) override;
  void ShowErrorBox(const std::string& text) override;
  bool SignIn(TSignInRequest& request) override;
  void OpenUrl(const std::string& url) override;
  void RequestTerminate(int exitCode) override;
  bool Terminating() const override { return terminating_; }
  int ExitCode() const { return exitCode_; }

 private:
  QPointer<QWidget> parent_;
  bool terminating_ = false;
  int exitCode_ = 0;
};

// What a harness changes in a run (the probe); the program passes none.
struct TZarnSelfMainHooks {
  // Replaces the Qt user interface (kept by the caller).
  ISelfUI* ui = nullptr;
  // After the data module and its theme exist; true ends the run there (exit 0).
  std::function<bool(TDMZarnSelf& dm)> onDataModule;
  // After the main window is made and the start options applied.
  std::function<void(TVisZarnSelf& window, TDMZarnSelf& dm)> onMainWindow;
  // The exit status of a run whose interface is replaced.
  std::function<int()> exitCode;
};

// The command line must be recorded (platform::SetCommandLine) before.
int ZarnSelfMain(int argc, char** argv, const TZarnSelfMainHooks& hooks = {});

}  // namespace zarn
