/*
 * Places a line edit over one grid cell and writes the typed text into the row's JSON. The grid
 * calls PrepareEdit, SetBounds and BeginEdit in that order; afterwards the event filter on the box
 * drives everything. Enter, Tab, Up and Down go through EndEdit, Escape through CancelEdit, and
 * leaving the box picks one of them by AutoAcceptEditChange. Both pass through Close, which tells
 * the grid, and done_ turns later endings into no-ops.
 */
#include "gridwidget/so_edit_link.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "gridwidget/sogrid.h"
#include "gridwidget/soutils.h"

namespace zarn {

// Widget() can be null once Qt has destroyed the box, which is why these helpers test it.
QRect TSOGridControl::Bounds() const { return Widget() ? Widget()->geometry() : QRect(); }
void TSOGridControl::SetBounds(const QRect& r) {
  if (Widget()) Widget()->setGeometry(r);
}
void TSOGridControl::Show() {
  if (Widget()) Widget()->show();
}
void TSOGridControl::Hide() {
  if (Widget()) Widget()->hide();
}
void TSOGridControl::Focus() {
  if (Widget()) Widget()->setFocus(Qt::OtherFocusReason);
}

TSOGridEditControl::TSOGridEditControl(QWidget* parent) : edit_(new QLineEdit(parent)) {
  edit_->setObjectName("TSOGridEditControl");
  edit_->setFrame(false);
  // The box stays hidden until BeginEdit, so it does not flash at the viewport's corner before
  // SetBounds places it.
  edit_->hide();
}

TSOGridEditControl::~TSOGridEditControl() {
  if (edit_) {
    edit_->hide();
    edit_->deleteLater();  // it may be inside its own event
  }
}

std::optional<std::string> TSOGridEditControl::Value() const {
  if (!edit_) return std::nullopt;
  // "  ab " gives "ab", and a text of blanks alone counts as empty, hence nullopt.
  std::string text = edit_->text().trimmed().toStdString();
  if (text.empty()) return std::nullopt;
  return text;
}

void TSOGridEditControl::SetValue(const QString& text) {
  if (edit_) edit_->setText(text);
}

void TSOGridEditControl::SetReadOnly(bool on) {
  if (edit_) edit_->setReadOnly(on);
}

QWidget* TSOGridEditControl::Widget() const { return edit_; }

// ---- Link -------------------------------------------------------------------------------

TSOStringEditLink::TSOStringEditLink(TSOGrid* grid) : QObject(grid), grid_(grid) {}

TSOStringEditLink::~TSOStringEditLink() = default;

bool TSOStringEditLink::PrepareEdit(int node, int column) {
  node_ = node;
  column_ = column;
  control_ = std::make_unique<TSOGridEditControl>(grid_->viewport());
  // The filter lets the link see keys and focus changes before the line edit handles them.
  control_->Edit()->installEventFilter(this);
  control_->SetValue(QString::fromStdString(grid_->DisplayText(node, column)));
  control_->SetReadOnly(grid_->ReadOnly || !grid_->Editable);
  return true;
}

bool TSOStringEditLink::BeginEdit() {
  if (!control_) return false;
  control_->Show();
  control_->Focus();
  return true;
}

void TSOStringEditLink::Close() {
  // The order matters: done_ and the removed filter come first, because destroying the control
  // hides the box, and the focus change from that must not start another ending. EditFinished
  // comes last, as the grid then drops this link.
  done_ = true;
  if (control_ && control_->Edit()) control_->Edit()->removeEventFilter(this);
  control_.reset();
  grid_->EditFinished();
}

bool TSOStringEditLink::CancelEdit() {
  if (done_) return true;
  if (control_) control_->Hide();
  Close();
  return true;
}

bool TSOStringEditLink::EndEdit() {
  if (done_) return true;
  TSOGridState& state = grid_->State();
  Json* row = state.GetNodeSOData(node_);
  const TSOGridColumn* column = state.FindColumnByIndex(column_);
  if (row && column) {
    std::optional<std::string> current;
    if (const Json* v = SOGetPath(*row, column->PropertyName)) current = SOAsString(*v);
    std::optional<std::string> value = control_ ? control_->Value() : std::nullopt;
    bool abort = false;
    // The hook gets the stored value as text and the new one, may replace the new one, and can set
    // abort to leave the row untouched.
    if (grid_->OnEditValidated) grid_->OnEditValidated(*column, current, value, abort);
    // A row that is not an object takes nothing: SOSetPath refuses it.
    if (!abort && row->is_object())
      SOSetPath(*row, column->PropertyName, value ? Json(*value) : Json(nullptr));
  }
  Close();
  return true;
}

QRect TSOStringEditLink::GetBounds() const { return control_ ? control_->Bounds() : QRect(); }

void TSOStringEditLink::SetBounds(const QRect& r) {
  if (control_) control_->SetBounds(r);
}

bool TSOStringEditLink::eventFilter(QObject* watched, QEvent* event) {
  if (done_ || !control_ || watched != control_->Edit()) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::FocusOut) {
    auto* fe = static_cast<QFocusEvent*>(event);
    // The box's own context menu takes the focus for a moment; that must not end the edit.
    if (fe->reason() == Qt::PopupFocusReason) return false;
    if (grid_->AutoAcceptEditChange)
      EndEdit();
    else
      CancelEdit();
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  auto* ke = static_cast<QKeyEvent*>(event);
  // Keys of the numeric pad carry KeypadModifier, which would otherwise make a plain arrow look
  // modified.
  const Qt::KeyboardModifiers mods = ke->modifiers() & ~Qt::KeypadModifier;
  switch (ke->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
      const bool back = ke->key() == Qt::Key_Backtab || mods == Qt::ShiftModifier;
      if (mods != Qt::NoModifier && mods != Qt::ShiftModifier) return true;  // consumed
      // Copied and worked out before EndEdit, which closes the editor and schedules this link for
      // deletion.
      TSOGrid* grid = grid_;
      int node = node_, column = column_;
      // The next or previous shown column in display order; none at the edge.
      std::vector<int> shown;
      for (int c : grid->State().ColumnsInDisplayOrder())
        if (grid->State().Columns()[size_t(c)].Visible) shown.push_back(c);
      // With columns shown in the order 2, 0, 1 and column 0 hidden, shown is {2, 1}: Tab in 2
      // goes on to 1, while Tab in 1 leaves next at -1 and just closes the editor.
      auto it = std::find(shown.begin(), shown.end(), column);
      int next = -1;
      if (it != shown.end()) {
        if (back && it != shown.begin()) next = *(it - 1);
        if (!back && it + 1 != shown.end()) next = *(it + 1);
      }
      EndEdit();
      if (next >= 0) {
        grid->FocusNode(node, next);
        grid->EditNode(node, next);
      }
      return true;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
      EndEdit();
      return true;
    case Qt::Key_Escape:
      CancelEdit();
      return true;
    case Qt::Key_Up:
    case Qt::Key_Down: {
      if (mods != Qt::NoModifier) return false;
      TSOGrid* grid = grid_;
      // The edit is closed first and the grid then gets a fresh key press, so the arrow moves the
      // grid's row instead of the text cursor.
      QKeyEvent copy(QEvent::KeyPress, ke->key(), Qt::NoModifier);
      EndEdit();
      QApplication::sendEvent(grid, &copy);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zarn
