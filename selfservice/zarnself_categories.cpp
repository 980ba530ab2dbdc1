// The main window's category list in the left panel: built from the packages'
// categories once per list, the first six in the panel and the rest in a box
// that "More categories" opens.
#include <QGridLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "selfservice/categories.h"
#include "selfservice/self_texts.h"
#include "selfservice/uVisZarnSelf.h"

namespace zarn {

namespace {

// Turns the packages' categories into rows of a picture and a label, and turns mouse events on
// those labels into a chosen category that reloads the package list. A number stored on the label
// as a dynamic property ties the parts together: CategoryEvent uses it to recognise a category
// label, and CategoryClicked uses it to find the entry in categoriesList_. BuildCategoryControls
// has to run first, because the other methods use the labels, grids and scroll box it creates.
// BuildCategoriesPanel then fills them, and does so again after categoriesList_ has been cleared.
constexpr const char* kTagProperty = "zarnCategoryTag";

QString Css(TColor c) { return ToQColor(c).name(); }

// Our own pictures of the 18 category numbers: a dot of the number's hue.
QPixmap CategoryPicture(int number) {
  QPixmap pix(16, 16);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  // Steps of 37 degrees keep neighbouring numbers well apart in hue. The modulo wraps past the
  // full circle: number 10 gives 370, so hue 10.
  p.setBrush(number == kCategoryAll ? QColor(0x1C, 0x1C, 0x1E) : QColor::fromHsv((number * 37) % 360, 160, 200));
  p.setPen(Qt::NoPen);
  if (number == kCategoryAll) {
    // Four squares in two rows of two: i = 3 falls in column 1 and row 1, so its corner is at (9,
    // 9).
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(2 + (i % 2) * 7, 2 + (i / 2) * 7, 5, 5));
  } else {
    p.drawEllipse(QRectF(2, 2, 12, 12));
  }
  return pix;
}

}  // namespace

void TVisZarnSelf::BuildCategoryControls() {
  auto* box = new QVBoxLayout(PanelCategories);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(6);
  categoryGrid_ = new QGridLayout();
  categoryGrid_->setHorizontalSpacing(6);
  categoryGrid_->setVerticalSpacing(6);
  box->addLayout(categoryGrid_);
  ImageAllCategories = new QLabel(PanelCategories);
  ImageAllCategories->setObjectName("ImageAllCategories");
  ImageAllCategories->setPixmap(CategoryPicture(kCategoryAll));
  LabelAllCategories = new QLabel(PanelCategories);
  LabelAllCategories->setObjectName("LabelAllCategories");
  LabelAllCategories->setTextFormat(Qt::PlainText);
  // Tag 0 lies below the one-based category tags, so CategoryClicked turns it into an empty
  // SelectedCategory.
  LabelAllCategories->setProperty(kTagProperty, 0);
  ImageCategories = new QLabel(PanelCategories);
  ImageCategories->setObjectName("ImageCategories");
  ImageCategories->setPixmap(CategoryPicture(kCategoryOther));
  LabelCategories = new QLabel(PanelCategories);
  LabelCategories->setObjectName("LabelCategories");
  LabelCategories->setTextFormat(Qt::PlainText);
  // Holds whether the box of further categories is open, 1 for open. ToggleMoreCategories flips
  // it, and it must agree with the visibility of the scroll box.
  LabelCategories->setProperty("zarnMoreTag", 0);
  for (QLabel* l : {LabelAllCategories, LabelCategories}) {
    l->setCursor(Qt::PointingHandCursor);
    // QLabel has no clicked signal, so the window watches the labels' events as their event
    // filter.
    l->installEventFilter(this);
  }
  // The "more" row stays hidden until BuildCategoriesPanel finds more categories than the panel
  // holds.
  ImageCategories->hide();
  LabelCategories->hide();
  ScrollBoxMoreCategories = new QScrollArea(PanelCategories);
  ScrollBoxMoreCategories->setObjectName("ScrollBoxMoreCategories");
  ScrollBoxMoreCategories->setFrameShape(QFrame::NoFrame);
  ScrollBoxMoreCategories->setWidgetResizable(true);
  ScrollBoxMoreCategories->setMaximumHeight(200);
  auto* inner = new QWidget();
  moreGrid_ = new QGridLayout(inner);
  moreGrid_->setContentsMargins(0, 0, 0, 0);
  ScrollBoxMoreCategories->setWidget(inner);
  ScrollBoxMoreCategories->hide();
  box->addWidget(ScrollBoxMoreCategories);
  LayOutCategories();
  // Must be set before the colouring, which compares labels with this pointer to find the bold
  // one.
  selectedCategoryLabel_ = LabelAllCategories;
  ColourCategories();
}

