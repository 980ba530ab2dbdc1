// JSON agent configuration words: fetch or read a configuration, check it by its
// SHA-256 before anything changes, then install it in conf.d or apply it to the
// tool's ini file; list, remove, build one from a console file, and pin the
// server certificate.
#include "cli/zarnget.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cli/command_line.h"
#include "connections/mgmt_server_api.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uzarnserverconnection.h"
#include "core/json_config.h"
#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/safe_file_name.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "crypto/ca_bundles.h"
#include "crypto/uzarncrypto.h"
#include "packages/uZarnRepo.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Carries a configuration from a URL, a local file or Base64 text to the agent, and handles the
// related listing, building and certificate pinning. Commands that take a URL or a file settle the
// expected hash first, then load the data and pass it through CheckConfigData; only those same
// bytes go on to ApplyConfig or InstallJsonConfig. The checking helpers print their own error and
// set the exit code, so a command that gets nothing or false back simply returns. DoGetJsonConfig
// works the other way round, turning local settings and certificate files into one JSON document.
constexpr const char* kMissingHash =
    "Missing sha256 hex hash to check Json Config file. Put it either or command line or in setup filename";

// EVP_Digest sets n to the digest length, 32 bytes here, and each byte becomes two digits, high
// half first: 0xAF gives "af". The 64 digits are lower-case, which HashMatches relies on.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}

// Only 64 hex digits can match; their case does not matter.
bool HashMatches(const std::string& expected, const std::string& actual) {
  // This length test keeps the indexing below in range, and it is also what makes an empty
  // expected hash fail.
  if (expected.size() != 64 || actual.size() != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    // The cast matters because isxdigit and tolower are undefined for negative char values. Only
    // the expected side is lowered, since the actual hash comes from Sha256Hex already in lower
    // case.
    unsigned char c = static_cast<unsigned char>(expected[i]);
    if (!std::isxdigit(c) || std::tolower(c) != actual[i]) return false;
  }
  return true;
}

// The last segment of a URL's path, query and fragment dropped.
std::string UrlFileName(std::string url) {
  // The query has to go before the last slash is looked for: "conf.d/a.json?x=/b" becomes
  // "conf.d/a.json" and then "a.json", where the other order would give "b". Without a slash, npos
  // + 1 wraps to 0 and the whole text is kept.
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.find_last_of('/') + 1);
}

// The hash the command checks against; nothing when it must stop because the name
// is safe but carries no hash (reported). An unsafe name gives "", which never matches.
std::optional<std::string> ExpectedHash(PZarnGet& app, const std::string& fileName, const std::string& given) {
  // A hash given by the caller wins, and the file name is then not parsed at all.
  if (!given.empty()) return given;
  std::string name, hash;
  if (!ParseConfigFileName(fileName, name, hash)) return std::string();
  // Stopping here, before the caller loads anything, gives a missing hash its own message and exit
  // code instead of a mismatch report.
  if (hash.empty()) {
    app.Print(kMissingHash);
    app.SetExitCode(ecMissingJsonHash);
    return std::nullopt;
  }
  return hash;
}

// The body of a configuration URL; nothing when the server refused it (reported).
std::optional<std::string> FetchConfig(PZarnGet& app, const std::string& url) {
  std::string verify = ZarnSettings().VerifyCert;
  if (verify.empty()) verify = "0";
  THttpResponse r = HttpGetRequest(url, "", "GET", "", verify, nullptr, "", "", 4000, {}, {}, "",
                                   "Accept: application/json");
  // Only these statuses count as a refusal. Any other one, 500 included, hands its body back as
  // data, so a caller must run CheckConfigData on the result before using it.
  if ((r.StatusCode >= 400 && r.StatusCode <= 499) || r.StatusCode == 666) {
    std::string message;
    if (HttpResponseIsJson(r)) {
      std::optional<Json> doc = TryParseJson(r.Content);
      // A JSON reply that does not parse, is no object or has no "msg" leaves the message empty;
      // the error line and the exit code still follow.
      if (doc && doc->is_object() && doc->contains("msg")) message = JsonText((*doc)["msg"]);
    } else {
      message = HtmlToText(r.Content);
    }
    app.PrintFmt("ERROR: %", {message});
    app.SetExitCode(ecErrorDownloadingFile);
    return std::nullopt;
  }
  // The move is explicit because a member of a local object would otherwise be copied on return.
  return std::move(r.Content);
}

