// zarnself's main window over a large package list, one step per process, timed
// in-process on the steady clock: first paint from the kernel's start time of the
// process, then filter and sort, search, paging and a list mode; with the task
// dialog open, the feed handlers over a tasks answer and over events, and pages
// whose icons are on disk only (medians of five). A step ends when the repaints
// it causes have returned. Also the blank Qt window the first paint and the
// keystroke are set beside. Run against a fake agent service named by
// --zarnbasedir's zarn-get.ini; see run.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>

#include "core/json_utils.h"
#include "platform/cmdline.h"
#include "selfservice/feed_rules.h"
#include "selfservice/uDMZarnSelf.h"
#include "selfservice/uVisZarnSelf.h"
#include "selfservice/zarnself_main.h"

using namespace zarn;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Milliseconds since the kernel started this process.
double MsSinceProcessStart() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: starttime in clock ticks after boot
  double startMs = std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - startMs;
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Median of five runs of step, prepare untimed before each.
double Median5(const std::function<void()>& step, const std::function<void()>& prepare = {}) {
  std::vector<double> t;
  const char* runs = std::getenv("ZARNSELF_BENCH_RUNS");  // more runs, for a profiler
  for (int i = 0, n = runs ? std::max(5, std::atoi(runs)) : 5; i < n; ++i) {
    if (prepare) prepare();
    auto t0 = Clock::now();
    step();
    t.push_back(Ms(t0, Clock::now()));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// One figure of a row of run: its time (ms) as BENCH_SECONDS= and the VmRSS then
// on stderr, the count the peer must match on stdout.
void Report(double ms, long count) {
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\nBENCH_RSS_KB=%ld\n", ms / 1000, RssKb());
  std::printf("%ld\n", count);
  std::fflush(stdout);
}

// The number after the last ':' of ShowPage's "Last elapsed time (ms)" hint.
double HintMs(TVisZarnSelf& w) {
  std::string hint = w.Image1->toolTip().toStdString();
  size_t colon = hint.rfind(':');
  return colon == std::string::npos ? -1 : std::atof(hint.c_str() + colon + 1);
}

class TQuietUI : public ISelfUI {
 public:
  void ShowMessage(const std::string& t) override { std::fprintf(stderr, "message: %s\n", t.c_str()); }
  TSOAnswer AskYesNoCancel(const std::string&, const std::string&) override { return TSOAnswer::Cancel; }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog&) override { return 0; }
  void ShowErrorBox(const std::string& t) override {
    std::fprintf(stderr, "error: %s\n", t.c_str());
    failed = true;
  }
  bool SignIn(TSignInRequest&) override { return false; }
  void OpenUrl(const std::string&) override {}
  void RequestTerminate(int code) override {
    if (terminating) return;
    terminating = true;
    exitCode = code;
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
  }
  bool Terminating() const override { return terminating; }
  bool terminating = false, failed = false;
  int exitCode = 0;
};

void Key(QWidget* w, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

std::string g_step, g_tasks, g_log;

// zarnself's search box at 96 DPI, which the yardstick's box copies.
constexpr int kSearchBoxWidth = 278, kSearchBoxHeight = 20;

Json ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseJson(text);
}

// Lines of the fake's request log that ask for the package list.
long PackagesRequests() {
  std::ifstream in(g_log);
  std::string line;
  long n = 0;
  while (std::getline(in, line))
    if (line.find("packages.json") != std::string::npos) ++n;
  return n;
}

TPackageEntries ShownEntries(TVisZarnSelf& w) {
  TPackageEntries out;
  for (const auto& c : w.Cards())
    if (c->Widget()->isVisibleTo(w.FlowPackages) && c->Package()) out.push_back(c->Package());
  return out;
}

// One events answer: count task events of a type, the i-th naming the uuid
// uuidOf(i), with ids after the last one handled.
Json EventsAnswer(TVisZarnSelf& w, int count, const std::string& type, const std::string& classname,
                  const std::function<std::string(int)>& uuidOf) {
  Json answer = Json::array();
  int64_t id = w.LastEventId;
  for (int i = 0; i < count; ++i) {
    Json data = {{"id", 200000 + i},          {"classname", classname}, {"packagenames", {"{" + uuidOf(i) + "}"}},
                 {"progress", 50},            {"description", "Installing"}, {"runstatus", "Installing"}};
    answer.push_back({{"id", ++id}, {"event_type", type}, {"data", std::move(data)}});
  }
  return answer;
}

void RepaintAll(TVisZarnSelf& w) {
  if (w.VisTask()) w.VisTask()->repaint();
  w.FlowPackages->repaint();
}

void RunStep(TVisZarnSelf& w, TQuietUI& ui, double firstPaintMs, long rssKb, double firstPageMs) {
  auto search = [&] {
    w.ActSearchPackagesExecute();
    w.FlowPackages->repaint();
  };
  const std::string& step = g_step;
  if (step == "first-paint") {
    std::fprintf(stderr, "BENCH_SECONDS=%.6f\nBENCH_RSS_KB=%ld\n", firstPaintMs / 1000, rssKb);
    std::printf("%zu\n", w.ShownTitles().size());
  } else if (step == "first-page") {  // the first ShowPage, which created the cards
    Report(firstPageMs, static_cast<long>(w.ShownTitles().size()));
  } else if (step == "filter-sort") {
    // As the window keeps its list: with its search index, whose texts the
    // first search of the list makes (timed apart).
    TPackageEntries list = w.PackagesList();
    TPackageFilter filter{lmAll, SearchWordsOf("fire fox"), ""};
    TPackageSearchIndex index;
    auto t0 = Clock::now();
    size_t matches = FilterAndSortPackages(list, 0, filter, &index).size();
    std::fprintf(stderr, "first search of the list %.2f ms\n", Ms(t0, Clock::now()));
    double ms = Median5([&] { matches = FilterAndSortPackages(list, 0, filter, &index).size(); });
    Report(ms, static_cast<long>(matches));
  } else if (step == "enter") {
    double ms = Median5(search, [&] { w.EdSearch->setText("fire fox"); });
    Report(ms, static_cast<long>(w.FilteredList().size()));
  } else if (step == "backspace") {
    double ms = Median5(search, [&] { w.EdSearch->setText(""); });
    Report(ms, static_cast<long>(w.FilteredList().size()));
  } else if (step == "letter") {
    w.EdSearch->setText("");
    w.ActSearchPackagesExecute();
    w.TimerSearch.stop();
    if (w.EdSearch->width() != kSearchBoxWidth || w.EdSearch->height() != kSearchBoxHeight) {
      std::fprintf(stderr, "the search box is %dx%d: give the yardstick's box that size\n", w.EdSearch->width(),
                   w.EdSearch->height());
      ui.failed = true;
    }
    double ms = Median5([&] {
      Key(w.EdSearch, Qt::Key_A, "a");
      w.EdSearch->repaint();
    });
    Report(ms, w.TimerSearch.isActive() ? 1 : 0);  // 1: a letter started a search
  } else if (step == "next-page") {
    double ms = Median5([&] {
      w.NextPage();
      w.FlowPackages->repaint();
    }, [&] { w.ShowPage(1); });
    Report(ms, static_cast<long>(w.ShownTitles().size()));
  } else if (step == "installed") {
    double ms = Median5(search, [&] {
      w.SetListMode(lmAll);
      w.SetListMode(lmInstalled);
      w.TimerLoadPackages.stop();
    });
    Report(ms, static_cast<long>(w.FilteredList().size()));
  } else if (step == "tasks-rules") {  // status, rows and the cards' matches, no widget
    // As the window does: the answer is its own, its values move into the rows,
    // which the grid keeps (here until the next run).
    const Json answer = ReadJsonFile(g_tasks);
    std::vector<TPackageKey> shown;
    for (const auto& e : ShownEntries(w)) shown.push_back(PackageKeyOf(e));
    std::vector<const TPackageKey*> keys;
    for (const TPackageKey& k : shown) keys.push_back(&k);
    const TPackageKeyIndex index(std::move(keys));
    std::vector<uint32_t> matched;
    Json copy;
    std::shared_ptr<Json> out;
    size_t rows = 0, matches = 0;
    double ms = Median5([&] {
      out = std::make_shared<Json>(Json::array());
      Json& tasks = copy["tasks"];
      out->get_ref<Json::array_t&>().reserve(tasks.size());
      matches = 0;
      for (Json& t : tasks) {
        TFeedTask ft;
        if (!ReadFeedTask(t, ft)) continue;
        index.Matching(ft.info, matched);
        matches += matched.size();
        out->push_back(TakeTaskRow(t, ft));
      }
      rows = out->size();
    }, [&] {
      out.reset();
      copy = answer;
    });
    std::fprintf(stderr, "matches=%zu cards=%zu\n", matches, shown.size());
    Report(ms, static_cast<long>(rows));
  } else if (step == "tasks-notify") {  // the same answer through the window, repainted
    w.ActShowTaskBarExecute();
    Json answer = ReadJsonFile(g_tasks);
    std::optional<Json> copy;
    double ms = Median5([&] {
      w.HandleServiceTasks(true, std::move(copy));
      RepaintAll(w);
    }, [&] { copy = answer; });
    Report(ms, static_cast<long>(w.VisTask()->SOGridTasks->Data()->size()));
  } else if (step == "events-match" || step == "events-nomatch") {
    w.ActShowTaskBarExecute();
    TPackageEntries shown = ShownEntries(w);
    const bool match = step == "events-match";
    std::optional<Json> answer;
    double ms = Median5([&] {
      w.HandleServiceEvents(true, std::move(answer));
      RepaintAll(w);
    }, [&] {
      answer = EventsAnswer(w, 200, "TASK_STATUS", "ZarnPackageInstall", [&](int i) {
        return match ? EntryText(*shown[static_cast<size_t>(i) % shown.size()], "package_uuid")
                     : "00000000-0000-0000-0000-" + std::to_string(i);
      });
    });
    Report(ms, static_cast<long>(w.VisTask()->SOGridEvents->Data()->size()));
  } else if (step == "icons-uncached" || step == "icons-cached") {
    // Pages 2 to 6 have never been shown: their icons are on disk only. Page 1
    // was painted first, so its icons are all in the cache.
    w.ActShowTaskBarExecute();
    int page = 1;
    const bool cached = step == "icons-cached";
    double ms = Median5([&] {
      w.ShowPage(page);
      RepaintAll(w);
    }, [&] {
      w.ShowPage(cached ? 2 : 1);
      page = cached ? 1 : page + 1;
    });
    Report(ms, static_cast<long>(w.ShownTitles().size()));
  } else if (step == "refetch-50") {  // package-list requests that 50 install finishes cause
    w.ActShowTaskBarExecute();
    TPackageEntries shown = ShownEntries(w);
    long before = PackagesRequests();
    w.HandleServiceEvents(true, EventsAnswer(w, 50, "TASK_FINISH", "ZarnPackageInstall", [&](int i) {
      return EntryText(*shown[static_cast<size_t>(i) % shown.size()], "package_uuid");
    }));
    // Each list's handler may start the next one: look once it has returned.
    QEventLoop loop;
    QObject::connect(&w, &TVisZarnSelf::PackagesReloaded, &loop, [&] {
      QTimer::singleShot(0, &loop, [&] {
        if (!w.RefetchInFlight()) loop.quit();
      });
    });
    QTimer::singleShot(30000, &loop, [&] {
      std::fprintf(stderr, "the package lists did not come\n");
      ui.failed = true;
      loop.quit();
    });
    if (w.RefetchInFlight()) loop.exec();
    Report(0, PackagesRequests() - before);
  } else {
    std::fprintf(stderr, "unknown step %s\n", step.c_str());
    ui.failed = true;
  }
  ui.RequestTerminate(ui.failed ? 1 : 0);
}

// The yardstick window: a blank Qt window with a line edit of the size and
// frame of zarnself's search box, shown and exposed before it is timed, as
// zarnself's window is, so that both repaints draw.
int QtBlank(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  auto* box = new QVBoxLayout(&window);
  auto* edit = new QLineEdit(&window);
  edit->setFrame(false);
  edit->setFixedSize(kSearchBoxWidth, kSearchBoxHeight);
  box->addWidget(edit, 0, Qt::AlignTop);
  window.resize(1151, 725);
  window.show();
  edit->setFocus();
  QElapsedTimer waited;
  waited.start();
  while (!(window.windowHandle() && window.windowHandle()->isExposed()) && waited.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  window.repaint();
  double first = MsSinceProcessStart();
  long rss = RssKb();
  if (g_step == "letter") {
    Report(Median5([&] {
             Key(edit, Qt::Key_A, "a");
             edit->repaint();
           }), 0);
  } else {
    std::fprintf(stderr, "BENCH_SECONDS=%.6f\nBENCH_RSS_KB=%ld\n", first / 1000, rss);
  }
  return 0;
}

}  // namespace

// zarnself_bench --step STEP --zarnbasedir=DIR [--tasks FILE] [--log FILE]   a step of zarnself's window
// zarnself_bench --qt-blank [--step letter]        the blank window's first paint or keystroke
int main(int argc, char** argv) {
  bool blank = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--qt-blank") {
      blank = true;
    } else if (a == "--step" && i + 1 < argc) {
      g_step = argv[++i];
    } else if (a == "--tasks" && i + 1 < argc) {
      g_tasks = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      g_log = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  if (blank) return QtBlank(n, args.data());
  platform::SetCommandLine(n, args.data());
  TQuietUI ui;
  TZarnSelfMainHooks hooks;
  hooks.ui = &ui;
  hooks.exitCode = [&ui] { return ui.exitCode; };
  hooks.onMainWindow = [&](TVisZarnSelf& window, TDMZarnSelf&) {
    auto* w = &window;
    QObject::connect(w, &TVisZarnSelf::SearchShown, w, [w, &ui] {
      static bool done = false;
      if (done) return;
      done = true;
      w->FlowPackages->repaint();
      double first = MsSinceProcessStart();
      long rss = RssKb();
      // Read now: a later search of the same list rebinds nothing and writes its own.
      double firstPage = HintMs(*w);
      QTimer::singleShot(0, w, [w, &ui, first, rss, firstPage] { RunStep(*w, ui, first, rss, firstPage); });
    });
  };
  return ZarnSelfMain(n, args.data(), hooks);
}
