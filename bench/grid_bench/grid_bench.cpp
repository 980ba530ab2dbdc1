// Times the grid's hot path over a JSON array file: load, sort, filter, value
// lists, reload with kept selection, and a glob bomb. Best of five, in ms.
#include <QApplication>
#include <QHeaderView>
#include <QMimeData>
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

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Best of five runs of step; prepare runs untimed before each.
double Best(const std::function<void()>& step, const std::function<void()>& prepare = {}) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    if (prepare) prepare();
    auto t0 = Clock::now();
    step();
    best = std::min(best, Ms(t0, Clock::now()));
  }
  return best;
}

void Report(const char* name, double ms) { std::printf("%-28s %9.1f ms\n", name, ms); }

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
  std::unique_ptr<QMimeData> mime = std::make_unique<QMimeData>();
  std::optional<std::string> FormatData(const std::string& type) override {
    if (!mime->hasFormat(QString::fromStdString(type))) return std::nullopt;
    return mime->data(QString::fromStdString(type)).toStdString();
  }
  std::optional<std::string> Text() override { return mime->text().toStdString(); }
  void SetData(const std::string& json, const std::string& text) override {
    mime = std::make_unique<QMimeData>();
    mime->setData(kSOJsonMimeType, QByteArray(json.data(), qsizetype(json.size())));
    mime->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
  void SetText(const std::string& text) override {
    mime = std::make_unique<QMimeData>();
    mime->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: grid_bench ROWS.json\n";
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QuietUI ui;
  const char* file = argv[1];

  auto makeGrid = [&](const Json& sample) {
    auto grid = std::make_unique<TSOGrid>();
    grid->SetUI(&ui);
    grid->SetMultiSelect(true);
    grid->ZebraPaint = true;
    grid->FilterOptions().Enabled = true;
    std::unordered_set<std::string> seen;
    for (const auto& row : sample)
      for (const auto& name : SOPropertyNames(row))
        if (seen.insert(name).second) grid->AddColumn(name);
    grid->FinishDesign();
    grid->resize(1280, 800);
    grid->show();
    app.processEvents();
    return grid;
  };

  Json sample = Json::array();
  {
    Json all;
    if (!SOParse(ReadAll(file), all) || !all.is_array() || all.empty()) {
      std::cerr << "not a JSON array: " << file << "\n";
      return 1;
    }
    sample.push_back(all[0]);
  }

  // Load: read, parse, SetData, first paint.
  std::unique_ptr<TSOGrid> grid;
  long rssParsed = 0, rssShown = 0;
  double load = Best(
      [&] {
        auto data = std::make_shared<Json>();
        SOParse(ReadAll(file), *data);
        rssParsed = RssKb();
        grid->SetData(data);
        grid->repaint();
        rssShown = RssKb();
      },
      [&] {
        grid.reset();
        grid = makeGrid(sample);
      });
  Report("load", load);
  std::printf("%-28s %9.1f MB\n", "memory (shown - parsed)", double(rssShown - rssParsed) / 1024.0);

  TSOGridState& s = grid->State();
  int colDesc = s.FindColumnByPropertyName("description");
  int colProgress = s.FindColumnByPropertyName("progress");
  int colStatus = s.FindColumnByPropertyName("install_status");
  auto repaint = [&] { grid->repaint(); };

  Report("sort description", Best([&] { s.SortBy(colDesc, 0); repaint(); }, [&] { s.SortBy(-1, 0); }));
  Report("sort progress desc", Best([&] { s.SortBy(colProgress, 1); repaint(); }, [&] { s.SortBy(-1, 0); }));

  s.SortBy(colDesc, 0);
  s.FilterOptions.AutoFilterActive = true;
  TSOFilterMenuEntry done{TSOFilterMenuAction::ToggleValue, "DONE", true, false, "DONE", {}};
  Report("filter value item", Best([&] { s.RunFilterMenuEntry(colStatus, done); repaint(); }, [&] { s.ClearFilters(); }));
  s.FilterOptions.CaseInsensitive = true;
  Report("custom expression (ci)", Best(
                                       [&] {
                                         s.FilterOptions.Filters.push_back({"description", "*repo main*"});
                                         s.ApplyFilters();
                                         repaint();
                                       },
                                       [&] { s.ClearFilters(); }));
  s.FilterOptions.CaseInsensitive = false;
  Report("ClearFilters", Best([&] { s.ClearFilters(); repaint(); }, [&] { s.RunFilterMenuEntry(colStatus, done); }));

  Report("value list install_status", Best([&] { s.FilterMenuEntries(colStatus); }));
  Report("value list description", Best([&] { s.FilterMenuEntries(colDesc); }));

  // Reload a freshly parsed equal array with keys "id" and kept selection
  // (no sort: a sorted reload adds one sort step).
  s.SetKeyFieldsNames("id");
  s.SortBy(-1, 0);
  for (int selected : {1000, 1}) {
    std::shared_ptr<Json> fresh;
    double ms = Best([&] { grid->SetData(fresh); repaint(); },
                     [&] {
                       app.processEvents();  // the replaced array is freed after the repaint
                       fresh = std::make_shared<Json>(ParseJson(ReadAll(file)));
                       s.ClearSelection();
                       for (int r = 0; r < selected && r < s.VisibleCount(); ++r) s.SetSelected(s.VisibleNode(r * 7 % s.VisibleCount()), true);
                     });
    Report(selected == 1000 ? "reload, 1000 selected" : "reload, 1 selected", ms);
  }

  // Commands over the same rows: export, copy, paste, chart and search.
  {
    auto cmd = std::make_unique<TSOGrid>();
    cmd->SetUI(&ui);
    cmd->SetMultiSelect(true);
    for (const char* p : {"id", "install_status", "description", "order", "progress"}) cmd->AddColumn(p);
    cmd->FinishDesign();
    cmd->resize(1280, 800);
    cmd->show();
    cmd->SetData(grid->Data());
    app.processEvents();
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (const char* ext : {"csv", "json", "html", "rtf"}) {
      std::string out = dir + "/grid_bench_export." + ext;
      Report((std::string("ExportToFile ") + ext).c_str(),
             Best([&] { cmd->ExportToFile(out, TSOTextSource::tstAll); }));
      std::remove(out.c_str());
    }
    SinkClipboard sink;
    cmd->SetClipboard(&sink);
    cmd->DoSelectAllRows();
    Report("copy, all selected", Best([&] { cmd->DoCopyToClipboard(); }));
    std::printf("%-28s %9.1f MB\n", "copied JSON", double(sink.mime->data(kSOJsonMimeType).size()) / 1e6);
    auto target = std::make_unique<TSOGrid>();
    target->SetUI(&ui);
    for (const char* p : {"id", "install_status", "description", "order", "progress"}) target->AddColumn(p);
    target->resize(1280, 800);
    target->show();
    target->SetClipboard(&sink);
    Report("paste 50,000 json + paint", Best(
                                             [&] {
                                               target->DoPaste();
                                               target->repaint();
                                             },
                                             [&] {
                                               target->SetData(std::make_shared<Json>(Json::array()));
                                               app.processEvents();
                                             }));
    TSOGridState& cs = cmd->State();
    cs.ClearSelection();
    cs.FocusedColumn = cs.FindColumnByPropertyName("install_status");
    int progress = cs.FindColumnByPropertyName("progress");
    size_t slices = 0;
    Report("chart fill count + sum", Best([&] {
             slices = cmd->DoFillChartSource({-1, true, 10}).size();
             slices += cmd->DoFillChartSource({progress, true, 10}).size();
           }));
    cmd->FullRowSelect = true;
    cs.SetFocusedNode(cs.VisibleNode(0));
    Report("find next, no match", Best([&] { cmd->FindConfirmed("zzzz", false); }));
    std::printf("%-28s %9zu\n", "chart slices", slices);
  }

  // Glob bomb over 50,000 cells of 200 "a".
  auto bomb = std::make_shared<Json>(Json::array());
  for (int i = 0; i < 50000; ++i) bomb->push_back({{"id", i}, {"description", std::string(200, 'a')}});
  grid->SetData(bomb);
  Report("glob bomb", Best([&] {
           s.FilterOptions.Filters = {{"description", "*a*a*a*a*a*a*a*a*a*a*a*a*b"}};
           s.ApplyFilters();
           repaint();
         }));
  return 0;
}
