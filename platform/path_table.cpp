#include "platform/path_table.h"

namespace zarn::platform {

namespace {
struct Row {
  WinPath id;
  std::string_view literal;
};
// Kept as Windows writes them: on this platform no executable folder ever
// equals these, so the rules that test them stay inert but documented.
constexpr Row kTable[] = {
    {WinPath::PyScripterDir, "C:\\Program Files (x86)\\PyScripter"},
    {WinPath::DefaultInstallDir, "C:\\Program Files (x86)\\zarn"},
    {WinPath::DeveloperSourceDir, "C:\\zarndev\\zarn"},
    {WinPath::WindowsDir, "/usr"},
    {WinPath::ProgramFilesDir, "/opt"},
    // Found on PATH here, as the editors' Linux packages install them.
    {WinPath::VSCodeCmd, "code"},
    {WinPath::VSCodiumCmd, "codium"},
    // Not an absolute path here: the fallback token file is never looked for.
    {WinPath::PelxInstallDir, "c:\\installdir"},
};
}  // namespace

std::string_view WindowsPathLiteral(WinPath which) {
  for (const auto& row : kTable)
    if (row.id == which) return row.literal;
  return {};
}

}  // namespace zarn::platform
