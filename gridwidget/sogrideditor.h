// TSOGridEditor: the column editor. It edits copies of a grid's columns on a
// sample grid (add, delete, rename, bind, reorder, columns from pasted sample
// data); OK hands them back, Cancel leaves the grid as it was.
#pragma once

#include <QDialog>

#include "gridwidget/sogrid.h"

class QAction;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace zarn {

class TSOGridEditor : public QDialog {
  Q_OBJECT
 public:
  explicit TSOGridEditor(QWidget* parent);

  TSOGrid* ASOGrid;
  QLineEdit* EdColumnIndex;
  QLineEdit* EdPosition;
  QLineEdit* EdColumnTitle;
  QLineEdit* EdColumnProperty;
  QComboBox* cbEditorType;
  QMenu* PopupMenu1;
  QAction* ActPasteJsontemplate;
  QAction* ActpasteCSV;
  QAction* ActAddColumn;
  QAction* ActDelColumn;
  QAction* ActUpdateColumn;
  QAction* ActCopySettings;
  QAction* ActAddColumns;
  QAction* ActRemoveAllColumns;
  QPushButton* OkButton;
  QPushButton* CancelButton;

  void PasteJsonTemplate();
  void PasteCSV();
  void AddColumn();
  void DelColumn();
  void UpdateColumn();
  void AddMissingColumns();
  void RemoveAllColumns();
  // Shows the focused column in the edits.
  void ShowFocusedColumn();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ResetSample();
  void FocusColumnAt(int index);
  void ApplyTitle();
  void ApplyProperty();
};

// Adds a column for each property name of Data that no column binds (width
// 100, numbers right-aligned); fit sizes the new columns to their contents.
void SOCreateColumnsFromData(TSOGrid& grid, bool fitWidths, bool hideNew);
// Makes the columns' index order their display order; the focused column follows.
void SOReorderColumnsByPosition(TSOGrid& grid);

}  // namespace zarn
