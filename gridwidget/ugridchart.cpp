/*
 * Shows one grid column as a pie chart in a dialog, and holds the grid methods that open and feed
 * it. Data comes from OnFillSource into slices_, becomes pie slices in ApplyLabelWords, and gets
 * its shape and depth copy in ApplyLook. A control restarts this path only as far back as it must:
 * a new value source refills, a word count rebuilds labels, a look option only restyles. Two flags
 * steer it: shown_ delays filling until the first show, and loading_ mutes handlers while settings
 * are applied. DoShowChart sets handlers, title and combo entries before loading the column's
 * saved settings, and stores them again afterwards.
 */
#include "gridwidget/ugridchart.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScreen>
#include <QSpinBox>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QPieSeries>
#include <QtCharts/QPieSlice>
#include <algorithm>
#include <cmath>
#include <random>

namespace zarn {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
QString T(const char* id) { return Q(SOGridText(id)); }

// The range must be set before the value: a new QSpinBox allows 0 to 99, so a start value of 360
// would be cut to 99.
QSpinBox* Spin(QWidget* parent, const char* name, int lo, int hi, int value, int step = 1) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(name);
  s->setRange(lo, hi);
  s->setSingleStep(step);
  s->setValue(value);
  return s;
}

QString Number(double v, const char* fmt) { return QString::asprintf(fmt, v); }

}  // namespace

