/*
 * Writes editor project files for a package source directory and starts an editor on it. Paths are
 * gathered once in EditorContext, and both the argument lists and the command templates take them
 * from there. The files come from named templates: some are copied, some rendered, and the JSON
 * settings are parsed and extended. Editors start detached, with Python variables pointing at the
 * base directory. Missing templates and a failed start of a named editor raise an Exception.
 */
#include "packages/dev_environment.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/uzarnmustache.h"
#include "core/zarn_errors.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/file_system.h"
#include "platform/path_table.h"
#include "platform/process.h"
#include "platform/shell_open.h"
#include "platform/spawn_detached.h"

namespace zarn {

namespace {

const char kTemplateApp[] = "zarn-get";

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsFile(const std::string& path) {
  return platform::IsRegularFile(path);
}

// Leaves at least one character, so a root path "/" does not become empty.
std::string BaseDirNoTrailing() {
  std::string base = ZarnBaseDir();
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return base;
}

std::string TemplateText(const std::string& name) {
  std::string path = FindTemplateFile(name, kTemplateApp, "", true, false, nullptr);
  // An empty path means not found; stopping here keeps callers from writing an empty file.
  if (path.empty()) throw Exception(FormatStr("Template % not found", name));
  return FileToString(path);
}

void WriteText(const std::string& path, const std::string& text) {
  // The parent folder has to exist before the file is written, for example the ZARN folder of a
  // new source directory.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFileAtomic(path, text);
}

// The same two values that CreateVSCodeConfig writes to .env, so an editor started here and one
// opened by hand see the same Python setup.
platform::TEnvOverrides PythonEnv() {
  std::string base = ZarnBaseDir();
  return {{"PYTHONPATH", base}, {"VIRTUAL_ENV", base}};
}

std::string ProjectFile(const std::string& sourcesDir) {
  return JoinPath({sourcesDir, "ZARN", "zarn.psproj"});
}

}  // namespace

Json EditorContext(const std::string& sourcesDir) {
  // getenv returns null when the variable is not set, and a string cannot be built from null. The
  // empty text put in its place later selects /bin/sh.
  const char* comspec = std::getenv("COMSPEC");
  return {{"zarn_base_dir", ZarnBaseDir()},
          {"zarn_sources_dir", sourcesDir},
          {"setup_filename", JoinPath({sourcesDir, "setup.py"})},
          {"control_filename", JoinPath({sourcesDir, "ZARN", "control"})},
          {"pyscripter", JoinPath({GetProgramFiles32Dir(), "PyScripter", "PyScripter.exe"})},
          {"comspec", comspec ? comspec : ""},
          {"vscode", std::string(platform::WindowsPathLiteral(platform::WinPath::VSCodeCmd))},
          {"vscodium", std::string(platform::WindowsPathLiteral(platform::WinPath::VSCodiumCmd))}};
}

void CreateVSCodeConfig(const std::string& sourcesDir) {
  std::string folder = JoinPath({sourcesDir, ".vscode"});
  std::filesystem::create_directories(folder);
  WriteText(JoinPath({folder, "launch.json"}), TemplateText("vscode_launch.json"));
  // The settings start from the template; an existing settings.json is neither read nor merged.
  // launch.json needs no changes and is copied as text.
  Json settings = ParseJson(TemplateText("vscode_settings.json"));
  // Setting named keys below works only on an object.
  if (!settings.is_object()) throw Exception("vscode_settings.json is not a JSON object");
  // The editor runs on the target host, so these keep the product's file names.
  std::string python = JoinPath({ZarnBaseDir(), "python.exe"});
  settings["python.pythonPath"] = python;
  settings["python.defaultInterpreterPath"] = python;
  settings["python.zarn-get"] = JoinPath({ZarnBaseDir(), "zarn-get.py"});
  WriteText(JoinPath({folder, "settings.json"}), DumpJson(settings, 4));
  std::string base = ZarnBaseDir();
  WriteText(JoinPath({sourcesDir, ".env"}), "VIRTUAL_ENV=" + base + "\nPYTHONPATH=" + base + "\n");
}

void CreatePyScripterProject(const std::string& sourcesDir) {
  // The project file is XML: render with HTML escaping.
  Json context = {{"target_directory", sourcesDir}, {"zarn_base_dir", BaseDirNoTrailing()}};
  // With escaping on, a directory named "a&b" is written as "a&amp;b", which keeps the XML well
  // formed.
  WriteText(ProjectFile(sourcesDir),
            RenderMustache(TemplateText("zarn.psproj"), context, true, kTemplateApp));
}

// Returns sourcesDir when no editor is named, otherwise the rendered argument text.
std::string EditZarnSources(const std::string& sourcesDir, const std::string& editor) {
  Json context = EditorContext(sourcesDir);
  auto text = [&](const char* key) { return context[key].get<std::string>(); };
  std::string base = ZarnBaseDir();

  // With no editor named, PyScripter is used if its program file exists; the project file is
  // passed by path and not created here.
  if (editor.empty()) {
    std::vector<std::string> pyscripter = {text("pyscripter"), "--PYTHONDLLPATH=" + base, "-N",
                                           "--project=" + ProjectFile(sourcesDir),
                                           text("setup_filename"), text("control_filename")};
    if (IsFile(pyscripter[0])) {
      platform::SpawnDetached(pyscripter, PythonEnv());
    } else if (platform::SpawnDetached({platform::EditorProgram(text("vscode")), sourcesDir}, PythonEnv()) == 0 ||
               platform::SpawnDetached({platform::EditorProgram(text("vscodium")), sourcesDir}, PythonEnv()) == 0) {
      platform::ShellOpenDocument(sourcesDir);
    }
    return sourcesDir;
  }

  // Command templates render without HTML escaping, so "&" in a path stays "&".
  std::string kind = Lower(editor);
  std::string program, arguments;
  std::vector<std::string> argv;
  if (kind == "pyscripter") {
    program = text("pyscripter");
    // This text is only for the return value and the error message; the process gets argv.
    arguments = RenderMustache(
        "--PYTHONDLLPATH=\"{{zarn_base_dir}}\" --python311 -N "
        "--project=\"{{zarn_sources_dir}}/ZARN/zarn.psproj\" \"{{setup_filename}}\" "
        "\"{{control_filename}}\"",
        context, false, kTemplateApp);
    argv = {program, "--PYTHONDLLPATH=" + base, "--python311", "-N",
            "--project=" + ProjectFile(sourcesDir), text("setup_filename"),
            text("control_filename")};
  } else if (kind == "code" || kind == "vscode" || kind == "codium" || kind == "vscodium") {
    // Four accepted names reduce to two context keys. The key gives the program path and is also
    // built into the template, as in "{{vscode}}".
    const char* key = kind == "code" || kind == "vscode" ? "vscode" : "vscodium";
    program = text(key);
    arguments = RenderMustache(std::string("\"{{") + key +
                                   "}}\" \"{{zarn_sources_dir}}\" \"{{setup_filename}}\"",
                               context, false, kTemplateApp);
    // Known editors get a real argument list: quotes, "&" or "%" in a path arrive unchanged.
    argv = {platform::EditorProgram(program), sourcesDir, text("setup_filename")};
  } else {
    // A command line the administrator wrote: running it through the command
    // interpreter is the job.
    arguments = RenderMustache(editor, context, false, kTemplateApp);
    std::string comspec = text("comspec");
    program = comspec.empty() ? "/bin/sh" : comspec;
    // The whole rendered line is one argument, which the interpreter splits itself. Without
    // COMSPEC, "vi {{setup_filename}}" for /src runs as /bin/sh, -c, "vi /src/setup.py".
    argv = {program, comspec.empty() ? "-c" : "/C", arguments};
  }
  // Any result but 0 counts as a failed start. The process is detached, so its later exit code is
  // not seen here.
  if (platform::SpawnDetached(argv, PythonEnv()) != 0)
    throw Exception(FormatStr("Unable to run \"%\" %", program, arguments));
  return arguments;
}

}  // namespace zarn
