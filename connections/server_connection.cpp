// TZarnServer: settings, their ini and JSON forms, copies and the default client
// certificate files.
#include "connections/uzarnserverconnection.h"

#include <openssl/evp.h>

#include <filesystem>

#include "connections/http_url.h"
#include "connections/server_request_thread.h"
#include "connections/server_session.h"
#include "core/atomic_file.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/safe_file_name.h"
#include "core/temp_files.h"
#include "core/zarn_errors.h"
#include "crypto/ca_bundles.h"
#include "platform/file_system.h"
#include "platform/process_id.h"

namespace zarn {

namespace {

std::string HexDigest(const EVP_MD* md, const std::string& text) {
  // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL offers; len receives the real size, 16
  // bytes for MD5 and 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  return HexLower(out, len);
}

bool FileExists(const std::string& path) {
  return platform::IsRegularFile(path);
}

// The last component of a path written with "/" or "\".
std::string LastComponent(const std::string& path) {
  // Both separators count on every platform: "certs\ca.crt" gives "ca.crt". A path ending in a
  // separator gives an empty string.
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  // Without this test the index below would wrap around for a text shorter than the suffix.
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
        std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

}  // namespace

TZarnServer::TZarnServer(std::shared_ptr<IProgressNotification> progress, std::string callerName,
                         int aclsHostsThreshold)
    : callerName_(std::move(callerName)), progress_(std::move(progress)) {
  SetAclsHostsThreshold(aclsHostsThreshold);
  onGetPrivateKeyPassword_ = DefaultOnGetPrivateKeyPassword;
  onInvalidPrivateKeyPassword_ = OnBadPrivateKeyPassword;
}

TZarnServer::~TZarnServer() {
  // The client goes before the folder, as the CA bundle it was set up with may be a file in there.
  client_.reset();
  if (!serverCertificatesFolder_.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do; a
    // folder that cannot be removed is left behind. The name is empty unless LoadFromJsonConfig
    // made a folder.
    std::filesystem::remove_all(serverCertificatesFolder_, ec);
  }
}

// ---- IZarnHttpContext

std::string TZarnServer::TemporaryCertificatePath() {
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    // Process, caller, URL and user together determine the file name. The same four lead back to
    // the same file, while a new URL or another user leads to a different one, so certificates are
    // not mixed up between servers or users.
    text = std::to_string(platform::CurrentProcessId()) + "#" + callerName_ + "#" + url_ + "#";
  }
  text += GetSessionUser();
  return ZarnTempDir() + "/tc-" + HexDigest(EVP_md5(), text) + ".crt";
}

std::string TZarnServer::TemporaryKeyPath() {
  std::string crt = TemporaryCertificatePath();
  // Cuts the four characters of ".crt", so the key lies beside its certificate under the same
  // digest.
  return crt.substr(0, crt.size() - 4) + ".pem";
}

std::string TZarnServer::GetClientCertificatePath() {
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    // A configured path is returned without checking that the file exists, so a wrong setting
    // shows up where the file is used. The temporary path is offered once the file is there;
    // otherwise the answer is empty.
    if (!clientCertificatePath_.empty()) return clientCertificatePath_;
  }
  std::string path = TemporaryCertificatePath();
  return FileExists(path) ? path : "";
}

// Follows the same order as the certificate, but decides on its own: a configured certificate does
// not imply a configured key.
std::string TZarnServer::GetClientPrivateKeyPath() {
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    if (!clientPrivateKeyPath_.empty()) return clientPrivateKeyPath_;
  }
  std::string path = TemporaryKeyPath();
  return FileExists(path) ? path : "";
}

// Each getter returns a copy made under the lock. The caller can use the text or run the callback
// after the lock is gone, even if another thread changes the setting meanwhile.
#define ZARN_GETTER(Type, Name, field)                  \
  Type TZarnServer::Name() {                            \
    std::lock_guard<std::recursive_mutex> g(settingsLock_); \
    return field;                                       \
  }
