// TVisTask, the non-modal "Tasks and events" dialog: the local service's task
// list and live events in two grids, the running task's progress and texts,
// and the button that cancels the selected pending tasks. The feeds fill it.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <functional>
#include <memory>
#include <string>

#include "core/zarn_json.h"
#include "gridwidget/sogrid.h"
#include "selfservice/jyn.ui.modernpanel.h"

class QPushButton;

namespace zarn {

class TVisTask : public QDialog {
 public:
  // iniFile: where the tasks grid's settings are kept ([VisZarnSelf]).
  TVisTask(QWidget* owner, std::string iniFile);
  ~TVisTask() override;

  // Fresh arrays each time; the grids keep them by reference.
  void SetTaskRows(std::shared_ptr<Json> rows);
  void SetEventRows(std::shared_ptr<Json> rows);
  void AppendPrint(const std::string& text);
  // A task event: marquee bar, its running status and progress.
  void ShowRunning(const std::string& runstatus, int progress);
  void EndRunning();
  // Turns the dialog into one with a single Close button.
  void SetCloseOnly();

  QLabel* Label1;
  TSOGrid* SOGridTasks;
  QLabel* Label2;
  TSOGrid* SOGridEvents;
  QProgressBar* ProgressBarTaskRunning;
  QPlainTextEdit* StaticText1;
  QPlainTextEdit* StaticText2;
  TJynModernButton* BtnCancelTasks;
  QPushButton* BitBtnOk;
  QPushButton* BitBtnCancel;
  // After the tasks grid got new rows.
  std::function<void()> OnTasksChanged;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void SaveSettings();
  std::string iniFile_;
  int progress_ = 0;
};

}  // namespace zarn
