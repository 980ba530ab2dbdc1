/*
 * Fills the agent settings in layers: SetDefaults writes the built-in values, then LoadFromIniFile
 * runs LoadSection for [global] and, when asked, for one more section on top. LoadSection passes
 * the present values of many fields as fallbacks, which lets the second pass inherit from the
 * first. The peer cache settings sit in a separate object, made on demand. ZarnSettings holds the
 * shared instance and ties it to changes of the base directory, while ReadRepoUrl reads the ini
 * file directly and leaves that instance alone.
 */
#include "core/zarn_settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/host_names.h"

#ifndef ZARN_PEERCACHE_SECRET
#error "ZARN_PEERCACHE_SECRET must come from the build (cmake cache value)"
#endif

namespace zarn {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PathIn(const std::string& folder, const std::string& name) {
  return JoinPath({folder, name});
}

// The path of a URL after scheme, host and port, without its leading "/"; nullopt
// when the text is no URL.
std::optional<std::string> UrlPath(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  size_t hostStart = scheme + 3;
  size_t pathStart = url.find_first_of("/?#", hostStart);
  if (pathStart == hostStart) return std::nullopt;
  // A URL that ends after the host, or goes on with a query or fragment, has an empty path.
  if (pathStart == std::string::npos || url[pathStart] != '/') return std::string();
  std::string path = url.substr(pathStart + 1);
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  return path;
}

}  // namespace

const char* DefaultPeercacheSecret() { return ZARN_PEERCACHE_SECRET; }

// ---- THttpPeerCacheSettings -----------------------------------------------------

TStringArray THttpPeerCacheSettings::DefaultOptions() {
  return {"pcoTryLastPeer", "pcoTryAllPeers", "pcoNoBanIP", "pcoSelfSignedHttps",
          "pcoVerboseLog",  "pcoHttpDirect"};
}

bool THttpPeerCacheSettings::HasOption(const std::string& name) const {
  return std::find(Options.begin(), Options.end(), name) != Options.end();
}

void THttpPeerCacheSettings::AddOption(const std::string& name) {
  // LoadSection can add the same option once for [global] and once for the overlay section, so a
  // repeat must not grow the list.
  if (!HasOption(name)) Options.push_back(name);
}

Json THttpPeerCacheSettings::AsJson() const {
  Json j = Json::object();
  j["Port"] = Port;
  j["InterfaceName"] = InterfaceName;
  j["BroadcastMaxResponses"] = BroadcastMaxResponses;
  j["BroadcastTimeoutMS"] = BroadcastTimeoutMS;
  j["CacheTempMaxMB"] = CacheTempMaxMB;
  j["CacheTempMaxMin"] = CacheTempMaxMin;
  j["LimitMBPerSec"] = LimitMBPerSec;
  j["RejectInstablePeersMin"] = RejectInstablePeersMin;
  j["CachePermPath"] = CachePermPath;
  j["CacheTempPath"] = CacheTempPath;
  j["Options"] = Options;
  return j;
}

bool THttpPeerCacheSettings::LoadFromJson(const std::string& text) {
  Json doc = ReadJson(text);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // Work goes into a copy that replaces the object only at the end, so a bad member found late
  // cannot leave half of the new values behind. Members the text does not name keep their present
  // values.
  THttpPeerCacheSettings next = *this;
  struct IntMember {
    const char* name;
    int32_t THttpPeerCacheSettings::*field;
  };
  // Names here and in the text table must be in lower case, because the key is lowered before it
  // is compared.
  static const IntMember ints[] = {
      {"port", &THttpPeerCacheSettings::Port},
      {"broadcastmaxresponses", &THttpPeerCacheSettings::BroadcastMaxResponses},
      {"broadcasttimeoutms", &THttpPeerCacheSettings::BroadcastTimeoutMS},
      {"cachetempmaxmb", &THttpPeerCacheSettings::CacheTempMaxMB},
      {"cachetempmaxmin", &THttpPeerCacheSettings::CacheTempMaxMin},
      {"limitmbpersec", &THttpPeerCacheSettings::LimitMBPerSec},
      {"rejectinstablepeersmin", &THttpPeerCacheSettings::RejectInstablePeersMin},
  };
  struct TextMember {
    const char* name;
    std::string THttpPeerCacheSettings::*field;
  };
  static const TextMember texts[] = {
      {"interfacename", &THttpPeerCacheSettings::InterfaceName},
      {"cachepermpath", &THttpPeerCacheSettings::CachePermPath},
      {"cachetemppath", &THttpPeerCacheSettings::CacheTempPath},
  };
  // Two keys that differ only in case, such as "Port" and "port", set the same field, and the
  // later one wins.
  for (const auto& [key, value] : doc.items()) {
    std::string name = Lower(key);
    bool known = false;
    for (const IntMember& m : ints) {
      if (name != m.name) continue;
      known = true;
      if (!value.is_number_integer()) return false;
      int64_t v = value.get<int64_t>();
      // The range is checked in 64 bits before the cast, so 3000000000 makes the load fail instead
      // of wrapping to a negative number.
      if (v < INT32_MIN || v > INT32_MAX) return false;
      next.*m.field = static_cast<int32_t>(v);
    }
    for (const TextMember& m : texts) {
      if (name != m.name) continue;
      known = true;
      if (!value.is_string()) return false;
      next.*m.field = value.get<std::string>();
    }
    if (name == "options") {
      known = true;
      if (!value.is_array()) return false;
      // The array replaces the whole option list rather than adding to it, so an empty array
      // removes the defaults as well.
      TStringArray options;
      for (const Json& o : value) {
        if (!o.is_string()) return false;
        options.push_back(o.get<std::string>());
      }
      next.Options = std::move(options);
    }
    (void)known;  // unknown members are ignored
  }
  *this = std::move(next);
  return true;
}

