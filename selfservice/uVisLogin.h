// TVisLogin, the sign-in dialog: user name, masked password, and a warning row
// that shows the last login error.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <string>

#include "selfservice/jyn.ui.modernpanel.h"

namespace zarn {

class TVisLogin : public QDialog {
 public:
  explicit TVisLogin(QWidget* parent = nullptr);
  // Shows the warning row with the text; "" hides it.
  void SetLoginErrorText(const std::string& text);
  std::function<void()> OnLogoClick;

  TClickableImage* LogoLogin;
  QWidget* WarningPanel;
  QLabel* WarningText;
  QLineEdit* EdUsername;
  QLineEdit* EdPassword;
  QPushButton* ButOk;
  QPushButton* ButCancel;

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace zarn
