/*
 * Checks how TZarnSettings gets its values: defaults derived from the base directory, ini values
 * from [global] and a chosen section laid over them, and results computed from both, such as the
 * repository URL and the peer cache settings. Most tests write an ini text and read it back
 * through Load. The base directory and the cache are shared by the process, so the fixture resets
 * the cache around each test and sets a base directory of its own.
 */
#include "core/zarn_settings.h"

#include <gtest/gtest.h>

#include "core/zarncommon.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetZarnCommonCache();
    SetZarnBaseDir(base_.path());
  }
  void TearDown() override { ResetZarnCommonCache(); }
  // Uses the same file name each time, so a second call overwrites the first text and a path
  // returned earlier then reads the new one.
  std::string Ini(const std::string& content) {
    std::string f = base_ / "zarn-get.ini";
    test::WriteFile(f, content);
    return f;
  }
  // Starts from a new object on each call, so no value from an earlier table row can carry over.
  TZarnSettings Load(const std::string& content, const std::string& section = "global") {
    TZarnSettings s;
    s.LoadFromIniFile(Ini(content), section);
    return s;
  }
  test::TempDir base_;
};

TEST_F(Settings, DefaultsFollowTheBaseDirectory) {
  TZarnSettings s;
  const std::string b = base_.path();
  EXPECT_EQ(s.ConfDDir, b + "/conf.d");
  EXPECT_EQ(s.PublicCertsDir, b + "/ssl");
  EXPECT_EQ(s.PublicDir, b + "/public");
  EXPECT_EQ(s.PrivateDir, b + "/private");
  EXPECT_EQ(s.PackagesCacheDir, b + "/private/cache");
  EXPECT_EQ(s.ZarnservicePort, 8088);
  EXPECT_EQ(s.Maturities, TStringArray{"PROD"});
  EXPECT_EQ(s.ServiceAuthType, "filetoken");
  EXPECT_TRUE(s.UseHostPackages);
  EXPECT_TRUE(s.PeerCacheServerEnable);
  EXPECT_EQ(s.PeercacheSecret, DefaultPeercacheSecret());
  EXPECT_EQ(std::string(DefaultPeercacheSecret()).size(), 20u);
  EXPECT_EQ(s.GetPeerCacheSettings().Port, 8099);
  EXPECT_EQ(s.Locales.size(), 1u);

  // the global object follows a new base directory
  ZarnSettings().PrivateDir = "/elsewhere";
  test::TempDir other;
  SetZarnBaseDir(other.path());
  // PrivateDir was assigned by hand before the change, so this shows that a new base directory
  // replaces existing values and does not only fill empty ones.
  EXPECT_EQ(ZarnSettings().PrivateDir, other.path() + "/private");
  EXPECT_EQ(ZarnSettings().ConfDDir, other.path() + "/conf.d");
}

TEST_F(Settings, SetDefaultsKeepsTheFieldsItDoesNotOwn) {
  TZarnSettings s;
  s.VorbURL = "v";
  s.StorePackagesUrl = "s";
  s.UseFQDNAsUUID = true;
  s.UseKerberos = true;
  s.ZarnCAKeyFilename = "k";
  s.ZarnCACertFilename = "c";
  s.EditorForPackages = "e";
  s.ReleasesUrl = "r";
  s.ReleasedAgentsUrl = "a";
  s.IniFilename = "i";
  s.Section = "x";
  s.ZarnservicePort = 1;
  s.HttpProxy = "p";
  s.SetDefaults();
  // Each field holds its own letter, so a mismatch shows at once which one SetDefaults cleared.
  // The port and the proxy do belong to it and go back to their defaults.
  EXPECT_EQ(s.VorbURL + s.StorePackagesUrl + s.ZarnCAKeyFilename + s.ZarnCACertFilename +
                s.EditorForPackages + s.ReleasesUrl + s.ReleasedAgentsUrl + s.IniFilename +
                s.Section,
            "vskceraix");
  EXPECT_TRUE(s.UseFQDNAsUUID && s.UseKerberos);
  EXPECT_EQ(s.ZarnservicePort, 8088);
  EXPECT_EQ(s.HttpProxy, "");
}

