// Repository commands of zarn-get: the tool's repository client, the package
// request of the command-line options and the lookups on the main repository
// (rsearch, search-package, show-package, download-package, edit-package, edit).
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli/zarnget.h"
#include "connections/http_url.h"
#include "connections/uzarnserverconnection.h"
#include "core/jynstrings.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "packages/dev_environment.h"
#include "packages/uZarnRepo.h"
#include "packages/uzarnpackage.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/wmi.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// The cast is needed because isxdigit is undefined for negative values, which a plain char can
// hold.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// 8-4-4-4-12 hexadecimal digits, either case.
bool IsBareUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

TStringArray CommaList(const std::string& text) { return StrSplit(text, ",", true); }

// The host's Windows version "major.minor.build" from the registry, else the
// version the Windows table takes by default.
std::string RunningWindowsVersion() {
  using platform::RegHive;
  // Windows has the major and minor number values only since Windows 10, so older hosts end at the
  // default below.
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  try {
    // Gives integers and strings alike as text, because the registry stores the major and minor
    // numbers as integers but the build as a string: 10, 0 and "22631" become "10.0.22631".
    auto number = [&](const char* name) -> std::string {
      std::optional<platform::RegValue> v = platform::RegReadValue(RegHive::LocalMachine, key, name);
      if (!v) return "";
      if (const int64_t* i = std::get_if<int64_t>(&*v)) return std::to_string(*i);
      if (const std::string* s = std::get_if<std::string>(&*v)) return *s;
      return "";
    };
    const std::string major = number("CurrentMajorVersionNumber"), minor = number("CurrentMinorVersionNumber"),
                      build = number("CurrentBuildNumber");
    // All three parts are required; a partial version is dropped in favour of the default.
    if (!major.empty() && !minor.empty() && !build.empty()) return major + "." + minor + "." + build;
  } catch (const std::exception&) {
    // An unreadable registry is a default host.
  }
  return "10.0.19045";
}

// A failed or empty WMI query counts as not 64-bit, so the request then asks for x86 packages.
bool Is64BitOs() {
  nlohmann::ordered_json os;
  if (!platform::WmiClassInstances("root\\cimv2", "Win32_OperatingSystem", os) || !os.is_array() || os.empty())
    return false;
  // os is not const, so a missing key yields null here, which the string test below turns into
  // false.
  const auto& arch = os[0]["OSArchitecture"];
  if (!arch.is_string()) return false;
  const std::string a = arch.get<std::string>();
  return a == "x86_64" || a == "aarch64" || a.find("64-bit") != std::string::npos || a == "AMD64";
}

void GetHostCapabilities(TPackageRequest& request) {
  request.Architectures = {Is64BitOs() ? "x64" : "x86"};
  request.AddOsCondition("windows", RunningWindowsVersion());
  request.Maturities = ZarnSettings().Maturities;
  request.Locales = ZarnSettings().Locales;
}

// Gives "" for an entry that is not an object or has no date as text, which the sort in
// NewestPackageEntry puts last.
std::string SignatureDate(const Json& entry) {
  auto it = entry.is_object() ? entry.find("signature_date") : entry.end();
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsPackageFile(const std::string& item) {
  const std::string lower = LowerCase(item);
  // The length test guards the subtraction, which would wrap around for names under five
  // characters. The suffix is compared in lower case, so "TOOL.ZARN" is accepted.
  return platform::IsRegularFile(item) && lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".zarn") == 0;
}

// The full path without a trailing separator.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  // Relative paths are resolved against the current folder and "a/../b/" is reduced to "b"; if
  // that fails, the path is used as given. The loop below leaves a lone "/" intact.
  std::string full = fs::absolute(path, ec).lexically_normal().string();
  if (ec) full = path;
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

}  // namespace

// ---- The repository client ---------------------------------------------------------

