/*
 * Carries out the grid's questions, messages and clipboard access with Qt's modal dialogs and
 * QClipboard. Strings come in as UTF-8, pass through Q to become QString, and answers go back as
 * UTF-8. Each question blocks until the user answers, and the picker and the combo leave their
 * output arguments alone when cancelled.
 */
#include "gridwidget/qt_adapters.h"

#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QMimeData>

namespace zarn {

namespace {
// The length is passed on, so text with an embedded zero byte is not cut there.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace

void TSOGridQtUI::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), Q(text), QMessageBox::Ok,
                  parent_);
  // QMessageBox guesses the format by default, so data holding something like "<b>" would be drawn
  // as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

TSOAnswer TSOGridQtUI::AskYesNoCancel(const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Question, Q(caption), Q(text),
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent_);
  box.setTextFormat(Qt::PlainText);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return TSOAnswer::Yes;
    case QMessageBox::No:
      return TSOAnswer::No;
    default:
      // Closing the box or pressing Escape ends here too, so anything but a clear Yes or No counts
      // as Cancel.
      return TSOAnswer::Cancel;
  }
}

bool TSOGridQtUI::InputCombo(const std::string& caption, const std::string& prompt,
                             const std::vector<std::string>& items, std::string& value) {
  QStringList list;
  for (const auto& i : items) list << Q(i);
  bool ok = false;
  // The first item is preselected and the user may type another; value is not read as a starting
  // choice.
  QString answer = QInputDialog::getItem(parent_, Q(caption), Q(prompt), list, 0, true, &ok);
  if (ok) value = answer.toStdString();
  return ok;
}

QString SOQtFileFilter(const std::string& filter) {
  QStringList parts = Q(filter).split(QLatin1Char('|'));
  QStringList labels;
  // The step of 2 keeps the labels and drops the patterns: "A (*.a)|*.a|B (*.b)|*.b" gives "A
  // (*.a);;B (*.b)". Qt reads the pattern from the parentheses in the label.
  for (qsizetype i = 0; i < parts.size(); i += 2) labels << parts[i];
  return labels.join(QStringLiteral(";;"));
}

bool TSOGridQtUI::PickSaveFile(const std::string& title, const std::string& filter, std::string& fileName,
                               std::string& selectedFilter) {
  QString chosen;
  // fileName goes in as the suggested name and comes back as the chosen one.
  QString name = QFileDialog::getSaveFileName(parent_, Q(title), Q(fileName), SOQtFileFilter(filter), &chosen);
  if (name.isEmpty()) return false;
  fileName = name.toStdString();
  selectedFilter = chosen.toStdString();
  return true;
}

int TSOGridQtUI::RunDialog(QDialog& dialog) { return dialog.exec(); }

std::optional<std::string> TSOQtClipboard::FormatData(const std::string& mimeType) {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  QString format = QString::fromStdString(mimeType);
  if (!mime || !mime->hasFormat(format)) return std::nullopt;
  return mime->data(format).toStdString();
}

std::optional<std::string> TSOQtClipboard::Text() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime || !mime->hasText()) return std::nullopt;
  return mime->text().toStdString();
}

void TSOQtClipboard::SetData(const std::string& json, const std::string& text) {
  auto* mime = new QMimeData;
  mime->setData(kSOJsonMimeType, QByteArray(json.data(), qsizetype(json.size())));
  mime->setText(Q(text));
  // The clipboard takes ownership of mime. Both formats travel in one object because each
  // setMimeData replaces the whole content.
  QGuiApplication::clipboard()->setMimeData(mime);
}

void TSOQtClipboard::SetText(const std::string& text) { QGuiApplication::clipboard()->setText(Q(text)); }

}  // namespace zarn
