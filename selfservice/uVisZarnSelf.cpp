/*
 * Runs the main window: it turns clicks, shortcuts and search keys into a filtered, sorted and
 * paged grid of package cards. A change of mode or sort stores its value and starts a short timer,
 * whose handler ActSearchPackagesExecute calls GetPackages and then ShowPage. GetPackages asks the
 * service when packagesList_ is empty and otherwise filters the list it holds, so clearing that
 * list is how a fetch is forced. ShowPage fills a reused set of cards and LayoutCards places them.
 * Loading waits until serviceAvailable_ is set, and most handlers run inside Guard, which restores
 * the cursor and the loading flag after an exception.
 */
#include "selfservice/uVisZarnSelf.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "core/jyninifiles.h"
#include "core/log_family.h"
#include "core/format_str.h"
#include "core/uzarnmustache.h"
#include "platform/c_runtime.h"
#include "selfservice/self_accessibility.h"
#include "selfservice/self_texts.h"

namespace zarn {

namespace {

// SaveState and RestoreState share this section name; changing it makes earlier saved positions
// unreadable.
constexpr const char* kStateSection = "VisZarnSelf";

// Plain text is the default so that markup in a user name or a service message is shown as
// characters, not rendered.
QLabel* MakeLabel(QWidget* parent, const char* name, Qt::TextFormat format = Qt::PlainText) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(format);
  return l;
}

// QColor::name gives the "#rrggbb" form that style sheets accept.
QString Css(TColor c) { return ToQColor(c).name(); }

// Qt does not paint a child's own Window colour by default, so the palette change needs the
// auto-fill flag to show.
void SetBackground(QWidget* w, TColor c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ToQColor(c));
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

// Sets both roles because labels draw with WindowText while input widgets draw with Text. A style
// sheet colour, as HighlightMenuLabel sets, still wins over this palette.
void SetFontColor(QWidget* w, TColor c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, ToQColor(c));
  pal.setColor(QPalette::Text, ToQColor(c));
  w->setPalette(pal);
}

// Our own drawings: the logo, the magnifier and the reset cross.
QPixmap LogoPicture(int width = 200) {
  // All drawing below uses the coordinates of a 200-pixel-wide picture. A width of 400 gives scale
  // 2: the pixmap becomes 110 high and the 40-pixel square covers 80.
  const qreal scale = width / 200.0;
  QPixmap pix(width, qRound(55 * scale));
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  p.setBrush(QColor(0x00, 0x9E, 0xBD));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 8, 40, 40), 10, 10);
  p.setPen(QColor(0x1C, 0x1C, 0x1E));
  QFont f;
  f.setPixelSize(24);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(52, 8, 148, 40), Qt::AlignVCenter | Qt::AlignLeft, "zarn self");
  return pix;
}

QPixmap SearchPicture(bool cross) {
  QPixmap pix(16, 16);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x6E, 0x6E, 0x73), 2, Qt::SolidLine, Qt::RoundCap));
  if (cross) {
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
  } else {
    p.drawEllipse(QRectF(2, 2, 9, 9));
    p.drawLine(QPointF(10, 10), QPointF(14, 14));
  }
  return pix;
}

}  // namespace

// Builds the whole window but loads nothing: the login and the first list wait for the first show
// event. The order of the build calls matters, because BuildControls creates the widgets that the
// later ones use, and Retranslate also writes to the actions from BuildActions.
TVisZarnSelf::TVisZarnSelf(TDMZarnSelf& dm, ISelfUI& ui, std::string iniFile, TPackageCardFactory cardFactory,
                           QWidget* parent)
    : QWidget(parent), dm_(dm), ui_(ui), iniFile_(std::move(iniFile)), cardFactory_(std::move(cardFactory)) {
  setObjectName("VisZarnSelf");
  resize(1151, 725);
  setMinimumSize(640, 602);
  // Single-shot timers combined with Restart fold a burst of requests into one run.
  for (QTimer* t : {&TimerLoadPackages, &TimerSearch, &TimerHideShowMoreInfo, &TimerBuildCategories})
    t->setSingleShot(true);
  TimerLoadPackages.setInterval(50);
  // Counted from the release of Enter, or of a Backspace that left the box empty; see eventFilter.
  TimerSearch.setInterval(300);
  TimerHideShowMoreInfo.setInterval(200);
  TimerBuildCategories.setInterval(50);
  connect(&TimerLoadPackages, &QTimer::timeout, this, [this] { Guard([this] { ActSearchPackagesExecute(); }); });
  connect(&TimerSearch, &QTimer::timeout, this, [this] {
    Guard([this] {
      searchWordsValid_ = false;
      ActSearchPackagesExecute();
    });
  });
  connect(&TimerHideShowMoreInfo, &QTimer::timeout, this, [this] { Guard([this] { ToggleMoreInformation(); }); });
  connect(&TimerBuildCategories, &QTimer::timeout, this, [this] {
    Guard([this] {
      if (BuildCategories) BuildCategories();
    });
  });
  TimerLoadIcons.setSingleShot(true);
  TimerLoadIcons.setInterval(1000);
  connect(&TimerLoadIcons, &QTimer::timeout, this, [this] { Trap("TimerLoadIcons", [this] { TimerLoadIconsTimer(); }); });
  // Both hooks are preset here and tested for empty before each call in this code, so they can be
  // replaced or cleared.
  StartPollThreads = [this] { StartFeeds(); };
  BuildCategories = [this] { BuildCategoriesPanel(); };
  InstallSelfAccessibility();
  BuildControls();
  LoadLogo();
  BuildActions();
  ApplyThemeColors();
  Retranslate();
  // Marks the starting mode and sort. This follows ApplyThemeColors because the highlight is a
  // style sheet laid over the theme's palette.
  HighlightMenuLabel(LabelHome);
  HighlightMenuLabel(LabelFilterDate);
  dm_.OnTokenChanged = [this] { StartCatalogUpdate(); };
  // The search box is named for screen readers by its component name.
  Guard([this] {
    // An exception from these calls is shown by Guard and does not abort the construction of the
    // window.
    CheckHResult(SetAccessibleDescription(EdSearch, SelfText(st::Search)), "");
    CheckHResult(SetAccessibleName(EdSearch, EdSearch->objectName().toStdString()), "");
    CheckHResult(SetAccessibleRole(EdSearch, kRoleEditableText), "");
  });
}

