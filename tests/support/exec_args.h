// A program's argument and environment arrays in the form execve takes, built from
// strings; the arrays point into this object, which must outlive the exec.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zarn::test {

class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
      : args_(argv) {
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    for (auto& a : args_) argvPtrs_.push_back(a.data());
    argvPtrs_.push_back(nullptr);
    for (auto& e : env_) envPtrs_.push_back(e.data());
    envPtrs_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  const char* Program() const { return args_.empty() ? "" : args_[0].c_str(); }
  char* const* Argv() const { return argvPtrs_.data(); }
  char* const* Env() const { return envPtrs_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argvPtrs_, envPtrs_;
};

}  // namespace zarn::test
