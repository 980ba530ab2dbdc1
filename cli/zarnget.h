// zarn-get: the application object PZarnGet, whose DoRun runs the one command of
// the process (options, settings, routing to a native handler, the local agent
// service or the Python engine), prints through Print/PrintFmt/PrintColorFmt,
// renders the result document and ends with a TZarnGetExitCode.
//
// Layers above this library (the Python engine) reach it through TZarnGetHooks,
// which the executable's main fills in before the run.
#pragma once

#include <cstdint>
#include <functional>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/exit_codes.h"
#include "core/format_str.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"

namespace zarn {

using TStringArray = std::vector<std::string>;

class IZarnServer;
class IZarnSession;
class IZarnHttpContext;
class IZarnSignatureChecker;
class IZarnSigner;
class IX509Certificate;
class TPollZarnserviceThread;
class TZarnMemcacheServer;
class ILdapDirectory;
struct THttpResponse;
enum TZarnLoginMethod : uint8_t;

class PZarnGet;
class IZarnLocalDB;
class IZarnRepo;
struct TPackageRequest;

// What the layers above this library provide; unset hooks mean "not available".
struct TZarnGetHooks {
  // Full path of the Python runtime library in a folder (name "" = the newest known).
  std::function<std::string(const std::string& folder, const std::string& name)> PythonDllPath;
  // True when the running program is named as a Python interpreter.
  std::function<bool()> IsPythonInterpreterExe;
  // Runs the Python fallback for the action (Python actions); sets the exit code
  // itself (a system exit's code included) and raises other failures.
  std::function<void(PZarnGet&)> RunPython;
  // Runs the program as a Python interpreter; answers the exit code and raises
  // nothing.
  std::function<int(PZarnGet&)> RunAsPythonExe;
  // Start-up: OpenSSL's configuration from the base folder; answers the paths of
  // libcrypto and libssl.
  std::function<TStringArray(const std::string& baseDir)> LoadOpenSSLLibraries;
  // Quiet runs: the process-wide progress notification only logs.
  std::function<void()> UseQuietProgress;
  // Calls `method` on a new object of `classExpr` ("module.Class") made with the one
  // argument; answers the result as JSON.
  std::function<Json(PZarnGet&, const std::string& classExpr, const std::string& argument,
                     const std::string& method)>
      CallPythonObject;
  // The Windows Update scan of zarnwua-scan2 (the Windows Update layer).
  std::function<void(PZarnGet&)> ZarnwuaScan2;
  // install-msu, from the Windows Update layer.
  std::function<void(PZarnGet&)> InstallMsu;
  // The directory client of lds, from the pyldap layer.
  std::function<ILdapDirectory&()> LdapDirectory;
};
TZarnGetHooks& ZarnGetHooks();

// Console colours of the 16-colour palette used by PrintColorFmt.
inline constexpr int ccGreen = 2;
inline constexpr int ccLightGray = 7;
inline constexpr int ccLightGreen = 10;
inline constexpr int ccLightCyan = 11;
inline constexpr int ccLightRed = 12;

// Adds the certificate's attributes to doc (certificate_path, cn, ... altnames);
// a key already holding the same value is left. True when a key was written.
bool CertificateToJson(Json& doc, IX509Certificate& cert);

// Raises the one "not implemented yet" error of commands still to come.
[[noreturn]] void RaiseNotImplemented();

class PZarnGet {
 public:
  PZarnGet();
  ~PZarnGet();
  PZarnGet(const PZarnGet&) = delete;
  PZarnGet& operator=(const PZarnGet&) = delete;

  // The one pass of the run. Exceptions raised before the command runs (library
  // loading, interpreter mode) escape after the closing step.
  void DoRun();
  // 0, or 1000 + ordinal (or the code a Python system exit gave).
  int ExitCode() const { return exitCode_; }

  // ---- Command line ----
  std::string Action;
  int ActionIndex = 0;
  TStringArray Args;
  bool ParseCommandLine();
  bool HasOption(const std::string& longName) const;
  bool HasOption(char shortName, const std::string& longName) const;
  std::string GetOptionValue(const std::string& longName) const;
  std::string GetOptionValue(char shortName, const std::string& longName) const;
  void GetFirstOptionValue(const TStringArray& names, const std::string& defaultValue,
                           std::string& value) const;
  // The settings overrides, applied after the configuration file is loaded.
  void ApplySettingsOptions();

  // ---- Output ----
  std::string OutputFormat;
  std::string OutputFilename;
  bool Quiet = false;
  TStringArray OutputLines;
  Json Result = Json::object();
  int LastProgressLength = 0;
  int64_t StartTick = 0;
  int64_t PausedMs = 0;

