// The running process's id and the hooks run around a fork.
#pragma once

#include <cstdint>

namespace zarn::platform {

int64_t CurrentProcessId();

// Handlers run before a fork and after it in the parent and the child (for state
// such as a writer thread that a child does not inherit). No forks on Windows.
void AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zarn::platform