std::shared_ptr<IZarnRepo> PZarnGet::GetRepo() {
  // The server connection's repository is preferred. Without a connection, or when it has no
  // repository, a client is built from the settings once and kept in repo_.
  const TZarnSettings& s = ZarnSettings();
  if (server_) {
    std::shared_ptr<IZarnRepo> repo = server_->GetRepo();
    // The connection's repository reads repo_url from the file: the option wins.
    if (repo && HasOption('r', "repo_url") && !s.RepoUrl.empty() && repo->GetRepoURL() != s.RepoUrl)
      repo->SetRepoURL(s.RepoUrl);
    if (repo) return repo;
  }
  if (repo_) return repo_;
  std::shared_ptr<TZarnRepo> repo = TZarnRepo::Create();
  repo->SetSession(GetServerSession());
  // Loaded before the settings are applied, so that the non-empty ones below replace what the ini
  // file gave.
  repo->LoadFromIniFile(s.GetIniFilename(), "global", true);
  THttpUrl url;
  if (!s.RepoUrl.empty()) {
    repo->SetRepoURL(s.RepoUrl);
  } else if (repo->GetRepoURL().empty() && !s.ZarnServer.empty() && ParseHttpUrl(s.ZarnServer, url) &&
             url.path != "zarn") {
    std::string server = s.ZarnServer;
    while (!server.empty() && server.back() == '/') server.pop_back();
    repo->SetRepoURL(server + "/zarn");
  }
  if (s.UseProxyForRepo && !s.HttpProxy.empty()) repo->SetHttpProxy(s.HttpProxy);
  if (!s.VerifyCert.empty()) repo->SetServerCABundle(s.VerifyCert);
  if (!s.ZarnClientCertFilename.empty()) repo->SetClientCertificatePath(s.ZarnClientCertFilename);
  if (!s.ZarnClientKeyFilename.empty()) repo->SetClientPrivateKeyPath(s.ZarnClientKeyFilename);
  ConfigureServerConnection(*repo);
  // Stored only once fully configured, so an exception on the way does not leave a half-configured
  // client for the next call.
  repo_ = repo;
  return repo_;
}

bool PZarnGet::RepoNeedsLogin() {
  // A client certificate makes the login unnecessary unless a login method is asked for
  // explicitly.
  if (!GetRepo()->GetClientCertificatePath().empty() && GetOptionValue("login_method").empty()) return false;
  const TZarnSettings& s = ZarnSettings();
  THttpUrl repo, server;
  if (!ParseHttpUrl(s.RepoUrl, repo) || repo.scheme == "file" || repo.host.empty()) return false;
  if (!ParseHttpUrl(s.ZarnServer, server) || server.host.empty()) return false;
  // Server credentials are only of use to a repository on the server's own host; a repository
  // elsewhere gets no login.
  return repo.host == server.host;
}

void PZarnGet::GetPackageRequestFromOptions(TPackageRequest& request, const std::string* packageText) {
  request.Clear();
  if (packageText && !packageText->empty()) {
    const std::string& text = *packageText;
    // Text in braces is taken as a UUID without a check of its digits; text without them must have
    // the exact UUID form, and anything else is parsed as a package request.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') request.PackageUUID = text.substr(1, text.size() - 2);
    else if (IsBareUuid(text)) request.PackageUUID = text;
    else request.Parse(text);
  }
  // Must come before the options below: architecture, locale and maturity then replace the host's
  // values, while target_os adds its conditions to the host's own.
  if (HasOption("this")) GetHostCapabilities(request);
  if (HasOption("target_os")) {
    // One version serves each listed system: "windows,linux" gives two conditions with the same
    // version.
    const std::string version = GetOptionValue("os_version");
    for (const std::string& name : CommaList(GetOptionValue("target_os")))
      if (!name.empty()) request.AddOsCondition(name, version);
  }
  if (HasOption("architecture")) request.Architectures = CommaList(GetOptionValue("architecture"));
  if (HasOption("locale")) request.Locales = CommaList(GetOptionValue("locale"));
  if (HasOption("maturity")) request.Maturities = CommaList(GetOptionValue("maturity"));
}

void PZarnGet::LoginForRepoIfNeeded() {
  // Whether a login is needed is worked out once per run, but the authentication call is made each
  // time, ahead of the repository query that depends on it.
  if (!repoLoginChecked_) {
    repoLoginChecked_ = true;
    repoNeedsLogin_ = RepoNeedsLogin();
  }
  if (repoNeedsLogin_) EnsureServerAuthenticated();
}

std::optional<Json> PZarnGet::NewestPackageEntry(const std::string& packageText) {
  TPackageRequest request;
  GetPackageRequestFromOptions(request, &packageText);
  LoginForRepoIfNeeded();
  Json matches = Json::array();
  GetRepo()->FillMatchingPackagesDV(&request, matches);
  if (!matches.is_array() || matches.empty()) return std::nullopt;
  // Pointers are sorted instead of the documents, which avoids moving large entries; they point
  // into matches, which must not change until the return.
  std::vector<const Json*> order;
  for (const Json& m : matches) order.push_back(&m);
  // Text order of the dates; an entry without one comes last.
  std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
    const std::string da = SignatureDate(*a), db = SignatureDate(*b);
    // When just one date is missing, the entry that has a date goes first. Equal dates keep the
    // repository's order, since the sort is stable.
    if (da.empty() != db.empty()) return db.empty();
    return da > db;
  });
  // Returns a copy, as matches ends with this call.
  return *order.front();
}

// ---- Search --------------------------------------------------------------------------

