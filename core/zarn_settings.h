// Agent settings: the global TZarnSettings read from the [global] section of
// "zarn-get.ini" (optionally overlaid by one other section), with defaults derived
// from the base directory, and the peer cache settings it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

using TStringArray = std::vector<std::string>;

// ---- Peer cache settings ------------------------------------------------------

struct THttpPeerCacheSettings {
  int32_t Port = 8099;
  std::string InterfaceName;
  int32_t BroadcastMaxResponses = 100;
  int32_t BroadcastTimeoutMS = 200;
  int32_t CacheTempMaxMB = 10000;
  int32_t CacheTempMaxMin = 11520;
  int32_t LimitMBPerSec = 30;
  int32_t RejectInstablePeersMin = 4;
  std::string CachePermPath;
  std::string CacheTempPath;
  TStringArray Options = DefaultOptions();

  static TStringArray DefaultOptions();
  bool HasOption(const std::string& name) const;
  void AddOption(const std::string& name);

  // The members in declaration order.
  Json AsJson() const;
  // Members matched by name without case, unknown ones ignored. A text that is not a
  // JSON object, or a member of the wrong type, changes nothing and answers false.
  bool LoadFromJson(const std::string& text);
};

// ---- Agent settings -----------------------------------------------------------

// The built-in peer cache secret (a build setting); never logged or printed.
const char* DefaultPeercacheSecret();

class TZarnSettings {
 public:
  TZarnSettings();
  ~TZarnSettings();
  TZarnSettings(const TZarnSettings&) = delete;
  TZarnSettings& operator=(const TZarnSettings&) = delete;
  TZarnSettings(TZarnSettings&&) = default;
  TZarnSettings& operator=(TZarnSettings&&) = default;

  // Defaults derived from ZarnBaseDir; leaves VorbURL, StorePackagesUrl, UseFQDNAsUUID,
  // UseKerberos, ZarnCAKeyFilename, ZarnCACertFilename, EditorForPackages, ReleasesUrl,
  // ReleasedAgentsUrl, IniFilename and Section as they are.
  void SetDefaults();
  // Reads [global], then `section` over it; "" means ZarnIniFilename. A missing file
  // gives the defaults.
  void LoadFromIniFile(const std::string& fileName = "", const std::string& section = "global");
  const std::string& GetIniFilename() const { return IniFilename; }
  THttpPeerCacheSettings& GetPeerCacheSettings();
  // The exported settings, in their documented order (PeercacheSecret never).
  Json AsDocVariant();

  std::string IniFilename;
  double IniFileDate = 0;  // TDateTime, UTC
  std::string Section;
  bool OwnsPeerCacheSettings = false;
  std::unique_ptr<THttpPeerCacheSettings> PeerCacheSettings;
  int32_t ZarnservicePort = 0;
  int32_t ZarnserviceTimeout = 0;
  int32_t ZarnservicePollTimeout = 0;
  int32_t ZarnserviceKeepAliveMS = 0;
  std::string RepoUrl;
  std::string ZarnServer;
  std::string VerifyCert;
  std::string HttpProxy;
  bool UseProxyForRepo = false;
  bool UseProxyForServer = false;
  TStringArray Locales;
  TStringArray Maturities;
  TStringArray CustomTags;
  TStringArray PackagesWhitelist;
  TStringArray PackagesBlacklist;
  bool UseHostPackages = false;
  std::string DefaultPackagePrefix;
  std::string DefaultMaturity;
  std::string DefaultSourcesRoot;
  std::string PackagesCacheDir;
  std::string ConfDDir;
  std::string PublicDir;
  std::string PrivateDir;
  std::string PublicCertsDir;
  std::string ZarnPersonalCertificatePath;
  std::string ZarnClientCertFilename;
  std::string ZarnClientKeyFilename;
  std::string ZarnCAKeyFilename;
  std::string ZarnCACertFilename;
  std::string EditorForPackages;
  bool UninstallAllowed = false;
  std::string VorbURL;
  std::string StorePackagesUrl;
  std::string ReleasesUrl;
  std::string ReleasedAgentsUrl;
  bool UseFQDNAsUUID = false;
  bool UseKerberos = false;
  int32_t HttpKeepAliveMS = 0;
  std::string ServiceAuthType;
  bool DisableTLS = false;
  bool PeercacheEnable = false;
  bool PeerCacheServerEnable = false;
  std::string PeercacheSecret;
  std::string LoglevelPeercache;

 private:
  void LoadSection(const std::string& fileName, const std::string& section);
};

// The global instance, created on first use.
TZarnSettings& ZarnSettings();

// Splits a comma list at every ",", items kept as written; "" gives no item.
TStringArray SplitCommaList(const std::string& text);

// repo_url of [zarn] (when it has one and `section` is "zarn") or else of [global], with
// one trailing "/" removed; "" file name means ZarnIniFilename.
std::string ReadRepoUrl(const std::string& fileName, const std::string& section);
std::string ReadMainRepoUrl(const std::string& fileName);

}  // namespace zarn