  void Print(const std::string& msg);
  void PrintFmt(const std::string& fmt, std::initializer_list<FormatArg> args);
  void PrintColorFmt(const std::string& fmt, std::initializer_list<FormatArg> args, int color);
  void PrintProgress(const std::string& msg);
  void StartTimer();
  // Adds time spent waiting for the user (prompts), not counted in total_time_ms.
  void AddPausedMs(int64_t ms) { PausedMs += ms; }
  void SetExitCode(TZarnGetExitCode code);
  // Any code, such as the one a Python system exit gave.
  void SetRawExitCode(int code) { exitCode_ = code; }
  // "Unknown action <Action>" on stdout and ecUnknownAction.
  void ReportUnknownAction();
  // Completes the result document with the standard keys and renders it.
  void OutputResult();
  // The same for a local-service action: "tasks" first, the requested format,
  // the bare code name, the file name always shown.
  void OutputServiceResult();

  // ---- State ----
  std::string BaseDir;
  std::string HostUuid;
  std::string ServiceUser;
  TStringArray ServiceGroups;
  std::string ServiceToken;
  // Level word applied by the logging set-up at start ("loglevel" of the document).
  std::string LogLevelWord;
  // Paths of the linked crypto libraries, for the version command.
  std::string LibCryptoPath;
  std::string LibSslPath;

  // ---- Parameter databases: opened on first use, one object each for the run ----
  // Read-only when the file's folder is not writable. Without a file, reads get an
  // empty ":memory:" database and a write (forWrite) makes the file first.
  std::shared_ptr<IZarnLocalDB> GetLocalDB(bool forWrite = false);
  std::shared_ptr<IZarnLocalDB> GetPublicDB(bool forWrite = false);

  // ---- Routes handed to other parts ----
  void DoServiceAction();

  // ---- Local-service actions: the tasks of this run, followed through two poll
  // threads whose notifications run in the main thread while it waits ----
  Json PendingTasks = Json::array();
  std::optional<Json> TasksStatus;
  // Tasks of PendingTasks still running or pending; absent until a tasks report.
  std::optional<Json> ActiveTasks;
  bool ServiceConnected = false;
  // Monotonic ms (platform clock) of the last report of a connected thread.
  int64_t WaitStart = 0;
  void GetServiceTokenFromEnv();
  bool HandleEnqueueResult(const std::optional<Json>& reply);
  void OnServiceEvents(TPollZarnserviceThread& sender);
  void OnServiceTasks(TPollZarnserviceThread& sender);
  void RunPython();
  int RunAsPythonExe();
  void StartMemcache();
  void StartPeercache();