void PZarnGet::DoSearchPackage() {
  TPackageRequest request;
  // No package text is given: the arguments are search words, and only the options shape the
  // request.
  GetPackageRequestFromOptions(request, nullptr);
  LoginForRepoIfNeeded();
  std::shared_ptr<IZarnRepo> repo = GetRepo();
  const bool obsolete = HasOption("obsolete");
  Json found = repo->SearchPackages(StrJoin(" ", Args), HasOption("use_regexp"), {}, &request, {},
                                    HasOption("newest"), obsolete, obsolete);
  Json keywords = Json::array();
  for (const std::string& a : Args) keywords.push_back(a);
  Json repoDoc = repo->AsJson();
  // Only the copy placed in the result is changed; the repository keeps the address it connects
  // with.
  if (repoDoc.is_object() && repoDoc.contains("repo_url") && repoDoc["repo_url"].is_string())
    repoDoc["repo_url"] = UrlForDisplay(repoDoc["repo_url"].get<std::string>());
  Result["result"] = std::move(found);
  Result["request"] = request.AsJson();
  Result["keywords"] = std::move(keywords);
  Result["repo"] = std::move(repoDoc);
}

void PZarnGet::DoRSearch() { DoSearchPackage(); }

// ---- Show and download ---------------------------------------------------------------

void PZarnGet::DoShowPackage() {
  if (Args.empty()) {
    Print("Missing package filename or package name");
    SetExitCode(ecMissingPackageFilename);
    return;
  }
  // Local package folders and files are read directly; any other argument is looked up in the
  // repository, which may need a login.
  for (const std::string& item : ExpandFileMasks(Args)) {
    std::optional<Json> value;
    if ((platform::IsFolder(item) && IsPackageDir(item)) || IsPackageFile(item))
      value = TZarnPackage::CreateFromPath(item)->AttributesDoc();
    else
      value = NewestPackageEntry(item);
    // An argument that yields nothing is passed over without a message, and "result" stays absent
    // when none yields anything.
    if (!value || value->is_null() || (value->is_object() && value->empty())) continue;
    if (!Result.contains("result") || !Result["result"].is_array()) Result["result"] = Json::array();
    Result["result"].push_back(std::move(*value));
  }
}

std::string PZarnGet::DownloadPackageEntry(const Json& entry) {
  PrintFmt("Downloading %", {entry.value("filename", std::string())});
  std::string localFile;
  GetRepo()->DownloadPackageDV(entry, localFile);
  return localFile;
}

void PZarnGet::DoDownloadPackage() {
  if (Args.empty()) {
    Print("Missing package filenames");
    SetExitCode(ecMissingPackageFilename);
    return;
  }
  for (const std::string& item : ExpandFileMasks(Args)) {
    std::optional<Json> entry = NewestPackageEntry(item);
    // Ends the command at the first argument without a match, so later ones are not downloaded.
    if (!entry) throw EZarnException(FormatStr("No package found for %", item));
    const std::string localFile = DownloadPackageEntry(*entry);
    if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
    // Keyed by the argument as it stands after mask expansion, not by the package's file name.
    Result["result"][item] = localFile;
    PrintFmt("%", {localFile});
  }
}

// ---- Edit ------------------------------------------------------------------------------

void PZarnGet::DoEditPackage() {
  if (Args.empty()) {
    Print("Missing package filenames");
    SetExitCode(ecMissingPackageFilename);
    return;
  }
  for (const std::string& item : ExpandFileMasks(Args)) {
    std::string source, devFolder;
    // A package folder is edited in place. Otherwise a local file, whatever its suffix, comes
    // before a repository lookup, and both are unpacked into a development folder first.
    if (platform::IsFolder(item) && IsPackageDir(item)) {
      source = devFolder = FullPath(item);
    } else {
      if (platform::IsRegularFile(item)) {
        source = item;
      } else if (std::optional<Json> entry = NewestPackageEntry(item)) {
        source = DownloadPackageEntry(*entry);
      }
      // source is still empty when neither a file nor a repository entry was found; devFolder then
      // stays empty and the message below is printed.
      if (!source.empty()) {
        source = FullPath(source);
        devFolder = CheckAndUnzipPackageForEdit(source, HasOption("skip_package_check"));
      }
    }
    // Checked again because the folder may come from unpacking. A failed argument only prints a
    // message, and the loop goes on with the next.
    if (!devFolder.empty() && IsPackageDir(devFolder)) {
      if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
      Result["result"][source] = devFolder;
      // The project files are written before the editor is started, so that it finds them when it
      // opens the folder.
      CreatePyScripterProject(devFolder);
      CreateVSCodeConfig(devFolder);
      EditZarnSources(devFolder, ZarnSettings().EditorForPackages);
    } else {
      PrintFmt("Package not found or not a valid package: %", {item});
    }
  }
}

void PZarnGet::DoEdit() { DoEditPackage(); }

}  // namespace zarn
