/*
 * Draws one package as a card and lets the user install, upgrade, remove or cancel from it.
 * SetPackage binds an entry and UpdateDisplay derives flags, texts and buttons from it. A click
 * sends an action path to the host; OnActionTriggered, ApplyEvent and ApplyTaskStatus then bring
 * the card in line with the task. Flags decides what UpdateButtons offers, so a change to it shows
 * once that runs. SetShown, SetProgress, SetMarquee and ShowWait store their change while the
 * layout is held, and HoldLayout applies the stored changes in one pass on release.
 */
#include "selfservice/uFrmPackage.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/format_str.h"
#include "core/log_family.h"
#include "selfservice/self_texts.h"

namespace zarn {

namespace {

QLabel* PlainLabel(QWidget* parent, const char* name, QLabel* label = nullptr) {
  // A label passed in, such as a title or a TFillLabel, already has its parent; the parent
  // argument counts when a new QLabel is made.
  QLabel* l = label ? label : new QLabel(parent);
  l->setObjectName(name);
  // Package fields come from outside: never rendered as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}


void SetButtonColors(TJynModernButton* b, const TSelfButtonColorConfig& c) {
  b->SetNormalColor(c.Base);
  b->SetTextColor(c.Text);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Through the palette, not a style sheet: a style sheet makes every size hint
// and paint of the label go through the style sheet engine, and setting one
// polishes the label again, each rebinding of a card.
void SetTextColour(QWidget* w, TColor c) {
  const QColor colour = ToQColor(c);
  // Cards are rebound often with the same theme, and setting an equal palette would still cost a
  // change event and a repaint.
  if (w->palette().color(QPalette::WindowText) == colour) return;
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, colour);
  w->setPalette(pal);
}

// The description fills what the card leaves it: its wrapped text never sizes
// the card, so a new text needs no measuring of all its lines.
class TFillLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // With zero hints and no height for width, the layout never asks how tall the wrapped text is.
  // The label's height comes from the stretch it gets in the constructor.
  QSize sizeHint() const override { return {0, 0}; }
  QSize minimumSizeHint() const override { return {0, 0}; }
  bool hasHeightForWidth() const override { return false; }
  int heightForWidth(int) const override { return -1; }
};

// The pixmap has the 48 x 48 size of ImgPackage, so it shows unscaled. Painting on a pixmap needs
// the running application, which is why NoImagePicture draws it at first use and not at program
// start.
QPixmap DrawNoImagePicture() {
  QPixmap pix(48, 48);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0xB0, 0xB0, 0xB8), 2));
  p.setBrush(QColor(0xEE, 0xEE, 0xF2));
  p.drawRoundedRect(QRectF(4, 8, 40, 32), 6, 6);
  p.setBrush(QColor(0xB0, 0xB0, 0xB8));
  p.drawEllipse(QRectF(12, 14, 7, 7));
  p.setPen(QPen(QColor(0xB0, 0xB0, 0xB8), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygonF({QPointF(8, 36), QPointF(20, 24), QPointF(28, 32), QPointF(33, 27), QPointF(40, 35)}));
  return pix;
}

}  // namespace

QPixmap NoImagePicture() {
  // Drawn once (pixmaps are shared); kept to the end, after the application.
  static const QPixmap* picture = new QPixmap(DrawNoImagePicture());
  return *picture;
}

