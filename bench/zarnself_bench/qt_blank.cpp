// Yardstick: a blank Qt window with a line edit; prints its first paint after
// the kernel's start of the process and its VmRSS then.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// The start time is field 22 of the stat line, in clock ticks after boot; CLOCK_BOOTTIME counts
// from the same origin, so the two subtract directly. Parsing resumes at field 3, after the last
// ')', because the program name in field 2 may itself hold spaces and parentheses.
double MsSinceProcessStart() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  double startMs = std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6 - startMs;
}

// Resident memory in kB as the kernel reports it, or 0 when no VmRSS line is found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  auto* box = new QVBoxLayout(&window);
  auto* edit = new QLineEdit(&window);
  box->addWidget(edit);
  window.resize(1151, 725);
  window.show();
  window.repaint();
  std::printf("qt_blank first paint %.2f ms, VmRSS %ld kB\n", MsSinceProcessStart(), RssKb());
  // The exit is queued for the event loop, since a call to exit before exec has started would have
  // no effect.
  QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
  return app.exec();
}