// The token hook captures this window, so it is cleared first; a token change during the teardown
// must not start a catalogue update.
TVisZarnSelf::~TVisZarnSelf() {
  dm_.OnTokenChanged = nullptr;
  // Threads and jobs end before any widget goes.
  StopPollThreads();
  pool_.Shutdown();
}

// Runs a handler and keeps its exceptions from reaching Qt's event loop, which does not support
// them. Clearing loadingPackages_ matters as much as the cursor: left set, it would make
// GetPackages return an empty list instead of fetching. An exception not derived from
// std::exception carries no text, so it gets a fixed message and no log entry.
void TVisZarnSelf::Guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    SetBusy(false);
    loadingPackages_ = false;
    SynLog(sllError, FormatStr("zarnself: %", e.what()));
    ui_.ShowErrorBox(e.what());
  } catch (...) {
    SetBusy(false);
    loadingPackages_ = false;
    ui_.ShowErrorBox("Unknown error");
  }
}

// Uses a logo file when one is found and loads, and the drawn logo otherwise. The warning is
// logged just for a file that was found but cannot be read, as having no file is a normal case.
void TVisZarnSelf::LoadLogo() {
  const QPixmap builtIn = LogoPicture();
  std::string file = FindFirstTemplateFile(TStringArray{"zarnself-logo.png", "zarnexit-logo.png", "zarn-logo.png"},
                                           "zarnself", "", true, nullptr);
  QPixmap pix;
  if (file.empty() || !pix.load(QString::fromStdString(file))) {
    if (!file.empty()) SynLog(sllWarning, FormatStr("zarnself: logo % does not load", file));
    ImageLogo->setPixmap(builtIn);
    PicLogo->setPixmap(LogoPicture(400));
    return;
  }
  ImageLogo->setPixmap(pix);
  PicLogo->setPixmap(pix);
  // The minimum height follows the logo so that a tall one does not take room from the cards. The
  // built-in picture is 55 high, so an 80-pixel logo raises 602 to 627 and a 40-pixel one lowers
  // it to 587.
  setMinimumHeight(std::max(0, minimumHeight() + pix.height() - builtIn.height()));
}

