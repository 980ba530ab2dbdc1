/*
 * Tests the custom-drawn panel, button and paging arrows by their geometry, their pixels and their
 * answers to synthetic input. Controls are rendered into an image over a parent of a known colour,
 * so that a pixel tells whether the body, the border, the shadow or nothing was drawn there.
 * Events are sent directly to the widgets, so no real pointer is needed.
 */
#include "selfservice/jyn.ui.modernpanel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>
#include <QTest>

#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

QColor Pixel(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// A parent of a known colour holding the control at (0, 0), drawn at ratio 1.
struct Host {
  // Declared before parent, so its constructor runs first: Qt requires an application object
  // before any QWidget is created.
  struct AppFirst {
    AppFirst() { test::SelfTestApp(); }
  } app;
  QWidget parent;
  Host() {
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(1, 2, 3));
    parent.setPalette(pal);
    parent.resize(400, 240);
  }
  QImage Draw(QWidget& w) {
    QImage img(w.size(), QImage::Format_RGB32);
    img.setDevicePixelRatio(1);
    w.render(&img);
    return img;
  }
};

TEST(ModernPanel, BodyAndShadowCoverTheirExclusiveCorners) {
  Host host;
  TJynModernPanel panel(&host.parent);
  panel.resize(350, 179);
  // The right and bottom edges are exclusive. The body covers x 0 to 345 and y 0 to 172, while the
  // shadow, offset by 4 and 6, reaches x 348 and y 177. Pixel 346,90 is therefore shadow, 349,90
  // shows the parent, and so does 2,175, which lies left of the shadow's start.
  EXPECT_EQ(panel.BodyRect(), QRect(0, 0, 346, 173));
  EXPECT_EQ(panel.ShadowRect(), QRect(4, 6, 345, 172));
  QImage img = host.Draw(panel);
  const QColor parent(1, 2, 3), fill = ToQColor(panel.FillColor()), border = ToQColor(panel.BorderColor()),
               shadow = ToQColor(panel.ShadowColor());
  struct Row {
    int x, y;
    QColor color;
  } rows[] = {{100, 90, fill},   {0, 90, border},   {345, 90, border}, {346, 90, shadow}, {348, 90, shadow},
              {349, 90, parent}, {100, 0, border},  {100, 172, border}, {100, 173, shadow}, {100, 177, shadow},
              {100, 178, parent}, {2, 175, parent}};
  for (const auto& r : rows) EXPECT_EQ(Pixel(img, r.x, r.y), r.color) << r.x << "," << r.y;

  panel.SetShowShadow(false);
  img = host.Draw(panel);
  EXPECT_EQ(Pixel(img, 347, 90), parent);
  EXPECT_EQ(Pixel(img, 100, 175), parent);
  panel.SetRadius(0);
  panel.SetFillColor(0x0000FF);
  img = host.Draw(panel);
  EXPECT_EQ(Pixel(img, 1, 1), QColor(255, 0, 0));  // square corners, #FF0000 from 0x0000FF
}

TEST(ModernButton, HoverAndPressShadeTheFill) {
  Host host;
  TJynModernButton button(&host.parent);
  button.setText("Install");
  EXPECT_EQ(button.size(), QSize(75, 25));
  EXPECT_EQ(button.FillColorNow(), 12426752u);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&button, &enter);
  // The shades build on each other: hovering lightens the base colour, and pressing darkens the
  // hovered colour, not the base.
  const TColor hovered = BlendColor(12426752, 0xFFFFFF, 10);
  EXPECT_EQ(button.FillColorNow(), hovered);
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(button.FillColorNow(), BlendColor(hovered, 0, 12));
  QImage img = host.Draw(button);
  EXPECT_EQ(Pixel(img, 4, 12), ToQColor(BlendColor(hovered, 0, 12)));
  // The mouse button is still down here, yet leaving returns the fill to its base colour.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.FillColorNow(), 12426752u);
}

TEST(ModernButton, ClicksOnReleaseInsideOnSpaceAndThroughItsAction) {
  Host host;
  host.parent.show();
  TJynModernButton button(&host.parent);
  button.show();
  std::vector<std::string> order;
  button.OnClick = [&] { order.push_back("click"); };
  // A press inside with the release at x 200, beyond the 75 wide button, is no click.
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(200, 5));
  EXPECT_TRUE(order.empty());
  // The last pixel inside a 75 by 25 button.
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(74, 24));
  EXPECT_EQ(order.size(), 1u);
  QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(75, 5));  // right edge is outside
  EXPECT_EQ(order.size(), 1u);

  QAction action("Upgrade all");
  action.setToolTip("all of them");
  QObject::connect(&action, &QAction::triggered, [&] { order.push_back("action"); });
  // The action gives the button its text, tooltip and enabled state, but not its visibility, which
  // the hidden button below checks.
  button.SetAction(&action);
  EXPECT_EQ(button.text(), "Upgrade all");
  EXPECT_EQ(button.toolTip(), "all of them");
  button.hide();
  action.setEnabled(false);
  EXPECT_FALSE(button.isEnabled());
  EXPECT_TRUE(button.isHidden());  // visibility stays the button's
  action.setEnabled(true);
  button.show();
  button.setFocus();
  order.clear();
  QTest::keyClick(&button, Qt::Key_Space);
  // The order matters: the action is triggered before OnClick runs.
  EXPECT_EQ(order, (std::vector<std::string>{"action", "click"}));
}

TEST(PagingFrame, ArrowsAnswerClicks) {
  test::SelfTestApp();
  TFrmNextPrevious frame;
  int next = 0;
  frame.LogoNext->OnClick = [&] { ++next; };
  // With no position given, QTest clicks the centre of the widget.
  QTest::mouseClick(frame.LogoNext, Qt::LeftButton);
  EXPECT_EQ(next, 1);
  EXPECT_EQ(frame.LabPage->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace zarn
