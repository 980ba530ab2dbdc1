// Where each secret or name the tool needs comes from: options, environment, the
// tool's configuration file, the session's key-password cache, password files and,
// last, a console prompt.
#include "cli/credentials.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/zarnget.h"
#include "connections/server_session.h"
#include "connections/uzarnserverconnection.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/console.h"

namespace zarn {

namespace {

// Finds user names, passwords and login methods for the tool, and asks on the console only when
// the other sources give nothing usable. The PZarnGet getters try their sources in turn and return
// at the first one that settles the value, while "not-interactive" and the end of standard input
// keep them from waiting at a prompt. Secrets are read through TMaskedLine, which handles one byte
// at a time and wipes its buffer when destroyed. TPromptTime measures the time spent in most
// getters and reports it to the run as paused time.
struct TMethodWord {
  const char* word;
  TZarnLoginMethod method;
};

// StrToLoginMethod lowers its input before comparing, so a word added here must be in lower case
// or it can never match.
constexpr TMethodWord kMethodWords[] = {
    {"0", zlmAuto},           {"auto", zlmAuto},
    {"1", zlmPassword},       {"passwd", zlmPassword},
    {"password", zlmPassword}, {"2", zlmSessionKerberos},
    {"session", zlmSessionKerberos}, {"sessionkerberos", zlmSessionKerberos},
    {"3", zlmKerberos},       {"kerb", zlmKerberos},
    {"kerberos", zlmKerberos}, {"4", zlmOAuth2},
    {"oauth2", zlmOAuth2},     {"openid", zlmOAuth2},
    {"oidc", zlmOAuth2},       {"5", zlmToken},
    {"token", zlmToken},       {"6", zlmX509},
    {"x509", zlmX509},
};

// LoginMethodName uses the method's number as the index, so the order here must follow the
// enumeration's values.
constexpr const char* kMethodNames[] = {"zlmAuto",  "zlmPassword", "zlmSessionKerberos", "zlmKerberos",
                                        "zlmOAuth2", "zlmToken",    "zlmX509"};

// An unset variable gives a null pointer, which must not be used to build a string; unset and
// empty therefore look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Prompts and mask characters have no line end, so without the flush they could sit in the buffer
// while the tool already waits for a key.
void WriteText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The steady clock is used because only differences matter, and a change of the system time can't
// distort them.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Adds the time the scope lasted to the run's paused time.
class TPromptTime {
 public:
  explicit TPromptTime(PZarnGet& app) : app_(app), start_(NowMs()) {}
  // Doing this in the destructor counts the time on every way out of the scope, early returns and
  // exceptions included.
  ~TPromptTime() { app_.AddPausedMs(NowMs() - start_); }
  TPromptTime(const TPromptTime&) = delete;
  TPromptTime& operator=(const TPromptTime&) = delete;

