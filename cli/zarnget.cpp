/*
 * Runs one command from program start to process status. ZarnGetMain prepares translations and
 * logging and calls DoRun, which parses the command line, loads the settings, lays the options
 * over them and hands the action to Route. Route tries the native commands, then the local
 * service, then Python. Print and its relatives gather lines in OutputLines; RenderResult adds
 * them to Result and puts that through a mustache template, and OutputDocument sends the text to
 * stdout or a file. The exit code is kept in exitCode_ throughout and mapped to the process status
 * at the end.
 */
#include "cli/zarnget.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "cli/po_reader.h"
#include "cli/resource_strings.h"
#include "connections/uZARNPollThreads.h"
#include "connections/uZarnNotifications.h"
#include "core/jyninifiles.h"
#include "core/jynlogging.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/temp_files.h"
#include "core/uzarnmustache.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/linked_libraries.h"
#include "platform/shell_open.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

int64_t TickMs() {
  using namespace std::chrono;
  // A steady clock has no fixed origin, so only differences mean something, but setting the system
  // time does not disturb them.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string TrimBlanksAndControls(const std::string& s) {
  // Everything up to the space character is trimmed, so "\r\n ab \t" gives "ab" and blank text
  // gives "". The unsigned casts keep bytes from 0x80 on, such as UTF-8 text, from counting as
  // controls.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool EndsWithTextNoCase(const std::string& s, const std::string& suffix) {
  // Tested first because the index below would wrap for a shorter text. "Tool.PY" ends with ".py"
  // here.
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

// Printed class name: ours by declaration, OS errors as EOSError, the rest Exception.
const char* PrintedClassName(const std::exception& e) {
  if (dynamic_cast<const EZarnException*>(&e)) return ExceptionClassName(e);
  if (dynamic_cast<const std::system_error*>(&e)) return "EOSError";
  return "Exception";
}

// Writes a file created with owner-only access (result documents may carry tokens);
// an existing file keeps its mode.
void WriteResultFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  // Asked before opening, since opening creates the file.
  bool existed = fs::exists(path, ec);
  std::ofstream f;
  if (!existed) {
    f.open(path, std::ios::binary | std::ios::trunc);
    // The mode is narrowed while the file is still empty; the text is written only afterwards.
    if (f) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                           fs::perm_options::replace, ec);
  } else {
    f.open(path, std::ios::binary | std::ios::trunc);
  }
  if (!f) throw EOSError("Unable to write file " + path, errno);
  f << text;
  // Closing flushes the buffer, so a full disk shows up in the test after it and not silently in
  // the destructor.
  f.close();
  if (!f) throw EOSError("Unable to write file " + path, errno);
}

// One line on stdout, coloured on a terminal, then back to the default colour.
void ConsoleLine(const std::string& text, int color) {
  // Light grey stands for the default colour and is written without switching colours. Otherwise
  // the colour is reset before the line ends.
  const bool colored = color != ccLightGray;
  if (colored) platform::SetConsoleTextColor(stdout, color);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (colored) platform::ResetConsoleTextColor(stdout);
  std::fputc('\n', stdout);
}

// "LocalAgentTaskError": the declared name without its leading lower-case letters.
std::string BareExitCodeName(int exitCode) {
  // A number that matches no declared code gives an empty name.
  std::optional<TZarnGetExitCode> code = ExitCodeFromReported(exitCode);
  if (!code) return "";
  std::string name = ExitCodeName(*code);
  size_t i = 0;
  while (i < name.size() && std::islower(static_cast<unsigned char>(name[i]))) ++i;
  return name.substr(i);
}

}  // namespace

TZarnGetHooks& ZarnGetHooks() {
  // Built at the first call and shared by the whole program. Callers here test a hook before using
  // it, because it may be unset.
  static TZarnGetHooks hooks;
  return hooks;
}

void RaiseNotImplemented() { throw Exception(ResStr(rs::NotImplementedYet)); }

// The parameters are taken over here, so HasOption and GetOptionValue work before ParseCommandLine
// has sorted out action and arguments.
PZarnGet::PZarnGet() : options_(platform::CommandLineArgs()) { StartTimer(); }

