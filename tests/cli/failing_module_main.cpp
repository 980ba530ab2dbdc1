// zarn-get whose zarnlicences module fails while it is built: the engine start must
// end with its own status and the message, not run the script.
#include "cli/zarnget.h"
#include "core/zarn_errors.h"
#include "crypto/uzarncrypto.h"
#include "platform/cmdline.h"
#include "python/native_modules.h"
#include "python/python_actions.h"
#include "python/python_engine.h"
#include "python/upyzarnlicences.h"

int main(int argc, char** argv) {
  zarn::platform::SetCommandLine(argc, argv);
  zarn::TZarnGetHooks& hooks = zarn::ZarnGetHooks();
  hooks.PythonDllPath = [](const std::string& folder, const std::string& name) {
    return zarn::PythonDllPath(folder, name);
  };
  hooks.IsPythonInterpreterExe = [] { return zarn::IsPythonInterpreterExe(); };
  hooks.LoadOpenSSLLibraries = [](const std::string& baseDir) { return zarn::LoadOpenSSLLibraries(baseDir); };
  zarn::InstallPythonRoutes();
  zarn::InstallZarnLicencesModule();
  zarn::NativeModuleSlot(zarn::TZarnNativeModule::zarnlicences).afterInit.push_back([](zarn::TPythonModule&) {
    throw zarn::Exception("zarnlicences construction failed on purpose");
  });
  return zarn::ZarnGetMain();
}

extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
