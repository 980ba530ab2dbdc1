/*
 * Paints the flat controls by hand and turns theme colours into Qt colours. A setter stores its
 * value and asks for a repaint only when the value changed; the paint handlers read the stored
 * fields. Fill, border and shadow colours stay TColor until painted, when system colours resolve
 * through the current application palette, whereas the text colour is resolved when set. A click
 * runs from QAbstractButton::clicked to Clicked(), while hover and press only change the fill.
 */
#include "selfservice/jyn.ui.modernpanel.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace zarn {

namespace {

// The palette role that stands for each Windows system colour index.
constexpr QPalette::ColorRole kSystemColorRoles[kSystemColorCount] = {
    QPalette::Mid,        QPalette::Window,        QPalette::Highlight,  QPalette::Window,
    QPalette::Window,     QPalette::Base,          QPalette::Shadow,     QPalette::WindowText,
    QPalette::WindowText, QPalette::HighlightedText, QPalette::Window,    QPalette::Window,
    QPalette::Dark,       QPalette::Highlight,     QPalette::HighlightedText, QPalette::Button,
    QPalette::Dark,       QPalette::PlaceholderText, QPalette::ButtonText, QPalette::WindowText,
    QPalette::Light,      QPalette::Shadow,        QPalette::Midlight,   QPalette::ToolTipText,
    QPalette::ToolTipBase, QPalette::Window,       QPalette::Link,       QPalette::Highlight,
    QPalette::Window,     QPalette::Highlight,     QPalette::Window};

// Red goes in the low byte and alpha is dropped: red 0x12, green 0x34, blue 0x56 give 0x00563412.
TColor FromQColor(const QColor& c) {
  return static_cast<TColor>(c.red()) | static_cast<TColor>(c.green()) << 8 | static_cast<TColor>(c.blue()) << 16;
}

}  // namespace

// Only a top byte equal to the flag marks a system colour; the low 24 bits then index the role
// table, and an index past its end gives black. The palette is read at each call, so a result
// should not be kept across a palette change.
TColor ColorToRGB(TColor color) {
  if ((color & 0xFF000000u) == kSystemColorFlag) {
    uint32_t index = color & 0x00FFFFFFu;
    if (index >= kSystemColorCount) return 0;
    QPalette palette = QApplication::palette();
    return FromQColor(palette.color(kSystemColorRoles[index]));
  }
  return color & 0x00FFFFFFu;
}

QColor ToQColor(TColor color) {
  TColor c = ColorToRGB(color);
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// 0 percent gives color1 and 100 gives color2. With c1 = 100, c2 = 255 and 10 percent, a channel
// is (2550 + 9000) / 100 = 115.
TColor BlendColor(TColor color1, TColor color2, int percent) {
  TColor a = ColorToRGB(color1), b = ColorToRGB(color2), out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    int c1 = static_cast<int>((a >> shift) & 0xFF), c2 = static_cast<int>((b >> shift) & 0xFF);
    int mixed = (percent * c2 - (percent - 100) * c1) / 100;
    out |= (static_cast<TColor>(mixed) & 0xFFu) << shift;
  }
  return out;
}

// ---- Rounded panel

TJynModernPanel::TJynModernPanel(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the widget before painting, so paintEvent must cover the whole rectangle
  // itself, corners included.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

template <typename T>
void TJynModernPanel::Set(T& field, T value) {
  if (field == value) return;
  field = value;
  update();
}

void TJynModernPanel::SetRadius(int v) { Set(radius_, v); }
void TJynModernPanel::SetShadowSize(int v) { Set(shadowSize_, v); }
void TJynModernPanel::SetFillColor(TColor v) { Set(fillColor_, v); }
void TJynModernPanel::SetBorderColor(TColor v) { Set(borderColor_, v); }
void TJynModernPanel::SetShadowColor(TColor v) { Set(shadowColor_, v); }
void TJynModernPanel::SetShowShadow(bool v) { Set(showShadow_, v); }

// The body leaves the shadow size free on the right, and two pixels more at the bottom. A 100 x
// 100 panel with shadow size 4 has a 96 x 94 body, while ShadowRect() ends at 99 both ways, so 3
// pixels of shadow show on the right and 5 below.
QRect TJynModernPanel::BodyRect() const {
  return QRect(QPoint(0, 0), QSize(width() - shadowSize_, height() - shadowSize_ - 2));
}

QRect TJynModernPanel::ShadowRect() const { return QRect(QPoint(4, 6), QSize(width() - 5, height() - 7)); }

void TJynModernPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor back = parentWidget() ? parentWidget()->palette().color(parentWidget()->backgroundRole())
                               : palette().color(QPalette::Window);
  p.fillRect(rect(), back);
  p.setRenderHint(QPainter::Antialiasing);
  // With a border, the whole shape is filled in the border colour and a shape one pixel smaller is
  // laid over it. radius_ acts as a corner diameter: 16 gives corners of radius 8, and 7 for the
  // inner shape.
  auto rounded = [&](const QRect& r, TColor fill, std::optional<TColor> border) {
    if (r.width() <= 0 || r.height() <= 0) return;
    QPainterPath path;
    path.addRoundedRect(QRectF(r), radius_ / 2.0, radius_ / 2.0);
    p.fillPath(path, ToQColor(border ? *border : fill));
    if (!border) return;
    // The border is the outermost pixel; the fill sits inside it.
    QRectF inner = QRectF(r).adjusted(1, 1, -1, -1);
    if (inner.width() <= 0 || inner.height() <= 0) return;
    QPainterPath innerPath;
    double ir = std::max(0.0, radius_ / 2.0 - 1);
    innerPath.addRoundedRect(inner, ir, ir);
    p.fillPath(innerPath, ToQColor(fill));
  };
  if (showShadow_) rounded(ShadowRect(), shadowColor_, std::nullopt);
  rounded(BodyRect(), fillColor_, borderColor_);
}