ZARN_GETTER(std::string, GetHttpProxy, httpProxy_)
ZARN_GETTER(THttpAuthorizeCallback, GetOnAuthorize, onAuthorize_)
ZARN_GETTER(TPasswordCallback, GetOnGetPrivateKeyPassword, onGetPrivateKeyPassword_)
ZARN_GETTER(TBadKeyPasswordCallback, GetOnInvalidPrivateKeyPassword, onInvalidPrivateKeyPassword_)
ZARN_GETTER(TProxyRefused, GetOnProxyRefused, onProxyRefused_)
ZARN_GETTER(std::string, GetServerCABundle, caBundle_)
ZARN_GETTER(int32_t, GetDefaultTimeOutMS, defaultTimeOutMs_)
ZARN_GETTER(std::string, GetSpnDomain, spnDomain_)
ZARN_GETTER(std::string, GetZarnServerURL, url_)
ZARN_GETTER(std::string, GetIniFileName, iniFileName_)
ZARN_GETTER(std::string, GetIniSection, iniSection_)
ZARN_GETTER(bool, GetEnabled, enabled_)
ZARN_GETTER(std::string, GetCallerName, callerName_)
ZARN_GETTER(std::string, ServerUrlRoot, urlRoot_)
ZARN_GETTER(std::string, ServerUrlPath, urlPath_)
ZARN_GETTER(int32_t, GetHttpKeepAliveMS, httpKeepAliveMs_)
ZARN_GETTER(bool, GetModified, modified_)
#undef ZARN_GETTER

IZarnSessionPtr TZarnServer::GetSession() {
  // Creation happens under the lock, so two threads asking first at the same time get the same
  // session. SetSession can still replace it later.
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  if (!session_) session_ = TZarnServerSession::Create();
  return session_;
}

// A change that the HTTP client depends on: stored, modified, client rebuilt.
#define ZARN_CLIENT_SETTER(Name, field)                       \
  void TZarnServer::Name(const std::string& value) {          \
    std::lock_guard<std::recursive_mutex> g(settingsLock_);   \
    if (field == value) return;                               \
    field = value;                                            \
    modified_ = true;                                         \
    resetHttpClient_ = true;                                  \
  }
// Setting the value already held does nothing, which spares a rebuild of the client. The lock is
// recursive because LoadFromJsonConfig and Assign call these setters while holding it.
ZARN_CLIENT_SETTER(SetClientCertificatePath, clientCertificatePath_)
ZARN_CLIENT_SETTER(SetClientPrivateKeyPath, clientPrivateKeyPath_)
ZARN_CLIENT_SETTER(SetHttpProxy, httpProxy_)
ZARN_CLIENT_SETTER(SetServerCABundle, caBundle_)
#undef ZARN_CLIENT_SETTER

void TZarnServer::SetOnAuthorize(THttpAuthorizeCallback callback) {
  // Callbacks are not among the saved settings, so setting one leaves modified_ alone, and the
  // client is not rebuilt either.
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  onAuthorize_ = std::move(callback);
}
void TZarnServer::SetOnGetPrivateKeyPassword(TPasswordCallback callback) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  onGetPrivateKeyPassword_ = std::move(callback);
}
void TZarnServer::SetOnInvalidPrivateKeyPassword(TBadKeyPasswordCallback callback) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  onInvalidPrivateKeyPassword_ = std::move(callback);
}
void TZarnServer::SetOnProxyRefused(TProxyRefused callback) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  onProxyRefused_ = std::move(callback);
}
void TZarnServer::SetOnUserAclsLoaded(TUserAclsLoadedCallback callback) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  onUserAclsLoaded_ = std::move(callback);
}

void TZarnServer::SetSession(IZarnSessionPtr session) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  // Compares the pointers: handing in the session already in use keeps the client. A session is
  // not saved, so modified_ stays as it is.
  if (session_ == session) return;
  session_ = std::move(session);
  resetHttpClient_ = true;
}

void TZarnServer::SetDefaultTimeOutMS(int32_t ms) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  if (defaultTimeOutMs_ == ms) return;
  // Counts as a change to save, but unlike the setters above does not ask for a new client.
  defaultTimeOutMs_ = ms;
  modified_ = true;
}

void TZarnServer::SetSpnDomain(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  if (spnDomain_ == domain) return;
  spnDomain_ = domain;
  modified_ = true;
}

void TZarnServer::SetEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  enabled_ = enabled;
}

// ---- URL and name

