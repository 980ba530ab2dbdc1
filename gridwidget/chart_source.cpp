/*
 * Turns grid rows into pie slices and keeps the chart settings as JSON text. SOFillChartSource
 * takes the selected rows when at least two are selected, else the displayed ones, groups them by
 * cell text and adds up a weight per group through SOChartNumber. It then optionally sorts and
 * cuts the groups before each becomes a slice coloured by SOChartColor. Cell texts, random numbers
 * and a last hook come from the caller's TSOChartFill, whose State must not be null. Saving and
 * loading use the same JSON member names, so both must change together.
 */
#include "gridwidget/chart_source.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gridwidget/soutils.h"
#include "gridwidget/text_fold.h"

namespace zarn {

double SOChartNumber(const Json* value) {
  if (!value) return 0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return 0;
  const std::string& s = value->get_ref<const std::string&>();
  // Decimal text only: digits with an optional sign, point and exponent.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < n && std::isdigit((unsigned char)s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && std::isdigit((unsigned char)s[i])) ++i, ++digits;
  }
  // One digit before or after the point is enough: "5." and ".5" go on, while "." and "-" give 0.
  if (digits == 0) return 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t e = i + 1;
    if (e < n && (s[e] == '-' || s[e] == '+')) ++e;
    size_t expDigits = 0;
    while (e < n && std::isdigit((unsigned char)s[e])) ++e, ++expDigits;
    // An exponent without digits leaves i at the "e", so the test for the end of the text turns
    // "1e" and "1e+" into 0.
    if (expDigits) i = e;
  }
  if (i != n) return 0;
  // The scan has already refused what strtod would also accept, such as leading blanks, hex, "inf"
  // and "nan". A number too large for a double, such as "1e999", becomes infinity and then 0.
  double d = std::strtod(s.c_str(), nullptr);
  return std::isfinite(d) ? d : 0;
}

std::string SOLabelWords(const std::string& label, int words) {
  std::string out;
  int kept = 0;
  size_t pos = 0;
  // Runs of blanks shrink to one: two words of "  Total  of rows" give "Total of". A count of 0 or
  // less gives an empty text.
  while (kept < words && pos < label.size()) {
    size_t start = label.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = label.find(' ', start);
    if (end == std::string::npos) end = label.size();
    out += label.substr(start, end - start) + " ";
    ++kept;
    pos = end;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

uint32_t SOChartColor(const std::function<int()>& random) {
  uint32_t color = 0;
  for (int i = 0; i < 3; ++i) {
    int c = random ? std::clamp(random(), 0, 255) : 128;
    // Whole-number division drops the fraction: 255 loses 38 and becomes 217. Without a random
    // source each channel is 128 less 19, so the colour is 0x6D6D6D.
    c -= c * 15 / 100;
    color = (color << 8) | uint32_t(c);
  }
  return color;
}

std::vector<TSOChartSlice> SOFillChartSource(const TSOChartFill& fill, const TJynChartFillSourceFlags& flags) {
  std::vector<TSOChartSlice> slices;
  const TSOGridState& state = *fill.State;
  if (fill.ChartColumn < 0 || fill.ChartColumn >= int(state.Columns().size())) return slices;
  std::vector<int> nodes = state.SelectedCount() >= 2 ? state.SelectedNodes() : state.DisplayOrder();
  const TSOGridColumn* values = flags.ValuesColumnIndex >= 0 && flags.ValuesColumnIndex < int(state.Columns().size())
                                    ? &state.Columns()[size_t(flags.ValuesColumnIndex)]
                                    : nullptr;
  const bool ci = state.FilterOptions.CaseInsensitive;
  struct Sum {
    std::string label;
    double value = 0;
  };
  std::vector<Sum> sums;
  // Maps a label's key to its place in sums, which keeps the order of first appearance. With case
  // folding the slice shows the spelling met first.
  std::unordered_map<std::string, size_t> index;
  for (int node : nodes) {
    std::string label = fill.Text(node, fill.ChartColumn);
    double v = 1;
    if (values) {
      const Json* row = state.GetNodeSOData(node);
      v = SOChartNumber(row ? SOGetPath(*row, values->PropertyName) : nullptr);
      // A value that is missing, not a number or 0 weighs 1, so a label with the values 5, 0 and
      // "x" sums to 7.
      if (v == 0) v = 1;
    }
    std::string key = ci ? SOFoldCase(label) : label;
    auto [it, fresh] = index.try_emplace(key, sums.size());
    if (fresh) sums.push_back({label, 0});
    sums[it->second].value += v;
  }
  size_t kept = sums.size();
  double others = 0;
  if (flags.MostUsedEnabled) {
    // The stable sort leaves labels with equal sums in their order of first appearance.
    std::stable_sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.value > b.value; });
    // A count of 0 or less keeps no label, so all rows end up in the "Others" slice.
    kept = std::min(sums.size(), size_t(std::max(0, flags.MostUsedCount)));
    // "Others" weighs what it stands for: the sums of the labels left out.
    for (size_t i = kept; i < sums.size(); ++i) others += sums[i].value;
  }
  auto add = [&](std::string label, double y) {
    double x = 0;
    uint32_t color = SOChartColor(fill.Random);
    // The hook sees the full label and runs before the cut, so a label it lengthens is still
    // shortened. The dots come on top of the limit: 30 gives up to 33 characters.
    if (fill.BeforeAdding) fill.BeforeAdding(x, y, label, color);
    if (fill.MaxLabelLength >= 0 && SOUtf8Length(label) > size_t(fill.MaxLabelLength))
      label = std::string(SOUtf8Left(label, size_t(fill.MaxLabelLength))) + "...";
    slices.push_back({x, y, std::move(label), color});
  };
  for (size_t i = 0; i < kept; ++i) add(sums[i].label, sums[i].value);
  if (kept < sums.size()) add(fill.OthersLabel, others);
  return slices;
}