// True when the data may be applied: its hash matches and it is a JSON object.
bool CheckConfigData(PZarnGet& app, const std::string& data, const std::string& expected,
                     const char* badHashFormat, TZarnGetExitCode badHashCode) {
  // The hash is checked before the text is parsed, so data that fails it never reaches the JSON
  // parser.
  const std::string actual = Sha256Hex(data);
  if (!HashMatches(expected, actual)) {
    app.PrintFmt(badHashFormat, {expected, actual});
    app.SetExitCode(badHashCode);
    return false;
  }
  std::optional<Json> doc = TryParseJson(data);
  // Valid JSON is not enough: an array, a number or a string is refused too.
  if (!doc || !doc->is_object()) {
    app.Print("ERROR: Config data is not a JSON object");
    app.SetExitCode(ecInvalidJsonFile);
    return false;
  }
  return true;
}

// Expects data that has already passed CheckConfigData. A false result from ApplyJsonConfigByName
// is reported as "no changes needed" and leaves the exit code alone.
void ApplyConfig(PZarnGet& app, const std::string& data, bool reset) {
  const std::string ini = ZarnIniFilename();
  if (ApplyJsonConfigByName(data, ini, reset))
    app.PrintFmt("Initial config installed to %", {ini});
  else
    app.PrintFmt("No changes needed for %", {ini});
}

// Only the "-----BEGIN ... -----END ...-----" blocks of a text, each ended by LF.
std::string PemBlocks(const std::string& text) {
  // Each pass finds one BEGIN marker, the END marker after it and the dashes that close that END
  // line. Text around the blocks, such as a readable certificate dump, is left out, while the line
  // ends inside a block stay as they were.
  std::string out;
  for (size_t at = text.find("-----BEGIN"); at != std::string::npos; at = text.find("-----BEGIN", at)) {
    size_t end = text.find("-----END", at);
    // A block with no END marker is dropped, and the blocks collected before it are still
    // returned.
    if (end == std::string::npos) break;
    // "-----END" is 8 characters long, so the search starts behind it; otherwise it would find the
    // marker's own leading dashes and cut the block short.
    end = text.find("-----", end + 8);
    if (end == std::string::npos) break;
    // The 5 added to end takes in the closing dashes, and the next search starts right after them,
    // so a block is never found twice.
    out += text.substr(at, end + 5 - at) + "\n";
    at = end + 5;
  }
  return out;
}

// Only the last extension goes: "ssl/server/a.b.crt" gives "a.b".
std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

// Any other word, and empty text, counts as false.
bool IsTrueWord(const std::string& text) {
  std::string v = LowerCase(text);
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

// "*.crt" files of a folder (no case), in name order ignoring case.
TStringArray CrtFiles(const std::string& folder) {
  TStringArray files;
  std::error_code ec;
  // An empty folder setting means no certificates, not the current directory.
  if (folder.empty()) return files;
  // With the error code overload, a folder that is missing or can't be opened gives an empty range
  // rather than an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The size test asks for at least one character before the extension, so a file named just
    // ".crt" is skipped, as is a directory whose name ends that way.
    if (name.size() > 4 && LowerCase(name.substr(name.size() - 4)) == ".crt" && entry.is_regular_file(ec))
      files.push_back(entry.path().string());
  }
  // Directory iteration has no defined order, so sorting keeps the result the same from one run to
  // the next.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return LowerCase(fs::path(a).filename().string()) < LowerCase(fs::path(b).filename().string());
  });
  return files;
}

}  // namespace

// ---- Install, apply, remove -----------------------------------------------------------

void PZarnGet::DoAddConfigFromUrl(const std::string& url, const std::string& name, int32_t priority,
                                  const std::string& hash) {
  const std::string configName = name.empty() ? "default" : name;
  // Refused before anything is fetched.
  if (!IsSafeFileName(configName)) throw Exception(FormatStr("Unsafe config name %", configName));
  std::optional<std::string> expected = ExpectedHash(*this, UrlFileName(url), hash);
  if (!expected) return;
  std::optional<std::string> data = FetchConfig(*this, url);
  if (!data ||
      !CheckConfigData(*this, *data, *expected, "Bad hash for Config file. Expected hash is %. Actual onfig hash is %",
                       ecCheckJsonHashFailed))
    return;
  std::string path;
  InstallJsonConfig(*data, configName, priority, path);
  PrintFmt("New config installed as %", {path});
}

// The file is read once, and the bytes that were hashed are the bytes applied, so a change to the
// file in between has no effect.
void PZarnGet::DoSetConfigFromFile(const std::string& source, const std::string& hash, bool reset) {
  std::optional<std::string> expected = ExpectedHash(*this, source, hash);
  if (!expected) return;
  const std::string data = FileToString(source);
  if (!CheckConfigData(*this, data, *expected, "Bad hash for Config file. Expected hash is %. Actual config hash is %",
                       ecCheckJsonHashFailed))
    return;
  ApplyConfig(*this, data, reset);
}

