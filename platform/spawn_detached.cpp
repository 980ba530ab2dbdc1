/*
 * Builds the child's argument and environment arrays, then starts it with posix_spawnp. Overrides
 * go into envStrings, a private copy, and the spawn error is returned as it is.
 */
#include "platform/spawn_detached.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zarn::platform {

int SpawnDetached(const std::vector<std::string>& argv, const TEnvOverrides& env) {
  if (argv.empty()) return EINVAL;
  std::vector<std::string> envStrings;
  // An inherited LANG=C is left out when env holds LANG, so the two values never compete.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [k, v] : env) overridden |= k == name;
    if (!overridden) envStrings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Pointers are taken once envStrings is complete, because a later push_back could leave them
  // dangling.
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data());
  if (rc == 0) waitpid(pid, nullptr, WNOHANG);  // collect it if it already ended
  return rc;
}

}  // namespace zarn::platform