// Empties the grid and adds the rows again, because the number of categories differs between
// lists. takeAt hands over the layout item, so deleting it frees the item and leaves the label
// itself alive.
void TVisZarnSelf::LayOutCategories() {
  while (categoryGrid_->count() > 0) delete categoryGrid_->takeAt(0);
  int row = 0;
  categoryGrid_->addWidget(ImageAllCategories, row, 0);
  categoryGrid_->addWidget(LabelAllCategories, row++, 1);
  for (size_t i = 0; i < categoryLabels_.size() && i < kCategoriesInPanel; ++i) {
    categoryGrid_->addWidget(categoryImages_[i], row, 0);
    categoryGrid_->addWidget(categoryLabels_[i], row++, 1);
  }
  categoryGrid_->addWidget(ImageCategories, row, 0);
  categoryGrid_->addWidget(LabelCategories, row++, 1);
  categoryGrid_->setColumnStretch(1, 1);
}

void TVisZarnSelf::BuildCategoriesPanel() {
  // An already filled category list stops the rebuild, so whoever replaces the packages has to
  // clear categoriesList_ to get new labels.
  if (!categoriesList_.empty() || packagesList_.empty()) return;
  categoriesList_ = CollectCategories(packagesList_);
  // deleteLater leaves the destruction to the event loop, so a label whose own event is still
  // being handled does not vanish under it.
  for (QLabel* l : categoryLabels_) l->deleteLater();
  for (QLabel* l : categoryImages_) l->deleteLater();
  categoryLabels_.clear();
  categoryImages_.clear();
  // The old labels are about to go, so the selection must not keep pointing at one of them.
  if (selectedCategoryLabel_ != LabelAllCategories) selectedCategoryLabel_ = LabelAllCategories;
  QWidget* more = ScrollBoxMoreCategories->widget();
  for (size_t i = 0; i < categoriesList_.size(); ++i) {
    // One-based, because 0 stands for all categories. With six in the panel, n = 7 is the first in
    // the box and lands there in row 7 - 6 - 1 = 0.
    const int n = static_cast<int>(i) + 1;
    QWidget* parent = n <= kCategoriesInPanel ? PanelCategories : more;
    auto* label = new QLabel(parent);
    label->setObjectName("LabCat" + QString::number(n));
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(TranslateCategory(categoriesList_[i])));
    label->setProperty(kTagProperty, n);
    label->setFont(LabelAllCategories->font());
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(this);
    auto* image = new QLabel(parent);
    image->setObjectName("LabCatImage" + QString::number(n));
    // Kept on the picture so that RetranslateCategoryLabels can find the text in a new language
    // without the original label.
    image->setProperty("zarnCategoryNumber", CategoryFromLabel(categoriesList_[i]));
    image->setPixmap(CategoryPicture(CategoryFromLabel(categoriesList_[i])));
    categoryLabels_.push_back(label);
    categoryImages_.push_back(image);
    if (n > kCategoriesInPanel) {
      int row = n - kCategoriesInPanel - 1;
      moreGrid_->addWidget(image, row, 0);
      moreGrid_->addWidget(label, row, 1);
    }
  }
  LayOutCategories();
  bool hasMore = categoriesList_.size() > kCategoriesInPanel;
  LabelCategories->setVisible(hasMore);
  ImageCategories->setVisible(hasMore);
  LabelCategories->setProperty("zarnMoreTag", 0);
  ScrollBoxMoreCategories->hide();
  ColourCategories();
}

