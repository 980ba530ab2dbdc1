// The Qt forms of the grid's user interface and clipboard.
#pragma once

#include <QPointer>
#include <QWidget>

#include "gridwidget/grid_ui.h"
#include "gridwidget/so_clipboard.h"

namespace zarn {

// "Label|pattern|Label|pattern" as Qt's "Label;;Label" filter list.
QString SOQtFileFilter(const std::string& filter);

// Each call builds its dialog, runs it modally and returns the answer, so the object keeps nothing
// between calls but the parent widget.
class TSOGridQtUI : public ISOGridUI {
 public:
  explicit TSOGridQtUI(QWidget* parent) : parent_(parent) {}
  void ShowMessage(const std::string& text) override;
  TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) override;
  bool InputCombo(const std::string& caption, const std::string& prompt, const std::vector<std::string>& items,
                  std::string& value) override;
  bool PickSaveFile(const std::string& title, const std::string& filter, std::string& fileName,
                    std::string& selectedFilter) override;
  int RunDialog(QDialog& dialog) override;

 private:
  // Becomes null when the widget is destroyed; dialogs opened later then simply have no parent.
  QPointer<QWidget> parent_;
};

// Holds no state: each call goes to the application's clipboard, so a QGuiApplication must exist.
// SetText replaces JSON put there earlier by SetData.
class TSOQtClipboard : public ISOClipboard {
 public:
  std::optional<std::string> FormatData(const std::string& mimeType) override;
  std::optional<std::string> Text() override;
  void SetData(const std::string& json, const std::string& text) override;
  void SetText(const std::string& text) override;
};

}  // namespace zarn
