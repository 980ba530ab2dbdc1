// TVisGridChartForm: the pie chart of one grid column's values, with a panel
// of options. The grid fills its slices (chart_source.h) and keeps its
// settings text per column.
#pragma once

#include <QDialog>
#include <QPointF>
#include <functional>
#include <string>
#include <vector>

#include "gridwidget/chart_source.h"
#include "gridwidget/sogrid.h"

class QAction;
class QChart;
class QChartView;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPieSeries;
class QPieSlice;
class QSpinBox;
class QToolBar;

namespace zarn {

class TVisGridChartForm : public QDialog {
  Q_OBJECT
 public:
  explicit TVisGridChartForm(QWidget* parent);

  // The grid's handlers.
  std::function<std::vector<TSOChartSlice>(const TJynChartFillSourceFlags&)> OnFillSource;
  std::function<void(const TJynChartChangeFlags&)> OnChange;
  // Grid column index of each values combo entry after the empty first one.
  std::vector<int> ValueColumns;

  // Empties the source, fills it and applies the label-word limit.
  void FillSource();
  // The slices as filled, and their labels as shown.
  const std::vector<TSOChartSlice>& Slices() const { return slices_; }
  std::vector<std::string> ShownLabels() const;
  void ToggleExplode(int index);
  void SetChartTitle(const std::string& title);
  std::string ChartTitle() const;

  std::string SaveChartSettings() const;
  void LoadChartSettings(const std::string& text);
  std::string DefaultChartSettings;

  QToolBar* ToolBar;
  QAction* PieClipboardAction;
  QAction* PieCustomizeAction;
  QAction* PieCloseAction;
  QAction* PieRestoreAction;
  QWidget* CustomizePanel;
  QChart* PieChart;
  QChartView* ChartView;
  QPieSeries* PieSeries;
  QPieSeries* DepthSeries;  // the pie's depth in 3D, behind it; empty in 2D
  // Where the depth copy sits in pixels (none in 2D).
  QPointF DepthOffset() const;

  QLineEdit* PieTitleEdit;
  QComboBox* PieValuesCombo;
  QCheckBox* MostUsedCheckbox;
  QSpinBox* TopMostUsedEdit;
  QCheckBox* cbShowLabels;
  QSpinBox* seWords;
  QSpinBox* seLabelAngle;
  QCheckBox* cbRotate;
  QSpinBox* seDistance;
  QComboBox* cbMarkAttachment;
  QComboBox* cbMarkPositions;
  QCheckBox* cbMarkPositionsCentered;
  QSpinBox* seInnerRadius;
  QSpinBox* seStartAngle;
  QSpinBox* seAngleRange;
  QCheckBox* Cb3D;
  QSpinBox* seDepth;
  QSpinBox* seDepthBrightnessDelta;
  QSpinBox* seViewAngle;
  QComboBox* cmbOrientation;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TJynChartFillSourceFlags FillFlags() const;
  TJynChartChangeFlags ChangeFlags() const;
  void Refill();
  void ApplyLabelWords();
  void ApplyLook();
  std::vector<QWidget*> Depth3DControls() const;
  void Changed();
  void FitOnScreen();

  std::vector<TSOChartSlice> slices_;
  bool shown_ = false;
  bool loading_ = false;
};

}  // namespace zarn
