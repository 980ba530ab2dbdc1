// TVisCopySpecial: the "Copy Special" dialog: a format, a row source and two
// column choices. It holds no logic; the grid reads its controls.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;

namespace zarn {

class TVisCopySpecial : public QDialog {
  Q_OBJECT
 public:
  explicit TVisCopySpecial(QWidget* parent);
  QComboBox* FormatCombo;
  QComboBox* SelectionCombo;
  QCheckBox* ColumnsVisibleOnlyCheckBox;
  QCheckBox* TranslatedColumnsCheckBox;
};

}  // namespace zarn
