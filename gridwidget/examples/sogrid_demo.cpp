// Shows a JSON array file in a TSOGrid. Options drive it from scripts:
//   --keys K1;K2  --sort PROP[:desc]  --filter PROP=VALUE (repeatable)  --ci
//   --settings FILE  --print-settings  --print-visible PROP  --paste
//   --print-data  --screenshot PNG
//   --export F  --select-all  --copy  --hold SECONDS  --menu row|header
//   --chart PROP  --top N  --print-slices
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "gridwidget/sogrid.h"
#include "gridwidget/ugridchart.h"
#include "gridwidget/soutils.h"

using namespace zarn;

// System libraries keep caches for the life of the process; only leak checks care.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libxcb\n";
}

namespace {

// Messages go to stderr: stdout carries the printed data.
struct ConsoleUI : ISOGridUI {
  // Set by RunChart. While it is empty, RunDialog answers Rejected at once, so a scripted run does
  // not wait for a user; the other questions are likewise answered with Cancel or false.
  std::function<int(QDialog&)> onDialog;
  void ShowMessage(const std::string& text) override { std::cerr << text << "\n"; }
  TSOAnswer AskYesNoCancel(const std::string&, const std::string&) override { return TSOAnswer::Cancel; }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog& dialog) override { return onDialog ? onDialog(dialog) : int(QDialog::Rejected); }
};

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int Usage() {
  std::cerr << "usage: sogrid-demo FILE [--keys K] [--sort PROP[:desc]] [--filter PROP=VALUE]... [--ci]\n"
               "       [--settings F] [--print-settings] [--print-visible PROP] [--paste] [--print-data]\n"
               "       [--screenshot PNG] [--export F] [--select-all] [--copy] [--hold SECONDS]\n"
               "       [--menu row|header] [--chart PROP] [--top N] [--print-slices]\n";
  // A wrong call ends with 2, so scripts can tell it from a run that failed with 1.
  return 2;
}

std::string NumberText(double v) {
  char buf[64];
  // Fifteen significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3, and a whole sum such
  // as 12 prints without a point.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Opens the chart of a column; prints its slices or takes its picture.
int RunChart(QApplication& app, QWidget& window, TSOGrid& grid, ConsoleUI& ui, const std::string& prop, int top,
             bool printSlices, const std::string& screenshot) {
  int column = grid.State().FindColumnByPropertyName(prop);
  if (column < 0) {
    std::cerr << "No column " << prop << "\n";
    return 1;
  }
  // DoShowChart takes no argument, so the column is handed to it as the focused one.
  grid.State().FocusedColumn = column;
  // Only a positive --top replaces the grid's own count; main passes -1 when the option is absent.
  if (top > 0) grid.ChartOptions.MostUsedValues.Count = top;
  int rc = 0;
  // The form is not run as a dialog: RunDialog hands it to this function, which draws or reads it
  // and answers Rejected. The outcome leaves through rc, because the return value is the dialog's
  // answer. It must be set before DoShowChart is called.
  ui.onDialog = [&](QDialog& dialog) {
    auto* form = qobject_cast<TVisGridChartForm*>(&dialog);
    if (!form) return int(QDialog::Rejected);
    if (!screenshot.empty()) {
      window.resize(1280, 800);
      form->resize(900, 620);
      form->show();
      // Ten rounds of 20 ms, about 200 ms in all, let the shown form lay itself out and paint
      // before it is grabbed.
      for (int i = 0; i < 10; ++i) {
        app.processEvents();
        QThread::msleep(20);
      }
      if (!form->grab().save(QString::fromStdString(screenshot), "PNG")) {
        std::cerr << "Unable to write " << screenshot << "\n";
        rc = 1;
      }
    } else {
      // Without a picture the form is not shown here, so its slices are filled by a direct call.
      form->FillSource();
    }
    if (printSlices) {
      // Labels and slices are paired by index, so ShownLabels must give one label per slice in the
      // same order.
      std::vector<std::string> labels = form->ShownLabels();
      for (size_t i = 0; i < form->Slices().size(); ++i)
        std::cout << labels[i] << " " << NumberText(form->Slices()[i].Y) << "\n";
    }
    return int(QDialog::Rejected);
  };
  grid.DoShowChart();
  return rc;
}

}  // namespace