void PZarnGet::DoSetConfigFromUrl(const std::string& source, const std::string& hash, bool reset) {
  std::optional<std::string> expected = ExpectedHash(*this, UrlFileName(source), hash);
  if (!expected) return;
  std::optional<std::string> data = FetchConfig(*this, source);
  if (!data ||
      !CheckConfigData(*this, *data, *expected, "Bad hash for Config file. Expected hash is %. Actual config hash is %",
                       ecCheckFileHashFailed))
    return;
  ApplyConfig(*this, *data, reset);
}

// There is no file name to take a hash from here, so the caller must give one; an empty hash fails
// the check.
void PZarnGet::DoSetConfigFromBase64(const std::string& source, const std::string& hash, bool reset) {
  const std::string data = DecodeBase64Option(source);
  if (!CheckConfigData(*this, data, hash, "Bad hash for Config data. Expected hash is %. Actual config hash is %",
                       ecCheckJsonHashFailed))
    return;
  ApplyConfig(*this, data, reset);
}

void PZarnGet::DoRemoveConfig(const TStringArray& names) {
  TStringArray removed;
  for (const std::string& name : names) RemoveJsonConfig(name, removed);
}

// ---- Server list -------------------------------------------------------------------------

void PZarnGet::DoListAvailableConfig() {
  EnsureServerAuthenticated();
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  Json reply;
  server->JsonGetDV(reply, mgmtapi::kListConfigurations);
  // Success must be present and be the boolean true. A missing field, a number or the text "true"
  // is treated as a server error.
  const Json* success = reply.is_object() && reply.contains("success") ? &reply["success"] : nullptr;
  if (!success || !success->is_boolean() || !success->get<bool>()) {
    PrintFmt("ERROR: %", {reply.is_object() && reply.contains("msg") ? JsonText(reply["msg"]) : std::string()});
    SetExitCode(ecServerError);
    return;
  }
  Result["zarnserver"] = server->SettingsAsDocVariant();
  std::shared_ptr<IZarnRepo> repo = server->GetRepo();
  Result["mainrepo"] = repo ? repo->AsJson() : Json();
  // A reply whose result is missing or is not an array is listed as empty instead of failing.
  Json list = reply.contains("result") && reply["result"].is_array() ? reply["result"] : Json::array();
  Result["result"] = list;
  const std::string repoUrl = repo ? repo->GetRepoURL() : std::string();
  // Lets the lines below print a missing field as empty text.
  auto text = [](const Json& doc, const char* key) {
    auto it = doc.find(key);
    return it == doc.end() ? std::string() : JsonText(*it);
  };
  for (const Json& element : list) {
    // Such an element is not printed, but it stays in the list already stored in Result.
    if (!element.is_object()) continue;
    Print("");
    PrintFmt("% : zarn-get reset-config-from-url %/conf.d/%",
             {text(element, "name"), repoUrl, text(element, "filename")});
    // The content may arrive as JSON text, the form DoGetJsonConfig writes, or as a nested value.
    // Both end up as one parsed value; if it is not an object, the server and repository lines are
    // skipped.
    std::optional<Json> content;
    if (auto it = element.find("content"); it != element.end()) {
      if (it->is_string()) content = TryParseJson(it->get_ref<const std::string&>());
      else content = *it;
    }
    if (!content || !content->is_object()) continue;
    auto global = content->find("global");
    if (global == content->end() || !global->is_object()) continue;
    PrintFmt("     Server: %", {text(*global, "zarn_server")});
    PrintFmt("     Repo:   %", {text(*global, "repo_url")});
  }
  SetRawExitCode(0);
}

// ---- A configuration from the console file ----------------------------------------------