void TVisZarnSelf::ColourCategories() {
  const TSelfColorConfig& t = dm_.GetColorConfig();
  auto colour = [&](QLabel* l) {
    // Selection is tested before hovering, so a label that is both keeps the selected colour.
    TColor c = l == selectedCategoryLabel_ ? t.Category.Selected : l == hoverCategoryLabel_ ? t.Category.Over
                                                                                            : t.Category.Base;
    l->setStyleSheet("color: " + Css(c) + (l == selectedCategoryLabel_ ? "; font-weight: bold" : ""));
  };
  colour(LabelAllCategories);
  for (QLabel* l : categoryLabels_) colour(l);
  LabelCategories->setStyleSheet("color: " + Css(t.Category.Base));
}

void TVisZarnSelf::CategoryClicked(QLabel* label) {
  // Tag 2 picks index 1. The upper bound matters because categoriesList_ can be cleared while its
  // labels are still on screen; a click then selects no category instead of reading past the end.
  int tag = label->property(kTagProperty).toInt();
  SelectedCategory = tag < 1 || static_cast<size_t>(tag) > categoriesList_.size()
                         ? ""
                         : categoriesList_[static_cast<size_t>(tag) - 1];
  selectedCategoryLabel_ = label;
  // CategoryHover ignores the selected label, so its Leave event would not clear this pointer.
  // Left set, it would show the label as hovered once another one is selected.
  hoverCategoryLabel_ = nullptr;
  ColourCategories();
  TriggerLoadPackages();
}

void TVisZarnSelf::CategoryHover(QLabel* label, bool over) {
  if (label == selectedCategoryLabel_) return;
  hoverCategoryLabel_ = over ? label : nullptr;
  ColourCategories();
}

void TVisZarnSelf::ToggleMoreCategories() {
  int tag = LabelCategories->property("zarnMoreTag").toInt() == 0 ? 1 : 0;
  LabelCategories->setProperty("zarnMoreTag", tag);
  ScrollBoxMoreCategories->setVisible(tag == 1);
}

void TVisZarnSelf::RetranslateCategoryLabels() {
  LabelAllCategories->setText(QString::fromStdString(SelfText(st::CatAll)));
  LabelCategories->setText(QString::fromStdString(SelfText(st::CatMore)));
  for (size_t i = 0; i < categoryLabels_.size(); ++i) {
    // Labels and pictures are parallel vectors, so index i names the same category in both. An
    // empty result leaves the present text alone.
    std::string label = CategoryToLabel(categoryImages_[i]->property("zarnCategoryNumber").toInt());
    if (!label.empty()) categoryLabels_[i]->setText(QString::fromStdString(label));
  }
}

bool TVisZarnSelf::CategoryEvent(QObject* watched, QEvent* event) {
  auto* label = qobject_cast<QLabel*>(watched);
  if (!label) return false;
  if (watched == LabelCategories) {
    if (event->type() == QEvent::MouseButtonRelease) ToggleMoreCategories();
    // False lets the label go on to handle the event itself.
    return false;
  }
  // Labels without the tag property are not categories and pass through untouched.
  if (!label->property(kTagProperty).isValid()) return false;
  if (event->type() == QEvent::MouseButtonRelease) Guard([&] { CategoryClicked(label); });
  else if (event->type() == QEvent::Enter) CategoryHover(label, true);
  else if (event->type() == QEvent::Leave) CategoryHover(label, false);
  return false;
}

}  // namespace zarn
