// TZarnRepo: settings, ini and JSON forms, credentials, signers store.
#include "packages/uZarnRepo.h"

#include <openssl/evp.h>

#include <filesystem>

#include "core/format_str.h"
#include "core/jyninifiles.h"
#include "core/jynlogging.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/user_data_protect.h"

namespace zarn {

namespace {

// md is sized for the largest digest OpenSSL supports. For SHA-256 len comes back as 32, so just
// those bytes go into the hex text.
std::string HexSha256(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

// Ties protected passwords to the account: the hash of the current user and domain goes into both
// Encrypt and Decrypt. Changing how it is computed would put the two out of step for passwords
// already stored in ini files.
std::string UserSecretPurpose() { return HexSha256(GetUserAtDomain()); }

std::string Encrypt(const std::string& plain) { return platform::ProtectUserData(plain, UserSecretPurpose()); }

// Empty means that no password is stored and comes back as empty without a call to the platform. A
// platform failure is rethrown as EZarnException, which can therefore leave GetProxyPassword and
// GetClientPassword.
std::string Decrypt(const std::string& stored) {
  if (stored.empty()) return "";
  try {
    return platform::UnprotectUserData(stored, UserSecretPurpose());
  } catch (const std::exception& e) {
    throw EZarnException(std::string("Unable to decrypt the stored password: ") + e.what());
  }
}

// The folder part of a derived cache name must be a plain relative path.
bool SafeRelativeFolder(const std::string& name) {
  // The colon counts as a separator here, so a name such as "c:x" has the folder part "c:" and is
  // refused by the colon test below. A name with none of the three characters has no folder part
  // and passes.
  size_t last = name.find_last_of("\\/:");
  if (last == std::string::npos) return true;
  std::string folder = name.substr(0, last + 1);
  if (folder[0] == '/' || folder[0] == '\\' || folder.find(':') != std::string::npos ||
      folder.find("\\\\") != std::string::npos)
    return false;
  // Backslashes become slashes first, so both spellings are split alike: the folder "a\..\" gives
  // a part ".." and is refused, while "a..b\" passes because a whole part must equal "..".
  for (const auto& part : StrSplit(ReplaceChar(folder, '\\', '/'), "/"))
    if (part == "..") return false;
  return true;
}

}  // namespace

// Cuts the user information out of a URL before it is shown: what follows the "://" changes from
// "user:pw@srv/p" to "srv/p". Text without a scheme is returned as it is.
std::string UrlForDisplay(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  // The host part ends at the first slash, question mark or hash, so an "@" later in the path or
  // query is not taken for the end of the user information.
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  // Searching backwards finds the last "@" of the host part, so a password that itself holds an
  // "@" is removed whole: "u:a@b@srv" leaves "srv".
  size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

std::shared_ptr<TZarnRepo> TZarnRepo::Create(const std::string& repoUrl, bool keepUntrustedPackages) {
  return std::make_shared<TZarnRepo>(repoUrl, keepUntrustedPackages);
}

TZarnRepo::TZarnRepo(const std::string& repoUrl, bool keepUntrustedPackages)
    : keepUntrustedPackages_(keepUntrustedPackages) {
  // SetRepoURL also marks the object as modified. A repo just built has nothing to save, so the
  // flag is put back to false, and that must come after this call.
  SetRepoURL(repoUrl);
  modified_ = false;
}

TZarnRepo::~TZarnRepo() {
  // A destructor must not throw: every failure here is only logged.
  try {
    PurgeObsoletePackageFiles();
  } catch (const std::exception& e) {
    SynLog(sllError, std::string("PurgeObsoletePackageFiles: ") + e.what());
  } catch (...) {
  }
}

// ---- IZarnHttpContext

std::string TZarnRepo::GetClientCertificatePath() { return clientCertificatePath_; }
std::string TZarnRepo::GetClientPrivateKeyPath() { return clientPrivateKeyPath_; }
// Returns the proxy as last settled. When a callback picks the proxy, GetRepoURL or GetBaseUrl has
// to run first for its choice to show here.
std::string TZarnRepo::GetHttpProxy() { return httpProxy_; }
THttpAuthorizeCallback TZarnRepo::GetOnAuthorize() { return onAuthorize_; }
TPasswordCallback TZarnRepo::GetOnGetPrivateKeyPassword() { return onGetPrivateKeyPassword_; }
TBadKeyPasswordCallback TZarnRepo::GetOnInvalidPrivateKeyPassword() { return onInvalidPrivateKeyPassword_; }
TProxyRefusedCallback TZarnRepo::GetOnProxyRefused() { return onProxyRefused_; }
std::string TZarnRepo::GetServerCABundle() { return serverCABundle_; }
std::shared_ptr<IZarnSession> TZarnRepo::GetSession() { return session_; }
int32_t TZarnRepo::GetDefaultTimeOutMS() { return defaultTimeOutMS_; }
std::string TZarnRepo::GetSpnDomain() { return spnDomain_; }
// Goes through GetRepoURL, so asking for the base URL runs the OnGetRepoURL callback when one is
// set, and refreshes httpProxy_ as a side effect.
std::string TZarnRepo::GetBaseUrl() { return GetRepoURL(); }

// Builds the name under which the session keeps the token: the hash of scheme, server and port,
// then the session user. The URL's path is left out, so repos on one server share the token of the
// same user. An empty result means there is no key: no session, no session user, or a URL that
// ParseUrlParts refuses.
std::string TZarnRepo::TokenKey() {
  if (!session_ || session_->GetSessionUser().empty()) return "";
  TUrlParts p;
  if (!ParseUrlParts(GetRepoURL(), p)) return "";
  // The colon is added only together with a port, so "srv" and "srv:8443" hash to different keys.
  std::string root = p.scheme + "://" + p.server + (p.port.empty() ? "" : ":" + p.port);
  return FormatStr("token_%_%", HexSha256(root), session_->GetSessionUser());
}

std::string TZarnRepo::GetToken() {
  std::string key = TokenKey(), value;
  // TokenKey gives a key only when session_ is set, so testing the key first keeps the call on the
  // right from meeting a null session.
  if (key.empty() || !session_->GetPassword(key, value)) return "";
  return value;
}

// An empty value removes the stored token instead of storing an empty one. Without a key the call
// does nothing, so a token given before the session has a user is not kept.
void TZarnRepo::SetToken(const std::string& value) {
  std::string key = TokenKey();
  if (key.empty()) return;
  if (value.empty()) session_->RemovePassword(key);
  else session_->SetPassword(key, value);
}

// Shared by the text setters. Setting the value a field already has touches neither the modified
// flag nor the cache; clearCache says whether a real change must also call ClearCache.
void TZarnRepo::ChangeText(std::string& field, const std::string& value, bool clearCache) {
  if (field == value) return;
  field = value;
  modified_ = true;
  if (clearCache) ClearCache();
}

void TZarnRepo::SetClientCertificatePath(const std::string& v) { ChangeText(clientCertificatePath_, v, false); }
void TZarnRepo::SetClientPrivateKeyPath(const std::string& v) { ChangeText(clientPrivateKeyPath_, v, true); }
// configuredProxy_ keeps the setting itself, while httpProxy_ is the one in use: GetRepoURL may
// replace it with the callback's proxy and otherwise restores it from configuredProxy_.
void TZarnRepo::SetHttpProxy(const std::string& v) { httpProxy_ = configuredProxy_ = v; }
void TZarnRepo::SetOnAuthorize(THttpAuthorizeCallback v) { onAuthorize_ = std::move(v); }
void TZarnRepo::SetOnGetPrivateKeyPassword(TPasswordCallback v) { onGetPrivateKeyPassword_ = std::move(v); }
void TZarnRepo::SetOnInvalidPrivateKeyPassword(TBadKeyPasswordCallback v) {
  onInvalidPrivateKeyPassword_ = std::move(v);
}
void TZarnRepo::SetOnProxyRefused(TProxyRefusedCallback v) { onProxyRefused_ = std::move(v); }
void TZarnRepo::SetServerCABundle(const std::string& v) { ChangeText(serverCABundle_, v, false); }
void TZarnRepo::SetSession(std::shared_ptr<IZarnSession> v) { session_ = std::move(v); }
void TZarnRepo::SetDefaultTimeOutMS(int32_t v) {
  if (v == defaultTimeOutMS_) return;
  defaultTimeOutMS_ = v;
  modified_ = true;
}
void TZarnRepo::SetSpnDomain(const std::string& v) {
  spnDomain_ = v;
  ClearCache();
}

// ---- Settings

std::string TZarnRepo::GetAlternateAuthToken() { return alternateAuthToken_; }
std::string TZarnRepo::GetAlternateImportEndpoint() { return alternateImportEndpoint_; }
std::string TZarnRepo::GetAlternatePackagesIndexURL() { return alternatePackagesIndexURL_; }
std::string TZarnRepo::GetAlternateStatusEndpoint() { return alternateStatusEndpoint_; }
std::string TZarnRepo::GetClientToken() { return clientToken_; }
bool TZarnRepo::GetKeepUntrustedPackages() { return keepUntrustedPackages_; }
bool TZarnRepo::GetModified() { return modified_; }

// The path is worked out on first use and then kept in localRootPath_, so a value already given
// through SetLocalRootPath wins. Without a URL the folder is named "None".
std::string TZarnRepo::GetLocalRootPath() {
  if (localRootPath_.empty()) {
    std::string base = repoUrl_.empty() ? "None" : UrlToCacheName(repoUrl_);
    // The name is derived from the URL and becomes part of a path on disk, so it is checked before
    // JoinPath. After a refusal localRootPath_ is still empty and the next call tries again.
    if (!SafeRelativeFolder(base))
      throw EZarnException("Default Repo name " + base +
                           " is not safe enough to create a local cache root path with it");
    localRootPath_ = JoinPath({UserAppConfigDir(), "cache", base});
  }
  return localRootPath_;
}

// A name derived from the URL is stored, and later calls return it as it stands. With neither name
// nor URL the result is empty, which LoadFromIniFile takes as no section to read and SaveToIniFile
// refuses.
std::string TZarnRepo::GetName() {
  if (name_.empty() && !repoUrl_.empty()) name_ = UrlToCacheName(repoUrl_);
  return name_;
}

TGetRepoURLCallback TZarnRepo::GetOnGetRepoURL() { return onGetRepoURL_; }
TGetSignatureCheckerCallback TZarnRepo::GetOnGetSignatureChecker() { return onGetSignatureChecker_; }
TGetSignersStoreCallback TZarnRepo::GetOnGetSignersStore() { return onGetSignersStore_; }
std::shared_ptr<IProgressNotification> TZarnRepo::GetProgressNotifications() { return progress_; }
std::string TZarnRepo::GetProxyPassword() { return Decrypt(proxyPasswordEnc_); }
std::string TZarnRepo::GetProxyUser() { return proxyUser_; }
std::string TZarnRepo::GetRawRepoURL() { return repoUrl_; }

// The callback gets copies of the configured URL and proxy and may change them. They count only
// when it returns true; on false they are dropped and the configured pair is used. repoUrl_ is
// never written here, so GetRawRepoURL can differ from this result.
std::string TZarnRepo::GetRepoURL() {
  if (onGetRepoURL_) {
    std::string url = repoUrl_, proxy = configuredProxy_;
    if (onGetRepoURL_(*this, url, proxy)) {
      // URL and proxy are settled in the same call, so that the URL of one choice is not combined
      // with the proxy of another.
      httpProxy_ = proxy;
      return url;
    }
  }
  httpProxy_ = configuredProxy_;
  return repoUrl_;
}

std::string TZarnRepo::GetSignersCABundlePath() { return signersCABundlePath_; }
std::string TZarnRepo::GetClientPassword() { return Decrypt(clientPasswordEnc_); }
std::string TZarnRepo::GetClientUser() { return clientUser_; }
int32_t TZarnRepo::GetDefaultHeadTimeOutMS() { return defaultHeadTimeOutMS_; }

void TZarnRepo::SetAlternateAuthToken(const std::string& v) {
  if (v == alternateAuthToken_) return;
  alternateAuthToken_ = v;
  modified_ = true;
}
void TZarnRepo::SetAlternateImportEndpoint(const std::string& v) {
  if (v == alternateImportEndpoint_) return;
  alternateImportEndpoint_ = v;
  modified_ = true;
}
void TZarnRepo::SetAlternatePackagesIndexURL(const std::string& v) {
  if (v == alternatePackagesIndexURL_) return;
  alternatePackagesIndexURL_ = v;
  modified_ = true;
}
void TZarnRepo::SetAlternateStatusEndpoint(const std::string& v) {
  if (v == alternateStatusEndpoint_) return;
  alternateStatusEndpoint_ = v;
  modified_ = true;
}
void TZarnRepo::SetKeepUntrustedPackages(bool v) {
  if (v == keepUntrustedPackages_) return;
  keepUntrustedPackages_ = v;
  ClearCache();
}
void TZarnRepo::SetModified(bool v) {
  if (v == modified_) return;
  modified_ = v;
  if (v) ClearCache();
}
void TZarnRepo::SetLocalRootPath(const std::string& v) { ChangeText(localRootPath_, v, false); }
void TZarnRepo::SetName(const std::string& v) { ChangeText(name_, v, false); }
void TZarnRepo::SetOnGetRepoURL(TGetRepoURLCallback v) { onGetRepoURL_ = std::move(v); }
void TZarnRepo::SetOnGetSignatureChecker(TGetSignatureCheckerCallback v) { onGetSignatureChecker_ = std::move(v); }
void TZarnRepo::SetOnGetSignersStore(TGetSignersStoreCallback v) {
  // The two callbacks are not compared with each other, so setting the same one again counts as a
  // change. Going from none to none keeps the store; otherwise it is dropped and GetSignersStore
  // builds it again from the new source.
  bool changed = static_cast<bool>(v) || static_cast<bool>(onGetSignersStore_);
  onGetSignersStore_ = std::move(v);
  if (changed) signersStore_.reset();
}
void TZarnRepo::SetProgressNotifications(std::shared_ptr<IProgressNotification> v) { progress_ = std::move(v); }
// Keeps just the encrypted form, which GetProxyPassword decrypts on each call. An empty value is
// stored as empty rather than encrypted, so that Decrypt reads it back as no password.
void TZarnRepo::SetProxyPassword(const std::string& v) {
  std::string enc = v.empty() ? "" : Encrypt(v);
  if (v.empty() && proxyPasswordEnc_.empty()) return;
  proxyPasswordEnc_ = enc;
}
void TZarnRepo::SetProxyUser(const std::string& v) { ChangeText(proxyUser_, v, false); }

// Removes trailing slashes, so "srv/zarn//" is kept as "srv/zarn" and both spellings lead to the
// same derived name.
void TZarnRepo::SetRepoURL(const std::string& v) {
  std::string url = v;
  while (!url.empty() && url.back() == '/') url.pop_back();
  repoUrl_ = url;
  SetModified(true);
}

void TZarnRepo::SetSignersCABundlePath(const std::string& v) {
  if (v == signersCABundlePath_) return;
  // A store callback and a signers folder exclude each other, since GetSignersStore does not look
  // at the folder while a callback is set. An empty path is still accepted, so the setting can be
  // cleared.
  if (onGetSignersStore_ && !v.empty())
    throw EZarnException(FormatStr(
        "Programming error. TZarnrepo %: Can not set SignersCABundlePath=% as there is Callback to get SignerCA",
        repoUrl_, v));
  signersCABundlePath_ = v;
  modified_ = true;
  ClearCache();
}

void TZarnRepo::SetClientToken(const std::string& v) { ChangeText(clientToken_, v, false); }
void TZarnRepo::SetClientPassword(const std::string& v) {
  if (v.empty() && clientPasswordEnc_.empty()) return;
  clientPasswordEnc_ = v.empty() ? "" : Encrypt(v);
}
void TZarnRepo::SetClientUser(const std::string& v) { ChangeText(clientUser_, v, false); }
void TZarnRepo::SetDefaultHeadTimeOutMS(int32_t v) {
  if (v == defaultHeadTimeOutMS_) return;
  defaultHeadTimeOutMS_ = v;
  modified_ = true;
}

// The store is built once and then returned from signersStore_. A callback takes the place of both
// folders. A null from it is not remembered, so the next call asks again.
IX509StorePtr TZarnRepo::GetSignersStore() {
  if (signersStore_) return signersStore_;
  if (onGetSignersStore_) {
    signersStore_ = onGetSignersStore_(*this);
    return signersStore_;
  }
  // An empty folder would read "*.crt" of the current directory as trusted.
  auto store = signersCABundlePath_.empty() ? TX509Store::Create()
                                            : TX509Store::CreateFromDirectory(signersCABundlePath_);
  std::string ssl = PackagesSslDir();
  // The error_code overload keeps a missing folder from throwing; the store then has just what the
  // signers folder gave, or nothing.
  std::error_code ec;
  if (std::filesystem::is_directory(ssl, ec)) store->AddPemFromDirectory(ssl, true, false);
  signersStore_ = store;
  return signersStore_;
}

// ---- Ini and JSON forms

void TZarnRepo::LoadFromIniFile(const std::string& iniFileName, const std::string& sectionIn, bool reset) {
  std::lock_guard g(lock_);
  // The section is settled before the reset, because GetName may have to derive it from repoUrl_,
  // which the reset clears.
  std::string section = sectionIn.empty() ? GetName() : sectionIn;
  // Without reset, the has() tests below leave a field alone when its key is missing, so one
  // section can be laid over another. The proxy and the timeouts follow rules of their own.
  if (reset) {
    repoUrl_.clear();
    httpProxy_.clear();
    configuredProxy_.clear();
    serverCABundle_ = "1";
    signersCABundlePath_.clear();
    defaultTimeOutMS_ = 4000;
    defaultHeadTimeOutMS_ = 1000;
    modified_ = false;
    clientCertificatePath_.clear();
    clientPrivateKeyPath_.clear();
    clientToken_.clear();
    clientUser_.clear();
    clientPasswordEnc_.clear();
    proxyUser_.clear();
    proxyPasswordEnc_.clear();
    spnDomain_.clear();
    alternatePackagesIndexURL_.clear();
    alternateImportEndpoint_.clear();
    ClearCache();
  }
  if (!section.empty()) {
    TJynInifiles ini(iniFileName);
    auto has = [&](const char* key) { return ini.ValueExists(section, key); };
    auto read = [&](const char* key, const std::string& def) { return ini.ReadString(section, key, def); };
    if (has("repo_url")) SetRepoURL(read("repo_url", ""));
    // An explicit use_http_proxy_for_repo decides. Without it, a section with an http_proxy key
    // uses that proxy, except [global], where the key alone is not enough. A proxy that is not
    // used is cleared even without reset; one that is used but has no key here stays as it was.
    bool useProxy = ini.ReadBool(section, "use_http_proxy_for_repo",
                                 section != "global" && has("http_proxy"));
    if (!useProxy) SetHttpProxy("");
    else if (has("http_proxy")) SetHttpProxy(read("http_proxy", ""));
    if (has("verify_cert")) SetServerCABundle(read("verify_cert", ""));
    if (has("public_certs_dir")) SetSignersCABundlePath(read("public_certs_dir", ""));
    // A value of 10 or less is seconds; the key is rewritten in milliseconds.
    auto timeout = [&](const char* key, int32_t current) {
      // The section's own value comes first, then that of [global], then the field's present
      // value. So 4 becomes 4000 and 10 becomes 10000, while 11 is taken as 11 milliseconds.
      int32_t v = ini.ReadInteger(section, key, ini.ReadInteger("global", key, current));
      if (v <= 10) {
        v *= 1000;
        // The converted number goes into the section being read, even when it came from [global].
        // A failed write is just logged, so an ini file that cannot be written still loads.
        try {
          ini.WriteInteger(section, key, v);
        } catch (const std::exception& e) {
          SynLog(sllWarning, FormatStr("Unable to write % of [%] in %: %", key, section, iniFileName, e.what()));
        }
      }
      return v;
    };
    defaultTimeOutMS_ = timeout("timeout", defaultTimeOutMS_);
    defaultHeadTimeOutMS_ = timeout("head_timeout", defaultHeadTimeOutMS_);
    if (has("client_certificate")) SetClientCertificatePath(read("client_certificate", ""));
    if (has("client_private_key")) SetClientPrivateKeyPath(read("client_private_key", ""));
    if (has("client_token")) clientToken_ = read("client_token", "");
    if (has("client_user")) clientUser_ = read("client_user", "");
    // The ini file holds the password in encrypted form, so the text goes straight into the field;
    // SetClientPassword would encrypt it a second time. The same holds for proxy_password.
    if (has("client_password")) clientPasswordEnc_ = read("client_password", "");
    if (has("proxy_user")) proxyUser_ = read("proxy_user", "");
    if (has("proxy_password")) proxyPasswordEnc_ = read("proxy_password", "");
    if (has("spn_domain")) spnDomain_ = read("spn_domain", "");
    if (has("alternate_packages_index_url")) alternatePackagesIndexURL_ = read("alternate_packages_index_url", "");
    if (has("alternate_import_endpoint")) alternateImportEndpoint_ = read("alternate_import_endpoint", "");
    if (has("alternate_status_endpoint")) alternateStatusEndpoint_ = read("alternate_status_endpoint", "");
  }
  // Setters used above raise the modified flag, but values just read are not unsaved changes, so
  // it is lowered last.
  modified_ = false;
}

void TZarnRepo::SaveToIniFile(const std::string& iniFileName, const std::string& sectionIn) {
  std::lock_guard g(lock_);
  std::string section = sectionIn.empty() ? GetName() : sectionIn;
  // Reached when no section is given and the repo has neither name nor URL. Throwing here comes
  // before the ini file is opened.
  if (section.empty()) throw EZarnException("Unable to save Repo settings, Section parameter is empty");
  TJynInifiles ini(iniFileName);
  IniUpdateString(ini, section, "repo_url", "", repoUrl_);
  IniUpdateString(ini, section, "http_proxy", "", httpProxy_);
  IniUpdateBool(ini, section, "use_http_proxy_for_repo", false, !httpProxy_.empty());
  IniUpdateString(ini, section, "verify_cert", "", serverCABundle_);
  IniUpdateString(ini, section, "public_certs_dir", "", signersCABundlePath_);
  IniUpdateString(ini, section, "client_certificate", "", clientCertificatePath_);
  IniUpdateString(ini, section, "client_private_key", "", clientPrivateKeyPath_);
  // The default of 4000 is the value that a reset in LoadFromIniFile sets; keep the two alike.
  IniUpdateInteger(ini, section, "timeout", 4000, defaultTimeOutMS_);
  IniUpdateString(ini, section, "client_user", "", clientUser_);
  // Written as stored, still encrypted, which is the form LoadFromIniFile expects to read.
  IniUpdateString(ini, section, "client_password", "", clientPasswordEnc_);
  IniUpdateString(ini, section, "proxy_user", "", proxyUser_);
  IniUpdateString(ini, section, "proxy_password", "", proxyPasswordEnc_);
  IniUpdateString(ini, section, "spn_domain", "", spnDomain_);
  IniUpdateString(ini, section, "alternate_packages_index_url", "", alternatePackagesIndexURL_);
  IniUpdateString(ini, section, "alternate_import_endpoint", "", alternateImportEndpoint_);
  IniUpdateString(ini, section, "alternate_status_endpoint", "", alternateStatusEndpoint_);
  modified_ = false;
}

// The result carries neither passwords nor the client token. repo_url is the configured address,
// not the one a callback may choose.
Json TZarnRepo::AsJson() {
  Json j = Json::object();
  j["name"] = GetName();
  j["repo_url"] = repoUrl_;
  j["verify_cert"] = serverCABundle_;
  j["client_certificate"] = clientCertificatePath_;
  j["client_private_key"] = clientPrivateKeyPath_;
  j["http_proxy"] = UrlForDisplay(httpProxy_);
  // Takes the field itself, so it is empty until a path was set or derived. GetLocalRootPath would
  // derive one here and could throw.
  j["local_root_path"] = localRootPath_;
  j["public_certs_dir"] = signersCABundlePath_;
  j["timeout"] = defaultTimeOutMS_;
  j["client_user"] = clientUser_;
  j["proxy_user"] = proxyUser_;
  j["spn_domain"] = spnDomain_;
  j["alternate_packages_index_url"] = UrlForDisplay(alternatePackagesIndexURL_);
  j["alternate_import_endpoint"] = alternateImportEndpoint_;
  j["alternate_status_endpoint"] = alternateStatusEndpoint_;
  return j;
}

}  // namespace zarn