TFrmPackage::TFrmPackage(QWidget* owner, const std::string& name, ICardHost& host) : QWidget(owner), host_(host) {
  setObjectName(Q(name));
  resize(kCardDesignWidth, kCardDesignHeight);
  auto* outer = new QVBoxLayout(this);
  // The panel, centred, takes what the margins leave of the card's height.
  const int margin = (CardHeightFor(false) - CardPanelHeightFor(false)) / 2;
  outer->setContentsMargins(15, margin, 15, margin);
  PanelModern = new TJynModernPanel(this);
  PanelModern->setObjectName("PanelModern");
  outer->addWidget(PanelModern);
  auto* content = new QHBoxLayout(PanelModern);
  content->setContentsMargins(8, 8, 12, 14);
  ImgPackage = PlainLabel(PanelModern, "ImgPackage");
  ImgPackage->setFixedSize(48, 48);
  // Icons of other sizes are fitted to the fixed square, so a picture cannot shift the texts
  // beside it.
  ImgPackage->setScaledContents(true);
  ImgPackage->setPixmap(NoImagePicture());
  // The labels with this filter pass their mouse releases to eventFilter, which opens the details.
  ImgPackage->installEventFilter(this);
  auto* imageBox = new QVBoxLayout();
  imageBox->setContentsMargins(12, 24, 8, 0);
  imageBox->addWidget(ImgPackage);
  imageBox->addStretch();
  content->addLayout(imageBox);

  auto* infos = new QVBoxLayout();
  infos->setSpacing(2);
  auto* title = new QHBoxLayout();
  LabPackageName = new TCardTitle(PanelModern);
  PlainLabel(PanelModern, "LabPackageName", LabPackageName);
  QFont tf = LabPackageName->font();
  tf.setBold(true);
  // Relative to the inherited font: 10 points become 11.5.
  tf.setPointSizeF(tf.pointSizeF() * 1.15);
  LabPackageName->setFont(tf);
  // The title is the card's one tab stop, as the buttons take no focus. Its key releases arrive in
  // eventFilter, where Enter presses the first visible button.
  LabPackageName->setFocusPolicy(Qt::TabFocus);
  LabPackageName->installEventFilter(this);
  ImageDetails = new TClickableImage(PanelModern);
  ImageDetails->setObjectName("ImageDetails");
  ImageDetails->setTextFormat(Qt::PlainText);
  {
    QPixmap info(16, 16);
    info.fill(Qt::transparent);
    QPainter p(&info);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x00, 0x9E, 0xBD), 1.5));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.drawLine(QPointF(8, 7), QPointF(8, 12));
    p.drawPoint(QPointF(8, 4.5));
    ImageDetails->setPixmap(info);
  }
  // This image reports clicks itself and needs no event filter.
  ImageDetails->OnClick = [this] { host_.OpenDetails(*this); };
  title->addWidget(LabPackageName, 1);
  title->addWidget(ImageDetails);
  infos->addLayout(title);
  ShapeSeparator = new QWidget(PanelModern);
  ShapeSeparator->setObjectName("ShapeSeparator");
  ShapeSeparator->setFixedHeight(1);
  ShapeSeparator->setAutoFillBackground(true);
  infos->addWidget(ShapeSeparator);
  auto* versionRow = new QHBoxLayout();
  LabVersion = PlainLabel(PanelModern, "LabVersion");
  LabVersion->setText("1.5.2-0");
  LabDate = PlainLabel(PanelModern, "LabDate");
  LabDate->setText("19/12/2024");
  LabDate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  versionRow->addWidget(LabVersion, 1);
  versionRow->addWidget(LabDate);
  infos->addLayout(versionRow);
  LabDescription = PlainLabel(PanelModern, "LabDescription", new TFillLabel(PanelModern));
  LabDescription->setWordWrap(true);
  LabDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LabDescription->installEventFilter(this);
  // The stretch of 1 gives the description the height that the other rows leave; its own size hint
  // asks for none.
  infos->addWidget(LabDescription, 1);
  labSpecificPackageName = PlainLabel(PanelModern, "labSpecificPackageName");
  infos->addWidget(labSpecificPackageName);
  // These rows stay hidden until SetShowMoreInformation shows them and makes the card taller.
  for (QLabel* l : {LabVersion, LabDate, labSpecificPackageName}) {
    l->hide();
    l->installEventFilter(this);
  }

  auto* buttons = new QHBoxLayout();
  TextWaitInstall = PlainLabel(PanelModern, "TextWaitInstall");
  TextWaitInstall->setText(Q(SelfText(st::WaitingInstall)));
  TextWaitInstall->setWordWrap(true);
  TextWaitInstall->hide();
  buttons->addWidget(TextWaitInstall, 1);
  BtnCancel = new TJynModernButton(PanelModern);
  BtnCancel->setObjectName("BtnCancel");
  BtnCancel->setText(Q(SelfText(st::CardCancel)));
  BtnRemove = new TJynModernButton(PanelModern);
  BtnRemove->setObjectName("BtnRemove");
  BtnRemove->setText(Q(SelfText(st::CardRemove)));
  BtnInstallUpgradeDowngrade = new TJynModernButton(PanelModern);
  BtnInstallUpgradeDowngrade->setObjectName("BtnInstallUpgradeDowngrade");
  BtnInstallUpgradeDowngrade->setText(Q(SelfText(st::ActionInstall)));
  for (TJynModernButton* b : {BtnCancel, BtnRemove, BtnInstallUpgradeDowngrade}) {
    b->hide();
    b->setCursor(Qt::PointingHandCursor);
    // A click on a button leaves the focus where it was, so acting on a card does not by itself
    // enter or leave it.
    b->setFocusPolicy(Qt::NoFocus);
    buttons->addWidget(b);
  }
  BtnCancel->OnClick = [this] { CancelTask(); };
  BtnRemove->OnClick = [this] { ActRemovePackage(); };
  BtnInstallUpgradeDowngrade->OnClick = [this] { ActInstallUpgradePackage(); };
  infos->addLayout(buttons);
  ProgressBarInstall = new QProgressBar(PanelModern);
  ProgressBarInstall->setObjectName("ProgressBarInstall");
  ProgressBarInstall->setFixedHeight(5);
  ProgressBarInstall->setTextVisible(false);
  ProgressBarInstall->hide();
  infos->addWidget(ProgressBarInstall);
  // Must come after the bar is made, since it writes the range to it.
  SetMarquee(true);
  content->addLayout(infos, 1);

  savedBorderColor_ = PanelModern->BorderColor();
  // The signal covers the whole application, and OnFocusChanged picks out the moves that cross
  // this card's edge. With this as the receiver, Qt drops the connection when the card is
  // destroyed.
  connect(qApp, &QApplication::focusChanged, this, &TFrmPackage::OnFocusChanged);
}

