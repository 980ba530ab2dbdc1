/*
 * Keeps one process-wide list of path callbacks with their tools, and serves a command when a path
 * matches its argv[0]. A lookup copies the tool out under the table's lock and calls it after the
 * release, so a running tool may itself register or run tools.
 */
#include "platform/in_process_tools.h"
#include "platform/ascii_text.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace zarn::platform {

namespace {

struct Entry {
  std::function<std::string()> path;
  InProcessTool tool;
};

struct Table {
  std::mutex lock;
  std::vector<Entry> entries;
};

Table& Tools() {
  static Table table;
  return table;
}

}  // namespace

void RegisterInProcessTool(std::function<std::string()> path, InProcessTool tool) {
  Table& t = Tools();
  std::lock_guard g(t.lock);
  t.entries.push_back({std::move(path), std::move(tool)});
}

bool RunInProcessTool(const std::string& commandLine, const std::vector<std::string>& argv, uint32_t& code,
                      std::string& output) {
  if (argv.empty()) return false;
  InProcessTool tool;
  {
    Table& t = Tools();
    std::lock_guard g(t.lock);
    // Each path is asked for while the lock is held, so a path callback must not call back into
    // this table. For duplicate paths the earliest registration wins.
    for (const auto& e : t.entries)
      if (platform::SameAsciiNoCase(e.path(), argv[0])) {
        tool = e.tool;
        break;
      }
  }
  if (!tool) return false;
  // A program placed at the path (a test's script) runs as itself.
  std::error_code ec;
  if (std::filesystem::is_regular_file(argv[0], ec)) return false;
  output.clear();
  code = tool(commandLine, argv, output);
  return true;
}

}  // namespace zarn::platform
