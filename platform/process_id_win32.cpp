#include "platform/process_id.h"

#include <windows.h>

namespace zarn::platform {

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

// No fork on Windows: nothing ever runs the handlers.
void AddForkHandlers(void (*)(), void (*)(), void (*)()) {}

}  // namespace zarn::platform
