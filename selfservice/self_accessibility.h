// What screen readers are told about the search box and the package cards:
// accessible name, description and role, set as Qt's accessible properties, and
// the factory that gives the card titles (TCardTitle) the role they are given.
#pragma once

#include <QEvent>
#include <QLabel>
#include <cstdint>
#include <string>

namespace zarn {

// Result codes of the accessibility calls.
inline constexpr int32_t kAccOk = 0;
inline constexpr int32_t kAccInvalidArg = static_cast<int32_t>(0x80070057u);

// Role numbers as the calls take them.
inline constexpr int kRoleEditableText = 42;
inline constexpr int kRoleButton = 43;

int32_t SetAccessibleName(QWidget* control, const std::string& text);
int32_t SetAccessibleDescription(QWidget* control, const std::string& text);
// 42 and 43 only; other numbers or a missing control give kAccInvalidArg.
int32_t SetAccessibleRole(QWidget* control, int role);
// Raises "<name> failed, HRESULT $XXXXXXXX" for a negative code.
void CheckHResult(int32_t code, const std::string& name);

// A card's title: a label that a screen reader sees with the role set on it.
class TCardTitle : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  // One line, its height from the font: a label that takes the focus measures
  // its text through a whole text document, at each new title of a card. The
  // title row gives the title the width it has.
  QSize sizeHint() const override { return minimumSizeHint(); }
  QSize minimumSizeHint() const override {
    int m = 2 * margin();
    return {m, fontMetrics().height() + m};
  }
  // QLabel keeps a whole text document for the text of a label that takes the
  // focus (about 15 KB a card), made when it is polished or given a text: both
  // happen while the title takes none, so the document is made only when the
  // title gets the focus.
  void SetTitle(const QString& text) {
    WithoutFocus([&] { setText(text); });
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::Polish) return QLabel::event(e);
    bool done = false;
    WithoutFocus([&] { done = QLabel::event(e); });
    return done;
  }

 private:
  template <typename Step>
  void WithoutFocus(const Step& step) {
    const Qt::FocusPolicy policy = focusPolicy();
    setFocusPolicy(Qt::NoFocus);
    step();
    setFocusPolicy(policy);
  }
};

// Installs the factory once (idempotent).
void InstallSelfAccessibility();

}  // namespace zarn
