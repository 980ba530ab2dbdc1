/*
 * Shows a package as a rounded panel with three labels, built once and refilled by SetPackage().
 * The panel is a child of the parent it was made in, so Qt deletes it with that parent; the card
 * holds plain pointers and must not be used afterwards.
 */
#include "selfservice/package_card.h"

#include <QLabel>
#include <QVBoxLayout>

#include "selfservice/jyn.ui.modernpanel.h"

namespace zarn {

namespace {

QLabel* PlainLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  // Package fields come from outside: never rendered as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QString Colour(TColor c) { return ToQColor(c).name(); }

}  // namespace

TMinimalPackageCard::TMinimalPackageCard(QWidget* parent, const std::string& name) {
  panel_ = new TJynModernPanel(parent);
  panel_->setObjectName(QString::fromStdString(name));
  panel_->resize(kCardDesignWidth, kCardDesignHeight);
  auto* box = new QVBoxLayout(panel_);
  // Right and bottom are 4 and 6 pixels wider, the strip BodyRect() leaves free at shadow size 4,
  // so the text keeps even margins inside the body.
  box->setContentsMargins(16, 12, 20, 18);
  name_ = PlainLabel(panel_, "LabPackageName");
  QFont f = name_->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  name_->setFont(f);
  version_ = PlainLabel(panel_, "LabVersion");
  description_ = PlainLabel(panel_, "LabDescription");
  description_->setWordWrap(true);
  description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  box->addWidget(name_);
  box->addWidget(version_);
  box->addWidget(description_, 1);
}

QWidget* TMinimalPackageCard::Widget() { return panel_; }

void TMinimalPackageCard::SetPackage(const TPackageEntry& entry) {
  entry_ = entry;
  const Json empty = Json::object();
  // A null entry reads as an empty object and clears the three texts.
  const Json& e = entry ? *entry : empty;
  name_->setText(QString::fromStdString(EntryText(e, "name")));
  version_->setText(QString::fromStdString(EntryText(e, "version")));
  description_->setText(QString::fromStdString(EntryText(e, "description")));
}

void TMinimalPackageCard::ApplyTheme(const TSelfColorConfig& t) {
  panel_->SetRadius(t.Card.Radius);
  panel_->SetShowShadow(t.Card.ShowShadow);
  panel_->SetShadowSize(t.Card.ShadowSize);
  panel_->SetShadowColor(t.Card.ShadowColor);
  panel_->SetBorderColor(t.Card.BorderColor);
  panel_->SetFillColor(t.Card.FillColor);
  QFont f = name_->font();
  // "default" keeps the labels' present family. Otherwise only the family changes, so the name
  // stays bold and larger.
  if (t.FontName != "default") {
    for (QLabel* l : {name_, version_, description_}) {
      QFont lf = l->font();
      lf.setFamily(QString::fromStdString(t.FontName));
      l->setFont(lf);
    }
  }
  // System colours are resolved here, once: after a palette change the labels need ApplyTheme()
  // again, unlike the panel, which resolves them at each paint.
  name_->setStyleSheet("color: " + Colour(t.Card.Title));
  version_->setStyleSheet("color: " + Colour(t.Card.Text));
  description_->setStyleSheet("color: " + Colour(t.Card.Text));
}

std::string TMinimalPackageCard::Title() const { return name_->text().toStdString(); }

TPackageCardFactory MinimalPackageCardFactory() {
  return [](QWidget* parent, const std::string& name) -> std::unique_ptr<IPackageCard> {
    return std::make_unique<TMinimalPackageCard>(parent, name);
  };
}

}  // namespace zarn