TFrmPackage::~TFrmPackage() = default;

std::string TFrmPackage::Title() const { return LabPackageName->text().toStdString(); }

void TFrmPackage::SetMarquee(bool on) {
  marquee_ = on;
  if (layoutHeld_) {
    progressHeld_ = true;
    return;
  }
  // A range of 0 to 0 makes Qt show a busy bar without a percentage.
  if (on) ProgressBarInstall->setRange(0, 0);
  else ProgressBarInstall->setRange(0, 100);
  // Changing the range can reset the bar when the old value lies outside it, so the kept value is
  // written after the range.
  ProgressBarInstall->setValue(progress_);
}

void TFrmPackage::SetProgress(int value) {
  progress_ = value;
  if (layoutHeld_) progressHeld_ = true;
  else ProgressBarInstall->setValue(value);
}

void TFrmPackage::SetShown(QWidget* control, bool shown) {
  if (!layoutHeld_) {
    control->setVisible(shown);
    return;
  }
  // One record per control, and the last wish wins: hiding a button and showing it again during a
  // hold ends in a single show, without a flicker or a layout pass between.
  for (auto& held : shownHeld_)
    if (held.first == control) {
      held.second = shown;
      return;
    }
  shownHeld_.emplace_back(control, shown);
}

// Texts, wait text and progress are brought up to date before visibility, so a control that
// appears already has its new content. Each mark is cleared as it is handled and the list is
// emptied at the end; a second call has nothing to do.
void TFrmPackage::ApplyHeldView() {
  if (textsHeld_) {
    textsHeld_ = false;
    ShowEntryTexts();
  }
  if (waitHeld_) {
    waitHeld_ = false;
    TextWaitInstall->setText(waitText_);
  }
  if (progressHeld_) {
    progressHeld_ = false;
    ProgressBarInstall->setRange(0, marquee_ ? 0 : 100);
    ProgressBarInstall->setValue(progress_);
  }
  for (const auto& [control, shown] : shownHeld_) control->setVisible(shown);
  shownHeld_.clear();
}

void TFrmPackage::SetPackage(const TPackageEntry& entry) {
  if (entry == Package_) return;
  // Entries without a uuid are never the same package.
  if (entry && Package_ && !EntryText(*entry, "package_uuid").empty() &&
      EntryText(*entry, "package_uuid") == EntryText(*Package_, "package_uuid") &&
      entry->is_object() && Package_->is_object() && entry->contains("installed") == Package_->contains("installed"))
    return;
  // Reached for another package, for an entry without a uuid, or when the same uuid has gained or
  // lost "installed". In the other cases the return above keeps the old entry and the task
  // display, so a refreshed list does not wipe the progress shown.
  Package_ = entry;
  UpdateDisplay();
}

