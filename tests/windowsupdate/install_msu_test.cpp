// install-msu in process, on a clock that runs ahead: an installer that never ends.
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/zarnget.h"
#include "core/json_utils.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"
#include "windowsupdate/wua_commands.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Ten minutes pass at each look, so the half-hour limit ends the run in a few slices.
class RunawayClock : public platform::Clock {
 public:
  int64_t MonotonicMs() override { return mono_ += 600000; }
  int64_t UnixMs() override { return 1'700'000'000'000 + mono_; }
  void SleepMs(int64_t ms) override { mono_ += ms; }

 private:
  std::atomic<int64_t> mono_{0};
};

TEST(InstallMsuInProcess, AnInstallerThatNeverEndsIsRecordedAndTheServiceRestored) {
  test::TempDir dir;
  const std::string P = dir / "p";
  setenv("ZARN_PLATFORM_ROOT", P.c_str(), 1);
  test::WriteFile(P + "/system32/wusa.exe", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(P + "/system32/wusa.exe", fs::perms::owner_all);
  test::WriteFile(P + "/services.json", R"({"wuauserv": {"state": 1, "start_type": 4}})");
  RunawayClock clock;
  platform::SetClock(&clock);
  {
    PZarnGet app;
    app.Args = {"k.msu"};
    RunInstallMsu(app);
    EXPECT_EQ(app.Result["result"]["k.msu"]["exit_code"], 1223) << app.Result.dump();
  }
  platform::SetClock(nullptr);
  unsetenv("ZARN_PLATFORM_ROOT");
  Json services = TryParseJson(test::ReadFile(P + "/services.json")).value_or(Json());
  EXPECT_EQ(services["wuauserv"]["start_type"], 4) << services.dump();
  EXPECT_EQ(services["wuauserv"]["state"], 1) << services.dump();
}

}  // namespace
}  // namespace zarn