// Creates the widget tree from top to bottom: the menu and search bar, the filter row, then the
// category column beside the status, card and paging area. Captions come later from Retranslate
// and colours from ApplyThemeColors, so a new control usually needs an entry in those two as well.
void TVisZarnSelf::BuildControls() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  PanelTop = new QWidget(this);
  PanelTop->setObjectName("PanelTop");
  auto* top = new QHBoxLayout(PanelTop);
  top->setContentsMargins(16, 8, 16, 8);
  ImageLogo = new TClickableImage(PanelTop);
  ImageLogo->setObjectName("ImageLogo");
  top->addWidget(ImageLogo);
  top->addSpacing(24);
  LabelHome = MakeLabel(PanelTop, "LabelHome");
  LabelUpgradable = MakeLabel(PanelTop, "LabelUpgradable");
  LabelInstalled = MakeLabel(PanelTop, "LabelInstalled");
  for (QLabel* l : {LabelHome, LabelUpgradable, LabelInstalled}) {
    QFont f = l->font();
    f.setPixelSize(16);
    f.setBold(true);
    l->setFont(f);
    l->setCursor(Qt::PointingHandCursor);
    // Labels have no click signal; eventFilter turns a left button release on them into an action.
    l->installEventFilter(this);
    top->addWidget(l);
    top->addSpacing(16);
  }
  top->addStretch();
  PanelEdSearch = new TJynModernPanel(PanelTop);
  PanelEdSearch->setObjectName("PanelEdSearch");
  PanelEdSearch->setFixedSize(320, 34);
  PanelEdSearch->SetShowShadow(false);
  PanelEdSearch->SetShadowSize(0);
  auto* searchRow = new QHBoxLayout(PanelEdSearch);
  searchRow->setContentsMargins(10, 2, 10, 4);
  Image1 = new TClickableImage(PanelEdSearch);
  Image1->setObjectName("Image1");
  Image1->setPixmap(SearchPicture(false));
  EdSearch = new QLineEdit(PanelEdSearch);
  EdSearch->setObjectName("EdSearch");
  EdSearch->setFrame(false);
  // Lets eventFilter see the key releases that start or cancel a search.
  EdSearch->installEventFilter(this);
  ImageResetSearch = new TClickableImage(PanelEdSearch);
  ImageResetSearch->setObjectName("ImageResetSearch");
  ImageResetSearch->setPixmap(SearchPicture(true));
  ImageResetSearch->hide();
  searchRow->addWidget(Image1);
  searchRow->addWidget(EdSearch, 1);
  searchRow->addWidget(ImageResetSearch);
  top->addWidget(PanelEdSearch);
  root->addWidget(PanelTop);

  // textChanged also fires for changes made by code, so clearing the box through the cross hides
  // the cross again.
  connect(EdSearch, &QLineEdit::textChanged, this,
          [this](const QString& t) { ImageResetSearch->setVisible(!t.isEmpty()); });
  Image1->OnClick = [this] { Guard([this] { ActSearchPackagesExecute(); }); };
  // Clearing by code produces no key release, so the search must be started here directly.
  ImageResetSearch->OnClick = [this] {
    Guard([this] {
      EdSearch->clear();
      ActSearchPackagesExecute();
    });
  };

  PanelFilter = new QWidget(this);
  PanelFilter->setObjectName("PanelFilter");
  auto* filterBox = new QVBoxLayout(PanelFilter);
  // The left margin is the 150 pixels of PanelLeft plus 16, which starts this row 16 pixels into
  // the centre column. Change it together with that width.
  filterBox->setContentsMargins(166, 4, 16, 0);
  filterBox->setSpacing(4);
  auto* filter = new QHBoxLayout();
  BtnShowTaskBar = new TJynModernButton(PanelFilter);
  BtnShowTaskBar->setObjectName("BtnShowTaskBar");
  BtnUpdateCatalogue = new TJynModernButton(PanelFilter);
  BtnUpdateCatalogue->setObjectName("BtnUpdateCatalogue");
  BtnUpgradeAll = new TJynModernButton(PanelFilter);
  BtnUpgradeAll->setObjectName("BtnUpgradeAll");
  CBShowAllVariants = new QCheckBox(PanelFilter);
  CBShowAllVariants->setObjectName("CBShowAllVariants");
  LabelShowAllVariants = MakeLabel(PanelFilter, "LabelShowAllVariants");
  LabelShowAllVariants->installEventFilter(this);
  // The whole row starts hidden. ToggleMoreInformation shows four of these, while BtnUpgradeAll
  // follows the result of a search in the upgradable mode.
  for (QWidget* w : std::initializer_list<QWidget*>{BtnShowTaskBar, BtnUpdateCatalogue, BtnUpgradeAll,
                                                     CBShowAllVariants, LabelShowAllVariants}) {
    w->hide();
    filter->addWidget(w);
  }
  filter->addStretch();
  LabelFilterAz = MakeLabel(PanelFilter, "LabelFilterAz");
  LabelFilterDate = MakeLabel(PanelFilter, "LabelFilterDate");
  for (QLabel* l : {LabelFilterAz, LabelFilterDate}) {
    l->setCursor(Qt::PointingHandCursor);
    l->installEventFilter(this);
    filter->addWidget(l);
    filter->addSpacing(12);
  }
  filterBox->addLayout(filter);
  Shape2 = new QWidget(PanelFilter);
  Shape2->setObjectName("Shape2");
  Shape2->setFixedHeight(1);
  filterBox->addWidget(Shape2);
  root->addWidget(PanelFilter);
  connect(CBShowAllVariants, &QCheckBox::toggled, this, [this] {
    Guard([this] {
      // The check box is part of the request sent to the service, unlike the mode and sort, so the
      // held list is dropped to force a fetch.
      packagesList_.clear();
      TriggerLoadPackages();
    });
  });

  auto* body = new QHBoxLayout();
  body->setSpacing(0);
  PanelLeft = new QWidget(this);
  PanelLeft->setObjectName("PanelLeft");
  PanelLeft->setFixedWidth(150);
  auto* left = new QVBoxLayout(PanelLeft);
  left->setContentsMargins(16, 12, 8, 12);
  PanelCategories = new QWidget(PanelLeft);
  PanelCategories->setObjectName("PanelCategories");
  left->addWidget(PanelCategories);
  BuildCategoryControls();
  left->addStretch();
  LabUser = MakeLabel(PanelLeft, "LabUser");
  LabUser->setWordWrap(true);
  LabUser->hide();
  LabelSettings = MakeLabel(PanelLeft, "LabelSettings");
  LabelSettings->setCursor(Qt::PointingHandCursor);
  LabelSettings->installEventFilter(this);
  left->addWidget(LabUser);
  left->addWidget(LabelSettings);
  body->addWidget(PanelLeft);

  PanelCenter = new QWidget(this);
  PanelCenter->setObjectName("PanelCenter");
  auto* center = new QVBoxLayout(PanelCenter);
  center->setContentsMargins(0, 0, 0, 0);
  PanStatus = new QWidget(PanelCenter);
  PanStatus->setObjectName("PanStatus");
  auto* status = new QVBoxLayout(PanStatus);
  LabStatus = MakeLabel(PanStatus, "LabStatus");
  LabStatus->setAlignment(Qt::AlignCenter);
  LabStatus->setWordWrap(true);
  QFont sf = LabStatus->font();
  sf.setPixelSize(20);
  LabStatus->setFont(sf);
  status->addWidget(LabStatus);
  PicLogo = new QLabel(PanStatus);
  PicLogo->setObjectName("PicLogo");
  PicLogo->setAlignment(Qt::AlignCenter);
  status->addWidget(PicLogo);
  PanStatus->hide();
  center->addWidget(PanStatus);
  ScrollBoxPackages = new QScrollArea(PanelCenter);
  ScrollBoxPackages->setObjectName("ScrollBoxPackages");
  ScrollBoxPackages->setFrameShape(QFrame::NoFrame);
  // The inner widget follows the viewport's width, and the minimum height set by LayoutCards gives
  // the scroll range.
  ScrollBoxPackages->setWidgetResizable(true);
  ScrollBoxPackages->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A bar that came and went would change the viewport width, and with it the card width and the
  // number of cards per row.
  ScrollBoxPackages->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Made without a parent because setWidget takes ownership.
  FlowPackages = new QWidget();
  FlowPackages->setObjectName("FlowPackages");
  ScrollBoxPackages->setWidget(FlowPackages);
  center->addWidget(ScrollBoxPackages, 1);
  FrmNextPrevious1 = new TFrmNextPrevious(PanelCenter);
  FrmNextPrevious1->hide();
  FrmNextPrevious1->LogoNext->OnClick = [this] { Guard([this] { NextPage(); }); };
  FrmNextPrevious1->LogoPrev->OnClick = [this] { Guard([this] { PrevPage(); }); };
  center->addWidget(FrmNextPrevious1);
  body->addWidget(PanelCenter, 1);
  root->addLayout(body, 1);
}