std::string PZarnGet::DoGetJsonConfig(const std::string& name, int32_t priority) {
  const std::string console = AppIniFilename("zarnconsole");
  TJynInifiles ini(console);
  // Without a name, the one in the "config" option is used, cut to its stem: "x/prod.ini" gives
  // "prod", and no option at all gives "default".
  const std::string configName = name.empty() ? Stem(GetCmdParamEx("config", 'c', "default")) : name;

  Json global = Json::object(), serverCertificates = Json::object(), certificates = Json::object();
  global["repo_url"] = ini.ReadString("global", "repo_url", "");
  global["zarn_server"] = ini.ReadString("global", "zarn_server", "");
  const std::string verifyCert = ini.ReadString("global", "verify_cert", "0");
  std::error_code ec;
  // This test comes before the file test because a system bundle may itself be a regular file; it
  // is written as "1" instead of being embedded.
  if (IsSystemCABundle(verifyCert)) {
    global["verify_cert"] = "1";
  } else if (!verifyCert.empty() && fs::is_regular_file(verifyCert, ec)) {
    // The stem links the two sections: it is the value of verify_cert and also the key of the
    // certificate text under server_certificates, so both must be built the same way.
    global["verify_cert"] = Stem(verifyCert);
    serverCertificates[Stem(verifyCert)] = PemBlocks(FileToString(verifyCert));
  } else {
    global["verify_cert"] = "0";
  }
  for (const char* key : {"peercache_enable", "use_repo_rules", "use_kerberos", "use_fqdn_as_uuid", "use_ad_groups",
                          "allow_remote_reboot", "allow_remote_shutdown"})
    if (ini.ReadBool("global", key, false)) global[key] = true;
  // The command line value takes precedence over the one in the console file.
  const std::string profiles = GetCmdParam("AppendHostProfiles", ini.ReadString("global", "append_host_profiles", ""));
  if (!profiles.empty()) global["host_profiles"] = profiles;
  // Present when the value itself is given, whichever name or default gave it.
  const std::string maturities =
      GetCmdParam("maturities", GetCmdParam("Maturities", ini.ReadString("global", "maturities", "")));
  if (!maturities.empty()) global["maturities"] = maturities;
  if (IsTrueWord(GetCmdParam("ZarnServiceAdminFilter", ini.ReadString("global", "zarnservice_admin_filter", "False"))))
    global["zarnservice_admin_filter"] = true;
  for (const std::string& file : CrtFiles(ZarnSettings().PublicCertsDir))
    certificates[Stem(file)] = PemBlocks(FileToString(file));

  Json content = Json::object();
  content["global"] = std::move(global);
  // Empty certificate sections are left out altogether.
  if (!serverCertificates.empty()) content["server_certificates"] = std::move(serverCertificates);
  if (!certificates.empty()) content["certificates"] = std::move(certificates);
  Json doc = Json::object();
  doc["name"] = configName;
  doc["priority"] = priority;
  // The content goes in as a string holding JSON, not as a nested object, so a reader has to parse
  // twice.
  doc["content"] = DumpJson(content);
  return DumpJson(doc);
}

// ---- Server certificate pinning ------------------------------------------------------------

Json PZarnGet::DoEnableCheckCertificate() {
  const std::string url = ZarnSettings().ZarnServer;
  Json result = Json::object();
  try {
    const std::string folder = JoinPath({ZarnBaseDir(), "ssl", "server"});
    std::string file = SaveServerCACertificate(url, folder, GetSystemCABundlePath());
    // Trust on first use: what the server presents, for the admin to check below.
    if (file.empty()) file = FetchServerCertChain(url, folder, false, "");
    // Empty here means that both attempts above gave no file. The settings and the ini file are
    // still untouched at this point.
    if (file.empty()) {
      Print("No server certificate retrieved");
      SetExitCode(ecUnexpectedError);
      return result;
    }
    IX509CertificatePtr cert = LoadCertificateFromFile(file);
    PrintFmt("Certificate CN: %", {cert->GetSubjectCN()});
    PrintFmt("Pining Certificate %", {file});
    // Changes the setting in memory, so later requests in this run use the pinned file as well;
    // the ini write below keeps it for later runs.
    ZarnSettings().VerifyCert = file;
    const std::string ini = ZarnIniFilename();
    // Writes to "default_global" when the ini file has that section, and to "global" otherwise.
    IniWriteString(ini, IniHasSection(ini, "default_global") ? "default_global" : "global", "verify_cert", file);
    PrintFmt("zarn config file % updated", {ini});
    const std::string sha1 = cert->GetFingerprint(hkSha1), sha256 = cert->GetFingerprint(hkSha256);
    PrintFmt("Please check sha1 or sha256 fingerprint of server certificate : % %", {sha1, sha256});
    // The result is filled only after both fingerprints have been computed, so an exception before
    // this leaves it an empty object.
    result["verify_cert"] = file;
    result["fingerprint_sha1"] = sha1;
    result["fingerprint_sha256"] = sha256;
  } catch (const std::exception& e) {
    PrintFmt("Unable to get https server certificate for url % : %", {url, e.what()});
    SetExitCode(ecUnexpectedError);
  }
  return result;
}

}  // namespace zarn