void TFrmPackage::ApplyTheme(const TSelfColorConfig& t) {
  PanelModern->SetRadius(t.Card.Radius);
  PanelModern->SetShowShadow(t.Card.ShowShadow);
  PanelModern->SetShadowSize(t.Card.ShadowSize);
  PanelModern->SetShadowColor(t.Card.ShadowColor);
  PanelModern->SetBorderColor(t.Card.BorderColor);
  PanelModern->SetFillColor(t.Card.FillColor);
  if (!entered_) savedBorderColor_ = t.Card.BorderColor;
  if (t.FontName != "default") {
    for (QWidget* w : findChildren<QWidget*>()) {
      // Starting from the control's own font changes the family alone, so the title stays bold and
      // larger.
      QFont f = w->font();
      f.setFamily(Q(t.FontName));
      w->setFont(f);
    }
  }
  SetTextColour(LabPackageName, t.Card.Title);
  for (QLabel* l : {LabVersion, LabDate, LabDescription, labSpecificPackageName, TextWaitInstall})
    SetTextColour(l, t.Card.Text);
  QPalette sp = ShapeSeparator->palette();
  sp.setColor(QPalette::Window, ToQColor(t.Card.ShapeSeparator));
  ShapeSeparator->setPalette(sp);
  SetButtonColors(BtnCancel, t.Card.ButtonCancel);
}

void TFrmPackage::SetUninstallAllowed(bool value) {
  UninstallAllowed_ = value;
  // Forbidding removal hides the button at once. Allowing it shows nothing yet: UpdateButtons
  // decides that from Flags.
  if (!value) SetShown(BtnRemove, false);
}

void TFrmPackage::SetShowMoreInformation(bool show) {
  for (QLabel* l : {LabVersion, LabDate, labSpecificPackageName}) l->setVisible(show);
  // The width is kept; the height follows whether the three extra rows are shown.
  resize(width(), CardHeightFor(show));
}

void TFrmPackage::HoldLayout(bool hold) {
  QLayout* layout = PanelModern->layout();
  // A second hold, or a layout switched off by other code, changes nothing here, and a release
  // without a hold does nothing either.
  if (hold && !layoutHeld_ && layout->isEnabled()) {
    layout->setEnabled(false);
    layoutHeld_ = true;
  } else if (!hold && layoutHeld_) {
    // The held changes reach the controls at once, the layout still off.
    layoutHeld_ = false;
    ApplyHeldView();
    layout->setEnabled(true);
    // Lays the card out now instead of when the event loop next gets to it, so the caller finds
    // the final geometry.
    layout->activate();
  }
}

namespace {

// Every control shown or hidden in a shown card lays the card out at once: one
// pass for a whole change instead (none while a longer hold is on).
class TLayoutHold {
 public:
  // Takes the hold if the layout is still on. Inside a longer hold mine_ is false and the
  // destructor leaves the release to the outer holder; otherwise an inner change would lay the
  // card out too early.
  explicit TLayoutHold(TFrmPackage& card) : card_(card), mine_(card.PanelModern->layout()->isEnabled()) {
    if (mine_) card_.HoldLayout(true);
  }
  ~TLayoutHold() {
    if (mine_) card_.HoldLayout(false);
  }
  TLayoutHold(const TLayoutHold&) = delete;
  TLayoutHold& operator=(const TLayoutHold&) = delete;

 private:
  TFrmPackage& card_;
  bool mine_;
};

}  // namespace

void TFrmPackage::UpdateDisplay() {
  // From here to the end of the method, visibility and texts are collected and applied when hold
  // is destroyed.
  TLayoutHold hold(*this);
  Flags = TCardFlags();
  // With -1, a task with any id from 0 up counts as current in ApplyTaskStatus.
  TaskId = -1;
  SetShown(TextWaitInstall, false);
  SetShown(ProgressBarInstall, false);
  BtnRemove->setToolTip("");
  ApplyTheme(host_.CardTheme());
  SetUninstallAllowed(host_.UninstallAllowed());
  // A held card shows the entry once, at its release.
  if (layoutHeld_) textsHeld_ = true;
  else ShowEntryTexts();
  // A card without an entry works on an empty object, so the code below needs no null case.
  const Json empty = Json::object();
  const Json& e = Package_ ? *Package_ : empty;
  bool replaced = false;
  Flags = CardFlagsOf(e, &replaced);
  if (replaced) BtnRemove->setToolTip(Q(SelfText(st::SameVersionNotSameUuid)));
  // Comes last because it reads the Flags just derived and the removal right set above.
  UpdateButtons();
}

