// TVisZarnSelf, the main window of zarnself: the package list fetched from the
// local service, filtered by list mode, category and search words, sorted, and
// shown one page of cards at a time, with the status panel and paging frame.
// The rules live in package_list.h; this class binds them to widgets.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "selfservice/jyn.ui.modernpanel.h"
#include "selfservice/package_card.h"
#include "selfservice/package_list.h"
#include "selfservice/uDMZarnSelf.h"

namespace zarn {

class TVisZarnSelf : public QWidget {
  Q_OBJECT

 public:
  TVisZarnSelf(TDMZarnSelf& dm, ISelfUI& ui, std::string iniFile,
               TPackageCardFactory cardFactory = MinimalPackageCardFactory(), QWidget* parent = nullptr);
  ~TVisZarnSelf() override;

  // ---- Operations of the window
  void SetListMode(int mode);
  void SetSortMode(int mode);
  // Restarts TimerLoadPackages when the service is marked available; otherwise
  // nothing: the notification that marks it available loads the list.
  void TriggerLoadPackages();
  void ActSearchPackagesExecute();
  // The filtered and sorted list of all packages; fetched once and cached.
  TPackageEntries GetPackages();
  void ShowPage(int page);
  void NextPage();
  void PrevPage();
  void UpdatePageLabel();
  void ShowStatusMessage(const std::string& text);
  bool CheckLoggedIn();
  void SetServiceAvailable(bool available);
  void OnLimitedViewChanged();
  void ApplyThemeColors();
  void Retranslate();

  // ---- State (read by tests, the probe and the feeds of the next parts)
  int ListMode() const { return listMode_; }
  int SortMode() const { return sortMode_; }
  int CurrentPage() const { return currentPage_; }
  int PageSize() const { return pageSize_; }
  int ShownEnd() const { return shownEnd_; }
  bool ServiceAvailable() const { return serviceAvailable_; }
  const TPackageEntries& PackagesList() const { return packagesList_; }
  const TPackageEntries& FilteredList() const { return filteredList_; }
  void ClearPackagesList() { packagesList_.clear(); }
  std::string SelectedCategory;
  // Cards made so far (reused across pages) and the titles of the visible ones.
  const std::vector<std::unique_ptr<IPackageCard>>& Cards() const { return cards_; }
  std::vector<std::string> ShownTitles() const;
  std::string StatusText() const;
  bool StatusVisible() const;
  std::string PageLabelText() const;
  bool PageFrameVisible() const;
  // The flow panel's width and DPI the page arithmetic uses.
  int FlowWidth() const;
  int ScreenDpi() const;

  // Seams for the feeds and categories of the next parts.
  std::function<void()> StartPollThreads;
  std::function<void()> BuildCategories;

  // ---- Controls (named as in the design)
  QWidget* PanelTop;
  TClickableImage* ImageLogo;
  QLabel* LabelHome;
  QLabel* LabelUpgradable;
  QLabel* LabelInstalled;
  TJynModernPanel* PanelEdSearch;
  QLineEdit* EdSearch;
  TClickableImage* ImageResetSearch;
  TClickableImage* Image1;
  QWidget* PanelFilter;
  TJynModernButton* BtnShowTaskBar;
  TJynModernButton* BtnUpdateCatalogue;
  TJynModernButton* BtnUpgradeAll;
  QCheckBox* CBShowAllVariants;
  QLabel* LabelShowAllVariants;
  QLabel* LabelFilterAz;
  QLabel* LabelFilterDate;
  QWidget* Shape2;
  QWidget* PanelLeft;
  QWidget* PanelCategories;
  QLabel* LabUser;
  QLabel* LabelSettings;
  QWidget* PanelCenter;
  QScrollArea* ScrollBoxPackages;
  QWidget* FlowPackages;
  QWidget* PanStatus;
  QLabel* LabStatus;
  TFrmNextPrevious* FrmNextPrevious1;

  QAction* ActSearchPackages;
  QAction* ActUpdatePackagesList;
  QAction* ActShowHideMoreInformation;
  QAction* ActFocuseSearch;
  QAction* ActNextFrames;
  QAction* ActPrevFrames;
  QAction* ActHome;
  QAction* ActUpgradable;
  QAction* ActInstalled;

  QTimer TimerLoadPackages;
  QTimer TimerSearch;
  QTimer TimerHideShowMoreInfo;
  QTimer TimerBuildCategories;

 signals:
  // At the end of every ActSearchPackagesExecute: the page (or the status) is
  // shown, or the list request failed.
  void SearchShown();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void BuildActions();
  // Runs a handler; an exception shows the error box instead of leaving it.
  void Guard(const std::function<void()>& handler);
  void FormShow();
  // The label takes the marker's colour and underline; its group's others lose them.
  void HighlightMenuLabel(QLabel* label);
  void LayoutCards();
  void ToggleMoreInformation();
  void RestoreState();
  void SaveState();
  void Restart(QTimer& timer);
  void SetBusy(bool busy);

  TDMZarnSelf& dm_;
  ISelfUI& ui_;
  std::string iniFile_;
  TPackageCardFactory cardFactory_;
  std::vector<std::unique_ptr<IPackageCard>> cards_;
  TPackageEntries packagesList_;
  TPackageEntries filteredList_;
  bool hasFilteredList_ = false;
  std::vector<std::string> searchWords_;
  bool searchWordsValid_ = false;
  bool serviceAvailable_ = false;
  bool loadingPackages_ = false;
  bool showMoreInformation_ = false;
  bool shownOnce_ = false;
  int listMode_ = lmAll;
  int sortMode_ = smDateDesc;
  int currentPage_ = 1;
  int pageSize_ = kDefaultPageSize;
  int shownEnd_ = 0;
  int focusCardIndex_ = 0;
  int cardWidth_ = kCardDesignWidth;
};

}  // namespace zarn
