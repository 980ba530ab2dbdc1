// The demo program's command options, run as a separate process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct DemoRun {
  int status = -1;
  std::string out;
};

// The shell splits args at spaces, so one string carries several options. 2>&1 folds stderr into
// the same pipe, so out holds error messages too.
DemoRun Demo(const std::string& args) {
  std::string cmd = "QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + std::filesystem::temp_directory_path().string() +
                    " " ZARN_BINARY_DIR "/gridwidget/examples/sogrid-demo " + args + " 2>&1";
  DemoRun r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A run ended by a signal has no exit code and yields -1, which still differs from 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const std::string kFixtures = ZARN_SOURCE_DIR "/tests/fixtures/gridwidget/";

TEST(SOGridDemo, ChartSlicesAndBadExportTarget) {
  DemoRun chart = Demo(kFixtures + "abc.json --chart letter --top 1 --print-slices");
  EXPECT_EQ(chart.status, 0);
  EXPECT_NE(chart.out.find("A 3\nOthers 3\n"), std::string::npos) << chart.out;

  std::string target = std::filesystem::temp_directory_path() / "sogrid_demo_test.xlsx";
  // A file left by an earlier run would make the last check fail even when this run writes
  // nothing.
  std::filesystem::remove(target);
  DemoRun bad = Demo(kFixtures + "hostile.json --export " + target);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("File extension \".xlsx\" is not valid to export."), std::string::npos) << bad.out;
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