void TFrmPackage::ShowEntryTexts() {
  LoadIcon();
  const Json empty = Json::object();
  const Json& e = Package_ ? *Package_ : empty;
  std::string title = EntryText(e, "name");
  // Entries without a display name show their package name.
  if (title.empty()) title = EntryText(e, "package");
  LabPackageName->SetTitle(Q(title));
  LabPackageName->setToolTip(
      Q(title + "\n\n" + EntryText(e, "version") + "\n" + DisplayDateText(EntryText(e, "signature_date"))));
  // The first 10 characters of a date such as "2024-12-19T08:30:00" are the day, "2024-12-19".
  LabDate->setText(Q(Utf8LeadingChars(EntryText(e, "signature_date"), 10)));
  const std::string description = EntryText(e, "description");
  LabDescription->setText(Q(CardDescriptionText(description)));
  LabDescription->setToolTip(Q(WrapText(description)));
  labSpecificPackageName->setText(Q(EntryText(e, "package")));
  LabVersion->setText(Q(CardVersionLabel(e, host_.InterfaceLanguage())));
}

void TFrmPackage::UpdateButtons() {
  const TSelfColorConfig& t = host_.CardTheme();
  QSize size(0, 0);
  for (TJynModernButton* b : {BtnInstallUpgradeDowngrade, BtnRemove, BtnCancel}) size = size.expandedTo(b->sizeHint());
  for (TJynModernButton* b : {BtnInstallUpgradeDowngrade, BtnRemove, BtnCancel}) b->setFixedSize(size);
  // Both buttons get their visibility once, below: each change of a shown
  // card's child lays the card out again.
  TCardButtons b = CardButtonsOf(Flags, UninstallAllowed_);
  // CardButtonsOf may hand back changed flags, and they replace the card's own, so later calls
  // build on them.
  Flags = b.flags;
  switch (b.action) {
    case TActionKind::Upgrade:
      BtnInstallUpgradeDowngrade->setText(Q(SelfText(st::ActionUpgrade)));
      SetButtonColors(BtnInstallUpgradeDowngrade, t.Card.ButtonUpgrade);
      break;
    case TActionKind::Downgrade:
      BtnInstallUpgradeDowngrade->setText(Q(SelfText(st::ActionDowngrade)));
      SetButtonColors(BtnInstallUpgradeDowngrade, t.Card.ButtonUpgrade);
      break;
    case TActionKind::Install:
      BtnInstallUpgradeDowngrade->setText(Q(SelfText(st::ActionInstall)));
      SetButtonColors(BtnInstallUpgradeDowngrade, t.Card.ButtonInstall);
      break;
    case TActionKind::Installed:
      BtnInstallUpgradeDowngrade->setText(Q(SelfText(st::StatusInstalled)));
      DisableButton(BtnInstallUpgradeDowngrade);
      break;
  }
  // Must follow the switch: the Installed case goes through DisableButton, which asks for a hidden
  // button, and this call has the last word on whether it is seen.
  SetShown(BtnInstallUpgradeDowngrade, b.actionVisible);
  if (b.removeVisible) {
    SetButtonColors(BtnRemove, t.Card.ButtonDelete);
    SetShown(BtnRemove, true);
  } else {
    DisableButton(BtnRemove);
  }
}

// The button is hidden and gets the disabled background; Qt's own enabled state is not touched. A
// caller that wants it seen calls SetShown afterwards.
void TFrmPackage::DisableButton(TJynModernButton* button) {
  SetShown(button, false);
  button->SetNormalColor(host_.CardTheme().Card.ButtonDisabled.Base);
}

// An icon named by its checksum comes first, then the section's icon, then the default picture.
// IconSource records which was taken, for example "sum:" with the checksum or "section:" with the
// index.
void TFrmPackage::LoadIcon() {
  QPixmap picture = NoImagePicture();
  IconSource = "default";
  if (Package_) {
    const std::string sum = EntryText(*Package_, "icon_sha256sum");
    const std::string section = EntryText(*Package_, "section");
    // A failed lookup costs the card its icon and no more: the default picture is shown, the
    // reason is logged, and the remaining texts are still filled in.
    try {
      if (IsIconSum(sum)) {
        picture = host_.PackageIcon(sum);
        IconSource = "sum:" + sum;
      } else if (!section.empty()) {
        int index = SectionIconIndex(section);
        picture = host_.SectionIcon(index);
        IconSource = "section:" + std::to_string(index);
      }
    } catch (const std::exception& e) {
      picture = NoImagePicture();
      IconSource = "default";
      SynLog(sllWarning, FormatStr("zarnself: icon not shown: %", e.what()));
    }
  }
  // The same picture again would only repaint it.
  if (ImgPackage->pixmap().cacheKey() != picture.cacheKey()) ImgPackage->setPixmap(picture);
}