// Controls get their starting values before any signal is connected, so building the form triggers
// no refill and no OnChange.
TVisGridChartForm::TVisGridChartForm(QWidget* parent) : QDialog(parent) {
  setObjectName("TVisGridChartForm");
  setWindowTitle(T("gsconst_chartcaption"));
  setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);
  resize(800, 560);
  auto* layout = new QVBoxLayout(this);
  ToolBar = new QToolBar(T("gsconst_chartpie"), this);
  PieClipboardAction = ToolBar->addAction(T("gsconst_chartcopy"));
  PieCustomizeAction = ToolBar->addAction(T("gsconst_chartcustomize"));
  PieCustomizeAction->setCheckable(true);
  PieCloseAction = ToolBar->addAction(T("gsconst_chartclose"));
  PieRestoreAction = ToolBar->addAction(T("gsconst_chartrestore"));
  layout->addWidget(ToolBar);
  auto* body = new QHBoxLayout;
  layout->addLayout(body, 1);

  CustomizePanel = new QWidget(this);
  CustomizePanel->setObjectName("CustomizePanel");
  auto* form = new QFormLayout(CustomizePanel);
  PieTitleEdit = new QLineEdit(CustomizePanel);
  PieTitleEdit->setObjectName("PieTitleEdit");
  PieTitleEdit->setPlaceholderText(T("gsconst_charttitlehint"));
  PieTitleEdit->setToolTip(T("gsconst_charttitlehint"));
  form->addRow(PieTitleEdit);
  PieValuesCombo = new QComboBox(CustomizePanel);
  PieValuesCombo->setObjectName("PieValuesCombo");
  // The empty first entry means no values column. It also shifts the list by one against
  // ValueColumns, which FillFlags takes back.
  PieValuesCombo->addItem(QString());
  form->addRow(T("gsconst_chartvalues"), PieValuesCombo);
  MostUsedCheckbox = new QCheckBox(T("gsconst_chartmostused"), CustomizePanel);
  MostUsedCheckbox->setObjectName("MostUsedCheckbox");
  MostUsedCheckbox->setChecked(true);
  form->addRow(MostUsedCheckbox);
  TopMostUsedEdit = Spin(CustomizePanel, "TopMostUsedEdit", 1, 20, 10);
  form->addRow(T("gsconst_charttopused"), TopMostUsedEdit);
  cbShowLabels = new QCheckBox(T("gsconst_chartshowlabels"), CustomizePanel);
  cbShowLabels->setChecked(true);
  form->addRow(cbShowLabels);
  seWords = Spin(CustomizePanel, "seWords", 1, 10, 5);
  form->addRow(T("gsconst_chartlabelwords"), seWords);
  seLabelAngle = Spin(CustomizePanel, "seLabelAngle", -360, 360, 0, 5);
  form->addRow(T("gsconst_chartlabelangle"), seLabelAngle);
  cbRotate = new QCheckBox(T("gsconst_chartrotate"), CustomizePanel);
  form->addRow(cbRotate);
  seDistance = Spin(CustomizePanel, "seDistance", 0, 1000, 40);
  form->addRow(T("gsconst_chartdistance"), seDistance);
  cbMarkAttachment = new QComboBox(CustomizePanel);
  cbMarkAttachment->addItems({T("gsconst_chartattachdefault"), T("gsconst_chartattachedge"),
                              T("gsconst_chartattachcenter")});
  form->addRow(T("gsconst_chartattachment"), cbMarkAttachment);
  cbMarkPositions = new QComboBox(CustomizePanel);
  cbMarkPositions->addItems({T("gsconst_chartposaround"), T("gsconst_chartposinside"), T("gsconst_chartposleftright")});
  form->addRow(T("gsconst_chartpositions"), cbMarkPositions);
  cbMarkPositionsCentered = new QCheckBox(T("gsconst_chartposcentered"), CustomizePanel);
  form->addRow(cbMarkPositionsCentered);
  seInnerRadius = Spin(CustomizePanel, "seInnerRadius", 0, 90, 60);
  form->addRow(T("gsconst_chartinnerradius"), seInnerRadius);
  seStartAngle = Spin(CustomizePanel, "seStartAngle", -180, 180, 0);
  form->addRow(T("gsconst_chartstartangle"), seStartAngle);
  seAngleRange = Spin(CustomizePanel, "seAngleRange", 1, 360, 360);
  form->addRow(T("gsconst_chartanglerange"), seAngleRange);
  Cb3D = new QCheckBox(T("gsconst_chart3d"), CustomizePanel);
  form->addRow(Cb3D);
  seDepth = Spin(CustomizePanel, "seDepth", 0, 1000, 20);
  form->addRow(T("gsconst_chartdepth"), seDepth);
  seDepthBrightnessDelta = Spin(CustomizePanel, "seDepthBrightnessDelta", -255, 255, -32);
  form->addRow(T("gsconst_chartbrightness"), seDepthBrightnessDelta);
  seViewAngle = Spin(CustomizePanel, "seViewAngle", 0, 89, 60);
  form->addRow(T("gsconst_chartviewangle"), seViewAngle);
  cmbOrientation = new QComboBox(CustomizePanel);
  cmbOrientation->addItems({T("gsconst_chartornormal"), T("gsconst_chartorhorizontal"), T("gsconst_chartorvertical")});
  form->addRow(T("gsconst_chartorientation"), cmbOrientation);
  // Qt Charts has no form for these: they stay, inert.
  for (QWidget* w : std::initializer_list<QWidget*>{seLabelAngle, cbRotate, cbMarkAttachment, cbMarkPositions,
                                                    cbMarkPositionsCentered})
    w->setEnabled(false);
  // "3D" enables the four controls of the depth, drawn as a darker (or lighter)
  // copy of the pie behind it, shifted by the depth.
  for (QWidget* w : Depth3DControls()) w->setEnabled(false);
  CustomizePanel->hide();
  body->addWidget(CustomizePanel);

  PieChart = new QChart;
  PieChart->legend()->hide();
  DepthSeries = new QPieSeries(PieChart);
  PieChart->addSeries(DepthSeries);  // first, so that it is drawn behind
  PieSeries = new QPieSeries(PieChart);
  PieChart->addSeries(PieSeries);
  ChartView = new QChartView(PieChart, this);
  ChartView->setObjectName("PieChart");
  ChartView->setRenderHint(QPainter::Antialiasing);
  body->addWidget(ChartView, 1);

  // Slices are replaced at each refill, so the handler looks up the position of the clicked one at
  // that moment. An unknown slice gives -1, which ToggleExplode ignores.
  connect(PieSeries, &QPieSeries::clicked, this, [this](QPieSlice* slice) {
    ToggleExplode(int(PieSeries->slices().indexOf(slice)));
  });
  connect(PieClipboardAction, &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setImage(ChartView->grab().toImage()); });
  connect(PieCustomizeAction, &QAction::toggled, CustomizePanel, &QWidget::setVisible);
  connect(PieCloseAction, &QAction::triggered, this, &QDialog::close);
  // Restores what SaveChartSettings writes: window geometry, title, values column and the
  // most-used choice. The other look options keep their current values.
  connect(PieRestoreAction, &QAction::triggered, this, [this] { LoadChartSettings(DefaultChartSettings); });
  // The chart title follows each keystroke. When the edit becomes empty, OnChange reports HasTitle
  // as false and the grid's handler puts its own title back.
  connect(PieTitleEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
    SetChartTitle(text.toStdString());
    Changed();
  });
  connect(PieValuesCombo, &QComboBox::currentIndexChanged, this, [this] { Refill(); });
  connect(TopMostUsedEdit, &QSpinBox::valueChanged, this, [this] { Refill(); });
  connect(MostUsedCheckbox, &QCheckBox::toggled, this, [this](bool on) {
    TopMostUsedEdit->setEnabled(on);
    Refill();
  });
  // The word limit changes only the label texts, so the slices already held are used and the
  // source is not asked again.
  connect(seWords, &QSpinBox::valueChanged, this, [this] { ApplyLabelWords(); });
  connect(cbShowLabels, &QCheckBox::toggled, this, [this](bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{seWords, seDistance}) w->setEnabled(on);
    ApplyLook();
  });
  for (QSpinBox* s : {seDistance, seInnerRadius, seStartAngle, seAngleRange, seDepth, seDepthBrightnessDelta,
                      seViewAngle})
    connect(s, &QSpinBox::valueChanged, this, [this] { ApplyLook(); });
  connect(cmbOrientation, &QComboBox::currentIndexChanged, this, [this] { ApplyLook(); });
  connect(Cb3D, &QCheckBox::toggled, this, [this](bool on) {
    for (QWidget* w : Depth3DControls()) w->setEnabled(on);
    ApplyLook();
  });
  SetChartTitle(PieTitleEdit->text().toStdString());
  ApplyLook();
  // Taken last, when all controls hold their defaults; this text is what the restore action loads.
  DefaultChartSettings = SaveChartSettings();
}

