// install-msu of the command line tool: each update package through the system's
// installer (wusa), with the update service made startable for the time of it.
#include <string>

#include "cli/zarnget.h"
#include "core/host_utils.h"
#include "core/run_process.h"
#include "core/zarnutils.h"
#include "core/zarncommon.h"
#include "packages/uZarnRepo.h"
#include "platform/process.h"
#include "windowsupdate/uzarnwua.h"
#include "windowsupdate/wua_commands.h"

namespace zarn {

namespace {

std::string WithoutLastLineEnd(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

void RunInstallMsu(PZarnGet& app) {
  TZarnWUA wua(ZarnIniFilename());
  app.PrintFmt("Cache path: %", {wua.GetWuaCacheDir()});
  app.PrintFmt("Local repo path : %", {wua.GetRepo()->GetLocalRootPath()});
  Json output = Json::object();

  TEnsureWuaServRunningCtx ctx;
  InitWuaServCtx(ctx);
  struct Restore {
    TEnsureWuaServRunningCtx& ctx;
    ~Restore() { RestoreWuaServ(ctx); }
  } restore{ctx};
  EnsureWuaServRunning(ctx);

  const std::string wusa = JoinPath({GetSystemDir(), "wusa.exe"});
  for (const std::string& file : app.Args) {
    app.Print(file + " : ");
    std::string log;
    bool started = false;
    TRunProcessOptions options;
    options.timeoutMs = 1800000;
    // Each call sees all output so far: only the new part is kept and shown.
    options.onOutput = [&](const std::string& all) {
      started = true;
      if (all.size() <= log.size()) return;
      std::string fresh = all.substr(log.size());
      log = all;
      app.Print(WithoutLastLineEnd(fresh));
    };
    // Quoted by the rules the runner splits with: a file name stays one argument.
    const std::string commandLine = platform::JoinCommandLine({wusa, file, "/quiet", "/norestart"});
    int64_t code = 0;
    try {
      RunProcessPiped(commandLine, "", options);
    } catch (const ERunProcessAborted& e) {
      code = e.ExitCode();
    } catch (const EOSError& e) {
      if (!started) throw;
      code = e.Code();
    }
    const std::string text = WUErrorCodeToText(code);
    output[file] = Json{{"exit_code", code}, {"code_description", text}, {"log", log}};
    if (code == 0)
      app.PrintColorFmt(" OK", {}, ccLightGreen);
    else
      app.PrintColorFmt(" Error: code:% (%)", {code, text}, ccLightRed);
  }
  app.Result["result"] = output;
}

}  // namespace zarn