bool TFrmPackage::GetImpactedProcesses() {
  if (!Package_) return false;
  // Each name is tried with ".exe" and as written, so an entry listing "editor" matches a process
  // "editor.exe" as well as one called "editor".
  for (const std::string& name : ImpactedProcessesOf(EntryText(*Package_, "impacted_process")))
    if (host_.ProcessRunning(name + ".exe") || host_.ProcessRunning(name)) return true;
  return false;
}

bool TFrmPackage::ConfirmImpactedProcesses() {
  // The question is asked just when one of the processes runs; otherwise the action goes ahead
  // without it.
  if (!GetImpactedProcesses()) return true;
  return host_.ConfirmImpactedProcesses(SelfTextF(st::ImpactedProcesses, EntryText(*Package_, "impacted_process")));
}

void TFrmPackage::ActInstallUpgradePackage() {
  // The question comes before any change, so a refusal leaves the card as it was.
  if (!Package_ || !ConfirmImpactedProcesses()) return;
  // Kept in the member because ResetActionState later puts this same action back into Flags.
  Action = InstallClickAction(*Package_);
  TriggerPackageAction(Action, Package_, false);
  Flags.Remove(Action);
  DisableButton(BtnInstallUpgradeDowngrade);
  // The flags no longer hold the action just sent, so this offers whatever remains and a second
  // click cannot send it again.
  UpdateButtons();
}

void TFrmPackage::ActRemovePackage() {
  if (!Package_ || !UninstallAllowed_ || !ConfirmImpactedProcesses()) return;
  // The wait text is shown before the request goes out, so that the state set by an answer or a
  // feed comes after it and is not overwritten.
  ShowWait(SelfText(st::WaitingRemove));
  Action = caRemove;
  TriggerPackageAction(caRemove, Package_, false);
  Flags.Remove(caRemove);
  DisableButton(BtnRemove);
}

void TFrmPackage::TriggerPackageAction(int action, const TPackageEntry& entry, bool force) {
  if (!entry) return;
  std::string path = PackageActionPath(action, *entry, force);
  if (path.empty()) return;
  SetMarquee(true);
  // Remembers how many feed changes had been seen before sending. It is set before the call to the
  // host so that changes during the call count as later ones.
  feedChangesAtRequest_ = feedChanges_;
  host_.SendPackageAction(*this, path);
}

void TFrmPackage::OnActionTriggered(const std::optional<Json>& answer) {
  // The feeds told about the task before its answer came: their state stands.
  if (feedChanges_ == feedChangesAtRequest_) ResetActionState();
  if (!answer || !answer->is_object()) return;
  if (EntryText(*answer, "status") != "WARNING") return;
  const std::string msg = EntryText(*answer, "msg");
  ShowWait(msg);
  QPointer<TFrmPackage> self(this);
  // The warning goes after 5 s, but only if the row still holds this text; a newer message stays.
  // As the timer is bound to this card, it does not fire once the card is gone.
  QTimer::singleShot(5000, this, [self, msg] {
    if (self && self->TextWaitInstall->text().toStdString() == msg) self->SetShown(self->TextWaitInstall, false);
  });
}

void TFrmPackage::ResetActionState() {
  TaskId = -1;
  TaskIds.clear();
  // Gives back the action that the click took out of Flags; UpdateButtons must follow for its
  // button to return.
  Flags.Add(Action);
  UpdateButtons();
  SetProgress(0);
  SetMarquee(true);
  SetShown(ProgressBarInstall, false);
  SetShown(TextWaitInstall, false);
  SetShown(BtnCancel, false);
}

void TFrmPackage::CancelTask() {
  // The ids were gathered by ApplyTaskStatus, and ResetActionState empties the list, so this loop
  // has to run first.
  for (int64_t id : TaskIds)
    if (id >= 0) host_.CancelTaskId(id);
  ResetActionState();
}

void TFrmPackage::UpgradeIfUpgradable() {
  // Takes the same way as a click, with the question about running processes, but needs an
  // installed version: a package not yet installed is left alone.
  if (Flags.Has(caUpgrade) && Package_ && !EntryText(*Package_, "installed.version").empty())
    ActInstallUpgradePackage();
}