// Creates the actions behind the shortcuts and buttons, each running under Guard. Actions with an
// empty key are reached through trigger alone.
void TVisZarnSelf::BuildActions() {
  auto make = [this](QAction*& act, const char* name, QKeySequence key, std::function<void()> run) {
    act = new QAction(this);
    act->setObjectName(name);
    if (!key.isEmpty()) act->setShortcut(key);
    act->setShortcutContext(Qt::WindowShortcut);
    // The function is captured by value because the parameter is gone by the time the action
    // fires.
    connect(act, &QAction::triggered, this, [this, run] { Guard(run); });
    // A shortcut works only once its action belongs to a widget, here the window itself.
    addAction(act);
  };
  make(ActSearchPackages, "ActSearchPackages", {}, [this] { ActSearchPackagesExecute(); });
  make(ActUpdatePackagesList, "ActUpdatePackagesList", {}, [this] { ActUpdatePackagesListExecute(); });
  make(ActShowHideMoreInformation, "ActShowHideMoreInformation", QKeySequence("Shift+Ctrl+P"),
       [this] { Restart(TimerHideShowMoreInfo); });
  make(ActFocuseSearch, "ActFocuseSearch", QKeySequence("Alt+R"), [this] {
    if (EdSearch->isVisible() && EdSearch->isEnabled()) EdSearch->setFocus();
  });
  make(ActNextFrames, "ActNextFrames", QKeySequence(Qt::Key_Right), [this] { NextPage(); });
  make(ActPrevFrames, "ActPrevFrames", QKeySequence(Qt::Key_Left), [this] { PrevPage(); });
  make(ActHome, "ActHome", QKeySequence("Alt+A"), [this] { SetListMode(lmAll); });
  make(ActUpgradable, "ActUpgradable", QKeySequence("Alt+U"), [this] { SetListMode(lmUpgradable); });
  make(ActInstalled, "ActInstalled", QKeySequence("Alt+I"), [this] { SetListMode(lmInstalled); });
  make(ActCancelTask, "ActCancelTask", {}, [this] { ActCancelTaskExecute(); });
  make(ActUpgradeAll, "ActUpgradeAll", {}, [this] { ActUpgradeAllExecute(); });
  make(ActUpdateCatalogue, "ActUpdateCatalogue", {}, [this] { ActUpdateCatalogueExecute(); });
  make(ActShowTaskBar, "ActShowTaskBar", {}, [this] { ActShowTaskBarExecute(); });
  // The buttons trigger the action instead of calling its method, so a disabled action also stops
  // its button.
  BtnUpgradeAll->OnClick = [this] { ActUpgradeAll->trigger(); };
  BtnUpdateCatalogue->OnClick = [this] { ActUpdateCatalogue->trigger(); };
  BtnShowTaskBar->OnClick = [this] { ActShowTaskBar->trigger(); };
  // There is no page yet; UpdatePageLabel enables these once a list is shown.
  ActNextFrames->setEnabled(false);
  ActPrevFrames->setEnabled(false);
}

// Runs at construction and again at each language change, so it must be repeatable without losing
// what the window currently shows.
void TVisZarnSelf::Retranslate() {
  setWindowTitle(QString::fromStdString(SelfText(st::MainCaption)));
  auto set = [](QLabel* l, const char* caption, const char* hint) {
    l->setText(QString::fromStdString(SelfText(caption)));
    // A null hint leaves the tooltip as it is.
    if (hint) l->setToolTip(QString::fromStdString(SelfText(hint)));
  };
  set(LabelHome, st::Home, st::HomeHint);
  set(LabelUpgradable, st::Upgradable, st::UpgradableHint);
  set(LabelInstalled, st::Installed, st::InstalledHint);
  set(LabelShowAllVariants, st::ShowAllVariants, st::ShowAllVariantsHint);
  set(LabelFilterAz, st::SortAz, nullptr);
  set(LabelFilterDate, st::SortDate, nullptr);
  set(LabelSettings, st::Settings, nullptr);
  // Only an empty label gets the default text; otherwise a language change would wipe the name of
  // the logged-in user. LabStatus below is treated the same way.
  if (LabUser->text().isEmpty()) set(LabUser, st::CurrentUserLabel, nullptr);
  RetranslateCategoryLabels();
  if (LabStatus->text().isEmpty()) set(LabStatus, st::NoResultFound, nullptr);
  // Copied from the labels, so the labels must be translated first.
  ActHome->setText(LabelHome->text());
  ActUpgradable->setText(LabelUpgradable->text());
  ActInstalled->setText(LabelInstalled->text());
  BtnShowTaskBar->setText(QString::fromStdString(SelfText(st::TaskBar)));
  ActCancelTask->setText(QString::fromStdString(SelfText(st::CancelTasks)));
  BtnUpdateCatalogue->setText(QString::fromStdString(SelfText(st::UpdateCatalog)));
  BtnUpgradeAll->setText(QString::fromStdString(SelfText(st::UpgradeAll)));
  EdSearch->setPlaceholderText(QString::fromStdString(SelfText(st::SearchHint)));
}