// ---- Settings ----------------------------------------------------------------------------------

std::string SOSaveChartSettings(const TSOChartSettings& s) {
  Json j = Json::object();
  j["form"] = Json{{"top", s.Top}, {"left", s.Left}, {"height", s.Height}, {"width", s.Width}};
  j["title"] = s.Title;
  j["valuescombo"] = Json{{"itemindex", s.ItemIndex}};
  j["mostusedvalues"] = Json{{"enabled", s.MostUsedEnabled}, {"count", s.MostUsedCount}};
  return SODump(j);
}

bool SOLoadChartSettings(const std::string& text, TSOChartSettings& s) {
  if (text.empty()) return false;
  Json j;
  if (!SOParse(text, j) || !j.is_object()) return false;
  // A section that is not an object, such as "form": 5, is read as one without members.
  auto member = [](const Json& obj, const char* name) -> const Json* {
    return obj.is_object() ? SOGetMember(obj, name) : nullptr;
  };
  if (const Json* form = member(j, "form")) {
    s.Top = SOSettingInt(member(*form, "top"), s.Top);
    s.Left = SOSettingInt(member(*form, "left"), s.Left);
    s.Height = SOSettingInt(member(*form, "height"), s.Height);
    s.Width = SOSettingInt(member(*form, "width"), s.Width);
  }
  if (const Json* t = member(j, "title")) s.Title = SOSettingText(t);
  const Json* combo = member(j, "valuescombo");
  s.ItemIndex = SOSettingInt(combo ? member(*combo, "itemindex") : nullptr, -1);
  if (const Json* mu = member(j, "mostusedvalues")) {
    // SOSettingBool is given no fallback value, so a missing member has to be skipped here to keep
    // the current setting.
    if (const Json* e = member(*mu, "enabled")) s.MostUsedEnabled = SOSettingBool(e);
    s.MostUsedCount = SOSettingInt(member(*mu, "count"), s.MostUsedCount);
  }
  return true;
}

}  // namespace zarn