  // ---- Native command handlers (one per word unless the dispatcher wraps it) ----
  // parameters, versions, host diagnostics
  void DoSetParam();
  void DoSetPublicParam();
  void DoDeleteParam();
  void DoDeletePublicParam();
  void DoGetParam();
  void DoGetPublicParam();
  void DoGetParams();
  void DoGetPublicParams();
  void DoGetParamList();
  void DoGetPublicParamList();
  void DoDumpDb();
  void DoDumpPublicDb();
  void DoVersion();
  void DoSelf();
  void DoOpenConfig();
  void DoIni();
  void DoDnsDebug();
  void DoCheckPort();
  void DoCheckFileHash();
  void DoBiosInfo();
  void DoDmiInfo();
  void DoSysInfo();
  // repository client
  void DoRSearch();
  void DoSearchPackage();
  void DoDownloadPackage();
  void DoShowPackage();
  void DoEditPackage();
  void DoEdit();
  // The main repository: the server connection's when the tool holds one, else
  // the tool's own client, made on first use.
  std::shared_ptr<IZarnRepo> GetRepo();
  // True when the repository is reached through a logged-on server session.
  bool RepoNeedsLogin();
  // The request of a package text (none: the options only).
  void GetPackageRequestFromOptions(TPackageRequest& request, const std::string* packageText);
  // Logs on when the repository needs it; RepoNeedsLogin is asked once per run.
  void LoginForRepoIfNeeded();
  // The newest entry matching the text and the options; none when nothing matches.
  std::optional<Json> NewestPackageEntry(const std::string& packageText);
  // "Downloading %" and the download into the package cache; answers the local file.
  std::string DownloadPackageEntry(const Json& entry);
  // package build, sign, upload
  void DoSignPackage();
  void DoUploadPackage();
  void DoBuildPackage();
  void DoBuildUpload();
  // Signs the sources folder (-i, maturity and prefix applied first) and zips it
  // into --target_dir; answers the package file, "" when none was written.
  std::string BuildPackage(const std::string& folder, bool increment, const std::string& newPrefix,
                           const std::string& maturity);
  // The same signing without the zip; answers the base64 signature.
  std::string SignPackage(const std::string& folder, bool increment, const std::string& newPrefix,
                          const std::string& maturity);
  // The signer of personal_certificate_path, made once per run; raises when the key
  // cannot be opened or matches no key file.
  std::shared_ptr<IZarnSigner> GetSigner();
  // The certificates of personal_certificate_path (leaf first), read once.
  std::vector<std::shared_ptr<IX509Certificate>> GetSignerChain();
  // Never raises for the file: false with the reason in message.
  bool UploadPackageFile(const std::string& fileName, std::string& message);
  // keys, agent set-up, directory and updates
  void DoCreateKeyCert();
  // Writes <stem>.pem and <stem>.crt (and .p12) into folder; doc receives the paths,
  // the certificate's attributes and a generated password.
  void CreateKeyCert(const std::string& commonName, const std::string& folder, Json& doc,
                     bool exportPkcs12, bool force, bool serverAuth, bool clientAuth, bool ca,
                     bool codeSigning, std::string password);
  void DoBuildZarnAgent();
  // The installer of a configuration: saved on the server, stuffed into the server's
  // set-up program; answers its path.
  std::string BuildAgentSetup(const std::string& configName, const std::string& jsonText);
  // Answers the package file, "" when none was written.
  std::string BuildUpgradePackage(const std::string& packageName, const std::string& version,
                                  const std::string& maturity, const std::string& installer,
                                  const std::string& tempFolder);
  void UploadFiles(const std::string& file);
  Json UpdateLocalRepoIndex(const std::string& folder);
  // The server's signed list of program hashes, verified once per run.
  Json CheckServerExeHashes();
  std::string GetNextUpgradePackageVersion(const std::string& packageName, const std::string& agentVersion);
  void DoStuffExe();
  void DoGetStuff();
  // Writes "<exe stem>-<SHA-256 of the text><ext>" carrying the text; answers its path.
  std::string StuffExe(const std::string& exe, const std::string& jsonText);
  // The text stuffed into a signed executable; raises when there is none.
  std::string GetStuff(const std::string& exe);
  void DoLds();
  void DoOpenIdAuth();
  void DoInstallMsu();
  Json DoInstallZarnservice();
  void DoZarnwuaScan2();
  // certificates, signatures, executables
  void DoShowCert();
  std::string GetPrivateKeyPassword(const std::string& keyPath);
  bool CheckPersonalCertificateIsCodeSigning(const std::string& certPath,
                                             const std::string& password);
  Json DoCheckExe(const std::string& fileName);
  void DoCheckJson(const std::string& fileName, bool allowExpiredCertificates);
  void DoSignJson(const std::string& fileName);
  // package checks
  TStringArray ExpandFileMasks(const TStringArray& masks);
  Json DoCheckPackage(const std::string& fileName);
  std::string DoGetStrippedPackage(const std::string& fileName);
  // Checks a package archive and unzips it under default_sources_root; answers the
  // folder, "" when nothing was unzipped and checked. The skip flag changes nothing.
  std::string CheckAndUnzipPackageForEdit(const std::string& fileName, bool skipPackageCheck);
  // JSON agent configurations
  Json DoEnableCheckCertificate();
  void DoRemoveConfig(const TStringArray& names);
  void DoAddConfigFromUrl(const std::string& url, const std::string& name, int32_t priority,
                          const std::string& hash);
  void DoSetConfigFromFile(const std::string& source, const std::string& hash, bool reset);
  void DoSetConfigFromUrl(const std::string& source, const std::string& hash, bool reset);
  void DoSetConfigFromBase64(const std::string& source, const std::string& hash, bool reset);
  // {"name", "priority", "content"} built from the console file and the parameters.
  std::string DoGetJsonConfig(const std::string& name, int32_t priority = -1);
  void DoListAvailableConfig();
  // server and local requests, hosts, logins
  void DoTestPerf();
  void DoServerRequest();
  void DoServerWget();
  void DoWget();
  void DoWgets();
  void DoLocalRequest();
  void DoListHosts();
  void DoTriggerAction();
  void DoLocalLogin();
  void DoServerLogin();
  void DoPelxSendStatus(const std::string& message, const std::string& tokenFile,
                        const std::string& macAddress);

  // ---- Credentials: options, environment, files, then a console prompt ----
  // Prompts are skipped with --not-interactive and once standard input has ended;
  // time spent in them is added to PausedMs.
  TZarnLoginMethod GetLoginMethod();
  std::string GetServerUser();
  std::string GetServerPassword(const std::string& user);
  std::string GetServiceUser();
  std::string GetServicePassword();
  // Created on first use; also the connection's session and the key-password cache.
  std::shared_ptr<IZarnSession> GetServerSession();
  std::string GetCAKeyPassword(const std::string& keyPath);
  // "TOTP code: " read in clear; "" with --not-interactive or after the end of input.
  std::string PromptTotpCode();