// ---- TZarnSettings ----------------------------------------------------------------

TZarnSettings::TZarnSettings() { SetDefaults(); }

TZarnSettings::~TZarnSettings() = default;

THttpPeerCacheSettings& TZarnSettings::GetPeerCacheSettings() {
  // Created on first use, and again after a move has taken the pointer away, so callers can rely
  // on the reference.
  if (!PeerCacheSettings) {
    PeerCacheSettings = std::make_unique<THttpPeerCacheSettings>();
    OwnsPeerCacheSettings = true;
  }
  return *PeerCacheSettings;
}

void TZarnSettings::SetDefaults() {
  const std::string base = ZarnBaseDir();
  ConfDDir = PathIn(base, "conf.d");
  PublicCertsDir = PathIn(base, "ssl");
  PublicDir = PathIn(base, "public");
  PrivateDir = PathIn(base, "private");
  PackagesCacheDir = PathIn(PrivateDir, "cache");
  ZarnPersonalCertificatePath.clear();
  ZarnClientCertFilename.clear();
  ZarnClientKeyFilename.clear();
  ZarnservicePort = 8088;
  ZarnserviceTimeout = 10;
  ZarnservicePollTimeout = 50;
  ZarnserviceKeepAliveMS = 60000;
  HttpKeepAliveMS = 2000;
  Maturities = {"PROD"};
  Locales = {UserLanguageCode()};
  PackagesWhitelist.clear();
  PackagesBlacklist.clear();
  CustomTags.clear();
  DefaultPackagePrefix.clear();
  DefaultMaturity = "PROD";
  UninstallAllowed = true;
  DisableTLS = false;
  DefaultSourcesRoot = PathIn(platform::EnvValue("HOME"), "zarndev");
  IniFileDate = 0;
  ServiceAuthType = "filetoken";
  PeercacheEnable = false;
  PeerCacheServerEnable = true;
  PeercacheSecret = DefaultPeercacheSecret();
  LoglevelPeercache.clear();
  RepoUrl.clear();
  ZarnServer.clear();
  VerifyCert.clear();
  HttpProxy.clear();
  UseProxyForRepo = false;
  UseProxyForServer = false;
  UseHostPackages = true;
  THttpPeerCacheSettings& pc = GetPeerCacheSettings();
  pc.Port = 8099;
  pc.InterfaceName.clear();
  pc.BroadcastMaxResponses = 100;
  pc.BroadcastTimeoutMS = 200;
  pc.CacheTempMaxMB = 10000;
  pc.CacheTempMaxMin = 11520;
  pc.LimitMBPerSec = 30;
  pc.Options = THttpPeerCacheSettings::DefaultOptions();
}

void TZarnSettings::LoadFromIniFile(const std::string& fileName, const std::string& section) {
  SetDefaults();
  std::string file = fileName.empty() ? ZarnIniFilename() : fileName;
  IniFilename = file;
  // The nested call stops after one level, as its section is "global". It resets the defaults
  // again and loads [global], and LoadSection below then lays the asked section over the result.
  if (section != "global") LoadFromIniFile(file, "global");
  // Set after the nested call, which leaves "global" here.
  Section = section;
  LoadSection(file, section);
  IniFileDate = FileAgeUtc(file);
}