void TZarnServer::SetUrlLocked(const std::string& url) {
  // The caller must hold settingsLock_. Trailing slashes are cut before comparing, so the same
  // address with and without one counts as unchanged and keeps the cached name and the client.
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u == url_) return;
  url_ = u;
  // GetName computes the name again from the new URL when it is next asked for.
  name_.clear();
  modified_ = true;
  resetHttpClient_ = true;
  THttpUrl parsed;
  // A URL that cannot be parsed is still kept in url_, but root and path are emptied so that they
  // do not go on describing the previous server.
  if (!u.empty() && ParseHttpUrl(u, parsed) && !parsed.host.empty()) {
    // Root ends in a slash and path does not: a URL with the path "/zarn/" gives the path "/zarn",
    // and a bare "/" gives an empty one.
    urlPath_ = parsed.path;
    while (!urlPath_.empty() && urlPath_.back() == '/') urlPath_.pop_back();
    urlRoot_ = parsed.Origin() + "/";
  } else {
    urlPath_.clear();
    urlRoot_.clear();
  }
}

void TZarnServer::SetZarnServerURL(const std::string& url) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  SetUrlLocked(url);
}

std::string TZarnServer::GetName() {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  // Worked out on first use and kept until the URL changes; without a URL the name stays empty.
  if (name_.empty() && !url_.empty()) name_ = UrlToServerName(url_);
  return name_;
}

std::string TZarnServer::ServerHost() {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  return UrlServer(url_);
}

std::string TZarnServer::GetTokenName(const std::string& user) {
  // The digest gives one name per server and user, whatever characters the URL holds. As url_
  // carries no trailing slash, the name does not depend on how the address was typed.
  return "token_" + HexDigest(EVP_sha256(), GetZarnServerURL()) + "_" + user;
}

// ---- Loading and saving

void TZarnServer::LoadFromIniFile(const std::string& fileName, const std::string& section, bool reset) {
  std::string sec = section.empty() ? "global" : section;
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  // Without a reset, the current URL, proxy, CA bundle, timeout and keep-alive serve as defaults
  // for keys the file lacks. Client certificate, key, SPN domain and enabled fall back to fixed
  // values either way.
  if (reset) {
    SetUrlLocked("");
    httpProxy_.clear();
    clientCertificatePath_.clear();
    clientPrivateKeyPath_.clear();
    spnDomain_.clear();
    caBundle_ = "1";
    defaultTimeOutMs_ = 60000;
    enabled_ = true;
    resetHttpClient_ = true;
  }
  TJynInifiles ini(fileName);
  SetUrlLocked(ini.ReadString(sec, "zarn_server", url_));
  // Read in two layers: the value from "global" becomes the default for the section, so the
  // section wins. CA bundle, timeout and keep-alive below work the same way.
  std::string proxy = ini.ReadString("global", "http_proxy", httpProxy_);
  proxy = ini.ReadString(sec, "http_proxy", proxy);
  // A proxy address alone is not enough. With http_proxy under "global" and no
  // use_http_proxy_for_server in the section, the server is reached directly.
  if (!ini.ReadBool(sec, "use_http_proxy_for_server", false)) proxy.clear();
  if (proxy != httpProxy_) {
    httpProxy_ = proxy;
    resetHttpClient_ = true;
  }
  std::string verify = ini.ReadString("global", "verify_cert", caBundle_);
  caBundle_ = ini.ReadString(sec, "verify_cert", verify);
  int timeout = ini.ReadInteger("global", "timeout", defaultTimeOutMs_);
  defaultTimeOutMs_ = ini.ReadInteger(sec, "timeout", timeout);
  int keepAlive = ini.ReadInteger("global", "http_keep_alive_ms", httpKeepAliveMs_);
  httpKeepAliveMs_ = ini.ReadInteger(sec, "http_keep_alive_ms", keepAlive);
  clientCertificatePath_ = ini.ReadString(sec, "client_certificate", "");
  clientPrivateKeyPath_ = ini.ReadString(sec, "client_private_key", "");
  enabled_ = ini.ReadBool(sec, "enabled", true);
  spnDomain_ = ini.ReadString(sec, "spn_domain", "");
  // Must come after SetUrlLocked, which may have set the flag: values just read from the file are
  // no unsaved change.
  modified_ = false;
  iniFileName_ = fileName;
  iniSection_ = sec;
  // The fields above are written directly, not through their setters, so the rebuild has to be
  // requested here.
  resetHttpClient_ = true;
  DropRepo();
}

