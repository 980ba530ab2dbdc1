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
#include <QPointer>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "connections/uZARNPollThreads.h"
#include "selfservice/desktop_start.h"
#include "selfservice/request_pool.h"
#include "selfservice/uFrmPackage.h"
#include "selfservice/uvistask.h"

#include "selfservice/jyn.ui.modernpanel.h"
#include "selfservice/package_card.h"
#include "selfservice/package_list.h"
#include "selfservice/uDMZarnSelf.h"

namespace zarn {

class TVisZarnSelf : public QWidget, public ICardHost {
  Q_OBJECT

 public:
  TVisZarnSelf(TDMZarnSelf& dm, ISelfUI& ui, std::string iniFile,
               TPackageCardFactory cardFactory = {}, QWidget* parent = nullptr);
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

  // Seams for the feeds and categories (the real ones unless a test replaces them).
  std::function<void()> StartPollThreads;
  std::function<void()> BuildCategories;

  // ---- Feeds and actions
  void StartFeeds();
  void StopPollThreads();
  void OnServiceEvents(TPollZarnserviceThread& thread);
  void OnServiceTasks(TPollZarnserviceThread& thread);
  // The same with the thread's answer and whether the service answered.
  void HandleServiceEvents(bool connected, std::optional<Json> answer);
  void HandleServiceTasks(bool connected, std::optional<Json> answer);
  bool RefetchInFlight() const { return refetchInFlight_; }
  void DispatchEventToCards(const TFeedEvent& event);
  void DispatchTaskToCards(const TFeedTask& task);
  // The shown cards with their entries' keys, kept until the next page.
  struct TShownCard {
    IPackageCard* card;
    TPackageKey key;
  };
  struct TShownCardSet {
    std::vector<TShownCard> cards;
    TPackageKeyIndex index;  // of cards' keys
  };
  using TShownCards = std::shared_ptr<const TShownCardSet>;
  TShownCards ShownCards();
  void StartCatalogUpdate();
  // The completion of StartCatalogUpdate's request.
  void OnCatalogUpdated();
  void ActUpdateCatalogueExecute();
  void ActUpdatePackagesListExecute();
  void ActUpgradeAllExecute();
  void ActUpgradeAllUpdate();
  void ActCancelTaskExecute();
  void ActCancelTaskUpdate();
  void ActShowTaskBarExecute();
  void ShowSettingsDialog();
  TPollZarnserviceThread* EventsThread() const { return eventsThread_.get(); }
  TPollZarnserviceThread* TasksThread() const { return tasksThread_.get(); }
  TSelfRequestPool& Requests() { return pool_; }
  TVisTask* VisTask() const { return visTask_.data(); }
  int64_t LastEventId = -1;
  int64_t LastTaskId = -1;
  int64_t LastUpdateTaskId = -1;
  int64_t LastIconEventId = -1;
  int64_t LastMatchedTaskId = -1;
  QAction* ActCancelTask;
  QAction* ActUpgradeAll;
  QAction* ActUpdateCatalogue;
  QAction* ActShowTaskBar;

  // ---- Icons and categories
  // The picture of an icon sum: cached, else from the two icon folders, else
  // the default icon (and the sum asked of the service).
  QPixmap PackageIconOf(const std::string& sum);
  QPixmap DefaultIcon();
  void TimerLoadIconsTimer();
  void ReloadIcons();
  std::vector<std::string> IconFolders() const;
  const std::vector<std::string>& IconsToDownload() const { return iconsToDownload_; }
  size_t IconListCount() const { return iconList_.size(); }
  void BuildCategoriesPanel();
  void CategoryClicked(QLabel* label);
  void CategoryHover(QLabel* label, bool over);
  void ToggleMoreCategories();
  void RetranslateCategoryLabels();
  const std::vector<std::string>& CategoriesList() const { return categoriesList_; }
  const std::vector<QLabel*>& CategoryLabels() const { return categoryLabels_; }
  QLabel* LabelAllCategories;
  QLabel* ImageAllCategories;
  QLabel* LabelCategories;
  QLabel* ImageCategories;
  QScrollArea* ScrollBoxMoreCategories;
  QTimer TimerLoadIcons;
  // The details page's pictures and links.
  QByteArray DetailsPackageViewerImageRequest(const std::string& source);
  void DetailsPackageViewerHotSpotClick(const std::string& url);

