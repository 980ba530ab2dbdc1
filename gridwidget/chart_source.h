// The pie chart's data: one slice per distinct cell text of a column, sized by
// the number of rows or the sum of a values column, optionally cut to the most
// used values with the rest summed in "Others"; and the chart settings text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "gridwidget/grid_export.h"
#include "gridwidget/grid_state.h"

namespace zarn {

struct TJynChartFillSourceFlags {
  int ValuesColumnIndex = -1;  // grid column index; -1 counts rows
  bool MostUsedEnabled = true;
  int MostUsedCount = 10;
};

struct TSOChartSlice {
  double X = 0;
  double Y = 0;
  std::string Label;
  uint32_t Color = 0;  // 0xRRGGBB
};

struct TSOChartFill {
  const TSOGridState* State = nullptr;
  int ChartColumn = -1;
  TSOCellTextFunc Text;
  std::function<int()> Random;  // 0-255 per channel
  int MaxLabelLength = 30;
  std::string OthersLabel = "Others";
  // (x, y, label, colour) may change them before the slice is added.
  std::function<void(double&, double&, std::string&, uint32_t&)> BeforeAdding;
};

// The slices of a chart column, in the order they are drawn.
std::vector<TSOChartSlice> SOFillChartSource(const TSOChartFill& fill, const TJynChartFillSourceFlags& flags);

// A values cell as a number: JSON numbers as they are, text holding a decimal
// number parsed, anything else 0.
double SOChartNumber(const Json* value);

// The first words of a label (blank-separated), trimmed.
std::string SOLabelWords(const std::string& label, int words);

// A random colour darkened by 15 percent.
uint32_t SOChartColor(const std::function<int()>& random);

// ---- Settings text -------------------------------------------------------------------------

struct TSOChartSettings {
  int Top = 0, Left = 0, Height = 0, Width = 0;
  std::string Title;
  int ItemIndex = -1;
  bool MostUsedEnabled = true;
  int MostUsedCount = 10;
};

std::string SOSaveChartSettings(const TSOChartSettings& settings);
// Values missing from the text keep their current ones ("itemindex" falls
// back to -1); text that does not parse changes nothing and gives false.
bool SOLoadChartSettings(const std::string& text, TSOChartSettings& settings);

}  // namespace zarn