 private:
  PZarnGet& app_;
  int64_t start_;
};

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The first line of a file without its line end (CR LF or LF).
std::string FirstLineOf(const std::string& path) {
  // In binary mode a CR LF ending keeps its CR on every platform, and it is removed below. A file
  // that can't be opened gives an empty line.
  std::ifstream f(path, std::ios::binary);
  std::string line;
  std::getline(f, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// ---- Login methods -----------------------------------------------------------------

TZarnLoginMethod StrToLoginMethod(const std::string& text, TZarnLoginMethod def) {
  if (text.empty()) return def;
  const std::string lower = LowerCase(text);
  for (const TMethodWord& w : kMethodWords)
    if (lower == w.word) return w.method;
  // An unknown word raises instead of falling back to def, so a typing mistake can't silently
  // select another method.
  throw Exception("Unknown login method: " + text);
}

std::string LoginMethodName(int method) {
  if (method < 0 || method >= static_cast<int>(std::size(kMethodNames))) return "";
  return kMethodNames[method];
}

// ---- Console input ------------------------------------------------------------------

TMaskedLine::~TMaskedLine() { WipeString(text_); }

bool TMaskedLine::Feed(unsigned char key, std::string& echo) {
  echo.clear();
  if (key == '\r' || key == '\n') return false;
  if (key == 8 || key == 127) {
    if (text_.empty()) return true;
    // A whole UTF-8 character: its continuation bytes, then its lead byte.
    while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80) text_.pop_back();
    // The loop above has removed the continuation bytes, so this takes the lead byte or a plain
    // ASCII character. For "é", stored as C3 A9, the loop drops A9 and this line drops C3.
    if (!text_.empty()) text_.pop_back();
    echo = "\b";
    return true;
  }
  text_ += static_cast<char>(key);
  // Continuation bytes are stored without an echo: C3 shows one mask and A9 none, so a two-byte
  // character appears as one.
  if ((key & 0xC0) != 0x80) echo = std::string(1, mask_);
  return true;
}

// The stream flags are set only once a read has hit the end, so this may still be false just
// before the read that finds nothing.
bool ConsoleInputEnded() { return std::feof(stdin) != 0 || std::ferror(stdin) != 0; }

// A blank line and the end of input both give empty text; callers that repeat the prompt tell them
// apart with ConsoleInputEnded.
std::string ReadConsoleLine(const std::string& prompt) {
  WriteText(prompt);
  std::string line;
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line += static_cast<char>(c);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ReadPasswordFromConsole(char mask, const std::string& prompt) {
  TMaskedLine line(mask);
  {
    // The mode changes before the prompt shows, so no key typed after it is echoed.
    platform::TConsoleKeyMode keys;
    WriteText(prompt);
    std::string echo;
    for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
      if (!line.Feed(static_cast<unsigned char>(c), echo)) break;
      WriteText(echo);
    }
  }
  // The Enter key was not echoed, so the cursor is still on the prompt's line. This is written
  // after the inner scope, once the key mode object is gone.
  WriteText("\n");
  // A copy is needed because the destructor of line wipes its own buffer.
  std::string text = line.Text();
  return text;
}

// ---- PZarnGet: the sources of each value ---------------------------------------------------

TZarnLoginMethod PZarnGet::GetLoginMethod() {
  // Once the server object has logged in, the method it used overrides both the option and the
  // stored one; zlmAuto counts as not logged in.
  if (server_ && server_->GetAuthenticated() != zlmAuto)
    return static_cast<TZarnLoginMethod>(server_->GetAuthenticated());
  TZarnLoginMethod stored =
      StrToLoginMethod(IniReadString(ZarnIniFilename(), "global", "lastloginmethod", ""), zlmAuto);
  std::string option;
  GetFirstOptionValue({"login_method"}, "", option);
  return StrToLoginMethod(option, stored);
}

std::string PZarnGet::GetServerUser() {
  std::string user;
  GetFirstOptionValue({"zarn_server_user", "ZarnServerUser"}, "", user);
  if (user.empty() && std::getenv("ZARNSERVER_USER")) {
    // The user from the environment applies only if ZARNSERVER_URL is unset or names the
    // configured server, so a name meant for another server is not used here.
    const std::string url = Env("ZARNSERVER_URL");
    if (url.empty() || url == ZarnSettings().ZarnServer) user = Env("ZARNSERVER_USER");
  }
  if (!user.empty()) return user;
  TPromptTime timing(*this);
  const TZarnLoginMethod method = GetLoginMethod();
  std::string def;
  // The session's own account is the default for session Kerberos. OAuth2, token and X509 get no
  // default, and the other methods offer the last user stored, or else the current one.
  if (method == zlmSessionKerberos)
    def = GetUserAtDomain();
  else if (method != zlmOAuth2 && method != zlmToken && method != zlmX509)
    def = IniReadString(ZarnIniFilename(), "global", "lastzarnserveruser", GetUserAtDomain());
  if (HasOption("not-interactive")) return def;
  const std::string prompt = FormatStr("Zarnserver user for server % (method:%) (%): ", ZarnSettings().ZarnServer,
                                       LoginMethodName(method), def);
  // An empty answer takes the default. With no default the prompt comes back until a name is typed
  // or input ends.
  while (user.empty() && !ConsoleInputEnded()) {
    user = ReadConsoleLine(prompt);
    if (user.empty()) user = def;
  }
  return user;
}

std::string PZarnGet::GetServerPassword(const std::string& user) {
  TPromptTime timing(*this);
  std::string password;
  GetFirstOptionValue({"zarn_server_password", "ZarnServerPassword", "ZarnServerPassword64", "zarn-server-passwd"},
                      Env("ZARNSERVER_PASSWORD"), password);
  if (HasOption("not-interactive") || !password.empty()) return password;
  const TZarnLoginMethod method = GetLoginMethod();
  // These methods need no typed password. X509 is not among them, so it still leads to the prompt.
  if (method == zlmSessionKerberos || method == zlmOAuth2 || method == zlmToken) return "";
  if (ConsoleInputEnded()) return "";
  return ReadPasswordFromConsole(
      '*', user.empty() ? std::string("Zarnserver Password: ") : FormatStr("Zarnserver Password for %: ", user));
}

std::string PZarnGet::GetServiceUser() {
  std::string user;
  GetFirstOptionValue({"zarnservice_user", "user"}, Env("ZARNSERVICE_USER"), user);
  if (user.empty()) user = GetUserAtDomain();
  SynLog(sllInfo, FormatStr("Zarnservice User: %", user));
  return user;
}

std::string PZarnGet::GetServicePassword() {
  TPromptTime timing(*this);
  std::string password;
  GetFirstOptionValue({"zarnservice_password", "ZarnServicePassword", "ZarnServicePassword64", "zarn-server-passwd"},
                      Env("ZARNSERVICE_PASSWORD"), password);
  // A password of "-" skips this shortcut and so asks for the prompt. The shortcut also requires
  // the service user to be the current account, ignoring case; an empty password is then accepted
  // for the two types named below.
  if (password != "-" && LowerCase(GetUserAtDomain()) == LowerCase(GetServiceUser())) {
    const std::string& auth = ZarnSettings().ServiceAuthType;
    if (!password.empty() || auth == "nopassword" || auth == "filetoken") return password;
  }
  if (HasOption("not-interactive") || ConsoleInputEnded()) return password;
  WipeString(password);
  return ReadPasswordFromConsole('*', "Password: ");
}

std::shared_ptr<IZarnSession> PZarnGet::GetServerSession() {
  // Created on first use and then shared, so a key password stored by one call is found by the
  // next.
  if (!serverSession_) serverSession_ = TZarnServerSession::Create();
  return serverSession_;
}

std::string PZarnGet::GetPrivateKeyPassword(const std::string& keyPath) {
  TPromptTime timing(*this);
  const std::string path = keyPath.empty() ? ZarnSettings().ZarnPersonalCertificatePath : keyPath;
  std::string password;
  if (GetServerSession()->GetPassword(path, password) && !password.empty()) return password;
  GetFirstOptionValue({"private_key_password_64", "PrivateKeyPassword64", "private_key_password", "PrivateKeyPassword"},
                      "", password);
  if (password.empty()) {
    std::string value = GetCmdParamEx("private_key_password_path", 'w', GetCmdParam("private-key-password"));
    // The option may hold a file path or the password itself: if a file of that name exists its
    // first line is used, otherwise the value as it stands.
    password = IsFile(value) ? FirstLineOf(value) : value;
    WipeString(value);
  }
  const bool interactive = !HasOption("not-interactive") && !HasOption("not_interactive") &&
                           !HasOption("no_private_key_password") && !HasOption("NoPrivateKeyPassword");
  while (interactive && password.empty() && !ConsoleInputEnded())
    password = ReadPasswordFromConsole('*', "Private key Password for " + path + " : ");
  // Stored under the same path that was looked up at the start, so the next call for this key
  // returns without a prompt. An empty password is not stored.
  if (!password.empty()) GetServerSession()->SetPassword(path, password);
  return password;
}

std::string PZarnGet::PromptTotpCode() {
  // Returns before the timer is created, as nothing will be waited for.
  if (HasOption("not-interactive") || ConsoleInputEnded()) return "";
  TPromptTime timing(*this);
  return ReadConsoleLine("TOTP code: ");
}

std::string PZarnGet::GetCAKeyPassword(const std::string& keyPath) {
  TPromptTime timing(*this);
  std::string password;
  GetFirstOptionValue({"ca_key_password", "CAKeyPassword"}, "", password);
  if (HasOption("not-interactive")) return password;
  // A password from the options skips this loop. If input ends, the result is empty and the caller
  // has to handle that.
  while (password.empty() && !ConsoleInputEnded())
    password = ReadPasswordFromConsole('*', "CA key Password for " + keyPath + " : ");
  return password;
}

}  // namespace zarn
