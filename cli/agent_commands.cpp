// build-zarnagent: the agent installer of a console configuration. The
// configuration is saved on the server, the server's set-up program (checked
// against the signed hash list) carries it in its signature area, an upgrade
// package wraps the installer, and both are uploaded or dropped into the local
// server's repository.
#include <cctype>
#include <filesystem>
#include <optional>

#include "cli/zarnget.h"
#include "connections/mgmt_server_api.h"
#include "connections/uzarnserverconnection.h"
#include "core/json_config.h"
#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/safe_file_name.h"
#include "core/temp_files.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "crypto/authenticode.h"
#include "crypto/exe_stuffing.h"
#include "crypto/uzarnsigner.h"
#include "packages/uZarnRepo.h"
#include "packages/uzarnpackage.h"
#include "platform/file_system.h"
#include "platform/pe_version.h"

namespace zarn {

namespace fs = std::filesystem;
namespace api = mgmtapi;

namespace {

// Removes a folder with its content however the scope ends.
struct TScopedFolder {
  std::string path;
  // Runs during unwinding too, so a failed removal is dropped in ec instead of thrown. An empty
  // path removes nothing.
  ~TScopedFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Removes a file unless released.
struct TScopedFile {
  // Clearing this path is how the owner releases the file and keeps it.
  std::string path;
  ~TScopedFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// A document that is no object, a missing member and a member of another type all give "", so
// callers cannot tell them from a member that is really empty.
std::string Text(const Json& doc, const char* name) {
  auto it = doc.is_object() ? doc.find(name) : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON boolean true counts: a missing member, the number 1 or the string "true" is a
// failure.
bool IsSuccess(const Json& doc) {
  auto it = doc.is_object() ? doc.find("success") : doc.end();
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// Accepts both letter cases, so a caller that compares hashes has to bring them to one case first.
// The cast to unsigned char is needed because isxdigit is undefined for negative char values.
bool IsHexSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

// The file's SHA-256, "" when unreadable.
std::string FileSha256(const std::string& path) { return HashFile(path, hfSha256); }

// Copies a file under a temporary name in the target's folder, then links it to
// the target name, which fails when that name exists: never an overwrite, never
// a partial file under the final name.
bool CopyNoOverwrite(const std::string& from, const std::string& to) {
  // The temporary name sits in the target's own folder because a hard link cannot cross file
  // systems.
  const std::string temp =
      JoinPath({fs::path(to).parent_path().string(), fs::path(UniqueTempFileName(".tmp", ".", false)).filename().string()});
  // Removes the temporary name on success as well: the content then lives on through the second
  // link, the target name.
  TScopedFile scratch{temp};
  std::error_code ec;
  if (!fs::copy_file(from, temp, fs::copy_options::none, ec) || ec) return false;
  fs::create_hard_link(temp, to, ec);
  return !ec;
}

}  // namespace

// ---- The verified hash list ----------------------------------------------------------

Json PZarnGet::CheckServerExeHashes() {
  // The list is fetched and verified once per object. Only a list that passed the check below is
  // ever stored, so a failure is tried afresh on the next call.
  if (serverExeHashes_) return *serverExeHashes_;
  Json answer;
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  if (!server->JsonGetDV(answer, api::kHashJsonContent) || !IsSuccess(answer))
    throw EZarnException(FormatStr("Zarnserver access error %", "for " + std::string(api::kHashJsonContent)));
  // IsSuccess has shown that the answer is an object, which value() requires. A missing result
  // becomes null and fails the is_object test below.
  const Json result = answer.value("result", Json());
  std::string reason;
  bool ok = false;
  const std::string pem = CodeSigningJynPEM();
  if (pem.empty()) {
    // Without the maker's certificate nothing is trusted.
    reason = "no code signing certificate is built in";
  } else {
    // An exception from the checker becomes the reason text, so a broken certificate or signature
    // ends in the same EZarnBadSignature as a plain refusal.
    try {
      // Of these names, the build later looks up zarnsetup.exe and zarndeploy.exe through
      // ListedHash.
      const TStringArray required = {"pelx64.exe", "zarndeploy.exe", "pelx32.exe", "zarnsetup.exe"};
      ok = result.is_object() && TZarnSignatureChecker::CreateFromPEM(pem)->VerifyJson(result, reason, 0, &required, true);
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (!ok)
    throw EZarnBadSignature(FormatStr(
        "Checking hashes of executables on server (zarnbinaries.sha256) against Brenvale IT certificate has failed: %.",
        reason));
  serverExeHashes_ = result;
  return result;
}

namespace {

// The listed hash of a program: nothing is downloaded without one.
std::string ListedHash(const Json& list, const char* name) {
  // A name absent from the list reads as "" and fails the length test, so it raises the same error
  // as a malformed hash. The result is in lower case, which the comparison with the cached
  // zarndeploy.exe relies on.
  std::string hash = Text(list, name);
  if (!IsHexSha256(hash)) throw EZarnException(FormatStr("Invalid hash for % in the verified hash list", name));
  return LowerCase(hash);
}

// zarn/zarnagent/<name> into the folder, checked against the listed hash.
std::string DownloadProgram(IZarnServer& server, const std::string& name, const std::string& folder,
                            const std::string& hash) {
  try {
    return server.Wget("zarn/zarnagent/" + name, {}, folder, hash);
  } catch (...) {
    // A download that failed its hash is not resumed.
    std::error_code gone;
    // Any failure drops the partial file, a broken connection included, so the next attempt starts
    // from the beginning. The error code keeps a failed removal from replacing the exception being
    // rethrown.
    fs::remove(JoinPath({folder, name + ".part"}), gone);
    throw;
  }
}

}  // namespace

// ---- The installer -------------------------------------------------------------------

std::string PZarnGet::BuildAgentSetup(const std::string& configName, const std::string& jsonText) {
  const std::string folder = JoinPath({GetRepo()->GetLocalRootPath(), "zarnagent"});
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error of create_directories is not looked at; this test decides, and a folder that already
  // existed passes it.
  if (!platform::IsFolder(folder)) throw EZarnException(FormatStr("Unable to create folder %", folder));
  std::optional<Json> config = TryParseJson(jsonText);
  if (!config || !config->is_object()) throw EZarnException("Config data is not valid json data object.");
  // The hash covers the "content" string alone, so adding it to the object as "hash" does not
  // alter what it was computed from. That lets the read-back below recompute it from the embedded
  // text.
  const std::string hash = Sha256Hex(Text(*config, "content"));
  (*config)["hash"] = hash;
  // The server and the installer both receive this same text, an array holding the one
  // configuration object.
  const std::string embedded = "[" + config->dump() + "]";

  EnsureServerAuthenticated();
  StartTimer();
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  // The configuration is saved before the set-up program is downloaded, so a failure further down
  // leaves it on the server.
  const std::string reply = server->JsonPostText(api::kAddConfigurations, {"set_zarnagent", configName}, embedded);
  std::optional<Json> saved = TryParseJson(reply);
  // A reply that is not JSON is shown whole in the error, as there is no "msg" to take from it.
  if (!saved || !IsSuccess(*saved))
    throw EZarnException(FormatStr("Error saving % config to server: %", configName, saved ? Text(*saved, "msg") : reply));

  const std::string setupHash = ListedHash(CheckServerExeHashes(), "zarnsetup.exe");
  const std::string setup = DownloadProgram(*server, "zarnsetup.exe", folder, setupHash);
  const std::string version = platform::PEFileVersionText(setup);
  const std::string own = GetFileVersion("");
  // An older set-up program is only logged; the build goes on with it.
  if (CompareVersion(version, own) < 0)
    SynLog(sllWarning, FormatStr("Setup exe version % is lower than current zarn-get version %", version, own));

  // Version, configuration name and content hash are all in the name: version 2.5.0 with
  // configuration site1 gives zarnsetup-2.5.0_site1_<hash>.exe. A changed content therefore gets a
  // file of its own.
  const std::string installer = JoinPath({folder, FormatStr("zarnsetup-%_%_%.exe", version, configName, hash)});
  StuffExeFile(setup, installer, EscapeStuff(embedded));
  // From here until the path is cleared, an exception deletes the installer, so one whose embedded
  // text did not read back correctly is not left in the folder.
  TScopedFile unchecked{installer};
  std::optional<std::string> back = ReadExeStuff(installer);
  std::string text = back ? UnescapeStuff(*back) : std::string();
  // Strips the array brackets again, "[{...}]" to "{...}". The size test keeps the subtraction
  // from wrapping on a short text. Missing or unreadable data ends as an empty hash, which never
  // equals the expected one.
  std::optional<Json> read = text.size() >= 2 ? TryParseJson(text.substr(1, text.size() - 2)) : std::nullopt;
  const std::string actual = read ? Sha256Hex(Text(*read, "content")) : std::string();
  if (actual != hash)
    throw EZarnException(FormatStr("Unexpected embedded data hash mismatch: expected %, actual %", hash, actual));
  unchecked.path.clear();
  return installer;
}

// ---- The upgrade package ---------------------------------------------------------------

std::string PZarnGet::BuildUpgradePackage(const std::string& packageName, const std::string& version,
                                          const std::string& maturity, const std::string& installer,
                                          const std::string& tempFolder) {
  StartTimer();
  const TZarnSettings& s = ZarnSettings();
  // Tested before anything is copied or downloaded, since the package is signed at the end.
  if (!platform::IsRegularFile(s.ZarnPersonalCertificatePath))
    throw EZarnException("ERROR Personal Certificate " + s.ZarnPersonalCertificatePath +
                         " not defined or not found in " + s.GetIniFilename());
  std::string temp = tempFolder;
  if (!temp.empty() && (temp.back() == '/' || temp.back() == '\\')) temp.pop_back();
  const std::string folder = JoinPath({temp, "zarnupgrade"});
  const std::string templateFolder = JoinPath({ZarnBaseDir(), "templates", "zarnupgrade"});
  if (!platform::IsFolder(templateFolder))
    throw EZarnException(FormatStr("Template folder % does not exist", templateFolder));
  std::error_code ec;
  // Without an overwrite option, a file already present under the same name in the target makes
  // the copy fail.
  fs::copy(templateFolder, folder, fs::copy_options::recursive, ec);
  if (ec) throw EZarnException(FormatStr("Unable to copy % to %: %", templateFolder, folder, ec.message()));
  const std::string patchs = JoinPath({folder, "patchs"});
  // An error here is not examined; it surfaces when zarndeploy.exe is copied into this folder.
  fs::create_directories(patchs, ec);

  const std::string deployHash = ListedHash(CheckServerExeHashes(), "zarndeploy.exe");
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  const std::string cacheFolder = JoinPath({server->GetRepo()->GetLocalRootPath(), "zarnagent"});
  fs::create_directories(cacheFolder, ec);
  std::string deploy = JoinPath({cacheFolder, "zarndeploy.exe"});
  // A cached copy is used only when its hash matches the verified list. An unreadable file hashes
  // to "" and so is downloaded again, as is one from another release.
  if (!platform::IsRegularFile(deploy) || LowerCase(FileSha256(deploy)) != deployHash)
    deploy = DownloadProgram(*server, "zarndeploy.exe", cacheFolder, deployHash);

  const std::string deployCopy = JoinPath({patchs, "zarndeploy.exe"});
  fs::copy_file(deploy, deployCopy, fs::copy_options::overwrite_existing, ec);
  if (ec) throw EZarnException(FormatStr("Unable to copy % to %: %", deploy, deployCopy, ec.message()));
  const std::string installerCopy = JoinPath({folder, FileName(installer)});
  // The installer may already lie in the build folder, and copy_file reports an error when source
  // and target are the same file. Paths that differ only in letter case count as the same.
  if (LowerCase(installerCopy) != LowerCase(installer)) {
    fs::copy_file(installer, installerCopy, fs::copy_options::overwrite_existing, ec);
    if (ec) throw EZarnException(FormatStr("Unable to copy % to %: %", installer, installerCopy, ec.message()));
  }
  // One line with the hash, a space and the file name. It is written before the package is created
  // from the folder and signed, so the folder is complete by then.
  StringToFile(JoinPath({folder, "zarnagent.sha256"}), FileSha256(installerCopy) + " " + FileName(installerCopy));

  IZarnPackagePtr package = TZarnPackage::CreateFromPath(folder);
  package->SetAttributeString("package", packageName);
  package->SetAttributeString("version", version);
  package->SetAttributeString("forced_install_on", DateTimeToIsoStr(NowLocal()));
  package->SetAttributeString("maturity", maturity);
  package->SignPackage(*GetSigner());

  const std::string deployVersion = platform::PEFileVersionText(deployCopy);
  const std::string setupVersion = platform::PEFileVersionText(installerCopy);
  // The versions are compared as text, so 2.5 and 2.5.0 do not match although they may rank as
  // equal.
  if (deployVersion != setupVersion)
    throw EZarnException(FormatStr("zarndeploy.exe version % is not matching zarnsetup.exe %", deployVersion, setupVersion));
  const std::string file = package->BuildPackage(GetOptionValue("target_dir"));
  // An empty result means that no package file came out of the build.
  return platform::IsRegularFile(file) ? file : std::string();
}

// The release number counts packages of one agent version. For agent 2.5.0, a latest package
// 2.5.0-3 gives 2.5.0-4, and a plain 2.5.0 gives 2.5.0-1. With no package yet, or a latest one of
// another agent version, the count starts at 2.5.0-0.
std::string PZarnGet::GetNextUpgradePackageVersion(const std::string& packageName, const std::string& agentVersion) {
  std::string name = packageName.empty() ? ZarnSettings().DefaultPackagePrefix + "-zarnupgrade" : packageName;
  std::optional<Json> entry = GetZarnServer()->GetRepo()->GetLatestPackageDV(name, nullptr);
  if (!entry) return agentVersion + "-0";
  const std::string version = Text(*entry, "version");
  const size_t dash = version.find('-');
  // Without a dash the position is npos, and substr then returns the whole version.
  if (version.substr(0, dash) != agentVersion) return agentVersion + "-0";
  // A release part that is missing or no number counts as 0.
  int64_t release = 0;
  if (dash != std::string::npos) {
    const std::string part = version.substr(dash + 1);
    // Digits only and at most nine of them, so stoll can neither throw nor overflow.
    if (!part.empty() && part.size() < 10 && part.find_first_not_of("0123456789") == std::string::npos)
      release = std::stoll(part);
  }
  return agentVersion + "-" + std::to_string(release + 1);
}

// ---- Deployment -------------------------------------------------------------------------

void PZarnGet::UploadFiles(const std::string& file) {
  EnsureServerAuthenticated();
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  PrintFmt("Uploading % to zarnserver %", {file, server->GetZarnServerURL()});
  const std::string name = FileName(file);
  Json answer = server->PostFiles(api::kUploadPackages, {"filenames", name}, {name}, {file});
  // Stored before the success test, so the result also holds the server's answer to a refused
  // upload.
  Result["result"]["upload_zarnupgrade"] = answer;
  if (!IsSuccess(answer)) throw EZarnException(FormatStr("ERROR uploading %: %", file, Text(answer, "msg")));
  PrintFmt("OK : %", {Text(answer, "msg")});
}

// The index is rebuilt by the Python hook; without one installed this raises the not-implemented
// error.
Json PZarnGet::UpdateLocalRepoIndex(const std::string& folder) {
  StartTimer();
  auto& hooks = ZarnGetHooks();
  if (!hooks.CallPythonObject) RaiseNotImplemented();
  return hooks.CallPythonObject(*this, "zarnpackage.ZarnLocalRepo", folder, "update_packages_index");
}

namespace {

// The repository folder of a management server installed on this host.
std::string LocalServerRepositoryDir() {
  // A zarn_folder set in the server's own ini file wins over the default place below the base
  // folder.
  const std::string base = ZarnBaseDir();
  std::string folder = IniReadString(JoinPath({base, "conf", "zarnserver.ini"}), "main", "zarn_folder", "");
  return folder.empty() ? JoinPath({base, "zarnserver", "repository", "zarn"}) : folder;
}

// The configuration's name from the options; "default" for the tool's own files.
std::string AgentConfigName() {
  // An explicit config-name is returned as given, ahead of anything derived from the config
  // option.
  std::string name = GetCmdParamEx("config-name", '\0');
  if (!name.empty()) return name;
  const std::string config = GetCmdParamEx("config", 'c');
  if (config.empty() || config == "zarnconsole") return "default";
  std::string full = config;
  // A bare name means a file in the user's zarnconsole folder. So "site1" becomes
  // .../zarnconsole/site1.ini and yields "site1", while "zarnconsole.ini" resolves to the tool's
  // own file and yields "default".
  if (full.find('/') == std::string::npos) full = JoinPath({GetLocalAppDataDir(), "zarnconsole", full});
  if (fs::path(full).extension() != ".ini") full += ".ini";
  if (full == JoinPath({ZarnBaseDir(), "zarn-get.ini"}) ||
      full == JoinPath({GetLocalAppDataDir(), "zarnconsole", "zarnconsole.ini"}))
    return "default";
  name = fs::path(config).stem().string();
  return name.empty() ? "default" : name;
}

}  // namespace

void PZarnGet::DoBuildZarnAgent() {
  // Holds the build folder of the upgrade package and is removed on every way out, the early
  // returns and exceptions included.
  TScopedFolder temp{UniqueTempDir("", "", false)};
  const std::string configName = AgentConfigName();
  // The name goes into a file name and a request.
  if (!IsSafeFileName(configName)) throw EZarnException(FormatStr("Unsafe config name %", configName));
  const std::string jsonText = DoGetJsonConfig(configName);
  std::optional<Json> config = TryParseJson(jsonText);
  Print("--- Embedded json configuration ----");
  // Unparsable text is described as an empty configuration here; BuildAgentSetup then rejects it
  // with an exception.
  Print(DescribeJsonConfig(config ? Text(*config, "content") : std::string()));
  Print("------------------------------------");
  // Makes sure of an object, because indexing another JSON type by name would throw.
  if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
  Result["result"]["embedded_config"] = config ? *config : Json();

  // The installer has to come first: its file version determines the version of the upgrade
  // package, which in turn contains it.
  const std::string installer = BuildAgentSetup(configName, jsonText);
  Result["result"]["zarnagent_filename"] = installer;
  const TZarnSettings& s = ZarnSettings();
  const std::string maturity = GetCmdParamEx("maturity", '\0', s.DefaultMaturity);
  const std::string agentVersion = platform::PEFileVersionText(installer);
  const std::string packageName = s.DefaultPackagePrefix + "-zarnupgrade";
  const std::string version = GetNextUpgradePackageVersion(packageName, agentVersion);
  const std::string package = BuildUpgradePackage(packageName, version, maturity, installer, temp.path);
  Result["result"]["zarnupgrade_filename"] = package;

  // Either spelling of the option selects the local repository. Otherwise only the upgrade package
  // is uploaded, as it already carries the installer.
  if (!HasOption("DeployZarnAgentLocally") && !HasOption("deploy_zarn_agent_locally")) {
    Print("Building zarnupgrade package");
    Print("Uploading customized zarnagent.exe installer");
    UploadFiles(package);
    Result["result"]["zarnupgrade_filename"] = package;
    return;
  }
  const std::string repository = LocalServerRepositoryDir();
  if (!platform::IsFolder(repository))
    throw EZarnException(FormatStr("Local repository % does not exist", repository));
  const std::string agentTarget = JoinPath({repository, FileName(installer)});
  // Since the name carries the version and the content hash, an installer already there from an
  // identical build ends the command here, with an exit code and not an exception.
  if (!CopyNoOverwrite(installer, agentTarget)) {
    Print("Fails to copy zarnagent to repository location");
    SetExitCode(ecUnableToCopyAgent);
    return;
  }
  Print("zarnagent copied to: " + agentTarget);
  const std::string packageTarget = JoinPath({repository, FileName(package)});
  // On failure the installer copied just before stays in the repository, and the index is not
  // updated.
  if (!CopyNoOverwrite(package, packageTarget)) {
    Print("Fails to copy zarnagent to repository location " + packageTarget);
    SetExitCode(ecUnableToCopyAgent);
    return;
  }
  Print("zarnupgrade package copied to repository: " + package);
  // Runs after both copies, so that the scan finds the new package in place.
  UpdateLocalRepoIndex(repository);
  Print("local repository packages scan: OK");
}

}  // namespace zarn
