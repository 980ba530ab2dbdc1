/*
 * Feeds command lines to PZarnGet::ApplySettingsOptions and compares the global settings
 * afterwards. Command line, settings and the common cache are state of the whole process, so the
 * fixture resets them around each test. Apply installs the arguments first and runs the
 * application object on them second, then returns the global settings themselves, not a copy.
 */
#include <gtest/gtest.h>

#include "cli/zarnget.h"
#include "core/zarn_errors.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "platform/cmdline.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

class SettingsOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetZarnCommonCache();
    SetZarnBaseDir(base_.path());
    // A fresh instance: SetDefaults leaves some settings (UseKerberos, ...) as an
    // earlier test of this process set them.
    ZarnSettings() = TZarnSettings();
  }
  // Clears the command line too, as its pointers came from locals of Apply.
  void TearDown() override {
    platform::SetCommandLine(0, nullptr);
    ZarnSettings() = TZarnSettings();
    ResetZarnCommonCache();
  }
  // Applies the overrides of a command line to the global settings.
  TZarnSettings& Apply(std::vector<std::string> args) {
    // The first argument is the program name, so the options have to start at index 1.
    args.insert(args.begin(), "zarn-get");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    platform::SetCommandLine(static_cast<int>(argv.size()), argv.data());
    PZarnGet app;
    app.ApplySettingsOptions();
    return ZarnSettings();
  }
  test::TempDir base_;
};

TEST_F(SettingsOptions, OverridesReplaceTheSettings) {
  TZarnSettings& s = Apply({"--zarnservice_port=9001", "--http_keep_alive_ms=-5", "-r", "https://r",
                            "--server_url=https://s", "--verify_cert=0", "--locales=fr,,de",
                            "--maturities=DEV", "--public_dir=", "--use_kerberos=ON",
                            "--default_maturity=TEST", "--private_dir=/p", "install"});
  EXPECT_EQ(s.ZarnservicePort, 9001);
  EXPECT_EQ(s.HttpKeepAliveMS, -5);
  EXPECT_EQ(s.RepoUrl, "https://r");
  EXPECT_EQ(s.ZarnServer, "https://s");
  EXPECT_EQ(s.VerifyCert, "0");
  // The empty middle entry is kept: "fr,,de" gives three items.
  EXPECT_EQ(s.Locales, (TStringArray{"fr", "", "de"}));
  EXPECT_EQ(s.Maturities, TStringArray{"DEV"});
  EXPECT_EQ(s.PublicDir, "");
  EXPECT_TRUE(s.UseKerberos);
  EXPECT_EQ(s.DefaultMaturity, "TEST");
  EXPECT_EQ(s.PrivateDir, "/p");
}

TEST_F(SettingsOptions, UnknownBooleanWordsLeaveTheSetting) {
  // Apply does not reset the settings, so this true is still there when "off" has to turn it off.
  ZarnSettings().UseProxyForRepo = true;
  TZarnSettings& s = Apply({"--use_kerberos=maybe", "--use_http_proxy_for_server=maybe",
                            "--use_http_proxy_for_repo=off"});
  EXPECT_FALSE(s.UseKerberos);
  EXPECT_FALSE(s.UseProxyForServer);
  EXPECT_FALSE(s.UseProxyForRepo);
}

TEST_F(SettingsOptions, LastOccurrenceWinsAndBadIntegersRaise) {
  // Each Apply brings a new command line but works on the same settings.
  EXPECT_EQ(Apply({"--zarnservice_timeout=1", "--zarnservice_timeout=2"}).ZarnserviceTimeout, 2);
  EXPECT_THROW(Apply({"--zarnservice_poll_timeout=1e3"}), EConvertError);
  EXPECT_THROW(Apply({"--zarnservice_keep_alive_ms"}), EConvertError);  // no value: ""
}

}  // namespace
}  // namespace zarn
