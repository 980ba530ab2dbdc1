// Package development environment: prepares a package's sources folder for the
// code editors (VS Code, PyScripter) and starts the chosen editor on it, with
// the installation's Python as interpreter.
#pragma once

#include <string>

#include "core/zarn_json.h"

namespace zarn {

// Writes .vscode/launch.json, .vscode/settings.json and .env.
void CreateVSCodeConfig(const std::string& sourcesDir);
// Writes ZARN/zarn.psproj from the "zarn.psproj" template.
void CreatePyScripterProject(const std::string& sourcesDir);
// Starts the editor named by the setting (empty: PyScripter when installed, else
// VS Code or VSCodium); answers the rendered editor arguments, or the sources
// folder without a setting. Raises "Unable to run "%" %" when it cannot start.
std::string EditZarnSources(const std::string& sourcesDir, const std::string& editor);

// The mustache context of the editor command templates.
Json EditorContext(const std::string& sourcesDir);

}  // namespace zarn
