/*
 * Builds the dialog once in its constructor, then only passes data through to its widgets. Both
 * grids get their columns from DesignGrid, the tasks grid then takes its saved settings, and each
 * starts on an empty array until SetTaskRows or SetEventRows replaces it. ShowRunning and
 * EndRunning work as a pair through progress_, which holds the last figure while the bar shows no
 * value. Closing writes the tasks grid's settings back to the ini entry the constructor read.
 */
#include "selfservice/uvistask.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/log_family.h"
#include "selfservice/feed_rules.h"
#include "selfservice/self_texts.h"

namespace zarn {

namespace {

// The constructor reads and SaveSettings writes under this section and key; renaming either one
// drops the layouts users have already saved.
constexpr const char* kSection = "VisZarnSelf";
constexpr const char* kSettingsKey = "SOGridTasks_Settings";

// DesignGrid adds these as invisible columns, with the property name as heading and a width of
// 100.
const char* const kHiddenColumns[] = {"priority",  "notify_user", "start_date", "create_date",
                                      "notify_server_on_finish", "notify_server_on_start", "result",
                                      "runstatus", "created_by", "progress", "summary", "finish_date",
                                      "classname", "logs", "pidlist", "usecache", "packagenames", "force",
                                      "task_status", "start_not_after", "start_not_before"};

// Gives an empty text for a row that is not an object or has no install_status, so the picture
// lookup can take any row.
std::string EntryTextOfRow(const Json& row) {
  if (!row.is_object()) return "";
  auto it = row.find("install_status");
  return it == row.end() ? "" : JsonText(*it);
}

// The status pictures of the grids: running, done, pending, (unused), failed.
std::vector<QIcon> StatusImages() {
  // The position in this array is the image index that OnGetImageIndex hands to the grid, so
  // reordering the colours changes the picture of a status.
  const QColor colours[] = {QColor(0x2F, 0x54, 0x99), QColor(0x2E, 0x9E, 0x44), QColor(0xE0, 0xA0, 0x00),
                            QColor(0x80, 0x80, 0x80), QColor(0xE0, 0x54, 0x57)};
  std::vector<QIcon> out;
  for (const QColor& c : colours) {
    QPixmap pix(16, 16);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    // A 10 pixel dot centred in the 16 pixel picture: 3 + 10 + 3.
    p.drawEllipse(QRectF(3, 3, 10, 10));
    out.emplace_back(pix);
  }
  return out;
}

void DesignGrid(TSOGrid* grid, bool events) {
  grid->SetKeyFieldsNames("id");
  grid->SetMultiSelect(true);
  grid->ReadOnly = true;
  grid->horizontalHeader()->setFixedHeight(36);
  auto add = [grid](const char* prop, const char* text, int width, bool visible, bool right = false) {
    // AddColumn's result is the index of the new column, used at once to set what AddColumn does
    // not take.
    int i = grid->AddColumn(prop, text, width);
    auto& col = grid->State().Columns()[static_cast<size_t>(i)];
    col.Visible = visible;
    col.RightAligned = right;
  };
  add("id", "ID", 60, true, true);
  if (events) add("status_id", "Status id", 70, true);
  add("install_status", "Status", 90, true);
  add("order", "order", 60, false);
  add("description", "Description", 262, true);
  for (const char* p : kHiddenColumns) add(p, p, 100, false);
  grid->FinishDesign();
  grid->SyncColumns();
  grid->Images = StatusImages();
  // Leaves index untouched for a missing row, a column out of range, another property or a status
  // without a picture. The column is recognised by its property name because its place differs: as
  // designed, install_status comes second in the tasks grid but third in the events grid, after
  // status_id.
  grid->OnGetImageIndex = [grid](const Json* row, int column, int& index) {
    const auto& cols = grid->State().Columns();
    if (!row || column < 0 || static_cast<size_t>(column) >= cols.size()) return;
    if (cols[static_cast<size_t>(column)].PropertyName != "install_status") return;
    int i = InstallStatusImageIndex(EntryTextOfRow(*row));
    if (i >= 0) index = i;
  };
}

}  // namespace

TVisTask::TVisTask(QWidget* owner, std::string iniFile) : QDialog(owner), iniFile_(std::move(iniFile)) {
  setObjectName("VisTask");
  setWindowTitle(QString::fromStdString(SelfText(st::TasksCaption)));
  // Qt deletes the dialog once it is closed, so it must be created with new, and a pointer kept to
  // it must notice the deletion, as the QPointer in TVisZarnSelf does.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  resize(591, 522);
  auto* box = new QVBoxLayout(this);
  Label1 = new QLabel(QString::fromStdString(SelfText(st::LastTasks)), this);
  SOGridTasks = new TSOGrid(this);
  SOGridTasks->setObjectName("SOGridTasks");
  Label2 = new QLabel(QString::fromStdString(SelfText(st::CurrentEvents)), this);
  SOGridEvents = new TSOGrid(this);
  SOGridEvents->setObjectName("SOGridEvents");
  SOGridEvents->setFixedHeight(120);
  DesignGrid(SOGridTasks, false);
  DesignGrid(SOGridEvents, true);
  ProgressBarTaskRunning = new QProgressBar(this);
  ProgressBarTaskRunning->setObjectName("ProgressBarTaskRunning");
  ProgressBarTaskRunning->setFixedHeight(8);
  ProgressBarTaskRunning->setTextVisible(false);
  ProgressBarTaskRunning->setRange(0, 100);
  auto* memos = new QHBoxLayout();
  StaticText1 = new QPlainTextEdit(this);
  StaticText1->setObjectName("StaticText1");
  StaticText2 = new QPlainTextEdit(this);
  StaticText2->setObjectName("StaticText2");
  for (QPlainTextEdit* m : {StaticText1, StaticText2}) {
    m->setReadOnly(true);
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m->setMaximumHeight(90);
    memos->addWidget(m);
  }
  auto* cancelRow = new QHBoxLayout();
  BtnCancelTasks = new TJynModernButton(this);
  BtnCancelTasks->setObjectName("BtnCancelTasks");
  BtnCancelTasks->setText(QString::fromStdString(SelfText(st::CancelTasks)));
  BtnCancelTasks->SetTextColor(16777215);
  BtnCancelTasks->SetNormalColor(12632256);
  cancelRow->addStretch();
  cancelRow->addWidget(BtnCancelTasks);
  cancelRow->addStretch();
  auto* buttons = new QHBoxLayout();
  BitBtnOk = new QPushButton("Ok", this);
  BitBtnOk->setObjectName("BitBtnOk");
  BitBtnOk->setEnabled(false);
  BitBtnCancel = new QPushButton(QString::fromStdString(SelfText(st::Cancel)), this);
  BitBtnCancel->setObjectName("BitBtnCancel");
  buttons->addWidget(BitBtnOk);
  buttons->addStretch();
  buttons->addWidget(BitBtnCancel);
  box->addWidget(Label1);
  // The stretch gives spare height to the tasks grid; the events grid stays at 120.
  box->addWidget(SOGridTasks, 1);
  box->addWidget(Label2);
  box->addWidget(SOGridEvents);
  box->addWidget(ProgressBarTaskRunning);
  box->addLayout(memos);
  box->addLayout(cancelRow);
  box->addLayout(buttons);
  // Going through close() reaches closeEvent, which saves the settings.
  connect(BitBtnCancel, &QPushButton::clicked, this, &QDialog::close);
  SetCloseOnly();
  if (!iniFile_.empty()) {
    try {
      // Read after DesignGrid, so the columns already exist when the settings are applied. An
      // empty text means nothing was saved, and a failure is only logged so the dialog still
      // opens.
      std::string settings = IniReadString(iniFile_, kSection, kSettingsKey, "");
      if (!settings.empty()) SOGridTasks->SetGridSettings(settings);
    } catch (const std::exception& e) {
      SynLog(sllWarning, FormatStr("zarnself: tasks grid settings not restored: %", e.what()));
    }
  }
  SOGridTasks->SetData(std::make_shared<Json>(Json::array()));
  SOGridEvents->SetData(std::make_shared<Json>(Json::array()));
}

TVisTask::~TVisTask() = default;

void TVisTask::SetCloseOnly() {
  BitBtnOk->hide();
  BitBtnCancel->setText(QString::fromStdString(SelfText(st::Close)));
}

void TVisTask::SetTaskRows(std::shared_ptr<Json> rows) {
  SOGridTasks->SetData(std::move(rows));
  // Called after SetData, so the listener finds the new rows in the grid; it may be unset.
  if (OnTasksChanged) OnTasksChanged();
}

void TVisTask::SetEventRows(std::shared_ptr<Json> rows) { SOGridEvents->SetData(std::move(rows)); }

void TVisTask::AppendPrint(const std::string& text) {
  StaticText2->appendPlainText(QString::fromStdString(text));
  // Moving the cursor to the end keeps the newest line in view.
  StaticText2->moveCursor(QTextCursor::End);
}

void TVisTask::ShowRunning(const std::string& runstatus, int progress) {
  progress_ = progress;
  // A range of 0 to 0 turns the bar into Qt's busy indicator, which shows no value; the figure
  // waits in progress_ for EndRunning.
  ProgressBarTaskRunning->setRange(0, 0);
  StaticText1->setPlainText(QString::fromStdString(runstatus));
  StaticText1->moveCursor(QTextCursor::End);
}

void TVisTask::EndRunning() {
  // The range comes back before the value, as the bar has to leave busy mode to show it: after
  // ShowRunning with 40, the bar stops at 40 of 100.
  ProgressBarTaskRunning->setRange(0, 100);
  ProgressBarTaskRunning->setValue(progress_);
}

// Does nothing without an ini path. A write error is logged and not passed on, so it cannot stop
// the dialog from closing.
void TVisTask::SaveSettings() {
  if (iniFile_.empty()) return;
  try {
    TJynInifiles ini(iniFile_);
    TIniUpdate update(ini);
    ini.WriteString(kSection, kSettingsKey, SOGridTasks->GridSettings());
    update.Commit();
  } catch (const std::exception& e) {
    SynLog(sllWarning, FormatStr("zarnself: tasks grid settings not saved: %", e.what()));
  }
}

void TVisTask::closeEvent(QCloseEvent* event) {
  // Saved first, while the grid still exists; the deletion set by WA_DeleteOnClose comes after
  // this event.
  SaveSettings();
  QDialog::closeEvent(event);
}

}  // namespace zarn