// The chart renders its title as HTML, so "<" or "&" in a column name must be escaped to show as
// typed.
void TVisGridChartForm::SetChartTitle(const std::string& title) { PieChart->setTitle(Q(title).toHtmlEscaped()); }

std::string TVisGridChartForm::ChartTitle() const {
  QString t = PieChart->title();
  // "&amp;" has to come last. A title typed as "&lt;" is stored as "&amp;lt;"; undoing "&amp;"
  // first would leave "&lt;" for the next step and end as "<".
  t.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
  return t.toStdString();
}

TJynChartFillSourceFlags TVisGridChartForm::FillFlags() const {
  TJynChartFillSourceFlags f;
  // Combo entry 3 maps to ValueColumns[2]. The empty entry 0 and no selection (-1) both end as
  // column -1, as does an entry without a matching column.
  int entry = PieValuesCombo->currentIndex() - 1;
  f.ValuesColumnIndex = entry >= 0 && entry < int(ValueColumns.size()) ? ValueColumns[size_t(entry)] : -1;
  f.MostUsedEnabled = MostUsedCheckbox->isChecked();
  f.MostUsedCount = TopMostUsedEdit->value();
  return f;
}

TJynChartChangeFlags TVisGridChartForm::ChangeFlags() const {
  TJynChartChangeFlags f;
  f.Title = PieTitleEdit->text().toStdString();
  f.HasTitle = !f.Title.empty();
  f.ValuesColumnIndex = FillFlags().ValuesColumnIndex;
  return f;
}

void TVisGridChartForm::Changed() {
  // While settings load, several controls change in a row; their reports are dropped and the
  // Refill at the end of LoadChartSettings sends one.
  if (OnChange && !loading_) OnChange(ChangeFlags());
}

void TVisGridChartForm::FillSource() {
  // Without a handler the slices become empty, so the chart is cleared and does not keep old data.
  slices_ = OnFillSource ? OnFillSource(FillFlags()) : std::vector<TSOChartSlice>();
  ApplyLabelWords();
}

// Before the first show this only reports the change; showEvent fetches the slices later, once the
// options are settled.
void TVisGridChartForm::Refill() {
  if (loading_) return;
  if (shown_) FillSource();
  Changed();
}

// Gives one label per slice in the same order; ApplyLabelWords pairs them by index.
std::vector<std::string> TVisGridChartForm::ShownLabels() const {
  std::vector<std::string> out;
  for (const auto& s : slices_) out.push_back(SOLabelWords(s.Label, seWords->value()));
  return out;
}