void TZarnServer::SaveToIniFile(const std::string& fileName, const std::string& section) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  // Empty arguments mean the file and section of the last LoadFromIniFile, and "global" if no
  // section is known.
  std::string file = fileName.empty() ? iniFileName_ : fileName;
  std::string sec = section.empty() ? (iniSection_.empty() ? "global" : iniSection_) : section;
  TJynInifiles ini(file);
  IniUpdateString(ini, sec, "zarn_server", "", url_);
  // An empty proxy does not touch the http_proxy key. The switch below is then written as false,
  // and LoadFromIniFile ignores the address because of it.
  if (!httpProxy_.empty()) IniUpdateString(ini, sec, "http_proxy", "", httpProxy_);
  IniUpdateBool(ini, sec, "use_http_proxy_for_server", false, !httpProxy_.empty());
  // The fourth argument repeats the default LoadFromIniFile uses, "1" here and 60000 for the
  // timeout; keep the two methods in step.
  IniUpdateString(ini, sec, "verify_cert", "1", caBundle_);
  IniUpdateString(ini, sec, "spn_domain", "", spnDomain_);
  IniUpdateString(ini, sec, "client_certificate", "", clientCertificatePath_);
  IniUpdateString(ini, sec, "client_private_key", "", clientPrivateKeyPath_);
  IniUpdateInteger(ini, sec, "timeout", 60000, defaultTimeOutMs_);
  modified_ = false;
}

void TZarnServer::LoadFromJsonConfig(const Json& config, const std::string& sectionName, bool reset) {
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  if (reset) {
    SetUrlLocked("");
    SetHttpProxy("");
    SetServerCABundle("");
    SetClientCertificatePath("");
    SetClientPrivateKeyPath("");
    SetDefaultTimeOutMS(60000);
  }
  // An empty sectionName means the settings lie at the top of config. If a named section is
  // missing, nothing is applied beyond the reset.
  const Json* values = &config;
  if (!sectionName.empty()) {
    auto it = config.find(sectionName);
    values = it != config.end() ? &*it : nullptr;
  }
  if (values && values->is_object()) {
    // A missing key returns false and leaves its setting alone. Values that are not strings come
    // through as their JSON text, so a boolean true arrives as "true" and can be tested like a
    // string.
    auto text = [&](const char* key, std::string& out) {
      auto it = values->find(key);
      if (it == values->end()) return false;
      out = it->is_string() ? it->get<std::string>() : it->dump();
      return true;
    };
    std::string v;
    if (text("zarn_server", v)) SetUrlLocked(v);
    if (text("http_proxy", v)) SetHttpProxy(v);
    // Must follow http_proxy, as it clears the address just set. If the switch is missing the
    // proxy stays in use, unlike in the ini form, where it has to be switched on.
    if (auto it = values->find("use_http_proxy_for_server");
        it != values->end() && ((it->is_boolean() && !it->get<bool>()) || (it->is_string() && IsFalseText(it->get<std::string>()))))
      SetHttpProxy("");
    // Ends in one of three forms: "0" for a false text, "1" for a true text or the system bundle's
    // own path, and otherwise the path of a file written here with the certificates that config
    // carries.
    if (text("verify_cert", v)) {
      if (IsFalseText(v)) {
        SetServerCABundle("0");
      } else if (IsTrueText(v) || v == GetSystemCABundlePath()) {
        SetServerCABundle("1");
      } else {
        // Made once and reused by later loads; the destructor removes it with its contents.
        if (serverCertificatesFolder_.empty()) serverCertificatesFolder_ = UniqueTempDir("", "servercerts-");
        std::string folder = serverCertificatesFolder_ + "/server";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) throw EZarnException("Unable to create the folder " + folder);
        // Only a bare, safe name: the value comes from a configuration file.
        std::string name = SafeFileName(LastComponent(v));
        // The fallback keeps the file inside the folder: "..", for instance, would name its
        // parent. The extension test ignores case, so "CA.CRT" stays as it is and "ca" becomes
        // "ca.crt".
        if (name.empty() || name == "." || name == "..") name = "server";
        if (!EndsWithNoCase(name, ".crt")) name += ".crt";
        std::string path = folder + "/" + name;
        std::string pem;
        // Looked up at the top of config, not in the section, so sections share one set of
        // certificates.
        if (auto it = config.find("server_certificates"); it != config.end() && it->is_string())
          pem = it->get<std::string>();
        // Written before the setting changes: if writing throws, the bundle in use stays the old
        // one.
        WriteFileAtomic(path, pem);
        SetServerCABundle(path);
      }
    }
    // A timeout given as text, such as "5000", is ignored and the current value stays.
    if (auto it = values->find("timeout"); it != values->end() && it->is_number()) SetDefaultTimeOutMS(it->get<int32_t>());
    if (auto it = values->find("http_keep_alive_ms"); it != values->end() && it->is_number())
      httpKeepAliveMs_ = it->get<int32_t>();
    if (text("client_certificate", v)) SetClientCertificatePath(v);
    if (text("client_private_key", v)) SetClientPrivateKeyPath(v);
    if (text("spn_domain", v)) SetSpnDomain(v);
  }
  DropRepo();
  // Set even if no setter saw a change, because these values did not come from the ini file.
  modified_ = true;
}