// ---- Flat button

TJynModernButton::TJynModernButton(QWidget* parent) : QAbstractButton(parent) {
  resize(75, 25);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  SetTextColor(16777215);
  connect(this, &QAbstractButton::clicked, this, [this] { Clicked(); });
}

TColor TJynModernButton::TextColor() const { return FromQColor(palette().color(QPalette::ButtonText)); }

void TJynModernButton::SetRadius(int v) {
  if (v == radius_) return;
  radius_ = v;
  update();
}

void TJynModernButton::SetNormalColor(TColor v) {
  if (v == normalColor_) return;
  normalColor_ = v;
  update();
}

void TJynModernButton::SetTextColor(TColor v) {
  // An equal colour is skipped only when the palette marks it as explicitly set. One that is
  // merely inherited could change with the parent's palette, so it is still written.
  if (TextColor() == ColorToRGB(v) && palette().isBrushSet(QPalette::Active, QPalette::ButtonText)) return;
  QPalette pal = palette();
  pal.setColor(QPalette::ButtonText, ToQColor(v));
  setPalette(pal);
  update();
}

void TJynModernButton::SetAction(QAction* action) {
  // Without this, a replaced action would keep calling this button, and setting the same action
  // twice would sync twice per change.
  if (action_) disconnect(action_, nullptr, this, nullptr);
  action_ = action;
  if (action_) connect(action_, &QAction::changed, this, [this] { SyncFromAction(); });
  SyncFromAction();
}

void TJynModernButton::SyncFromAction() {
  // Clearing the action leaves the last text, state and hint in place.
  if (!action_) return;
  setText(action_->text());
  setEnabled(action_->isEnabled());
  setToolTip(action_->toolTip());
  update();
}

void TJynModernButton::Clicked() {
  if (action_) action_->trigger();
  if (OnClick) OnClick();
}

// The shades add up, press over hover: a channel of 100 becomes 115 under the mouse and 101 when
// pressed there.
TColor TJynModernButton::FillColorNow() const {
  TColor c = normalColor_;
  if (hover_) c = BlendColor(c, 0xFFFFFF, 10);
  if (isDown()) c = BlendColor(c, 0x000000, 12);
  return c;
}

QSize TJynModernButton::sizeHint() const {
  // Measured again only when the text or font differs from the last measure. A text 60 wide gives
  // 60 + 24 = 84, and 75 x 25 is the floor.
  if (hintSize_.isEmpty() || hintText_ != text() || hintFont_ != font()) {
    hintText_ = text();
    hintFont_ = font();
    QSize t = fontMetrics().size(Qt::TextSingleLine, hintText_);
    hintSize_ = QSize(std::max(75, t.width() + 24), std::max(25, t.height() + 10));
  }
  return hintSize_;
}

void TJynModernButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor back = parentWidget() ? parentWidget()->palette().color(parentWidget()->backgroundRole()) : Qt::white;
  p.fillRect(rect(), back);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, width() - 1, height() - 1), radius_ / 2.0, radius_ / 2.0);
  p.fillPath(path, ToQColor(FillColorNow()));
  p.setFont(font());
  p.setPen(palette().color(QPalette::ButtonText));
  QFontMetrics fm(font());
  // Text wider than the button starts at the left edge, so only its end is cut off.
  int x = std::max(0, (width() - fm.horizontalAdvance(text())) / 2);
  int y = std::max(0, (height() - fm.height()) / 2 - 1);
  p.drawText(QRect(x, y, width() - x, fm.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text());
}

void TJynModernButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hover_ = true;
  update();
}

void TJynModernButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hover_ = false;
  setDown(false);
  update();
}

// ---- Paging frame

void TClickableImage::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Only a left release inside the picture counts, so dragging off it before letting go cancels
  // the click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

QPixmap ArrowPicture(bool next, int size) {
  QPixmap pix(size, size);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x1C, 0x1C, 0x1E), size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  double a = size * 0.35, b = size * 0.65;
  QPolygonF chevron = next ? QPolygonF({QPointF(a, size * 0.2), QPointF(b, size * 0.5), QPointF(a, size * 0.8)})
                           : QPolygonF({QPointF(b, size * 0.2), QPointF(a, size * 0.5), QPointF(b, size * 0.8)});
  p.drawPolyline(chevron);
  return pix;
}

TFrmNextPrevious::TFrmNextPrevious(QWidget* parent) : QWidget(parent) {
  setObjectName("FrmNextPrevious1");
  resize(320, 72);
  auto* row = new QHBoxLayout(this);
  // The stretches at both ends keep the arrows and the label centred as the frame widens.
  row->addStretch();
  LogoPrev = new TClickableImage(this);
  LogoPrev->setObjectName("LogoPrev");
  LogoPrev->setPixmap(ArrowPicture(false));
  LabPage = new QLabel("Page : 1/5", this);
  LabPage->setObjectName("LabPage");
  LabPage->setTextFormat(Qt::PlainText);
  LabPage->setAlignment(Qt::AlignCenter);
  QFont f = LabPage->font();
  f.setPixelSize(21);
  LabPage->setFont(f);
  LogoNext = new TClickableImage(this);
  LogoNext->setObjectName("LogoNext");
  LogoNext->setPixmap(ArrowPicture(true));
  row->addWidget(LogoPrev);
  row->addSpacing(15);
  row->addWidget(LabPage);
  row->addSpacing(15);
  row->addWidget(LogoNext);
  row->addStretch();
}

}  // namespace zarn
