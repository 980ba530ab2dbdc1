// One interpreter per test process, started on first use over a temporary Python
// home that links Debian's runtime and standard library, with the test module
// "zarntest" registered.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "python/python_engine.h"
#include "python/uPythonClass.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn::test {

inline TempDir& SharedHome() {
  static TempDir* home = [] {
    auto* d = new TempDir;
    MakePythonHome(d->path());
    return d;
  }();
  return *home;
}

void RegisterTestModule();  // python_module_test.cpp

inline TPythonEngine& TestEngine() {
  static TPythonEngine* engine = [] {
    auto* e = new TPythonEngine;
    TPythonEngineOptions o;
    o.pythonHome = SharedHome().path();
    o.extraPaths = {SharedHome().path()};
    // The debug runtime's rows re-run this binary with it.
    if (const char* lib = std::getenv("ZARN_TEST_PYTHONLIBNAME")) o.dllName = lib;
    InitPythonEngine(*e, o);
    RegisterTestModule();
    return e;
  }();
  return *engine;
}

// Runs code in __main__.
inline void PyExec(const std::string& code) { TestEngine().ExecString(code); }

inline PPythonClass PyEval(const std::string& expr) { return WrapNew(TestEngine().EvalString(expr)); }

inline std::string PyRunProgram() { return BinaryDir() + "/tests/python/zarn_pyrun"; }

}  // namespace zarn::test