PZarnGet::~PZarnGet() {
  // The poll threads end before anything their notifications touch goes.
  ReleaseServiceThreads();
  ReleaseServerObjects();
}

// ---- Command line --------------------------------------------------------------

bool PZarnGet::ParseCommandLine() {
  // The qualification is needed: inside the class the plain name would find this method itself.
  TParsedCommandLine p = zarn::ParseCommandLine(options_.Params());
  Action = std::move(p.Action);
  ActionIndex = p.ActionIndex;
  Args = std::move(p.Args);
  return true;
}

bool PZarnGet::HasOption(const std::string& longName) const { return options_.HasOption(longName); }

bool PZarnGet::HasOption(char shortName, const std::string& longName) const {
  return options_.HasOption(shortName, longName);
}

std::string PZarnGet::GetOptionValue(const std::string& longName) const {
  return options_.GetOptionValue(longName);
}

std::string PZarnGet::GetOptionValue(char shortName, const std::string& longName) const {
  return options_.GetOptionValue(shortName, longName);
}

void PZarnGet::GetFirstOptionValue(const TStringArray& names, const std::string& defaultValue,
                                   std::string& value) const {
  value = options_.GetFirstOptionValue(names, defaultValue);
}

void PZarnGet::ReadOutputOptions() {
  if (HasOption("ldif")) OutputFormat = "ldif";
  else if (HasOption('j', "json")) OutputFormat = "json";
  else if (HasOption("html")) OutputFormat = "html";
  else if (HasOption("output_format")) OutputFormat = GetOptionValue("output_format");
  else OutputFormat.clear();
  // Without --output the name stays empty, and OutputDocument decides whether a temporary file is
  // needed.
  OutputFilename = HasOption("output") ? GetOptionValue("output") : std::string();
  // JSON output silences messages and progress, so that stdout carries the document.
  Quiet = HasOption("quiet") || OutputFormat == "json";
}

void PZarnGet::ApplySettingsOptions() {
  // The global settings are changed in place. An option that was not given leaves the field as the
  // ini file set it, which is why LoadSettings calls this last.
  TZarnSettings& s = ZarnSettings();
  auto integer = [&](const char* name, int32_t& field) {
    if (HasOption(name)) field = StrToInt32(GetOptionValue(name));
  };
  // A short name of 0 means that the option has only its long form.
  auto text = [&](char shortName, const char* name, std::string& field) {
    if (HasOption(shortName, name)) field = GetOptionValue(shortName, name);
  };
  auto boolean = [&](const char* name, bool& field) {
    if (!HasOption(name)) return;
    // A word that is not recognised as a boolean leaves the loaded value in place.
    if (auto b = ParseBooleanWord(GetOptionValue(name))) field = *b;
  };
  auto list = [&](const char* name, TStringArray& field) {
    if (HasOption(name)) field = SplitCommaList(GetOptionValue(name));
  };
  integer("zarnservice_port", s.ZarnservicePort);
  integer("zarnservice_timeout", s.ZarnserviceTimeout);
  integer("zarnservice_poll_timeout", s.ZarnservicePollTimeout);
  integer("zarnservice_keep_alive_ms", s.ZarnserviceKeepAliveMS);
  integer("http_keep_alive_ms", s.HttpKeepAliveMS);
  text('r', "repo_url", s.RepoUrl);
  text(0, "server_url", s.ZarnServer);
  text(0, "verify_cert", s.VerifyCert);
  text(0, "service_auth_type", s.ServiceAuthType);
  text(0, "http_proxy", s.HttpProxy);
  boolean("use_http_proxy_for_repo", s.UseProxyForRepo);
  boolean("use_http_proxy_for_server", s.UseProxyForServer);
  boolean("use_kerberos", s.UseKerberos);
  list("locales", s.Locales);
  list("maturities", s.Maturities);
  text(0, "default_package_prefix", s.DefaultPackagePrefix);
  text(0, "default_sources_root", s.DefaultSourcesRoot);
  text(0, "editor_for_packages", s.EditorForPackages);
  text(0, "personal_certificate_path", s.ZarnPersonalCertificatePath);
  text(0, "default_ca_key_path", s.ZarnCAKeyFilename);
  text(0, "default_ca_cert_path", s.ZarnCACertFilename);
  text(0, "client_certificate", s.ZarnClientCertFilename);
  text(0, "client_private_key", s.ZarnClientKeyFilename);
  text(0, "public_certs_dir", s.PublicCertsDir);
  text(0, "public_dir", s.PublicDir);
  text(0, "private_dir", s.PrivateDir);
  text(0, "packages_cache_dir", s.PackagesCacheDir);
  text(0, "default_maturity", s.DefaultMaturity);
}