void TFrmPackage::ShowWait(const std::string& text) {
  if (layoutHeld_) {
    // The text is kept aside during a hold, and a later one replaces it; visibility is stored
    // separately by SetShown.
    waitText_ = Q(text);
    waitHeld_ = true;
  } else {
    TextWaitInstall->setText(Q(text));
  }
  SetShown(TextWaitInstall, true);
}

void TFrmPackage::ApplyFinish(const std::string& classname) {
  if (classname == "ZarnPackageRemove") {
    // Later reads of Package_, such as the flags in UpdateDisplay, then see the package as not
    // installed.
    if (Package_ && Package_->is_object()) Package_->erase("installed");
    Flags.Add(caInstall);
    SetShown(BtnInstallUpgradeDowngrade, true);
    UpdateButtons();
    // After a removal the card leaves the list in any mode but 0; after an install, below, it does
    // so in mode 2.
    if (host_.CardListMode() != 0) hide();
  } else if (classname == "ZarnPackageInstall") {
    Flags.Add(caRemove);
    SetShown(BtnRemove, true);
    UpdateButtons();
    if (host_.CardListMode() == 2) hide();
  }
  SetMarquee(true);
  SetShown(ProgressBarInstall, false);
  SetShown(TextWaitInstall, false);
  SetShown(BtnCancel, false);
}

void TFrmPackage::ApplyEvent(const TFeedEvent& ev) {
  // Events without a task id or for another package are dropped before anything is counted or
  // noted.
  if (!Package_ || !ev.task.hasTaskId || !ev.task.Matches(*Package_)) return;
  TLayoutHold hold(*this);
  const TFeedTaskInfo& d = ev.task;
  // Tells OnActionTriggered that the feed has spoken since the request.
  ++feedChanges_;
  host_.NoteMatchedTask(d.taskId);
  if (ev.type == "TASK_START") {
    ShowRunning(d);
    SetShown(BtnCancel, true);
  } else if (ev.type == "TASK_STATUS") {
    // A download switches the bar to 0..100 so that its progress shows as a percentage; for other
    // tasks the range stays as it was.
    if (d.classname == "ZarnPackageDownload") SetMarquee(false);
    SetProgress(d.progress);
    ShowWait(d.description);
    SetShown(ProgressBarInstall, true);
    SetShown(BtnCancel, false);
  } else if (ev.type == "TASK_FINISH") {
    ApplyFinish(d.classname);
  } else if (ev.type == "TASK_ERROR") {
    UpdateButtons();
    SetProgress(0);
    SetShown(ProgressBarInstall, false);
    ShowWait(SelfTextF(st::OperationFailed, d.description));
    SetShown(BtnCancel, false);
    TaskId = -1;
  }
  // Noted after the event has been applied, so an exception on the way leaves the id unnoted.
  host_.NoteEventId(ev.id);
}

// A task of this package runs: its progress shows, and the action it runs is offered no more.
void TFrmPackage::ShowRunning(const TFeedTaskInfo& d) {
  // A running task becomes the current one whatever its id, and ApplyTaskStatus measures later
  // reports against it.
  TaskId = d.taskId;
  SetProgress(d.progress);
  ShowWait(d.description);
  SetShown(ProgressBarInstall, true);
  SetMarquee(true);
  // A download counts as part of an install here: both withdraw install and upgrade from the
  // offer.
  if (d.classname == "ZarnPackageInstall" || d.classname == "ZarnPackageDownload") {
    Flags.Remove(caInstall);
    Flags.Remove(caUpgrade);
    SetShown(BtnInstallUpgradeDowngrade, false);
  } else if (d.classname == "ZarnPackageRemove") {
    Flags.Remove(caRemove);
    SetShown(BtnRemove, false);
  }
  UpdateButtons();
}

