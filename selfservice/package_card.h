// What the main window needs of a package card, so that the full card
// (TFrmPackage) replaces the minimal one here without touching the window.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "selfservice/feed_rules.h"
#include "selfservice/package_list.h"
#include "selfservice/theme_config.h"

class QLabel;

namespace zarn {

class TJynModernPanel;

class IPackageCard {
 public:
  virtual ~IPackageCard() = default;
  // The card's widget, owned by the flow panel it was made in.
  virtual QWidget* Widget() = 0;
  // Shows the entry; the card keeps the shared entry, never a copy.
  virtual void SetPackage(const TPackageEntry& entry) = 0;
  virtual TPackageEntry Package() const = 0;
  virtual void SetShowMoreInformation(bool show) = 0;
  virtual void ApplyTheme(const TSelfColorConfig& theme) = 0;
  // The shown title (tests and the probe read it).
  virtual std::string Title() const = 0;
  // The feeds' effects on the card that shows a matching package.
  virtual void ApplyEvent(const TFeedEvent&) {}
  virtual void ApplyTaskStatus(const TFeedTask&) {}
  // The package's icon came.
  virtual void ReloadIcon() {}
  // While held, the card's controls change without laying the card out; the
  // release lays it out once.
  virtual void HoldLayout(bool) {}
};

// Makes the card named name inside parent.
using TPackageCardFactory = std::function<std::unique_ptr<IPackageCard>(QWidget* parent, const std::string& name)>;

// A stand-in card: the rounded panel with name, version and description.
class TMinimalPackageCard : public IPackageCard {
 public:
  TMinimalPackageCard(QWidget* parent, const std::string& name);
  QWidget* Widget() override;
  void SetPackage(const TPackageEntry& entry) override;
  TPackageEntry Package() const override { return entry_; }
  void SetShowMoreInformation(bool show) override { moreInformation_ = show; }
  void ApplyTheme(const TSelfColorConfig& theme) override;
  std::string Title() const override;

 private:
  TJynModernPanel* panel_;
  QLabel* name_;
  QLabel* version_;
  QLabel* description_;
  TPackageEntry entry_;
  bool moreInformation_ = false;
};

TPackageCardFactory MinimalPackageCardFactory();

// Design heights of a card and of its rounded panel, 96-DPI logical pixels (Qt
// scales them): taller while the version, date and package id are shown. The
// panel keeps the same margins in both.
inline constexpr int CardHeightFor(bool moreInformation) { return moreInformation ? 220 : 210; }
inline constexpr int CardPanelHeightFor(bool moreInformation) { return CardHeightFor(moreInformation) - 30; }
inline constexpr int kCardDesignHeight = CardHeightFor(false);

}  // namespace zarn