// Labels are rebuilt from the slices as filled, so a larger word count shows more again.
void TVisGridChartForm::ApplyLabelWords() {
  // Deletes the old slices, so an exploded slice is back in place after a refill or a new word
  // limit.
  PieSeries->clear();
  double total = 0;
  for (const auto& s : slices_) total += s.Y;
  std::vector<std::string> labels = ShownLabels();
  for (size_t i = 0; i < slices_.size(); ++i) {
    const TSOChartSlice& s = slices_[i];
    // A total of zero gives 0% and avoids the division. A value of 1 in a total of 8 is shown as
    // 12.50%.
    double pct = total > 0 ? s.Y * 100 / total : 0;
    // Slice labels are HTML too: the label text is escaped before the bold tags go around it.
    QString label = "<b>" + Q(labels[i]).toHtmlEscaped() + "</b> " + Number(s.Y, "%.9g") + " (" +
                    Number(pct, "%.2f") + "%)";
    auto* slice = new QPieSlice(label, s.Y);
    // The low 24 bits of Color are read as red, green and blue, with red highest.
    slice->setColor(QColor::fromRgb(QRgb(0xFF000000u | s.Color)));
    slice->setBorderColor(Qt::white);
    slice->setBorderWidth(3);
    // The series takes ownership of the slice.
    PieSeries->append(slice);
  }
  // New slices have no visible label and no depth copy yet, so the look must be applied after each
  // rebuild.
  ApplyLook();
}

std::vector<QWidget*> TVisGridChartForm::Depth3DControls() const {
  return {seDepth, seDepthBrightnessDelta, seViewAngle, cmbOrientation};
}

// A null point means no depth, and ApplyLook then leaves the depth series empty. With depth 20 and
// view angle 60 the shift is 20 x 0.5 = 10 pixels: (0, 10) for normal, (10, 0) for horizontal and
// (7, 7) for vertical.
QPointF TVisGridChartForm::DepthOffset() const {
  if (!Cb3D->isChecked() || seDepth->value() <= 0) return {};
  // The depth seen from the view angle: flat from above (90), full from the side (0).
  double d = seDepth->value() * std::cos(seViewAngle->value() * M_PI / 180.0);
  switch (cmbOrientation->currentIndex()) {
    case 1: return {d, 0};           // horizontal
    case 2: return {d * 0.7, d * 0.7};  // vertical: down and to the side
    default: return {0, d};          // normal: down
  }
}

void TVisGridChartForm::ApplyLook() {
  const double size = 0.7;
  // Both series get the same size, hole and angles; otherwise the depth copy would not line up
  // with the pie in front.
  for (QPieSeries* series : {PieSeries, DepthSeries}) {
    series->setPieSize(size);
    // Qt measures the hole against the chart area, not the pie, so the percentage is scaled by the
    // pie size: 60 gives 0.7 x 0.6 = 0.42.
    series->setHoleSize(size * seInnerRadius->value() / 100.0);
    series->setPieStartAngle(seStartAngle->value());
    // The second control is a range, not an end: start -90 and range 180 draw from -90 to 90
    // degrees.
    series->setPieEndAngle(seStartAngle->value() + seAngleRange->value());
  }
  for (QPieSlice* slice : PieSeries->slices()) {
    slice->setLabelVisible(cbShowLabels->isChecked());
    // The distance is scaled down to Qt's factor; the default 40 becomes 0.2.
    slice->setLabelArmLengthFactor(seDistance->value() / 200.0);
  }
  // Clearing comes before the early return below, so switching 3D off removes the old depth copy.
  DepthSeries->clear();
  QPointF offset = DepthOffset();
  PieSeries->setHorizontalPosition(0.5);
  PieSeries->setVerticalPosition(0.5);
  if (offset.isNull()) return;
  QSizeF area = ChartView->size();
  // Series positions are fractions of the chart, so the pixel shift is divided by the view size:
  // 10 pixels in a view 500 high move the centre from 0.5 to 0.52. A view without size gets no
  // shift, which avoids dividing by zero.
  DepthSeries->setHorizontalPosition(0.5 + (area.width() > 0 ? offset.x() / area.width() : 0));
  DepthSeries->setVerticalPosition(0.5 + (area.height() > 0 ? offset.y() / area.height() : 0));
  int delta = seDepthBrightnessDelta->value();
  for (QPieSlice* slice : PieSeries->slices()) {
    QColor c = slice->color();
    // Keeps each channel in 0 to 255: with the default -32 a red of 20 would be -12 and becomes 0.
    auto shift = [delta](int v) { return std::clamp(v + delta, 0, 255); };
    // The same value gives the copy the same angle as its slice; the empty text keeps it without a
    // label.
    auto* side = new QPieSlice(QString(), slice->value());
    side->setColor(QColor(shift(c.red()), shift(c.green()), shift(c.blue())));
    side->setBorderColor(side->color());
    // The copy moves out together with its slice, or the depth would stay behind in the ring.
    side->setExploded(slice->isExploded());
    side->setExplodeDistanceFactor(slice->explodeDistanceFactor());
    DepthSeries->append(side);
  }
}