// ---- Printing ------------------------------------------------------------------

void PZarnGet::WriteOut(const std::string& text, int color) { ConsoleLine(text, color); }

void PZarnGet::Print(const std::string& msg) {
  // Quiet suppresses only the display, and the line is still gathered for the document. With an
  // output format set the message is neither shown nor gathered.
  if (!Quiet && OutputFormat.empty()) WriteOut(msg, ccLightGray);
  if (OutputFormat.empty()) OutputLines.push_back(msg);
}

void PZarnGet::PrintFmt(const std::string& fmt, std::initializer_list<FormatArg> args) {
  Print(FormatStrList(fmt, args));
}

void PZarnGet::PrintColorFmt(const std::string& fmt, std::initializer_list<FormatArg> args,
                             int color) {
  std::string msg = FormatStrList(fmt, args);
  // Follows the same rules as Print; the gathered line carries no colour.
  if (!Quiet && OutputFormat.empty()) WriteOut(msg, color);
  if (OutputFormat.empty()) OutputLines.push_back(msg);
}

void PZarnGet::PrintProgress(const std::string& msg) {
  if (Quiet) return;
  if (OutputFormat == "json") {
    Print(msg);
    return;
  }
  int len = static_cast<int>(msg.size());
  // The blanks cover what is left of a longer message before: after 20 characters, a message of 12
  // gets 9 blanks and so overwrites 21 columns. A message at least as long gets one.
  int fill = len >= LastProgressLength ? 1 : LastProgressLength - len + 1;
  // The first "\r" goes back to the start of the line, the last lets the next message overwrite
  // this one. As no newline is sent, the flush is needed to show it.
  std::string line = "\r" + msg + std::string(static_cast<size_t>(fill), ' ') + "\r";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  LastProgressLength = len;
}

void PZarnGet::StartTimer() {
  StartTick = TickMs();
  // Reset together with the start, since the elapsed time is now minus StartTick minus PausedMs.
  PausedMs = 0;
}

// The member holds the reported number, not the enum value; that number is what gets compared with
// kExitCodeBase.
void PZarnGet::SetExitCode(TZarnGetExitCode code) { exitCode_ = ReportedExitCode(code); }

// ---- Result document -------------------------------------------------------------

