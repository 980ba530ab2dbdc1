/*
 * Lists the languages found as translation files and lets the user pick one or switch user.
 * LanguageItems makes the combo texts, and LanguageCodeOfItem turns a chosen text back into its
 * code, so both depend on the bracketed form. A successful change of user sets UserChanged and
 * closes the dialog, and done then reports acceptance.
 */
#include "selfservice/uVisSettings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/jynstrings.h"
#include "platform/file_system.h"
#include "selfservice/self_texts.h"

namespace zarn {

std::vector<std::string> LanguageItems(const std::string& languagesFolder, const std::string& appName) {
  std::vector<std::string> items = {"English [en]", "French [fr]"};
  std::vector<platform::FolderEntry> entries;
  // When the folder cannot be listed, the two built-in languages remain.
  if (platform::ListFolder(languagesFolder, entries)) {
    const std::string prefix = LowerCase(appName) + ".";
    for (const auto& e : entries) {
      const std::string lower = LowerCase(e.name);
      // The length test demands at least one character between prefix and extension. For app
      // "zarnself" the prefix has 9 characters, so "zarnself.po" (11) is skipped and
      // "zarnself.de.po" (14) passes.
      if (lower.size() <= prefix.size() + 3 || lower.rfind(prefix, 0) != 0 ||
          lower.compare(lower.size() - 3, 3, ".po") != 0)
        continue;
      std::string stem = e.name.substr(0, e.name.size() - 3);
      size_t dot = stem.find('.');
      if (dot == std::string::npos) continue;
      // "zarnself.de" is cut after its first dot, giving "de" and the item "[de]".
      std::string code = TrimControl(stem.substr(dot + 1));
      if (code.empty() || code == "fr") continue;
      std::string item = "[" + code + "]";
      if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
    }
  }
  // Capital letters sort before "[", so "English [en]" comes first and is the fallback at index 0.
  std::sort(items.begin(), items.end());
  return items;
}

// For "French [fr]" the brackets are at 7 and 10, so two characters are taken from position 8:
// "fr".
std::string LanguageCodeOfItem(const std::string& item) {
  size_t open = item.find('[');
  if (open == std::string::npos) return "";
  size_t close = item.find(']', open);
  if (close == std::string::npos) return "";
  return item.substr(open + 1, close - open - 1);
}

TVisSettings::TVisSettings(QWidget* owner, const std::string& languagesFolder, const std::string& appName,
                           const std::string& languageCode, const std::string& userName)
    : QDialog(owner) {
  setObjectName("VisSettings");
  setWindowTitle(QString::fromStdString(SelfText(st::SettingsCaption)));
  setMinimumSize(250, 120);
  auto* box = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  LabUser = new QLabel(QString::fromStdString(SelfText(st::SettingsUser)), this);
  LabUserCaption = new QLabel(QString::fromStdString(userName), this);
  LabUserCaption->setTextFormat(Qt::PlainText);
  BtnChangeUser = new QPushButton(QString::fromStdString(SelfText(st::ChangeUser)), this);
  Language = new QLabel(QString::fromStdString(SelfText(st::LanguageLabel)), this);
  ComboBoxLang = new QComboBox(this);
  ComboBoxLang->setObjectName("ComboBoxLang");
  for (const std::string& item : LanguageItems(languagesFolder, appName))
    ComboBoxLang->addItem(QString::fromStdString(item));
  ComboBoxLang->setCurrentIndex(0);
  // The brackets are part of the search, so "fr" cannot match inside a longer code. An unknown
  // code leaves index 0 selected.
  const QString wanted = QString::fromStdString("[" + languageCode + "]");
  for (int i = 0; i < ComboBoxLang->count(); ++i)
    if (ComboBoxLang->itemText(i).contains(wanted)) {
      ComboBoxLang->setCurrentIndex(i);
      break;
    }
  grid->addWidget(LabUser, 0, 0);
  grid->addWidget(LabUserCaption, 0, 1);
  grid->addWidget(BtnChangeUser, 1, 1);
  grid->addWidget(Language, 2, 0);
  grid->addWidget(ComboBoxLang, 2, 1);
  box->addLayout(grid);
  auto* buttons = new QHBoxLayout();
  BitBtnOk = new QPushButton(QString::fromStdString(SelfText(st::Ok)), this);
  BitBtnCancel = new QPushButton(QString::fromStdString(SelfText(st::Cancel)), this);
  BitBtnOk->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(BitBtnOk);
  buttons->addWidget(BitBtnCancel);
  box->addLayout(buttons);
  connect(BitBtnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(BitBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtnChangeUser, &QPushButton::clicked, this, [this] {
    // An unset hook counts as a failed change: the dialog stays open and the old name stays shown.
    std::string user = OnChangeUser ? OnChangeUser() : "";
    if (user.empty()) return;
    LabUserCaption->setText(QString::fromStdString(user));
    UserChanged = true;
    done(QDialog::Accepted);
  });
}

// Qt's accept and reject both end here, so this one override covers Ok, Cancel and the window's
// close button.
void TVisSettings::done(int result) {
  // A changed user holds whatever button closed the dialog.
  QDialog::done(UserChanged ? QDialog::Accepted : result);
}

void TVisSettings::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ComboBoxLang->setFocus();
}

}  // namespace zarn
