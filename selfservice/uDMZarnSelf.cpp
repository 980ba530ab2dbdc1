/*
 * Obtains and keeps the token for the local service, along with the user name, the theme and the
 * limited view. GetTokenAs reloads the settings, may try a server login whose token then serves as
 * the password, falls back to the sign-in dialog, and trades user and password for the local
 * token. Login is the separate path for changing the user and replaces the token on success. The
 * token sits behind a mutex because other threads read it, while logging in through GetTokenAs is
 * left to the thread that built the object.
 */
#include "selfservice/uDMZarnSelf.h"

#include <filesystem>

#include "connections/local_service.h"
#include "connections/server_session.h"
#include "connections/uZarnHttpUtils.h"
#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/uzarnmustache.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/clock.h"
#include "platform/process_list.h"
#include "selfservice/self_texts.h"

namespace zarn {

namespace {

constexpr int64_t kLimitedViewRetestMs = 10000;
constexpr int64_t kLocalServiceGetTimeoutMs = 30000;
constexpr const char* kScreenReaderExe = "nvda.exe";

// With these types GetTokenAs skips both the server login and the dialog, and calls localLogin
// with an empty password.
bool IsTokenFreeAuthType(const std::string& type) {
  return type == "filetoken" || type == "nopassword" || type == "oauth_pkce";
}

std::string BaseName(const std::string& path) {
  // Takes either separator: "C:\Tools\nvda.exe" gives "nvda.exe", and a name without a separator
  // comes back whole.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Marks a login in progress for the life of the scope.
class TLoginMark {
 public:
  explicit TLoginMark(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  // Runs on early returns and exceptions too; a flag left set would make GetTokenAs refuse further
  // logins.
  ~TLoginMark() { flag_ = false; }
  TLoginMark(const TLoginMark&) = delete;
  TLoginMark& operator=(const TLoginMark&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

TDMZarnSelfDeps DefaultDMZarnSelfDeps() {
  TDMZarnSelfDeps d;
  // The outer pointer is a slot shared by copies of the callback: the first server login creates
  // the connection in it and later ones use it again.
  auto server = std::make_shared<std::shared_ptr<IZarnServer>>();
  d.serverLogin = [server](TZarnLoginMethod method, std::string& error, Json& answer) {
    if (!*server) {
      *server = TZarnServer::Create(nullptr, "zarnself");
      (*server)->LoadFromIniFile(ZarnIniFilename(), "global");
    }
    return (*server)->Login(method, error, true, "", "", "", &answer);
  };
  d.localLogin = [](const std::string& user, const std::string& password) {
    return GetLocalServiceTokenWithLogin(user, password);
  };
  d.reloadSettings = [] { ZarnSettings().LoadFromIniFile(ZarnIniFilename(), "global"); };
  d.userAtDomain = [] { return GetUserAtDomain(); };
  d.isProcessRunning = [](const std::string& exe) { return IsProcessRunning(exe); };
  d.localGet = [](const std::string& path, const std::string& token) {
    return ZARNLocalGetSO(path, token, "", "", kLocalServiceGetTimeoutMs);
  };
  return d;
}

bool IsProcessRunning(const std::string& exeName) {
  const std::string wanted = UpperCase(exeName);
  for (const auto& p : platform::ListOtherProcesses()) {
    // A process whose executable path is not known is matched by its first argument instead.
    const std::string& full = p.exePath.empty() ? p.arg0 : p.exePath;
    if (UpperCase(BaseName(full)) == wanted || UpperCase(full) == wanted) return true;
  }
  return false;
}

std::string LoginWarningText(const std::string& error) {
  // This code is matched as a prefix, so text after it does not matter, while NO_RULES must match
  // exactly. Other errors show unchanged.
  if (error.rfind("WRONG_PASSWORD_USERNAME", 0) == 0) return SelfText(st::WrongPasswordUsername);
  if (error == "NO_RULES") return SelfText(st::NoRules);
  return error;
}

TDMZarnSelf::TDMZarnSelf(ISelfUI& ui, TDMZarnSelfDeps deps, bool nokerberos)
    : ui_(ui), deps_(std::move(deps)), nokerberos_(nokerberos), mainThread_(std::this_thread::get_id()) {
  // Counting from now puts the first screen-reader test more than 10 s after the start. The body
  // uses deps_, since deps has been moved from.
  limitedViewChangedAt_ = platform::CurrentClock().MonotonicMs();
  if (deps_.reloadSettings) deps_.reloadSettings();
  ApplyNoKerberos();
}

TDMZarnSelf::~TDMZarnSelf() { ClearToken(); }

// The option holds after every settings load, not only the first.
void TDMZarnSelf::ApplyNoKerberos() {
  if (nokerberos_) ZarnSettings().UseKerberos = false;
}

void TDMZarnSelf::SetTokenValue(std::string token) {
  std::lock_guard g(tokenMutex_);
  // The old token is overwritten before its buffer can be released by the assignment, and under
  // the same lock that readers take.
  WipeString(token_);
  token_ = std::move(token);
}

std::string TDMZarnSelf::TokenValue() const {
  std::lock_guard g(tokenMutex_);
  return token_;
}

// False while a login runs, even if a token is already stored.
bool TDMZarnSelf::HasToken() const { return !loginInProgress_ && !TokenValue().empty(); }

void TDMZarnSelf::ClearToken() { SetTokenValue(""); }

std::string TDMZarnSelf::GetCurrentUserName() {
  // Asked once and then kept, until a login puts another name in its place.
  if (userName_.empty() && deps_.userAtDomain) userName_ = deps_.userAtDomain();
  return userName_;
}

std::string TDMZarnSelf::GetToken() { return GetTokenAs(false); }
std::string TDMZarnSelf::TryGetToken() { return GetTokenAs(true); }

void TDMZarnSelf::Fail(bool quiet, const std::string& text) {
  // A quiet failure leaves the run going; otherwise the box comes first and the request to end
  // follows it.
  if (quiet) {
    SynLog(sllWarning, FormatStr("zarnself: login failed: %", text));
    return;
  }
  ui_.ShowErrorBox(text);
  ui_.RequestTerminate(1);
}

std::string TDMZarnSelf::GetTokenAs(bool quiet) {
  SynLog(sllTrace, "TDMZarnSelf.GetToken");
  // The dialog below runs an event loop, so calls can arrive here in the middle of a login. They
  // get the present token, perhaps empty, instead of opening a second dialog.
  if (std::this_thread::get_id() != mainThread_ || loginInProgress_) return TokenValue();
  TLoginMark mark(loginInProgress_);
  std::string current = TokenValue();
  if (!current.empty()) return current;

  if (deps_.reloadSettings) deps_.reloadSettings();
  ApplyNoKerberos();
  const std::string authType = ZarnSettings().ServiceAuthType;
  const bool useKerberos = ZarnSettings().UseKerberos;
  // Stands as the dialog's warning unless a failed server login gives its own text.
  std::string error = SelfText(st::LoginFailed);
  std::string password;
  struct TWipe {
    std::string& text;
    ~TWipe() { WipeString(text); }
  } wipePassword{password};

  if (!IsTokenFreeAuthType(authType)) {
    bool done = false;
    // False means that the login failed and the next way may be tried; an answer without a result
    // object raises and ends the whole attempt.
    auto tryServer = [&](TZarnLoginMethod method) {
      Json answer;
      std::string err;
      if (!deps_.serverLogin || !deps_.serverLogin(method, err, answer)) {
        if (!err.empty()) error = err;
        return false;
      }
      const Json* result = answer.is_object() && answer.contains("result") ? &answer["result"] : nullptr;
      if (!result || !result->is_object()) throw EZarnException("Invalid server answer: no result");
      if (result->contains("auth_result") && (*result)["auth_result"].is_object() &&
          (*result)["auth_result"].contains("user"))
        userName_ = JsonText((*result)["auth_result"]["user"]);
      if (result->contains("token")) password = JsonText((*result)["token"]);
      // Drops the JSON copy of the token. result points into answer, so nothing may read it after
      // this.
      answer = Json();
      return true;
    };
    try {
      // Kerberos goes first for server types other than "zarnserver-ldap"; OAuth2 follows for
      // "zarnserver-oidc" if that gave no login.
      if (useKerberos && authType != "zarnserver-ldap") done = tryServer(zlmSessionKerberos);
      if (!done && authType == "zarnserver-oidc") done = tryServer(zlmOAuth2);
    } catch (const std::exception& e) {
      Fail(quiet, e.what());
      return "";
    }
    // No server login (or none that gave a password): the user signs in, warned
    // by the failure when there was one.
    if (password.empty()) {
      TSignInRequest request;
      request.user = userName_.empty() && deps_.userAtDomain ? deps_.userAtDomain() : userName_;
      // After a server login that worked but brought no token, the error of an earlier try no
      // longer applies.
      request.warning = LoginWarningText(done ? lastLoginError_ : error);
      bool ok = ui_.SignIn(request);
      if (!ok) {
        WipeString(request.password);
        // Cancel ends the run with status 0 even for a quiet call, because the user chose it.
        ui_.RequestTerminate(0);
        return "";
      }
      userName_ = request.user;
      password = std::move(request.password);
      WipeString(request.password);
    }
  }

  try {
    std::string token = deps_.localLogin ? deps_.localLogin(GetCurrentUserName(), password) : "";
    SetTokenValue(token);
    WipeString(token);
  } catch (const std::exception& e) {
    ClearToken();
    Fail(quiet, e.what());
    return "";
  }
  // Told after the token is stored, so a handler can read it; an empty token is not announced.
  if (!TokenValue().empty() && OnTokenChanged) OnTokenChanged();
  return TokenValue();
}

bool TDMZarnSelf::Login() {
  lastLoginError_.clear();
  std::string newToken, newUser;
  // Stops at the first non-empty token or after three dialogs. The old token and user name stay in
  // use until a new token has come.
  for (int attempt = 0; attempt < 3 && newToken.empty(); ++attempt) {
    TSignInRequest request;
    request.user = userName_;
    request.warning = LoginWarningText(lastLoginError_);
    if (!ui_.SignIn(request)) {
      WipeString(request.password);
      return false;
    }
    try {
      newToken = deps_.localLogin ? deps_.localLogin(request.user, request.password) : "";
      newUser = request.user;
    } catch (const EHTTPException& e) {
      WipeString(request.password);
      // 401 and 403 mean refused credentials: the service's text becomes the next dialog's
      // warning, on one line. Other statuses go on to the caller, with the password already wiped.
      if (e.Response.StatusCode != 401 && e.Response.StatusCode != 403) throw;
      lastLoginError_ = ReplaceChar(e.Response.Content, '\n', ' ');
    } catch (const std::exception& e) {
      lastLoginError_ = e.what();
    }
    WipeString(request.password);
  }
  if (newToken.empty()) return false;
  SetTokenValue(std::move(newToken));
  userName_ = newUser;
  return true;
}

std::optional<Json> TDMZarnSelf::LocalServiceGet(const std::string& path) {
  std::string token = GetToken();
  std::optional<Json> answer = deps_.localGet ? deps_.localGet(path, token) : std::nullopt;
  // This is a copy of the stored token, so wiping it leaves the module logged in.
  WipeString(token);
  return answer;
}

bool TDMZarnSelf::GetLimitedView() {
  // With the last change at 1000 ms, a call at 11000 keeps the value and one at 11001 looks for
  // the process. A view set by hand is thus held for 10 s before the test may turn it back.
  if (platform::CurrentClock().MonotonicMs() - limitedViewChangedAt_ > kLimitedViewRetestMs)
    SetLimitedView(deps_.isProcessRunning && deps_.isProcessRunning(kScreenReaderExe));
  return limitedView_;
}

void TDMZarnSelf::SetLimitedView(bool value) {
  // An unchanged value neither restarts the 10 s nor calls the handler.
  if (value == limitedView_) return;
  limitedViewChangedAt_ = platform::CurrentClock().MonotonicMs();
  limitedView_ = value;
  if (OnLimitedViewChanged) OnLimitedViewChanged();
}

void TDMZarnSelf::LoadTheme(const std::string& iniDir) {
  TThemeFileProbe probe;
  probe.findTemplate = [](const std::string& name) {
    return FindFirstTemplateFile(TStringArray{name}, "zarnself", "", true, nullptr);
  };
  probe.fileExists = [](const std::string& path) {
    std::error_code ec;
    // The error_code form answers false for a path that cannot be examined, where the other form
    // would throw.
    return std::filesystem::is_regular_file(path, ec);
  };
  probe.iniDir = iniDir;
  probe.dark = IsDarkThemeActive();
  std::string file = ChooseThemeFile(probe);
  // Without a file the start colours stay.
  if (!file.empty()) colorConfig_.LoadFromFile(file);
}

}  // namespace zarn
