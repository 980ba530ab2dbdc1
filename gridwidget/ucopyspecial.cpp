/*
 * Builds the "Copy Special" dialog in its constructor: two labelled combos, a group with two check
 * boxes, and OK and Cancel. The combos start empty and no entries are added here. OK and Cancel
 * only set the dialog result, so the choices stay in the public controls for the caller to read
 * while the dialog exists.
 */
#include "gridwidget/ucopyspecial.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "gridwidget/grid_ui.h"

namespace zarn {

namespace {
QString T(const char* id) { return QString::fromStdString(SOGridText(id)); }
}  // namespace

TVisCopySpecial::TVisCopySpecial(QWidget* parent) : QDialog(parent) {
  setObjectName("TVisCopySpecial");
  setWindowTitle(T("gsconst_copyspecialcaption"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  FormatCombo = new QComboBox(this);
  // Object names repeat the member names, so a control can be found by name from outside the
  // class.
  FormatCombo->setObjectName("FormatCombo");
  SelectionCombo = new QComboBox(this);
  SelectionCombo->setObjectName("SelectionCombo");
  form->addRow(T("gsconst_copyspecialformatlabel"), FormatCombo);
  form->addRow(T("gsconst_copyspecialrows"), SelectionCombo);
  layout->addLayout(form);
  auto* group = new QGroupBox(T("gsconst_copyspecialcolumns"), this);
  auto* groupLayout = new QVBoxLayout(group);
  ColumnsVisibleOnlyCheckBox = new QCheckBox(T("gsconst_copyspecialvisibleonly"), group);
  ColumnsVisibleOnlyCheckBox->setObjectName("ColumnsVisibleOnlyCheckBox");
  // Both column options start checked, so a caller that changes nothing gets visible columns with
  // translation on.
  ColumnsVisibleOnlyCheckBox->setChecked(true);
  ColumnsVisibleOnlyCheckBox->setToolTip(T("gsconst_copyspecialvisibleonlyhint"));
  TranslatedColumnsCheckBox = new QCheckBox(T("gsconst_copyspecialtranslated"), group);
  TranslatedColumnsCheckBox->setObjectName("TranslatedColumnsCheckBox");
  TranslatedColumnsCheckBox->setChecked(true);
  TranslatedColumnsCheckBox->setToolTip(T("gsconst_copyspecialtranslatedhint"));
  groupLayout->addWidget(ColumnsVisibleOnlyCheckBox);
  groupLayout->addWidget(TranslatedColumnsCheckBox);
  layout->addWidget(group);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // Replaces Qt's own button texts with the grid's, so they follow the grid's language and not
  // Qt's.
  buttons->button(QDialogButtonBox::Ok)->setText(T("gsconst_okbutton"));
  buttons->button(QDialogButtonBox::Cancel)->setText(T("gsconst_cancelbutton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

}  // namespace zarn
