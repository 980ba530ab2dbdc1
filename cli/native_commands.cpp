// The native command table and the argument checks the dispatcher makes before it
// hands a word to its handler.
#include "cli/zarnget.h"

#include <algorithm>
#include <string_view>

#include "core/json_utils.h"
#include "cli/po_reader.h"
#include "cli/resource_strings.h"
#include "core/zarn_settings.h"

namespace zarn {

namespace {

// Maps each command word to a PZarnGet method through one constant table, which also answers
// whether a word is native and lists the words. RunNativeEntry looks the word up and calls its
// method on the current object. Since those methods take no parameters, they read Args, Action and
// the options from the object. The Run methods below check the arguments, print usage and set an
// exit code when they are wrong, and otherwise pass them to the Do methods, often storing the
// answer in Result.
struct TNativeCommand {
  // Views a string literal, which lives as long as the program, so the table owns no text and can
  // be constexpr.
  std::string_view Word;
  // A pointer to member needs an object to run on; RunNativeEntry supplies this.
  void (PZarnGet::*Run)();
};

// In the program's order.
constexpr TNativeCommand kNativeCommands[] = {
    {"install_zarnservice", &PZarnGet::RunInstallZarnservice},
    {"set-param", &PZarnGet::DoSetParam},
    {"set-public-param", &PZarnGet::DoSetPublicParam},
    {"delete-param", &PZarnGet::DoDeleteParam},
    {"delete-public-param", &PZarnGet::DoDeletePublicParam},
    {"get-param", &PZarnGet::DoGetParam},
    {"get-public-param", &PZarnGet::DoGetPublicParam},
    {"get-params", &PZarnGet::DoGetParams},
    {"get-public-params", &PZarnGet::DoGetPublicParams},
    {"get-param-list", &PZarnGet::DoGetParamList},
    {"get-public-param-list", &PZarnGet::DoGetPublicParamList},
    {"lds", &PZarnGet::DoLds},
    {"dumpdb", &PZarnGet::DoDumpDb},
    {"dumppublicdb", &PZarnGet::DoDumpPublicDb},
    {"create-keycert", &PZarnGet::DoCreateKeyCert},
    {"show-cert", &PZarnGet::DoShowCert},
    {"check-valid-codesigning-cert", &PZarnGet::RunCheckValidCodesigningCert},
    {"build-zarnagent", &PZarnGet::DoBuildZarnAgent},
    {"dnsdebug", &PZarnGet::DoDnsDebug},
    {"checkport", &PZarnGet::DoCheckPort},
    {"check-exe", &PZarnGet::RunCheckExe},
    {"check-json", &PZarnGet::RunCheckJson},
    {"sign-json", &PZarnGet::RunSignJson},
    {"check-file-hash", &PZarnGet::DoCheckFileHash},
    {"stuff-exe", &PZarnGet::DoStuffExe},
    {"get-stuff", &PZarnGet::DoGetStuff},
    {"biosinfo", &PZarnGet::DoBiosInfo},
    {"dmiinfo", &PZarnGet::DoDmiInfo},
    {"sysinfo", &PZarnGet::DoSysInfo},
    {"open-config", &PZarnGet::DoOpenConfig},
    {".ini", &PZarnGet::DoIni},
    {"rsearch", &PZarnGet::DoRSearch},
    {"search-package", &PZarnGet::DoSearchPackage},
    {"download-package", &PZarnGet::DoDownloadPackage},
    {"show-package", &PZarnGet::DoShowPackage},
    {"edit-package", &PZarnGet::DoEditPackage},
    {"edit", &PZarnGet::DoEdit},
    {"check-package", &PZarnGet::RunCheckPackage},
    {"sign-package", &PZarnGet::DoSignPackage},
    {"upload-package", &PZarnGet::DoUploadPackage},
    {"build-package", &PZarnGet::DoBuildPackage},
    {"build-upload", &PZarnGet::DoBuildUpload},
    {"get-stripped-package", &PZarnGet::RunGetStrippedPackage},
    {"enable-check-certificate", &PZarnGet::RunEnableCheckCertificate},
    {"remove-config", &PZarnGet::RunRemoveConfig},
    {"add-config-from-url", &PZarnGet::RunAddConfigFromUrl},
    {"reset-config-from-file", &PZarnGet::RunConfigFromSource},
    {"set-config-from-file", &PZarnGet::RunConfigFromSource},
    {"reset-config-from-url", &PZarnGet::RunConfigFromSource},
    {"set-config-from-url", &PZarnGet::RunConfigFromSource},
    {"reset-config-from-base64", &PZarnGet::RunConfigFromSource},
    {"set-config-from-base64", &PZarnGet::RunConfigFromSource},
    {"get-json-config", &PZarnGet::RunGetJsonConfig},
    {"list-available-config", &PZarnGet::DoListAvailableConfig},
    {"testperf", &PZarnGet::DoTestPerf},
    {"server-request", &PZarnGet::DoServerRequest},
    {"server-wget", &PZarnGet::DoServerWget},
    {"wget", &PZarnGet::DoWget},
    {"wgets", &PZarnGet::DoWgets},
    {"local-request", &PZarnGet::DoLocalRequest},
    {"local-login", &PZarnGet::DoLocalLogin},
    {"server-login", &PZarnGet::DoServerLogin},
    {"self", &PZarnGet::DoSelf},
    {"install-msu", &PZarnGet::DoInstallMsu},
    {"pelx-send-status", &PZarnGet::RunPelxSendStatus},
    {"list-hosts", &PZarnGet::DoListHosts},
    {"trigger-action", &PZarnGet::DoTriggerAction},
    {"openid-auth", &PZarnGet::DoOpenIdAuth},
    {"zarnwua-scan2", &PZarnGet::DoZarnwuaScan2},
    {"version", &PZarnGet::DoVersion},
};

// Matches the whole word and its case, from the top of the table down. The returned pointer refers
// to static data and stays valid; null means the word is not native.
const TNativeCommand* FindNative(const std::string& word) {
  for (const TNativeCommand& c : kNativeCommands)
    if (c.Word == word) return &c;
  return nullptr;
}

// Accepts only a boolean true under "result". A missing field, the string "true" or the number 1
// all count as false, so a malformed check document is treated as a failed check.
bool IsTrue(const Json& doc) {
  const Json* r = doc.is_object() && doc.contains("result") ? &doc["result"] : nullptr;
  return r && r->is_boolean() && r->get<bool>();
}

}  // namespace

bool PZarnGet::IsNativeWord(const std::string& word) { return FindNative(word) != nullptr; }

// Copies the words into strings of their own, in table order, so adding or moving a table row
// changes this list too.
TStringArray PZarnGet::NativeWords() {
  TStringArray words;
  for (const TNativeCommand& c : kNativeCommands) words.emplace_back(c.Word);
  return words;
}

// An unknown word does nothing and reports nothing, so callers that need an error must ask
// IsNativeWord first. The inner parentheses are needed because a call binds tighter than ->*.
void PZarnGet::RunNativeEntry(const std::string& word) {
  if (const TNativeCommand* c = FindNative(word)) (this->*(c->Run))();
}

void PZarnGet::RunInstallZarnservice() { Result["result"] = DoInstallZarnservice(); }

// Reports only through the exit code: nothing is printed or stored here when the configured
// certificate is not fit for code signing.
void PZarnGet::RunCheckValidCodesigningCert() {
  const std::string& path = ZarnSettings().ZarnPersonalCertificatePath;
  std::string password = GetPrivateKeyPassword(path);
  if (!CheckPersonalCertificateIsCodeSigning(path, password))
    SetExitCode(ecPersonalCertificateCheckError);
}

void PZarnGet::RunCheckExe() {
  if (Args.empty()) {
    Print(ResStr(rs::MissingExeFilenames));
    SetExitCode(ecMissingExeFilename);
    return;
  }
  // Indexing by file name throws on a string or an array, so anything but an object is replaced;
  // an object already there keeps its entries.
  if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
  // Results are keyed by file name, so a file matched by two masks is checked twice but appears
  // once.
  for (const std::string& file : ExpandFileMasks(Args)) Result["result"][file] = DoCheckExe(file);
}

void PZarnGet::RunCheckJson() {
  if (Args.empty()) {
    Print(ResStr(rs::MissingJsonFilenames));
    SetExitCode(ecMissingJSonFilename);
    return;
  }
  const bool allowExpired = HasOption("allow_expired_certificates");
  // Once, outside the per-file trap: missing trust fails the command, not each file.
  GetSignatureChecker();
  for (const std::string& file : ExpandFileMasks(Args)) DoCheckJson(file, allowExpired);
}

// Nothing is collected in Result here, unlike RunCheckExe and RunCheckPackage.
void PZarnGet::RunSignJson() {
  if (Args.empty()) {
    Print(ResStr(rs::MissingJsonFilenames));
    SetExitCode(ecMissingJSonFilename);
    return;
  }
  for (const std::string& file : ExpandFileMasks(Args)) DoSignJson(file);
}

// Goes on to the next file after a failed check, so one bad package sets the exit code but doesn't
// hide the results of the others. A path that is neither file nor folder makes DoCheckPackage
// throw, and that ends the loop.
void PZarnGet::RunCheckPackage() {
  if (Args.empty()) {
    Print(ResStr(rs::MissingPackageFilenames));
    SetExitCode(ecMissingPackageFilename);
    return;
  }
  if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
  for (const std::string& file : ExpandFileMasks(Args)) {
    Json doc = DoCheckPackage(file);
    // The verdict must be read before the next line moves the document away.
    if (!IsTrue(doc)) SetExitCode(ecErrorCheckingPackage);
    Result["result"][file] = std::move(doc);
  }
}

void PZarnGet::RunGetStrippedPackage() {
  // Exactly one file is taken, and no masks are expanded, because the result is a single file name
  // and not an object keyed by file.
  if (Args.size() != 1) {
    Print(ResStr(rs::OnePackageFilenameRequired));
    SetExitCode(ecMissingPackageFilename);
    return;
  }
  Result["result"] = DoGetStrippedPackage(Args[0]);
}

void PZarnGet::RunEnableCheckCertificate() { Result["result"] = DoEnableCheckCertificate(); }

void PZarnGet::RunRemoveConfig() { DoRemoveConfig(Args); }

void PZarnGet::RunAddConfigFromUrl() {
  // -1 is handed on when the option is absent; RunGetJsonConfig uses the same default.
  int32_t priority = -1;
  if (HasOption("json-config-priority")) priority = StrToInt32(GetOptionValue("json-config-priority"));
  if (Args.empty()) {
    Print(ResStr(rs::UsageAddConfigFromUrl));
    SetExitCode(ecBadCommandLine);
    return;
  }
  DoAddConfigFromUrl(Args[0], GetOptionValue("json-config-name"), priority,
                     Args.size() > 1 ? Args[1] : std::string());
}

// Serves six table words and tells them apart by the text of Action, not by the word given to
// RunNativeEntry, so Action must hold the command being run. For "reset-config-from-base64" the
// prefix test gives reset = true and the text after the last hyphen gives "base64";
// "set-config-from-url" gives false and "url".
void PZarnGet::RunConfigFromSource() {
  const bool reset = Action.rfind("reset-", 0) == 0;
  const std::string kind = Action.substr(Action.rfind('-') + 1);  // file, url or base64
  // One or two arguments are valid: the source and an optional hash. The usage text is chosen by
  // kind, so the user sees the form that was attempted.
  if (Args.empty() || Args.size() >= 3) {
    if (kind == "file") {
      Print(ResStr(rs::UsageConfigFromFile1));
      Print(ResStr(rs::UsageConfigFromFile2));
    } else if (kind == "url") {
      Print(ResStr(rs::UsageConfigFromUrl1));
      Print(ResStr(rs::UsageConfigFromUrl2));
    } else {
      Print(ResStr(rs::UsageConfigFromBase641));
      Print(ResStr(rs::UsageConfigFromBase642));
    }
    SetExitCode(ecBadCommandLine);
    return;
  }
  // An empty hash stands for one not given; it is passed on as such to all three setters.
  const std::string hash = Args.size() > 1 ? Args[1] : std::string();
  if (kind == "file") DoSetConfigFromFile(Args[0], hash, reset);
  else if (kind == "url") DoSetConfigFromUrl(Args[0], hash, reset);
  else DoSetConfigFromBase64(Args[0], hash, reset);
}

void PZarnGet::RunGetJsonConfig() {
  int32_t priority = -1;
  if (HasOption("json-config-priority")) priority = StrToInt32(GetOptionValue("json-config-priority"));
  std::string text = DoGetJsonConfig(GetOptionValue("json-config-name"), priority);
  // Parsing first stores the configuration as nested JSON and not as one quoted string, and makes
  // text that isn't JSON fail here.
  Result["result"] = ParseJson(text);
  // In json format the value is left to Result alone; otherwise it is printed on one compact line.
  if (OutputFormat != "json") Print(Result["result"].dump());
}

void PZarnGet::RunPelxSendStatus() {
  if (Args.empty()) {
    Print(ResStr(rs::UsagePelxSendStatus));
    SetExitCode(ecBadCommandLine);
    return;
  }
  // An empty second argument leaves DoPelxSendStatus to pick the address of the first active
  // adapter, and an absent token option leads it to its fallback file.
  DoPelxSendStatus(Args[0], GetOptionValue("pelx-token"), Args.size() > 1 ? Args[1] : std::string());
}

}  // namespace zarn
