// install_zarnservice on the file-backed service manager: the built zarn-get with
// a recording stand-in for the service program, and the bounded stop wait run in
// process on a test clock.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cli/zarnget.h"
#include "core/zarncommon.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/services.h"
#include "tests/cli/cli_rows.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::CliRow;

// Records its arguments beside itself, one per line after their count; with
// REGISTER set it enters itself as a stopped service.
const char kRecorder[] =
    "#!/bin/sh\n"
    "{ echo \"$#\"; printf '[%s]\\n' \"$@\"; } > \"$0.args\"\n"
    "if [ -n \"$REGISTER\" ]; then\n"
    "  mkdir -p \"$ZARN_PLATFORM_ROOT\"\n"
    "  printf '{\"zarnservice\": {\"state\": 1}}' > \"$ZARN_PLATFORM_ROOT/services.json\"\n"
    "fi\n"
    "exit ${EXIT:-0}\n";

// The base folder holds a blank and a ";", which a shell would split on.
const char kBase[] = "$B/zarn base;dir";
// The same folder as kBase, written relative to the temporary folder because the row's files are
// keyed that way. The two must be changed together.
const char kService[] = "zarn base;dir/zarnservice.exe";

// The row the tests start from: the recorder in place as the service program and JSON output asked
// for. Tests then change single fields, such as the arguments or the environment.
CliRow InstallRow(std::string name) {
  return {.name = std::move(name),
          .args = {"--json", "install_zarnservice"},
          .files = {{kService, kRecorder}},
          .env = {{"ZARNBASEDIR", kBase}},
          .executables = {kService}};
}

// The caller owns the folder, so it can read what the run left there. The trace puts the row's
// name on a failure reported from inside the helpers.
void RunInstall(const test::TempDir& base, const CliRow& row) {
  SCOPED_TRACE(row.name);
  test::CheckCliResult(row, test::RunCliRow(row, base), base.path());
}

TEST(InstallZarnservice, NotInstalledRunsTheProgramAlone) {
  test::TempDir base;
  CliRow row = InstallRow("not installed");
  row.json = {{"result", "{\"service_path\":\"$B/zarn base;dir/zarnservice.exe\",\"installed\":true}"}};
  RunInstall(base, row);
  // The recorder writes the count first and then its arguments in brackets. A count of 1 shows
  // that the blank and the ";" in the path did not spill over into the arguments.
  EXPECT_EQ(test::ReadFile(base / (std::string(kService) + ".args")), "1\n[--install]\n");
  // Nothing was asked of the service manager: no stop, no delete.
  EXPECT_FALSE(test::FileExists(base / "p/services.json"));
}

TEST(InstallZarnservice, RunningServiceIsStoppedAndDeletedFirst) {
  test::TempDir base;
  CliRow row = InstallRow("running");
  // The states are numbered as in the Windows service API: 4 is running and 1 is stopped.
  row.files["p/services.json"] = "{\"zarnservice\": {\"state\": 4}, \"other\": {\"state\": 4}}";
  row.json = {{"/result/installed", "true"}};
  RunInstall(base, row);
  // The search covers the whole file, so an entry left in any state, stopped included, fails the
  // test.
  EXPECT_EQ(test::ReadFile(base / "p/services.json").find("zarnservice"), std::string::npos);
  EXPECT_TRUE(test::FileExists(base / (std::string(kService) + ".args")));
}

// Each case breaks one step. The runs field says whether the program should have been started: not
// after a refused stop or delete, but yes when the program itself exits with 3, since the recorder
// writes its arguments before it exits.
TEST(InstallZarnservice, Failures) {
  const std::string refused = "{\"zarnservice\": {\"state\": 4, \"stop_outcome\": \"refuse\"}}";
  const std::string undeletable = "{\"zarnservice\": {\"state\": 1, \"delete_outcome\": \"refuse\"}}";
  struct Case {
    std::string name, services, exitEnv, line;
    bool runs;
  } cases[] = {
      {"stop refused", refused, "", "Unable to stop zarnservice, aborting", false},
      {"delete refused", undeletable, "", "Unable to delete zarnservice, aborting", false},
      {"program fails", "", "3",
       "Error trying to install zarnservice with command  '\"$B/zarn base;dir/zarnservice.exe\" --install'",
       true},
  };
  for (const Case& c : cases) {
    test::TempDir base;
    CliRow row = InstallRow(c.name);
    row.args = {"install_zarnservice"};
    if (!c.services.empty()) row.files["p/services.json"] = c.services;
    if (!c.exitEnv.empty()) row.env["EXIT"] = c.exitEnv;
    // A process status keeps eight bits, and 1024 cut to eight bits is 0, which would read as
    // success. The status is therefore 224, while the printed line shows 1024.
    row.status = 224;
    row.lines = {c.line, "*", "1024 : Unexpected error"};
    RunInstall(base, row);
    EXPECT_EQ(test::FileExists(base / (std::string(kService) + ".args")), c.runs) << c.name;
    // Compares the whole text: a refused step must leave the service entry exactly as it was.
    if (!c.services.empty()) EXPECT_EQ(test::ReadFile(base / "p/services.json"), c.services) << c.name;
  }
  // No files in this row, so there is no program to run. The JSON answer still comes, with
  // installed false.
  test::TempDir base;
  RunInstall(base, {.name = "no program",
                    .args = {"--json", "install_zarnservice"},
                    .env = {{"ZARNBASEDIR", kBase}},
                    .status = 224,
                    .json = {{"/result/installed", "false"}}});
}

