/*
 * Walks the numeric folders of /proc and reads the exe link and the first NUL-ended piece of
 * cmdline for each process. An error of the walk itself ends it and returns what was gathered so
 * far.
 */
#include "platform/process_list.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zarn::platform {

std::vector<TProcessImage> ListOtherProcesses() {
  std::vector<TProcessImage> out;
  const int self = static_cast<int>(getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    TProcessImage p;
    p.pid = std::atoi(name.c_str());
    if (p.pid == self) continue;
    // A separate error code, so that one unreadable link does not end the walk over /proc.
    std::error_code linkError;
    p.exePath = std::filesystem::read_symlink(it->path() / "exe", linkError).string();
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    std::getline(cmdline, p.arg0, '\0');
    // Kernel threads have neither, nor has a process that ended meanwhile.
    if (p.exePath.empty() && p.arg0.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zarn::platform
