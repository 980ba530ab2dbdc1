// Reinstalling the local agent service from the installation folder.
#include "cli/zarnget.h"

#include "core/run_process.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace zarn {

namespace {

const char kService[] = "zarnservice";
constexpr int64_t kStopPollMs = 2000;
constexpr int64_t kStopWaitMs = 60000;

// Asks the service to stop and waits for it, bounded: a service that never stops
// must not hold the tool for ever.
bool StopAndWait() {
  if (!platform::SendServiceStop("", kService)) return false;
  platform::Clock& clock = platform::CurrentClock();
  const int64_t start = clock.MonotonicMs();
  for (;;) {
    if (platform::QueryServiceState("", kService) == platform::SERVICE_STOPPED) return true;
    if (clock.MonotonicMs() - start >= kStopWaitMs) return false;
    clock.SleepMs(kStopPollMs);
  }
}

}  // namespace

Json PZarnGet::DoInstallZarnservice() {
  Json doc = Json::object();
  const std::string servicePath = JoinPath({ZarnBaseDir(), "zarnservice.exe"});
  doc["service_path"] = servicePath;

  if (platform::IsServiceInstalled("", kService)) {
    if (platform::QueryServiceState("", kService) != platform::SERVICE_STOPPED && !StopAndWait()) {
      Print("Unable to stop zarnservice, aborting");
      SetExitCode(ecUnexpectedError);
      return doc;
    }
    if (!platform::DeleteService("", kService)) {
      Print("Unable to delete zarnservice, aborting");
      SetExitCode(ecUnexpectedError);
      return doc;
    }
  }

  // An argument vector: the folder may hold blanks and shell metacharacters.
  bool installed = true;
  try {
    RunProcessArgv({servicePath, "--install"});
  } catch (const std::exception&) {
    installed = false;
  }
  if (!installed) {
    PrintFmt("Error trying to install zarnservice with command  '\"%\" --install'", {servicePath});
    SetExitCode(ecUnexpectedError);
    doc["installed"] = false;
    return doc;
  }
  doc["installed"] = true;
  if (HasOption("start")) doc["started"] = StartServiceAndWait("", kService);
  return doc;
}

}  // namespace zarn