TEST(InstallZarnservice, StartWhenAsked) {
  test::TempDir base;
  CliRow row = InstallRow("start");
  row.args = {"--json", "--start", "install_zarnservice"};
  // Makes the recorder enter itself as a stopped service, which gives --start something to start.
  row.env["REGISTER"] = "1";
  row.json = {{"/result/installed", "true"}, {"/result/started", "true"}};
  RunInstall(base, row);
  CliRow plain = InstallRow("no start key without --start");
  plain.absentKeys = {"/result/started"};
  // A folder of its own, so the service registered by the first run is not found by the second.
  test::TempDir other;
  RunInstall(other, plain);
}

// The stop wait runs on the program's clock; this one moves only when slept on,
// and can stop the service at a given moment.
class StoppingClock : public platform::FakeClock {
 public:
  // A negative time means that the service never stops.
  explicit StoppingClock(int64_t stopAtMs) : stopAtMs_(stopAtMs) {}
  // Compares with >= because a sleep may jump past the chosen moment. Setting stopAtMs_ to -1
  // makes the write happen once; a second one would bring back a service that has been deleted
  // since.
  void SleepMs(int64_t ms) override {
    FakeClock::SleepMs(ms);
    if (stopAtMs_ >= 0 && MonotonicMs() >= stopAtMs_) {
      test::WriteFile(root_ + "/services.json", "{\"zarnservice\": {\"state\": 1}}");
      stopAtMs_ = -1;
    }
  }
  // The platform root where services.json is written. It must be set before the first sleep unless
  // the stop time is negative.
  std::string root_;

 private:
  int64_t stopAtMs_;
};

// Runs the install inside the test process, which lets a test replace the clock. The environment,
// command line and caches are then shared with other tests, so TearDown has to undo what would
// leak.
class InstallInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZARNBASEDIR", base.path().c_str(), 1);
    setenv("ZARN_PLATFORM_ROOT", (base / "p").c_str(), 1);
    // After the variables are set, so that values cached from an earlier base are not used.
    ResetZarnCommonCache();
    const char* argv[] = {"zarn-get", "install_zarnservice"};
    platform::SetCommandLine(2, argv);
    test::WriteFile(base / "zarnservice.exe", "#!/bin/sh\necho ran > \"$0.ran\"\n");
    std::filesystem::permissions(base / "zarnservice.exe", std::filesystem::perms::owner_all);
  }
  // The clock was a local of the test body and no longer exists here, so the pointer to it is
  // dropped first. The cache is cleared after the variables are unset, or the removed folder would
  // live on in it.
  void TearDown() override {
    platform::SetClock(nullptr);
    unsetenv("ZARNBASEDIR");
    unsetenv("ZARN_PLATFORM_ROOT");
    ResetZarnCommonCache();
  }
  test::TempDir base;
};

TEST_F(InstallInProcess, ServiceThatNeverStopsGivesUpAfterSixtySeconds) {
  test::WriteFile(base / "p/services.json", "{\"zarnservice\": {\"state\": 4, \"stop_outcome\": \"never\"}}");
  StoppingClock clock(-1);
  platform::SetClock(&clock);
  PZarnGet app;
  Json doc = app.DoInstallZarnservice();
  // In process the full error code is visible, not the 224 that a shell would see.
  EXPECT_EQ(app.ExitCode(), 1024);
  ASSERT_FALSE(app.OutputLines.empty());
  EXPECT_EQ(app.OutputLines.back(), "Unable to stop zarnservice, aborting");
  // The fake clock moves only by sleeping, so these are exact: 60000 ms in 30 sleeps, on average
  // 2000 ms each, with no real waiting.
  EXPECT_EQ(clock.MonotonicMs(), 60000);
  EXPECT_EQ(clock.Sleeps(), 30);
  EXPECT_FALSE(doc.contains("installed"));
  EXPECT_FALSE(test::FileExists(base / "zarnservice.exe.ran"));
  // The stop was accepted but never finished, and giving up leaves the service in that state, not
  // deleted.
  EXPECT_EQ(platform::QueryServiceState("", "zarnservice"), platform::SERVICE_STOP_PENDING);
}

TEST_F(InstallInProcess, SlowStopIsWaitedForBeforeTheDelete) {
  // The service manager will not finish this stop by itself; the write by the clock at 10000 ms
  // does.
  test::WriteFile(base / "p/services.json", "{\"zarnservice\": {\"state\": 4, \"stop_outcome\": \"never\"}}");
  StoppingClock clock(10000);
  clock.root_ = base / "p";
  platform::SetClock(&clock);
  PZarnGet app;
  Json doc = app.DoInstallZarnservice();
  EXPECT_EQ(app.ExitCode(), 0);
  // The wait ends as soon as the service is seen stopped and does not use up its 60 seconds.
  EXPECT_EQ(clock.MonotonicMs(), 10000);
  EXPECT_FALSE(platform::IsServiceInstalled("", "zarnservice"));
  EXPECT_TRUE(test::FileExists(base / "zarnservice.exe.ran"));
  // Compared as text, so the order of the keys counts as well.
  EXPECT_EQ(doc.dump(), "{\"service_path\":\"" + (base / "zarnservice.exe") + "\",\"installed\":true}");
}

}  // namespace
}  // namespace zarn