std::string PZarnGet::RenderResult(bool serviceDocument) {
  std::string output;
  // Without gathered lines no "output" member is written here.
  if (!OutputLines.empty()) {
    for (size_t i = 0; i < OutputLines.size(); ++i) {
      if (i) output += "\r\n";
      output += OutputLines[i];
    }
    Result["output"] = output;
  }
  const bool noOutput = TrimBlanksAndControls(output).empty();
  // A service document reports the format as it was asked for, even if empty; the other kind
  // reports it after the "txt" fallback between these two lines.
  if (serviceDocument) Result["output_format"] = OutputFormat;
  // Changes the member itself, so the template name and the extension of a temporary file follow
  // it.
  if (OutputFormat.empty() && noOutput) OutputFormat = "txt";
  if (!serviceDocument) Result["output_format"] = OutputFormat;
  Result["config_filename"] = ZarnIniFilename();
  Result["exit_code"] = exitCode_;
  // Codes below the base get no message. The service document names the code, the other one
  // carries its caption.
  if (exitCode_ >= kExitCodeBase)
    Result["exit_code_msg"] = serviceDocument ? BareExitCodeName(exitCode_) : ExitCodeCaption(exitCode_);
  Result["loglevel"] = LogLevelWord;
  Result["computer_fqdn"] = GetComputerFQDN();
  Result["date"] = DateTimeToIsoStr(0);
  Result["localuser"] = ServiceUser;
  Result["usernameanddomain"] = GetUserAtDomain();
  Result["localusergroups"] = ServiceGroups;
  Result["total_time_ms"] = TickMs() - StartTick - PausedMs;

  std::string tmpl;
  std::string templateFile = GetOptionValue("template");
  std::error_code ec;
  // The template file comes first, then --templatestring, then the supplied template. A --template
  // that names no regular file falls through to the next choice.
  if (HasOption("template") && !templateFile.empty() && fs::is_regular_file(templateFile, ec)) {
    std::ifstream f(templateFile, std::ios::binary);
    tmpl.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else if (HasOption("templatestring")) {
    tmpl = GetOptionValue("templatestring");
    // Lets quotes be given inside a quoted shell argument: 'a' becomes "a".
    std::replace(tmpl.begin(), tmpl.end(), '\'', '"');
  } else {
    // For the action "list" and the format "json" this asks for "list.json".
    tmpl = LoadTemplate(Action + "." + OutputFormat, "zarn-get");
  }
  // With neither a template nor printed lines the whole document is rendered, so the command still
  // shows its result.
  if (tmpl.empty() && noOutput) tmpl = "{{.}}";
  return RenderMustache(tmpl, Result, OutputFormat == "html", "zarn-get");
}

void PZarnGet::OutputResult() { OutputDocument(false); }

void PZarnGet::OutputServiceResult() {
  // Rebuilt so that "tasks" is added first; a member of that name already in Result gives way to
  // PendingTasks. The moved-out values do no harm, as Result is replaced right after.
  Json doc = Json::object();
  doc["tasks"] = PendingTasks;
  for (auto& [key, value] : Result.items())
    if (key != "tasks") doc[key] = std::move(value);
  Result = std::move(doc);
  OutputDocument(true);
}

void PZarnGet::OutputDocument(bool serviceDocument) {
  // Rendering comes first because it may set OutputFormat to "txt", which the temporary file name
  // below uses.
  std::string rendered = RenderResult(serviceDocument);
  const bool shellOpen = HasOption("shellopen");
  if (shellOpen || OutputFormat == "html" || !OutputFilename.empty()) {
    if (OutputFilename.empty())
      OutputFilename = UniqueTempFileName("." + OutputFormat, Action, false);
    WriteResultFile(OutputFilename, rendered);
    // --noshellopen wins over both reasons for opening the file.
    const bool openAsked = (shellOpen || OutputFormat == "html") && !HasOption("noshellopen");
    const bool opened = openAsked && platform::ShellOpenDocument(OutputFilename);
    // The service document's file name is printed in any case. The other kind prints it only if
    // the file was not opened.
    if (serviceDocument) {
      WriteOut(OutputFilename, ccLightGray);
      if (openAsked && !opened) WriteOut(FormatStr("Unable to open % in shell", OutputFilename), ccLightGray);
    } else if (!opened) {
      WriteOut(OutputFilename, ccLightGray);
    }
    return;
  }
  WriteOut(rendered, ccLightGray);
}

// ---- The run -----------------------------------------------------------------------

void PZarnGet::LoadSettings() {
  if (HasOption('c', "config")) {
    std::string file = AppIniFilename("zarnconsole", "");
    // The base directory is applied before the settings are loaded. BaseDir was filled in DoRun
    // from the former base and has to be read again.
    std::string base = IniReadString(file, "global", "zarn_base_dir", "");
    if (!base.empty()) {
      SynLog(sllInfo, FormatStr(ResStr(rs::ZarnBaseDirForced), base));
      SetZarnBaseDir(base);
      BaseDir = ZarnBaseDir();
    }
    ZarnSettings().LoadFromIniFile(file, "global");
    SetZarnIniFilename(file);
  } else {
    ZarnSettings().LoadFromIniFile(ZarnIniFilename(), "global");
  }
  const TZarnSettings& s = ZarnSettings();
  SynLog(sllDebug, FormatStr("Settings loaded from %: conf.d %, ssl %, public %, private %",
                             s.IniFilename, s.ConfDDir, s.PublicCertsDir, s.PublicDir,
                             s.PrivateDir));
  // After the log line on purpose of order: the line shows the loaded values, and the command line
  // then overrides them.
  ApplySettingsOptions();
}

void PZarnGet::ReportFailure(const std::exception& e) {
  // A code set earlier in the run is more specific and is kept.
  if (exitCode_ == 0) SetExitCode(ecUnexpectedError);
  SynLog(sllError, e.what());
  WriteOut(e.what(), ccLightGray);
}

void PZarnGet::CloseRun() {
  // Codes below the base, such as 0, end the run without a line.
  if (exitCode_ >= kExitCodeBase)
    WriteOut(FormatStr("% : %", exitCode_, ExitCodeCaption(exitCode_)), ccLightGray);
}

void PZarnGet::DoRun() {
  Result = Json::object();
  StartTimer();
  BaseDir = ZarnBaseDir();
  auto& hooks = ZarnGetHooks();
  // The hook has to deliver exactly two paths, crypto first and ssl second; any other count falls
  // back to the libraries the program is linked with.
  if (TStringArray libs; hooks.LoadOpenSSLLibraries && (libs = hooks.LoadOpenSSLLibraries(BaseDir)).size() == 2) {
    LibCryptoPath = libs[0];
    LibSslPath = libs[1];
  } else {
    platform::LinkedCryptoLibraryPaths(LibCryptoPath, LibSslPath);
  }
  try {
    if (hooks.IsPythonInterpreterExe && hooks.IsPythonInterpreterExe()) {
      // Acting as a Python interpreter, the tool leaves its own parsing, settings and routing out,
      // and the exit code comes from the hook.
      exitCode_ = RunAsPythonExe();
    } else {
      ParseCommandLine();
      ReadOutputOptions();
      if (HasOption("?") || HasOption('h', "help")) {
        // With a ".py" parameter the help request is meant for that script, so the tool's own help
        // is not printed. In both cases the run goes on to the routing.
        bool script = std::any_of(options_.Params().begin(), options_.Params().end(),
                                  [](const std::string& p) { return EndsWithTextNoCase(p, ".py"); });
        if (!script) Print(ResStr(rs::ZarnGetHelp));
      }
      try {
        // -y / --hide: there is no console window to hide here.
        LoadSettings();
        // Replaces whatever action was parsed.
        if (HasOption('v', "version")) Action = "version";
        if (HasOption("memcache") && GetOptionValue("memcache") != "0") StartMemcache();
        if (HasOption("peercache") && ZarnSettings().PeercacheEnable) {
          try {
            StartPeercache();
          } catch (const std::exception& e) {
            // The peer cache is only an aid: if it cannot start, the command runs without it.
            WriteOut(FormatStr(ResStr(rs::UnableToStartPeercache), e.what()), ccLightGray);
          }
        }
        if (Quiet && hooks.UseQuietProgress) hooks.UseQuietProgress();
        Route();
      } catch (const std::exception& e) {
        ReportFailure(e);
      } catch (...) {
        ReportFailure(Exception("Unknown exception"));
      }
    }
  } catch (...) {
    // The closing line is written on this way out too. Exceptions from parsing or from the Python
    // mode arrive here, while those from settings and routing were reported above.
    CloseRun();
    throw;
  }
  CloseRun();
}

void PZarnGet::Route() {
  // Native words are tested first, so a word that is also in one of the lists below never reaches
  // the service.
  if (IsNativeWord(Action)) {
    RunNative(Action);
    return;
  }
  static const char* const kPlainUserServiceWords[] = {
      "update", "update-status", "upgrade", "register", "install", "remove",
      "forget", "audit", "download", "download-upgrade", "restart-zarnservice", "search",
      "list", "show", "zarnwua-scan", "zarnwua-download", "zarnwua-install", "checkupgrades"};
  // Sent to the service even for an administrator or with --direct, unlike the list above.
  static const char* const kServiceWords[] = {"longtask", "cancel", "cancel-all", "tasks", "ping"};
  auto isIn = [&](const auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](const char* w) { return Action == w; });
  };
  const bool service = HasOption('S', "service");
  const bool direct = HasOption('D', "direct");
  // Goes to the service for a user without administrator rights or with -S; -D or --m keeps the
  // command in this process.
  if ((!IsAdmin() || service) && !direct && !HasOption("m") &&
      isIn(kPlainUserServiceWords)) {
    DoServiceAction();
    return;
  }
  if (isIn(kServiceWords)) {
    DoServiceAction();
    return;
  }
  auto& hooks = ZarnGetHooks();
  // Python is the last resort: not with -S unless -D is given as well, and only if its library
  // file exists. Otherwise the word counts as unknown.
  if ((!service || direct) && !HasOption("nopython") && hooks.PythonDllPath) {
    std::error_code ec;
    if (fs::is_regular_file(hooks.PythonDllPath(BaseDir, ""), ec)) {
      RunPython();
      return;
    }
  }
  ReportUnknownAction();
}

