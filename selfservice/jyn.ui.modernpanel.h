// The flat controls of zarnself: TJynModernPanel (a rounded panel with a drop
// shadow), TJynModernButton (a rounded flat button with hover and press
// shading), the paging frame TFrmNextPrevious, and the colour helpers they
// share with the theme. Sizes are 96-DPI logical pixels; Qt scales them.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "selfservice/theme_config.h"

class QAction;

namespace zarn {

// ---- Colours

// A theme colour as 0x00BBGGRR: system colours resolved through the palette.
TColor ColorToRGB(TColor color);
QColor ToQColor(TColor color);
// Each channel mixed as (percent x c2 - (percent - 100) x c1) / 100, truncated,
// low 8 bits kept.
TColor BlendColor(TColor color1, TColor color2, int percent);

// ---- Rounded panel

class TJynModernPanel : public QWidget {
 public:
  explicit TJynModernPanel(QWidget* parent = nullptr);

  int Radius() const { return radius_; }
  int ShadowSize() const { return shadowSize_; }
  TColor FillColor() const { return fillColor_; }
  TColor BorderColor() const { return borderColor_; }
  TColor ShadowColor() const { return shadowColor_; }
  bool ShowShadow() const { return showShadow_; }
  void SetRadius(int v);
  void SetShadowSize(int v);
  void SetFillColor(TColor v);
  void SetBorderColor(TColor v);
  void SetShadowColor(TColor v);
  void SetShowShadow(bool v);

  // The body and shadow rectangles, right and bottom exclusive.
  QRect BodyRect() const;
  QRect ShadowRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  template <typename T>
  void Set(T& field, T value);
  int radius_ = 16;
  int shadowSize_ = 4;
  TColor fillColor_ = 16777215;
  TColor borderColor_ = 15789289;
  TColor shadowColor_ = 15262687;
  bool showShadow_ = true;
};

// ---- Flat button

class TJynModernButton : public QAbstractButton {
 public:
  explicit TJynModernButton(QWidget* parent = nullptr);

  int Radius() const { return radius_; }
  TColor NormalColor() const { return normalColor_; }
  TColor TextColor() const;
  void SetRadius(int v);
  void SetNormalColor(TColor v);
  void SetTextColor(TColor v);
  // The action lends its text, enabled state and hint, and is triggered
  // before OnClick; the button's visibility stays its own.
  void SetAction(QAction* action);
  QAction* Action() const { return action_; }
  std::function<void()> OnClick;

  bool Hover() const { return hover_; }
  // The fill of the current state (normal, hovered, pressed while hovered).
  TColor FillColorNow() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void SyncFromAction();
  void Clicked();
  int radius_ = 6;
  TColor normalColor_ = 12426752;
  bool hover_ = false;
  QPointer<QAction> action_;
  // The last text measured, with its font: cards ask at each rebinding.
  mutable QString hintText_;
  mutable QFont hintFont_;
  mutable QSize hintSize_;
};

// ---- Paging frame

// A picture that answers clicks (the arrows, the logos).
class TClickableImage : public QLabel {
 public:
  explicit TClickableImage(QWidget* parent = nullptr) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

class TFrmNextPrevious : public QWidget {
 public:
  explicit TFrmNextPrevious(QWidget* parent = nullptr);
  TClickableImage* LogoPrev;
  QLabel* LabPage;
  TClickableImage* LogoNext;
};

// Our own drawings of the arrows (index 1 next, 2 previous of the 24-pixel list).
QPixmap ArrowPicture(bool next, int size = 24);

}  // namespace zarn