// Applies the theme to all fixed controls and to the cards that exist now. Cards made later get it
// in ShowPage as they are created.
void TVisZarnSelf::ApplyThemeColors() {
  const TSelfColorConfig& t = dm_.GetColorConfig();
  // The name "default" keeps the font the application already uses.
  if (t.FontName != "default") {
    QFont f = font();
    f.setFamily(QString::fromStdString(t.FontName));
    setFont(f);
  }
  for (QLabel* l : {LabelHome, LabelUpgradable, LabelInstalled, LabStatus, FrmNextPrevious1->LabPage})
    SetFontColor(l, t.Menu.Base);
  SetBackground(Shape2, t.Filter.ShapeSeparator);
  for (QLabel* l : {LabelFilterAz, LabelFilterDate}) SetFontColor(l, t.Filter.Base);
  PanelEdSearch->SetFillColor(t.Filter.Search.Base);
  PanelEdSearch->SetBorderColor(t.Filter.Search.Base);
  SetBackground(EdSearch, t.Filter.Search.Base);
  {
    // A line edit paints its field with the Base role, so the Window colour set just above is not
    // enough.
    QPalette pal = EdSearch->palette();
    pal.setColor(QPalette::Base, ToQColor(t.Filter.Search.Base));
    pal.setColor(QPalette::Text, ToQColor(t.Filter.Search.Text));
    EdSearch->setPalette(pal);
  }
  SetFontColor(LabelShowAllVariants, t.Filter.CheckboxAllVariants);
  auto button = [](TJynModernButton* b, const TSelfButtonColorConfig& c) {
    b->SetNormalColor(c.Base);
    b->SetTextColor(c.Text);
  };
  button(BtnShowTaskBar, t.Filter.ButtonTaskBar);
  button(BtnUpdateCatalogue, t.Filter.ButtonUpdateCatalog);
  button(BtnUpgradeAll, t.Filter.ButtonUpgradeAll);
  for (QLabel* l : {LabUser, LabelSettings}) SetFontColor(l, t.Category.Base);
  SetBackground(this, t.Background.Form);
  SetBackground(PanelTop, t.Background.PanelTop);
  SetBackground(PanelLeft, t.Background.PanelLeft);
  // The scroll area, its viewport and the inner widget are separate widgets that can each paint a
  // background, so all of them need the same colour.
  for (QWidget* w : std::initializer_list<QWidget*>{PanelCenter, ScrollBoxPackages, ScrollBoxPackages->viewport(),
                                                     FlowPackages, PanStatus, FrmNextPrevious1})
    SetBackground(w, t.Background.PanelCenter);
  SetBackground(PanelFilter, t.Background.PanelFilter);
  for (auto& card : cards_) card->ApplyTheme(t);
}

// Marks one label and unmarks the others of its group. The sort labels form one group; any other
// label is taken as part of the menu group.
void TVisZarnSelf::HighlightMenuLabel(QLabel* label) {
  const TSelfColorConfig& t = dm_.GetColorConfig();
  std::vector<QLabel*> group = {LabelHome, LabelUpgradable, LabelInstalled};
  TColor base = t.Menu.Base, marker = t.Menu.Selected;
  if (label == LabelFilterAz || label == LabelFilterDate) {
    group = {LabelFilterAz, LabelFilterDate};
    base = t.Filter.Base;
    marker = t.Filter.Over;
  }
  for (QLabel* l : group) {
    bool on = l == label;
    // Unmarked labels keep a transparent border of the same 3 pixels, so the text does not jump
    // when the mark moves.
    l->setStyleSheet(QString("color: %1; border-bottom: 3px solid %2; padding-bottom: 2px;")
                         .arg(Css(on ? marker : base), on ? Css(marker) : QString("transparent")));
  }
}

// A mode other than upgradable or installed marks LabelHome. The held list is kept, so switching
// modes normally filters again without asking the service.
void TVisZarnSelf::SetListMode(int mode) {
  HighlightMenuLabel(mode == lmUpgradable ? LabelUpgradable : mode == lmInstalled ? LabelInstalled : LabelHome);
  listMode_ = mode;
  TriggerLoadPackages();
}

// A value outside 0 to 3 becomes 0, so 4 and -1 both do. A mode with no label of its own leaves
// the highlight where it was.
void TVisZarnSelf::SetSortMode(int mode) {
  sortMode_ = mode > 3 || mode < 0 ? 0 : mode;
  if (sortMode_ == smDateDesc) HighlightMenuLabel(LabelFilterDate);
  if (sortMode_ == smNameAsc) HighlightMenuLabel(LabelFilterAz);
  TriggerLoadPackages();
}

// Pushes the deadline back: three calls 20 ms apart on the 50 ms timer give one run, 50 ms after
// the last.
void TVisZarnSelf::Restart(QTimer& timer) {
  timer.stop();
  timer.start();
}

// A request made while the service is away is dropped, but the mode and sort are already stored,
// so the load made when it returns uses them.
void TVisZarnSelf::TriggerLoadPackages() {
  if (serviceAvailable_) Restart(TimerLoadPackages);
}

// Reacts to the change from unavailable to available; repeated reports of the same state load
// nothing.
void TVisZarnSelf::SetServiceAvailable(bool available) {
  bool was = serviceAvailable_;
  serviceAvailable_ = available;
  if (available && !was) TriggerLoadPackages();
}