void TZarnSettings::LoadSection(const std::string& file, const std::string& s) {
  TJynInifiles ini(file);
  // The field's present value serves as the fallback, so a key missing from this section keeps
  // what the defaults or the [global] pass put there.
  auto readInt = [&](const char* key, int32_t& field) { field = ini.ReadInteger(s, key, field); };
  auto readText = [&](const char* key, std::string& field) { field = ini.ReadString(s, key, field); };
  auto readBool = [&](const char* key, bool& field) { field = ini.ReadBool(s, key, field); };
  auto readList = [&](const char* key, TStringArray& field) {
    // A key that is present but empty clears the list, while a missing key keeps it.
    if (ini.ValueExists(s, key)) field = SplitCommaList(ini.ReadString(s, key, ""));
  };

  readInt("zarnservice_port", ZarnservicePort);
  readInt("zarnservice_timeout", ZarnserviceTimeout);
  readInt("zarnservice_poll_timeout", ZarnservicePollTimeout);
  readInt("zarnservice_keep_alive_ms", ZarnserviceKeepAliveMS);
  readInt("http_keep_alive_ms", HttpKeepAliveMS);
  // Must be read before zarn_server, which derives a repository address only while RepoUrl is
  // empty. A value kept from the [global] pass also prevents that.
  if (ini.ValueExists(s, "repo_url")) RepoUrl = ini.ReadString(s, "repo_url", "");
  if (ini.ValueExists(s, "zarn_server")) {
    ZarnServer = ini.ReadString(s, "zarn_server", "");
    if (RepoUrl.empty() && !ZarnServer.empty()) {
      auto path = UrlPath(ZarnServer);
      // A server address without a path gets "zarn" joined on. One that already has the path
      // "zarn", or a text that is no URL, leaves RepoUrl empty.
      if (path && *path != "zarn") RepoUrl = JoinUrl({ZarnServer, "zarn"});
    }
  }
  if (ini.ValueExists(s, "verify_cert")) VerifyCert = ini.ReadString(s, "verify_cert", "");
  // These three fall back to fixed values, not to the present ones, so an overlay section that
  // leaves them out sets them back to empty and false.
  HttpProxy = ini.ReadString(s, "http_proxy", "");
  UseProxyForRepo = ini.ReadBool(s, "use_http_proxy_for_repo", false);
  UseProxyForServer = ini.ReadBool(s, "use_http_proxy_for_server", false);
  readBool("use_hostpackages", UseHostPackages);
  readList("locales", Locales);
  readList("maturities", Maturities);
  // PROD is added whatever the list says: maturities=DEV gives DEV and PROD, and an empty value
  // gives PROD alone.
  if (std::find(Maturities.begin(), Maturities.end(), "PROD") == Maturities.end())
    Maturities.push_back("PROD");
  readList("packages_blacklist", PackagesBlacklist);
  readList("packages_whitelist", PackagesWhitelist);
  readList("custom_tags", CustomTags);
  DefaultPackagePrefix = ini.ReadString(s, "default_package_prefix", "");
  readText("default_sources_root", DefaultSourcesRoot);
  EditorForPackages = ini.ReadString(s, "editor_for_packages", "");
  readText("personal_certificate_path", ZarnPersonalCertificatePath);
  ZarnCAKeyFilename = ini.ReadString(s, "default_ca_key_path", "");
  ZarnCACertFilename = ini.ReadString(s, "default_ca_cert_path", "");
  readText("client_certificate", ZarnClientCertFilename);
  readText("client_private_key", ZarnClientKeyFilename);
  readText("public_certs_dir", PublicCertsDir);
  readText("public_dir", PublicDir);
  readText("private_dir", PrivateDir);
  readText("packages_cache_dir", PackagesCacheDir);
  readText("default_maturity", DefaultMaturity);
  // The key may be present with no value, which would otherwise replace the default with an empty
  // maturity.
  if (DefaultMaturity.empty()) DefaultMaturity = "PROD";
  readBool("uninstall_allowed", UninstallAllowed);
  readBool("disable_tls", DisableTLS);
  readBool("use_fqdn_as_uuid", UseFQDNAsUUID);
  readBool("use_kerberos", UseKerberos);
  readText("store_packages_list_url", StorePackagesUrl);
  readText("vorb_url", VorbURL);
  readText("service_auth_type", ServiceAuthType);
  readBool("peercache_enable", PeercacheEnable);
  THttpPeerCacheSettings& pc = GetPeerCacheSettings();
  if (ini.ValueExists(s, "peercache_settings")) {
    // The JSON goes first so that the single peercache keys below override it. When it is refused,
    // the peer cache settings stay as they were and loading goes on.
    if (!pc.LoadFromJson(ini.ReadString(s, "peercache_settings", "")))
      SynLog(sllError, "Bad format for peercache_settings in inifile, ignoring");
  }
  readBool("peercache_server_enable", PeerCacheServerEnable);
  // Comes after the JSON, whose options array would replace the list and drop pcoNoServer.
  if (!PeerCacheServerEnable) pc.AddOption("pcoNoServer");
  readText("peercache_secret", PeercacheSecret);
  readText("loglevel_peercache", LoglevelPeercache);
  readText("peercache_interface_name", pc.InterfaceName);
  readInt("peercache_port", pc.Port);
  readInt("peercache_broadcast_timeout_ms", pc.BroadcastTimeoutMS);
  readInt("peercache_cache_temp_max_mb", pc.CacheTempMaxMB);
  readInt("peercache_cache_temp_max_min", pc.CacheTempMaxMin);
  readInt("peercache_limit_mb_per_sec", pc.LimitMBPerSec);
  readInt("peercache_reject_instable_peers_min", pc.RejectInstablePeersMin);
  // The cache folders follow PackagesCacheDir, whatever paths the JSON gave, so these lines have
  // to stay behind both reads.
  pc.CachePermPath = PathIn(PackagesCacheDir, "permanent");
  pc.CacheTempPath = PathIn(PackagesCacheDir, "temp");
}

