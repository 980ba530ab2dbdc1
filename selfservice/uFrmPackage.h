// TFrmPackage, the card of one package in the main window: icon, name, version,
// date and description, the one action that fits the package's state (Install,
// Upgrade or Downgrade; or Remove), Cancel, the progress bar and the wait text
// while the local service works on it. The rules are in card_rules.h; the
// requests and the feeds' effects go through the window (ICardHost).
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "selfservice/card_rules.h"
#include "selfservice/jyn.ui.modernpanel.h"
#include "selfservice/package_card.h"
#include "selfservice/self_accessibility.h"

namespace zarn {

class TFrmPackage;

// What a card asks of the main window.
class ICardHost {
 public:
  virtual ~ICardHost() = default;
  virtual const TSelfColorConfig& CardTheme() = 0;
  virtual bool UninstallAllowed() = 0;
  virtual std::string InterfaceLanguage() = 0;
  virtual int CardListMode() = 0;
  // Sends the action request; the card's OnActionTriggered runs with the answer
  // only while the card is still bound to the entry it had.
  virtual void SendPackageAction(TFrmPackage& card, const std::string& path) = 0;
  virtual void CancelTaskId(int64_t taskId) = 0;
  virtual void NoteMatchedTask(int64_t taskId) = 0;
  virtual void NoteEventId(int64_t eventId) = 0;
  // An error box for a failed task, once per task id, never blocking.
  virtual void AlertTaskError(int64_t taskId, const std::string& text) = 0;
  virtual bool ProcessRunning(const std::string& exeName) = 0;
  // Yes to the warning about the impacted processes.
  virtual bool ConfirmImpactedProcesses(const std::string& text) = 0;
  // The icon of a sum (the default icon when there is none yet).
  virtual QPixmap PackageIcon(const std::string& sum) = 0;
  virtual QPixmap SectionIcon(int index) = 0;
  virtual void CardEntered(TFrmPackage& card) = 0;
  virtual void OpenDetails(TFrmPackage& card) = 0;
};

class TFrmPackage : public QWidget, public IPackageCard {
  Q_OBJECT
 public:
  TFrmPackage(QWidget* owner, const std::string& name, ICardHost& host);
  ~TFrmPackage() override;

  // ---- IPackageCard
  QWidget* Widget() override { return this; }
  void SetPackage(const TPackageEntry& entry) override;
  TPackageEntry Package() const override { return Package_; }
  void SetShowMoreInformation(bool show) override;
  void ApplyTheme(const TSelfColorConfig& theme) override;
  std::string Title() const override;
  void ApplyEvent(const TFeedEvent& event) override;
  void ApplyTaskStatus(const TFeedTask& task) override;
  void ReloadIcon() override { LoadIcon(); }
  void HoldLayout(bool hold) override;

  void UpdateDisplay();
  void UpdateButtons();
  void DisableButton(TJynModernButton* button);
  void LoadIcon();
  void SetUninstallAllowed(bool value);

  // ---- Actions (7.106's card side)
  void ActInstallUpgradePackage();
  void ActRemovePackage();
  void TriggerPackageAction(int action, const TPackageEntry& entry, bool force);
  void OnActionTriggered(const std::optional<Json>& answer);
  void ResetActionState();
  void CancelTask();
  void UpgradeIfUpgradable();
  bool GetImpactedProcesses();
  bool ConfirmImpactedProcesses();
  void FrameEnter();
  void FrameExit();
  void OnFrameKeyUp();

  // ---- State
  TPackageEntry Package_;
  bool UninstallAllowed_ = false;
  int Action = caInstall;
  TCardFlags Flags;
  int64_t TaskId = -1;
  std::vector<int64_t> TaskIds;
  int64_t LastErrorTaskId = -1;
  // What the icon shows: "default", "section:<n>" or "sum:<sum>".
  std::string IconSource;

  // ---- Controls
  TJynModernPanel* PanelModern;
  QLabel* ImgPackage;
  TCardTitle* LabPackageName;
  TClickableImage* ImageDetails;
  QWidget* ShapeSeparator;
  QLabel* LabVersion;
  QLabel* LabDate;
  QLabel* LabDescription;
  QLabel* labSpecificPackageName;
  TJynModernButton* BtnInstallUpgradeDowngrade;
  TJynModernButton* BtnRemove;
  TJynModernButton* BtnCancel;
  QLabel* TextWaitInstall;
  QProgressBar* ProgressBarInstall;

  // Marquee (busy) or normal style of the bar; the value survives a change.
  void SetMarquee(bool on);
  void SetProgress(int value);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ApplyFinish(const std::string& classname);
  void ShowRunning(const TFeedTaskInfo& d);
  void ShowWait(const std::string& text);
  void OnFocusChanged(QWidget* old, QWidget* now);
  // The entry's texts and icon on the controls.
  void ShowEntryTexts();
  // Shows or hides a control; a held card only notes it.
  void SetShown(QWidget* control, bool shown);
  // What a held card noted, onto its controls.
  void ApplyHeldView();

  ICardHost& host_;
  TColor savedBorderColor_ = 0;
  bool marquee_ = true;
  int progress_ = 0;
  bool entered_ = false;
  bool layoutHeld_ = false;
  // While the layout is held, the view's changes wait here: many feed
  // notifications of one answer then cost the controls one change each.
  std::vector<std::pair<QWidget*, bool>> shownHeld_;
  QString waitText_;
  bool waitHeld_ = false, progressHeld_ = false, textsHeld_ = false;
  // Matched feed notifications so far, and their number when the last request went.
  int feedChanges_ = 0;
  int feedChangesAtRequest_ = 0;
};

// The card's built-in "no image" picture, 48 x 48.
QPixmap NoImagePicture();

}  // namespace zarn