// The options are only collected at first and then carried out in a fixed order, whatever their
// order on the command line: settings, sort, filters, paste, select, copy, export, chart, prints,
// picture. Thus --copy before --select-all still copies after the selection.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // QApplication has already taken out the options Qt knows itself, such as -platform, so the loop
  // below sees the rest.
  QStringList args = app.arguments();
  if (args.size() < 2) return Usage();
  std::string file = args[1].toStdString();
  std::string keys, sort, settingsFile, printVisible, screenshot, exportFile, menu, chart;
  int hold = -1, top = -1;
  bool selectAll = false, copy = false, printSlices = false;
  std::vector<std::pair<std::string, std::string>> filters;
  bool printSettings = false, paste = false, printData = false, ci = false;
  for (int i = 2; i < args.size(); ++i) {
    std::string a = args[i].toStdString();
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option. An option that needs a value but stands last ends the program with the usage
    // text.
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::exit(Usage());
      }
      return args[++i].toStdString();
    };
    if (a == "--keys") keys = next();
    else if (a == "--sort") sort = next();
    else if (a == "--filter") {
      std::string f = next();
      // Splits at the first "=", so the value may hold more of them: "Name=a=b" filters Name for
      // "a=b".
      size_t eq = f.find('=');
      if (eq == std::string::npos) return Usage();
      filters.emplace_back(f.substr(0, eq), f.substr(eq + 1));
    } else if (a == "--ci") ci = true;
    else if (a == "--settings") settingsFile = next();
    else if (a == "--print-settings") printSettings = true;
    else if (a == "--print-visible") printVisible = next();
    else if (a == "--paste") paste = true;
    else if (a == "--print-data") printData = true;
    else if (a == "--screenshot") screenshot = next();
    else if (a == "--export") exportFile = next();
    else if (a == "--select-all") selectAll = true;
    else if (a == "--copy") copy = true;
    else if (a == "--hold") hold = std::atoi(next().c_str());
    else if (a == "--menu") menu = next();
    else if (a == "--chart") chart = next();
    else if (a == "--top") top = std::atoi(next().c_str());
    else if (a == "--print-slices") printSlices = true;
    else return Usage();
  }

  std::string text;
  if (!ReadFile(file, text)) {
    std::cerr << "Unable to read " << file << "\n";
    return 1;
  }
  auto data = std::make_shared<Json>();
  if (!SOParse(text, *data)) {
    std::cerr << "Not JSON: " << file << "\n";
    return 1;
  }

  QWidget window;
  window.setWindowTitle("sogrid-demo - " + QString::fromStdString(file));
  auto* layout = new QVBoxLayout(&window);
  auto* grid = new TSOGrid(&window);
  auto* label = new QLabel(&window);
  layout->addWidget(grid);
  layout->addWidget(label);
  ConsoleUI ui;
  grid->SetUI(&ui);
  grid->SetMultiSelect(true);
  grid->ZebraPaint = true;
  grid->FilterOptions().Enabled = true;
  grid->FilterOptions().CaseInsensitive = ci;
  grid->Editable = true;
  grid->PopupMenuOptions.AllowChart = true;
  grid->PopupMenuOptions.AllowDataExport = true;
  grid->PopupMenuOptions.ShowAdvancedColumnsCustomize = true;

  // The designed columns: every property name, in order of first appearance.
  std::unordered_set<std::string> seen;
  // Data that is no array adds no columns. insert gives true only the first time a name is met, so
  // rows with a, b and then b, c give the columns a, b, c.
  if (data->is_array())
    for (const auto& row : *data)
      for (const auto& name : SOPropertyNames(row))
        if (seen.insert(name).second) grid->AddColumn(name);
  grid->FinishDesign();
  grid->SetKeyFieldsNames(keys);
  grid->SetSelectedAndTotalLabel(label);
  grid->SetData(data);

  // Loaded before --sort and --filter are carried out, so those options act on top of the
  // settings. A settings file that cannot be read is passed over and the run goes on.
  if (!settingsFile.empty()) {
    std::string s;
    if (ReadFile(settingsFile, s)) grid->SetGridSettings(s);
  }
  if (!sort.empty()) {
    int dir = 0;
    // A name must stand before the suffix: "Name:desc" sorts Name with direction 1, while ":desc"
    // alone is taken as a property name.
    if (sort.size() > 5 && sort.ends_with(":desc")) {
      sort.resize(sort.size() - 5);
      dir = 1;
    }
    grid->SortBy(grid->State().FindColumnByPropertyName(sort), dir);
  }
  if (!filters.empty()) {
    // The filters join those already in the list, and one ApplyFilters call serves them all.
    for (auto& [field, value] : filters) grid->FilterOptions().Filters.push_back({field, value});
    grid->ApplyFilters();
  }
  if (paste) grid->DoPaste();
  if (selectAll) grid->DoSelectAllRows();
  if (copy) grid->DoCopyToClipboard();
  if (!exportFile.empty()) {
    try {
      grid->ExportToFile(exportFile, TSOTextSource::tstAll);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  // A chart run ends the program here: --screenshot then means the picture of the chart, and the
  // print options below are not reached.
  if (!chart.empty() && RunChart(app, window, *grid, ui, chart, top, printSlices, screenshot) != 0) return 1;
  if (!chart.empty()) return 0;

  if (printSettings) std::cout << grid->GridSettings() << "\n";
  if (!printVisible.empty()) {
    const TSOGridState& s = grid->State();
    std::string out;
    // Goes through the visible rows in the state's order, after the sort and filters above. A row
    // without data still prints an empty line.
    for (int r = 0; r < s.VisibleCount(); ++r) {
      const Json* row = s.GetNodeSOData(s.VisibleNode(r));
      out += (row ? SOAsString(SOGetPath(*row, printVisible)) : std::string()) + "\n";
    }
    // The standard streams are left synchronized, so this output keeps its place among what
    // std::cout writes before and after.
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  if (printData) std::cout << (grid->Data() ? SODump(*grid->Data()) : "null") << "\n";

  if (!screenshot.empty()) {
    window.resize(1280, 800);
    window.show();
    // Showing only queues events; these rounds let the layout and painting happen before the grab.
    for (int i = 0; i < 5; ++i) app.processEvents();
    QPixmap shot = window.grab();
    if (!menu.empty()) {
      // A menu is a window of its own: the screen shows both.
      grid->setFocus();
      QMenu* m = nullptr;
      QPoint at = window.mapToGlobal(QPoint(300, 120));
      // The menus are opened by hand, so their items have to be built first. Any word other than
      // "header" gives the row menu.
      if (menu == "header") {
        m = grid->HeaderPopupMenu();
        grid->HeaderPopupMenu()->Rebuild(0);
        at = window.mapToGlobal(QPoint(60, 30));
      } else {
        grid->ClearGridMenuItems();
        grid->FillPopupMenu();
        m = grid->PopupMenu();
      }
      // popup returns at once, unlike exec, so the loop below can run events for about 200 ms
      // while the menu comes up.
      m->popup(at);
      for (int i = 0; i < 20; ++i) {
        app.processEvents();
        QThread::msleep(10);
      }
      shot = window.screen()->grabWindow(0);
    }
    if (!shot.save(QString::fromStdString(screenshot), "PNG")) {
      std::cerr << "Unable to write " << screenshot << "\n";
      return 1;
    }
    return 0;
  }
  // Tested before the early return below, since --copy with --hold must keep the process alive.
  // The default is -1, so --hold 0 still enters the event loop and leaves it at once.
  if (hold >= 0) {
    // Keeps the clipboard served for other programs.
    QTimer::singleShot(hold * 1000, &app, &QCoreApplication::quit);
    return app.exec();
  }
  // Runs that print or act end without a window. With only --sort, --filter or other view options
  // the window opens and stays until it is closed.
  if (printSettings || !printVisible.empty() || printData || paste || copy || selectAll || !exportFile.empty()) return 0;
  window.resize(1280, 800);
  window.show();
  return app.exec();
}
