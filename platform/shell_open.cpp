#include "platform/shell_open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/process_info.h"

extern char** environ;

namespace zarn::platform {

namespace {

std::string CommandIn(const std::string& fileName, const std::string& fallback) {
  std::ifstream f(PlatformRoot() + "/" + fileName);
  std::string line;
  if (f && std::getline(f, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line;
  }
  return fallback;
}

}  // namespace

bool ShellOpenDocument(const std::string& path) {
  std::string command = CommandIn("shell_open", "xdg-open");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not hold our output open: callers read it to its end.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {command.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string EditorProgram(const std::string& name) {
  // Only a plain name selects a file: a name with a separator never reaches outside the root.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return name;
  return CommandIn("editor_" + name, name);
}

}  // namespace zarn::platform
