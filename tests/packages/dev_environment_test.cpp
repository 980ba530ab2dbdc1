/*
 * Starts editors and writes their project files against a temporary base folder, with a shell
 * script in place of the real programs. The fixture puts that script first on PATH, the script
 * writes what it was given to the file named by RECORD, and Recorded waits for that file and
 * returns its lines. PATH, RECORD and the other variables belong to the whole process, so they are
 * put back or removed after use.
 */
#include "packages/dev_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/zarncommon.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Records its arguments, one per line, and PYTHONPATH, into $RECORD.
const char kRecorder[] =
    "#!/bin/sh\n"
    ": > \"$RECORD.tmp\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$RECORD.tmp\"; done\n"
    "printf 'PYTHONPATH=%s\\n' \"$PYTHONPATH\" >> \"$RECORD.tmp\"\n"
    "mv \"$RECORD.tmp\" \"$RECORD\"\n";

class DevEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    SetZarnBaseDir(base.path());
    WriteFile(base / "templates/vscode_launch.json", R"({"version":"0.2.0"})");
    WriteFile(base / "templates/vscode_settings.json", R"({"editor.tabSize":4})");
    WriteFile(base / "templates/zarn.psproj",
              "<project dir=\"{{target_directory}}\" base=\"{{zarn_base_dir}}\"/>");
    for (const char* tool : {"code", "recorder"}) {
      WriteFile(bin / tool, kRecorder);
      chmod((bin / tool).c_str(), 0755);
    }
    // Copied into a string, because a later setenv may invalidate the pointer from getenv.
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    setenv("RECORD", (bin / "record").c_str(), 1);
    // The space, quotes and ampersand show whether arguments stay whole and whether XML is
    // escaped.
    sources = base / "my \"pkg\" & co";
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("RECORD");
    unsetenv("COMSPEC");
  }
  std::vector<std::string> Recorded() {
    // The editor runs on its own after the call returns, so this waits up to 500 times 10 ms, or 5
    // seconds. The script renames its finished file into place, so a file that exists is complete.
    for (int i = 0; i < 500 && !test::FileExists(bin / "record"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::Lines(ReadFile(bin / "record"));
  }
  TempDir base, bin;
  std::string oldPath, sources;
};

TEST_F(DevEnvironment, VSCodeGetsTheFolderAndSetupAsTwoArguments) {
  // The launched editor must see the base folder in PYTHONPATH instead of this value, while this
  // process keeps it.
  setenv("PYTHONPATH", "/untouched", 1);
  std::string args = EditZarnSources(sources, "VSCode");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{sources, sources + "/setup.py",
                                                  "PYTHONPATH=" + base.path()}));
  // The returned text only shows the command: the quotes inside the folder name are not escaped in
  // it, though the editor received two whole arguments.
  EXPECT_EQ(args, "\"code\" \"" + sources + "\" \"" + sources + "/setup.py\"");
  EXPECT_STREQ(std::getenv("PYTHONPATH"), "/untouched");
  unsetenv("PYTHONPATH");
}

TEST_F(DevEnvironment, CustomSettingRunsRenderedThroughTheInterpreter) {
  // The recorder takes the place of the command interpreter. Its three lines are /C, the rendered
  // command as a single argument, and PYTHONPATH.
  setenv("COMSPEC", (bin / "recorder").c_str(), 1);
  std::string args = EditZarnSources(sources, "myeditor {{zarn_sources_dir}}");
  EXPECT_EQ(args, "myeditor " + sources);
  auto rec = Recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0], "/C");
  EXPECT_EQ(rec[1], "myeditor " + sources);
}

TEST_F(DevEnvironment, MissingEditorRaises) {
  setenv("PATH", "/nonexistent", 1);
  try {
    EditZarnSources(sources, "codium");
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to run \"codium\" ", 0), 0u) << e.what();
  }
}

TEST_F(DevEnvironment, NoSettingFallsBackToVSCode) {
  WriteFile(base / "platform/shell_open", "/bin/true\n");
  // This folder is never created, and the script named code is the one that runs. The returned
  // text is the sources path rather than a command line.
  setenv("PROGRAMFILES", (base / "nopyscripter").c_str(), 1);
  EXPECT_EQ(EditZarnSources(sources, ""), sources);
  EXPECT_EQ(Recorded()[0], sources);
  unsetenv("PROGRAMFILES");
}

TEST_F(DevEnvironment, WritesTheEditorFiles) {
  CreateVSCodeConfig(sources);
  CreatePyScripterProject(sources);
  EXPECT_EQ(ReadFile(sources + "/.vscode/launch.json"), R"({"version":"0.2.0"})");
  // An outside parser confirms that the file is valid JSON before our own reads it.
  auto r = test::RunProgram({"/usr/bin/python3", "-m", "json.tool", sources + "/.vscode/settings.json"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  Json settings = ParseJson(ReadFile(sources + "/.vscode/settings.json"));
  // The template's own setting survives beside the added interpreter paths.
  EXPECT_EQ(settings["editor.tabSize"], 4);
  EXPECT_EQ(settings["python.pythonPath"], base.path() + "/python.exe");
  EXPECT_EQ(settings["python.defaultInterpreterPath"], base.path() + "/python.exe");
  EXPECT_EQ(settings["python.zarn-get"], base.path() + "/zarn-get.py");
  EXPECT_EQ(ReadFile(sources + "/.env"),
            "VIRTUAL_ENV=" + base.path() + "\nPYTHONPATH=" + base.path() + "\n");
  // XML project: the quote and ampersand of the folder name are escaped
  std::string project = ReadFile(sources + "/ZARN/zarn.psproj");
  EXPECT_NE(project.find("&amp;"), std::string::npos) << project;
  EXPECT_EQ(project.find("\"pkg\""), std::string::npos) << project;
}

}  // namespace
}  // namespace zarn