void TVisGridChartForm::ToggleExplode(int index) {
  // Also catches the -1 that the click handler passes for a slice it cannot find.
  if (index < 0 || index >= PieSeries->count()) return;
  QPieSlice* slice = PieSeries->slices()[index];
  bool on = !slice->isExploded();
  slice->setExploded(on);
  slice->setExplodeDistanceFactor(on ? 0.2 : 0);
  // Rebuilds the depth copy, which takes the exploded state over from the slice.
  ApplyLook();
}

// A modal window off-screen would lock the program: bring it, frame included, fully on screen.
void TVisGridChartForm::FitOnScreen() {
  QRect frame = frameGeometry();
  QScreen* screen = QGuiApplication::screenAt(frame.center());
  // No screen contains the frame's centre when the window lies outside all of them, for example
  // after a monitor was removed; the primary screen is used then.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect avail = screen->availableGeometry();
  // resize() counts the client area only, so the borders and title bar are subtracted from the
  // space available.
  const int extraW = frame.width() - width(), extraH = frame.height() - height();
  resize(std::min(width(), avail.width() - extraW), std::min(height(), avail.height() - extraH));
  // The size may have changed, so the frame is read again before the position is worked out.
  frame = frameGeometry();
  // QRect::right() is the last pixel inside, hence the + 1: on a screen from 0 to 1919 a frame 800
  // wide may start at 1120 at most.
  int x = std::clamp(frame.left(), avail.left(), avail.right() - frame.width() + 1);
  int y = std::clamp(frame.top(), avail.top(), avail.bottom() - frame.height() + 1);
  // Moves by the difference, which is zero when the window already fits.
  move(pos() + QPoint(x - frame.left(), y - frame.top()));
}

void TVisGridChartForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FitOnScreen();
  // The position is checked at each show, but the source is filled only at the first. FillSource
  // is called directly, not through Refill, so opening the form sends no OnChange.
  if (shown_) return;
  shown_ = true;
  FillSource();
}

std::string TVisGridChartForm::SaveChartSettings() const {
  TSOChartSettings s;
  // geometry() leaves out the window frame, matching the setGeometry call in LoadChartSettings;
  // mixing it with frame values would shift the window at each save and load.
  QRect g = geometry();
  s.Top = g.top();
  s.Left = g.left();
  s.Height = g.height();
  s.Width = g.width();
  s.Title = PieTitleEdit->text().toStdString();
  s.ItemIndex = PieValuesCombo->currentIndex();
  s.MostUsedEnabled = MostUsedCheckbox->isChecked();
  s.MostUsedCount = TopMostUsedEdit->value();
  return SOSaveChartSettings(s);
}

void TVisGridChartForm::LoadChartSettings(const std::string& text) {
  TSOChartSettings s;
  QRect g = geometry();
  s.Top = g.top();
  s.Left = g.left();
  s.Height = g.height();
  s.Width = g.width();
  s.Title = PieTitleEdit->text().toStdString();
  s.ItemIndex = PieValuesCombo->currentIndex();
  s.MostUsedEnabled = MostUsedCheckbox->isChecked();
  s.MostUsedCount = TopMostUsedEdit->value();
  // Nothing on the form has been touched yet, so text that cannot be loaded leaves it as it was.
  if (!SOLoadChartSettings(text, s)) return;
  loading_ = true;
  // A stored size below 200 x 150 is raised to that, and the position is then corrected for the
  // present screen.
  setGeometry(QRect(s.Left, s.Top, std::max(s.Width, 200), std::max(s.Height, 150)));
  FitOnScreen();
  PieTitleEdit->setText(Q(s.Title));
  // The entry count can differ from when the text was saved. An index outside the list selects
  // nothing, which FillFlags reports as column -1.
  PieValuesCombo->setCurrentIndex(s.ItemIndex >= 0 && s.ItemIndex < PieValuesCombo->count() ? s.ItemIndex : -1);
  MostUsedCheckbox->setChecked(s.MostUsedEnabled);
  TopMostUsedEdit->setValue(std::clamp(s.MostUsedCount, 1, 20));
  loading_ = false;
  // Runs after loading_ is cleared, or it would return at once. It makes one fill, if the form was
  // shown, and one OnChange for the whole set.
  Refill();
}