void PZarnGet::ReportUnknownAction() {
  // Written directly and not through Print, so that it appears under --quiet and with an output
  // format too.
  ConsoleLine(FormatStr(ResStr(rs::UnknownAction), Action), ccLightRed);
  SetExitCode(ecUnknownAction);
}

void PZarnGet::RunNative(const std::string& word) {
  try {
    // The inner block turns an ordinary exception into a message and an exit code, after which the
    // document is printed as usual. The outer one covers everything else: it prints the document
    // and passes the exception on.
    try {
      RunNativeEntry(word);
    } catch (const std::exception& e) {
      SynLog(sllError, FormatStr("% %", PrintedClassName(e), e.what()));
      PrintColorFmt("Error: % %", {PrintedClassName(e), e.what()}, ccLightRed);
      // With a format set PrintColorFmt shows nothing, so the error goes to stderr and stdout
      // keeps only the document.
      if (!OutputFormat.empty())
        std::cerr << FormatStr("Error: % %", PrintedClassName(e), e.what()) << std::endl;
      SetExitCode(ecUnexpectedError);
    }
  } catch (...) {
    OutputResult();
    throw;
  }
  OutputResult();
}

// ---- Routes handed to later parts ------------------------------------------------------

void PZarnGet::RunPython() {
  auto& hooks = ZarnGetHooks();
  // RaiseNotImplemented throws, so an unset hook is never called.
  if (!hooks.RunPython) RaiseNotImplemented();
  hooks.RunPython(*this);
}

