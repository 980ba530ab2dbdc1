/*
 * Widens getpid to 64 bits and passes the fork handlers on to pthread_atfork.
 */
#include "platform/process_id.h"

#include <pthread.h>
#include <unistd.h>

namespace zarn::platform {

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

void AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  ::pthread_atfork(prepare, parent, child);
}

}  // namespace zarn::platform
