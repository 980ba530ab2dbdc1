// The Qt forms of the grid's user interface and clipboard.
#pragma once

#include <QPointer>
#include <QWidget>

#include "gridwidget/grid_ui.h"
#include "gridwidget/so_clipboard.h"

namespace zarn {

class TSOGridQtUI : public ISOGridUI {
 public:
  explicit TSOGridQtUI(QWidget* parent) : parent_(parent) {}
  void ShowMessage(const std::string& text) override;
  TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) override;
  bool InputCombo(const std::string& caption, const std::string& prompt, const std::vector<std::string>& items,
                  std::string& value) override;
  bool PickSaveFile(const std::string& filter, std::string& fileName) override;

 private:
  QPointer<QWidget> parent_;
};

class TSOQtClipboard : public ISOClipboard {
 public:
  std::optional<std::string> FormatData(const std::string& mimeType) override;
  std::optional<std::string> Text() override;
  void SetData(const std::string& json, const std::string& text) override;
};

}  // namespace zarn
