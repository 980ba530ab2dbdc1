// Shared by the self-service tests: the offscreen application, a recording user
// interface, a fake agent service with the agent configuration pointing at it,
// and package fixtures.
#pragma once

#include <QApplication>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "selfservice/self_ui.h"
#include "tests/fakes/fake_agent_service.h"
#include "tests/support/test_support.h"

namespace zarn::test {

// The one application of the test binary, on the offscreen platform.
inline QApplication& SelfTestApp() {
  static int argc = 1;
  static char name[] = "selfservice_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);  // outlives every static
  return *app;
}

struct RecordingSelfUI : ISelfUI {
  std::vector<std::string> boxes, dialogs;
  // Answers of the sign-in dialog in turn; none left: Cancel.
  struct Answer {
    std::string user, password;
  };
  std::vector<Answer> answers;
  // Runs inside the dialog (a nested call, say).
  std::function<void()> duringDialog;
  bool terminating = false;
  int exitCode = -1;

  void ShowMessage(const std::string& t) override { boxes.push_back("message: " + t); }
  TSOAnswer AskYesNoCancel(const std::string&, const std::string&) override { return TSOAnswer::Cancel; }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string&, const std::string&, std::string&, std::string&) override { return false; }
  int RunDialog(QDialog&) override { return 0; }
  void ShowErrorBox(const std::string& t) override { boxes.push_back(t); }
  bool SignIn(TSignInRequest& r) override {
    dialogs.push_back(r.user + "|" + r.warning);
    if (duringDialog) duringDialog();
    if (answers.empty()) return false;
    r.user = answers.front().user;
    r.password = answers.front().password;
    answers.erase(answers.begin());
    return true;
  }
  void OpenUrl(const std::string&) override {}
  void RequestTerminate(int code) override {
    if (terminating) return;
    terminating = true;
    exitCode = code;
  }
  bool Terminating() const override { return terminating; }
};

// A fake agent service over TLS and the agent configuration that points at it.
class AgentEnv {
 public:
  explicit AgentEnv(const std::string& authType = "nopassword", const std::string& extra = "")
      : agent(fakes::FakeAgentOptions::Tls(dir / "public")) {
    agent.SetEmptyPasswordLogin(authType == "nopassword");
    // Enqueued tasks (the catalogue update of each new token) run only when a test runs them.
    agent.SetAutoRun(false);
    WriteIni(authType, extra);
    SetZarnIniFilename(ini());
    ZarnSettings().LoadFromIniFile(ini(), "global");
  }
  ~AgentEnv() {
    ResetZarnCommonCache();
    ZarnSettings().LoadFromIniFile("/nonexistent/zarn-get.ini", "global");
  }
  void WriteIni(const std::string& authType, const std::string& extra = "") {
    WriteFile(ini(), "[global]\nzarnservice_port=" + std::to_string(agent.Port()) + "\npublic_dir=" +
                         (dir / "public") + "\nservice_auth_type=" + authType + "\n" + extra);
  }
  std::string ini() const { return dir / "zarn-get.ini"; }
  TempDir dir;
  fakes::FakeAgentService agent;
};

// n packages "jyn-pkgNNN", newest (highest signature_date) last; every third installed.
inline Json PackageFixture(int n) {
  Json arr = Json::array();
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "jyn-pkg%03d", i);
    char date[32];
    std::snprintf(date, sizeof date, "2026-01-01T00:%02d:%02d", i / 60, i % 60);
    Json e = {{"package", id}, {"version", "1.0-2"}, {"description", std::string("Package ") + id},
              {"signature_date", date}, {"categories", "Office, Internet"}};
    if (i % 3 == 0) e["installed"] = {{"install_status", "OK"}, {"version", i % 2 ? "1.0-2" : "1.0-1"}};
    arr.push_back(e);
  }
  return arr;
}

}  // namespace zarn::test
