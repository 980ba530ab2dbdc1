// TVisSettings, the settings dialog: the interface language and the change of
// user. The language list and the code of a chosen item are plain rules.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <functional>
#include <string>
#include <vector>

class QPushButton;

namespace zarn {

// "English [en]", "French [fr]", then "[code]" for each "<app>.<code>.po" of
// the folder (any case; "fr" and empty codes add nothing), sorted.
std::vector<std::string> LanguageItems(const std::string& languagesFolder, const std::string& appName);
// The text between the first "[" and the first "]" after it; "" when missing.
std::string LanguageCodeOfItem(const std::string& item);

class TVisSettings : public QDialog {
 public:
  // The languages folder, the code to select and the current user's name.
  TVisSettings(QWidget* owner, const std::string& languagesFolder, const std::string& appName,
               const std::string& languageCode, const std::string& userName);
  // The change of user (the data module's Login): the new name, "" when it failed.
  std::function<std::string()> OnChangeUser;
  bool UserChanged = false;
  QLabel* LabUser;
  QLabel* LabUserCaption;
  QPushButton* BtnChangeUser;
  QLabel* Language;
  QComboBox* ComboBoxLang;
  QPushButton* BitBtnOk;
  QPushButton* BitBtnCancel;

 protected:
  void done(int result) override;
  void showEvent(QShowEvent* event) override;
};

}  // namespace zarn