int PZarnGet::RunAsPythonExe() {
  auto& hooks = ZarnGetHooks();
  if (!hooks.RunAsPythonExe) RaiseNotImplemented();
  return hooks.RunAsPythonExe(*this);
}

// ---- Program entry ----------------------------------------------------------------------

int ZarnGetMain() {
  int exitCode = 0;
  // The end-of-run steps (temporary files, settings, logs) run however the run ends.
  ZarnCommonScope endOfRun;
  try {
    LoadTranslations(ZarnBaseDir(), "zarn-get.%s.po", UserLanguageCode(),
                     UserFullLanguageCode());
    std::string word;
    SetupLoggingFromCmdLine(word);
    // Created inside the try and after endOfRun: its destructor stops the threads and releases the
    // connection before the end-of-run steps, whichever way the block is left.
    PZarnGet app;
    app.LogLevelWord = word;
    try {
      app.DoRun();
      exitCode = app.ExitCode();
    } catch (const std::exception& e) {
      // A code the run already set (engine start failure) says more.
      exitCode = app.ExitCode() ? app.ExitCode() : ReportedExitCode(ecUnexpectedError);
      SynLog(sllError, e.what());
      ConsoleLine(e.what(), ccLightGray);
    } catch (...) {
      exitCode = ReportedExitCode(ecUnexpectedError);
      ConsoleLine("Unknown exception", ccLightGray);
    }
    SynLog(sllInfo, FormatStr("zarn-get terminate exitcode:%", exitCode));
  } catch (const std::exception& e) {
    // Reached when translations, logging or the construction of the tool fail, before there is a
    // run whose code could be kept.
    exitCode = ReportedExitCode(ecUnexpectedError);
    std::fputs(e.what(), stdout);
    std::fputs("\n", stdout);
  } catch (...) {
    exitCode = ReportedExitCode(ecUnexpectedError);
  }
  std::fflush(stdout);
  // The reported code is converted only here; the log line above still shows it unconverted.
  return ProcessStatusOf(exitCode);
}

}  // namespace zarn
