// The command line tool's Windows Update scan (zarnwua-scan2).
#include "windowsupdate/wua_commands.h"

#include "cli/zarnget.h"
#include "core/zarncommon.h"
#include "packages/uZarnRepo.h"
#include "windowsupdate/uzarnwua.h"

namespace zarn {

namespace {

// Runs a Windows Update scan for the command line tool and puts the counts and the stored status
// into its JSON result. The update service is brought up first, and the repository gets the tool's
// session and connection settings before the scan uses it.
void RunZarnwuaScan2(PZarnGet& app) {
  SetupZarnwuaLog("info");
  TEnsureWuaServRunningCtx ctx;
  InitWuaServCtx(ctx);
  EnsureWuaServRunning(ctx);
  // Declared before the driver, so it is destroyed after it: the service is restored once the
  // agent objects are released, even when the scan throws.
  struct Restore {
    TEnsureWuaServRunningCtx& ctx;
    ~Restore() { RestoreWuaServ(ctx); }
  } restore{ctx};

  TZarnWUA wua(ZarnIniFilename());
  wua.OnWuaStep = [&app](TZarnWUA&, const std::string& label, const std::string& message) {
    app.Print(message.empty() ? label : message);
  };
  std::shared_ptr<IZarnRepo> repo = wua.GetRepo();
  repo->SetSession(app.GetServerSession());
  app.ConfigureServerConnection(*repo);
  TScanCounts counts = wua.ScanUpdatesStatus(false);
  app.Result["result"] = Json{{"installed", counts.installed},
                              {"pending", counts.pending},
                              {"discarded", counts.discarded},
                              {"status", wua.GetStoredStatus()}};
}

}  // namespace

void InstallZarnwuaRoutes() {
  ZarnGetHooks().ZarnwuaScan2 = RunZarnwuaScan2;
  ZarnGetHooks().InstallMsu = RunInstallMsu;
  InstallPyZarnWuaModule();
}

}  // namespace zarn