// Qt keeps override cursors on a stack. Each true pushes one, and a single false pops them all, so
// nested callers need not balance their calls, but an inner false also ends the outer wait cursor.
void TVisZarnSelf::SetBusy(bool busy) {
  if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

// Gets a token and turns a std::exception into a status message and false, so FormShow can carry
// on without a login. The message depends on whether the service was known to answer.
bool TVisZarnSelf::CheckLoggedIn() {
  try {
    dm_.GetToken();
    // Checked after GetToken because the program may have begun to end in the meantime; the labels
    // are then left alone.
    if (ui_.Terminating()) return false;
    LabUser->setText(QString::fromStdString(SelfTextF(st::CurrentUser, dm_.GetCurrentUserName())));
    ShowStatusMessage("");
    return dm_.HasToken();
  } catch (const std::exception&) {
    ShowStatusMessage(SelfText(serviceAvailable_ ? st::LoginFailed : st::ServiceNotRunning));
    return false;
  }
}

// Runs once, after the window's first show. RestoreState comes before the load because it reads
// the sort mode that SetSortMode then applies.
void TVisZarnSelf::FormShow() {
  dm_.GetLimitedView();
  SetBusy(true);
  RestoreState();
  bool logged = CheckLoggedIn();
  if (logged && !ui_.Terminating()) {
    // The token came from the service: it answers. The events feed takes this over.
    serviceAvailable_ = true;
    SetSortMode(sortMode_);
    if (StartPollThreads) StartPollThreads();
  } else if (!ui_.Terminating()) {
    // The polling starts without a login too; the first list then waits for SetServiceAvailable or
    // a search by the user.
    if (StartPollThreads) StartPollThreads();
  }
  SetBusy(false);
  EdSearch->setFocus();
}

// Returns the list to show as a separate result and keeps the full one in packagesList_, so that
// the next filter needs no request. An empty packagesList_ means "not fetched", so an answer
// without packages is asked for again at the next call.
TPackageEntries TVisZarnSelf::GetPackages() {
  if (packagesList_.empty()) {
    // A second call that arrives during a fetch gets an empty list instead of sending another
    // request.
    if (loadingPackages_) {
      SetBusy(false);
      return {};
    }
    loadingPackages_ = true;
    SetBusy(true);
    // The destructor resets the flag and the cursor on the exception path too, so a failed request
    // does not block the next.
    struct TEnd {
      TVisZarnSelf* w;
      ~TEnd() {
        w->loadingPackages_ = false;
        w->SetBusy(false);
      }
    } end{this};
    if (serviceAvailable_) {
      searchIndex_.Clear();  // the last list's texts go before the new list comes
      std::optional<Json> answer =
          dm_.LocalServiceGet(PackagesPath(EdSearch->text().toStdString(), CBShowAllVariants->isChecked()));
      // No answer is treated as an empty list.
      packagesList_ = answer ? EntriesOfAnswer(std::move(*answer)) : TPackageEntries();
      newList_ = true;
      ShowStatusMessage("");
    }
  }
  // Restarted even when the list is empty, so the categories follow that result as well.
  Restart(TimerBuildCategories);
  if (packagesList_.empty()) return {};
  // The search words are parsed again only after searchWordsValid_ was cleared; several calls for
  // one search text share them.
  if (!searchWordsValid_) {
    searchWords_ = SearchWordsOf(EdSearch->text().toStdString());
    searchWordsValid_ = true;
  }
  // searchIndex_ is passed in and kept between calls, and it is cleared before each fetch so that
  // it does not outlive its list.
  TPackageEntries out = FilterAndSortPackages(packagesList_, sortMode_, {listMode_, searchWords_, SelectedCategory},
                                              &searchIndex_);
  // Done once for each fetched list, not at each change of filter.
  if (newList_) {
    newList_ = false;
    // The answer's text, the parser's and the first preparing's passing memory are free now.
    platform::ReleaseFreeHeap();
  }
  return out;
}

// Performs a complete search: token, list, first page, status text. SearchShown is also emitted
// when the token is empty or the list fails, so a listener learns of the end in those cases too.
void TVisZarnSelf::ActSearchPackagesExecute() {
  dm_.GetLimitedView();
  SetBusy(true);
  // ShowPage already clears the cursor on the normal path; this covers the early return and
  // exceptions.
  struct TEnd {
    TVisZarnSelf* w;
    ~TEnd() { w->SetBusy(false); }
  } end{this};
  FlowPackages->show();
  // The text may have changed since the last search, so GetPackages has to read the box again.
  searchWordsValid_ = false;
  std::string token = dm_.GetToken();
  if (token.empty()) {
    ShowStatusMessage(SelfText(st::LoginFailed));
    emit SearchShown();
    return;
  }
  if (StartPollThreads) StartPollThreads();
  // A list fetched again replaces the shown one: that one goes first, so that
  // the two are never held together (each card keeps its own entry).
  if (packagesList_.empty()) filteredList_.clear();
  try {
    filteredList_ = GetPackages();
  } catch (...) {
    emit SearchShown();  // the search ended, by a failure the guard shows
    throw;
  }
  hasFilteredList_ = true;
  ShowPage(1);
  // The number of cards on the page: a range starting at 0 with shownEnd_ at 12 gives 12. Zero
  // means that nothing matched, which brings up the status message.
  int shown = shownEnd_ - PageRangeOf(currentPage_, pageSize_, static_cast<int>(filteredList_.size())).first;
  BtnUpgradeAll->setVisible(listMode_ == lmUpgradable && shown > 0);
  ShowStatusMessage(shown > 0 ? "" : SelfText(st::NoPackageFound));
  emit SearchShown();
}

// The viewport's width leaves out the scroll bar, so this is the room the cards really have.
int TVisZarnSelf::FlowWidth() const { return ScrollBoxPackages->viewport()->width(); }

// Scales the base of 96 by the device pixel ratio: 1.25 gives 120 and 1.5 gives 144.
int TVisZarnSelf::ScreenDpi() const { return static_cast<int>(std::lround(96.0 * devicePixelRatioF())); }

// Fills the cards with one page of filteredList_. Cards are reused and their number only grows
// here: a shorter page hides the surplus ones instead of deleting them.
void TVisZarnSelf::ShowPage(int page) {
  auto start = std::chrono::steady_clock::now();
  ++pageGeneration_;
  SetBusy(true);
  // Painting is held back until all cards are filled and placed, so the user does not see them
  // change one by one.
  FlowPackages->setUpdatesEnabled(false);
  FlowPackages->setVisible(serviceAvailable_);
  // Worked out again for each page, because the window may have been resized or moved to another
  // screen since the last one.
  pageSize_ = PageSizeFor(ScreenDpi(), CardsPerRowFor(FlowWidth()), pageSize_);
  const TSelfColorConfig& theme = dm_.GetColorConfig();
  while (static_cast<int>(cards_.size()) < pageSize_) {
    // Names count from 1: the first card is "package1".
    std::string name = "package" + std::to_string(cards_.size() + 1);
    std::unique_ptr<IPackageCard> card;
    // A factory given to the constructor takes the place of the standard card.
    if (cardFactory_) card = cardFactory_(FlowPackages, name);
    else card = std::make_unique<TFrmPackage>(FlowPackages, name, *this);
    card->ApplyTheme(theme);
    card->Widget()->hide();
    cards_.push_back(std::move(card));
  }
  currentPage_ = page;
  TPageRange range = PageRangeOf(page, pageSize_, static_cast<int>(filteredList_.size()));
  size_t next = 0;
  // Both limits matter: the last page may be shorter than the set of cards, and there may be more
  // cards than the page size.
  for (int i = range.first; i < range.end && next < cards_.size(); ++i, ++next) {
    IPackageCard& card = *cards_[next];
    card.SetShowMoreInformation(showMoreInformation_);
    card.SetPackage(filteredList_[static_cast<size_t>(i)]);
    card.Widget()->show();
  }
  // One past the last entry shown. A range starting at 30 with 15 cards filled gives 45, and with
  // 45 entries in the list NextPage then finds nothing further.
  shownEnd_ = range.first + static_cast<int>(next);
  for (; next < cards_.size(); ++next) cards_[next]->Widget()->hide();
  UpdatePageLabel();
  // Must follow the show and hide calls above, because hidden cards take no place in the grid.
  LayoutCards();
  FlowPackages->setUpdatesEnabled(true);
  SetBusy(false);
  ActUpgradeAllUpdate();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Image1->setToolTip(QString::fromStdString(SelfText(st::LastElapsed) + std::to_string(ms)));
}

// Places the visible cards row by row without gaps. With 3 per row, the seventh card (index 6)
// goes to column 0 of row 2. The row count is a divisor here, so CardsPerRowFor has to return at
// least 1.
void TVisZarnSelf::LayoutCards() {
  int w = FlowWidth();
  cardWidth_ = CardWidthFor(w);
  int perRow = CardsPerRowFor(w);
  const int h = CardHeightFor(showMoreInformation_);
  int shown = 0;
  for (auto& card : cards_) {
    QWidget* cw = card->Widget();
    // Visibility is asked relative to FlowPackages, so the result is right even while the window
    // or the panel itself is hidden.
    if (!cw->isVisibleTo(FlowPackages)) continue;
    cw->setGeometry((shown % perRow) * cardWidth_, (shown / perRow) * h, cardWidth_, h);
    ++shown;
  }
  // Rounded up: 7 cards at 3 per row give (7 + 2) / 3 = 3 rows.
  int rows = (shown + perRow - 1) / perRow;
  FlowPackages->setMinimumHeight(rows * h);
}

// Brings the paging controls in line with the page just shown. The actions are set even when the
// frame is hidden, as the arrow keys work without it.
void TVisZarnSelf::UpdatePageLabel() {
  const int length = static_cast<int>(filteredList_.size());
  TPageFrame f = PageFrameOf(hasFilteredList_, currentPage_, shownEnd_, length, pageSize_);
  FrmNextPrevious1->setVisible(f.visible);
  if (f.visible) {
    FrmNextPrevious1->LabPage->setText(QString::fromStdString(f.label));
    FrmNextPrevious1->LogoPrev->setVisible(f.prev);
    FrmNextPrevious1->LogoNext->setVisible(f.next);
  }
  ActNextFrames->setEnabled(shownEnd_ < length);
  ActPrevFrames->setEnabled(currentPage_ > 1);
}

void TVisZarnSelf::NextPage() {
  // Tested here too, because a click on the arrow picture calls this without passing through the
  // action's enabled state.
  if (shownEnd_ >= static_cast<int>(filteredList_.size())) return;
  ShowPage(currentPage_ + 1);
  ScrollBoxPackages->verticalScrollBar()->setValue(0);
  // Reading forward starts at the top with the first card.
  focusCardIndex_ = 0;
}

void TVisZarnSelf::PrevPage() {
  if (currentPage_ < 2) return;
  ShowPage(currentPage_ - 1);
  // Going back lands at the bottom, next to where the reader came from, and the index is set one
  // past the last card.
  ScrollBoxPackages->verticalScrollBar()->setValue(ScrollBoxPackages->verticalScrollBar()->maximum());
  focusCardIndex_ = static_cast<int>(cards_.size());
}

// An empty text hides the panel but leaves the old wording in the label, which is why StatusText
// checks the visibility first.
void TVisZarnSelf::ShowStatusMessage(const std::string& text) {
  PanStatus->setVisible(!text.empty());
  if (!text.empty()) {
    PanStatus->raise();
    LabStatus->setText(QString::fromStdString(text));
  }
}

// Cards are filled from the first one on, so the titles come out in page order.
std::vector<std::string> TVisZarnSelf::ShownTitles() const {
  std::vector<std::string> out;
  for (const auto& card : cards_)
    if (card->Widget()->isVisibleTo(FlowPackages)) out.push_back(card->Title());
  return out;
}

std::string TVisZarnSelf::StatusText() const { return StatusVisible() ? LabStatus->text().toStdString() : ""; }
// Measured relative to this window, so the answer does not depend on the window being on screen.
bool TVisZarnSelf::StatusVisible() const { return PanStatus->isVisibleTo(const_cast<TVisZarnSelf*>(this)); }
std::string TVisZarnSelf::PageLabelText() const { return FrmNextPrevious1->LabPage->text().toStdString(); }
bool TVisZarnSelf::PageFrameVisible() const {
  return FrmNextPrevious1->isVisibleTo(const_cast<TVisZarnSelf*>(this));
}

void TVisZarnSelf::ToggleMoreInformation() {
  showMoreInformation_ = !showMoreInformation_;
  for (QWidget* w : std::initializer_list<QWidget*>{CBShowAllVariants, LabelShowAllVariants, BtnShowTaskBar,
                                                     LabUser, BtnUpdateCatalogue})
    w->setVisible(showMoreInformation_);
  // Hidden cards are told as well. The card height depends on this flag, so the grid is laid out
  // again afterwards.
  for (auto& card : cards_) card->SetShowMoreInformation(showMoreInformation_);
  LayoutCards();
}

// The limited view removes the filter row and the left column; the menu bar and the cards stay.
void TVisZarnSelf::OnLimitedViewChanged() {
  bool limited = dm_.GetLimitedView();
  PanelFilter->setVisible(!limited);
  PanelLeft->setVisible(!limited);
}

// The sort mode is read before the test for a saved width, so it is restored even when the file
// holds no geometry. A failure is logged and the window opens with what it has.
void TVisZarnSelf::RestoreState() {
  if (iniFile_.empty()) return;
  try {
    TJynInifiles ini(iniFile_);
    sortMode_ = ini.ReadInteger(kStateSection, "PackagesSort", 0);
    if (sortMode_ < 0 || sortMode_ > 3) sortMode_ = 0;
    if (!ini.ValueExists(kStateSection, "VisZarnSelf_Width")) return;
    int state = ini.ReadInteger(kStateSection, "VisZarnSelf_WindowState", 0);
    int l = std::max(0, ini.ReadInteger(kStateSection, "VisZarnSelf_Left", x()));
    int tp = std::max(0, ini.ReadInteger(kStateSection, "VisZarnSelf_Top", y()));
    // The lower limits repeat the minimum size set in the constructor, and negative positions
    // become 0.
    int w = std::max(640, ini.ReadInteger(kStateSection, "VisZarnSelf_Width", width()));
    int h = std::max(602, ini.ReadInteger(kStateSection, "VisZarnSelf_Height", height()));
    setGeometry(l, tp, w, h);
    // The geometry is set first, so that leaving the maximized state returns to the saved size.
    if (state == 2) setWindowState(Qt::WindowMaximized);
  } catch (const std::exception& e) {
    SynLog(sllWarning, FormatStr("zarnself: window state not restored: %", e.what()));
  }
}

// A failure is logged and not passed on, so that an unwritable file does not keep the window from
// closing.
void TVisZarnSelf::SaveState() {
  if (iniFile_.empty()) return;
  try {
    TJynInifiles ini(iniFile_);
    TIniUpdate update(ini);
    // While maximized, normalGeometry holds the size to return to; saving the current one would
    // lose it.
    QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
    ini.WriteInteger(kStateSection, "VisZarnSelf_Left", g.x());
    ini.WriteInteger(kStateSection, "VisZarnSelf_Top", g.y());
    ini.WriteInteger(kStateSection, "VisZarnSelf_Width", g.width());
    ini.WriteInteger(kStateSection, "VisZarnSelf_Height", g.height());
    // RestoreState tests for the same 2; any other state, minimized included, is stored as 0.
    ini.WriteInteger(kStateSection, "VisZarnSelf_WindowState", isMaximized() ? 2 : 0);
    ini.WriteInteger(kStateSection, "PackagesSort", sortMode_);
    update.Commit();
  } catch (const std::exception& e) {
    SynLog(sllWarning, FormatStr("zarnself: window state not saved: %", e.what()));
  }
}

void TVisZarnSelf::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event each time the window is shown again, but the login and first load must
  // run once.
  if (shownOnce_) return;
  shownOnce_ = true;
  // After the first paint: the login may open a modal dialog.
  QTimer::singleShot(0, this, [this] { Guard([this] { FormShow(); }); });
}