  // ---- The server connection of the tool ----
  // Created on first use with the settings, the callbacks and the host certificate.
  std::shared_ptr<IZarnServer> GetZarnServer();
  void PrintServerInfo();
  // doc, when given, receives the log-on answer.
  bool LoginOnServer(const std::string& prompt, bool askForToken, Json* doc);
  // Logs on when no log-on succeeded yet; raises when it fails.
  void EnsureServerAuthenticated();
  // The connection's answer to a 401 (installed by ConfigureServerConnection).
  bool OnServerLoginRequired(const THttpResponse& answer, std::string& header);
  // Never raises: false with the reason in error.
  bool GetLocalServiceTokenWithKerberos(std::string& token, std::string& error);
  std::string GetMainRepoUrl();
  // Callbacks of the tool and the host's client certificate on a connection or repository.
  void ConfigureServerConnection(IZarnHttpContext& context);
  bool OnPrivateKeyPassword(const std::string& fileName, std::string& password);
  // Created once; trusts only the certificates of public_certs_dir.
  std::shared_ptr<IZarnSignatureChecker> GetSignatureChecker();
  std::string GetHostUuid();
  // Fills ServiceToken (and ServiceGroups) by log-on to the local agent service.
  bool LocalServiceLogin(const std::string& user, std::string& error);

  // ---- Dispatcher wrappers of the words with argument checks ----
  void RunCheckValidCodesigningCert();
  void RunCheckExe();
  void RunCheckJson();
  void RunSignJson();
  void RunCheckPackage();
  void RunGetStrippedPackage();
  void RunEnableCheckCertificate();
  void RunInstallZarnservice();
  void RunRemoveConfig();
  void RunAddConfigFromUrl();
  void RunConfigFromSource();
  void RunGetJsonConfig();
  void RunPelxSendStatus();


  // True when `word` is a native command word.
  static bool IsNativeWord(const std::string& word);
  // The native words in the program's order.
  static TStringArray NativeWords();

 private:
  void ReadOutputOptions();
  void LoadSettings();
  void Route();
  void RunNative(const std::string& word);
  void RunNativeEntry(const std::string& word);
  void ReportFailure(const std::exception& e);
  void CloseRun();
  void WriteOut(const std::string& text, int color);
  std::string RenderResult(bool serviceDocument);
  void OutputDocument(bool serviceDocument);
  // The service action's request (after the pairs) and its handling.
  void SendServiceRequest(const std::string& pairs, int trycount, int retrydelay);
  std::optional<Json> Enqueue(const std::string& pathWithQuery);
  // Steps of the wait: the loop while tasks are active, then the end of both threads.
  void WaitForServiceTasks(int64_t waitSeconds);
  void EndServiceThreads();
  void ReleaseServiceThreads();

  TConsoleOptions options_;
  int exitCode_ = 0;
  std::shared_ptr<IZarnLocalDB> localDb_;
  std::shared_ptr<IZarnLocalDB> publicDb_;

  // Objects made on first use and kept for the run.
  std::shared_ptr<IZarnSession> serverSession_;
  std::shared_ptr<IZarnServer> server_;
  std::shared_ptr<IZarnSignatureChecker> signatureChecker_;
  std::shared_ptr<IZarnSigner> signer_;
  std::vector<std::shared_ptr<IX509Certificate>> signerChain_;
  bool signerChainRead_ = false;
  std::string mainRepoUrl_;
  std::shared_ptr<IZarnRepo> repo_;
  bool repoLoginChecked_ = false;
  bool repoNeedsLogin_ = false;
  std::optional<Json> serverExeHashes_;
  void ReleaseServerObjects();

  // The cache server of --memcache, until the tool object goes.
  std::shared_ptr<TZarnMemcacheServer> memcacheServer_;

  // Local-service wait.
  std::unique_ptr<TPollZarnserviceThread> eventsThread_;
  std::unique_ptr<TPollZarnserviceThread> tasksThread_;
  std::mutex serviceLock_;
  // Monotonic ms when the last enqueuing reply came in.
  int64_t lastEnqueueReplyMs_ = 0;
  // A notification handler's failure, raised again by the wait loop.
  std::exception_ptr handlerError_;
};

// Program entry after the command line is recorded: translations, logging, the run,
// the terminate log line. Answers the process status; never raises.
int ZarnGetMain();

}  // namespace zarn