// Not const, because GetPeerCacheSettings may have to create its object. A field reaches the
// document only by a line here: RepoUrl, ZarnServer and Locales, for example, are not exported.
Json TZarnSettings::AsDocVariant() {
  Json d = Json::object();
  d["ZarnservicePort"] = ZarnservicePort;
  d["ZarnserviceTimeout"] = ZarnserviceTimeout;
  d["ZarnservicePollTimeout"] = ZarnservicePollTimeout;
  d["ZarnserviceKeepAliveMS"] = ZarnserviceKeepAliveMS;
  d["HttpKeepAliveMS"] = HttpKeepAliveMS;
  d["HttpProxy"] = HttpProxy;
  d["UseProxyForRepo"] = UseProxyForRepo;
  d["UseProxyForServer"] = UseProxyForServer;
  d["DefaultPackagePrefix"] = DefaultPackagePrefix;
  d["DefaultMaturity"] = DefaultMaturity;
  d["DefaultSourcesRoot"] = DefaultSourcesRoot;
  d["public_certs_dir"] = PublicCertsDir;
  d["PublicDir"] = PublicDir;
  d["PrivateDir"] = PrivateDir;
  d["PackagesCacheDir"] = PackagesCacheDir;
  d["ZarnPersonalCertificatePath"] = ZarnPersonalCertificatePath;
  d["ZarnClientCertFilename"] = ZarnClientCertFilename;
  d["ZarnClientKeyFilename"] = ZarnClientKeyFilename;
  d["ZarnCAKeyFilename"] = ZarnCAKeyFilename;
  d["ZarnCACertFilename"] = ZarnCACertFilename;
  d["EditorForPackages"] = EditorForPackages;
  d["VorbURL"] = VorbURL;
  d["StorePackagesUrl"] = StorePackagesUrl;
  d["ServiceAuthType"] = ServiceAuthType;
  d["ReleasesUrl "] = ReleasesUrl;
  d["ReleasedAgentsUrl"] = ReleasedAgentsUrl;
  d["UseKerberos"] = UseKerberos;
  d["UseFQDNAsUUID"] = UseFQDNAsUUID;
  d["UninstallAllowed"] = UninstallAllowed;
  d["DisableTLS"] = DisableTLS;
  d["PeercacheEnable"] = PeercacheEnable;
  d["PeerCacheServerEnable"] = PeerCacheServerEnable;
  d["PeercacheSettings"] = GetPeerCacheSettings().AsJson();
  Json tags = Json::array();
  for (const std::string& t : CustomTags) tags.push_back(t);
  tags.push_back("windows");
  d["Tags"] = std::move(tags);
  return d;
}

TZarnSettings& ZarnSettings() {
  // Construction already runs SetDefaults and so reads the base directory. The static flag
  // registers the hook once, and only after the instance exists.
  static TZarnSettings settings;
  // A new base directory re-applies the defaults, so default folders follow it.
  static const bool hooked = (SetSettingsResetHook([] { settings.SetDefaults(); }), true);
  (void)hooked;
  return settings;
}

TStringArray SplitCommaList(const std::string& text) {
  TStringArray items;
  if (text.empty()) return items;
  size_t start = 0;
  // Each comma ends one item, so "a,,b" gives a, an empty item and b, and "a," ends with an empty
  // item. In that last case start equals the text length, which substr still accepts.
  while (true) {
    size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                   : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string ReadRepoUrl(const std::string& fileName, const std::string& section) {
  std::string file = fileName.empty() ? ZarnIniFilename() : fileName;
  TJynInifiles ini(file);
  std::string read = "global";
  // Only the existence of the key counts, so an empty repo_url in [zarn] gives "" and does not
  // fall back to [global].
  if (section == "zarn" && ini.ValueExists("zarn", "repo_url")) read = "zarn";
  std::string url = ini.ReadString(read, "repo_url", "");
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string ReadMainRepoUrl(const std::string& fileName) { return ReadRepoUrl(fileName, "zarn"); }

}  // namespace zarn