// ---- Grid side --------------------------------------------------------------------------------------

void TSOGrid::DoChartTitle(const TJynChartChangeFlags& flags, std::string& title) {
  const TSOGridColumn* col = FocusedColumnObject();
  if (!col) return;
  title = SOGridText("gsconst_charttitle") + col->Text;
  if (OnChartTitle) OnChartTitle(*col, flags, title);
}

// Collects what one fill needs from the grid and runs it. FocusedColumn must be a valid index,
// since the column is read with it when OnBeforeAddingChartSource is set.
std::vector<TSOChartSlice> TSOGrid::DoFillChartSource(const TJynChartFillSourceFlags& flags) {
  TSOChartFill fill;
  fill.State = &state_;
  fill.ChartColumn = state_.FocusedColumn;
  fill.Text = CellTextFunc();
  if (!ChartRandom) {
    // The engine is created once and kept in ChartRandom, so later fills continue its sequence.
    // The shared pointer lets copies of the function use the same engine. Results run from 0 to
    // 255; a ChartRandom set beforehand is used as it is.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    ChartRandom = [engine] { return int((*engine)() % 256); };
  }
  fill.Random = ChartRandom;
  fill.MaxLabelLength = ChartOptions.MaxLabelLength;
  fill.OthersLabel = SOGridText("gsconst_gridchartotherslabel");
  if (OnBeforeAddingChartSource) {
    // The column is copied, so the handler's argument does not depend on the column list staying
    // as it is during the fill.
    const TSOGridColumn col = state_.Columns()[size_t(state_.FocusedColumn)];
    fill.BeforeAdding = [this, col](double& x, double& y, std::string& label, uint32_t& color) {
      OnBeforeAddingChartSource(col, x, y, label, color);
    };
  }
  return SOFillChartSource(fill, flags);
}

void TSOGrid::DoShowChart() {
  Guarded([&] {
    TSOGridColumn* col = FocusedColumnObject();
    if (!col || !col->AllowChart) return;
    // The index is kept, not just the pointer, because the column list may change while the dialog
    // is open.
    const int column = state_.FocusedColumn;
    TVisGridChartForm form(window());
    form.OnFillSource = [this](const TJynChartFillSourceFlags& f) { return DoFillChartSource(f); };
    form.OnChange = [this, &form](const TJynChartChangeFlags& f) {
      const TSOGridColumn* c = FocusedColumnObject();
      if (!c) return;
      // With a title typed in, the form has already shown it; only an empty one needs the grid's
      // default.
      if (!f.HasTitle) {
        std::string title;
        DoChartTitle(f, title);
        form.SetChartTitle(title);
      }
      if (OnChartChange) OnChartChange(*c, f);
    };
    std::string title;
    DoChartTitle(TJynChartChangeFlags{}, title);
    form.SetChartTitle(title);
    for (int c : state_.ColumnsInDisplayOrder()) {
      const TSOGridColumn& vc = state_.Columns()[size_t(c)];
      if (!vc.Visible) continue;
      form.PieValuesCombo->addItem(Q(vc.Text + " (" + vc.PropertyName + ")"));
      // Must stay paired with the addItem above: FillFlags finds the grid column by the entry's
      // position, and skipped hidden columns make that differ from the column index.
      form.ValueColumns.push_back(c);
    }
    // The grid's options go in first, so that the column's own saved settings can replace them.
    // The form is not shown yet, so these changes fetch no slices.
    form.MostUsedCheckbox->setChecked(ChartOptions.MostUsedValues.Enabled);
    form.TopMostUsedEdit->setValue(std::clamp(ChartOptions.MostUsedValues.Count, 1, 20));
    // Needs the combo entries in place, because the saved entry index is checked against their
    // count.
    form.LoadChartSettings(col->ChartSettings);
    UI()->RunDialog(form);
    // The column is looked up again by index; if it no longer exists, the settings are dropped.
    if (TSOGridColumn* after = state_.FindColumnByIndex(column)) after->ChartSettings = form.SaveChartSettings();
  });
}

}  // namespace zarn
