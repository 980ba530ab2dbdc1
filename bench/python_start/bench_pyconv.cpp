// One side of a converter row of bench/python_start/run, in the embedded
// interpreter: JsonTextToPyObject against json.loads and PyObjectToJsonText
// (the text of PyObjectToSuperObject) against json.dumps, on a 20 MB document of
// 100,000 objects and on one dict of 100,000 str keys.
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

// One side of one case: the time of the conversion alone on stderr
// (BENCH_SECONDS=), a digest of its result on stdout.
int RunCase(const std::string& home, const std::string& mode, const std::string& file) {
  TPythonEngine engine;
  TPythonEngineOptions o;
  o.pythonHome = home;
  InitPythonEngine(engine, o);
  PPythonClass main = WrapBorrowed(Py().PyImport_AddModule("__main__"));
  main->SetAttribute("_file", file);
  engine.ExecString("import hashlib, json, time\ntext = open(_file, encoding='utf-8').read()");
  // The text both sides write: compact, UTF-8 as it stands.
  const char* dumps = "out = json.dumps(obj, separators=(',', ':'), ensure_ascii=False)";
  double ms = 0;
  if (mode == "load-native") {
    std::string text = main->GetAttributeAsString("text");
    double t = NowMs();
    PyRef obj(JsonTextToPyObject(text));
    ms = NowMs() - t;
    main->SetAttribute("obj", PPythonClass(WrapBorrowed(obj.get())));
  } else if (mode == "load-python") {
    engine.ExecString("t = time.perf_counter(); obj = json.loads(text); ms = (time.perf_counter() - t) * 1000");
    ms = main->GetAttributeAsFloat("ms");
  } else if (mode == "dump-native" || mode == "dict-native") {
    engine.ExecString(mode == "dump-native" ? "obj = json.loads(text); del text"
                                            : "obj = {str(i): i for i in range(100000)}; del text");
    PPythonClass obj = main->GetAttribute("obj");
    double t = NowMs();
    std::string out = PyObjectToJsonText(obj->PyObject());
    ms = NowMs() - t;
    main->SetAttribute("out", out);
  } else if (mode == "dump-python" || mode == "dict-python") {
    engine.ExecString(mode == "dump-python" ? "obj = json.loads(text); del text"
                                            : "obj = {str(i): i for i in range(100000)}; del text");
    engine.ExecString(std::string("t = time.perf_counter(); ") + dumps + "; ms = (time.perf_counter() - t) * 1000");
    ms = main->GetAttributeAsFloat("ms");
  } else {
    return 2;
  }
  if (mode.rfind("load", 0) == 0) engine.ExecString(dumps);
  engine.ExecString("print(hashlib.sha256(out.encode()).hexdigest())");
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", ms / 1000);
  engine.Finalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  if (argc == 4) return RunCase(argv[1], argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "make") {
    std::ofstream out(argv[2]);
    out << "[";
    std::string desc(120, 'd');
    for (int i = 0; i < 100000; ++i)
      out << (i ? "," : "") << "{\"id\":" << i << ",\"name\":\"package-" << i
          << "\",\"version\":\"1.2.3-4\",\"description\":\"" << desc
          << " caf\u00e9\",\"depends\":[\"a\",\"b\"],\"size\":12345.5,\"ok\":true}";
    out << "]";
    return 0;
  }
  std::fprintf(stderr, "usage: bench_pyconv <python home> load|dump|dict-native|python <file> | make <file>\n");
  return 2;
}
