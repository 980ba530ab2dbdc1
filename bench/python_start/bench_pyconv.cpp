// Converters beside the json module, in the same interpreter: (parse +
// SuperObjectToPyObject) against json.loads and (PyObjectToSuperObject + dump)
// against json.dumps, on a 20 MB document of 100,000 objects and on one dict of
// 100,000 str keys. Each side runs in its own process for its peak RSS.
// Targets: time <= 1.5x, peak RSS <= 2x. Usage: bench_pyconv <python home>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_utils.h"
#include "platform/cmdline.h"
#include "python/python_engine.h"
#include "python/uPythonClass.h"

extern char** environ;
using namespace zarn;

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One side of one case; prints its time in ms.
int RunCase(const std::string& home, const std::string& mode, const std::string& file) {
  TPythonEngine engine;
  TPythonEngineOptions o;
  o.pythonHome = home;
  InitPythonEngine(engine, o);
  PPythonClass main = WrapBorrowed(Py().PyImport_AddModule("__main__"));
  main->SetAttribute("_file", file);
  engine.ExecString("import json, time\ntext = open(_file, encoding='utf-8').read()");
  double ms = 0;
  if (mode == "load-native") {
    std::string text = main->GetAttributeAsString("text");
    double t = NowMs();
    Json j = ParseJson(text);
    double parsed = NowMs();
    PyRef obj(SuperObjectToPyObject(j));
    ms = NowMs() - t;
    std::fprintf(stderr, "  (parse %.1f ms, convert %.1f ms)\n", parsed - t, ms - (parsed - t));
  } else if (mode == "load-python") {
    engine.ExecString("t = time.perf_counter(); obj = json.loads(text); ms = (time.perf_counter() - t) * 1000");
    ms = main->GetAttributeAsFloat("ms");
  } else if (mode == "dump-native" || mode == "dict-native") {
    engine.ExecString(mode == "dump-native" ? "obj = json.loads(text); del text"
                                            : "obj = {str(i): i for i in range(100000)}; del text");
    PPythonClass obj = main->GetAttribute("obj");
    double t = NowMs();
    std::string out = PyObjectToSuperObject(obj->PyObject()).dump();
    ms = NowMs() - t;
  } else if (mode == "dump-python" || mode == "dict-python") {
    engine.ExecString(mode == "dump-python" ? "obj = json.loads(text); del text"
                                            : "obj = {str(i): i for i in range(100000)}; del text");
    engine.ExecString("t = time.perf_counter(); out = json.dumps(obj); ms = (time.perf_counter() - t) * 1000");
    ms = main->GetAttributeAsFloat("ms");
  } else {
    return 2;
  }
  std::printf("%.3f\n", ms);
  std::fflush(stdout);
  engine.Finalize();
  return 0;
}

struct Result {
  double ms = -1;
  long rssKb = 0;
};

Result Spawn(const char* self, const std::string& home, const std::string& mode, const std::string& file) {
  Result r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {self, home.c_str(), mode.c_str(), file.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, self, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) return r;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) r.ms = std::atof(out.c_str());
  r.rssKb = ru.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  if (argc == 4) return RunCase(argv[1], argv[2], argv[3]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_pyconv <python home>\n");
    return 2;
  }
  std::string home = argv[1];
  char tmpl[] = "/tmp/zarn-pyconv-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  std::string file = tmpl;
  {
    std::ofstream out(file);
    out << "[";
    std::string desc(120, 'd');
    for (int i = 0; i < 100000; ++i)
      out << (i ? "," : "") << "{\"id\":" << i << ",\"name\":\"package-" << i
          << "\",\"version\":\"1.2.3-4\",\"description\":\"" << desc
          << "\",\"depends\":[\"a\",\"b\"],\"size\":12345.5,\"ok\":true}";
    out << "]";
  }
  int status = 0;
  const char* cases[][3] = {{"load", "load-native", "load-python"},
                            {"dump", "dump-native", "dump-python"},
                            {"big dict dump", "dict-native", "dict-python"}};
  for (auto& c : cases) {
    // Median of 5 runs each, interleaved.
    std::vector<Result> nat, py;
    for (int i = 0; i < 5; ++i) {
      nat.push_back(Spawn(argv[0], home, c[1], file));
      py.push_back(Spawn(argv[0], home, c[2], file));
    }
    auto med = [](std::vector<Result> v) {
      std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.ms < b.ms; });
      return v[v.size() / 2];
    };
    Result n = med(nat), p = med(py);
    if (n.ms < 0 || p.ms < 0) {
      std::printf("%s: failed\n", c[0]);
      status = 1;
      continue;
    }
    double tr = n.ms / p.ms, rr = static_cast<double>(n.rssKb) / static_cast<double>(p.rssKb);
    std::printf("%-14s native %8.1f ms %7ld KB | json module %8.1f ms %7ld KB | time %.2fx rss %.2fx%s\n", c[0],
                n.ms, n.rssKb, p.ms, p.rssKb, tr, rr, (tr > 1.5 || rr > 2.0) ? "  MISSED" : "");
    if (tr > 1.5 || rr > 2.0) status = 1;
  }
  std::remove(file.c_str());
  return status;
}
