// zarnself's main window over a large package list, timed in-process on the
// steady clock: first paint from the kernel's start time of the process, then
// filter and sort, search, paging and a list mode. A step ends when the flow
// panel's repaint has returned. Run against a fake agent service named by
// --zarnbasedir's zarn-get.ini; see run.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "platform/cmdline.h"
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

void Report(const char* name, double ms, const std::string& extra = "") {
  std::printf("%-44s %9.2f ms%s\n", name, ms, extra.c_str());
  std::fflush(stdout);
}

std::string Hint(TVisZarnSelf& w) { return "   (" + w.Image1->toolTip().toStdString() + ")"; }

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

void RunSteps(TVisZarnSelf& w, TQuietUI& ui, double firstPaintMs, long rssKb) {
  Report("process start -> first page painted", firstPaintMs, Hint(w));
  std::printf("%-44s %9ld kB\n", "VmRSS after first paint", rssKb);
  TPackageEntries list = w.PackagesList();
  TPackageFilter filter{lmAll, SearchWordsOf("fire fox"), ""};
  size_t matches = 0;
  double filterMs = Best([&] { matches = FilterAndSortPackages(list, 0, filter).size(); });
  Report("filter and sort alone (\"fire fox\")", filterMs,
         "   (" + std::to_string(matches) + " of " + std::to_string(list.size()) + ")");
  auto search = [&] {
    w.ActSearchPackagesExecute();
    w.FlowPackages->repaint();
  };
  Report("Enter (\"fire fox\") -> page repainted", Best(search, [&] { w.EdSearch->setText("fire fox"); }), Hint(w));
  Report("Backspace emptying -> full page repainted", Best(search, [&] { w.EdSearch->setText(""); }), Hint(w));
  w.EdSearch->setText("");
  w.ActSearchPackagesExecute();
  w.TimerSearch.stop();
  Report("letter typed -> box repainted", Best([&] {
           Key(w.EdSearch, Qt::Key_A, "a");
           w.EdSearch->repaint();
         }));
  if (w.TimerSearch.isActive()) std::printf("(a letter started a search)\n");
  QLineEdit blank;
  blank.resize(300, 30);
  blank.show();
  Report("yardstick: plain QLineEdit, same keystroke", Best([&] {
           Key(&blank, Qt::Key_A, "a");
           blank.repaint();
         }));
  w.EdSearch->setText("");
  w.ActSearchPackagesExecute();
  Report("Right arrow -> next page repainted", Best([&] {
           w.NextPage();
           w.FlowPackages->repaint();
         }, [&] { w.ShowPage(1); }), Hint(w));
  Report("\"Installed\" list mode -> repainted", Best([&] {
           w.ActSearchPackagesExecute();
           w.FlowPackages->repaint();
         }, [&] {
           w.SetListMode(lmAll);
           w.SetListMode(lmInstalled);
           w.TimerLoadPackages.stop();
         }), Hint(w));
  ui.RequestTerminate(ui.failed ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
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
      QTimer::singleShot(0, w, [w, &ui, first, rss] { RunSteps(*w, ui, first, rss); });
    });
  };
  return ZarnSelfMain(argc, argv, hooks);
}