  // ---- ICardHost
  const TSelfColorConfig& CardTheme() override;
  bool UninstallAllowed() override;
  std::string InterfaceLanguage() override;
  int CardListMode() override { return listMode_; }
  void SendPackageAction(TFrmPackage& card, const std::string& path) override;
  void CancelTaskId(int64_t taskId) override;
  void NoteMatchedTask(int64_t taskId) override { LastMatchedTaskId = taskId; }
  void NoteEventId(int64_t eventId) override {
    if (eventId > LastEventId) LastEventId = eventId;
  }
  void AlertTaskError(int64_t taskId, const std::string& text) override;
  bool ProcessRunning(const std::string& exeName) override { return dm_.ProcessRunning(exeName); }
  bool ConfirmImpactedProcesses(const std::string& text) override;
  QPixmap PackageIcon(const std::string& sum) override { return PackageIconOf(sum); }
  QPixmap SectionIcon(int index) override;
  void CardEntered(TFrmPackage& card) override;
  void OpenDetails(TFrmPackage& card) override;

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
  QLabel* PicLogo;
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
  // After a feed notification was handled.
  void FeedHandled();
  // After the list refetched at the end of an install or removal was taken.
  void PackagesReloaded();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  // The first logo of the templates, else our own; a taller one makes the window taller.
  void LoadLogo();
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

  void ServiceLost();
  void RequestPackagesRefetch();
  void OnPackagesLoaded(std::optional<Json> result);
  void ShowNextAlert();
  // Runs a feed step; a failure is logged and the feed goes on.
  void Trap(const char* what, const std::function<void()>& step);
  IPackageCard* CardOf(QWidget* widget);
  void BuildCategoryControls();
  void LayOutCategories();
  void ColourCategories();
  bool CategoryEvent(QObject* watched, QEvent* event);

  TDMZarnSelf& dm_;
  ISelfUI& ui_;
  std::string iniFile_;
  TPackageCardFactory cardFactory_;
  std::vector<std::unique_ptr<IPackageCard>> cards_;
  TPackageEntries packagesList_;
  TPackageEntries filteredList_;
  TPackageSearchIndex searchIndex_;  // of packagesList_
  bool hasFilteredList_ = false;
  bool newList_ = false;  // the next filtering prepares a list just read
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

  // Declared before the threads and jobs that call into it.
  TQtMainThreadDispatcher dispatcher_;
  TSelfRequestPool pool_;
  std::unique_ptr<TPollZarnserviceThread> eventsThread_;
  std::unique_ptr<TPollZarnserviceThread> tasksThread_;
  bool lastTaskIdFixed_ = false;
  uint64_t pageGeneration_ = 0;
  uint64_t shownCardsGeneration_ = ~uint64_t{0};
  TShownCards shownCards_;
  bool refetchInFlight_ = false;
  bool refetchAgain_ = false;
  std::deque<std::string> alerts_;
  std::set<int64_t> alertedTasks_;
  bool alertShowing_ = false;
  QPointer<TVisTask> visTask_;
  std::unordered_map<std::string, QPixmap> iconList_;
  std::vector<std::string> iconsToDownload_;
  QPixmap defaultIcon_;
  QPixmap sectionIcons_[8];
  std::vector<std::string> categoriesList_;
  std::vector<QLabel*> categoryLabels_;
  std::vector<QLabel*> categoryImages_;
  QLabel* selectedCategoryLabel_ = nullptr;
  QLabel* hoverCategoryLabel_ = nullptr;
  class QGridLayout* categoryGrid_ = nullptr;
  class QGridLayout* moreGrid_ = nullptr;
};

}  // namespace zarn