void TVisZarnSelf::closeEvent(QCloseEvent* event) {
  SaveState();
  QWidget::closeEvent(event);
}

// Moves the existing cards at once; the page size itself is not worked out again until the next
// ShowPage.
void TVisZarnSelf::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  LayoutCards();
}

void TVisZarnSelf::changeEvent(QEvent* event) {
  // Qt sends this event when a translator is installed or removed.
  if (event->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(event);
}

// Receives the clicks of the labels and the keys of the search box. Category labels are tried
// first, and an event they use goes no further.
bool TVisZarnSelf::eventFilter(QObject* watched, QEvent* event) {
  if (watched != EdSearch && CategoryEvent(watched, event)) return true;
  if (watched == EdSearch && event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Any key release cancels a waiting search, so typing on within 300 ms of Enter holds it back
    // until the next Enter.
    TimerSearch.stop();
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
        (key->key() == Qt::Key_Backspace && EdSearch->text().isEmpty()))
      Restart(TimerSearch);
    // The key still has to reach the line edit.
    return false;
  }
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    if (watched == LabelHome) Guard([this] { SetListMode(lmAll); });
    else if (watched == LabelUpgradable) Guard([this] { SetListMode(lmUpgradable); });
    else if (watched == LabelInstalled) Guard([this] { SetListMode(lmInstalled); });
    else if (watched == LabelFilterDate) Guard([this] { SetSortMode(smDateDesc); });
    else if (watched == LabelFilterAz) Guard([this] { SetSortMode(smNameAsc); });
    else if (watched == LabelShowAllVariants) CBShowAllVariants->toggle();
    else if (watched == LabelSettings) Guard([this] { ShowSettingsDialog(); });
  }
  // The base class returns false, so the label also gets its own mouse event.
  return QWidget::eventFilter(watched, event);
}

}  // namespace zarn
