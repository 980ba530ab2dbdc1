// zarn-get: records the command line, connects the layers above the command
// library, and runs the one command of the process.
#include "cli/zarnget.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "crypto/uzarncrypto.h"
#include "packages/server_package_control.h"
#include "pyldap/lds_directory.h"
#include "pyldap/upyldap.h"
#include "platform/cmdline.h"
#include "python/python_actions.h"
#include "python/python_engine.h"
#include "python/upypackageentry.h"
#include "python/upyopenidconnect.h"
#include "python/upyzarnmemcache.h"
#include "python/upyzarnlicences.h"
#include "windowsupdate/wua_commands.h"

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  zarn::TZarnGetHooks& hooks = zarn::ZarnGetHooks();
  hooks.PythonDllPath = [](const std::string& folder, const std::string& name) {
    return zarn::PythonDllPath(folder, name);
  };
  hooks.IsPythonInterpreterExe = [] { return zarn::IsPythonInterpreterExe(); };
  // Python actions and interpreter mode; the native modules' own code fills their
  // slots (python/native_modules.h) here as it lands.
  zarn::InstallPythonRoutes();
  zarn::InstallZarnLicencesModule();
  zarn::InstallPyLdapModule();
  zarn::InstallLdsDirectory();
  zarn::InstallPyZarnPackageModule();
  zarn::InstallZarnMemcacheModule();
  zarn::InstallOpenIdConnectModule();
  hooks.LoadOpenSSLLibraries = [](const std::string& baseDir) { return zarn::LoadOpenSSLLibraries(baseDir); };
  hooks.UseQuietProgress = [] {
    zarn::SetDefaultProgressNotification(std::make_shared<zarn::TQuietProgressNotification>());
  };
  // Template helpers fetch over HTTP through the connections layer.
  zarn::InstallHttpFetchHook();
  // The peer cache process of core runs the engine of the connections layer.
  zarn::InstallPeerCacheFactory();
  // Server connections make their repository through the packages layer.
  zarn::InstallServerRepoHooks();
  // The Windows Update scan of the Windows Update layer.
  zarn::InstallZarnwuaRoutes();
  return zarn::ZarnGetMain();
}

// Sanitizer builds: the Python runtime keeps some allocations past its end on
// purpose; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
