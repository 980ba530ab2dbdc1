/*
 * Builds the find dialog and hands the typed text to a callback that does the searching. The
 * callback's answer decides whether the dialog closes, so a failed search leaves it open for
 * another try.
 */
#include "gridwidget/so_dialogs.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gridwidget/grid_ui.h"

namespace zarn {

namespace {
QString T(const char* id) { return QString::fromStdString(SOGridText(id)); }
}  // namespace

TSOFindDialog::TSOFindDialog(QWidget* parent, std::function<bool(const std::string&, bool)> onFind)
    : QDialog(parent), onFind_(std::move(onFind)) {
  setObjectName("TSOFindDialog");
  setWindowTitle(T("gsconst_finddialog"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(T("gsconst_findwhat"), this));
  FindEdit = new QLineEdit(this);
  FindEdit->setObjectName("FindEdit");
  row->addWidget(FindEdit, 1);
  layout->addLayout(row);
  WholeWordCheck = new QCheckBox(T("gsconst_findwholeword"), this);
  WholeWordCheck->setObjectName("WholeWordCheck");
  layout->addWidget(WholeWordCheck);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  FindButton = new QPushButton(T("gsconst_findbutton"), this);
  FindButton->setObjectName("FindButton");
  // Enter in the text box therefore presses Find.
  FindButton->setDefault(true);
  CancelButton = new QPushButton(T("gsconst_cancelbutton"), this);
  CancelButton->setObjectName("CancelButton");
  buttons->addWidget(FindButton);
  buttons->addWidget(CancelButton);
  layout->addLayout(buttons);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  connect(FindButton, &QPushButton::clicked, this, [this] {
    // An empty text is ignored: no search runs and the dialog stays open.
    if (FindEdit->text().isEmpty()) return;
    // The callback runs while the dialog is still open, so a message it shows appears over the
    // dialog. A missing callback counts as not found.
    if (onFind_ && onFind_(FindEdit->text().toStdString(), WholeWordCheck->isChecked())) accept();
  });
}

}  // namespace zarn