void TFrmPackage::ApplyTaskStatus(const TFeedTask& task) {
  if (!Package_ || !task.info.hasTaskId || !task.info.Matches(*Package_)) return;
  TLayoutHold hold(*this);
  const TFeedTaskInfo& d = task.info;
  const std::string& status = task.installStatus;
  // Reports of ended tasks do not count, so an old one arriving between request and answer does
  // not keep OnActionTriggered from resetting the card.
  if (status != "DONE" && status != "ERROR" && status != "CANCELED") ++feedChanges_;
  // The same task is reported again and again while it lasts; its id enters the list once.
  if (status != "DONE" && std::find(TaskIds.begin(), TaskIds.end(), d.taskId) == TaskIds.end())
    TaskIds.push_back(d.taskId);
  // While task 57 is shown, a late report on 56 changes nothing in the pending, done, error and
  // cancelled cases. RUNNING skips this test because it sets TaskId itself.
  const bool current = d.taskId >= TaskId;
  if (status == "PENDING" && current) {
    if (d.classname == "ZarnPackageDownload") SetMarquee(false);
    SetProgress(d.progress);
    ShowWait(d.description);
    SetShown(ProgressBarInstall, true);
    UpdateButtons();
    SetShown(BtnCancel, true);
  } else if (status == "RUNNING") {
    ShowRunning(d);
    SetShown(BtnCancel, false);
  } else if (status == "DONE" && current) {
    ApplyFinish(d.classname);
  } else if (status == "ERROR" && current) {
    const std::string text = SelfTextF(st::OperationFailed, d.description);
    UpdateButtons();
    SetProgress(0);
    SetShown(ProgressBarInstall, false);
    ShowWait(text);
    SetShown(BtnCancel, false);
    UpdateDisplay();
    // One alert per failed task: after 42 has been alerted, the next report of 42 is not greater
    // than LastErrorTaskId and stays silent. The id is stored before the host is called, so a
    // report arriving during the alert does not raise another.
    if (d.taskId > LastErrorTaskId) {
      LastErrorTaskId = d.taskId;
      host_.AlertTaskError(d.taskId, text);
    }
  } else if (status == "CANCELED" && current) {
    // A task cancelled elsewhere: the card leaves its pending look.
    SetProgress(0);
    SetMarquee(true);
    SetShown(ProgressBarInstall, false);
    SetShown(TextWaitInstall, false);
    SetShown(BtnCancel, false);
    UpdateButtons();
  }
}

void TFrmPackage::OnFocusChanged(QWidget* old, QWidget* now) {
  // The card counts as entered when the focus is on it or on a child. A move between two of its
  // children has both values true and does nothing; null, as when the application loses the focus,
  // counts as outside.
  bool wasIn = old && (old == this || isAncestorOf(old));
  bool isIn = now && (now == this || isAncestorOf(now));
  try {
    if (isIn && !wasIn) FrameEnter();
    else if (wasIn && !isIn) FrameExit();
  } catch (const std::exception& e) {
    // Raised from here, a box would take the focus and come back without end.
    SynLog(sllError, FormatStr("zarnself: card focus: %", e.what()));
  }
}

void TFrmPackage::FrameEnter() {
  entered_ = true;
  PanelModern->SetBorderColor(0x008000);
  host_.CardEntered(*this);
  std::string caption;
  // Looks in the same order as OnFrameKeyUp, so the action a screen reader announces is the one
  // that Enter starts. With no visible button the caption stays empty.
  for (TJynModernButton* b : {BtnInstallUpgradeDowngrade, BtnRemove, BtnCancel})
    if (b->isVisibleTo(this)) {
      caption = b->text().toStdString();
      break;
    }
  CheckHResult(SetAccessibleName(LabPackageName, FormatStr("% % %", Title(), SelfText(st::Action), caption)),
               "SetAccessibleName");
  // The title is the control that holds the focus, so the description text is attached to it and
  // it is presented as a button.
  CheckHResult(SetAccessibleDescription(LabPackageName, LabDescription->text().toStdString()),
               "SetAccessibleDescription");
  CheckHResult(SetAccessibleRole(LabPackageName, kRoleButton), "SetAccessibleRole");
}

void TFrmPackage::FrameExit() {
  entered_ = false;
  PanelModern->SetBorderColor(savedBorderColor_);
}

void TFrmPackage::OnFrameKeyUp() {
  // Visibility is asked relative to the card, so the answer does not depend on whether the card's
  // own parents are shown. After the first click the method returns, as the click may change the
  // other buttons.
  for (TJynModernButton* b : {BtnInstallUpgradeDowngrade, BtnRemove, BtnCancel})
    if (b->isVisibleTo(this)) {
      b->click();
      return;
    }
}

bool TFrmPackage::eventFilter(QObject* watched, QEvent* event) {
  // Acts on the release of the key, and for the title alone; other keys go on to the usual
  // handling.
  if (event->type() == QEvent::KeyRelease && watched == LabPackageName) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      OnFrameKeyUp();
      return true;
    }
  }
  // The type is tested before the cast, which is valid for mouse events alone. Returning true ends
  // the event here, so the label under the pointer does not handle the click as well.
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    host_.OpenDetails(*this);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace zarn
