// A real slapd on 127.0.0.1 for the client rows: its own temporary folder, config,
// AD-like schema, data and a CA made at start, running unprivileged in the
// foreground with its stats log captured; stopped (and waited for) at the end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_tcp_listener.h"
#include "tests/support/test_support.h"

namespace zarn::test {

// What a test adds to the server: lines at the top of slapd.conf, files copied
// into its folder (name -> source path, readable by the account slapd runs as)
// and its environment; "$DIR" in a value stands for that folder.
struct TSlapdExtras {
  std::string conf;
  std::map<std::string, std::string> files, env;
};

class TestSlapd {
 public:
  // Referral targets name 127.0.0.1:refPort.
  explicit TestSlapd(int refPort, const TSlapdExtras& extras = {});
  ~TestSlapd();
  TestSlapd(const TestSlapd&) = delete;
  TestSlapd& operator=(const TestSlapd&) = delete;

  bool ok() const { return pid_ > 0; }
  int plainPort() const { return plain_; }
  int tlsPort() const { return tls_; }
  std::string caFile() const { return dir_ / "ca.crt"; }
  const std::string& folder() const { return dir_.path(); }
  // The stats log so far.
  std::string Log() const;
  // Start-up output when it failed.
  const std::string& why() const { return why_; }

 private:
  // One start on the current ports; pid_ is set once slapd serves.
  void Start(const TSlapdExtras& extras);

  TempDir dir_;
  int plain_ = 0, tls_ = 0;
  int pid_ = -1;
  std::string why_;
};

// One slapd, and the referral target it names, for a whole suite; each test skips
// when the server did not start.
class SlapdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static TestSlapd* slapd;
  static FakeTcpListener* referralTarget;
};

// Python code run by the built zarn-get with a scrubbed environment in a fresh
// base folder; extraEnv adds to (or replaces) that environment, files are
// path below the base folder -> content. No sanitizer report is allowed.
struct TPyRun {
  ProcessResult r;
  std::vector<std::string> lines;
};
TPyRun RunPythonCode(const std::string& code, const std::map<std::string, std::string>& extraEnv = {},
                     const std::map<std::string, std::string>& files = {});

}  // namespace zarn::test
