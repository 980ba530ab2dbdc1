// One step of the grid's hot path over a JSON array file (load, sort, filter,
// value list, export, copy, paste, find, a glob bomb), for bench/grid_bench/run.
#include <QApplication>
#include <QHeaderView>
#include <QMimeData>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "core/json_utils.h"
#include "gridwidget/sogrid.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

// The run builds an offscreen grid from the first row of the file, loads the whole file into it,
// and then times one operation on the grid or its state. Prompts go to QuietUI and clipboard
// traffic to SinkClipboard, so no step waits for a user or touches the desktop. The load step is
// the exception in order: it times the reading itself and leaves before the common loading. Every
// successful path prints a count and a time.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each question gets the answer that declines it, so a step that asks something carries on at once
// instead of blocking.
struct QuietUI : ISOGridUI {
  void ShowMessage(const std::string&) override {}
  TSOAnswer AskYesNoCancel(const std::string&, const std::string&) override { return TSOAnswer::Cancel; }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog&) override { return 0; }
};

// The clipboard's content as QMimeData, kept in the process.
struct SinkClipboard : ISOClipboard {
  // Never null: it starts out empty and is afterwards only replaced by another object.
  std::unique_ptr<QMimeData> mime = std::make_unique<QMimeData>();
  std::optional<std::string> FormatData(const std::string& type) override {
    // A missing format is reported as nullopt, which keeps it apart from a format that is present
    // but empty.
    if (!mime->hasFormat(QString::fromStdString(type))) return std::nullopt;
    return mime->data(QString::fromStdString(type)).toStdString();
  }
  std::optional<std::string> Text() override { return mime->text().toStdString(); }
  void SetData(const std::string& json, const std::string& text) override {
    // A new object, not an update of the old one, so that no format from an earlier copy lingers.
    mime = std::make_unique<QMimeData>();
    mime->setData(kSOJsonMimeType, QByteArray(json.data(), qsizetype(json.size())));
    mime->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
  void SetText(const std::string& text) override {
    // This also drops the JSON form: after SetText, FormatData finds no JSON and only the plain
    // text is left.
    mime = std::make_unique<QMimeData>();
    mime->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
};

}  // namespace

// One step per process: the set-up untimed, the step timed once (BENCH_SECONDS= on
// stderr), its result count on stdout for the jq side to match.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: grid_bench ROWS.json STEP\n";
    return 2;
  }
  // Must come before QApplication is constructed, since that is when Qt chooses its platform
  // plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QuietUI ui;
  const char* file = argv[1];
  const std::string step = argv[2];

  // Returns a shown grid with columns but no data set. With autoColumns there is one column per
  // distinct property name in the sample, in order of first appearance; otherwise the five fixed
  // columns are used.
  auto makeGrid = [&](const Json& sample, bool autoColumns) {
    auto grid = std::make_unique<TSOGrid>();
    grid->SetUI(&ui);
    grid->SetMultiSelect(true);
    grid->ZebraPaint = true;
    grid->FilterOptions().Enabled = true;
    if (autoColumns) {
      std::unordered_set<std::string> seen;
      for (const auto& row : sample)
        for (const auto& name : SOPropertyNames(row))
          if (seen.insert(name).second) grid->AddColumn(name);
    } else {
      for (const char* p : {"id", "install_status", "description", "order", "progress"}) grid->AddColumn(p);
    }
    grid->FinishDesign();
    grid->resize(1280, 800);
    grid->show();
    // Handles the pending show and resize events now, so that they do not fall into the timed
    // step.
    app.processEvents();
    return grid;
  };

  Json sample = Json::array();
  {
    // The full document lives only in this block. It is freed before the grid is built, so just
    // its first row is kept and no second copy stays in memory during the step.
    Json all;
    // The order of the tests matters: all[0] below needs a parsed, non-empty array.
    if (!SOParse(ReadAll(file), all) || !all.is_array() || all.empty()) {
      std::cerr << "not a JSON array: " << file << "\n";
      return 1;
    }
    sample.push_back(all[0]);
  }
  // Export, copy, paste and find run on the five fixed columns, the other steps on columns taken
  // from the first row. rfind with position 0 is a prefix test, so "export-csv" matches.
  const bool commands = step.rfind("export", 0) == 0 || step == "copy" || step == "paste" || step == "find";
  std::unique_ptr<TSOGrid> grid = makeGrid(sample, !commands);
  double seconds = 0;
  long result = -1;
  auto timed = [&](const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Handled before the common loading below, which would otherwise read and parse the file ahead
  // of the measurement.
  if (step == "load") {  // read, parse, SetData, first paint
    timed([&] {
      auto data = std::make_shared<Json>();
      SOParse(ReadAll(file), *data);
      grid->SetData(data);
      grid->repaint();
    });
    result = static_cast<long>(grid->Data()->size());
    std::cout << result << "\n";
    std::cerr << "BENCH_SECONDS=" << seconds << "\n";
    return 0;
  }
  // For the remaining steps the data is loaded and painted once here, outside the clock.
  auto data = std::make_shared<Json>();
  SOParse(ReadAll(file), *data);
  grid->SetData(data);
  grid->repaint();
  app.processEvents();
  TSOGridState& s = grid->State();
  int colDesc = s.FindColumnByPropertyName("description");
  int colStatus = s.FindColumnByPropertyName("install_status");
  auto repaint = [&] { grid->repaint(); };
  // The entry is made by hand, so the filter step does not include the cost of listing the
  // column's values.
  TSOFilterMenuEntry done{TSOFilterMenuAction::ToggleValue, "DONE", true, false, "DONE", {}};
  std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  if (step == "sort") {
    // repaint draws at once rather than queueing an update, so the time covers the sort and the
    // painting after it.
    timed([&] { s.SortBy(colDesc, 0); repaint(); });
    result = s.VisibleCount();
  } else if (step == "filter") {
    s.FilterOptions.AutoFilterActive = true;
    timed([&] { s.RunFilterMenuEntry(colStatus, done); repaint(); });
    result = s.VisibleCount();
  } else if (step == "expression") {
    s.FilterOptions.AutoFilterActive = true;
    s.FilterOptions.CaseInsensitive = true;
    timed([&] {
      s.FilterOptions.Filters.push_back({"description", "*repo main*"});
      s.ApplyFilters();
      repaint();
    });
    result = s.VisibleCount();
  } else if (step == "values") {
    s.FilterOptions.AutoFilterActive = true;
    std::vector<TSOFilterMenuEntry> entries;
    timed([&] { entries = s.FilterMenuEntries(colStatus); });
    // Only value entries are counted; entries with other actions are left out of the result.
    result = std::count_if(entries.begin(), entries.end(),
                           [](const TSOFilterMenuEntry& e) { return e.action == TSOFilterMenuAction::ToggleValue; });
  } else if (step == "export-csv" || step == "export-json") {
    // substr(7) cuts off "export-", so "export-csv" writes grid_bench_export.csv.
    std::string out = dir + "/grid_bench_export." + step.substr(7);
    timed([&] { grid->ExportToFile(out, TSOTextSource::tstAll); });
    result = s.VisibleCount();
    std::remove(out.c_str());
  } else if (step == "copy" || step == "paste") {
    SinkClipboard sink;
    grid->SetClipboard(&sink);
    grid->DoSelectAllRows();
    if (step == "copy") {
      timed([&] { grid->DoCopyToClipboard(); });
      Json copied;
      SOParse(sink.mime->data(kSOJsonMimeType).toStdString(), copied);
      result = static_cast<long>(copied.size());
    } else {
      // Fills the sink untimed; only the paste into the second grid is measured.
      grid->DoCopyToClipboard();
      auto target = makeGrid(sample, false);
      target->SetClipboard(&sink);
      timed([&] { target->DoPaste(); target->repaint(); });
      result = static_cast<long>(target->Data()->size());
    }
  } else if (step == "find") {
    grid->FullRowSelect = true;
    // Puts the focus on the first visible row, so the search has the same starting point in every
    // run.
    s.SetFocusedNode(s.VisibleNode(0));
    timed([&] { grid->FindConfirmed("zzzz", false); });
    result = 0;
  } else if (step == "glob-bomb") {
    auto bomb = std::make_shared<Json>(Json::array());
    // Each description is 200 times "a" with no "b", while the pattern below ends in "b". As a
    // glob it matches no row, yet a backtracking matcher would try a huge number of ways to split
    // the text among the stars.
    for (int i = 0; i < 50000; ++i) bomb->push_back({{"id", i}, {"description", std::string(200, 'a')}});
    grid->SetData(bomb);
    timed([&] {
      // Assignment replaces the whole filter list, so this pattern is the only filter in it.
      s.FilterOptions.Filters = {{"description", "*a*a*a*a*a*a*a*a*a*a*a*a*b"}};
      s.ApplyFilters();
      repaint();
    });
    result = s.VisibleCount();
  } else {
    std::cerr << "unknown step " << step << "\n";
    return 2;
  }
  std::cout << result << "\n";
  std::cerr << "BENCH_SECONDS=" << seconds << "\n";
  return 0;
}
