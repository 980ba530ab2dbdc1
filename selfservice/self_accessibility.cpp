/*
 * Puts accessible names, descriptions and roles on widgets and gives Qt an interface that reports
 * the stored role of card titles. SetAccessibleRole only writes a dynamic property;
 * TRoleAccessible, which Factory creates once InstallSelfAccessibility has registered it, reads
 * that property back. The setters answer result codes, and CheckHResult turns a negative one into
 * an exception.
 */
#include "selfservice/self_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <cstdio>

#include "core/zarn_errors.h"

namespace zarn {

namespace {

constexpr const char* kRoleProperty = "zarnAccessibleRole";

QAccessible::Role QtRoleOf(int role) {
  return role == kRoleEditableText ? QAccessible::EditableText : QAccessible::Button;
}

// The role read at each request, so a role set after the interface was made counts.
class TRoleAccessible : public QAccessibleWidget {
 public:
  explicit TRoleAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
  QAccessible::Role role() const override {
    QVariant v = widget()->property(kRoleProperty);
    return v.isValid() ? QtRoleOf(v.toInt()) : QAccessible::StaticText;
  }
  QString text(QAccessible::Text t) const override {
    QString s = QAccessibleWidget::text(t);
    // A name set explicitly wins over the label's own text. The cast holds because Factory makes
    // this interface only for TCardTitle, which is a QLabel.
    if (t == QAccessible::Name && s.isEmpty()) s = static_cast<QLabel*>(widget())->text();
    return s;
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.focusable = true;
    return s;
  }
};

QAccessibleInterface* Factory(const QString& key, QObject* object) {
  if (key == QLatin1String(TCardTitle::staticMetaObject.className()) && object && object->isWidgetType())
    return new TRoleAccessible(static_cast<QWidget*>(object));
  // Null tells Qt to go on to its other factories, so other widgets keep their usual interface.
  return nullptr;
}

}  // namespace

int32_t SetAccessibleName(QWidget* control, const std::string& text) {
  if (!control) return kAccInvalidArg;
  control->setAccessibleName(QString::fromStdString(text));
  return kAccOk;
}

int32_t SetAccessibleDescription(QWidget* control, const std::string& text) {
  if (!control) return kAccInvalidArg;
  control->setAccessibleDescription(QString::fromStdString(text));
  return kAccOk;
}

int32_t SetAccessibleRole(QWidget* control, int role) {
  if (!control || (role != kRoleEditableText && role != kRoleButton)) return kAccInvalidArg;
  control->setProperty(kRoleProperty, role);
  return kAccOk;
}

void CheckHResult(int32_t code, const std::string& name) {
  if (code >= 0) return;
  char hex[16];
  // The unsigned cast restores the familiar form: kAccInvalidArg, negative as int32_t, prints as
  // 80070057. Eight digits and the terminator fit the buffer.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(code));
  throw Exception(name + " failed, HRESULT $" + hex);
}

void InstallSelfAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(Factory);
}

}  // namespace zarn
