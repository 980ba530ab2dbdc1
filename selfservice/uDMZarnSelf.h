// TDMZarnSelf, the one data module of zarnself: the local-service token and the
// logins that obtain it, the current user, the GET of the local service, the
// theme, the limited (screen-reader) view. No widget: everything the user sees
// goes through ISelfUI, and the clock, process list and logins are injectable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connections/uzarnserverconnection.h"
#include "core/zarn_json.h"
#include "selfservice/self_ui.h"
#include "selfservice/theme_config.h"

namespace zarn {

struct TDMZarnSelfDeps {
  // A management-server logon; the answer holds result.token and result.auth_result.user.
  std::function<bool(TZarnLoginMethod method, std::string& error, Json& answer)> serverLogin;
  // The local service's token for a user and password (raises as the service answers).
  std::function<std::string(const std::string& user, const std::string& password)> localLogin;
  // Reloads the process's agent settings from the agent configuration file.
  std::function<void()> reloadSettings;
  std::function<std::string()> userAtDomain;
  // A process other than this one runs the program (file name or full path, ASCII case).
  std::function<bool(const std::string& exeName)> isProcessRunning;
  // One GET of the local service with a token (ZARNLocalGetSO, 30000 ms).
  std::function<std::optional<Json>(const std::string& path, const std::string& token)> localGet;
};

// The real ones: ZarnSettings, TZarnServer of the agent configuration, the process list.
TDMZarnSelfDeps DefaultDMZarnSelfDeps();

class TDMZarnSelf {
 public:
  // Made in the main thread: calls from it may log in.
  TDMZarnSelf(ISelfUI& ui, TDMZarnSelfDeps deps = DefaultDMZarnSelfDeps(), bool nokerberos = false);
  ~TDMZarnSelf();
  TDMZarnSelf(const TDMZarnSelf&) = delete;
  TDMZarnSelf& operator=(const TDMZarnSelf&) = delete;

  // The token, logging in when there is none. Other threads, and calls made
  // while a login runs (from the sign-in dialog's event loop), get the current
  // token at once. Failures show an error box and request the end of the run.
  std::string GetToken();
  // GetToken whose failures are only logged (the feeds retry at their next
  // failed poll); a cancelled sign-in still ends the run.
  std::string TryGetToken();
  bool HasToken() const;
  void ClearToken();
  // The change-user dialog: up to 3 attempts; true when a new token came.
  bool Login();
  std::optional<Json> LocalServiceGet(const std::string& path);

  std::string GetCurrentUserName();
  bool ProcessRunning(const std::string& exeName) { return deps_.isProcessRunning && deps_.isProcessRunning(exeName); }
  const std::string& LastLoginError() const { return lastLoginError_; }

  // Limited view: re-tested against the screen reader's process once 10 s have
  // passed since the last change.
  bool GetLimitedView();
  void SetLimitedView(bool value);

  TSelfColorConfig& GetColorConfig() { return colorConfig_; }
  // Chooses the theme file (templates, then beside the program's ini file in
  // iniDir, dark variants in dark mode) and reads it over the start values.
  void LoadTheme(const std::string& iniDir);

  std::function<void()> OnTokenChanged;
  std::function<void()> OnLimitedViewChanged;

 private:
  void ApplyNoKerberos();
  std::string GetTokenAs(bool quiet);
  void Fail(bool quiet, const std::string& text);
  void SetTokenValue(std::string token);
  std::string TokenValue() const;

  ISelfUI& ui_;
  TDMZarnSelfDeps deps_;
  bool nokerberos_;
  std::thread::id mainThread_;
  mutable std::mutex tokenMutex_;
  std::string token_;
  std::atomic<bool> loginInProgress_{false};
  std::string userName_;
  std::string lastLoginError_;
  bool limitedView_ = false;
  int64_t limitedViewChangedAt_ = 0;
  TSelfColorConfig colorConfig_;
};

// The text the sign-in dialog's warning row shows for a login error.
std::string LoginWarningText(const std::string& error);

// ASCII upper-case comparison with each process's executable file name and full path.
bool IsProcessRunning(const std::string& exeName);

}  // namespace zarn