void TZarnServer::Assign(IZarnServer& source) {
  SetOnGetPrivateKeyPassword(source.GetOnGetPrivateKeyPassword());
  SetOnInvalidPrivateKeyPassword(source.GetOnInvalidPrivateKeyPassword());
  SetOnProxyRefused(source.GetOnProxyRefused());
  SetOnAuthorize(source.GetOnAuthorize());
  // The session is shared, not duplicated. GetSession creates one in the source if it has none
  // yet, so both servers use the same one from here on.
  SetSession(source.GetSession());
  SetZarnServerURL(source.GetZarnServerURL());
  SetHttpProxy(source.GetHttpProxy());
  SetServerCABundle(source.GetServerCABundle());
  SetDefaultTimeOutMS(source.GetDefaultTimeOutMS());
  // These getters may answer with the source's temporary files. The copy then holds them as
  // explicit paths, which matters because its own temporary name is derived from its own caller,
  // URL and user.
  std::string cert = source.GetClientCertificatePath();
  std::string key = source.GetClientPrivateKeyPath();
  std::string spn = source.GetSpnDomain();
  std::string caller = source.GetCallerName();
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  if (auto* other = dynamic_cast<TZarnServer*>(&source)) httpKeepAliveMs_ = other->GetHttpKeepAliveMS();
  SetClientCertificatePath(cert);
  SetClientPrivateKeyPath(key);
  SetSpnDomain(spn);
  callerName_ = caller;
  DropRepo();
}

Json TZarnServer::SettingsAsDocVariant() {
  std::string name = GetName();
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  Json doc = Json::object();
  doc["name"] = name;
  doc["zarn_server"] = url_;
  doc["verify_cert"] = caBundle_;
  doc["spn_domain"] = spnDomain_;
  // The raw fields are used here, not the getters, so a temporary certificate or key does not
  // appear as if it had been configured.
  doc["client_certificate"] = clientCertificatePath_;
  doc["client_private_key"] = clientPrivateKeyPath_;
  doc["http_proxy"] = httpProxy_;
  doc["timeout"] = defaultTimeOutMs_;
  doc["http_keep_alive_ms"] = httpKeepAliveMs_;
  doc["enabled"] = enabled_;
  return doc;
}

std::shared_ptr<TServerRequestThread> TZarnServer::ServerRequestAsync(const std::string& action, const TUrlArgs& args,
                                                                      TServerRequestFinished onFinished,
                                                                      const std::string& method,
                                                                      const std::string& body,
                                                                      std::shared_ptr<TServerRequestThread> previous) {
  std::string query = UrlArgsToQuery(args);
  // Arguments are compared in their query form. For an identical request the earlier thread is
  // handed back and no second one starts; the onFinished passed with this call is then not used.
  if (previous && previous->Method() == method && previous->Action() == action && previous->ArgumentsText() == query &&
      previous->Body() == body)
    return previous;
  return TServerRequestThread::Create(*this, action, args, std::move(onFinished), method, body);
}

}  // namespace zarn