TEST_F(Settings, DerivedRepositoryUrl) {
  struct Row {
    std::string ini, repo;
  } rows[] = {
      {"zarn_server=https://srv:8443\n", "https://srv:8443/zarn"},
      {"zarn_server=https://srv/\n", "https://srv/zarn"},
      {"zarn_server=https://srv/zarn\n", ""},
      {"zarn_server=https://srv/other\n", "https://srv/other/zarn"},
      {"zarn_server=https://srv\nrepo_url=https://r/x\n", "https://r/x"},
      {"repo_url=https://r/x\nzarn_server=https://srv\n", "https://r/x"},
      {"zarn_server=\n", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(Load("[global]\n" + r.ini).RepoUrl, r.repo) << r.ini;
}

// PROD is added at the end unless the list already has it in exactly that case, so "DEV,,prod"
// still gains it. Items are neither trimmed nor dropped when empty: "DEV, TEST" keeps " TEST" with
// its blank.
TEST_F(Settings, CommaListsAndMaturities) {
  struct Row {
    std::string ini;
    TStringArray maturities;
  } rows[] = {
      {"maturities=DEV,PROD\n", {"DEV", "PROD"}},
      {"maturities=DEV\n", {"DEV", "PROD"}},
      {"", {"PROD"}},
      {"maturities=DEV, TEST\n", {"DEV", " TEST", "PROD"}},
      {"maturities=DEV,,prod\n", {"DEV", "", "prod", "PROD"}},
  };
  for (const Row& r : rows) EXPECT_EQ(Load("[global]\n" + r.ini).Maturities, r.maturities) << r.ini;
  EXPECT_EQ(Load("[global]\ncustom_tags=a,b\n").CustomTags, (TStringArray{"a", "b"}));
  EXPECT_EQ(Load("[global]\ndefault_maturity=\n").DefaultMaturity, "PROD");
  EXPECT_EQ(Load("[global]\ndefault_maturity=DEV\n").DefaultMaturity, "DEV");
}

// Keys missing from the second section are not treated alike: the port and the public directory
// keep their [global] values, but the proxy, its repository switch and the package editor fall
// back to fixed defaults.
TEST_F(Settings, OverlaySectionKeepsGlobalValuesExceptFixedDefaults) {
  TZarnSettings s = Load(
      "[global]\nhttp_proxy=http://proxy:3128\nzarnservice_port=9000\n"
      "editor_for_packages=code\nuse_http_proxy_for_repo=1\npublic_dir=/g/public\n"
      "[zarn]\nprivate_dir=/z/private\n",
      "zarn");
  EXPECT_EQ(s.HttpProxy, "");
  EXPECT_FALSE(s.UseProxyForRepo);
  EXPECT_EQ(s.EditorForPackages, "");
  EXPECT_EQ(s.ZarnservicePort, 9000);
  EXPECT_EQ(s.PublicDir, "/g/public");
  EXPECT_EQ(s.PrivateDir, "/z/private");
  EXPECT_EQ(s.Section, "zarn");
}

// A port that is not a number keeps the default 8088 and does not stop the keys after it from
// loading. A missing file raises nothing: its name is recorded and the defaults stay.
TEST_F(Settings, IntegersBooleansAndMissingFile) {
  TZarnSettings s = Load("[global]\nzarnservice_port=abc\nzarnservice_timeout=30\n"
                         "uninstall_allowed=maybe\ndisable_tls=ON\n");
  EXPECT_EQ(s.ZarnservicePort, 8088);
  EXPECT_EQ(s.ZarnserviceTimeout, 30);
  EXPECT_TRUE(s.UninstallAllowed);
  EXPECT_TRUE(s.DisableTLS);

  TZarnSettings missing;
  missing.LoadFromIniFile(base_ / "none.ini", "global");
  EXPECT_EQ(missing.IniFilename, base_ / "none.ini");
  EXPECT_EQ(missing.ZarnservicePort, 8088);
}

TEST_F(Settings, PeerCacheSettings) {
  TZarnSettings off = Load("[global]\npeercache_server_enable=off\n");
  EXPECT_TRUE(off.GetPeerCacheSettings().HasOption("pcoNoServer"));
  TZarnSettings on = Load("[global]\npeercache_server_enable=on\n");
  EXPECT_EQ(on.GetPeerCacheSettings().Options, THttpPeerCacheSettings::DefaultOptions());

  // Names in the JSON match without regard to case, and unknown ones are ignored. The separate ini
  // keys still count: the rate limit is taken over, and both cache paths are built below
  // packages_cache_dir.
  TZarnSettings j = Load(
      "[global]\npeercache_settings={\"port\":9100,\"INTERFACENAME\":\"eth0\",\"Unknown\":1,"
      "\"Options\":[\"pcoVerboseLog\"]}\npackages_cache_dir=/c\npeercache_limit_mb_per_sec=5\n");
  const THttpPeerCacheSettings& pc = j.GetPeerCacheSettings();
  EXPECT_EQ(pc.Port, 9100);
  EXPECT_EQ(pc.InterfaceName, "eth0");
  EXPECT_EQ(pc.Options, TStringArray{"pcoVerboseLog"});
  EXPECT_EQ(pc.LimitMBPerSec, 5);
  EXPECT_EQ(pc.CachePermPath, "/c/permanent");
  EXPECT_EQ(pc.CacheTempPath, "/c/temp");

  // One wrong type rejects the whole value, not just that member: with Port given as the text
  // "9100", the valid InterfaceName is dropped too and port 8099 remains.
  for (const char* bad : {"[1,2]", "{\"Port\":\"9100\",\"InterfaceName\":\"x\"}", "{not json",
                          "{\"InterfaceName\":\"x\",\"Port\":1.5}",
                          "{\"InterfaceName\":\"x\",\"Options\":[1]}"}) {
    TZarnSettings b = Load(std::string("[global]\npeercache_settings=") + bad + "\n");
    EXPECT_EQ(b.GetPeerCacheSettings().Port, 8099) << bad;
    EXPECT_EQ(b.GetPeerCacheSettings().InterfaceName, "") << bad;
  }
}

// The order of the keys is part of the expected result, so a new setting has to be entered at its
// place in this list. The peer cache secret must not appear anywhere in the document. The tag
// "windows" is added without a check for duplicates, so a custom tag of that name shows up twice.
TEST_F(Settings, AsDocVariantOrderAndTags) {
  TZarnSettings s = Load("[global]\ncustom_tags=a,windows\npeercache_secret=hidden\n");
  Json d = s.AsDocVariant();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "ZarnservicePort", "ZarnserviceTimeout", "ZarnservicePollTimeout",
      "ZarnserviceKeepAliveMS", "HttpKeepAliveMS", "HttpProxy", "UseProxyForRepo",
      "UseProxyForServer", "DefaultPackagePrefix", "DefaultMaturity", "DefaultSourcesRoot",
      "public_certs_dir", "PublicDir", "PrivateDir", "PackagesCacheDir",
      "ZarnPersonalCertificatePath", "ZarnClientCertFilename", "ZarnClientKeyFilename",
      "ZarnCAKeyFilename", "ZarnCACertFilename", "EditorForPackages", "VorbURL",
      "StorePackagesUrl", "ServiceAuthType", "ReleasesUrl ", "ReleasedAgentsUrl", "UseKerberos",
      "UseFQDNAsUUID", "UninstallAllowed", "DisableTLS", "PeercacheEnable",
      "PeerCacheServerEnable", "PeercacheSettings", "Tags"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(d["Tags"].dump(), "[\"a\",\"windows\",\"windows\"]");
  EXPECT_EQ(d.dump().find("hidden"), std::string::npos);
  EXPECT_TRUE(d["ZarnservicePort"].is_number_integer());
}

TEST_F(Settings, ReadRepoUrl) {
  std::string f = Ini("[global]\nrepo_url=https://g//\n[zarn]\nrepo_url=https://z/\n[other]\nrepo_url=o\n");
  EXPECT_EQ(ReadRepoUrl(f, "global"), "https://g/");
  EXPECT_EQ(ReadMainRepoUrl(f), "https://z");
  EXPECT_EQ(ReadRepoUrl(f, "other"), "https://g/");
  std::string g = Ini("[global]\nrepo_url=https://g\n");
  EXPECT_EQ(ReadMainRepoUrl(g), "https://g");
}

}  // namespace
}  // namespace zarn
