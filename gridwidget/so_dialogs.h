// The grid's find dialog: a text, "Whole word", Find and Cancel. It searches
// downward only and closes once a row is found.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace zarn {

class TSOFindDialog : public QDialog {
  Q_OBJECT
 public:
  // onFind(text, wholeWord) -> true when found.
  TSOFindDialog(QWidget* parent, std::function<bool(const std::string&, bool)> onFind);
  QLineEdit* FindEdit;
  QCheckBox* WholeWordCheck;
  QPushButton* FindButton;
  QPushButton* CancelButton;

 private:
  std::function<bool(const std::string&, bool)> onFind_;
};

}  // namespace zarn
